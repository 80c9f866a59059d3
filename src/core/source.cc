/*
 * Runs a capture device through its life: a creation record becomes a registered source, which is
 * put, fed with audio, suspended or resumed, and finally unlinked and freed. The main thread owns
 * the plain fields, while the I/O thread works on the copies in thread_info. Once the source is
 * linked, most changes cross over as messages that tu_source_process_msg answers, and before that
 * the main thread writes the copies directly. Captured chunks enter through tu_source_post, which
 * applies the software volume and mute and pushes them to the outputs. Hardware volumes can also
 * be queued with a due time and written later by tu_source_volume_change_apply. A monitor source
 * takes its suspend state, latency and rate from its sink.
 */
#include "core/source.h"

#include <string.h>

#include <algorithm>
#include <string>

#include <tunra/timeval.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "audio/mix.h"
#include "audio/sample-util.h"
#include "core/card.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/device-port.h"
#include "core/namereg.h"
#include "core/source-output.h"
#include "runtime/log.h"
#include "runtime/flist.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/thread-mq.h"

TU_CLASS_DEFINE(tu_source, tu_msgobject);

// The latency range stands in for bounds passed as 0, and the fixed latency applies from the start
// to a source without TU_SOURCE_DYNAMIC_LATENCY. With these values an unconfigured source accepts
// 4 ms to 10 s and reports 250 ms.
#define DEFAULT_MIN_LATENCY (4 * TU_USEC_PER_MSEC)
#define DEFAULT_MAX_LATENCY (10 * TU_USEC_PER_SEC)
#define DEFAULT_FIXED_LATENCY (250 * TU_USEC_PER_MSEC)

// A hardware volume waiting for the moment the audio captured with the matching software volume
// leaves the device.
struct tu_source_volume_change {
    // Absolute time on the tu_rtclock_now clock, not a delay. The list is kept in ascending order
    // of this field, so the head is the next change due.
    tu_usec_t at;
    tu_cvolume hw_volume;
    tu_source_volume_change *next;
};

// Used entries are recycled here, so that queueing a volume change in the I/O thread can mostly do
// without the allocator. A push can fail, and the entry is then freed instead.
TU_STATIC_FLIST_DECLARE(volume_changes, 0, "tunracore/source: volume changes");

namespace {

const char *state_to_string(tu_source_state_t state) {
    switch (state) {
        case TU_SOURCE_INIT: return "INIT";
        case TU_SOURCE_IDLE: return "IDLE";
        case TU_SOURCE_RUNNING: return "RUNNING";
        case TU_SOURCE_SUSPENDED: return "SUSPENDED";
        case TU_SOURCE_UNLINKED: return "UNLINKED";
        case TU_SOURCE_INVALID_STATE: return "INVALID";
    }
    tu_assert_not_reached();
}

void post_event(tu_source *s, unsigned kind) {
    tu_subscription_post(s->core,
                         static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SOURCE | kind),
                         s->index);
}

// Corked outputs do not count as use, so a source with three outputs that are all corked is IDLE,
// not RUNNING.
tu_source_state_t opened_state(tu_source *s) {
    return tu_source_used_by(s) > 0 ? TU_SOURCE_RUNNING : TU_SOURCE_IDLE;
}

// A monitor is suspended while its sink is, whatever its own causes say.
bool wants_suspend(tu_source *s) {
    return s->suspend_cause || (s->monitor_of && s->monitor_of->state == TU_SINK_SUSPENDED);
}

// Moves the source to a new state in a fixed order: the device callback first, because it may
// refuse, then the I/O thread, and only then s->state with its hook and event. Until the last step
// s->state still holds the old state, which the error path relies on. Asking for the present state
// does nothing and returns 0.
int set_state(tu_source *s, tu_source_state_t state) {
    if (s->state == state)
        return 0;

    if (s->set_state) {
        int r = s->set_state(s, state);
        if (r < 0)
            return r;
    }

    // The send waits for the handler's answer, so the I/O thread has taken the new state before
    // the main thread goes on. A source without a queue skips this step.
    if (s->asyncmsgq &&
        tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_SET_STATE,
                          TU_INT_TO_PTR(state), 0, nullptr) < 0) {
        // The callback has already switched the device, so it is called again with the old state
        // to keep the device in step with s->state.
        if (s->set_state)
            s->set_state(s, s->state);
        return -TU_ERR_IO;
    }

    tu_log_debug("%s: state: %s -> %s", s->name, state_to_string(s->state), state_to_string(state));
    s->state = state;

    // Subscribers learn of an unlink through the REMOVE event that tu_source_unlink posts, so no
    // CHANGE is sent for it.
    if (state != TU_SOURCE_UNLINKED) {
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_STATE_CHANGED], s);
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
    }

    if (state == TU_SOURCE_SUSPENDED && s->outputs) {
        uint32_t idx;
        tu_source_output *o, *n;
        for (o = static_cast<tu_source_output *>(tu_idxset_first(s->outputs, &idx)); o; o = n) {
            // The next output is fetched before the kill, because killing takes the current one
            // out of the set being walked.
            n = static_cast<tu_source_output *>(tu_idxset_next(s->outputs, &idx));
            if (o->flags & TU_SOURCE_OUTPUT_KILL_ON_SUSPEND && o->kill)
                o->kill(o);
        }
    }
    return 0;
}

// Runs when the last reference goes. A source that is still linked is unlinked first, so that its
// outputs are killed and its name is released before the memory goes.
void source_free(tu_object *obj) {
    tu_source *s = reinterpret_cast<tu_source *>(obj);

    if (TU_SOURCE_IS_LINKED(s->state))
        tu_source_unlink(s);

    tu_log_info("Freeing source %u \"%s\"", s->index, s->name);

    // The main thread's set holds plain pointers, so only the set is freed. The I/O thread's map
    // below holds a reference for each entry, taken in ADD_OUTPUT, and those have to be given back
    // one by one.
    tu_idxset_free(s->outputs, nullptr, nullptr);
    tu_source_volume_change_flush(s);
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_hashmap_steal_first(s->thread_info.outputs))))
        tu_source_output_unref(o);
    tu_hashmap_free(s->thread_info.outputs, nullptr, nullptr);
    if (s->proplist)
        tu_proplist_free(s->proplist);
    if (s->ports)
        tu_device_port_hashmap_free(s->ports);
    tu_xfree(s->name);
    tu_xfree(s->driver);
    tu_xfree(s);
}

// Called from the I/O thread: as for sinks, the hardware part of the real volume is queued for
// when what is captured now has gone through the device.
void volume_change_push(tu_source *s) {
    auto *c = static_cast<tu_source_volume_change *>(tu_flist_pop(TU_STATIC_FLIST_GET(volume_changes)));
    if (!c)
        c = tu_xnew(tu_source_volume_change, 1);

    // The hardware gets what the software does not do: with a real volume at half amplitude and a
    // soft volume at norm, the hardware part is the full half.
    tu_sw_cvolume_divide(&c->hw_volume, &s->real_volume, &s->soft_volume);
    c->next = nullptr;

    const tu_usec_t now = tu_rtclock_now();
    // An unknown latency counts as none, since adding TU_USEC_INVALID would give a meaningless
    // time.
    tu_usec_t latency = tu_source_get_latency_within_thread(s);
    if (latency == TU_USEC_INVALID)
        latency = 0;
    // The sum is signed because the extra delay and the margin below can take it under zero, which
    // an unsigned time would turn into one far in the future.
    int64_t at = (int64_t) (now + latency) + s->thread_info.volume_change_extra_delay;
    const tu_cvolume &last = s->thread_info.volume_changes_tail ? s->thread_info.volume_changes_tail->hw_volume
                                                                 : s->thread_info.current_hw_volume;
    // A rise is delayed and a drop is brought forward, so that an error in timing leaves the level
    // too low for a moment rather than too high. With now 1000, latency 20000, no extra delay and
    // a margin of 8000, a rise is due at 29000 and a drop at 13000.
    if (tu_cvolume_avg(&c->hw_volume) > tu_cvolume_avg(&last))
        at += s->thread_info.volume_change_safety_margin;
    else
        at -= s->thread_info.volume_change_safety_margin;
    // Never due before now. With now 1000, latency 5000 and a margin of 8000, a drop comes out at
    // -2000 and is held to 1000, so the next apply writes it.
    c->at = (tu_usec_t) std::max<int64_t>(at, (int64_t) now);

    // Finds the first entry that is not earlier than the new one. That entry and those after it
    // are dropped, since the newest volume must win: with entries at 100, 200 and 300, a new one
    // at 200 leaves 100 followed by itself.
    tu_source_volume_change **p = &s->thread_info.volume_changes;
    while (*p && (*p)->at < c->at)
        p = &(*p)->next;
    for (tu_source_volume_change *n = *p; n;) {
        tu_source_volume_change *next = n->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(volume_changes), n) < 0)
            tu_xfree(n);
        n = next;
    }
    *p = c;
    // The new entry has no successor, so it is always the tail. The next push compares its level
    // with this one to tell a rise from a drop.
    s->thread_info.volume_changes_tail = c;
}

} // namespace

// --- creation record ---------------------------------------------------------------------------

tu_source_new_data *tu_source_new_data_init(tu_source_new_data *data) {
    tu_assert(data);
    memset(data, 0, sizeof(*data));
    tu_sample_spec_init(&data->sample_spec);
    tu_channel_map_init(&data->channel_map);
    tu_cvolume_init(&data->volume);
    data->proplist = tu_proplist_new();
    data->ports = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    return data;
}

// The old name is freed before the new one is copied, so name must not point into data->name.
void tu_source_new_data_set_name(tu_source_new_data *data, const char *name) {
    tu_assert(data);
    tu_xfree(data->name);
    data->name = tu_xstrdup(name);
}

// A null spec withdraws an earlier one: the flag is cleared, the old value stays but is ignored,
// and tu_source_new falls back to the core's default. The channel map and volume setters treat
// null in the same way.
void tu_source_new_data_set_sample_spec(tu_source_new_data *data, const tu_sample_spec *spec) {
    tu_assert(data);
    if ((data->sample_spec_is_set = !!spec))
        data->sample_spec = *spec;
}

void tu_source_new_data_set_channel_map(tu_source_new_data *data, const tu_channel_map *map) {
    tu_assert(data);
    if ((data->channel_map_is_set = !!map))
        data->channel_map = *map;
}

void tu_source_new_data_set_alternate_sample_rate(tu_source_new_data *data, uint32_t rate) {
    tu_assert(data);
    data->alternate_sample_rate_is_set = true;
    data->alternate_sample_rate = rate;
}

void tu_source_new_data_set_volume(tu_source_new_data *data, const tu_cvolume *volume) {
    tu_assert(data);
    if ((data->volume_is_set = !!volume))
        data->volume = *volume;
}

void tu_source_new_data_set_muted(tu_source_new_data *data, bool mute) {
    tu_assert(data);
    data->muted_is_set = true;
    data->muted = mute;
}

// Only the name is kept. It is looked up in the port map when the source is created, and a name
// not found there leads to the choice by priority.
void tu_source_new_data_set_port(tu_source_new_data *data, const char *port) {
    tu_assert(data);
    tu_xfree(data->active_port);
    data->active_port = tu_xstrdup(port);
}

// Frees what the record owns, but not the record itself, which is the caller's. It is needed after
// success as well as failure, as tu_source_new takes over only the ports and copies the rest.
void tu_source_new_data_done(tu_source_new_data *data) {
    tu_assert(data);
    tu_proplist_free(data->proplist);
    if (data->ports)
        tu_device_port_hashmap_free(data->ports);
    tu_xfree(data->name);
    tu_xfree(data->active_port);
}

// --- main thread -------------------------------------------------------------------------------

tu_source *tu_source_new(tu_core *core, tu_source_new_data *data, tu_source_flags_t flags) {
    tu_assert(core);
    tu_assert(data);
    tu_assert(data->name);

    tu_source *s = tu_msgobject_new(tu_source);
    // Clears only the part after the object header, which tu_msgobject_new has already set up.
    memset(reinterpret_cast<char *>(s) + sizeof(tu_msgobject), 0, sizeof(*s) - sizeof(tu_msgobject));
    // Registered from here on, so found by name during the creation hooks: not linked yet.
    s->state = TU_SOURCE_INIT;
    s->thread_info.state = TU_SOURCE_INIT;

    // The name registered may differ from the one asked for, so it is written back to the record
    // below. The failure path and s->name depend on that to use the name that really is in the
    // registry.
    const char *name = tu_namereg_register(core, data->name, TU_NAMEREG_SOURCE, s, data->namereg_fail);
    if (!name) {
        tu_log_debug("Failed to register name %s.", data->name);
        tu_xfree(s);
        return nullptr;
    }
    tu_source_new_data_set_name(data, name);

    // Usable only until the source gets fields of its own to free: up to the last call it owns
    // nothing but its registered name and its bare memory.
    auto fail = [&]() -> tu_source * {
        tu_namereg_unregister(core, data->name);
        tu_xfree(s);
        return nullptr;
    };

    // Hooks may fill in or change the record here, which is why defaults and checks come after it.
    // The FIXATE hook further down sees the completed values instead.
    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SOURCE_NEW], data) < 0)
        return fail();

    if (!data->sample_spec_is_set)
        tu_source_new_data_set_sample_spec(data, &core->default_sample_spec);
    if (!tu_sample_spec_valid(&data->sample_spec))
        return fail();

    // The default map is made from the settled channel count, so this has to follow the sample
    // spec.
    if (!data->channel_map_is_set) {
        tu_channel_map m;
        if (!tu_channel_map_init_extend(&m, data->sample_spec.channels, TU_CHANNEL_MAP_DEFAULT))
            return fail();
        tu_source_new_data_set_channel_map(data, &m);
    }
    if (!tu_channel_map_valid(&data->channel_map) ||
        data->channel_map.channels != data->sample_spec.channels)
        return fail();

    if (!data->volume_is_set) {
        tu_cvolume v;
        tu_cvolume_set(&v, data->sample_spec.channels, TU_VOLUME_NORM);
        tu_source_new_data_set_volume(data, &v);
        // A volume that was made up here is not a user's choice, so it must not be stored as one.
        data->save_volume = false;
    }
    if (!tu_cvolume_valid(&data->volume) || data->volume.channels != data->sample_spec.channels)
        return fail();

    // Card properties are merged before the description, icon and roles are worked out, so that
    // those can draw on them.
    if (data->card)
        tu_proplist_update(data->proplist, TU_UPDATE_MERGE, data->card->proplist);

    tu_device_init_description(data->proplist);
    tu_device_init_icon(data->proplist, false);
    tu_device_init_intended_roles(data->proplist);
    if (!tu_proplist_contains(data->proplist, TU_PROP_DEVICE_DESCRIPTION))
        tu_proplist_sets(data->proplist, TU_PROP_DEVICE_DESCRIPTION, data->name);

    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SOURCE_FIXATE], data) < 0)
        return fail();

    // From here on nothing fails, and the last unref can run source_free. A driver may replace
    // process_msg after creation and pass on what it does not handle.
    s->parent.parent.free = source_free;
    s->parent.process_msg = tu_source_process_msg;

    s->core = core;
    s->state = TU_SOURCE_INIT;
    s->flags = flags;
    s->name = tu_xstrdup(data->name);
    s->proplist = tu_proplist_copy(data->proplist);
    s->driver = data->driver ? tu_xstrdup(tu_path_get_filename(data->driver)) : nullptr;
    s->module = data->module;
    s->card = data->card;

    s->sample_spec = data->sample_spec;
    s->channel_map = data->channel_map;
    s->default_sample_rate = s->sample_spec.rate;
    s->alternate_sample_rate = data->alternate_sample_rate_is_set ? data->alternate_sample_rate
                                                                  : core->alternate_sample_rate;

    s->outputs = tu_idxset_new(nullptr, nullptr);

    s->reference_volume = s->real_volume = data->volume;
    tu_cvolume_set(&s->soft_volume, s->sample_spec.channels, TU_VOLUME_NORM);
    s->base_volume = TU_VOLUME_NORM;
    // Counts the steps from 0 to TU_VOLUME_NORM with both ends included, hence the 1.
    s->n_volume_steps = TU_VOLUME_NORM + 1;
    s->muted = data->muted_is_set && data->muted;

    s->save_port = data->save_port;
    s->save_volume = data->save_volume;
    s->save_muted = data->save_muted;

    // Ownership of the port map moves to the source. The record's pointer is cleared so that
    // tu_source_new_data_done does not free it a second time.
    s->ports = data->ports;
    data->ports = nullptr;
    if (data->active_port && s->ports)
        s->active_port = static_cast<tu_device_port *>(tu_hashmap_get(s->ports, data->active_port));
    // Without a usable port name the one with the highest priority is taken. The test is strictly
    // greater, so among equals the first one met stays.
    if (!s->active_port && s->ports) {
        void *state = nullptr;
        tu_device_port *p;
        while ((p = static_cast<tu_device_port *>(tu_hashmap_iterate(s->ports, &state, nullptr))))
            if (!s->active_port || p->priority > s->active_port->priority)
                s->active_port = p;
    }

    // No I/O thread uses the source yet, so its copies can be filled in directly.
    s->thread_info.state = s->state;
    s->thread_info.outputs = tu_hashmap_new(tu_idxset_trivial_hash_func, tu_idxset_trivial_compare_func);
    s->thread_info.soft_volume = s->soft_volume;
    s->thread_info.soft_muted = s->muted;
    s->thread_info.min_latency = DEFAULT_MIN_LATENCY;
    s->thread_info.max_latency = DEFAULT_MAX_LATENCY;
    // Zero for a dynamic source, whose latency comes from what its outputs ask for. The setter for
    // the fixed latency leaves it at zero as well.
    s->thread_info.fixed_latency = (flags & TU_SOURCE_DYNAMIC_LATENCY) ? 0 : DEFAULT_FIXED_LATENCY;
    s->thread_info.current_hw_volume = s->real_volume;
    s->thread_info.volume_change_safety_margin = core->deferred_volume_safety_margin_usec;
    s->thread_info.volume_change_extra_delay = core->deferred_volume_extra_delay_usec;

    // This assigns s->index, which the events and the log use. It comes after the steps that can
    // fail, so a refused source never shows up in the core's set.
    tu_assert_se(tu_idxset_put(core->sources, s, &s->index) >= 0);
    if (s->card)
        tu_assert_se(tu_idxset_put(s->card->sources, s, nullptr) >= 0);

    char st[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    tu_log_info("Created source %u \"%s\" with sample spec %s and channel map %s", s->index, s->name,
                tu_sample_spec_snprint(st, sizeof(st), &s->sample_spec),
                tu_channel_map_snprint(cm, sizeof(cm), &s->channel_map));
    return s;
}

// Makes a created source live. It must be called once, in INIT, with the message queue already
// set, because set_state sends to the I/O thread. Callbacks should be installed by now, as the
// volume flags they set decide the flags added here.
void tu_source_put(tu_source *s) {
    tu_assert(s);
    tu_assert(s->state == TU_SOURCE_INIT);
    tu_assert(s->asyncmsgq);
    // A filter device has its master's queue from the start, and its master's poll loop only once
    // its stream on the master is attached: the poll loop may still be missing here.

    s->thread_info.soft_volume = s->soft_volume;
    s->thread_info.soft_muted = s->muted;

    // A source whose volume is done in software is scaled by the mixer and so has a decibel
    // volume. A hardware control has it only if the driver said so, and flat volumes need it in
    // either case.
    if (!(s->flags & TU_SOURCE_HW_VOLUME_CTRL))
        s->flags = static_cast<tu_source_flags_t>(s->flags | TU_SOURCE_DECIBEL_VOLUME);
    if (s->core->flat_volumes && (s->flags & TU_SOURCE_DECIBEL_VOLUME))
        s->flags = static_cast<tu_source_flags_t>(s->flags | TU_SOURCE_FLAT_VOLUME);

    // A monitor whose sink is already suspended starts out suspended as well. Failure here is
    // fatal, so the set_state callback must accept the first state.
    tu_assert_se(set_state(s, wants_suspend(s) ? TU_SOURCE_SUSPENDED : TU_SOURCE_IDLE) == 0);

    post_event(s, TU_SUBSCRIPTION_EVENT_NEW);
    tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_PUT], s);
}

// Takes the source out of service in the main thread, also when it was never put. The hooks and
// the REMOVE event are sent only for a source that was linked, and a second call does not release
// the name again.
void tu_source_unlink(tu_source *s) {
    tu_assert(s);

    const bool linked = TU_SOURCE_IS_LINKED(s->state);
    if (linked)
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_UNLINK], s);

    // The name goes first, so that nothing can find the source by name while its outputs are being
    // killed.
    if (s->state != TU_SOURCE_UNLINKED)
        tu_namereg_unregister(s->core, s->name);
    tu_idxset_remove_by_data(s->core->sources, s, nullptr);
    if (s->card)
        tu_idxset_remove_by_data(s->card->sources, s, nullptr);

    tu_source_output *o, *j = nullptr;
    while ((o = static_cast<tu_source_output *>(tu_idxset_first(s->outputs, nullptr)))) {
        // A kill callback must remove its output from the set. If the same output is first again,
        // the loop would never end, so that is caught here.
        tu_assert(o != j && o->kill);
        o->kill(o);
        j = o;
    }

    if (linked)
        set_state(s, TU_SOURCE_UNLINKED);
    else
        s->state = TU_SOURCE_UNLINKED;

    if (linked) {
        post_event(s, TU_SUBSCRIPTION_EVENT_REMOVE);
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_UNLINK_POST], s);
    }
}

void tu_source_set_asyncmsgq(tu_source *s, tu_asyncmsgq *q) {
    tu_assert(s);
    s->asyncmsgq = q;
}

void tu_source_set_rtpoll(tu_source *s, tu_rtpoll *p) {
    tu_assert(s);
    s->thread_info.rtpoll = p;
}

// Before linking, the value is written directly. Afterwards only the I/O thread may touch it, and
// the size travels in the message's offset argument. The other setters with a within_thread twin
// follow the same pattern.
void tu_source_set_max_rewind(tu_source *s, size_t max_rewind) {
    tu_assert(s);
    if (TU_SOURCE_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_SET_MAX_REWIND,
                                       nullptr, (int64_t) max_rewind, nullptr) == 0);
    else
        tu_source_set_max_rewind_within_thread(s, max_rewind);
}

void tu_source_set_latency_range(tu_source *s, tu_usec_t min_latency, tu_usec_t max_latency) {
    tu_assert(s);
    // Zero means no preference. The defaults are filled in before the check, so a minimum of 0
    // with a maximum of 2 ms fails the assertion, because the minimum has become 4 ms.
    if (min_latency == 0)
        min_latency = DEFAULT_MIN_LATENCY;
    if (max_latency == 0 || max_latency == TU_USEC_INVALID)
        max_latency = DEFAULT_MAX_LATENCY;
    tu_assert(min_latency <= max_latency);

    if (TU_SOURCE_IS_LINKED(s->state)) {
        // The array can live on the stack because the send returns only after the handler has read
        // it.
        tu_usec_t r[2] = {min_latency, max_latency};
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_SET_LATENCY_RANGE,
                                       r, 0, nullptr) == 0);
    } else
        tu_source_set_latency_range_within_thread(s, min_latency, max_latency);
}

void tu_source_set_fixed_latency(tu_source *s, tu_usec_t latency) {
    tu_assert(s);
    if (TU_SOURCE_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_SET_FIXED_LATENCY,
                                       nullptr, (int64_t) latency, nullptr) == 0);
    else
        tu_source_set_fixed_latency_within_thread(s, latency);
}

// Counts corked outputs too, unlike tu_source_used_by.
unsigned tu_source_linked_by(tu_source *s) {
    tu_assert(s);
    return s->outputs ? tu_idxset_size(s->outputs) : 0;
}

unsigned tu_source_used_by(tu_source *s) {
    tu_assert(s);
    unsigned n = tu_source_linked_by(s);
    // n_corked has to be kept in step with the set by the code that adds, removes and corks
    // outputs. If it ran ahead, the unsigned difference would wrap to a huge count.
    tu_assert(n >= s->n_corked);
    return n - s->n_corked;
}

// Counts the streams that hold off an automatic suspend: running ones without the DONT_INHIBIT
// flag. With one running, one corked and one flagged output the result is 1, while
// tu_source_used_by gives 2.
unsigned tu_source_check_suspend(tu_source *s) {
    tu_assert(s);
    if (!s->outputs)
        return 0;

    unsigned n = 0;
    uint32_t idx;
    for (auto *o = static_cast<tu_source_output *>(tu_idxset_first(s->outputs, &idx)); o;
         o = static_cast<tu_source_output *>(tu_idxset_next(s->outputs, &idx))) {
        if (!TU_SOURCE_OUTPUT_IS_LINKED(o->state) || o->state == TU_SOURCE_OUTPUT_CORKED)
            continue;
        if (o->flags & TU_SOURCE_OUTPUT_DONT_INHIBIT_AUTO_SUSPEND)
            continue;
        n++;
    }
    return n;
}

// Adds or clears one or more cause bits; the source stays suspended while any bit is left. With
// bits 1 and 4 set the mask is 5, and clearing 1 leaves 4, so nothing resumes.
int tu_source_suspend(tu_source *s, bool suspend, tu_suspend_cause_t cause) {
    tu_assert(s);
    tu_assert(TU_SOURCE_IS_LINKED(s->state));
    tu_assert(cause != 0);

    const tu_suspend_cause_t old_cause = s->suspend_cause;
    s->suspend_cause = static_cast<tu_suspend_cause_t>(suspend ? (old_cause | cause)
                                                               : (old_cause & ~cause));

    // A monitor only records the bits: it follows its sink.
    if (s->monitor_of)
        return 0;

    const tu_source_state_t want = s->suspend_cause ? TU_SOURCE_SUSPENDED : opened_state(s);
    // Only a crossing between suspended and open is made here. A source that is already open is
    // left as it is, even if IDLE and RUNNING no longer match its use.
    if (want == s->state || (want != TU_SOURCE_SUSPENDED && s->state != TU_SOURCE_SUSPENDED))
        return 0;

    int r = set_state(s, want);
    // The change did not happen, so the old bits are put back to keep the causes in agreement with
    // the state.
    if (r < 0)
        s->suspend_cause = old_cause;
    return r;
}

// Brings the state in line with wants_suspend and the number of running outputs. For a monitor
// this is the step that makes it follow its sink, and before linking it does nothing.
int tu_source_sync_suspend(tu_source *s) {
    tu_assert(s);
    if (!TU_SOURCE_IS_LINKED(s->state))
        return 0;
    return set_state(s, wants_suspend(s) ? TU_SOURCE_SUSPENDED : opened_state(s));
}

// Looks only at the monitor's own causes and not at its sink's state, as wants_suspend would. That
// allows the monitor to be opened while its sink still reads as suspended.
int tu_source_open_for_resuming_sink(tu_source *s) {
    tu_assert(s);
    tu_assert(s->monitor_of);
    if (!TU_SOURCE_IS_LINKED(s->state) || s->suspend_cause)
        return 0;
    return set_state(s, opened_state(s));
}

// Changes only the bits in mask; bits of value outside it are ignored. The volume flags are
// refused because the callback setters and tu_source_enable_decibel_volume manage them.
void tu_source_update_flags(tu_source *s, tu_source_flags_t mask, tu_source_flags_t value) {
    tu_assert(s);
    tu_assert(!(mask & TU_SOURCE_VOLUME_FLAGS_MASK));
    const tu_source_flags_t old = s->flags;
    s->flags = static_cast<tu_source_flags_t>((s->flags & ~mask) | (value & mask));
    if (s->flags != old && TU_SOURCE_IS_LINKED(s->state))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

void tu_source_set_description(tu_source *s, const char *description) {
    tu_assert(s);
    const char *old = tu_proplist_gets(s->proplist, TU_PROP_DEVICE_DESCRIPTION);
    // Nothing is announced when the description stays the same, including the case where it is
    // absent before and after. A null description removes the property.
    if (!description && !old)
        return;
    if (old && description && tu_streq(old, description))
        return;

    if (description)
        tu_proplist_sets(s->proplist, TU_PROP_DEVICE_DESCRIPTION, description);
    else
        tu_proplist_unset(s->proplist, TU_PROP_DEVICE_DESCRIPTION);

    if (TU_SOURCE_IS_LINKED(s->state)) {
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_PROPLIST_CHANGED], s);
    }
}

// A null list changes nothing but still announces a change, which serves a caller that has edited
// s->proplist itself.
bool tu_source_update_proplist(tu_source *s, tu_update_mode_t mode, tu_proplist *p) {
    tu_assert(s);
    if (p)
        tu_proplist_update(s->proplist, mode, p);
    if (TU_SOURCE_IS_LINKED(s->state)) {
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_PROPLIST_CHANGED], s);
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
    }
    return true;
}

// --- I/O thread --------------------------------------------------------------------------------

int tu_source_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *) {
    tu_source *s = reinterpret_cast<tu_source *>(o);

    switch ((tu_source_message_t) code) {
        case TU_SOURCE_MESSAGE_SET_STATE: {
            const tu_source_state_t state = static_cast<tu_source_state_t>(TU_PTR_TO_INT(userdata));
            // Crossing into or out of suspend makes the waiting times pointless. The newest queued
            // volume, held by the tail, becomes current and is written at once. The tail must be
            // read before the flush, which clears it.
            if ((s->thread_info.state == TU_SOURCE_SUSPENDED) != (state == TU_SOURCE_SUSPENDED) &&
                s->thread_info.volume_changes) {
                // Nothing captured before the change is pending any more: write what is due now.
                s->thread_info.current_hw_volume = s->thread_info.volume_changes_tail->hw_volume;
                tu_source_volume_change_flush(s);
                if (s->write_volume)
                    s->write_volume(s);
            }
            s->thread_info.state = state;
            return 0;
        }

        case TU_SOURCE_MESSAGE_SET_VOLUME_SYNCED:
            // The hardware part is queued first, then the fall-through takes over the software
            // part, so the audio captured from now on is scaled to match. The sender is waiting
            // meanwhile, so its fields can be read here.
            if (s->flags & TU_SOURCE_DEFERRED_VOLUME)
                volume_change_push(s);
            [[fallthrough]];

        case TU_SOURCE_MESSAGE_SET_SHARED_VOLUME:
        case TU_SOURCE_MESSAGE_SET_VOLUME:
            s->thread_info.soft_volume = s->soft_volume;
            return 0;

        case TU_SOURCE_MESSAGE_SET_MUTE:
            s->thread_info.soft_muted = s->muted;
            return 0;

        // Only a default answer. A driver that sets TU_SOURCE_LATENCY replaces process_msg to
        // report its real delay.
        case TU_SOURCE_MESSAGE_GET_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = 0;
            return 0;

        case TU_SOURCE_MESSAGE_GET_REQUESTED_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = tu_source_get_requested_latency_within_thread(s);
            return 0;

        case TU_SOURCE_MESSAGE_SET_LATENCY_RANGE: {
            const tu_usec_t *r = static_cast<const tu_usec_t *>(userdata);
            tu_source_set_latency_range_within_thread(s, r[0], r[1]);
            return 0;
        }

        case TU_SOURCE_MESSAGE_GET_LATENCY_RANGE: {
            tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
            r[0] = s->thread_info.min_latency;
            r[1] = s->thread_info.max_latency;
            return 0;
        }

        case TU_SOURCE_MESSAGE_SET_FIXED_LATENCY:
            tu_source_set_fixed_latency_within_thread(s, (tu_usec_t) offset);
            return 0;

        case TU_SOURCE_MESSAGE_GET_FIXED_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = s->thread_info.fixed_latency;
            return 0;

        case TU_SOURCE_MESSAGE_GET_MAX_REWIND:
            *static_cast<size_t *>(userdata) = s->thread_info.max_rewind;
            return 0;

        case TU_SOURCE_MESSAGE_SET_MAX_REWIND:
            tu_source_set_max_rewind_within_thread(s, (size_t) offset);
            return 0;

        case TU_SOURCE_MESSAGE_ATTACH:
            tu_source_attach_within_thread(s);
            return 0;

        case TU_SOURCE_MESSAGE_DETACH:
            tu_source_detach_within_thread(s);
            return 0;

        case TU_SOURCE_MESSAGE_UPDATE_VOLUME_AND_MUTE:
            // Posted by tu_source_update_volume_and_mute() to the main thread, which runs this.
            tu_source_get_volume(s, true);
            tu_source_get_mute(s, true);
            return 0;

        // These need nothing done in the thread and are answered with success, so that a sender
        // that asserts on the result does not fail.
        case TU_SOURCE_MESSAGE_GET_VOLUME:
        case TU_SOURCE_MESSAGE_GET_MUTE:
        case TU_SOURCE_MESSAGE_SYNC_VOLUMES:
        case TU_SOURCE_MESSAGE_SET_PORT:
            return 0;

        case TU_SOURCE_MESSAGE_ADD_OUTPUT: {
            tu_source_output *out = static_cast<tu_source_output *>(userdata);
            // The map keeps its own reference, so the output cannot vanish while the I/O thread
            // still walks the map. It is attached before it can receive audio, and its latency
            // wish is then taken into account.
            tu_hashmap_put(s->thread_info.outputs, TU_UINT32_TO_PTR(out->index), tu_source_output_ref(out));
            tu_source_output_attach_within_thread(out);
            tu_source_invalidate_requested_latency(s, true);
            return 0;
        }

        case TU_SOURCE_MESSAGE_REMOVE_OUTPUT: {
            tu_source_output *out = static_cast<tu_source_output *>(userdata);
            // Detached while it is still in the map and its reference is held. The reference is
            // dropped only if the entry was found, so an output that was never added is not
            // released once too often.
            tu_source_output_detach_within_thread(out);
            if (tu_hashmap_remove(s->thread_info.outputs, TU_UINT32_TO_PTR(out->index)))
                tu_source_output_unref(out);
            tu_source_invalidate_requested_latency(s, true);
            return 0;
        }

        case TU_SOURCE_MESSAGE_MAX:
            break;
    }
    return -1;
}

// Called from the I/O thread with audio in the source's format. One prepared chunk is shared by
// all the outputs, so volume and mute are computed once however many there are. Nothing is done
// without outputs or while suspended.
void tu_source_post(tu_source *s, const tu_memchunk *chunk) {
    tu_assert(s);
    tu_assert(chunk);

    if (s->thread_info.state == TU_SOURCE_SUSPENDED || tu_hashmap_isempty(s->thread_info.outputs))
        return;

    // The device's own software volume and mute, on a copy: the caller keeps its chunk.
    tu_memchunk c = *chunk;
    // At norm and unmuted, the samples need no change, so the block is only referenced and the
    // copy is avoided. Either way there is exactly one reference to drop at the end.
    const bool norm = !s->thread_info.soft_muted &&
                      tu_cvolume_channels_equal_to(&s->thread_info.soft_volume, TU_VOLUME_NORM);
    if (norm)
        tu_memblock_ref(c.memblock);
    else {
        c.memblock = tu_memblock_new(s->core->mempool, chunk->length);
        // The new block holds only this chunk's bytes, so it starts at 0 even if the caller's
        // chunk began further in.
        c.index = 0;
        // Mute wins over volume, and no samples need to be copied for it.
        if (s->thread_info.soft_muted)
            tu_silence_memchunk(&c, &s->sample_spec);
        else {
            uint8_t *dst = static_cast<uint8_t *>(tu_memblock_acquire(c.memblock));
            const uint8_t *src = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock));
            memcpy(dst, src + chunk->index, chunk->length);
            tu_memblock_release(chunk->memblock);
            tu_memblock_release(c.memblock);
            tu_volume_memchunk(&c, &s->sample_spec, &s->thread_info.soft_volume);
        }
    }

    void *state = nullptr;
    tu_source_output *o;
    // Outputs bound to one playback stream are passed over, as they should hear that stream alone
    // and get it through tu_source_post_direct.
    while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
        if (!o->thread_info.direct_on_input)
            tu_source_output_push(o, &c);
    tu_memblock_unref(c.memblock);
}

// Hands a chunk straight to one output, the path for streams tied to a single sink input. The
// chunk stays the caller's.
void tu_source_post_direct(tu_source *s, tu_source_output *o, const tu_memchunk *chunk) {
    tu_assert(s);
    tu_assert(o);
    tu_assert(chunk);

    if (s->thread_info.state == TU_SOURCE_SUSPENDED)
        return;
    tu_source_output_push(o, chunk);
}

// The thread's own way to ask for the latency: it calls the handler directly, since a message sent
// from here to its own queue would wait for itself. Returns TU_USEC_INVALID if the handler fails,
// which callers must check before adding it up.
tu_usec_t tu_source_get_latency_within_thread(tu_source *s) {
    tu_assert(s);
    if (s->thread_info.state == TU_SOURCE_SUSPENDED)
        return 0;
    if (s->monitor_of)
        return tu_sink_get_latency_within_thread(s->monitor_of);
    if (!(s->flags & TU_SOURCE_LATENCY))
        return 0;
    tu_usec_t usec = 0;
    if (s->parent.process_msg(&s->parent, TU_SOURCE_MESSAGE_GET_LATENCY, &usec, 0, nullptr) < 0)
        return TU_USEC_INVALID;
    return usec;
}

// Tells the outputs that nbytes, in the source's format, are taken back. Outputs on a single
// playback stream are left out, just as tu_source_post does not feed them.
void tu_source_process_rewind(tu_source *s, size_t nbytes) {
    tu_assert(s);
    if (nbytes == 0 || s->thread_info.state == TU_SOURCE_SUSPENDED)
        return;

    void *state = nullptr;
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
        if (!o->thread_info.direct_on_input)
            tu_source_output_process_rewind(o, nbytes);
}

// A fixed-latency source returns its own value held to the range. A dynamic one returns the
// smallest wish among its outputs: wishes of 20 ms and 50 ms give 20 ms, and a wish of 2 ms is
// raised to the default minimum of 4 ms.
tu_usec_t tu_source_get_requested_latency_within_thread(tu_source *s) {
    tu_assert(s);
    if (!(s->flags & TU_SOURCE_DYNAMIC_LATENCY))
        return std::clamp(s->thread_info.fixed_latency, s->thread_info.min_latency,
                          s->thread_info.max_latency);

    tu_usec_t result = TU_USEC_INVALID;
    void *state = nullptr;
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
        if (o->thread_info.requested_source_latency != TU_USEC_INVALID &&
            (result == TU_USEC_INVALID || o->thread_info.requested_source_latency < result))
            result = o->thread_info.requested_source_latency;
    // With no wish at all the result stays TU_USEC_INVALID. Clamping it would turn "no preference"
    // into a request for the maximum.
    if (result != TU_USEC_INVALID)
        result = std::clamp(result, s->thread_info.min_latency, s->thread_info.max_latency);
    return result;
}

// The outputs get the limit in the source's format, so that their delay queues keep enough history
// for a rewind of that size. Outputs on a single playback stream are included here.
void tu_source_set_max_rewind_within_thread(tu_source *s, size_t max_rewind) {
    tu_assert(s);
    s->thread_info.max_rewind = max_rewind;

    void *state = nullptr;
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
        tu_source_output_update_max_rewind(o, max_rewind);
}

void tu_source_set_latency_range_within_thread(tu_source *s, tu_usec_t min_latency, tu_usec_t max_latency) {
    tu_assert(s);
    tu_assert(min_latency <= max_latency);
    s->thread_info.min_latency = min_latency;
    s->thread_info.max_latency = max_latency;

    if (TU_SOURCE_IS_LINKED(s->thread_info.state)) {
        void *state = nullptr;
        tu_source_output *o;
        while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
            if (o->update_source_latency_range)
                o->update_source_latency_range(o);
    }
    // The latency asked for is held to the new range. A monitor's sink has done that for both.
    if (!s->monitor_of)
        tu_source_invalidate_requested_latency(s, false);
}

// Ignored for dynamic sources, whose fixed latency stays 0.
void tu_source_set_fixed_latency_within_thread(tu_source *s, tu_usec_t latency) {
    tu_assert(s);
    if (!(s->flags & TU_SOURCE_DYNAMIC_LATENCY))
        s->thread_info.fixed_latency = latency;
}

// Calls the outputs' own attach callbacks, for a source whose I/O thread or poll loop is taken
// into use again. The map is unchanged; adding an output goes through ADD_OUTPUT instead.
void tu_source_attach_within_thread(tu_source *s) {
    tu_assert(s);
    void *state = nullptr;
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
        if (o->attach)
            o->attach(o);
}

void tu_source_detach_within_thread(tu_source *s) {
    tu_assert(s);
    void *state = nullptr;
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
        if (o->detach)
            o->detach(o);
}

// --- volume, mute, port ------------------------------------------------------------------------

void tu_source_set_get_volume_callback(tu_source *s, tu_source_cb_t cb) {
    tu_assert(s);
    s->get_volume = cb;
}

// Also settles who controls the volume: with a callback it is hardware and not assumed to be in
// decibels, without one it is software and therefore is. A driver with a decibel scale must call
// tu_source_enable_decibel_volume after this, because the flag is cleared here.
void tu_source_set_set_volume_callback(tu_source *s, tu_source_cb_t cb) {
    tu_assert(s);
    s->set_volume = cb;
    unsigned f = s->flags & ~(TU_SOURCE_HW_VOLUME_CTRL | TU_SOURCE_DECIBEL_VOLUME);
    f |= cb ? TU_SOURCE_HW_VOLUME_CTRL : TU_SOURCE_DECIBEL_VOLUME;
    s->flags = static_cast<tu_source_flags_t>(f);
}

// Turns deferred volume on: set_volume then computes the hardware volume, and this callback writes
// it later from the I/O thread. That is why set_volume has to be installed first.
void tu_source_set_write_volume_callback(tu_source *s, tu_source_cb_t cb) {
    tu_assert(s);
    tu_assert(!cb || s->set_volume);
    s->write_volume = cb;
    unsigned f = s->flags & ~TU_SOURCE_DEFERRED_VOLUME;
    if (cb)
        f |= TU_SOURCE_DEFERRED_VOLUME;
    s->flags = static_cast<tu_source_flags_t>(f);
}

void tu_source_set_get_mute_callback(tu_source *s, tu_source_get_mute_cb_t cb) {
    tu_assert(s);
    s->get_mute = cb;
}

void tu_source_set_set_mute_callback(tu_source *s, tu_source_cb_t cb) {
    tu_assert(s);
    s->set_mute = cb;
    unsigned f = s->flags & ~TU_SOURCE_HW_MUTE_CTRL;
    if (cb)
        f |= TU_SOURCE_HW_MUTE_CTRL;
    s->flags = static_cast<tu_source_flags_t>(f);
}

void tu_source_enable_decibel_volume(tu_source *s, bool enable) {
    tu_assert(s);
    // Flat volume depends on decibels, so both flags are cleared together and the flat one returns
    // only if the core uses flat volumes.
    unsigned f = s->flags & ~(TU_SOURCE_DECIBEL_VOLUME | TU_SOURCE_FLAT_VOLUME);
    if (enable) {
        f |= TU_SOURCE_DECIBEL_VOLUME;
        if (s->core->flat_volumes)
            f |= TU_SOURCE_FLAT_VOLUME;
    }
    s->flags = static_cast<tu_source_flags_t>(f);
}

// The callback reports by writing s->real_volume, so the old value is saved first to detect a
// change. The pointer returned leads into the source and shows later changes; copy the volume to
// keep it.
const tu_cvolume *tu_source_get_volume(tu_source *s, bool refresh) {
    tu_assert(s);
    if (refresh && s->get_volume && TU_SOURCE_IS_LINKED(s->state)) {
        tu_cvolume old = s->real_volume;
        s->get_volume(s);
        if (!tu_cvolume_equal(&old, &s->real_volume)) {
            s->reference_volume = s->real_volume;
            post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
        }
    }
    return &s->reference_volume;
}

// Sets the volume from the main thread. With send_msg false on a linked source, the I/O thread's
// copy stays as it was, so the caller has to see to that itself.
void tu_source_set_volume(tu_source *s, const tu_cvolume *volume, bool send_msg, bool save) {
    tu_assert(s);
    tu_assert(volume);
    tu_assert(tu_cvolume_valid(volume));
    tu_assert(volume->channels == 1 || volume->channels == s->sample_spec.channels);

    tu_cvolume v = *volume;
    // A single channel applies to all: one value of 100 on a stereo source becomes 100 and 100.
    if (v.channels == 1)
        tu_cvolume_set(&v, s->sample_spec.channels, volume->values[0]);

    const bool changed = !tu_cvolume_equal(&v, &s->reference_volume);
    s->reference_volume = s->real_volume = v;
    // Setting the same volume again must not undo an earlier request to save it, while a new
    // volume is saved only if this call asks for it.
    s->save_volume = (!changed && s->save_volume) || save;

    if (s->set_volume) {
        // Reset before the callback, which may then set a soft volume for the part that the
        // hardware cannot do exactly.
        tu_cvolume_set(&s->soft_volume, s->sample_spec.channels, TU_VOLUME_NORM);
        s->set_volume(s);
    } else
        s->soft_volume = s->real_volume;

    if (send_msg && TU_SOURCE_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s),
                                       (s->flags & TU_SOURCE_DEFERRED_VOLUME) ? TU_SOURCE_MESSAGE_SET_VOLUME_SYNCED
                                                                              : TU_SOURCE_MESSAGE_SET_VOLUME,
                                       nullptr, 0, nullptr) == 0);
    else if (!TU_SOURCE_IS_LINKED(s->state))
        s->thread_info.soft_volume = s->soft_volume;

    if (changed && TU_SOURCE_IS_LINKED(s->state))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// For set_volume callbacks that leave a remainder to software; null means none, which is norm.
// With deferred volume no message is sent, as the SET_VOLUME_SYNCED from tu_source_set_volume
// follows.
void tu_source_set_soft_volume(tu_source *s, const tu_cvolume *volume) {
    tu_assert(s);
    if (volume)
        s->soft_volume = *volume;
    else
        tu_cvolume_set(&s->soft_volume, s->sample_spec.channels, TU_VOLUME_NORM);

    if (TU_SOURCE_IS_LINKED(s->state) && !(s->flags & TU_SOURCE_DEFERRED_VOLUME))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_SET_VOLUME, nullptr, 0,
                                       nullptr) == 0);
    else
        s->thread_info.soft_volume = s->soft_volume;
}

// The way for a driver to report a change made on the device itself, such as a knob. Nothing is
// sent back to the device, and the volume is marked for saving because somebody chose it.
void tu_source_volume_changed(tu_source *s, const tu_cvolume *new_volume) {
    tu_assert(s);
    tu_assert(new_volume);
    if (tu_cvolume_equal(&s->real_volume, new_volume))
        return;
    s->reference_volume = s->real_volume = *new_volume;
    s->save_volume = true;
    post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

bool tu_source_get_mute(tu_source *s, bool force_refresh) {
    tu_assert(s);
    // The device is asked only if it is linked and either side wants a refresh. If the callback
    // fails, the last known value is returned.
    if ((s->refresh_muted || force_refresh) && s->get_mute && TU_SOURCE_IS_LINKED(s->state)) {
        bool mute;
        if (s->get_mute(s, &mute) >= 0 && mute != s->muted)
            tu_source_mute_changed(s, mute);
    }
    return s->muted;
}

void tu_source_set_mute(tu_source *s, bool mute, bool save) {
    tu_assert(s);
    const bool changed = s->muted != mute;
    s->muted = mute;
    // The same rule as for volume: an unchanged mute keeps an earlier wish to save.
    s->save_muted = (!changed && s->save_muted) || save;

    // Called after s->muted is set, since the callback gets no value and has to read it from the
    // source.
    if (s->set_mute)
        s->set_mute(s);

    if (TU_SOURCE_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_SET_MUTE, nullptr, 0,
                                       nullptr) == 0);
    else
        s->thread_info.soft_muted = mute;

    if (changed && TU_SOURCE_IS_LINKED(s->state))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// The counterpart of tu_source_volume_changed for mute: it records what the device did and does
// not call set_mute, which would send the change back.
void tu_source_mute_changed(tu_source *s, bool new_muted) {
    tu_assert(s);
    if (s->muted == new_muted)
        return;
    s->muted = new_muted;
    s->save_muted = true;
    post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// Returns NOTIMPLEMENTED without a port callback and NOENTITY for an unknown name or when the
// callback refuses. In those cases active_port stays as it was.
int tu_source_set_port(tu_source *s, const char *name, bool save) {
    tu_assert(s);
    tu_assert(name);

    if (!s->set_port)
        return -TU_ERR_NOTIMPLEMENTED;
    if (!s->ports)
        return -TU_ERR_NOENTITY;

    tu_device_port *port = static_cast<tu_device_port *>(tu_hashmap_get(s->ports, name));
    if (!port)
        return -TU_ERR_NOENTITY;

    if (s->active_port == port) {
        // Choosing the active port again can add the wish to save it but never remove it. A real
        // switch below replaces the flag.
        s->save_port = s->save_port || save;
        return 0;
    }
    if (s->set_port(s, port) < 0)
        return -TU_ERR_NOENTITY;

    post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
    tu_log_info("Changed port of source %u \"%s\" to %s", s->index, s->name, port->name);
    s->active_port = port;
    s->save_port = save;
    tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_PORT_CHANGED], s);
    return 0;
}

// --- formats, rates, latency -------------------------------------------------------------------

tu_idxset *tu_source_get_formats(tu_source *s) {
    tu_assert(s);
    tu_idxset *ret = tu_idxset_new(nullptr, nullptr);
    tu_format_info *f = tu_format_info_new();
    f->encoding = TU_ENCODING_PCM;
    tu_idxset_put(ret, f, nullptr);
    return ret;
}

// Returns copies of the entries of in that the source can take, in the order given, so the
// caller's preference is kept. The caller owns the result, which is empty but not null when in is
// null or nothing matches.
tu_idxset *tu_source_check_formats(tu_source *s, tu_idxset *in) {
    tu_assert(s);
    tu_idxset *out = tu_idxset_new(nullptr, nullptr);
    if (!in)
        return out;
    tu_idxset *mine = tu_source_get_formats(s);
    uint32_t i, j;
    for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(in, &i)); f;
         f = static_cast<tu_format_info *>(tu_idxset_next(in, &i)))
        for (auto *g = static_cast<tu_format_info *>(tu_idxset_first(mine, &j)); g;
             g = static_cast<tu_format_info *>(tu_idxset_next(mine, &j)))
            if (tu_format_info_is_compatible(f, g)) {
                tu_idxset_put(out, tu_format_info_copy(f), nullptr);
                // One match is enough; going on could put the same format in twice.
                break;
            }
    tu_idxset_free(mine, tu_format_info_free2, nullptr);
    return out;
}

bool tu_source_is_passthrough(tu_source *s) {
    tu_assert(s);
    return s->monitor_of && tu_sink_is_passthrough(s->monitor_of);
}

// Tries to run the device at a rate that suits a new stream, and returns true if the device ends
// up at the chosen one. That may be the default or alternate rate rather than the one asked for.
bool tu_source_update_rate(tu_source *s, uint32_t rate, bool passthrough) {
    tu_assert(s);
    if (s->monitor_of)
        return tu_sink_update_rate(s->monitor_of, rate, passthrough);
    // Even a corked output blocks the switch, because its resampler was set up for the present
    // rate.
    if (!s->update_rate || tu_source_linked_by(s) > 0 || s->state == TU_SOURCE_RUNNING)
        return false;

    uint32_t want = rate;
    // Passthrough data must not be resampled, so it gets exactly its own rate. Other streams get
    // the default or the alternate one.
    if (!passthrough) {
        const uint32_t def = s->default_sample_rate, alt = s->alternate_sample_rate;
        if (rate == def || alt == 0)
            want = def;
        else if (rate == alt)
            want = alt;
        else
            want = ((rate % 4000 == 0) == (def % 4000 == 0)) ? def : alt;
    }
    if (want == s->sample_spec.rate)
        return true;

    // As for sinks: the I/O thread reads the rate whenever it captures, so it changes only while
    // the source is suspended; an idle source is closed for the switch and opened again.
    const bool reopen = TU_SOURCE_IS_OPENED(s->state);
    // This leaves suspend_cause alone, so wants_suspend still tells below whether the source
    // should be opened again.
    if (reopen && set_state(s, TU_SOURCE_SUSPENDED) < 0)
        return false;

    const bool taken = s->update_rate(s, want);
    if (taken) {
        s->sample_spec.rate = want;
        tu_log_info("Changed sampling rate of source %s to %u", s->name, want);
    }

    // Done even when the device refused the rate, or the source would stay suspended without a
    // cause. One that was suspended before the call remains so.
    if (reopen && !wants_suspend(s))
        set_state(s, opened_state(s));
    return taken;
}

// The main thread's version: it asks the I/O thread and waits. It gives 0 when there is nothing to
// measure, that is, when unlinked, suspended or without TU_SOURCE_LATENCY, and a handler that
// fails here is fatal.
tu_usec_t tu_source_get_latency(tu_source *s) {
    tu_assert(s);
    if (!TU_SOURCE_IS_LINKED(s->state) || s->state == TU_SOURCE_SUSPENDED)
        return 0;
    if (s->monitor_of)
        return tu_sink_get_latency(s->monitor_of);
    if (!(s->flags & TU_SOURCE_LATENCY))
        return 0;
    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_GET_LATENCY, &usec, 0,
                                   nullptr) == 0);
    return usec;
}

// May return TU_USEC_INVALID for a dynamic source when no output has stated a wish, so the result
// needs a check before arithmetic.
tu_usec_t tu_source_get_requested_latency(tu_source *s) {
    tu_assert(s);
    if (!TU_SOURCE_IS_LINKED(s->state) || s->state == TU_SOURCE_SUSPENDED)
        return 0;
    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_GET_REQUESTED_LATENCY, &usec,
                                   0, nullptr) == 0);
    return usec;
}

void tu_source_get_latency_range(tu_source *s, tu_usec_t *min_latency, tu_usec_t *max_latency) {
    tu_assert(s);
    tu_assert(min_latency && max_latency);
    // While linked, both bounds come from one message, so they belong together even if the I/O
    // thread changes the range at other times.
    if (TU_SOURCE_IS_LINKED(s->state)) {
        tu_usec_t r[2] = {0, 0};
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_GET_LATENCY_RANGE, r, 0,
                                       nullptr) == 0);
        *min_latency = r[0];
        *max_latency = r[1];
    } else {
        *min_latency = s->thread_info.min_latency;
        *max_latency = s->thread_info.max_latency;
    }
}

tu_usec_t tu_source_get_fixed_latency(tu_source *s) {
    tu_assert(s);
    if (!TU_SOURCE_IS_LINKED(s->state))
        return s->thread_info.fixed_latency;
    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_GET_FIXED_LATENCY, &usec, 0,
                                   nullptr) == 0);
    return usec;
}

size_t tu_source_get_max_rewind(tu_source *s) {
    tu_assert(s);
    if (!TU_SOURCE_IS_LINKED(s->state))
        return s->thread_info.max_rewind;
    size_t r = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_GET_MAX_REWIND, &r, 0,
                                   nullptr) == 0);
    return r;
}

// Called when a latency wish or the range has changed. With dynamic true, the change concerns only
// sources with dynamic latency, so a fixed one returns at once; with false it is carried through
// for both kinds.
void tu_source_invalidate_requested_latency(tu_source *s, bool dynamic) {
    tu_assert(s);
    if (!(s->flags & TU_SOURCE_DYNAMIC_LATENCY) && dynamic)
        return;
    // Cleared before the callbacks, so that a driver which asks again from within them does not
    // rely on the old value.
    s->thread_info.requested_latency_valid = false;
    if (TU_SOURCE_IS_LINKED(s->thread_info.state)) {
        if (s->update_requested_latency)
            s->update_requested_latency(s);
        void *state = nullptr;
        tu_source_output *o;
        while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(s->thread_info.outputs, &state, nullptr))))
            if (o->update_source_requested_latency)
                o->update_source_requested_latency(o);
    }
    // The sink sets the pace for a monitor, so the wish has to reach it. This is also why
    // tu_source_set_latency_range_within_thread does not call here for monitors.
    if (s->monitor_of)
        tu_sink_invalidate_requested_latency(s->monitor_of, dynamic);
}

// Called from the I/O thread to write the volumes that have come due. Returns true if it wrote one
// and sets usec_to_next to the wait until the next, or to 0 if none is queued, so 0 does not mean
// "due now".
bool tu_source_volume_change_apply(tu_source *s, tu_usec_t *usec_to_next) {
    tu_assert(s);

    if (usec_to_next)
        *usec_to_next = 0;
    if (!(s->flags & TU_SOURCE_DEFERRED_VOLUME) || !s->write_volume || !s->thread_info.volume_changes)
        return false;

    const tu_usec_t now = tu_rtclock_now();
    bool due = false;
    tu_source_volume_change *c;
    // Several due entries lead to one write of the last of them. With entries at 100, 200 and 500
    // and now 250, the volume from 200 is written and usec_to_next becomes 250.
    while ((c = s->thread_info.volume_changes) && c->at <= now) {
        s->thread_info.current_hw_volume = c->hw_volume;
        s->thread_info.volume_changes = c->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(volume_changes), c) < 0)
            tu_xfree(c);
        due = true;
    }
    if (!s->thread_info.volume_changes)
        s->thread_info.volume_changes_tail = nullptr;

    if (due)
        s->write_volume(s);
    if (s->thread_info.volume_changes && usec_to_next)
        *usec_to_next = s->thread_info.volume_changes->at - now;
    return due;
}

// Drops the queued volumes without writing them. A caller that still wants the newest one must
// copy it from the tail first, as the SET_STATE handler does.
void tu_source_volume_change_flush(tu_source *s) {
    tu_assert(s);
    tu_source_volume_change *c;
    while ((c = s->thread_info.volume_changes)) {
        s->thread_info.volume_changes = c->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(volume_changes), c) < 0)
            tu_xfree(c);
    }
    s->thread_info.volume_changes_tail = nullptr;
}

// For the I/O thread when the device reports a change: reading volume and mute touches main-thread
// fields and posts events, so it is handed over. It is posted and not sent, so the I/O thread does
// not wait.
void tu_source_update_volume_and_mute(tu_source *s) {
    tu_assert(s);
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(s), TU_SOURCE_MESSAGE_UPDATE_VOLUME_AND_MUTE, nullptr,
                      0, nullptr, nullptr);
}

// --- moving all outputs ------------------------------------------------------------------------

tu_queue *tu_source_move_all_start(tu_source *s, tu_queue *q) {
    tu_assert(s);
    tu_assert(TU_SOURCE_IS_LINKED(s->state));
    if (!q)
        q = tu_queue_new();

    uint32_t idx;
    tu_source_output *o, *n;
    for (o = static_cast<tu_source_output *>(tu_idxset_first(s->outputs, &idx)); o; o = n) {
        // Starting a move takes the output out of this set, so the next one has to be fetched
        // before. The reference is taken before the move too, to keep the output alive while it
        // has no source.
        n = static_cast<tu_source_output *>(tu_idxset_next(s->outputs, &idx));
        tu_source_output_ref(o);
        if (tu_source_output_start_move(o) >= 0)
            tu_queue_push(q, o);
        else
            tu_source_output_unref(o);
    }
    return q;
}

void tu_source_move_all_finish(tu_source *s, tu_queue *q, bool save) {
    tu_assert(s);
    tu_assert(q);
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_queue_pop(q)))) {
        // An output may have been unlinked while it waited in the queue; it then only loses its
        // reference. If the new source does not take a linked one, fail_move deals with it, so
        // none is left without a source unnoticed.
        if (TU_SOURCE_OUTPUT_IS_LINKED(o->state) && tu_source_output_finish_move(o, s, save) < 0)
            tu_source_output_fail_move(o);
        tu_source_output_unref(o);
    }
    tu_queue_free(q, nullptr);
}

// Ends a move that has no destination: the outputs still linked go through fail_move, and the
// queue and its references are released.
void tu_source_move_all_fail(tu_queue *q) {
    tu_assert(q);
    tu_source_output *o;
    while ((o = static_cast<tu_source_output *>(tu_queue_pop(q)))) {
        if (TU_SOURCE_OUTPUT_IS_LINKED(o->state))
            tu_source_output_fail_move(o);
        tu_source_output_unref(o);
    }
    tu_queue_free(q, nullptr);
}
