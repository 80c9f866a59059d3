#include "core/sink-input.h"

#include <string.h>

#include <algorithm>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "audio/sample-util.h"
#include "core/client.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/namereg.h"
#include "runtime/log.h"
#include "runtime/macros.h"

TU_CLASS_DEFINE(tu_sink_input, tu_msgobject);

// The render queue never holds more than this: what the sink may take back plus one mix pass.
#define RENDER_QUEUE_MAXLENGTH (32 * 1024 * 1024)
// Pieces shorter than this are gathered into shared blocks in the render queue, which keeps the
// sink's whole rewind history: a stream that is mixed in little pieces would hold thousands of
// blocks there otherwise.
#define RENDER_GATHER_BELOW 4096

namespace {

void post_event(tu_sink_input *i, unsigned kind) {
    tu_subscription_post(i->core,
                         static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SINK_INPUT | kind),
                         i->index);
}

void sink_input_free(tu_object *o) {
    tu_sink_input *i = reinterpret_cast<tu_sink_input *>(o);

    if (TU_SINK_INPUT_IS_LINKED(i->state))
        tu_sink_input_unlink(i);

    tu_log_info("Freeing input %u \"%s\"", i->index,
                i->proplist && tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME)
                    ? tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME)
                    : "");

    if (i->thread_info.render_memblockq)
        tu_memblockq_free(i->thread_info.render_memblockq);
    if (i->thread_info.render_gather.memblock)
        tu_memblock_unref(i->thread_info.render_gather.memblock);
    if (i->thread_info.resampler)
        tu_resampler_free(i->thread_info.resampler);
    if (i->thread_info.direct_outputs)
        tu_hashmap_free(i->thread_info.direct_outputs, nullptr, nullptr);
    if (i->format)
        tu_format_info_free(i->format);
    if (i->proplist)
        tu_proplist_free(i->proplist);
    tu_xfree(i->driver);
    tu_core *c = i->core;
    tu_xfree(i);

    // The stream's memory has just been given back; when it was the last stream, hand what is
    // now idle back to the system.
    tu_core_maybe_vacuum_soon(c);
}

// The volume the mixer applies, in the sink's channels: the stream's soft volume moved onto the
// sink's channel map, then the factor given in the sink's map.
void compute_thread_volume(tu_sink_input *i, tu_cvolume *out) {
    *out = i->soft_volume;
    tu_cvolume_remap(out, &i->channel_map, &i->sink->channel_map);
    tu_sw_cvolume_multiply(out, out, &i->volume_factor_sink);
}

void update_soft_volume(tu_sink_input *i) {
    tu_sw_cvolume_multiply(&i->soft_volume, &i->volume, &i->volume_factor);
}

// Stream bytes for sink bytes, and back.
size_t to_stream_bytes(tu_sink_input *i, size_t sink_bytes) {
    if (sink_bytes == (size_t) -1)
        return sink_bytes;
    return i->thread_info.resampler ? tu_resampler_request(i->thread_info.resampler, sink_bytes)
                                    : sink_bytes;
}

size_t to_sink_bytes(tu_sink_input *i, size_t stream_bytes) {
    if (stream_bytes == (size_t) -1)
        return stream_bytes;
    return i->thread_info.resampler ? tu_resampler_result(i->thread_info.resampler, stream_bytes)
                                    : stream_bytes;
}

// Called from the I/O thread: the render queue's read index goes back by what the sink takes
// back. Within the queue's history that is what was mixed; beyond it (beyond_history) the queue
// gives silence, as the stream gave nothing there that it still holds. Returns how far it went.
size_t rewind_render_queue(tu_sink_input *i, size_t nbytes, bool beyond_history) {
    const size_t held = std::min(nbytes, i->thread_info.render_history);
    const size_t back = beyond_history ? nbytes : held;
    if (back > 0) {
        tu_memblockq_rewind(i->thread_info.render_memblockq, back);
        i->thread_info.render_history -= held;
        i->thread_info.mixed_since_attach -= std::min<uint64_t>(back, i->thread_info.mixed_since_attach);
    }
    return back;
}

// Called from the I/O thread: the render queue keeps at most max_rewind bytes behind its read
// index from now on.
void set_render_max_rewind(tu_sink_input *i, size_t nbytes) {
    tu_memblockq_set_maxrewind(i->thread_info.render_memblockq, nbytes);
    i->thread_info.render_history =
        std::min(i->thread_info.render_history, tu_memblockq_get_maxrewind(i->thread_info.render_memblockq));
}

// Called from the I/O thread: everything rendered ahead is dropped; with rewrite the stream goes
// back by as much of it as it gave, and gives that again. The silence made up since the stream ran
// dry lies at the end of what is ahead (it is put there only when the queue is empty) and was not
// the stream's: it goes without being given back, and what of it was mixed already stays counted.
void drop_rendered(tu_sink_input *i, bool rewrite) {
    tu_memblockq *rq = i->thread_info.render_memblockq;
    const size_t ahead = tu_memblockq_get_length(rq);

    size_t given = ahead;
    const uint64_t silence = i->thread_info.underrun_for;
    if (silence == (uint64_t) -1)
        given = 0;
    else if (silence > 0) {
        given = ahead - (size_t) std::min<uint64_t>(ahead, silence);
        i->thread_info.underrun_for = given > 0 ? 0 : silence - std::min<uint64_t>(silence, ahead);
    }

    tu_memblockq_flush_write(rq, true);
    if (i->thread_info.resampler)
        tu_resampler_reset(i->thread_info.resampler);

    if (i->process_rewind)
        i->process_rewind(i, rewrite ? to_stream_bytes(i, given) : 0);
}

// Called from the I/O thread while the sink is suspended: the pending rewrite, flush or cut of
// silence is done on the render queue at once, as a rewind of nothing would. The stream's place
// against the sink is left as it was: the first real rewind after the resume still anchors it.
void settle_while_suspended(tu_sink_input *i) {
    const bool anchored = i->thread_info.render_anchored;
    tu_sink_input_process_rewind(i, 0);
    i->thread_info.render_anchored = anchored;
}

} // namespace

// --- creation record ---------------------------------------------------------------------------

tu_sink_input_new_data *tu_sink_input_new_data_init(tu_sink_input_new_data *data) {
    tu_assert(data);

    memset(data, 0, sizeof(*data));
    data->resample_method = TU_RESAMPLER_INVALID;
    data->proplist = tu_proplist_new();
    data->volume_writable = true;
    tu_sample_spec_init(&data->sample_spec);
    tu_channel_map_init(&data->channel_map);
    tu_cvolume_init(&data->volume);
    tu_cvolume_init(&data->volume_factor);
    tu_cvolume_init(&data->volume_factor_sink);
    return data;
}

bool tu_sink_input_new_data_set_sink(tu_sink_input_new_data *data, tu_sink *s, bool save) {
    tu_assert(data);
    tu_assert(s);

    // With formats offered, the sink must take one of them; without, the stream is PCM, which
    // every sink takes.
    if (data->req_formats) {
        tu_idxset *nego = tu_sink_check_formats(s, data->req_formats);
        if (tu_idxset_isempty(nego)) {
            tu_idxset_free(nego, tu_format_info_free2, nullptr);
            return false;
        }
        if (data->nego_formats)
            tu_idxset_free(data->nego_formats, tu_format_info_free2, nullptr);
        data->nego_formats = nego;
    }
    data->sink = s;
    data->save_sink = save;
    return true;
}

bool tu_sink_input_new_data_set_formats(tu_sink_input_new_data *data, tu_idxset *formats) {
    tu_assert(data);
    tu_assert(formats);

    if (data->req_formats)
        tu_idxset_free(data->req_formats, tu_format_info_free2, nullptr);
    data->req_formats = formats;

    if (data->sink)
        return tu_sink_input_new_data_set_sink(data, data->sink, data->save_sink);
    return true;
}

void tu_sink_input_new_data_set_sample_spec(tu_sink_input_new_data *data, const tu_sample_spec *spec) {
    tu_assert(data);
    if ((data->sample_spec_is_set = !!spec))
        data->sample_spec = *spec;
}

void tu_sink_input_new_data_set_channel_map(tu_sink_input_new_data *data, const tu_channel_map *map) {
    tu_assert(data);
    if ((data->channel_map_is_set = !!map))
        data->channel_map = *map;
}

void tu_sink_input_new_data_set_volume(tu_sink_input_new_data *data, const tu_cvolume *volume) {
    tu_assert(data);
    if ((data->volume_is_set = !!volume))
        data->volume = *volume;
}

void tu_sink_input_new_data_set_muted(tu_sink_input_new_data *data, bool mute) {
    tu_assert(data);
    data->muted_is_set = true;
    data->muted = mute;
}

void tu_sink_input_new_data_apply_volume_factor(tu_sink_input_new_data *data, const tu_cvolume *f) {
    tu_assert(data);
    tu_assert(f);
    if (data->volume_factor_is_set)
        tu_sw_cvolume_multiply(&data->volume_factor, &data->volume_factor, f);
    else {
        data->volume_factor_is_set = true;
        data->volume_factor = *f;
    }
}

void tu_sink_input_new_data_apply_volume_factor_sink(tu_sink_input_new_data *data, const tu_cvolume *f) {
    tu_assert(data);
    tu_assert(f);
    if (data->volume_factor_sink_is_set)
        tu_sw_cvolume_multiply(&data->volume_factor_sink, &data->volume_factor_sink, f);
    else {
        data->volume_factor_sink_is_set = true;
        data->volume_factor_sink = *f;
    }
}

bool tu_sink_input_new_data_is_passthrough(tu_sink_input_new_data *data) {
    tu_assert(data);
    return (data->format && data->format->encoding != TU_ENCODING_PCM) ||
           (data->flags & TU_SINK_INPUT_PASSTHROUGH);
}

void tu_sink_input_new_data_done(tu_sink_input_new_data *data) {
    tu_assert(data);
    if (data->req_formats)
        tu_idxset_free(data->req_formats, tu_format_info_free2, nullptr);
    if (data->nego_formats)
        tu_idxset_free(data->nego_formats, tu_format_info_free2, nullptr);
    if (data->format)
        tu_format_info_free(data->format);
    if (data->proplist)
        tu_proplist_free(data->proplist);
}

// --- main thread -------------------------------------------------------------------------------

int tu_sink_input_new(tu_sink_input **_i, tu_core *core, tu_sink_input_new_data *data) {
    tu_assert(_i);
    tu_assert(core);
    tu_assert(data);

    *_i = nullptr;

    if (!data->sink) {
        tu_sink *s = static_cast<tu_sink *>(tu_namereg_get(core, nullptr, TU_NAMEREG_SINK));
        if (!s)
            return -TU_ERR_NOENTITY;
        tu_sink_input_new_data_set_sink(data, s, false);
    }

    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SINK_INPUT_NEW], data) < 0)
        return -TU_ERR_NOTSUPPORTED;

    tu_sink *sink = data->sink;
    if (!sink || !TU_SINK_IS_LINKED(sink->state))
        return -TU_ERR_BADSTATE;

    // The negotiated format: the first the stream offers that the sink takes.
    if (data->req_formats) {
        if (!data->nego_formats && !tu_sink_input_new_data_set_sink(data, sink, data->save_sink))
            return -TU_ERR_NOTSUPPORTED;
        if (!data->format) {
            auto *f = static_cast<tu_format_info *>(tu_idxset_first(data->nego_formats, nullptr));
            data->format = tu_format_info_copy(f);
        }
        if (tu_format_info_is_pcm(data->format)) {
            tu_sample_spec ss = sink->sample_spec;
            tu_channel_map map = sink->channel_map;
            // A format that leaves the sample format, rate or channels open keeps what was given, or the sink's.
            if (tu_format_info_to_sample_spec(data->format, &ss, &map) >= 0 && !data->sample_spec_is_set) {
                data->sample_spec = ss;
                data->sample_spec_is_set = true;
            }
        } else {
            // Passthrough audio goes to the device untouched, in its format.
            data->flags = static_cast<tu_sink_input_flags_t>(data->flags | TU_SINK_INPUT_PASSTHROUGH);
            data->sample_spec = sink->sample_spec;
            data->sample_spec_is_set = true;
            data->channel_map = sink->channel_map;
            data->channel_map_is_set = true;
        }
    }

    if (!data->sample_spec_is_set)
        data->sample_spec = sink->sample_spec;
    if (!tu_sample_spec_valid(&data->sample_spec))
        return -TU_ERR_INVALID;

    if (data->flags & TU_SINK_INPUT_FIX_FORMAT)
        data->sample_spec.format = sink->sample_spec.format;
    if (data->flags & TU_SINK_INPUT_FIX_RATE)
        data->sample_spec.rate = sink->sample_spec.rate;
    if (data->flags & TU_SINK_INPUT_FIX_CHANNELS) {
        data->sample_spec.channels = sink->sample_spec.channels;
        data->channel_map = sink->channel_map;
        data->channel_map_is_set = true;
    }

    if (!data->channel_map_is_set) {
        if (data->sample_spec.channels == sink->channel_map.channels)
            data->channel_map = sink->channel_map;
        else if (!tu_channel_map_init_extend(&data->channel_map, data->sample_spec.channels,
                                             TU_CHANNEL_MAP_DEFAULT))
            return -TU_ERR_INVALID;
        data->channel_map_is_set = true;
    }
    if (!tu_channel_map_compatible(&data->channel_map, &data->sample_spec))
        return -TU_ERR_INVALID;

    if (!data->volume_is_set) {
        tu_cvolume_set(&data->volume, data->sample_spec.channels, TU_VOLUME_NORM);
        data->volume_is_set = true;
        data->save_volume = false;
    }
    if (!tu_cvolume_compatible(&data->volume, &data->sample_spec))
        return -TU_ERR_INVALID;

    if (!data->volume_factor_is_set)
        tu_cvolume_set(&data->volume_factor, data->sample_spec.channels, TU_VOLUME_NORM);
    if (!tu_cvolume_compatible(&data->volume_factor, &data->sample_spec))
        return -TU_ERR_INVALID;

    if (!data->volume_factor_sink_is_set)
        tu_cvolume_set(&data->volume_factor_sink, sink->sample_spec.channels, TU_VOLUME_NORM);
    if (!tu_cvolume_compatible(&data->volume_factor_sink, &sink->sample_spec))
        return -TU_ERR_INVALID;

    if (!data->muted_is_set)
        data->muted = false;

    if (sink->state == TU_SINK_SUSPENDED &&
        (data->flags & (TU_SINK_INPUT_NO_CREATE_ON_SUSPEND | TU_SINK_INPUT_KILL_ON_SUSPEND))) {
        tu_log_warn("Failed to create sink input: sink is suspended.");
        return -TU_ERR_BADSTATE;
    }

    if (tu_idxset_size(sink->inputs) >= 32) {
        tu_log_warn("Failed to create sink input: too many inputs per sink.");
        return -TU_ERR_TOOLARGE;
    }

    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SINK_INPUT_FIXATE], data) < 0)
        return -TU_ERR_NOTSUPPORTED;

    if (data->resample_method == TU_RESAMPLER_INVALID)
        data->resample_method = core->resample_method;

    // A sink with a second rate may switch to the stream's family of rates while nothing plays.
    if (!(data->flags & TU_SINK_INPUT_VARIABLE_RATE) && data->sample_spec.rate != sink->sample_spec.rate)
        tu_sink_update_rate(sink, data->sample_spec.rate, tu_sink_input_new_data_is_passthrough(data));

    tu_resampler *resampler = nullptr;
    if (!tu_sample_spec_equal(&data->sample_spec, &sink->sample_spec) ||
        !tu_channel_map_equal(&data->channel_map, &sink->channel_map)) {
        unsigned rflags = ((data->flags & TU_SINK_INPUT_VARIABLE_RATE) ? TU_RESAMPLER_VARIABLE_RATE : 0) |
                          ((data->flags & TU_SINK_INPUT_NO_REMAP) ? TU_RESAMPLER_NO_REMAP : 0) |
                          ((core->disable_remixing || (data->flags & TU_SINK_INPUT_NO_REMIX))
                               ? TU_RESAMPLER_NO_REMIX
                               : 0) |
                          (core->disable_lfe_remixing ? TU_RESAMPLER_NO_LFE : 0);
        resampler = tu_resampler_new(core->mempool, &data->sample_spec, &data->channel_map,
                                     &sink->sample_spec, &sink->channel_map, data->resample_method,
                                     static_cast<tu_resample_flags_t>(rflags));
        if (!resampler) {
            tu_log_warn("Unsupported resampling operation.");
            return -TU_ERR_NOTSUPPORTED;
        }
    }

    tu_sink_input *i = tu_msgobject_new(tu_sink_input);
    memset(reinterpret_cast<char *>(i) + sizeof(tu_msgobject), 0, sizeof(*i) - sizeof(tu_msgobject));
    i->parent.parent.free = sink_input_free;
    i->parent.process_msg = tu_sink_input_process_msg;

    i->core = core;
    i->state = TU_SINK_INPUT_INIT;
    i->flags = data->flags;
    i->proplist = tu_proplist_copy(data->proplist);
    i->driver = tu_xstrdup(data->driver);
    i->module = data->module;
    i->client = data->client;
    i->sink = sink;
    i->origin_sink = data->origin_sink;
    i->requested_resample_method = data->resample_method;
    i->actual_resample_method = resampler ? tu_resampler_get_method(resampler) : TU_RESAMPLER_INVALID;
    i->sample_spec = data->sample_spec;
    i->channel_map = data->channel_map;
    i->format = data->format;
    data->format = nullptr;

    i->volume = data->volume;
    if (!data->volume_is_absolute && (sink->flags & TU_SINK_FLAT_VOLUME)) {
        tu_cvolume reference = sink->reference_volume;
        tu_cvolume_remap(&reference, &sink->channel_map, &data->channel_map);
        tu_sw_cvolume_multiply(&i->volume, &i->volume, &reference);
    }
    i->volume_factor = data->volume_factor;
    i->volume_factor_sink = data->volume_factor_sink;
    tu_cvolume_set(&i->reference_ratio, i->sample_spec.channels, TU_VOLUME_NORM);
    i->real_ratio = i->reference_ratio;
    update_soft_volume(i);
    i->muted = data->muted;
    i->volume_writable = data->volume_writable;
    i->save_sink = data->save_sink;
    i->save_volume = data->save_volume;
    i->save_muted = data->save_muted;

    i->thread_info.state = TU_SINK_INPUT_INIT;
    i->thread_info.sample_spec = i->sample_spec;
    i->thread_info.resampler = resampler;
    compute_thread_volume(i, &i->thread_info.soft_volume);
    i->thread_info.muted = i->muted;
    i->thread_info.requested_sink_latency = TU_USEC_INVALID;
    i->thread_info.direct_outputs = tu_hashmap_new(tu_idxset_trivial_hash_func, tu_idxset_trivial_compare_func);

    tu_memchunk silence;
    tu_silence_memchunk_get(&core->silence_cache, core->mempool, &silence, &sink->sample_spec, 0);
    tu_memchunk_reset(&i->thread_info.render_gather);
    i->thread_info.render_memblockq =
        tu_memblockq_new("sink input render_memblockq", 0, RENDER_QUEUE_MAXLENGTH, 0, &sink->sample_spec,
                         0, 1, 0, &silence);
    tu_memblock_unref(silence.memblock);

    tu_assert_se(tu_idxset_put(core->sink_inputs, i, &i->index) == 0);
    tu_assert_se(tu_idxset_put(sink->inputs, tu_sink_input_ref(i), nullptr) == 0);
    if (i->client)
        tu_assert_se(tu_idxset_put(i->client->sink_inputs, i, nullptr) >= 0);

    char st[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    const char *media = tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME);
    tu_log_info("Created input %u \"%s\" on %s with sample spec %s and channel map %s", i->index,
                media ? media : "(null)", sink->name,
                tu_sample_spec_snprint(st, sizeof(st), &i->sample_spec),
                tu_channel_map_snprint(cm, sizeof(cm), &i->channel_map));

    *_i = i;
    return 0;
}

void tu_sink_input_put(tu_sink_input *i) {
    tu_assert(i);
    tu_assert(i->state == TU_SINK_INPUT_INIT);
    tu_assert(i->pop);
    tu_assert(i->kill);

    const tu_sink_input_state_t state =
        (i->flags & TU_SINK_INPUT_START_CORKED) ? TU_SINK_INPUT_CORKED : TU_SINK_INPUT_RUNNING;

    // The state is the main thread's before the thread is told; the thread takes it over when it
    // attaches the stream.
    i->state = state;
    if (state == TU_SINK_INPUT_CORKED)
        i->sink->n_corked++;

    tu_sink_update_stream_volumes(i->sink);
    compute_thread_volume(i, &i->thread_info.soft_volume);

    tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i->sink), TU_SINK_MESSAGE_ADD_INPUT,
                                   i, 0, nullptr) == 0);

    post_event(i, TU_SUBSCRIPTION_EVENT_NEW);
    tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_PUT], i);

    tu_sink_update_state(i->sink);
}

void tu_sink_input_unlink(tu_sink_input *i) {
    tu_assert(i);

    if (i->state == TU_SINK_INPUT_UNLINKED)
        return;

    // Keep the stream alive while the sink's reference goes.
    tu_sink_input_ref(i);

    const bool linked = TU_SINK_INPUT_IS_LINKED(i->state);
    if (linked)
        tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_UNLINK], i);

    tu_idxset_remove_by_data(i->core->sink_inputs, i, nullptr);
    if (i->client)
        tu_idxset_remove_by_data(i->client->sink_inputs, i, nullptr);

    tu_sink *sink = i->sink;
    // A stream between two sinks carries the reference its old sink's set held.
    bool sink_held = linked && !sink;
    if (sink) {
        sink_held = tu_idxset_remove_by_data(sink->inputs, i, nullptr) != nullptr;
        if (linked) {
            if (i->state == TU_SINK_INPUT_CORKED)
                sink->n_corked--;
            // Synchronous: once it returns, the I/O thread calls nothing of the stream any more.
            tu_assert_se(tu_asyncmsgq_send(sink->asyncmsgq, TU_MSGOBJECT(sink), TU_SINK_MESSAGE_REMOVE_INPUT,
                                           i, 0, nullptr) == 0);
        }
    }

    i->state = TU_SINK_INPUT_UNLINKED;

    if (linked) {
        post_event(i, TU_SUBSCRIPTION_EVENT_REMOVE);
        tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_UNLINK_POST], i);
    }

    if (sink) {
        if (linked) {
            tu_sink_update_stream_volumes(sink);
            tu_sink_update_state(sink);
        }
        i->sink = nullptr;
    }
    if (sink_held)
        tu_sink_input_unref(i);

    i->pop = nullptr;
    i->process_rewind = nullptr;
    i->update_max_rewind = nullptr;
    i->update_max_request = nullptr;
    i->state_change = nullptr;
    i->attach = nullptr;
    i->detach = nullptr;
    i->kill = nullptr;

    tu_sink_input_unref(i);
}

void tu_sink_input_kill(tu_sink_input *i) {
    tu_assert(i);
    if (i->kill)
        i->kill(i);
    else
        tu_sink_input_unlink(i);
}

tu_sink_input_state_t tu_sink_input_get_state(tu_sink_input *i) {
    tu_assert(i);
    // The main thread's view; the I/O thread's own state is not read across threads.
    return i->state;
}

void tu_sink_input_cork(tu_sink_input *i, bool b) {
    tu_assert(i);
    tu_assert(TU_SINK_INPUT_IS_LINKED(i->state));

    const tu_sink_input_state_t state = b ? TU_SINK_INPUT_CORKED : TU_SINK_INPUT_RUNNING;
    if (i->state == state)
        return;

    if (state == TU_SINK_INPUT_CORKED)
        i->sink->n_corked++;
    else if (i->state == TU_SINK_INPUT_CORKED)
        i->sink->n_corked--;

    // An uncorked stream needs its sink open before it is told to play.
    i->state = state;
    if (!b)
        tu_sink_update_state(i->sink);

    tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i), TU_SINK_INPUT_MESSAGE_SET_STATE,
                                   TU_INT_TO_PTR(state), 0, nullptr) == 0);

    post_event(i, TU_SUBSCRIPTION_EVENT_CHANGE);
    tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_STATE_CHANGED], i);

    // The sink idles once the stream has said it stopped.
    if (b)
        tu_sink_update_state(i->sink);
}

int tu_sink_input_set_rate(tu_sink_input *i, uint32_t rate) {
    tu_assert(i);
    if (!(i->flags & TU_SINK_INPUT_VARIABLE_RATE) || !i->thread_info.resampler)
        return -TU_ERR_NOTSUPPORTED;
    if (i->sample_spec.rate == rate)
        return 0;

    i->sample_spec.rate = rate;
    tu_asyncmsgq_post(i->sink->asyncmsgq, TU_MSGOBJECT(i), TU_SINK_INPUT_MESSAGE_SET_RATE,
                      TU_UINT_TO_PTR(rate), 0, nullptr, nullptr);
    post_event(i, TU_SUBSCRIPTION_EVENT_CHANGE);
    return 0;
}

tu_usec_t tu_sink_input_get_latency(tu_sink_input *i, tu_usec_t *sink_latency) {
    tu_assert(i);
    tu_assert(TU_SINK_INPUT_IS_LINKED(i->state));

    tu_usec_t r[2] = {0, 0};
    tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i), TU_SINK_INPUT_MESSAGE_GET_LATENCY,
                                   r, 0, nullptr) == 0);
    if (i->get_latency)
        r[0] += i->get_latency(i);
    if (sink_latency)
        *sink_latency = r[1];
    return r[0];
}

tu_usec_t tu_sink_input_set_requested_latency(tu_sink_input *i, tu_usec_t usec) {
    tu_assert(i);
    if (!i->sink || !TU_SINK_INPUT_IS_LINKED(i->state)) {
        i->thread_info.requested_sink_latency = usec;
        return usec;
    }
    tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i),
                                   TU_SINK_INPUT_MESSAGE_SET_REQUESTED_LATENCY, &usec, 0, nullptr) == 0);
    return usec;
}

tu_usec_t tu_sink_input_get_requested_latency(tu_sink_input *i) {
    tu_assert(i);
    if (!i->sink || !TU_SINK_INPUT_IS_LINKED(i->state))
        return i->thread_info.requested_sink_latency;
    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i),
                                   TU_SINK_INPUT_MESSAGE_GET_REQUESTED_LATENCY, &usec, 0, nullptr) == 0);
    return usec;
}

void tu_sink_input_get_silence(tu_sink_input *i, tu_memchunk *silence) {
    tu_assert(i);
    tu_assert(silence);
    tu_silence_memchunk_get(&i->core->silence_cache, i->core->mempool, silence, &i->sample_spec, 0);
}

tu_cvolume *tu_sink_input_get_volume(tu_sink_input *i, tu_cvolume *volume, bool absolute) {
    tu_assert(i);
    tu_assert(volume);
    // Under flat volume the stream's own volume is absolute; relative to its sink it is its ratio
    // to the sink's reference volume.
    if (!absolute && i->sink && (i->sink->flags & TU_SINK_FLAT_VOLUME))
        *volume = i->reference_ratio;
    else
        *volume = i->volume;
    return volume;
}

bool tu_sink_input_is_volume_readable(tu_sink_input *i) {
    tu_assert(i);
    // Passthrough audio is not PCM: no volume applies to it.
    return !(i->flags & TU_SINK_INPUT_PASSTHROUGH) && (!i->format || i->format->encoding == TU_ENCODING_PCM);
}

void tu_sink_input_set_volume(tu_sink_input *i, const tu_cvolume *volume, bool save, bool absolute) {
    tu_assert(i);
    tu_assert(volume);
    tu_assert(tu_cvolume_valid(volume));
    tu_assert(volume->channels == 1 || tu_cvolume_compatible(volume, &i->sample_spec));

    tu_cvolume v = *volume;
    if (v.channels == 1)
        tu_cvolume_set(&v, i->sample_spec.channels, volume->values[0]);

    // Under flat volume a relative volume is a share of the sink's reference volume.
    if (!absolute && i->sink && (i->sink->flags & TU_SINK_FLAT_VOLUME)) {
        tu_cvolume reference = i->sink->reference_volume;
        tu_cvolume_remap(&reference, &i->sink->channel_map, &i->channel_map);
        tu_sw_cvolume_multiply(&v, &v, &reference);
    }

    if (tu_cvolume_equal(&v, &i->volume)) {
        i->save_volume = i->save_volume || save;
        return;
    }

    i->volume = v;
    i->save_volume = save;

    if (i->sink)
        tu_sink_update_stream_volumes(i->sink);
    else
        update_soft_volume(i);

    if (i->volume_changed)
        i->volume_changed(i);
    if (TU_SINK_INPUT_IS_LINKED(i->state))
        post_event(i, TU_SUBSCRIPTION_EVENT_CHANGE);
}

bool tu_sink_input_get_mute(tu_sink_input *i) {
    tu_assert(i);
    return i->muted;
}

void tu_sink_input_set_mute(tu_sink_input *i, bool mute, bool save) {
    tu_assert(i);

    if (i->muted == mute) {
        i->save_muted = i->save_muted || save;
        return;
    }

    i->muted = mute;
    i->save_muted = save;

    if (TU_SINK_INPUT_IS_LINKED(i->state))
        tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i), TU_SINK_INPUT_MESSAGE_SET_SOFT_MUTE,
                                       TU_INT_TO_PTR(mute), 0, nullptr) == 0);
    else
        i->thread_info.muted = mute;

    if (i->mute_changed)
        i->mute_changed(i);
    if (TU_SINK_INPUT_IS_LINKED(i->state))
        post_event(i, TU_SUBSCRIPTION_EVENT_CHANGE);
}

void tu_sink_input_update_proplist(tu_sink_input *i, tu_update_mode_t mode, tu_proplist *p) {
    tu_assert(i);
    if (p)
        tu_proplist_update(i->proplist, mode, p);
    if (TU_SINK_INPUT_IS_LINKED(i->state)) {
        tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_PROPLIST_CHANGED], i);
        post_event(i, TU_SUBSCRIPTION_EVENT_CHANGE);
    }
}

void tu_sink_input_send_event(tu_sink_input *i, const char *event, tu_proplist *data) {
    tu_assert(i);
    tu_assert(event);

    if (!i->send_event)
        return;

    tu_proplist *pl = data ? nullptr : tu_proplist_new();
    tu_sink_input_send_event_hook_data hook_data = {i, event, data ? data : pl};

    if (tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_SEND_EVENT], &hook_data) >= 0)
        i->send_event(i, event, hook_data.data);

    if (pl)
        tu_proplist_free(pl);
}

// Main thread: the sink's figures come from its I/O thread, in the stream's bytes.
size_t tu_sink_input_get_max_rewind(tu_sink_input *i) {
    tu_assert(i);
    return i->sink ? to_stream_bytes(i, tu_sink_get_max_rewind(i->sink)) : 0;
}

size_t tu_sink_input_get_max_request(tu_sink_input *i) {
    tu_assert(i);
    return i->sink ? to_stream_bytes(i, tu_sink_get_max_request(i->sink)) : 0;
}

// --- I/O thread --------------------------------------------------------------------------------

int tu_sink_input_process_msg(tu_msgobject *o, int code, void *userdata, int64_t, tu_memchunk *) {
    tu_sink_input *i = reinterpret_cast<tu_sink_input *>(o);

    switch ((tu_sink_input_message_t) code) {
        case TU_SINK_INPUT_MESSAGE_SET_SOFT_VOLUME:
            tu_sink_input_update_soft_volume_within_thread(i);
            return 0;

        case TU_SINK_INPUT_MESSAGE_SET_SOFT_MUTE: {
            const bool mute = TU_PTR_TO_INT(userdata) != 0;
            if (i->thread_info.muted != mute) {
                i->thread_info.muted = mute;
                tu_sink_input_request_rewind(i, 0, false, false, false);
            }
            return 0;
        }

        case TU_SINK_INPUT_MESSAGE_GET_LATENCY: {
            tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
            r[0] += tu_bytes_to_usec(tu_memblockq_get_length(i->thread_info.render_memblockq),
                                     &i->sink->sample_spec);
            r[1] += tu_sink_get_latency_within_thread(i->sink);
            return 0;
        }

        case TU_SINK_INPUT_MESSAGE_SET_RATE:
            i->thread_info.sample_spec.rate = TU_PTR_TO_UINT(userdata);
            tu_resampler_set_input_rate(i->thread_info.resampler, i->thread_info.sample_spec.rate);
            return 0;

        case TU_SINK_INPUT_MESSAGE_SET_STATE:
            tu_sink_input_set_state_within_thread(i, static_cast<tu_sink_input_state_t>(TU_PTR_TO_INT(userdata)));
            return 0;

        case TU_SINK_INPUT_MESSAGE_SET_REQUESTED_LATENCY: {
            tu_usec_t *usec = static_cast<tu_usec_t *>(userdata);
            *usec = tu_sink_input_set_requested_latency_within_thread(i, *usec);
            return 0;
        }

        case TU_SINK_INPUT_MESSAGE_GET_REQUESTED_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = i->thread_info.requested_sink_latency;
            return 0;

        case TU_SINK_INPUT_MESSAGE_MAX:
            break;
    }
    return -1;
}

void tu_sink_input_update_soft_volume_within_thread(tu_sink_input *i) {
    tu_assert(i);
    tu_cvolume v;
    compute_thread_volume(i, &v);
    if (!tu_cvolume_equal(&v, &i->thread_info.soft_volume)) {
        i->thread_info.soft_volume = v;
        // What the sink rendered ahead is mixed again at the new volume.
        tu_sink_input_request_rewind(i, 0, false, false, false);
    }
}

void tu_sink_input_attach_within_thread(tu_sink_input *i) {
    tu_assert(i);
    tu_assert(!i->thread_info.attached);

    i->thread_info.attached = true;
    i->thread_info.render_anchored = false;
    i->thread_info.mixed_since_attach = 0;
    set_render_max_rewind(i, i->sink->thread_info.max_rewind);
    if (i->update_max_rewind)
        i->update_max_rewind(i, to_stream_bytes(i, i->sink->thread_info.max_rewind));
    if (i->update_max_request)
        i->update_max_request(i, to_stream_bytes(i, i->sink->thread_info.max_request));
    if (i->attach)
        i->attach(i);

    tu_sink_input_set_state_within_thread(i, i->state);

    // A stream that plays is heard at once, not after everything the sink rendered ahead without
    // it: the sink takes back what it can and mixes it again with the stream in it. The stream's
    // render queue holds nothing to take back, so its audio starts where the sink goes back to.
    if (i->thread_info.state == TU_SINK_INPUT_RUNNING)
        tu_sink_request_rewind(i->sink, (size_t) -1);
}

void tu_sink_input_detach_within_thread(tu_sink_input *i) {
    tu_assert(i);
    if (!i->thread_info.attached)
        return;
    if (i->detach)
        i->detach(i);
    i->thread_info.attached = false;
}

void tu_sink_input_set_state_within_thread(tu_sink_input *i, tu_sink_input_state_t state) {
    tu_assert(i);
    if (state == i->thread_info.state)
        return;

    if (i->state_change)
        i->state_change(i, state);

    const bool corking = state == TU_SINK_INPUT_CORKED && i->thread_info.state != TU_SINK_INPUT_CORKED;
    const bool uncorking = i->thread_info.state == TU_SINK_INPUT_CORKED && state != TU_SINK_INPUT_CORKED;
    i->thread_info.state = state;

    if (corking) {
        // Silence from here on: what was rendered ahead of the sink is taken back and given again
        // once the stream plays again.
        tu_sink_input_request_rewind(i, 0, true, false, false);
    } else if (uncorking) {
        // What the sink rendered for the stream since the cork is silence: it takes that back
        // and the stream plays from there. Only its audio stays in the render queue, or a later
        // move or cork would give that silence back to the stream as if it were its own.
        i->thread_info.underrun_for = (uint64_t) -1;
        i->thread_info.playing_for = 0;
        i->thread_info.drop_silence = true;
        tu_sink_input_request_rewind(i, 0, false, false, false);
    }
}

void tu_sink_input_peek(tu_sink_input *i, size_t slength, tu_memchunk *chunk, tu_cvolume *volume) {
    tu_assert(i);
    tu_assert(chunk && volume);
    tu_assert(slength > 0);

    tu_sink *s = i->sink;
    tu_memblockq *rq = i->thread_info.render_memblockq;
    const size_t block_size_max_sink = tu_frame_align(tu_mempool_block_size_max(i->core->mempool), &s->sample_spec);
    const size_t block_size_max_input =
        i->thread_info.resampler ? tu_resampler_max_block_size(i->thread_info.resampler)
                                 : tu_frame_align(tu_mempool_block_size_max(i->core->mempool), &i->sample_spec);
    const size_t iframe = tu_frame_size(&i->thread_info.sample_spec);

    slength = std::min(slength, block_size_max_sink);

    // Fill the render queue until it holds slength bytes or the stream has nothing more.
    while (tu_memblockq_get_length(rq) < slength) {
        const size_t missing = slength - tu_memblockq_get_length(rq);
        size_t ilength = i->thread_info.resampler ? tu_resampler_request(i->thread_info.resampler, missing)
                                                  : missing;
        ilength = std::max(std::min(ilength, block_size_max_input), iframe);

        // A drained stream is asked again on every pass: it plays again as soon as it has data.
        const bool playing =
            i->thread_info.state == TU_SINK_INPUT_RUNNING || i->thread_info.state == TU_SINK_INPUT_DRAINED;
        tu_memchunk tchunk;
        if (!playing || !i->pop || i->pop(i, ilength, &tchunk) < 0) {
            // An underrun (or a corked stream): silence, as long as nothing at all is there.
            if (tu_memblockq_get_length(rq) == 0) {
                tu_memblockq_seek(rq, (int64_t) missing, TU_SEEK_RELATIVE, true);
                // Counted while corked too: none of it is the stream's, and a move or rewrite
                // must not give it back to the stream as if it were.
                if (i->thread_info.underrun_for != (uint64_t) -1)
                    i->thread_info.underrun_for += missing;
                i->thread_info.playing_for = 0;
                if (i->thread_info.state == TU_SINK_INPUT_RUNNING)
                    tu_sink_input_set_state_within_thread(i, TU_SINK_INPUT_DRAINED);
            }
            break;
        }

        tu_assert(tchunk.memblock);
        tu_assert(tchunk.length > 0 && tchunk.length % iframe == 0);
        if (i->thread_info.state == TU_SINK_INPUT_DRAINED)
            tu_sink_input_set_state_within_thread(i, TU_SINK_INPUT_RUNNING);
        i->thread_info.underrun_for = 0;
        i->thread_info.playing_for += tchunk.length;

        if (i->thread_info.resampler) {
            tu_memchunk rchunk;
            tu_resampler_run(i->thread_info.resampler, &tchunk, &rchunk);
            if (rchunk.memblock) {
                tu_memblockq_push_gathered(rq, &rchunk, &i->thread_info.render_gather, i->core->mempool,
                                           RENDER_GATHER_BELOW);
                tu_memblock_unref(rchunk.memblock);
            }
        } else
            tu_memblockq_push_gathered(rq, &tchunk, &i->thread_info.render_gather, i->core->mempool,
                                       RENDER_GATHER_BELOW);
        tu_memblock_unref(tchunk.memblock);
    }

    tu_assert_se(tu_memblockq_peek(rq, chunk) >= 0);
    tu_assert(chunk->length > 0);
    chunk->length = std::min(chunk->length, slength);

    if (i->thread_info.muted)
        tu_cvolume_set(volume, s->sample_spec.channels, TU_VOLUME_MUTED);
    else
        *volume = i->thread_info.soft_volume;
}

void tu_sink_input_drop(tu_sink_input *i, size_t nbytes) {
    tu_assert(i);
    tu_assert(nbytes > 0);
    tu_memblockq_drop(i->thread_info.render_memblockq, nbytes);
    i->thread_info.render_history =
        std::min(i->thread_info.render_history + nbytes, tu_memblockq_get_maxrewind(i->thread_info.render_memblockq));
    i->thread_info.mixed_since_attach += nbytes;
}

void tu_sink_input_process_rewind(tu_sink_input *i, size_t nbytes) {
    tu_assert(i);

    const bool rewrite = i->thread_info.rewrite_nbytes != 0;
    const bool flush = i->thread_info.rewrite_flush;
    const bool drop_silence = i->thread_info.drop_silence;

    i->thread_info.rewrite_nbytes = 0;
    i->thread_info.rewrite_flush = false;
    i->thread_info.drop_silence = false;
    i->thread_info.dont_rewind_render = false;

    // What the sink takes back is mixed again from the render queue. The first rewind after the
    // stream joined starts it where the sink goes back to; every later one keeps it in place. What
    // a rewrite gives back to the stream must have come from it, so a rewrite stays within the
    // history.
    const bool anchored = i->thread_info.render_anchored;
    i->thread_info.render_anchored = true;
    rewind_render_queue(i, nbytes, anchored && !rewrite);

    // The silence made up for the stream is the end of the render queue (a gap without blocks,
    // put there only when the queue had run empty): it goes, and whatever the sink took back
    // beyond it is mixed again. What the sink could not take back has been heard; it is not
    // counted again, so that a later request cannot take back the stream's new audio instead.
    // Since an uncork (all ones) everything in the render queue is such silence.
    const uint64_t silence = i->thread_info.underrun_for;
    if (drop_silence && silence > 0) {
        tu_memblockq *rq = i->thread_info.render_memblockq;
        const size_t cut = (size_t) std::min<uint64_t>(silence, tu_memblockq_get_length(rq));
        if (cut > 0)
            tu_memblockq_seek(rq, -(int64_t) cut, TU_SEEK_RELATIVE, true);
        if (silence != (uint64_t) -1)
            i->thread_info.underrun_for = 0;
    }

    if (rewrite || flush)
        drop_rendered(i, rewrite);
}

void tu_sink_input_request_rewind(tu_sink_input *i, size_t nbytes, bool rewrite, bool flush,
                                  bool dont_rewind_render) {
    tu_assert(i);
    tu_assert(i->sink);

    // Before the stream is attached, or after it is detached, nothing of it was rendered.
    if (!i->thread_info.attached)
        return;

    const size_t sink_nbytes = nbytes == 0 ? (size_t) -1 : to_sink_bytes(i, nbytes);

    if (dont_rewind_render) {
        // The sink keeps what it rendered; only what lies ahead of it in the render queue goes,
        // at once.
        if (rewrite || flush)
            drop_rendered(i, rewrite);
        return;
    }

    if (rewrite)
        i->thread_info.rewrite_nbytes = sink_nbytes;
    if (flush)
        i->thread_info.rewrite_flush = true;

    // A suspended sink holds nothing and takes nothing back until it resumes: what lies ahead in
    // the render queue is all there is, and it is dealt with now. Left for a rewind after the
    // resume, it would meet audio rendered since (a cork's rewrite, an uncork's silence).
    if (i->sink->thread_info.state == TU_SINK_SUSPENDED) {
        settle_while_suspended(i);
        return;
    }

    // The render queue holds what was rendered and not yet mixed; only what the sink mixed
    // already needs the sink to go back.
    const size_t ahead = tu_memblockq_get_length(i->thread_info.render_memblockq);
    if (sink_nbytes == (size_t) -1)
        tu_sink_request_rewind(i->sink, (size_t) -1);
    else if (sink_nbytes > ahead)
        tu_sink_request_rewind(i->sink, sink_nbytes - ahead);
    else if (rewrite || flush)
        // Everything to give again is still ahead of the sink.
        tu_sink_input_process_rewind(i, 0);
}

void tu_sink_input_request_rewind_underrun(tu_sink_input *i) {
    tu_assert(i);
    tu_assert(i->sink);

    const uint64_t silence = i->thread_info.underrun_for;
    if (!i->thread_info.attached || silence == 0)
        return;

    // Since it was uncorked the stream gave nothing: all the sink holds of it ahead of the clock
    // is silence (the cork took back what it had given).
    if (silence == (uint64_t) -1) {
        tu_sink_input_request_rewind(i, 0, false, true, false);
        return;
    }

    // The silence lies at the end of what the sink mixed and in the render queue ahead of it.
    // Only that is taken back: a flush after a rewind would lose the stream's earlier audio that
    // the rewind gave back, when the sink takes back more than asked (another request for more
    // came at the same time) or when this request comes again before the sink mixed anew.
    i->thread_info.drop_silence = true;
    const size_t ahead = tu_memblockq_get_length(i->thread_info.render_memblockq);
    if (i->sink->thread_info.state == TU_SINK_SUSPENDED)
        settle_while_suspended(i);
    else if (silence > ahead)
        tu_sink_request_rewind(i->sink, (size_t) std::min<uint64_t>(silence - ahead, SIZE_MAX - 1));
    else
        tu_sink_input_process_rewind(i, 0);
}

size_t tu_sink_input_get_unplayed_within_thread(tu_sink_input *i) {
    tu_assert(i);

    // Since it was uncorked the stream gave nothing (the cork took back what it had given).
    const uint64_t silence = i->thread_info.underrun_for;
    if (!i->thread_info.attached || !i->sink || silence == (uint64_t) -1)
        return 0;

    const tu_usec_t usec = tu_sink_get_latency_within_thread(i->sink);
    if (usec == TU_USEC_INVALID || i->sink->thread_info.state == TU_SINK_SUSPENDED)
        return 0;

    // The device holds the last `latency` bytes the sink mixed, and the render call that runs now
    // has more for it; at their end lies the silence made up since the stream's audio ran out (the
    // part of it still in the render queue is not mixed yet), and before that the stream's last
    // frame.
    const uint64_t latency = tu_usec_to_bytes(usec, &i->sink->sample_spec) + i->sink->thread_info.render_pass_bytes;
    const uint64_t queued = tu_memblockq_get_length(i->thread_info.render_memblockq);
    const uint64_t silence_mixed = silence > queued ? silence - queued : 0;
    return latency > silence_mixed ? (size_t) (latency - silence_mixed) : 0;
}

bool tu_sink_input_safe_to_remove(tu_sink_input *i) {
    tu_assert(i);
    return tu_memblockq_get_length(i->thread_info.render_memblockq) == 0 &&
           tu_sink_input_get_unplayed_within_thread(i) == 0;
}

void tu_sink_input_update_max_rewind(tu_sink_input *i, size_t nbytes) {
    tu_assert(i);
    set_render_max_rewind(i, nbytes);
    if (i->update_max_rewind)
        i->update_max_rewind(i, to_stream_bytes(i, nbytes));
}

void tu_sink_input_update_max_request(tu_sink_input *i, size_t nbytes) {
    tu_assert(i);
    if (i->update_max_request)
        i->update_max_request(i, to_stream_bytes(i, nbytes));
}

tu_usec_t tu_sink_input_set_requested_latency_within_thread(tu_sink_input *i, tu_usec_t usec) {
    tu_assert(i);
    if (!(i->sink->flags & TU_SINK_DYNAMIC_LATENCY))
        usec = i->sink->thread_info.fixed_latency;
    else if (usec != TU_USEC_INVALID)
        usec = std::clamp(usec, i->sink->thread_info.min_latency, i->sink->thread_info.max_latency);

    i->thread_info.requested_sink_latency = usec;
    tu_sink_invalidate_requested_latency(i->sink, true);
    return usec;
}

void tu_sink_input_give_back_within_thread(tu_sink_input *i, size_t nbytes) {
    tu_assert(i);
    if (!i->thread_info.attached)
        return;
    rewind_render_queue(i, nbytes, false);
    drop_rendered(i, true);
}

// --- moving ------------------------------------------------------------------------------------

namespace {

// Main thread, while the stream belongs to no thread: a render queue and a resampler for dest.
bool setup_for_sink(tu_sink_input *i, tu_sink *dest) {
    tu_core *c = i->core;

    tu_resampler *r = nullptr;
    if (!tu_sample_spec_equal(&i->sample_spec, &dest->sample_spec) ||
        !tu_channel_map_equal(&i->channel_map, &dest->channel_map)) {
        unsigned rflags = ((i->flags & TU_SINK_INPUT_VARIABLE_RATE) ? TU_RESAMPLER_VARIABLE_RATE : 0) |
                          ((i->flags & TU_SINK_INPUT_NO_REMAP) ? TU_RESAMPLER_NO_REMAP : 0) |
                          ((c->disable_remixing || (i->flags & TU_SINK_INPUT_NO_REMIX)) ? TU_RESAMPLER_NO_REMIX : 0) |
                          (c->disable_lfe_remixing ? TU_RESAMPLER_NO_LFE : 0);
        r = tu_resampler_new(c->mempool, &i->sample_spec, &i->channel_map, &dest->sample_spec,
                             &dest->channel_map, i->requested_resample_method,
                             static_cast<tu_resample_flags_t>(rflags));
        if (!r)
            return false;
    }

    if (i->thread_info.resampler)
        tu_resampler_free(i->thread_info.resampler);
    i->thread_info.resampler = r;
    i->actual_resample_method = r ? tu_resampler_get_method(r) : TU_RESAMPLER_INVALID;

    tu_memblockq_free(i->thread_info.render_memblockq);
    tu_memchunk silence;
    tu_silence_memchunk_get(&c->silence_cache, c->mempool, &silence, &dest->sample_spec, 0);
    i->thread_info.render_memblockq = tu_memblockq_new("sink input render_memblockq", 0, RENDER_QUEUE_MAXLENGTH,
                                                       0, &dest->sample_spec, 0, 1, 0, &silence);
    i->thread_info.render_history = 0;
    tu_memblock_unref(silence.memblock);

    if (i->volume_factor_sink.channels != dest->sample_spec.channels)
        tu_cvolume_set(&i->volume_factor_sink, dest->sample_spec.channels, TU_VOLUME_NORM);
    return true;
}

// True when putting i on dest would feed a filter sink into itself.
bool would_loop(tu_sink_input *i, tu_sink *dest) {
    if (!i->origin_sink)
        return false;
    for (tu_sink *s = dest; s; s = s->input_to_master ? s->input_to_master->sink : nullptr)
        if (s == i->origin_sink)
            return true;
    return false;
}

} // namespace

bool tu_sink_input_may_move(tu_sink_input *i) {
    tu_assert(i);
    return TU_SINK_INPUT_IS_LINKED(i->state) && !(i->flags & TU_SINK_INPUT_DONT_MOVE);
}

bool tu_sink_input_may_move_to(tu_sink_input *i, tu_sink *dest) {
    tu_assert(i);
    tu_assert(dest);

    if (!TU_SINK_IS_LINKED(dest->state))
        return false;
    if (dest == i->sink)
        return true;
    if (!tu_sink_input_may_move(i))
        return false;
    if (would_loop(i, dest))
        return false;
    if (tu_idxset_size(dest->inputs) >= 32)
        return false;
    if (i->may_move_to && !i->may_move_to(i, dest))
        return false;
    return true;
}

int tu_sink_input_start_move(tu_sink_input *i) {
    tu_assert(i);
    tu_assert(TU_SINK_INPUT_IS_LINKED(i->state));
    tu_assert(i->sink);

    if (!tu_sink_input_may_move(i))
        return -TU_ERR_NOTSUPPORTED;

    if (tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_MOVE_START], i) < 0)
        return -TU_ERR_NOTSUPPORTED;

    tu_sink *origin = i->sink;
    tu_assert_se(tu_idxset_remove_by_data(origin->inputs, i, nullptr));
    if (i->state == TU_SINK_INPUT_CORKED)
        origin->n_corked--;

    tu_assert_se(tu_asyncmsgq_send(origin->asyncmsgq, TU_MSGOBJECT(origin), TU_SINK_MESSAGE_START_MOVE, i, 0,
                                   nullptr) == 0);

    i->sink = nullptr;
    tu_sink_update_stream_volumes(origin);
    tu_sink_update_state(origin);

    if (i->moving)
        i->moving(i, nullptr);

    // The reference the origin's set held stays with the stream while it moves.
    return 0;
}

int tu_sink_input_finish_move(tu_sink_input *i, tu_sink *dest, bool save) {
    tu_assert(i);
    tu_assert(TU_SINK_INPUT_IS_LINKED(i->state));
    tu_assert(!i->sink);
    tu_assert(dest);

    if (!tu_sink_input_may_move_to(i, dest))
        return -TU_ERR_NOTSUPPORTED;

    if (!setup_for_sink(i, dest))
        return -TU_ERR_NOTSUPPORTED;

    i->sink = dest;
    i->save_sink = save;
    tu_assert_se(tu_idxset_put(dest->inputs, i, nullptr) == 0);
    if (i->state == TU_SINK_INPUT_CORKED)
        dest->n_corked++;

    tu_sink_update_stream_volumes(dest);
    compute_thread_volume(i, &i->thread_info.soft_volume);
    i->thread_info.attached = false;

    // A running stream needs its new sink open before the sink takes it on.
    tu_sink_update_state(dest);

    tu_assert_se(tu_asyncmsgq_send(dest->asyncmsgq, TU_MSGOBJECT(dest), TU_SINK_MESSAGE_FINISH_MOVE, i, 0,
                                   nullptr) == 0);

    if (i->moving)
        i->moving(i, dest);

    tu_log_info("Successfully moved sink input %u to %s.", i->index, dest->name);
    tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_MOVE_FINISH], i);
    post_event(i, TU_SUBSCRIPTION_EVENT_CHANGE);
    return 0;
}

void tu_sink_input_fail_move(tu_sink_input *i) {
    tu_assert(i);
    tu_assert(TU_SINK_INPUT_IS_LINKED(i->state));
    tu_assert(!i->sink);

    // A callback that returns STOP has put the stream on a sink of its choice.
    if (tu_hook_fire(&i->core->hooks[TU_CORE_HOOK_SINK_INPUT_MOVE_FAIL], i) == TU_HOOK_STOP)
        return;

    if (i->moving)
        i->moving(i, nullptr);
    tu_sink_input_kill(i);
}

int tu_sink_input_move_to(tu_sink_input *i, tu_sink *dest, bool save) {
    tu_assert(i);
    tu_assert(dest);
    tu_assert(TU_SINK_INPUT_IS_LINKED(i->state));

    if (dest == i->sink)
        return 0;
    if (!tu_sink_input_may_move_to(i, dest))
        return -TU_ERR_NOTSUPPORTED;

    tu_sink_input_ref(i);
    int r = tu_sink_input_start_move(i);
    if (r >= 0) {
        r = tu_sink_input_finish_move(i, dest, save);
        if (r < 0)
            tu_sink_input_fail_move(i);
    }
    tu_sink_input_unref(i);
    return r;
}
