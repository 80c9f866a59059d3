/*
 * Keeps the set of running command sessions in one reference-counted object per core, found again
 * through the core's shared table. A new channel becomes a session in the set, and it leaves the
 * set when its input ends, when its module disconnects or when the last reference goes. Whoever
 * takes a session out of the set also frees it.
 */
#include "core/protocol-cli.h"

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/cli.h"
#include "core/shared.h"
#include "runtime/atomic.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"

#define MAX_CONNECTIONS 25

// A session whose peer sends no command for this long is closed.
constexpr tu_usec_t IDLE_TIMEOUT_USEC = 10 * 60 * TU_USEC_PER_SEC;

struct tu_cli_protocol {
    tu_atomic_t _ref;
    tu_core *core;
    tu_idxset *connections;  // of tu_cli: the live sessions, at most MAX_CONNECTIONS
};

namespace {

void cli_eof_cb(tu_cli *c, void *userdata) {
    auto *p = static_cast<tu_cli_protocol *>(userdata);
    tu_assert(p);

    // The session leaves the set before it is freed, so the set holds no dangling pointer.
    tu_idxset_remove_by_data(p->connections, c, nullptr);
    tu_cli_free(c);
}

tu_cli_protocol *cli_protocol_new(tu_core *c) {
    auto *p = tu_xnew0(tu_cli_protocol, 1);
    tu_atomic_store(&p->_ref, 1);
    p->core = c;
    p->connections = tu_idxset_new(nullptr, nullptr);
    tu_assert_se(tu_shared_set(c, "cli-protocol", p) >= 0);
    return p;
}

} // namespace

tu_cli_protocol *tu_cli_protocol_get(tu_core *core) {
    tu_assert(core);
    if (auto *p = static_cast<tu_cli_protocol *>(tu_shared_get(core, "cli-protocol")))
        return tu_cli_protocol_ref(p);
    return cli_protocol_new(core);
}

tu_cli_protocol *tu_cli_protocol_ref(tu_cli_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_cli_protocol_unref(tu_cli_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    // The decrement yields the count before it: 2 means one reference remains, 1 means this was
    // the last and teardown follows.
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    // Each session is taken out before it is freed, so the set is empty when it is freed itself.
    while (auto *c = static_cast<tu_cli *>(tu_idxset_steal_first(p->connections, nullptr)))
        tu_cli_free(c);
    tu_idxset_free(p->connections, nullptr, nullptr);

    // Clears the shared entry so that a later tu_cli_protocol_get() creates a new object and does
    // not find the freed one.
    tu_assert_se(tu_shared_remove(p->core, "cli-protocol") >= 0);
    tu_xfree(p);
}

void tu_cli_protocol_connect(tu_cli_protocol *p, tu_iochannel *io, tu_module *m) {
    tu_assert(p);
    tu_assert(io);

    // With 24 sessions the sum is 25 and the channel is accepted; with 25 it is 26 and the channel
    // is freed.
    if (tu_idxset_size(p->connections) + 1 > MAX_CONNECTIONS) {
        tu_log_error("Warning! Too many connections (%u), dropping incoming connection.", MAX_CONNECTIONS);
        tu_iochannel_free(io);
        return;
    }

    // A client-new hook may refuse the session; the channel is closed then.
    tu_cli *c = tu_cli_new(p->core, io, m);
    if (!c)
        return;
    // The callback gets p without a reference of its own; this holds because the teardown frees
    // the remaining sessions before p.
    tu_cli_set_eof_callback(c, cli_eof_cb, p);
    tu_cli_set_idle_timeout(c, IDLE_TIMEOUT_USEC);
    tu_idxset_put(p->connections, c, nullptr);
}

void tu_cli_protocol_disconnect(tu_cli_protocol *p, tu_module *m) {
    tu_assert(p);
    tu_assert(m);

    // Freeing a session never frees another one, so the walk may remove as it goes.
    void *state = nullptr;
    while (auto *c = static_cast<tu_cli *>(tu_idxset_iterate(p->connections, &state, nullptr))) {
        if (tu_cli_get_module(c) == m) {
            tu_idxset_remove_by_data(p->connections, c, nullptr);
            tu_cli_free(c);
        }
    }
}

unsigned tu_cli_protocol_n_connections(tu_cli_protocol *p) {
    tu_assert(p);
    return tu_idxset_size(p->connections);
}
