// Cards and their profiles: creation, the choice of the active profile, profile switches and
// suspending every device of a card at once.

#include "core/card.h"

#include <string.h>

#include <tunra/def.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/namereg.h"
#include "core/sink.h"
#include "core/source.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// The index is all that identifies the card in the event, so this can be called only once
// tu_idxset_put() has filled c->index.
void post(tu_card *c, tu_subscription_event_type_t kind) {
    tu_subscription_post(c->core,
                         static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_CARD | kind),
                         c->index);
}

// Adapts tu_card_profile_free() to the two-argument callback that tu_hashmap_free() takes; the
// second argument is unused.
void free_profile_cb(void *p, void *) {
    tu_card_profile_free(static_cast<tu_card_profile *>(p));
}

void free_profiles(tu_hashmap *profiles) {
    tu_hashmap_free(profiles, free_profile_cb, nullptr);
}

// The old string is freed before the new one is copied, so value must not point into *field. A
// null value just clears the field, which is how tu_card_new_data_done() uses it.
void replace_string(char **field, const char *value) {
    tu_xfree(*field);
    *field = value ? tu_xstrdup(value) : nullptr;
}

char *driver_filename(const char *driver) {
    return driver ? tu_xstrdup(tu_path_get_filename(driver)) : nullptr;
}

// The wanted profile when the record names one the card has (with the record's wish to save it);
// else the one of highest priority, the first inserted among equals; none without profiles.
void choose_active_profile(tu_card *c, const tu_card_new_data *data) {
    c->active_profile = nullptr;
    c->save_profile = false;

    if (!c->profiles)
        return;

    // A wanted name the card does not have falls through to the choice by priority, and
    // save_profile then stays false whatever the record asked for.
    if (data->active_profile) {
        auto *wanted = static_cast<tu_card_profile *>(tu_hashmap_get(c->profiles, data->active_profile));
        if (wanted) {
            c->active_profile = wanted;
            c->save_profile = data->save_profile;
            return;
        }
    }

    void *state = nullptr;
    // The strict comparison keeps the earlier profile on a tie: with priorities 10, 30, 30 the
    // first is taken because nothing is chosen yet, the second replaces it, and the third does
    // not, as 30 > 30 is false.
    while (auto *p = static_cast<tu_card_profile *>(tu_hashmap_iterate(c->profiles, &state, nullptr)))
        if (!c->active_profile || p->priority > c->active_profile->priority)
            c->active_profile = p;
}

} // namespace

// The extra bytes share the record's allocation, start at tu_card_profile_data_offset() and begin
// zeroed.
tu_card_profile *tu_card_profile_new(const char *name, const char *description, size_t extra) {
    tu_assert(name);

    size_t size = tu_card_profile_data_offset() + extra;
    auto *p = static_cast<tu_card_profile *>(tu_xmalloc0(size));
    p->name = tu_xstrdup(name);
    p->description = description ? tu_xstrdup(description) : nullptr;
    p->priority = 0;
    p->n_sinks = p->n_sources = 0;
    p->max_sink_channels = p->max_source_channels = 0;
    return p;
}

// The extra bytes go with the record, but whatever they point to is not released here.
void tu_card_profile_free(tu_card_profile *p) {
    tu_assert(p);
    tu_xfree(p->name);
    tu_xfree(p->description);
    tu_xfree(p);
}

// Old contents are overwritten, not freed. The zeroing matters because the setters free the
// previous string. ports starts as an empty map, while profiles stays null until the caller
// supplies one.
tu_card_new_data *tu_card_new_data_init(tu_card_new_data *data) {
    tu_assert(data);
    memset(data, 0, sizeof(*data));
    data->proplist = tu_proplist_new();
    data->ports = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    return data;
}

void tu_card_new_data_set_name(tu_card_new_data *data, const char *name) {
    tu_assert(data);
    replace_string(&data->name, name);
}

void tu_card_new_data_set_profile(tu_card_new_data *data, const char *profile) {
    tu_assert(data);
    replace_string(&data->active_profile, profile);
}

// Needed whether tu_card_new() succeeded or not: maps the card took over are already null in the
// record and are skipped, while the name and the property list still belong to the record.
void tu_card_new_data_done(tu_card_new_data *data) {
    tu_assert(data);

    tu_proplist_free(data->proplist);
    data->proplist = nullptr;

    if (data->profiles) {
        free_profiles(data->profiles);
        data->profiles = nullptr;
    }
    if (data->ports) {
        tu_device_port_hashmap_free(data->ports);
        data->ports = nullptr;
    }

    replace_string(&data->name, nullptr);
    replace_string(&data->active_profile, nullptr);
}

tu_card *tu_card_new(tu_core *core, tu_card_new_data *data) {
    tu_assert(core);
    tu_assert(tu_object_refcnt(TU_OBJECT(core)) > 0);
    tu_assert(data);
    tu_assert(data->name);

    auto *c = tu_xnew0(tu_card, 1);

    // The registry holds c from here on, although its fields are still zero.
    const char *name = tu_namereg_register(core, data->name, TU_NAMEREG_CARD, c, data->namereg_fail);
    if (!name) {
        tu_xfree(c);
        return nullptr;
    }

    // Hook callbacks see the name the card will have, not only the one that was asked for.
    tu_card_new_data_set_name(data, name);

    // Callbacks can still alter the record's property list, profiles and ports, because the card
    // takes them only afterwards. A negative result refuses the card.
    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_CARD_NEW], data) < 0) {
        tu_xfree(c);
        tu_namereg_unregister(core, name);
        return nullptr;
    }

    c->core = core;
    c->name = tu_xstrdup(data->name);
    c->proplist = tu_proplist_copy(data->proplist);
    c->driver = driver_filename(data->driver);
    c->module = data->module;

    c->sinks = tu_idxset_new(nullptr, nullptr);
    c->sources = tu_idxset_new(nullptr, nullptr);

    // The maps change hands; the record must not free them any more.
    c->profiles = data->profiles;
    data->profiles = nullptr;
    c->ports = data->ports;
    data->ports = nullptr;

    // Has to follow the handover above, since the wanted name is looked up in c->profiles.
    choose_active_profile(c, data);

    c->userdata = nullptr;
    // Left for the card's owner to fill in; until then tu_card_set_profile() returns
    // -TU_ERR_NOTIMPLEMENTED.
    c->set_profile = nullptr;

    tu_device_init_description(c->proplist);
    tu_device_init_icon(c->proplist, true);
    tu_device_init_intended_roles(c->proplist);

    // This assigns c->index, which the log line and the event below use.
    tu_assert_se(tu_idxset_put(core->cards, c, &c->index) >= 0);

    tu_log_info("Created %u \"%s\"", c->index, c->name);
    post(c, TU_SUBSCRIPTION_EVENT_NEW);

    tu_hook_fire(&core->hooks[TU_CORE_HOOK_CARD_PUT], c);
    return c;
}

void tu_card_free(tu_card *c) {
    tu_assert(c);
    tu_core *core = c->core;
    tu_assert(core);

    // Fired first, so callbacks still find the card registered, listed and complete.
    tu_hook_fire(&core->hooks[TU_CORE_HOOK_CARD_UNLINK], c);

    tu_namereg_unregister(core, c->name);

    tu_idxset_remove_by_data(core->cards, c, nullptr);

    tu_log_info("Freed %u \"%s\"", c->index, c->name);
    post(c, TU_SUBSCRIPTION_EVENT_REMOVE);

    // The card does not own its devices: every sink and source must have left these sets before
    // the card is freed.
    tu_assert(tu_idxset_isempty(c->sinks));
    tu_idxset_free(c->sinks, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->sources));
    tu_idxset_free(c->sources, nullptr, nullptr);

    if (c->ports)
        tu_device_port_hashmap_free(c->ports);
    if (c->profiles)
        free_profiles(c->profiles);

    tu_proplist_free(c->proplist);
    tu_xfree(c->driver);
    tu_xfree(c->name);
    tu_xfree(c);
}

int tu_card_set_profile(tu_card *c, const char *name, bool save) {
    tu_assert(c);

    if (!c->set_profile) {
        tu_log_debug("set_profile() operation not implemented for card %u \"%s\"", c->index, c->name);
        return -TU_ERR_NOTIMPLEMENTED;
    }

    if (!c->profiles || !name)
        return -TU_ERR_NOENTITY;

    auto *profile = static_cast<tu_card_profile *>(tu_hashmap_get(c->profiles, name));
    if (!profile)
        return -TU_ERR_NOENTITY;

    // Asking for the active profile again can turn saving on but not off: true with save false
    // stays true. No callback, event or hook runs.
    if (c->active_profile == profile) {
        c->save_profile = c->save_profile || save;
        return 0;
    }

    // The owner still sees the old profile as active while it switches.
    int r = c->set_profile(c, profile);
    // A failed switch leaves active_profile and save_profile untouched and fires no hook.
    if (r < 0)
        return r;

    post(c, TU_SUBSCRIPTION_EVENT_CHANGE);
    tu_log_info("Changed profile of card %u \"%s\" to %s", c->index, c->name, profile->name);

    // Set before the hook fires, so its callbacks read the new profile from the card. Unlike the
    // repeated request above, a real switch overwrites save_profile, even with false.
    c->active_profile = profile;
    c->save_profile = save;

    tu_hook_fire(&c->core->hooks[TU_CORE_HOOK_CARD_PROFILE_CHANGED], c);
    return 0;
}

// A failure does not stop the walk, so every device gets the request. The result is the last
// failure, sources coming after sinks, and a later success does not clear it; a card without
// devices gives 0.
int tu_card_suspend(tu_card *c, bool suspend, uint32_t cause) {
    tu_assert(c);
    tu_assert(cause != 0);

    int ret = 0;
    uint32_t idx;
    void *state = nullptr;

    while (auto *sink = static_cast<tu_sink *>(tu_idxset_iterate(c->sinks, &state, &idx))) {
        int r = tu_sink_suspend(sink, suspend, static_cast<tu_suspend_cause_t>(cause));
        if (r < 0)
            ret = r;
    }

    // The iteration state belongs to the sinks' set, so it is reset to start the sources from
    // their beginning.
    state = nullptr;
    while (auto *source = static_cast<tu_source *>(tu_idxset_iterate(c->sources, &state, &idx))) {
        int r = tu_source_suspend(source, suspend, static_cast<tu_suspend_cause_t>(cause));
        if (r < 0)
            ret = r;
    }

    return ret;
}
