// The context: one connection of a client to a server.
//
// Connecting walks the list of candidate servers in order; the first that accepts the socket
// connection gets AUTH (our protocol version and the cookie, with our credentials on a UNIX
// socket) and, once that is answered, SET_CLIENT_NAME with the context's property list. Its answer
// makes the context READY. Any malformed answer on the way makes the context FAILED with PROTOCOL.
//
// The context keeps one reference on itself while a connection attempt or a connection is alive,
// so that callbacks can run even after the caller has dropped its own.

#include "client/internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "client/autospawn.h"
#include "client/ext-internal.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/fork-detect.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/proplist-util.h"
#include "runtime/rtclock.h"
#include "transport/authkey.h"
#include "transport/pstream-util.h"

#define TU_LIBRARY_VERSION "1.98.0"
#define TU_NATIVE_DEFAULT_PORT 4713

namespace {

void context_set_state(tu_context *c, tu_context_state_t st);

void command_extension(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata);

// Commands the server may send on its own: events, and the notifications of streams.
constexpr tu_pdispatch_cb_t make_command_table_entry(unsigned i) {
    switch (i) {
    case TU_COMMAND_SUBSCRIBE_EVENT:
        return tu_command_subscribe_event;
    case TU_COMMAND_REQUEST:
        return tu_command_request;
    case TU_COMMAND_OVERFLOW:
    case TU_COMMAND_UNDERFLOW:
        return tu_command_overflow_or_underflow;
    case TU_COMMAND_PLAYBACK_STREAM_KILLED:
    case TU_COMMAND_RECORD_STREAM_KILLED:
        return tu_command_stream_killed;
    case TU_COMMAND_PLAYBACK_STREAM_SUSPENDED:
    case TU_COMMAND_RECORD_STREAM_SUSPENDED:
        return tu_command_stream_suspended;
    case TU_COMMAND_PLAYBACK_STREAM_MOVED:
    case TU_COMMAND_RECORD_STREAM_MOVED:
        return tu_command_stream_moved;
    case TU_COMMAND_STARTED:
        return tu_command_stream_started;
    case TU_COMMAND_PLAYBACK_STREAM_EVENT:
    case TU_COMMAND_RECORD_STREAM_EVENT:
        return tu_command_stream_event;
    case TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED:
    case TU_COMMAND_RECORD_BUFFER_ATTR_CHANGED:
        return tu_command_stream_buffer_attr;
    case TU_COMMAND_EXTENSION:
        return command_extension;
    default:
        return nullptr;
    }
}

struct command_table_t {
    tu_pdispatch_cb_t entries[TU_COMMAND_MAX];
    constexpr command_table_t() : entries() {
        for (unsigned i = 0; i < TU_COMMAND_MAX; i++)
            entries[i] = make_command_table_entry(i);
    }
};
constexpr command_table_t command_table;

// Ends the connection (or the attempt) and fails every running operation: their callbacks are not
// called any more, the state callback tells the caller what happened.
void context_unlink(tu_context *c) {
    while (c->operations)
        tu_operation_cancel(c->operations);

    if (c->retry_event) {
        c->mainloop->time_free(c->retry_event);
        c->retry_event = nullptr;
    }

    if (c->pdispatch) {
        tu_pdispatch_unref(c->pdispatch);
        c->pdispatch = nullptr;
    }
    if (c->pstream) {
        tu_pstream_unlink(c->pstream);
        tu_pstream_unref(c->pstream);
        c->pstream = nullptr;
    }
    if (c->client) {
        tu_socket_client_unref(c->client);
        c->client = nullptr;
    }
}

void context_set_state(tu_context *c, tu_context_state_t st) {
    if (c->state == st)
        return;

    tu_context_ref(c);
    c->state = st;
    // A stream never outlives the connection: its callbacks tell its owner before the context's.
    if (st == TU_CONTEXT_FAILED || st == TU_CONTEXT_TERMINATED)
        tu_context_end_streams(c, st == TU_CONTEXT_FAILED ? TU_STREAM_FAILED : TU_STREAM_TERMINATED);
    if (c->state_callback)
        c->state_callback(c, c->state_userdata);

    if (st == TU_CONTEXT_FAILED || st == TU_CONTEXT_TERMINATED) {
        context_unlink(c);
        // The reference the connection held (taken in tu_context_connect()).
        tu_context_unref(c);
    }
    tu_context_unref(c);
}

void pstream_die_callback(tu_pstream *p, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_context_fail(c, TU_ERR_CONNECTIONTERMINATED);
}

void pstream_packet_callback(tu_pstream *p, tu_packet *packet, const tu_creds *creds, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_context_ref(c);
    if (tu_pdispatch_run(c->pdispatch, packet, creds, c) < 0)
        tu_context_fail(c, TU_ERR_PROTOCOL);
    tu_context_unref(c);
}

// The server addresses a packet for an extension module; the extension clients read the rest.
void command_extension(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    uint32_t idx;
    const char *name;
    if (c->version < 14 || tu_tagstruct_getu32(t, &idx) < 0 || tu_tagstruct_gets(t, &name) < 0 || !name) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }
    tu_context_ref(c);
    if (strcmp(name, TU_EXT_DEVICE_MANAGER_NAME) == 0)
        tu_ext_device_manager_command(c, tag, t);
    else if (strcmp(name, TU_EXT_DEVICE_RESTORE_NAME) == 0)
        tu_ext_device_restore_command(c, tag, t);
    else if (strcmp(name, TU_EXT_STREAM_RESTORE_NAME) == 0)
        tu_ext_stream_restore_command(c, tag, t);
    else
        tu_log_debug("Received extension command for \"%s\", which nobody handles.", name);
    tu_context_unref(c);
}

void setup_complete_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(c->state == TU_CONTEXT_AUTHORIZING || c->state == TU_CONTEXT_SETTING_NAME);

    tu_context_ref(c);
    if (command != TU_COMMAND_REPLY) {
        tu_context_handle_error(c, command, t, true);
        tu_context_unref(c);
        return;
    }

    if (c->state == TU_CONTEXT_AUTHORIZING) {
        uint32_t version;
        if (tu_tagstruct_getu32(t, &version) < 0 || !tu_tagstruct_eof(t)) {
            tu_context_fail(c, TU_ERR_PROTOCOL);
            tu_context_unref(c);
            return;
        }
        // The highest bit is reserved for flags from version 13 on; it never counts as version.
        // Set, it is the server's answer to our offer: both sides send audio by shared-memory
        // reference. Set without our offer, it is ignored.
        const bool server_shm = (version & 0x80000000U) != 0;
        if (version >= 13)
            version &= 0x7fffffffU;
        if (version < TU_CLIENT_PROTOCOL_VERSION_MIN) {
            tu_context_fail(c, TU_ERR_VERSION);
            tu_context_unref(c);
            return;
        }
        c->version = version;
        if (server_shm && version >= 13 && c->shm_possible) {
            c->do_shm = true;
            tu_pstream_enable_shm(c->pstream, true);
        }

        uint32_t ntag;
        tu_tagstruct *reply = tu_tagstruct_command(c, TU_COMMAND_SET_CLIENT_NAME, &ntag);
        if (c->version >= 13)
            tu_tagstruct_put_proplist(reply, c->proplist);
        else
            tu_tagstruct_puts(reply, tu_proplist_gets(c->proplist, TU_PROP_APPLICATION_NAME));
        tu_pstream_send_tagstruct(c->pstream, reply);
        tu_pdispatch_register_reply(c->pdispatch, ntag, TU_CLIENT_REPLY_TIMEOUT, setup_complete_callback, c,
                                    nullptr);
        context_set_state(c, TU_CONTEXT_SETTING_NAME);
    } else {
        uint32_t idx = UINT32_MAX;
        if ((c->version >= 13 && tu_tagstruct_getu32(t, &idx) < 0) || !tu_tagstruct_eof(t)) {
            tu_context_fail(c, TU_ERR_PROTOCOL);
            tu_context_unref(c);
            return;
        }
        c->client_index = idx;
        context_set_state(c, TU_CONTEXT_READY);
    }
    tu_context_unref(c);
}

void setup_context(tu_context *c, tu_iochannel *io) {
    tu_assert(!c->pstream && !c->pdispatch);

    c->is_local = tu_iochannel_socket_is_local(io);
    c->pstream = tu_pstream_new(c->mainloop, io, c->mempool);
    tu_pstream_set_die_callback(c->pstream, pstream_die_callback, c);
    tu_pstream_set_receive_packet_callback(c->pstream, pstream_packet_callback, c);
    tu_pstream_set_receive_memblock_callback(c->pstream, tu_context_memblock_callback, c);
    c->pdispatch = tu_pdispatch_new(c->mainloop, true, command_table.entries, TU_COMMAND_MAX);

    if (!c->conf->cookie_valid)
        tu_log_info("No cookie loaded. Attempting to connect without.");

    // Our user and group travel with AUTH where the socket carries credentials (UNIX sockets), so
    // that the server can admit us by them.
    tu_creds creds = {getgid(), getuid()};
    bool with_creds = tu_iochannel_creds_supported(io) && tu_iochannel_creds_enable(io) >= 0;
    // Shared memory needs a peer on this machine that knows who we are: a UNIX socket with
    // credentials, and a pool others can map. The highest bit of the version we send offers it.
    c->shm_possible = with_creds && c->is_local && tu_mempool_is_shared(c->mempool);
    c->do_shm = false;

    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_AUTH, &tag);
    tu_tagstruct_putu32(t, TU_PROTOCOL_VERSION | (c->shm_possible ? 0x80000000U : 0));
    tu_tagstruct_put_arbitrary(t, c->conf->cookie, sizeof(c->conf->cookie));
    tu_pstream_send_tagstruct_with_creds(c->pstream, t, with_creds ? &creds : nullptr);
    tu_pdispatch_register_reply(c->pdispatch, tag, TU_CLIENT_REPLY_TIMEOUT, setup_complete_callback, c, nullptr);

    context_set_state(c, TU_CONTEXT_AUTHORIZING);
}

int try_next_connection(tu_context *c);

// How long a NOFAIL context waits before it tries its servers again.
constexpr tu_usec_t NOFAIL_RETRY_USEC = TU_USEC_PER_SEC;

// Starts a daemon, once per connect, when the local default socket did not answer; the socket is
// then tried again.
void autospawn_once(tu_context *c) {
    if (!c->do_autospawn)
        return;
    c->do_autospawn = false;
    if (tu_client_autospawn(c->conf) == 0 && c->server_next > 0)
        c->server_next--;
}

void retry_callback(tu_mainloop_api *api, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    api->time_restart(e, nullptr);
    tu_context_ref(c);
    try_next_connection(c);
    tu_context_unref(c);
}

void on_connection(tu_socket_client *client, tu_iochannel *io, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(client == c->client);

    tu_context_ref(c);
    tu_socket_client_unref(c->client);
    c->client = nullptr;

    if (!io) {
        // This server is not there (or not reachable): the next one may be. The local default
        // socket may also be answered by a daemon we start, once.
        tu_log_debug("Connection to %s failed: %s", c->server ? c->server : "(null)", strerror(errno));
        autospawn_once(c);
        try_next_connection(c);
    } else {
        setup_context(c, io);
    }
    tu_context_unref(c);
}

int try_next_connection(tu_context *c) {
    for (;;) {
        tu_xfree(c->server);
        c->server = nullptr;

        if (c->server_next >= c->server_list.size()) {
            if (c->no_fail) {
                // Nobody answers yet: wait for a server to appear, trying the list again every
                // second, until the caller disconnects.
                c->server_next = 0;
                const tu_usec_t at = tu_rtclock_now() + NOFAIL_RETRY_USEC;
                if (c->retry_event)
                    tu_context_rttime_restart(c, c->retry_event, at);
                else
                    c->retry_event = tu_context_rttime_new(c, at, retry_callback, c);
                return 0;
            }
            tu_context_fail(c, TU_ERR_CONNECTIONREFUSED);
            return -1;
        }
        const std::string &s = c->server_list[c->server_next++];
        c->server = tu_xstrdup(s.c_str());

        c->client = tu_socket_client_new_string(c->mainloop, true, c->server, TU_NATIVE_DEFAULT_PORT);
        if (!c->client) {
            autospawn_once(c);
            continue;
        }
        tu_socket_client_set_callback(c->client, on_connection, c);
        return 0;
    }
}

void append_servers(tu_context *c, const char *list) {
    const char *state = nullptr;
    while (char *s = tu_split_spaces(list, &state)) {
        c->server_list.emplace_back(s);
        tu_xfree(s);
    }
}

} // namespace

tu_context *tu_context_new(tu_mainloop_api *mainloop, const char *name) {
    return tu_context_new_with_proplist(mainloop, name, nullptr);
}

tu_context *tu_context_new_with_proplist(tu_mainloop_api *mainloop, const char *name,
                                         const tu_proplist *p) {
    tu_return_val_if_fail(mainloop, nullptr);
    if (tu_detect_fork())
        return nullptr;

    auto *c = new tu_context();
    c->_ref.store(1);
    c->mainloop = mainloop;
    c->state = TU_CONTEXT_UNCONNECTED;
    c->ctag = 1;
    c->client_index = UINT32_MAX;
    c->proplist = p ? tu_proplist_copy(p) : tu_proplist_new();
    if (name)
        tu_proplist_sets(c->proplist, TU_PROP_APPLICATION_NAME, name);

    c->conf = tu_client_conf_new();
    tu_client_conf_load(c->conf, nullptr);
    tu_client_conf_env(c->conf);

    // A shared pool lets audio travel to a server on this machine by reference; without shared
    // memory (switched off, or /dev/shm full) a private pool still carries it inline.
    c->mempool = c->conf->disable_shm ? nullptr : tu_mempool_new(true, c->conf->shm_size);
    if (!c->mempool)
        c->mempool = tu_mempool_new(false, c->conf->shm_size);
    if (!c->mempool) {
        tu_client_conf_free(c->conf);
        tu_proplist_free(c->proplist);
        delete c;
        return nullptr;
    }
    return c;
}

tu_context *tu_context_ref(tu_context *c) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    c->_ref.fetch_add(1);
    return c;
}

void tu_context_unref(tu_context *c) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (c->_ref.fetch_sub(1) > 1)
        return;

    context_unlink(c);
    tu_xfree(c->server);
    tu_mempool_free(c->mempool);
    tu_client_conf_free(c->conf);
    tu_proplist_free(c->proplist);
    delete c;
}

void tu_context_set_state_callback(tu_context *c, tu_context_notify_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (c->state == TU_CONTEXT_TERMINATED || c->state == TU_CONTEXT_FAILED)
        return;
    c->state_callback = cb;
    c->state_userdata = userdata;
}

int tu_context_connect(tu_context *c, const char *server, tu_context_flags_t flags, const void *api) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);

    if (tu_detect_fork())
        return -tu_context_set_error(c, TU_ERR_FORKED);
    if (c->state != TU_CONTEXT_UNCONNECTED)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    if ((flags & ~(TU_CONTEXT_NOAUTOSPAWN | TU_CONTEXT_NOFAIL)) || api)
        return -tu_context_set_error(c, TU_ERR_INVALID);
    if (server && !*server)
        return -tu_context_set_error(c, TU_ERR_INVALID);

    c->do_autospawn = tu_client_autospawn_allowed(c->conf, server, flags, getuid());
    if (!server)
        server = c->conf->default_server;

    c->server_list.clear();
    c->server_next = 0;
    if (server) {
        append_servers(c, server);
    } else {
        // The per-user socket of a daemon in our session.
        if (char *path = tu_runtime_path("native")) {
            c->server_list.emplace_back(path);
            tu_xfree(path);
        }
    }
    if (c->server_list.empty())
        return -tu_context_set_error(c, TU_ERR_INVALIDSERVER);

    c->no_fail = flags & TU_CONTEXT_NOFAIL;

    // Client properties complete what the caller gave, never overriding it.
    tu_init_proplist(c->proplist);

    // Held by the connection until FAILED or TERMINATED.
    tu_context_ref(c);
    context_set_state(c, TU_CONTEXT_CONNECTING);
    return try_next_connection(c) < 0 ? -TU_ERR_CONNECTIONREFUSED : 0;
}

void tu_context_disconnect(tu_context *c) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (tu_detect_fork())
        return;
    if (TU_CONTEXT_IS_GOOD(c->state))
        context_set_state(c, TU_CONTEXT_TERMINATED);
}

tu_context_state_t tu_context_get_state(const tu_context *c) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    return c->state;
}

int tu_context_errno(const tu_context *c) {
    if (!c)
        return TU_ERR_INVALID;
    tu_assert(c->_ref.load() >= 1);
    return c->error;
}

int tu_context_set_error(const tu_context *c, int error) {
    tu_assert(error >= 0 && error < TU_ERR_MAX);
    // The error code is the one field a const context may change: callers that only look at the
    // context still learn why a check refused their request.
    if (c)
        const_cast<tu_context *>(c)->error = error;
    return error;
}

void tu_context_fail(tu_context *c, int error) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_context_set_error(c, error);
    context_set_state(c, TU_CONTEXT_FAILED);
}

int tu_context_handle_error(tu_context *c, uint32_t command, tu_tagstruct *t, bool fail) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);

    uint32_t err;
    if (command == TU_COMMAND_ERROR) {
        tu_assert(t);
        if (tu_tagstruct_getu32(t, &err) < 0 || !tu_tagstruct_eof(t)) {
            tu_context_fail(c, TU_ERR_PROTOCOL);
            return -1;
        }
    } else if (command == TU_COMMAND_TIMEOUT) {
        err = TU_ERR_TIMEOUT;
    } else {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return -1;
    }

    // An error code this library does not know is still a failure of the request.
    if (err == TU_OK || err >= TU_ERR_MAX)
        err = TU_ERR_UNKNOWN;

    if (fail) {
        tu_context_fail(c, (int) err);
        return -1;
    }
    tu_context_set_error(c, (int) err);
    return 0;
}

tu_tagstruct *tu_tagstruct_command(tu_context *c, uint32_t command, uint32_t *tag) {
    tu_assert(c);
    tu_assert(tag);
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, command);
    tu_tagstruct_putu32(t, *tag = c->ctag++);
    return t;
}

bool tu_context_check_request(tu_context *c) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (tu_detect_fork()) {
        tu_context_set_error(c, TU_ERR_FORKED);
        return false;
    }
    if (c->state != TU_CONTEXT_READY) {
        tu_context_set_error(c, TU_ERR_BADSTATE);
        return false;
    }
    return true;
}

static void operation_unref_cb(void *o) {
    tu_operation_unref(static_cast<tu_operation *>(o));
}

void tu_context_send_request(tu_context *c, tu_tagstruct *t, uint32_t tag, tu_pdispatch_cb_t cb, tu_operation *o) {
    tu_pstream_send_tagstruct(c->pstream, t);
    tu_pdispatch_register_reply(c->pdispatch, tag, TU_CLIENT_REPLY_TIMEOUT, cb, tu_operation_ref(o),
                                operation_unref_cb);
}

void tu_context_simple_ack_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                    void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    int success = 1;
    if (!o->context)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
        success = 0;
    } else if (!tu_tagstruct_eof(t)) {
        tu_context_fail(o->context, TU_ERR_PROTOCOL);
        goto finish;
    }

    if (o->callback) {
        auto cb = reinterpret_cast<tu_context_success_cb_t>(o->callback);
        cb(o->context, success, o->userdata);
    }

finish:
    tu_operation_done(o);
    tu_operation_unref(o);
}

// The drain operation completes when the dispatcher has no reply pending and the packet stream has
// written everything queued.
static bool context_is_pending(tu_context *c) {
    return c->pdispatch && c->pstream &&
           (tu_pdispatch_is_pending(c->pdispatch) || tu_pstream_is_pending(c->pstream));
}

static void set_dispatch_callbacks(tu_operation *o);

static void drain_check(tu_context *c, tu_operation *o) {
    if (context_is_pending(c)) {
        set_dispatch_callbacks(o);
        return;
    }
    tu_pdispatch_set_drain_callback(c->pdispatch, nullptr, nullptr);
    tu_pstream_set_drain_callback(c->pstream, nullptr, nullptr);
    if (o->callback) {
        auto cb = reinterpret_cast<tu_context_notify_cb_t>(o->callback);
        cb(c, o->userdata);
    }
    tu_operation_done(o);
    tu_operation_unref(o);
}

static void pdispatch_drain_callback(tu_pdispatch *pd, void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    drain_check(o->context, o);
}

static void pstream_drain_callback(tu_pstream *p, void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    drain_check(o->context, o);
}

static void set_dispatch_callbacks(tu_operation *o) {
    tu_context *c = o->context;
    // The dispatcher refuses a drain callback while nothing is pending.
    if (tu_pdispatch_is_pending(c->pdispatch))
        tu_pdispatch_set_drain_callback(c->pdispatch, pdispatch_drain_callback, o);
    else
        tu_pdispatch_set_drain_callback(c->pdispatch, nullptr, nullptr);
    tu_pstream_set_drain_callback(c->pstream, pstream_drain_callback, o);
}

tu_operation *tu_context_drain(tu_context *c, tu_context_notify_cb_t cb, void *userdata) {
    if (!tu_context_check_request(c))
        return nullptr;
    if (!context_is_pending(c)) {
        tu_context_set_error(c, TU_ERR_BADSTATE);
        return nullptr;
    }
    tu_operation *o = tu_operation_new(c, nullptr, reinterpret_cast<void (*)(void)>(cb), userdata);
    // The reference the drain callbacks hold until drain_check() completes the operation.
    tu_operation_ref(o);
    set_dispatch_callbacks(o);
    return o;
}

tu_operation *tu_context_exit_daemon(tu_context *c, tu_context_success_cb_t cb, void *userdata) {
    if (!tu_context_check_request(c))
        return nullptr;
    tu_operation *o = tu_operation_new(c, nullptr, reinterpret_cast<void (*)(void)>(cb), userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_EXIT, &tag);
    tu_context_send_request(c, t, tag, tu_context_simple_ack_callback, o);
    return o;
}

int tu_context_is_local(const tu_context *c) {
    tu_assert(c);
    if (!TU_CONTEXT_IS_GOOD(c->state) || c->state == TU_CONTEXT_CONNECTING)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    return c->is_local ? 1 : 0;
}

const char *tu_context_get_server(const tu_context *c) {
    tu_assert(c);
    if (!c->server) {
        tu_context_set_error(c, TU_ERR_NOENTITY);
        return nullptr;
    }
    return c->server;
}

uint32_t tu_context_get_protocol_version(const tu_context *c) {
    return TU_PROTOCOL_VERSION;
}

uint32_t tu_context_get_server_protocol_version(const tu_context *c) {
    tu_assert(c);
    if (c->version == 0) {
        tu_context_set_error(c, TU_ERR_BADSTATE);
        return UINT32_MAX;
    }
    return c->version;
}

uint32_t tu_context_get_index(const tu_context *c) {
    tu_assert(c);
    if (c->state != TU_CONTEXT_READY) {
        tu_context_set_error(c, TU_ERR_BADSTATE);
        return UINT32_MAX;
    }
    return c->client_index;
}

size_t tu_context_get_tile_size(const tu_context *c, const tu_sample_spec *ss) {
    tu_assert(c);
    size_t fs = ss ? tu_frame_size(ss) : 1;
    if (ss && !tu_sample_spec_valid(ss)) {
        tu_context_set_error(c, TU_ERR_INVALID);
        return (size_t) -1;
    }
    size_t mbs = tu_mempool_block_size_max(c->mempool);
    return fs ? (mbs / fs) * fs : mbs;
}

tu_time_event *tu_context_rttime_new(const tu_context *c, tu_usec_t usec, tu_time_event_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->mainloop);
    if (usec == TU_USEC_INVALID)
        return c->mainloop->time_new(c->mainloop, nullptr, cb, userdata);
    struct timeval tv;
    tu_timeval_rtstore(&tv, usec, true);
    return c->mainloop->time_new(c->mainloop, &tv, cb, userdata);
}

void tu_context_rttime_restart(const tu_context *c, tu_time_event *e, tu_usec_t usec) {
    tu_assert(c);
    tu_assert(c->mainloop);
    if (usec == TU_USEC_INVALID) {
        c->mainloop->time_restart(e, nullptr);
        return;
    }
    struct timeval tv;
    tu_timeval_rtstore(&tv, usec, true);
    c->mainloop->time_restart(e, &tv);
}

const char *tu_get_library_version(void) {
    return TU_LIBRARY_VERSION;
}
