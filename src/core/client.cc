// Clients: creation and removal with their hooks, events and log lines, properties, and the
// owner's kill and send_event slots.

#include "core/client.h"

#include <string.h>

#include <memory>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "core/core-subscribe.h"
#include "core/core.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// The event carries only the index and is delivered later from the core's queue, so posting a
// REMOVE just before the client's memory goes is fine.
void post(tu_client *c, tu_subscription_event_type_t kind) {
    tu_subscription_post(c->core,
                         static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_CLIENT | kind),
                         c->index);
}

// The placeholder keeps a null pointer out of the "%s" log formats when the property is missing.
const char *application_name(const tu_client *c) {
    const char *name = tu_proplist_gets(c->proplist, TU_PROP_APPLICATION_NAME);
    return name ? name : "(null)";
}

struct proplist_deleter {
    void operator()(tu_proplist *p) const { tu_proplist_free(p); }
};

} // namespace

tu_client_new_data *tu_client_new_data_init(tu_client_new_data *data) {
    tu_assert(data);
    memset(data, 0, sizeof(*data));
    data->proplist = tu_proplist_new();
    return data;
}

// Frees only the property list; driver and module are borrowed and stay untouched.
void tu_client_new_data_done(tu_client_new_data *data) {
    tu_assert(data);
    tu_proplist_free(data->proplist);
    data->proplist = nullptr;
}

tu_client *tu_client_new(tu_core *core, tu_client_new_data *data) {
    tu_assert(core);
    tu_assert(tu_object_refcnt(TU_OBJECT(core)) > 0);
    tu_assert(data);

    // Runs before anything is allocated, so a refusal leaves nothing to undo. Hooks get the record
    // itself, and what they change in it ends up in the client.
    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_CLIENT_NEW], data) < 0)
        return nullptr;

    auto *c = tu_xnew0(tu_client, 1);
    c->core = core;
    c->proplist = tu_proplist_copy(data->proplist);
    // Keeps only the file name: "src/core/cli.cc" becomes "cli.cc".
    c->driver = data->driver ? tu_xstrdup(tu_path_get_filename(data->driver)) : nullptr;
    c->module = data->module;
    c->sink_inputs = tu_idxset_new(nullptr, nullptr);
    c->source_outputs = tu_idxset_new(nullptr, nullptr);
    c->userdata = nullptr;
    // The owner fills the slots after this function returns, so a kill from a hook below would
    // only log a warning.
    c->kill = nullptr;
    c->send_event = nullptr;

    // Assigns c->index, which the log line and the event below need.
    tu_assert_se(tu_idxset_put(core->clients, c, &c->index) >= 0);

    tu_log_info("Created %u \"%s\"", c->index, application_name(c));
    post(c, TU_SUBSCRIPTION_EVENT_NEW);

    tu_hook_fire(&core->hooks[TU_CORE_HOOK_CLIENT_PUT], c);

    // With a client in the set, this cancels a pending idle exit.
    tu_core_check_idle(core);
    return c;
}

void tu_client_free(tu_client *c) {
    tu_assert(c);
    tu_core *core = c->core;
    tu_assert(core);

    // Hooks still find the client complete and listed in the core.
    tu_hook_fire(&core->hooks[TU_CORE_HOOK_CLIENT_UNLINK], c);

    tu_idxset_remove_by_data(core->clients, c, nullptr);

    tu_log_info("Freed %u \"%s\"", c->index, application_name(c));
    // Also drops a NEW or CHANGE still queued for this index.
    post(c, TU_SUBSCRIPTION_EVENT_REMOVE);

    // A stream left here would keep pointing at a freed client.
    tu_assert(tu_idxset_isempty(c->sink_inputs));
    tu_idxset_free(c->sink_inputs, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->source_outputs));
    tu_idxset_free(c->source_outputs, nullptr, nullptr);

    tu_proplist_free(c->proplist);
    tu_xfree(c->driver);
    tu_xfree(c);

    // Uses the saved core, as c is gone; losing the last client may start the idle-exit timer.
    tu_core_check_idle(core);
}

void tu_client_kill(tu_client *c) {
    tu_assert(c);

    if (!c->kill) {
        tu_log_warn("kill() operation not implemented for client %u", c->index);
        return;
    }

    c->kill(c);
}

void tu_client_set_name(tu_client *c, const char *name) {
    tu_assert(c);
    tu_assert(name);

    // Logged before the set, while the old name can still be read.
    tu_log_info("Client %u changed name from \"%s\" to \"%s\"", c->index, application_name(c), name);
    tu_proplist_sets(c->proplist, TU_PROP_APPLICATION_NAME, name);

    // The property is already stored, so the null list merges nothing and only the announcement
    // happens.
    tu_client_update_proplist(c, TU_UPDATE_SET, nullptr);
}

void tu_client_update_proplist(tu_client *c, tu_update_mode_t mode, tu_proplist *p) {
    tu_assert(c);

    if (p)
        tu_proplist_update(c->proplist, mode, p);

    tu_hook_fire(&c->core->hooks[TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED], c);
    post(c, TU_SUBSCRIPTION_EVENT_CHANGE);
}

void tu_client_send_event(tu_client *c, const char *event, tu_proplist *data) {
    tu_assert(c);
    tu_assert(event);

    if (!c->send_event)
        return;

    // Owns the substitute list until return, so hooks and the slot get a list even when the caller
    // passed null.
    std::unique_ptr<tu_proplist, proplist_deleter> empty;
    if (!data) {
        empty.reset(tu_proplist_new());
        data = empty.get();
    }

    tu_client_send_event_hook_data hook_data = {c, event, data};
    if (tu_hook_fire(&c->core->hooks[TU_CORE_HOOK_CLIENT_SEND_EVENT], &hook_data) >= 0)
        c->send_event(c, event, data);
}
