/*
 * Mixes the streams attached to an output device into blocks for its I/O thread and keeps the
 * device's state, volume, port, rate and latency. The main thread creates a sink, links it with
 * tu_sink_put() and ends it with tu_sink_unlink(). Once it is linked, most changes to the thread's
 * copy of the settings, thread_info, travel as messages that tu_sink_process_msg() carries out. In
 * the I/O thread a render call peeks at the inputs, mixes them, advances them and passes the
 * result to the monitor source; a rewind takes rendered audio back so that it can be rendered
 * again.
 */
#include "core/sink.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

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
#include "core/sink-input.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/core-util.h"
#include "runtime/log.h"
#include "runtime/flist.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/thread-mq.h"

TU_CLASS_DEFINE(tu_sink, tu_msgobject);

// The most inputs mixed in one pass; further inputs wait for the next one.
#define MAX_MIX_CHANNELS 32

// The latency a sink asks for when no stream asks for any, within its range.
#define DEFAULT_MIN_LATENCY (4 * TU_USEC_PER_MSEC)
// Upper end of a new sink's latency range, and what tu_sink_set_latency_range() puts in place of a
// maximum given as 0 or TU_USEC_INVALID.
#define DEFAULT_MAX_LATENCY (10 * TU_USEC_PER_SEC)
// Starting latency of a sink without TU_SINK_DYNAMIC_LATENCY; a dynamic sink starts with 0 here
// and works from its streams' requests.
#define DEFAULT_FIXED_LATENCY (250 * TU_USEC_PER_MSEC)

// A hardware volume waiting for its time: written when the audio rendered with the matching
// software volume reaches the speaker.
struct tu_sink_volume_change {
    // Due time on the tu_rtclock_now() clock, in microseconds; not earlier than the moment the
    // change was queued.
    tu_usec_t at;
    // The real volume divided by the soft volume, so hardware and software together give the real
    // volume.
    tu_cvolume hw_volume;
    // Next change in order of rising time; the sink's volume_changes_tail points at the last
    // entry.
    tu_sink_volume_change *next;
};

// Recycles queue entries, so that a volume change in the I/O thread usually needs no allocation.
// An entry the list does not accept is freed with tu_xfree() instead.
TU_STATIC_FLIST_DECLARE(volume_changes, 0, "tunracore/sink: volume changes");

namespace {

// Names for the log. The switch has no default, so a value outside the listed states runs into the
// assertion after it.
const char *state_to_string(tu_sink_state_t state) {
    switch (state) {
        case TU_SINK_INIT: return "INIT";
        case TU_SINK_IDLE: return "IDLE";
        case TU_SINK_RUNNING: return "RUNNING";
        case TU_SINK_SUSPENDED: return "SUSPENDED";
        case TU_SINK_UNLINKED: return "UNLINKED";
        case TU_SINK_INVALID_STATE: return "INVALID";
    }
    tu_assert_not_reached();
}

// Subscribers get one value that holds both the facility (sink) and the kind of event (new, change
// or remove), so kind must be one of the event type constants.
void post_event(tu_sink *s, unsigned kind) {
    tu_subscription_post(s->core,
                         static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SINK | kind),
                         s->index);
}

// The state a linked sink takes when no cause keeps it suspended.
tu_sink_state_t opened_state(tu_sink *s) {
    // Corked streams don't count: a sink whose streams are all corked is idle, not running.
    return tu_sink_used_by(s) > 0 ? TU_SINK_RUNNING : TU_SINK_IDLE;
}

// Moves s to state: the module may refuse in its set_state slot, in which case nothing changes.
// The I/O thread learns the new state before anyone else does.
int set_state(tu_sink *s, tu_sink_state_t state) {
    // Asking for the current state succeeds without calling the module, sending a message or
    // posting an event.
    if (s->state == state)
        return 0;

    // True only when the move crosses into or out of suspension. Going between IDLE and RUNNING
    // leaves the monitor alone.
    const bool suspend_change = (s->state == TU_SINK_SUSPENDED) != (state == TU_SINK_SUSPENDED);

    // The module is asked first, while the thread and s->state still hold the old state, so a
    // refusal here needs no undoing.
    if (s->set_state) {
        int r = s->set_state(s, state);
        if (r < 0)
            return r;
    }

    // A monitor records what its sink renders from the sink's first render after a resume on, so
    // it opens before the sink's thread does.
    const bool resuming = suspend_change && state != TU_SINK_SUSPENDED && state != TU_SINK_UNLINKED;
    if (resuming && s->monitor_source && TU_SOURCE_IS_LINKED(s->monitor_source->state))
        tu_source_open_for_resuming_sink(s->monitor_source);

    // The state itself travels in the pointer argument. The send waits for the handler's result,
    // so on success the thread has already taken the new state. A sink without a queue skips this
    // step.
    if (s->asyncmsgq &&
        tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_STATE,
                          TU_INT_TO_PTR(state), 0, nullptr) < 0) {
        // The thread refused: tell the module the old state back.
        if (s->set_state)
            s->set_state(s, s->state);
        // s->state still holds the old state here, so syncing the monitor now undoes the early
        // opening above.
        if (resuming && s->monitor_source && TU_SOURCE_IS_LINKED(s->monitor_source->state))
            tu_source_sync_suspend(s->monitor_source);
        // Whatever error the thread gave, the caller sees an I/O error and s->state is unchanged.
        return -TU_ERR_IO;
    }

    // Logged before the assignment, while the old state can still be read.
    tu_log_debug("%s: state: %s -> %s", s->name, state_to_string(s->state), state_to_string(state));
    // Reached once both the module and the thread have agreed; from here on the main thread's view
    // matches the thread's.
    s->state = state;

    // A monitor follows its sink into and out of suspension.
    if (suspend_change && s->monitor_source && TU_SOURCE_IS_LINKED(s->monitor_source->state))
        tu_source_sync_suspend(s->monitor_source);

    // Unlinking is announced by tu_sink_unlink() with its own hooks and a remove event, so no
    // change event is sent for it.
    if (state != TU_SINK_UNLINKED) {
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_STATE_CHANGED], s);
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
    }

    // Streams that must not outlive a suspension go now.
    if (state == TU_SINK_SUSPENDED && s->inputs) {
        // The next stream is looked up before the current one is killed, since a killed stream
        // leaves the set that is being walked.
        uint32_t idx;
        tu_sink_input *i, *n;
        for (i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, &idx)); i; i = n) {
            n = static_cast<tu_sink_input *>(tu_idxset_next(s->inputs, &idx));
            if (i->flags & TU_SINK_INPUT_KILL_ON_SUSPEND)
                tu_sink_input_kill(i);
        }
    }
    return 0;
}

// Runs when the last reference goes. The cast works because the message object is the first part
// of tu_sink.
void sink_free(tu_object *o) {
    tu_sink *s = reinterpret_cast<tu_sink *>(o);

    // Covers an owner that dropped its reference without unlinking; streams, name registration and
    // thread state are then cleaned up first.
    if (TU_SINK_IS_LINKED(s->state))
        tu_sink_unlink(s);

    tu_log_info("Freeing sink %u \"%s\"", s->index, s->name);

    // Gives up the reference that tu_source_new() returned in tu_sink_new().
    if (s->monitor_source) {
        tu_source_unref(s->monitor_source);
        s->monitor_source = nullptr;
    }

    // No free function is passed, so this frees the set alone. The streams in it belong to others.
    tu_idxset_free(s->inputs, nullptr, nullptr);
    // Hands hardware volumes still waiting back to the free list without writing them to the
    // device.
    tu_sink_volume_change_flush(s);

    tu_sink_input *i;
    // Entries of the thread's map each hold a stream reference taken when the input was added, so
    // every one left over is released before the map goes.
    while ((i = static_cast<tu_sink_input *>(tu_hashmap_steal_first(s->thread_info.inputs))))
        tu_sink_input_unref(i);
    tu_hashmap_free(s->thread_info.inputs, nullptr, nullptr);

    if (s->proplist)
        tu_proplist_free(s->proplist);
    if (s->ports)
        tu_device_port_hashmap_free(s->ports);

    tu_xfree(s->name);
    tu_xfree(s->driver);
    // The struct goes last, after everything it points to that the sink owns.
    tu_xfree(s);
}

// Called from the I/O thread: the inputs' requested latencies, the least of them within range.
tu_usec_t compute_requested_latency(tu_sink *s) {
    // Without dynamic latency the streams' wishes are not looked at: the fixed value is used,
    // limited to the range. With the defaults, 250 ms lies within 4 ms to 10 s and stays as it is.
    if (!(s->flags & TU_SINK_DYNAMIC_LATENCY))
        return std::clamp(s->thread_info.fixed_latency, s->thread_info.min_latency,
                          s->thread_info.max_latency);

    // TU_USEC_INVALID stands for "nobody asked" and is also what the caller gets if that remains
    // true to the end.
    tu_usec_t result = TU_USEC_INVALID;
    void *state = nullptr;
    tu_sink_input *i;
    while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
        if (i->thread_info.requested_sink_latency != TU_USEC_INVALID &&
            (result == TU_USEC_INVALID || i->thread_info.requested_sink_latency < result))
            result = i->thread_info.requested_sink_latency;

    // What the sink renders ahead reaches its monitor's recorders only once it can no longer be
    // taken back: they wait as long as the sink's latency, so what they ask of the monitor counts.
    if (s->monitor_source && TU_SOURCE_IS_LINKED(s->monitor_source->thread_info.state)) {
        // The monitor's answer competes with the inputs' on equal terms: the smaller one wins.
        const tu_usec_t m = tu_source_get_requested_latency_within_thread(s->monitor_source);
        if (m != TU_USEC_INVALID && (result == TU_USEC_INVALID || m < result))
            result = m;
    }

    // Clamped after the minimum is found, and only if there was a request. Inputs asking for 20 ms
    // and 50 ms and a monitor asking for 2 ms give 2 ms, which the default range raises to 4 ms.
    if (result != TU_USEC_INVALID)
        result = std::clamp(result, s->thread_info.min_latency, s->thread_info.max_latency);
    return result;
}

// Called from the I/O thread. The inputs to mix next: at most maxinfo, each with a chunk of at
// most *length bytes; *length shrinks to the shortest.
unsigned fill_mix_info(tu_sink *s, size_t *length, tu_mix_info *info, unsigned maxinfo) {
    // Counts the entries filled in; the caller must hand exactly that many to inputs_drop().
    unsigned n = 0;
    size_t mixlength = *length;
    void *state = nullptr;
    tu_sink_input *i;

    while (n < maxinfo &&
           (i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr)))) {
        // Every input is asked for the original *length, not for the shortest chunk so far, so the
        // order of the inputs doesn't affect what they are asked for.
        tu_sink_input_peek(i, *length, &info->chunk, &info->volume);
        // The mix can be no longer than its shortest chunk. With 4096 bytes asked for and chunks
        // of 4096 and 1024 bytes, the pass is cut to 1024.
        if (info->chunk.length < mixlength)
            mixlength = info->chunk.length;
        // This reference keeps the stream alive until inputs_drop() has finished with it.
        info->userdata = tu_sink_input_ref(i);
        info++;
        n++;
    }

    // A zero-length chunk doesn't bring *length down to zero; the caller's length is then left as
    // it was.
    if (mixlength > 0)
        *length = mixlength;
    return n;
}

// Called from the I/O thread: every input moves on by length; the peeked chunks are released.
void inputs_drop(tu_sink *s, tu_mix_info *info, unsigned n, size_t length) {
    // Adds up over all the partial renders of one pass; render_pass sets it back to zero.
    s->thread_info.render_pass_bytes += length;
    for (unsigned k = 0; k < n; k++) {
        tu_sink_input *i = static_cast<tu_sink_input *>(info[k].userdata);

        // Streams that record just this input get its part of the mix, at its volume.
        if (s->monitor_source && !tu_hashmap_isempty(i->thread_info.direct_outputs) &&
            TU_SOURCE_IS_OPENED(s->monitor_source->thread_info.state) && info[k].chunk.memblock) {
            tu_memchunk c = info[k].chunk;
            // A peeked chunk may be longer than what was mixed. Recorders get only the part played
            // in this pass; the rest comes up again at the next peek.
            c.length = std::min(c.length, length);
            // At normal volume the stream's own block is shared and just gains a reference. At
            // another volume the samples must be changed, so they are copied first and the
            // stream's data stays as it was.
            if (tu_cvolume_channels_equal_to(&info[k].volume, TU_VOLUME_NORM))
                tu_memblock_ref(c.memblock);
            else {
                tu_memchunk w;
                w.memblock = tu_memblock_new(s->core->mempool, c.length);
                w.index = 0;
                w.length = c.length;
                uint8_t *dst = static_cast<uint8_t *>(tu_memblock_acquire(w.memblock));
                const uint8_t *src = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
                memcpy(dst, src + c.index, c.length);
                tu_memblock_release(c.memblock);
                tu_memblock_release(w.memblock);
                // Scales the private copy in place, using the same volume that this input had in
                // the mix.
                tu_volume_memchunk(&w, &s->sample_spec, &info[k].volume);
                // The copy's reference passes to c, so the single unref below fits both branches.
                c = w;
            }
            void *state = nullptr;
            tu_source_output *o;
            while ((o = static_cast<tu_source_output *>(tu_hashmap_iterate(i->thread_info.direct_outputs, &state, nullptr))))
                tu_source_post_direct(s->monitor_source, o, &c);
            tu_memblock_unref(c.memblock);
        }

        // The input moves on after its direct recorders were served. The peeked block and the
        // stream reference from fill_mix_info() are released after that.
        tu_sink_input_drop(i, length);
        if (info[k].chunk.memblock)
            tu_memblock_unref(info[k].chunk.memblock);
        tu_sink_input_unref(i);
    }
}

// Called from the I/O thread: the stream leaves the thread.
void remove_input(tu_sink *s, tu_sink_input *i) {
    // Detaching comes before the map's reference is dropped, because that reference could be the
    // last one.
    tu_sink_input_detach_within_thread(i);
    // The reference belongs to the map entry, so it is released only if the stream was really in
    // the map.
    if (tu_hashmap_remove(s->thread_info.inputs, TU_UINT32_TO_PTR(i->index)))
        tu_sink_input_unref(i);
    // The stream that left may have been the one asking for the lowest latency, so the cached
    // minimum no longer holds. For a sink with fixed latency this call does nothing.
    tu_sink_invalidate_requested_latency(s, true);
}

// Called from the I/O thread around each render call; nested calls count as one pass.
struct render_pass {
    explicit render_pass(tu_sink *sink) : s(sink) {
        // The outermost call starts the count. tu_sink_render_full() calls tu_sink_render() and
        // then tu_sink_render_into_full(); these nest at a greater depth and keep adding to the
        // same total.
        if (s->thread_info.render_depth++ == 0)
            s->thread_info.render_pass_bytes = 0;
    }
    ~render_pass() {
        // Outside a pass the count reads zero again.
        if (--s->thread_info.render_depth == 0)
            s->thread_info.render_pass_bytes = 0;
    }
    // A copy would run the destructor a second time and lower the depth once too often.
    render_pass(const render_pass &) = delete;
    render_pass &operator=(const render_pass &) = delete;
    tu_sink *s;
};

// Called from the I/O thread: the device's own volume and mute applied to a mix of one input.
bool device_volume_is_norm(tu_sink *s) {
    // When this holds, a single input at normal volume can be passed on without mixing. A muted
    // device fails the test whatever its volume.
    return !s->thread_info.soft_muted && tu_cvolume_channels_equal_to(&s->thread_info.soft_volume, TU_VOLUME_NORM);
}

// Called from the I/O thread.
void monitor_post(tu_sink *s, const tu_memchunk *chunk) {
    if (s->monitor_source && TU_SOURCE_IS_OPENED(s->monitor_source->thread_info.state))
        tu_source_post(s->monitor_source, chunk);
}

// Called from the I/O thread: queues the hardware part of the real volume (what is left once the
// soft part is taken out) for the moment what is rendered now will be heard. A louder volume is
// written a little later and a quieter one a little earlier than that, by the safety margin, so
// that the two halves never add up to a jump.
void volume_change_push(tu_sink *s) {
    // An empty free list is no error; a new entry is allocated.
    tu_sink_volume_change *c = static_cast<tu_sink_volume_change *>(tu_flist_pop(TU_STATIC_FLIST_GET(volume_changes)));
    if (!c)
        c = tu_xnew(tu_sink_volume_change, 1);

    // If the hardware takes the whole volume, the soft part is normal and the quotient equals the
    // real volume. If software does all of it, the hardware part comes out as normal.
    tu_sw_cvolume_divide(&c->hw_volume, &s->real_volume, &s->soft_volume);
    c->next = nullptr;

    // What is rendered now is heard one device latency later, so that is the base time. An unknown
    // latency counts as zero.
    const tu_usec_t now = tu_rtclock_now();
    tu_usec_t latency = tu_sink_get_latency_within_thread(s);
    if (latency == TU_USEC_INVALID)
        latency = 0;
    int64_t at = (int64_t) (now + latency) + s->thread_info.volume_change_extra_delay;

    // Louder or quieter is judged against the newest queued volume, or against the last one
    // written when nothing is queued.
    const tu_cvolume &last = s->thread_info.volume_changes_tail ? s->thread_info.volume_changes_tail->hw_volume
                                                                 : s->thread_info.current_hw_volume;
    // With now at 1,000,000 µs, a latency of 50,000, no extra delay and a margin of 8,000, a
    // louder volume is due at 1,058,000 and a quieter one at 1,042,000. An equal average takes the
    // quieter path.
    if (tu_cvolume_avg(&c->hw_volume) > tu_cvolume_avg(&last))
        at += s->thread_info.volume_change_safety_margin;
    else
        at -= s->thread_info.volume_change_safety_margin;
    // The calculation is signed because a margin or delay can push the time below now; such a
    // change is due at once.
    c->at = (tu_usec_t) std::max<int64_t>(at, (int64_t) now);

    // Changes are written in order: one queued for later than this one gives way.
    tu_sink_volume_change **p = &s->thread_info.volume_changes;
    // Stops at the first entry due at or after the new one. Entries before it stay; that entry and
    // its followers are discarded below.
    while (*p && (*p)->at < c->at)
        p = &(*p)->next;
    // The discarded tail is returned to the free list, and its next pointer is read before the
    // entry is given away.
    for (tu_sink_volume_change *n = *p; n;) {
        tu_sink_volume_change *next = n->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(volume_changes), n) < 0)
            tu_xfree(n);
        n = next;
    }
    *p = c;
    // Everything behind the new entry is gone, so it is the tail in every case.
    s->thread_info.volume_changes_tail = c;
}

} // namespace

// --- creation record ---------------------------------------------------------------------------

tu_sink_new_data *tu_sink_new_data_init(tu_sink_new_data *data) {
    // Prepares a record for tu_sink_new(). It owns a property list and a port map from here on, so
    // it must be finished with tu_sink_new_data_done(), whether or not a sink was created.
    tu_assert(data);

    // Zeroing makes all the "is set" flags false, and tu_sink_new() fills in defaults for values
    // whose flag is still false.
    memset(data, 0, sizeof(*data));
    tu_sample_spec_init(&data->sample_spec);
    tu_channel_map_init(&data->channel_map);
    tu_cvolume_init(&data->volume);
    data->proplist = tu_proplist_new();
    // Keyed by port name as a string, which is how tu_sink_new() and tu_sink_set_port() look ports
    // up.
    data->ports = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    return data;
}

// The record keeps its own copy. The old string is freed before the new one is copied, so name
// must not point at data->name itself.
void tu_sink_new_data_set_name(tu_sink_new_data *data, const char *name) {
    tu_assert(data);
    tu_xfree(data->name);
    data->name = tu_xstrdup(name);
}

// A null spec withdraws the setting: the flag becomes false and tu_sink_new() uses the core's
// default format.
void tu_sink_new_data_set_sample_spec(tu_sink_new_data *data, const tu_sample_spec *spec) {
    tu_assert(data);
    if ((data->sample_spec_is_set = !!spec))
        data->sample_spec = *spec;
}

// A null map likewise clears the flag, and a default map for the channel count is then chosen at
// creation.
void tu_sink_new_data_set_channel_map(tu_sink_new_data *data, const tu_channel_map *map) {
    tu_assert(data);
    if ((data->channel_map_is_set = !!map))
        data->channel_map = *map;
}

// Cannot be withdrawn again. If it is not called, the sink takes the core's alternate rate.
void tu_sink_new_data_set_alternate_sample_rate(tu_sink_new_data *data, uint32_t rate) {
    tu_assert(data);
    data->alternate_sample_rate_is_set = true;
    data->alternate_sample_rate = rate;
}

// A null volume clears the flag, and the sink then starts at normal volume.
void tu_sink_new_data_set_volume(tu_sink_new_data *data, const tu_cvolume *volume) {
    tu_assert(data);
    if ((data->volume_is_set = !!volume))
        data->volume = *volume;
}

// An explicit false differs from no choice at all: the flag tells hooks that someone has decided.
void tu_sink_new_data_set_muted(tu_sink_new_data *data, bool mute) {
    tu_assert(data);
    data->muted_is_set = true;
    data->muted = mute;
}

// Only the name is stored. It is looked up in the port map at creation, so ports may be added
// after this call.
void tu_sink_new_data_set_port(tu_sink_new_data *data, const char *port) {
    tu_assert(data);
    tu_xfree(data->active_port);
    data->active_port = tu_xstrdup(port);
}

// Frees what the record still owns but not the record itself, which may live on the stack. After a
// successful creation the port map is null because the sink took it over.
void tu_sink_new_data_done(tu_sink_new_data *data) {
    tu_assert(data);

    tu_proplist_free(data->proplist);
    if (data->ports)
        tu_device_port_hashmap_free(data->ports);
    tu_xfree(data->name);
    tu_xfree(data->active_port);
}

// --- main thread -------------------------------------------------------------------------------

tu_sink *tu_sink_new(tu_core *core, tu_sink_new_data *data, tu_sink_flags_t flags) {
    // Builds a sink in TU_SINK_INIT together with its monitor. It is not usable yet: the owner
    // sets callbacks, queue and limits and then calls tu_sink_put(). Null is returned if the name
    // is refused, a hook objects, the format, map or volume is invalid, or the monitor can't be
    // made.
    tu_assert(core);
    tu_assert(data);
    tu_assert(data->name);

    // The object exists before its name is registered; until it is filled its free function is
    // the plain one.
    tu_sink *s = tu_msgobject_new(tu_sink);
    // Clears only the part behind the message object, whose reference count and type data were
    // just set up.
    memset(reinterpret_cast<char *>(s) + sizeof(tu_msgobject), 0, sizeof(*s) - sizeof(tu_msgobject));
    // Registered from here on, so found by name during the creation hooks: not linked yet.
    s->state = TU_SINK_INIT;
    s->thread_info.state = TU_SINK_INIT;

    // The registry may answer with a name other than the one asked for. That name is written back
    // to the record, so hooks, the sink and the monitor all use the registered one.
    const char *name = tu_namereg_register(core, data->name, TU_NAMEREG_SINK, s, data->namereg_fail);
    if (!name) {
        tu_log_debug("Failed to register name %s.", data->name);
        tu_xfree(s);
        return nullptr;
    }
    tu_sink_new_data_set_name(data, name);

    // Undoes what exists up to the fixate hook: the name registration and the bare struct. Once
    // sets, strings and the monitor exist this is no longer enough, and teardown goes through
    // unlink and unref.
    auto fail = [&]() -> tu_sink * {
        tu_namereg_unregister(core, data->name);
        tu_xfree(s);
        return nullptr;
    };

    // Hooks run before the defaults are filled in, so they can still supply a format, volume or
    // port of their own; a negative result cancels the creation.
    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SINK_NEW], data) < 0) {
        tu_log_debug("Sink creation refused by a hook");
        return fail();
    }

    if (!data->sample_spec_is_set)
        tu_sink_new_data_set_sample_spec(data, &core->default_sample_spec);
    if (!tu_sample_spec_valid(&data->sample_spec))
        return fail();

    if (!data->channel_map_is_set) {
        tu_channel_map m;
        if (!tu_channel_map_init_extend(&m, data->sample_spec.channels, TU_CHANNEL_MAP_DEFAULT))
            return fail();
        tu_sink_new_data_set_channel_map(data, &m);
    }
    // Samples are interleaved by the spec's channel count and routed by the map, so the two counts
    // must agree.
    if (!tu_channel_map_valid(&data->channel_map) ||
        data->channel_map.channels != data->sample_spec.channels)
        return fail();

    // A volume that nobody chose starts at normal and is marked as not to be saved.
    if (!data->volume_is_set) {
        tu_cvolume v;
        tu_cvolume_set(&v, data->sample_spec.channels, TU_VOLUME_NORM);
        tu_sink_new_data_set_volume(data, &v);
        data->save_volume = false;
    }
    if (!tu_cvolume_valid(&data->volume) || data->volume.channels != data->sample_spec.channels)
        return fail();

    if (!data->muted_is_set)
        data->muted = false;

    if (data->card)
        tu_proplist_update(data->proplist, TU_UPDATE_MERGE, data->card->proplist);

    tu_device_init_description(data->proplist);
    tu_device_init_icon(data->proplist, true);
    tu_device_init_intended_roles(data->proplist);
    // Makes sure there is a description, since the monitor's description is built from it further
    // down.
    if (!tu_proplist_contains(data->proplist, TU_PROP_DEVICE_DESCRIPTION))
        tu_proplist_sets(data->proplist, TU_PROP_DEVICE_DESCRIPTION, data->name);

    // The record is complete at this point, so hooks here see the final format, map, volume and
    // properties and have a last chance to refuse.
    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SINK_FIXATE], data) < 0) {
        tu_log_debug("Sink creation refused by a fixate hook");
        return fail();
    }

    // The I/O thread takes silence from the core's cache, which has no lock: its slot for this
    // format is filled here, in the main thread, so that the thread only ever reads it.
    tu_memchunk silence;
    tu_silence_memchunk_get(&core->silence_cache, core->mempool, &silence, &data->sample_spec, 0);
    // Filling the cache was the purpose; the reference that came with the chunk is not needed.
    tu_memblock_unref(silence.memblock);

    // From here on the last unref runs sink_free(), which expects the sets and strings that are
    // created below.
    s->parent.parent.free = sink_free;
    s->parent.process_msg = tu_sink_process_msg;

    s->core = core;
    s->state = TU_SINK_INIT;
    s->flags = flags;
    s->priority = 0;
    s->suspend_cause = static_cast<tu_suspend_cause_t>(0);
    s->name = tu_xstrdup(data->name);
    s->proplist = tu_proplist_copy(data->proplist);
    // Only the file name is kept, so a caller may pass __FILE__, as this function does for the
    // monitor.
    s->driver = data->driver ? tu_xstrdup(tu_path_get_filename(data->driver)) : nullptr;
    s->module = data->module;
    s->card = data->card;

    s->sample_spec = data->sample_spec;
    s->channel_map = data->channel_map;
    // The rate at creation is remembered as the default. tu_sink_update_rate() chooses between
    // this one and the alternate rate.
    s->default_sample_rate = s->sample_spec.rate;
    s->alternate_sample_rate = data->alternate_sample_rate_is_set ? data->alternate_sample_rate
                                                                  : core->alternate_sample_rate;

    s->inputs = tu_idxset_new(nullptr, nullptr);
    s->n_corked = 0;
    s->input_to_master = nullptr;

    // The reference volume is what users see and set; the real volume is what the device has to
    // produce. They start out equal and can differ later under flat volume.
    s->reference_volume = s->real_volume = data->volume;
    tu_cvolume_set(&s->soft_volume, s->sample_spec.channels, TU_VOLUME_NORM);
    s->base_volume = TU_VOLUME_NORM;
    // One more than the normal volume, because both zero and normal count as steps.
    s->n_volume_steps = TU_VOLUME_NORM + 1;
    s->muted = data->muted;
    s->refresh_volume = s->refresh_muted = false;

    s->save_port = data->save_port;
    s->save_volume = data->save_volume;
    s->save_muted = data->save_muted;

    // Ownership of the ports moves to the sink. Clearing the record's pointer keeps
    // tu_sink_new_data_done() from freeing them.
    s->ports = data->ports;
    data->ports = nullptr;
    s->active_port = nullptr;
    if (data->active_port && s->ports)
        s->active_port = static_cast<tu_device_port *>(tu_hashmap_get(s->ports, data->active_port));
    // With no port requested, or an unknown name, the port of highest priority is taken. The
    // comparison is strict, so among equals the first one met stays.
    if (!s->active_port && s->ports) {
        void *state = nullptr;
        tu_device_port *p;
        while ((p = static_cast<tu_device_port *>(tu_hashmap_iterate(s->ports, &state, nullptr))))
            if (!s->active_port || p->priority > s->active_port->priority)
                s->active_port = p;
    }

    // The thread's own copies can be written directly here, because the sink is not linked and no
    // I/O thread works with it yet.
    s->thread_info.state = s->state;
    s->thread_info.rtpoll = nullptr;
    s->thread_info.inputs = tu_hashmap_new(tu_idxset_trivial_hash_func, tu_idxset_trivial_compare_func);
    s->thread_info.soft_volume = s->soft_volume;
    s->thread_info.soft_muted = s->muted;
    s->thread_info.requested_latency_valid = false;
    s->thread_info.rewind_requested = false;
    s->thread_info.rewind_nbytes = 0;
    s->thread_info.max_rewind = 0;
    s->thread_info.max_request = 0;
    s->thread_info.requested_latency = 0;
    s->thread_info.min_latency = DEFAULT_MIN_LATENCY;
    s->thread_info.max_latency = DEFAULT_MAX_LATENCY;
    // The flag decides which mechanism applies: a dynamic sink ignores the fixed value, and a
    // fixed one ignores its streams' requests.
    s->thread_info.fixed_latency = (flags & TU_SINK_DYNAMIC_LATENCY) ? 0 : DEFAULT_FIXED_LATENCY;
    s->thread_info.volume_changes = s->thread_info.volume_changes_tail = nullptr;
    // Starting point for the first louder-or-quieter decision in volume_change_push().
    s->thread_info.current_hw_volume = s->real_volume;
    s->thread_info.volume_change_safety_margin = core->deferred_volume_safety_margin_usec;
    s->thread_info.volume_change_extra_delay = core->deferred_volume_extra_delay_usec;

    // The core's set also assigns s->index, which events and log messages use to identify the
    // sink.
    tu_assert_se(tu_idxset_put(core->sinks, s, &s->index) >= 0);
    if (s->card)
        tu_assert_se(tu_idxset_put(s->card->sinks, s, nullptr) >= 0);

    char st[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    tu_log_info("Created sink %u \"%s\" with sample spec %s and channel map %s", s->index, s->name,
                tu_sample_spec_snprint(st, sizeof(st), &s->sample_spec),
                tu_channel_map_snprint(cm, sizeof(cm), &s->channel_map));

    // The monitor: a source without a thread of its own that records what the sink renders.
    tu_source_new_data sd;
    tu_source_new_data_init(&sd);
    // A sink registered as "speakers" gets a monitor that asks for the name "speakers.monitor".
    std::string mname = std::string(s->name) + ".monitor";
    tu_source_new_data_set_name(&sd, mname.c_str());
    tu_source_new_data_set_sample_spec(&sd, &s->sample_spec);
    tu_source_new_data_set_channel_map(&sd, &s->channel_map);
    sd.driver = __FILE__;
    sd.module = s->module;
    sd.card = s->card;
    sd.namereg_fail = false;
    std::string desc = std::string("Monitor of ") + tu_proplist_gets(s->proplist, TU_PROP_DEVICE_DESCRIPTION);
    tu_proplist_sets(sd.proplist, TU_PROP_DEVICE_DESCRIPTION, desc.c_str());
    tu_proplist_sets(sd.proplist, TU_PROP_DEVICE_CLASS, "monitor");
    // The monitor has no latency of its own to report, so it takes over the sink's latency flags.
    s->monitor_source = tu_source_new(core, &sd,
                                      static_cast<tu_source_flags_t>(
                                          ((flags & TU_SINK_LATENCY) ? TU_SOURCE_LATENCY : 0) |
                                          ((flags & TU_SINK_DYNAMIC_LATENCY) ? TU_SOURCE_DYNAMIC_LATENCY : 0)));
    tu_source_new_data_done(&sd);
    // Too much exists by now for the short cleanup. Unlinking takes the sink out of the name
    // registry and the core's sets, and the unref frees the rest.
    if (!s->monitor_source) {
        tu_sink_unlink(s);
        tu_sink_unref(s);
        return nullptr;
    }
    // Lets the source find its sink again; the sink in turn holds the owning reference to the
    // source.
    s->monitor_source->monitor_of = s;

    return s;
}

// Links a sink that its owner has finished setting up. The order matters: volume flags and the
// monitor's settings first, then the state, then the event and hook, and the monitor's own put
// last. Calling it outside TU_SINK_INIT or without a message queue fails an assertion.
void tu_sink_put(tu_sink *s) {
    tu_assert(s);
    tu_assert(s->state == TU_SINK_INIT);
    tu_assert(s->asyncmsgq);
    // A filter device has its master's queue from the start, and its master's poll loop only once
    // its stream on the master is attached: the poll loop may still be missing here.

    s->thread_info.soft_volume = s->soft_volume;
    s->thread_info.soft_muted = s->muted;

    // Without hardware volume control the volume is applied in software, which works in decibels.
    if (!(s->flags & TU_SINK_HW_VOLUME_CTRL))
        s->flags = static_cast<tu_sink_flags_t>(s->flags | TU_SINK_DECIBEL_VOLUME);
    // Flat volume divides stream volumes by the device's volume, which makes sense only on a
    // decibel scale, so both conditions must hold.
    if (s->core->flat_volumes && (s->flags & TU_SINK_DECIBEL_VOLUME))
        s->flags = static_cast<tu_sink_flags_t>(s->flags | TU_SINK_FLAT_VOLUME);

    // Limits set on the sink before this point are copied to the monitor, which has neither a
    // queue nor a poll loop of its own.
    if (s->monitor_source) {
        tu_source_set_asyncmsgq(s->monitor_source, s->asyncmsgq);
        tu_source_set_rtpoll(s->monitor_source, s->thread_info.rtpoll);
        tu_source_set_latency_range(s->monitor_source, s->thread_info.min_latency, s->thread_info.max_latency);
        tu_source_set_fixed_latency(s->monitor_source, s->thread_info.fixed_latency);
        tu_source_set_max_rewind(s->monitor_source, s->thread_info.max_rewind);
    }

    // A cause recorded before linking makes the sink start suspended. The module must not refuse
    // its first state, or the assertion fails.
    tu_assert_se(set_state(s, s->suspend_cause ? TU_SINK_SUSPENDED : TU_SINK_IDLE) == 0);

    post_event(s, TU_SUBSCRIPTION_EVENT_NEW);
    tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_PUT], s);

    // Put last, so the monitor appears to others only once its sink is linked and announced.
    if (s->monitor_source)
        tu_source_put(s->monitor_source);
}

// Takes the sink out of service while references to it may remain. Hooks see it first with its
// streams still attached; then the name and set entries go, then the streams, the state and the
// monitor.
void tu_sink_unlink(tu_sink *s) {
    tu_assert(s);

    // Unlinking may run twice (by the owner, then on free): the second time does nothing.
    const bool linked = TU_SINK_IS_LINKED(s->state);

    if (linked)
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_UNLINK], s);

    // The name is given back once. On a second call it might already belong to another sink.
    if (s->state != TU_SINK_UNLINKED)
        tu_namereg_unregister(s->core, s->name);
    tu_idxset_remove_by_data(s->core->sinks, s, nullptr);
    if (s->card)
        tu_idxset_remove_by_data(s->card->sinks, s, nullptr);

    // Streams go before their sink; each kill makes its owner unlink it.
    tu_sink_input *i, *j = nullptr;
    // Starts from the first stream each time, because a kill changes the set. Meeting the same
    // stream twice in a row would mean that its owner didn't unlink it, and the assertion stops
    // what would be an endless loop.
    while ((i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, nullptr)))) {
        tu_assert(i != j);
        tu_sink_input_kill(i);
        j = i;
    }

    // A linked sink goes through set_state(), so that module and thread learn of the end. One that
    // was never put has nobody to tell.
    if (linked)
        set_state(s, TU_SINK_UNLINKED);
    else
        s->state = TU_SINK_UNLINKED;

    if (s->monitor_source)
        tu_source_unlink(s->monitor_source);

    // A sink that was never linked was never announced, so its removal isn't either.
    if (linked) {
        post_event(s, TU_SUBSCRIPTION_EVENT_REMOVE);
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_UNLINK_POST], s);
    }
}

// The queue of the I/O thread, set before tu_sink_put(). The monitor is served by the same thread
// and so shares it.
void tu_sink_set_asyncmsgq(tu_sink *s, tu_asyncmsgq *q) {
    tu_assert(s);
    s->asyncmsgq = q;
    if (s->monitor_source)
        tu_source_set_asyncmsgq(s->monitor_source, q);
}

void tu_sink_set_rtpoll(tu_sink *s, tu_rtpoll *p) {
    tu_assert(s);
    s->thread_info.rtpoll = p;
    if (s->monitor_source)
        tu_source_set_rtpoll(s->monitor_source, p);
}

// The same pattern serves the setters below: once the sink is linked, thread_info belongs to the
// I/O thread and is changed by message; before that it is written directly. The byte count travels
// in the message's offset argument.
void tu_sink_set_max_rewind(tu_sink *s, size_t max_rewind) {
    tu_assert(s);
    if (TU_SINK_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_MAX_REWIND,
                                       nullptr, (int64_t) max_rewind, nullptr) == 0);
    else
        tu_sink_set_max_rewind_within_thread(s, max_rewind);
}

// Limits how much the device asks for at once; the within-thread version passes the value on to
// the inputs.
void tu_sink_set_max_request(tu_sink *s, size_t max_request) {
    tu_assert(s);
    if (TU_SINK_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_MAX_REQUEST,
                                       nullptr, (int64_t) max_request, nullptr) == 0);
    else
        tu_sink_set_max_request_within_thread(s, max_request);
}

// Zero means "no opinion" for either end, so a call with (0, 0) gives 4 ms to 10 s. The order of
// the two is checked after the defaults are filled in: a maximum below 4 ms therefore needs an
// explicit minimum.
void tu_sink_set_latency_range(tu_sink *s, tu_usec_t min_latency, tu_usec_t max_latency) {
    tu_assert(s);
    if (min_latency == 0)
        min_latency = DEFAULT_MIN_LATENCY;
    if (max_latency == 0 || max_latency == TU_USEC_INVALID)
        max_latency = DEFAULT_MAX_LATENCY;
    tu_assert(min_latency <= max_latency);

    if (TU_SINK_IS_LINKED(s->state)) {
        // An array on the stack is enough, because the send returns only after the thread has
        // handled the message.
        tu_usec_t r[2] = {min_latency, max_latency};
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_LATENCY_RANGE,
                                       r, 0, nullptr) == 0);
    } else
        tu_sink_set_latency_range_within_thread(s, min_latency, max_latency);
}

// Has no effect on a sink with dynamic latency; the within-thread version returns early for it.
void tu_sink_set_fixed_latency(tu_sink *s, tu_usec_t latency) {
    tu_assert(s);
    if (TU_SINK_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_FIXED_LATENCY,
                                       nullptr, (int64_t) latency, nullptr) == 0);
    else
        tu_sink_set_fixed_latency_within_thread(s, latency);
}

void tu_sink_set_get_volume_callback(tu_sink *s, tu_sink_cb_t cb) {
    tu_assert(s);
    s->get_volume = cb;
}

// Keeps the flags in step with the callback. A hardware callback also clears the decibel flag, so
// a module whose hardware scale is in decibels must call tu_sink_enable_decibel_volume() after
// this, not before.
void tu_sink_set_set_volume_callback(tu_sink *s, tu_sink_cb_t cb) {
    tu_assert(s);
    s->set_volume = cb;
    unsigned f = s->flags & ~(TU_SINK_HW_VOLUME_CTRL | TU_SINK_DECIBEL_VOLUME);
    if (cb)
        f |= TU_SINK_HW_VOLUME_CTRL;
    else
        f |= TU_SINK_DECIBEL_VOLUME;  // software volume is in decibels
    s->flags = static_cast<tu_sink_flags_t>(f);
}

// Deferred volume splits the work: set_volume decides on the volumes and write_volume puts the
// hardware part to the device when it is due. For that reason set_volume must be installed first.
void tu_sink_set_write_volume_callback(tu_sink *s, tu_sink_cb_t cb) {
    tu_assert(s);
    tu_assert(!cb || s->set_volume);
    s->write_volume = cb;
    unsigned f = s->flags & ~TU_SINK_DEFERRED_VOLUME;
    if (cb)
        f |= TU_SINK_DEFERRED_VOLUME;
    s->flags = static_cast<tu_sink_flags_t>(f);
}

void tu_sink_set_get_mute_callback(tu_sink *s, tu_sink_get_mute_cb_t cb) {
    tu_assert(s);
    s->get_mute = cb;
}

// Only the flag that reports hardware mute follows the callback; tu_sink_set_mute() tells the
// thread about the mute with or without it.
void tu_sink_set_set_mute_callback(tu_sink *s, tu_sink_cb_t cb) {
    tu_assert(s);
    s->set_mute = cb;
    unsigned f = s->flags & ~TU_SINK_HW_MUTE_CTRL;
    if (cb)
        f |= TU_SINK_HW_MUTE_CTRL;
    s->flags = static_cast<tu_sink_flags_t>(f);
}

// Both flags are cleared first, because flat volume depends on the decibel scale: disabling one
// must remove the other too.
void tu_sink_enable_decibel_volume(tu_sink *s, bool enable) {
    tu_assert(s);
    unsigned f = s->flags & ~(TU_SINK_DECIBEL_VOLUME | TU_SINK_FLAT_VOLUME);
    if (enable) {
        f |= TU_SINK_DECIBEL_VOLUME;
        if (s->core->flat_volumes)
            f |= TU_SINK_FLAT_VOLUME;
    }
    s->flags = static_cast<tu_sink_flags_t>(f);
}

// Counts all streams of the sink, corked ones included.
unsigned tu_sink_linked_by(tu_sink *s) {
    tu_assert(s);
    return s->inputs ? tu_idxset_size(s->inputs) : 0;
}

// Streams that are not corked. With three streams linked and one of them corked the result is 2,
// which makes the sink RUNNING in opened_state().
unsigned tu_sink_used_by(tu_sink *s) {
    tu_assert(s);
    unsigned n = tu_sink_linked_by(s);
    tu_assert(n >= s->n_corked);
    return n - s->n_corked;
}

// Counts what should keep the sink from being suspended for idleness: playing streams that don't
// opt out, plus whatever the monitor source reports for itself. Zero means that nothing stands in
// the way.
unsigned tu_sink_check_suspend(tu_sink *s) {
    tu_assert(s);
    if (!s->inputs)
        return 0;

    unsigned n = 0;
    uint32_t idx;
    for (auto *i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, &idx)); i;
         i = static_cast<tu_sink_input *>(tu_idxset_next(s->inputs, &idx))) {
        if (!TU_SINK_INPUT_IS_LINKED(i->state) || i->state == TU_SINK_INPUT_CORKED)
            continue;
        if (i->flags & TU_SINK_INPUT_DONT_INHIBIT_AUTO_SUSPEND)
            continue;
        n++;
    }
    if (s->monitor_source)
        n += tu_source_check_suspend(s->monitor_source);
    return n;
}

// Causes are bits that add up, and the sink stays suspended while at least one is set. If two
// causes are set and one is cleared, the other still holds it; clearing that one too opens it
// again.
int tu_sink_suspend(tu_sink *s, bool suspend, tu_suspend_cause_t cause) {
    tu_assert(s);
    tu_assert(TU_SINK_IS_LINKED(s->state));
    tu_assert(cause != 0);

    // Kept for a rollback if the state change is refused.
    const tu_suspend_cause_t old_cause = s->suspend_cause;
    s->suspend_cause = static_cast<tu_suspend_cause_t>(suspend ? (old_cause | cause)
                                                               : (old_cause & ~cause));

    const tu_sink_state_t want = s->suspend_cause ? TU_SINK_SUSPENDED : opened_state(s);
    // Nothing to do if the sink is already where it should be, or is open and stays open. The new
    // set of causes is kept in both cases.
    if (want == s->state || (want != TU_SINK_SUSPENDED && s->state != TU_SINK_SUSPENDED))
        return 0;

    int r = set_state(s, want);
    // The recorded causes must match the real state, so a refusal restores the old ones.
    if (r < 0)
        s->suspend_cause = old_cause;
    return r;
}

// To be called after streams came, went, or changed their corking. A suspended sink is left alone;
// it finds its proper open state when its last cause is cleared.
void tu_sink_update_state(tu_sink *s) {
    tu_assert(s);
    if (!TU_SINK_IS_LINKED(s->state) || s->state == TU_SINK_SUSPENDED)
        return;
    set_state(s, opened_state(s));
}

// The result points into the sink and follows later changes. With refresh the module reads the
// device and stores what it finds in s->real_volume.
const tu_cvolume *tu_sink_get_volume(tu_sink *s, bool refresh) {
    tu_assert(s);
    if (refresh && s->get_volume && TU_SINK_IS_LINKED(s->state)) {
        tu_cvolume old = s->real_volume;
        s->get_volume(s);
        if (!tu_cvolume_equal(&old, &s->real_volume)) {
            // The device was changed from outside, so what users see follows the hardware.
            s->reference_volume = s->real_volume;
            post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
        }
    }
    return &s->reference_volume;
}

namespace {

// Main thread: the device takes the real volume; what the hardware does not take is applied in
// software. true when the soft volume changed.
bool apply_real_volume(tu_sink *s) {
    // Compared at the end, so that the caller sends a message only if the software part really
    // moved.
    const tu_cvolume old = s->soft_volume;
    if (s->set_volume) {
        // The hardware takes what it can; what it leaves goes into soft_volume.
        tu_cvolume_set(&s->soft_volume, s->sample_spec.channels, TU_VOLUME_NORM);
        // The callback reads s->real_volume and may lower s->soft_volume to whatever the hardware
        // cannot represent. If it leaves that alone, the hardware does it all.
        s->set_volume(s);
    } else
        s->soft_volume = s->real_volume;
    return !tu_cvolume_equal(&old, &s->soft_volume);
}

// A stream that is between two sinks has no sink pointer, and then there is no thread to tell. The
// volume itself is already stored in the stream, so the message carries none.
void send_input_volume(tu_sink_input *i) {
    if (TU_SINK_INPUT_IS_LINKED(i->state) && i->sink && TU_SINK_IS_LINKED(i->sink->state))
        tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i), TU_SINK_INPUT_MESSAGE_SET_SOFT_VOLUME,
                                       nullptr, 0, nullptr) == 0);
}

} // namespace

// Works out the device's volume and each stream's share of it. Without flat volume the device
// takes the reference volume and each stream applies its own. With flat volume stream volumes are
// absolute: gains of 0.8 and 0.4 set the device to 0.8 and leave the streams factors of 1 and 0.5.
void tu_sink_update_stream_volumes(tu_sink *s) {
    tu_assert(s);

    const bool flat = s->flags & TU_SINK_FLAT_VOLUME;
    const tu_cvolume old_real = s->real_volume, old_reference = s->reference_volume;
    uint32_t idx;

    if (flat) {
        // The loudest stream, channel by channel, sets the device's volume.
        tu_cvolume real;
        bool any = false;
        for (auto *i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, &idx)); i;
             i = static_cast<tu_sink_input *>(tu_idxset_next(s->inputs, &idx))) {
            tu_cvolume r = i->volume;
            tu_cvolume_remap(&r, &i->channel_map, &s->channel_map);
            if (!any)
                real = r;
            else
                tu_cvolume_merge(&real, &real, &r);
            any = true;
        }
        // With no streams there is no loudest one, and the device goes to the reference volume.
        s->real_volume = any ? real : s->reference_volume;
        // The merge keeps the larger value per channel, so streams can raise the reference here
        // but not lower it.
        tu_cvolume_merge(&s->reference_volume, &s->reference_volume, &s->real_volume);
    } else
        s->real_volume = s->reference_volume;

    // The volume is applied even on an unlinked sink; linking matters only for the message sent
    // further down.
    const bool device_changed = apply_real_volume(s) && TU_SINK_IS_LINKED(s->state);

    // The streams' shares first: a change of the device's volume takes them along in its message.
    std::vector<tu_sink_input *> changed;
    for (auto *i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, &idx)); i;
         i = static_cast<tu_sink_input *>(tu_idxset_next(s->inputs, &idx))) {
        // Remembered per stream, so that only those whose factor moved get a message of their own.
        const tu_cvolume old_soft = i->soft_volume;
        if (flat) {
            // Volumes are per channel, so the device's values are first mapped to the stream's
            // channel layout; the sink's own values must stay unmapped.
            tu_cvolume real = s->real_volume, reference = s->reference_volume;
            tu_cvolume_remap(&real, &s->channel_map, &i->channel_map);
            tu_cvolume_remap(&reference, &s->channel_map, &i->channel_map);
            tu_sw_cvolume_divide(&i->real_ratio, &i->volume, &real);
            tu_sw_cvolume_divide(&i->reference_ratio, &i->volume, &reference);
            // The software factor is the share of the real volume times the stream's extra factor.
            // reference_ratio is kept for later, when the user moves the sink's volume.
            tu_sw_cvolume_multiply(&i->soft_volume, &i->real_ratio, &i->volume_factor);
        } else {
            i->real_ratio = i->reference_ratio = i->volume;
            tu_sw_cvolume_multiply(&i->soft_volume, &i->volume, &i->volume_factor);
        }
        if (!tu_cvolume_equal(&old_soft, &i->soft_volume))
            changed.push_back(i);
    }

    // The device message makes the thread refresh the soft volume of all its inputs, so separate
    // stream messages would be superfluous.
    if (device_changed)
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_VOLUME, nullptr, 0,
                                       nullptr) == 0);
    else
        for (tu_sink_input *i : changed)
            send_input_volume(i);

    // Compared with the values from the start of the function, so a recalculation with the same
    // outcome causes no event.
    if (TU_SINK_IS_LINKED(s->state) &&
        (!tu_cvolume_equal(&old_real, &s->real_volume) || !tu_cvolume_equal(&old_reference, &s->reference_volume)))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// Sets the volume as a user sees it. send_msg controls the extra message at the end, and save
// marks the value as one to be remembered.
void tu_sink_set_volume(tu_sink *s, const tu_cvolume *volume, bool send_msg, bool save) {
    tu_assert(s);
    tu_assert(volume);
    tu_assert(tu_cvolume_valid(volume));
    tu_assert(volume->channels == 1 || volume->channels == s->sample_spec.channels);

    tu_cvolume v = *volume;
    // A one-channel volume is spread over all the sink's channels.
    if (v.channels == 1)
        tu_cvolume_set(&v, s->sample_spec.channels, volume->values[0]);

    const bool changed = !tu_cvolume_equal(&v, &s->reference_volume);
    s->reference_volume = v;
    // Setting the same volume again doesn't lose an earlier save mark. With save false, an
    // unchanged volume keeps the mark and a new volume clears it.
    s->save_volume = (!changed && s->save_volume) || save;

    if (s->flags & TU_SINK_FLAT_VOLUME) {
        // Every stream keeps its share of the sink's volume: their absolute volumes move along.
        uint32_t idx;
        for (auto *i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, &idx)); i;
             i = static_cast<tu_sink_input *>(tu_idxset_next(s->inputs, &idx))) {
            tu_cvolume reference = v;
            tu_cvolume_remap(&reference, &s->channel_map, &i->channel_map);
            const tu_cvolume old = i->volume;
            // A stream at half the reference follows it: with a reference_ratio of 0.5 and a new
            // reference gain of 0.6, the stream's volume becomes 0.3.
            tu_sw_cvolume_multiply(&i->volume, &i->reference_ratio, &reference);
            if (!tu_cvolume_equal(&old, &i->volume) && TU_SINK_INPUT_IS_LINKED(i->state))
                tu_subscription_post(s->core,
                                     static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SINK_INPUT |
                                                                               TU_SUBSCRIPTION_EVENT_CHANGE),
                                     i->index);
        }
    }

    const tu_cvolume old_soft = s->soft_volume;
    tu_sink_update_stream_volumes(s);
    // The flat computation may leave the reference where the streams put it; the user's wins.
    s->reference_volume = v;

    // With deferred volume the I/O thread also times the hardware's part; it must hear of every
    // change. Otherwise it needs to hear only of a soft volume it has not been told yet.
    if (send_msg && TU_SINK_IS_LINKED(s->state) &&
        ((s->flags & TU_SINK_DEFERRED_VOLUME) || tu_cvolume_equal(&old_soft, &s->soft_volume)))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s),
                                       (s->flags & TU_SINK_DEFERRED_VOLUME) ? TU_SINK_MESSAGE_SET_VOLUME_SYNCED
                                                                            : TU_SINK_MESSAGE_SET_VOLUME,
                                       nullptr, 0, nullptr) == 0);

    // Compared with the reference volume found on entry, so setting the same volume again posts
    // nothing from here.
    if (changed && TU_SINK_IS_LINKED(s->state))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// Sets the software part alone, without touching the reference or real volume. A null volume means
// normal, which leaves the samples as they are.
void tu_sink_set_soft_volume(tu_sink *s, const tu_cvolume *volume) {
    tu_assert(s);
    if (volume)
        s->soft_volume = *volume;
    else
        tu_cvolume_set(&s->soft_volume, s->sample_spec.channels, TU_VOLUME_NORM);

    if (TU_SINK_IS_LINKED(s->state) && !(s->flags & TU_SINK_DEFERRED_VOLUME))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_VOLUME,
                                       nullptr, 0, nullptr) == 0);
    else
        s->thread_info.soft_volume = s->soft_volume;
}

// For changes that began at the device. Both volumes follow, and the set_volume callback isn't
// called, since the hardware already has the value.
void tu_sink_volume_changed(tu_sink *s, const tu_cvolume *new_volume) {
    tu_assert(s);
    tu_assert(new_volume);
    if (tu_cvolume_equal(&s->real_volume, new_volume))
        return;
    s->reference_volume = s->real_volume = *new_volume;
    // Someone turned a knob on the device, which counts as a choice to remember.
    s->save_volume = true;
    post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// Asks the device if a refresh is wanted and the module has a callback. A failed read leaves the
// known state as it is.
bool tu_sink_get_mute(tu_sink *s, bool force_refresh) {
    tu_assert(s);
    if ((s->refresh_muted || force_refresh) && s->get_mute && TU_SINK_IS_LINKED(s->state)) {
        bool mute;
        if (s->get_mute(s, &mute) >= 0 && mute != s->muted)
            tu_sink_mute_changed(s, mute);
    }
    return s->muted;
}

// The callback gets no value, only the sink, so s->muted must be stored before it runs. The I/O
// thread reads the same field when it handles the message.
void tu_sink_set_mute(tu_sink *s, bool mute, bool save) {
    tu_assert(s);
    const bool changed = s->muted != mute;
    s->muted = mute;
    // Same rule as for the volume: repeating the current state keeps an earlier save mark.
    s->save_muted = (!changed && s->save_muted) || save;

    if (s->set_mute)
        s->set_mute(s);

    if (TU_SINK_IS_LINKED(s->state))
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_SET_MUTE,
                                       nullptr, 0, nullptr) == 0);
    else
        s->thread_info.soft_muted = mute;

    if (changed && TU_SINK_IS_LINKED(s->state))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// For a mute switched at the device: stored, marked for saving and announced, without calling
// set_mute back.
void tu_sink_mute_changed(tu_sink *s, bool new_muted) {
    tu_assert(s);
    if (s->muted == new_muted)
        return;
    s->muted = new_muted;
    s->save_muted = true;
    post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// Switches to a port by name. Without a callback ports can't be changed at all; an unknown name
// and a refusal by the module both give TU_ERR_NOENTITY.
int tu_sink_set_port(tu_sink *s, const char *name, bool save) {
    tu_assert(s);
    tu_assert(name);

    if (!s->set_port)
        return -TU_ERR_NOTIMPLEMENTED;
    if (!s->ports)
        return -TU_ERR_NOENTITY;

    tu_device_port *port = static_cast<tu_device_port *>(tu_hashmap_get(s->ports, name));
    if (!port)
        return -TU_ERR_NOENTITY;

    // The port is already active, so the module isn't called. The save mark can be set this way
    // but not cleared.
    if (s->active_port == port) {
        s->save_port = s->save_port || save;
        return 0;
    }

    if (s->set_port(s, port) < 0)
        return -TU_ERR_NOENTITY;

    post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
    tu_log_info("Changed port of sink %u \"%s\" to %s", s->index, s->name, port->name);
    s->active_port = port;
    // Unlike above, the mark is replaced here: it belongs to the new port.
    s->save_port = save;
    tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_PORT_CHANGED], s);
    return 0;
}

// A null description removes the property, and the monitor's description is then built from the
// sink's name.
void tu_sink_set_description(tu_sink *s, const char *description) {
    tu_assert(s);

    const char *old = tu_proplist_gets(s->proplist, TU_PROP_DEVICE_DESCRIPTION);
    if (!description && !old)
        return;
    // An unchanged description causes neither an event nor a hook call.
    if (old && description && tu_streq(old, description))
        return;

    if (description)
        tu_proplist_sets(s->proplist, TU_PROP_DEVICE_DESCRIPTION, description);
    else
        tu_proplist_unset(s->proplist, TU_PROP_DEVICE_DESCRIPTION);

    if (s->monitor_source) {
        std::string n = std::string("Monitor Source of ") + (description ? description : s->name);
        tu_source_set_description(s->monitor_source, n.c_str());
    }

    if (TU_SINK_IS_LINKED(s->state)) {
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_PROPLIST_CHANGED], s);
    }
}

// Even a null p fires the hook and the event, so a caller that edited the list directly can use it
// to announce the change.
bool tu_sink_update_proplist(tu_sink *s, tu_update_mode_t mode, tu_proplist *p) {
    tu_assert(s);
    if (p)
        tu_proplist_update(s->proplist, mode, p);

    if (TU_SINK_IS_LINKED(s->state)) {
        tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SINK_PROPLIST_CHANGED], s);
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
    }
    return true;
}

// Replaces the flags selected by mask with those in value. Volume flags are refused, because the
// callback setters keep them in step with the callbacks.
void tu_sink_update_flags(tu_sink *s, tu_sink_flags_t mask, tu_sink_flags_t value) {
    tu_assert(s);
    tu_assert(!(mask & TU_SINK_VOLUME_FLAGS_MASK));

    const tu_sink_flags_t old = s->flags;
    s->flags = static_cast<tu_sink_flags_t>((s->flags & ~mask) | (value & mask));
    if (s->flags == old)
        return;

    if (s->monitor_source) {
        // Sinks and sources have their own flag constants, so the two latency flags are translated
        // one by one. Flags outside the mask are not passed on.
        unsigned m = 0, v = 0;
        if (mask & TU_SINK_LATENCY) {
            m |= TU_SOURCE_LATENCY;
            v |= (value & TU_SINK_LATENCY) ? TU_SOURCE_LATENCY : 0;
        }
        if (mask & TU_SINK_DYNAMIC_LATENCY) {
            m |= TU_SOURCE_DYNAMIC_LATENCY;
            v |= (value & TU_SINK_DYNAMIC_LATENCY) ? TU_SOURCE_DYNAMIC_LATENCY : 0;
        }
        tu_source_update_flags(s->monitor_source, static_cast<tu_source_flags_t>(m),
                               static_cast<tu_source_flags_t>(v));
    }

    if (TU_SINK_IS_LINKED(s->state))
        post_event(s, TU_SUBSCRIPTION_EVENT_CHANGE);
}

// How long audio written now takes to be heard. A suspended sink, or one that doesn't report
// latency, gives 0 without a message.
tu_usec_t tu_sink_get_latency(tu_sink *s) {
    tu_assert(s);
    if (s->state == TU_SINK_SUSPENDED || !(s->flags & TU_SINK_LATENCY))
        return 0;

    tu_usec_t usec = 0;
    // The thread writes through the pointer. Reading usec right after is correct because the send
    // waits for the handler.
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_GET_LATENCY, &usec,
                                   0, nullptr) == 0);
    return usec;
}

// May return TU_USEC_INVALID if no stream asks for a latency, so callers must not treat the result
// as a plain duration.
tu_usec_t tu_sink_get_requested_latency(tu_sink *s) {
    tu_assert(s);
    if (s->state == TU_SINK_SUSPENDED || !TU_SINK_IS_LINKED(s->state))
        return 0;

    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_GET_REQUESTED_LATENCY,
                                   &usec, 0, nullptr) == 0);
    return usec;
}

// Both ends are fetched in one message, so they belong to the same moment.
void tu_sink_get_latency_range(tu_sink *s, tu_usec_t *min_latency, tu_usec_t *max_latency) {
    tu_assert(s);
    tu_assert(min_latency && max_latency);
    if (TU_SINK_IS_LINKED(s->state)) {
        tu_usec_t r[2] = {0, 0};
        tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_GET_LATENCY_RANGE,
                                       r, 0, nullptr) == 0);
        *min_latency = r[0];
        *max_latency = r[1];
    } else {
        *min_latency = s->thread_info.min_latency;
        *max_latency = s->thread_info.max_latency;
    }
}

// This getter and the two after it read thread_info directly while the sink is not linked, and ask
// the thread otherwise.
tu_usec_t tu_sink_get_fixed_latency(tu_sink *s) {
    tu_assert(s);
    if (!TU_SINK_IS_LINKED(s->state))
        return s->thread_info.fixed_latency;
    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_GET_FIXED_LATENCY,
                                   &usec, 0, nullptr) == 0);
    return usec;
}

size_t tu_sink_get_max_rewind(tu_sink *s) {
    tu_assert(s);
    if (!TU_SINK_IS_LINKED(s->state))
        return s->thread_info.max_rewind;
    size_t r = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_GET_MAX_REWIND, &r, 0,
                                   nullptr) == 0);
    return r;
}

size_t tu_sink_get_max_request(tu_sink *s) {
    tu_assert(s);
    if (!TU_SINK_IS_LINKED(s->state))
        return s->thread_info.max_request;
    size_t r = 0;
    tu_assert_se(tu_asyncmsgq_send(s->asyncmsgq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_GET_MAX_REQUEST, &r, 0,
                                   nullptr) == 0);
    return r;
}

// Takes the streams off the sink so that they can go to another one. The queue is created if none
// is given, and must end in tu_sink_move_all_finish() or tu_sink_move_all_fail(), which free it.
tu_queue *tu_sink_move_all_start(tu_sink *s, tu_queue *q) {
    tu_assert(s);
    tu_assert(TU_SINK_IS_LINKED(s->state));

    if (!q)
        q = tu_queue_new();

    uint32_t idx;
    tu_sink_input *i, *n;
    for (i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, &idx)); i; i = n) {
        // Looked up before the move starts, because a stream that starts to move leaves this set.
        n = static_cast<tu_sink_input *>(tu_idxset_next(s->inputs, &idx));
        // A queued stream has no sink, so this reference is what keeps it alive until the move is
        // finished or given up.
        tu_sink_input_ref(i);
        if (tu_sink_input_start_move(i) >= 0)
            tu_queue_push(q, i);
        else
            tu_sink_input_unref(i);
    }
    return q;
}

// Puts the queued streams on s and frees the queue.
void tu_sink_move_all_finish(tu_sink *s, tu_queue *q, bool save) {
    tu_assert(s);
    tu_assert(TU_SINK_IS_LINKED(s->state));
    tu_assert(q);

    tu_sink_input *i;
    while ((i = static_cast<tu_sink_input *>(tu_queue_pop(q)))) {
        // A stream may have ended while it waited in the queue; it is then just released. One that
        // s doesn't take goes through the failed-move path.
        if (TU_SINK_INPUT_IS_LINKED(i->state) && tu_sink_input_finish_move(i, s, save) < 0)
            tu_sink_input_fail_move(i);
        tu_sink_input_unref(i);
    }
    tu_queue_free(q, nullptr);
}

// Used when there is no sink to go to: streams still linked are told that the move failed, and the
// queue is freed.
void tu_sink_move_all_fail(tu_queue *q) {
    tu_assert(q);

    tu_sink_input *i;
    while ((i = static_cast<tu_sink_input *>(tu_queue_pop(q)))) {
        if (TU_SINK_INPUT_IS_LINKED(i->state))
            tu_sink_input_fail_move(i);
        tu_sink_input_unref(i);
    }
    tu_queue_free(q, nullptr);
}

// --- I/O thread --------------------------------------------------------------------------------

int tu_sink_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    // The default handler. It runs in the I/O thread except for
    // TU_SINK_MESSAGE_UPDATE_VOLUME_AND_MUTE. For synchronous messages the main thread waits
    // meanwhile, so the main thread's fields can be read here.
    tu_sink *s = reinterpret_cast<tu_sink *>(o);

    switch ((tu_sink_message_t) code) {
        // New streams and streams arriving from another sink are treated alike.
        case TU_SINK_MESSAGE_ADD_INPUT:
        case TU_SINK_MESSAGE_FINISH_MOVE: {
            tu_sink_input *i = static_cast<tu_sink_input *>(userdata);
            // The map is keyed by stream index and holds its own reference, which remove_input()
            // releases.
            tu_hashmap_put(s->thread_info.inputs, TU_UINT32_TO_PTR(i->index), tu_sink_input_ref(i));
            tu_sink_input_attach_within_thread(i);
            tu_sink_invalidate_requested_latency(s, true);
            return 0;
        }

        case TU_SINK_MESSAGE_START_MOVE: {
            // What the device holds of the stream and has not played is taken back from the
            // device and given back to the stream, which plays it on its new sink: nothing is
            // lost and nothing heard twice. A device that can take it back at once does so while
            // the stream is still on it, so that the stream goes back by exactly what the device
            // took back; another one is measured and takes back as much on its next pass.
            tu_sink_input *i = static_cast<tu_sink_input *>(userdata);
            bool taken_back = false;
            // Direct taking back needs a module that offers it, a sink that isn't suspended and a
            // stream that is attached.
            if (s->rewind_now && s->thread_info.state != TU_SINK_SUSPENDED && i->thread_info.attached) {
                tu_sink_input_request_rewind(i, 0, true, false, false);
                // Counts as done only if the request has also been processed:
                // tu_sink_process_rewind() clears rewind_requested.
                taken_back = s->rewind_now(s) && !s->thread_info.rewind_requested;
                i->thread_info.rewrite_nbytes = 0;
            }
            if (!taken_back) {
                size_t held = 0;
                // Measured as latency in bytes, limited to max_rewind. For 16-bit stereo at 48,000
                // Hz, 20 ms are 3840 bytes; with max_rewind at 2048 the result is 2048. A
                // suspended sink holds nothing that can be taken back.
                if (s->thread_info.state != TU_SINK_SUSPENDED) {
                    tu_usec_t usec = tu_sink_get_latency_within_thread(s);
                    if (usec != TU_USEC_INVALID)
                        held = std::min(tu_usec_to_bytes(usec, &s->sample_spec), s->thread_info.max_rewind);
                }
                // The device and the stream must go back by the same amount, so the request and
                // the give-back use one value.
                if (held > 0)
                    tu_sink_request_rewind(s, held);
                tu_sink_input_give_back_within_thread(i, held);
            }
            // Comes last, since giving back needs the stream while it still belongs to this
            // thread.
            remove_input(s, i);
            return 0;
        }

        case TU_SINK_MESSAGE_REMOVE_INPUT: {
            // A stream that goes before the device played all of it (deleted, killed or flushed
            // away) is not heard any further: what the device holds of it is taken back and
            // rendered again without it. A stream that played out has nothing left there.
            tu_sink_input *i = static_cast<tu_sink_input *>(userdata);
            size_t back = 0;
            if (tu_sink_input_get_unplayed_within_thread(i) > 0) {
                // Back to what the device plays now, but not before the stream joined.
                const tu_usec_t usec = tu_sink_get_latency_within_thread(s);
                // Without the second limit the rewind would also redo audio from before the stream
                // joined. If the device holds 3840 bytes and the stream has been mixed for 1024,
                // only 1024 are taken back.
                if (usec != TU_USEC_INVALID)
                    back = (size_t) std::min<uint64_t>(tu_usec_to_bytes(usec, &s->sample_spec),
                                                       i->thread_info.mixed_since_attach);
            }
            // back has been worked out already, because this may release the stream. The rewind is
            // requested afterwards, so the new mix is made without it.
            remove_input(s, i);
            if (back > 0)
                tu_sink_request_rewind(s, back);
            return 0;
        }

        // Queues the hardware part first and then falls through to the software part, so the
        // quotient is taken from the volumes that are now in force.
        case TU_SINK_MESSAGE_SET_VOLUME_SYNCED:
            if (s->flags & TU_SINK_DEFERRED_VOLUME)
                volume_change_push(s);
            [[fallthrough]];

        case TU_SINK_MESSAGE_SET_SHARED_VOLUME:
        case TU_SINK_MESSAGE_SET_VOLUME: {
            // The streams' shares of the device's volume change with it, in the same message:
            // between two messages the sink could render at the new device volume and the old
            // shares (under flat volume a stream would be heard at a gain it never had).
            void *state = nullptr;
            tu_sink_input *i;
            while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
                tu_sink_input_update_soft_volume_within_thread(i);
            // Rendered audio has the old volume mixed in, so everything that can be taken back is
            // rendered again. An unchanged volume costs no rewind.
            if (!tu_cvolume_equal(&s->thread_info.soft_volume, &s->soft_volume)) {
                s->thread_info.soft_volume = s->soft_volume;
                tu_sink_request_rewind(s, (size_t) -1);
            }
            return 0;
        }

        case TU_SINK_MESSAGE_SET_MUTE:
            // As with the volume, audio already rendered is redone, so a mute doesn't wait until
            // the device has played its buffer.
            if (s->thread_info.soft_muted != s->muted) {
                s->thread_info.soft_muted = s->muted;
                tu_sink_request_rewind(s, (size_t) -1);
            }
            return 0;

        case TU_SINK_MESSAGE_UPDATE_VOLUME_AND_MUTE:
            // Posted by tu_sink_update_volume_and_mute() to the main thread, which runs this.
            tu_sink_get_volume(s, true);
            // Both getters may call into the module and post events, which is main-thread work.
            tu_sink_get_mute(s, true);
            return 0;

        // Accepted without doing anything, so that sending them to this handler is no error.
        case TU_SINK_MESSAGE_GET_VOLUME:
        case TU_SINK_MESSAGE_GET_MUTE:
        case TU_SINK_MESSAGE_SYNC_VOLUMES:
        case TU_SINK_MESSAGE_SET_PORT:
            return 0;

        // A device that adds no latency. A module with a real one must answer this message in its
        // own handler before passing others on to this one.
        case TU_SINK_MESSAGE_GET_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = 0;
            return 0;

        case TU_SINK_MESSAGE_GET_REQUESTED_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = tu_sink_get_requested_latency_within_thread(s);
            return 0;

        // The thread's copy changes here; set_state() updates the main thread's copy after this
        // returns.
        case TU_SINK_MESSAGE_SET_STATE: {
            const tu_sink_state_t state = static_cast<tu_sink_state_t>(TU_PTR_TO_INT(userdata));
            const bool suspend_change =
                (s->thread_info.state == TU_SINK_SUSPENDED) != (state == TU_SINK_SUSPENDED);
            s->thread_info.state = state;
            if (suspend_change) {
                // Nothing rendered before a suspension is ever taken back, nor heard: the
                // hardware volume due for it is written now.
                s->thread_info.rewind_requested = false;
                s->thread_info.rewind_nbytes = 0;
                if (s->thread_info.volume_changes) {
                    // The last entry is the newest volume, and the ones before it are outdated by
                    // it. It has to be read before the flush, which frees the entries.
                    s->thread_info.current_hw_volume = s->thread_info.volume_changes_tail->hw_volume;
                    tu_sink_volume_change_flush(s);
                    if (s->write_volume)
                        s->write_volume(s);
                }
            }
            return 0;
        }

        case TU_SINK_MESSAGE_ATTACH:
            tu_sink_attach_within_thread(s);
            return 0;

        case TU_SINK_MESSAGE_DETACH:
            tu_sink_detach_within_thread(s);
            return 0;

        // The array has the minimum first and the maximum second, as tu_sink_set_latency_range()
        // packs it.
        case TU_SINK_MESSAGE_SET_LATENCY_RANGE: {
            const tu_usec_t *r = static_cast<const tu_usec_t *>(userdata);
            tu_sink_set_latency_range_within_thread(s, r[0], r[1]);
            return 0;
        }

        case TU_SINK_MESSAGE_GET_LATENCY_RANGE: {
            tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
            r[0] = s->thread_info.min_latency;
            r[1] = s->thread_info.max_latency;
            return 0;
        }

        // Small values such as this latency and the byte limits below come in offset, so no
        // pointer is needed.
        case TU_SINK_MESSAGE_SET_FIXED_LATENCY:
            tu_sink_set_fixed_latency_within_thread(s, (tu_usec_t) offset);
            return 0;

        case TU_SINK_MESSAGE_GET_FIXED_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = s->thread_info.fixed_latency;
            return 0;

        case TU_SINK_MESSAGE_GET_MAX_REWIND:
            *static_cast<size_t *>(userdata) = s->thread_info.max_rewind;
            return 0;

        case TU_SINK_MESSAGE_GET_MAX_REQUEST:
            *static_cast<size_t *>(userdata) = s->thread_info.max_request;
            return 0;

        case TU_SINK_MESSAGE_SET_MAX_REWIND:
            tu_sink_set_max_rewind_within_thread(s, (size_t) offset);
            return 0;

        case TU_SINK_MESSAGE_SET_MAX_REQUEST:
            tu_sink_set_max_request_within_thread(s, (size_t) offset);
            return 0;

        // Not a message but the end marker; it is rejected like an unknown code.
        case TU_SINK_MESSAGE_MAX:
            break;
    }
    (void) chunk;
    // Tells the sender that nobody handled the message.
    return -1;
}

void tu_sink_render(tu_sink *s, size_t length, tu_memchunk *result) {
    // Renders up to length bytes and gives the caller a chunk with a reference to release. The
    // chunk may be shorter than asked, so callers must use result->length; tu_sink_render_full()
    // is for those who need it all.
    tu_assert(s);
    render_pass pass(s);
    tu_assert(result);
    tu_assert(TU_SINK_IS_LINKED(s->thread_info.state));

    const size_t block_size_max = tu_mempool_block_size_max(s->core->mempool);
    // Zero lets the sink choose: the largest pool block, rounded to whole frames.
    if (length == 0)
        length = tu_frame_align(block_size_max, &s->sample_spec);
    tu_assert(tu_frame_aligned(length, &s->sample_spec));
    // One block must hold the mix, so longer requests are cut to what the pool can give.
    length = std::min(length, tu_frame_align(block_size_max, &s->sample_spec));

    // A suspended sink gives silence and leaves its inputs where they are, so nothing of the
    // streams is lost.
    if (s->thread_info.state == TU_SINK_SUSPENDED) {
        tu_silence_memchunk_get(&s->core->silence_cache, s->core->mempool, result, &s->sample_spec,
                                length);
        return;
    }

    tu_mix_info info[MAX_MIX_CHANNELS];
    // May shorten length to the shortest chunk that the inputs offer.
    unsigned n = fill_mix_info(s, &length, info, MAX_MIX_CHANNELS);

    // With no inputs silence from the cache is used. It can be cut to length, but it may also be
    // shorter.
    if (n == 0) {
        tu_silence_memchunk_get(&s->core->silence_cache, s->core->mempool, result, &s->sample_spec,
                                length);
        result->length = std::min(result->length, length);
    } else if (n == 1 && tu_cvolume_channels_equal_to(&info[0].volume, TU_VOLUME_NORM) &&
               device_volume_is_norm(s)) {
        *result = info[0].chunk;
        // The caller needs a reference of its own, because inputs_drop() releases the one that
        // came from the peek.
        tu_memblock_ref(result->memblock);
        result->length = std::min(result->length, length);
    } else {
        result->memblock = tu_memblock_new(s->core->mempool, length);
        result->index = 0;
        void *ptr = tu_memblock_acquire(result->memblock);
        // Mixing applies the stream volumes together with the device's soft volume and mute in one
        // go.
        result->length = tu_mix(info, n, ptr, length, &s->sample_spec, &s->thread_info.soft_volume,
                                s->thread_info.soft_muted);
        tu_memblock_release(result->memblock);
    }

    // Inputs move on by what was really produced, not by what was asked, or audio would be
    // skipped.
    inputs_drop(s, info, n, result->length);
    monitor_post(s, result);
}

// Renders into memory the caller provides, such as a device buffer, and always writes there, even
// for a single input at normal volume. target->length is lowered to the amount written.
void tu_sink_render_into(tu_sink *s, tu_memchunk *target) {
    tu_assert(s);
    render_pass pass(s);
    tu_assert(target && target->memblock && target->length > 0);
    tu_assert(tu_frame_aligned(target->length, &s->sample_spec));

    // The whole target is silenced, with its length unchanged.
    if (s->thread_info.state == TU_SINK_SUSPENDED) {
        tu_silence_memchunk(target, &s->sample_spec);
        return;
    }

    size_t length = std::min(target->length, tu_frame_align(tu_mempool_block_size_max(s->core->mempool),
                                                           &s->sample_spec));
    tu_mix_info info[MAX_MIX_CHANNELS];
    unsigned n = fill_mix_info(s, &length, info, MAX_MIX_CHANNELS);

    // The chunk may begin in the middle of its block, so its index is added to the block's start.
    uint8_t *ptr = static_cast<uint8_t *>(tu_memblock_acquire(target->memblock)) + target->index;
    target->length = tu_mix(info, n, ptr, length, &s->sample_spec, &s->thread_info.soft_volume,
                            s->thread_info.soft_muted);
    tu_memblock_release(target->memblock);

    inputs_drop(s, info, n, target->length);
    monitor_post(s, target);
}

// Repeats tu_sink_render_into() until the target is full. With 8192 bytes wanted, passes of 4096,
// 3072 and 1024 would do it. target itself isn't changed.
void tu_sink_render_into_full(tu_sink *s, tu_memchunk *target) {
    tu_assert(s);
    render_pass pass(s);
    tu_assert(target && target->memblock && target->length > 0);

    size_t done = 0;
    while (done < target->length) {
        // A window on the part still missing. Its length comes back shortened, while the target's
        // stays for the loop condition.
        tu_memchunk part = *target;
        part.index += done;
        part.length -= done;
        tu_sink_render_into(s, &part);
        // A pass that adds nothing would make this loop run forever.
        tu_assert(part.length > 0);
        done += part.length;
    }
}

void tu_sink_render_full(tu_sink *s, size_t length, tu_memchunk *result) {
    // Returns exactly length bytes. If the first render covers them, its chunk goes out without a
    // copy.
    tu_assert(s);
    render_pass pass(s);
    tu_assert(result);
    tu_assert(length > 0);

    tu_sink_render(s, length, result);
    if (result->length < length) {
        // Mix the rest into a block of the whole length.
        tu_memchunk whole;
        // The first chunk can be shared with a stream or the silence cache, so it is copied to a
        // new block and not extended in place.
        whole.memblock = tu_memblock_new(s->core->mempool, length);
        whole.index = 0;
        whole.length = length;
        uint8_t *dst = static_cast<uint8_t *>(tu_memblock_acquire(whole.memblock));
        const uint8_t *src = static_cast<const uint8_t *>(tu_memblock_acquire(result->memblock));
        memcpy(dst, src + result->index, result->length);
        tu_memblock_release(result->memblock);
        tu_memblock_release(whole.memblock);

        tu_memchunk rest = whole;
        // rest shares the block of whole and starts where the copied part ends. It is set up
        // before the old block is released and takes no reference of its own.
        rest.index = result->length;
        rest.length = length - result->length;
        tu_memblock_unref(result->memblock);
        tu_sink_render_into_full(s, &rest);
        *result = whole;
    }
}

// Asks the device to take back nbytes of what was rendered; (size_t) -1 means as much as possible.
// This only records the request. The module later reports the amount it managed through
// tu_sink_process_rewind().
void tu_sink_request_rewind(tu_sink *s, size_t nbytes) {
    tu_assert(s);

    // While suspended nothing is being played, so there is nothing to take back.
    if (s->thread_info.state == TU_SINK_SUSPENDED)
        return;

    if (nbytes == (size_t) -1 || nbytes > s->thread_info.max_rewind)
        nbytes = s->thread_info.max_rewind;
    // A pending request that reaches at least as far covers this one. With 4096 bytes pending, a
    // request for 2048 is dropped, while one for 8192 replaces it and calls the module again.
    if (s->thread_info.rewind_requested && nbytes <= s->thread_info.rewind_nbytes)
        return;

    // Stored before the module is notified, so its callback finds the amount in place.
    s->thread_info.rewind_nbytes = nbytes;
    s->thread_info.rewind_requested = true;

    if (s->request_rewind)
        s->request_rewind(s);
}

// The module calls this with the amount the device really took back, which may be less than
// requested, even 0. The inputs then go back by the same amount and render again from there.
void tu_sink_process_rewind(tu_sink *s, size_t nbytes) {
    tu_assert(s);

    // The request is answered whatever the outcome. Clearing it before the early return keeps an
    // old one from blocking later requests.
    s->thread_info.rewind_nbytes = 0;
    s->thread_info.rewind_requested = false;

    if (s->thread_info.state == TU_SINK_SUSPENDED)
        return;

    nbytes = std::min(nbytes, s->thread_info.max_rewind);
    if (nbytes > 0)
        tu_log_debug("Processing rewind of %zu bytes", nbytes);

    void *state = nullptr;
    tu_sink_input *i;
    // Called for 0 bytes as well, so that inputs hear that the rewind they asked for has been
    // dealt with.
    while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
        tu_sink_input_process_rewind(i, nbytes);

    // The monitor already recorded what is now withdrawn, so it goes back by the same amount.
    if (nbytes > 0 && s->monitor_source && TU_SOURCE_IS_OPENED(s->monitor_source->thread_info.state))
        tu_source_process_rewind(s->monitor_source, nbytes);
}

// The minimum over the inputs is cached, since it is asked far more often than it changes.
// tu_sink_invalidate_requested_latency() drops the cached value.
tu_usec_t tu_sink_get_requested_latency_within_thread(tu_sink *s) {
    tu_assert(s);
    if (s->thread_info.requested_latency_valid)
        return s->thread_info.requested_latency;

    tu_usec_t r = compute_requested_latency(s);
    // Kept only while linked; before that each call works it out afresh.
    if (TU_SINK_IS_LINKED(s->thread_info.state)) {
        s->thread_info.requested_latency = r;
        s->thread_info.requested_latency_valid = true;
    }
    return r;
}

// Calls the message handler directly, because this already is the I/O thread. Going through the
// function pointer reaches a module's own handler, which knows the device's latency.
tu_usec_t tu_sink_get_latency_within_thread(tu_sink *s) {
    tu_assert(s);
    if (s->thread_info.state == TU_SINK_SUSPENDED || !(s->flags & TU_SINK_LATENCY))
        return 0;
    tu_usec_t usec = 0;
    if (s->parent.process_msg(&s->parent, TU_SINK_MESSAGE_GET_LATENCY, &usec, 0, nullptr) < 0)
        return TU_USEC_INVALID;
    return usec;
}

// Drops the cached minimum and tells the module and the streams. Pass dynamic as true when
// streams' requests changed, which a sink with fixed latency doesn't care about; range and
// fixed-latency changes pass false and are handled for both kinds.
void tu_sink_invalidate_requested_latency(tu_sink *s, bool dynamic) {
    tu_assert(s);
    if (!(s->flags & TU_SINK_DYNAMIC_LATENCY) && dynamic)
        return;

    // Cleared before the callbacks, so a module that asks for the latency from its callback gets a
    // new result.
    s->thread_info.requested_latency_valid = false;

    if (TU_SINK_IS_LINKED(s->thread_info.state)) {
        if (s->update_requested_latency)
            s->update_requested_latency(s);

        void *state = nullptr;
        tu_sink_input *i;
        while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
            if (i->update_sink_requested_latency)
                i->update_sink_requested_latency(i);
    }
}

// Inputs are told because they must keep enough history to go back that far, and the monitor
// because it rewinds along with the sink. An unchanged value stops here.
void tu_sink_set_max_rewind_within_thread(tu_sink *s, size_t max_rewind) {
    tu_assert(s);
    if (max_rewind == s->thread_info.max_rewind)
        return;
    s->thread_info.max_rewind = max_rewind;

    if (TU_SINK_IS_LINKED(s->thread_info.state)) {
        void *state = nullptr;
        tu_sink_input *i;
        while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
            tu_sink_input_update_max_rewind(i, max_rewind);
    }
    if (s->monitor_source)
        tu_source_set_max_rewind_within_thread(s->monitor_source, max_rewind);
}

// Affects the inputs alone. The monitor isn't told, since this is about how much the device takes
// from the streams.
void tu_sink_set_max_request_within_thread(tu_sink *s, size_t max_request) {
    tu_assert(s);
    if (max_request == s->thread_info.max_request)
        return;
    s->thread_info.max_request = max_request;

    if (TU_SINK_IS_LINKED(s->thread_info.state)) {
        void *state = nullptr;
        tu_sink_input *i;
        while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
            tu_sink_input_update_max_request(i, max_request);
    }
}

// Both ends must already be valid here; the defaults for zero are filled in by
// tu_sink_set_latency_range().
void tu_sink_set_latency_range_within_thread(tu_sink *s, tu_usec_t min_latency, tu_usec_t max_latency) {
    tu_assert(s);
    tu_assert(min_latency <= max_latency);

    s->thread_info.min_latency = min_latency;
    s->thread_info.max_latency = max_latency;

    if (TU_SINK_IS_LINKED(s->thread_info.state)) {
        void *state = nullptr;
        tu_sink_input *i;
        while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
            if (i->update_sink_latency_range)
                i->update_sink_latency_range(i);
    }
    // The range clamps the requested latency, so the cached value is outdated for fixed and
    // dynamic sinks alike.
    tu_sink_invalidate_requested_latency(s, false);
    if (s->monitor_source)
        tu_source_set_latency_range_within_thread(s->monitor_source, min_latency, max_latency);
}

// Ignored for dynamic sinks, whose value stays 0. Otherwise inputs, cache and monitor are updated
// in that order.
void tu_sink_set_fixed_latency_within_thread(tu_sink *s, tu_usec_t latency) {
    tu_assert(s);
    if (s->flags & TU_SINK_DYNAMIC_LATENCY)
        return;

    s->thread_info.fixed_latency = latency;

    if (TU_SINK_IS_LINKED(s->thread_info.state)) {
        void *state = nullptr;
        tu_sink_input *i;
        while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
            if (i->update_sink_fixed_latency)
                i->update_sink_fixed_latency(i);
    }
    tu_sink_invalidate_requested_latency(s, false);
    if (s->monitor_source)
        tu_source_set_fixed_latency_within_thread(s->monitor_source, latency);
}

// Tells the streams, then the monitor, that the sink now belongs to this thread's poll loop, so
// they can set up what they need there.
void tu_sink_attach_within_thread(tu_sink *s) {
    tu_assert(s);
    void *state = nullptr;
    tu_sink_input *i;
    while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
        if (i->attach)
            i->attach(i);
    if (s->monitor_source)
        tu_source_attach_within_thread(s->monitor_source);
}

// Counterpart of the attach, to be called before the sink leaves its thread or poll loop. The
// streams stay in the map and can be attached again.
void tu_sink_detach_within_thread(tu_sink *s) {
    tu_assert(s);
    void *state = nullptr;
    tu_sink_input *i;
    while ((i = static_cast<tu_sink_input *>(tu_hashmap_iterate(s->thread_info.inputs, &state, nullptr))))
        if (i->detach)
            i->detach(i);
    if (s->monitor_source)
        tu_source_detach_within_thread(s->monitor_source);
}

// --- formats, rates and deferred volume ---------------------------------------------------------

tu_idxset *tu_sink_get_formats(tu_sink *s) {
    // The caller owns the returned set and its entries and frees both, as tu_sink_check_formats()
    // does.
    tu_assert(s);
    if (s->get_formats)
        return s->get_formats(s);

    // A sink that says nothing plays PCM of any kind.
    tu_idxset *ret = tu_idxset_new(nullptr, nullptr);
    tu_format_info *f = tu_format_info_new();
    f->encoding = TU_ENCODING_PCM;
    tu_idxset_put(ret, f, nullptr);
    return ret;
}

// A sink without the callback has a fixed list of formats and reports false.
bool tu_sink_set_formats(tu_sink *s, tu_idxset *formats) {
    tu_assert(s);
    tu_assert(formats);
    return s->set_formats && s->set_formats(s, formats);
}

// Picks the formats from in that the sink can play, in the order given. The result holds copies,
// so it stays valid after in is freed, and the caller must free it. A null or empty input gives an
// empty set, not null.
tu_idxset *tu_sink_check_formats(tu_sink *s, tu_idxset *in) {
    tu_assert(s);

    tu_idxset *out = tu_idxset_new(nullptr, nullptr);
    if (!in || tu_idxset_isempty(in))
        return out;

    tu_idxset *mine = tu_sink_get_formats(s);
    uint32_t i, j;
    for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(in, &i)); f;
         f = static_cast<tu_format_info *>(tu_idxset_next(in, &i)))
        for (auto *g = static_cast<tu_format_info *>(tu_idxset_first(mine, &j)); g;
             g = static_cast<tu_format_info *>(tu_idxset_next(mine, &j)))
            if (tu_format_info_is_compatible(f, g)) {
                tu_idxset_put(out, tu_format_info_copy(f), nullptr);
                // One match is enough; going on could add the same format several times.
                break;
            }
    tu_idxset_free(mine, tu_format_info_free2, nullptr);
    return out;
}

// Passthrough data can't be mixed, so only a sink with exactly one stream qualifies: either that
// stream is flagged for it or its format isn't PCM.
bool tu_sink_is_passthrough(tu_sink *s) {
    tu_assert(s);
    if (tu_sink_linked_by(s) != 1)
        return false;
    auto *i = static_cast<tu_sink_input *>(tu_idxset_first(s->inputs, nullptr));
    return i && ((i->flags & TU_SINK_INPUT_PASSTHROUGH) || (i->format && !tu_format_info_is_pcm(i->format)));
}

bool tu_sink_update_rate(tu_sink *s, uint32_t rate, bool passthrough) {
    // True means that the sink runs at the rate chosen for the stream, which without passthrough
    // need not be the rate asked for: it may be the default or alternate one of the same family.
    tu_assert(s);

    // Only a sink that nothing plays on changes its rate: the streams' converters are made for
    // the rate they found.
    if (!s->update_rate || tu_sink_linked_by(s) > 0 || s->state == TU_SINK_RUNNING ||
        (s->monitor_source && tu_source_linked_by(s->monitor_source) > 0))
        return false;

    uint32_t want = rate;
    if (!passthrough) {
        // Without passthrough the sink runs at its default or its alternate rate: the one of the
        // same family (multiples of 4 kHz, or of 11.025 kHz) as the stream's.
        const uint32_t def = s->default_sample_rate, alt = s->alternate_sample_rate;
        // With a default of 44,100 and an alternate of 48,000, a stream at 96,000 divides by 4000
        // as 48,000 does and gets the alternate; one at 88,200 doesn't, just like 44,100, and gets
        // the default. An alternate of 0 means that there is none.
        if (rate == def || alt == 0)
            want = def;
        else if (rate == alt)
            want = alt;
        else
            want = ((rate % 4000 == 0) == (def % 4000 == 0)) ? def : alt;
    }
    // Already at the right rate: success without closing the device.
    if (want == s->sample_spec.rate)
        return true;

    // The I/O thread reads the sample format and rate whenever it renders, and an idle sink
    // renders too: the rate changes only while the sink is suspended. An idle sink is closed for
    // the switch and opened again at the new rate; the device is asked only while it is closed.
    const bool reopen = TU_SINK_IS_OPENED(s->state);
    // Goes through set_state() and not tu_sink_suspend(), so no suspend cause is recorded for the
    // switch.
    if (reopen && set_state(s, TU_SINK_SUSPENDED) < 0)
        return false;

    const bool taken = s->update_rate(s, want);
    if (taken) {
        // Stored while the sink is still closed, and for the monitor too, since it records the
        // sink's samples unchanged.
        s->sample_spec.rate = want;
        if (s->monitor_source)
            s->monitor_source->sample_spec.rate = want;
        tu_log_info("Changed sampling rate of sink %s to %u", s->name, want);
    }

    if (reopen && !s->suspend_cause)
        set_state(s, opened_state(s));
    return taken;
}

// The I/O thread calls this to write hardware volumes whose time has come. True means that one was
// written. usec_to_next says how long to wait for the next; 0 means that nothing is queued.
bool tu_sink_volume_change_apply(tu_sink *s, tu_usec_t *usec_to_next) {
    tu_assert(s);

    if (usec_to_next)
        *usec_to_next = 0;
    if (!(s->flags & TU_SINK_DEFERRED_VOLUME) || !s->write_volume || !s->thread_info.volume_changes)
        return false;

    const tu_usec_t now = tu_rtclock_now();
    bool due = false;
    tu_sink_volume_change *c;
    // Several due changes end in a single write of the newest. With entries due at 100, 150 and
    // 400 and now at 200, two are removed, the second is written, and the next is due in 200.
    while ((c = s->thread_info.volume_changes) && c->at <= now) {
        s->thread_info.current_hw_volume = c->hw_volume;
        s->thread_info.volume_changes = c->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(volume_changes), c) < 0)
            tu_xfree(c);
        due = true;
    }
    // The tail pointed at an entry that was just given back, so it must be cleared along with the
    // list.
    if (!s->thread_info.volume_changes)
        s->thread_info.volume_changes_tail = nullptr;

    // The callback takes the volume from thread_info.current_hw_volume, which the loop has set.
    if (due)
        s->write_volume(s);
    if (s->thread_info.volume_changes && usec_to_next)
        *usec_to_next = s->thread_info.volume_changes->at - now;
    return due;
}

// Discards the waiting changes without writing them. A caller that needs the newest one on the
// device must copy it first, as the TU_SINK_MESSAGE_SET_STATE handler does.
void tu_sink_volume_change_flush(tu_sink *s) {
    tu_assert(s);
    tu_sink_volume_change *c;
    while ((c = s->thread_info.volume_changes)) {
        s->thread_info.volume_changes = c->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(volume_changes), c) < 0)
            tu_xfree(c);
    }
    s->thread_info.volume_changes_tail = nullptr;
}

// For the I/O thread when the device reports a change. Reading volume and mute is left to the main
// thread, so this posts a message to it and returns without waiting. It depends on the calling
// thread's message queues being set up.
void tu_sink_update_volume_and_mute(tu_sink *s) {
    tu_assert(s);
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(s), TU_SINK_MESSAGE_UPDATE_VOLUME_AND_MUTE, nullptr,
                      0, nullptr, nullptr);
}
