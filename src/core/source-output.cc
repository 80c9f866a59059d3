/*
 * Manages the life of a recording stream on a source, from a creation record filled in by setters,
 * through creation, linking, moving and unlinking, to the code that hands captured audio to the
 * stream's push callback. The main thread keeps its own state in the object and passes changes to
 * the I/O thread as messages; thread_info holds the I/O thread's copy. Setup runs as new, then
 * callbacks filled in by the creator, then put. Captured data goes through a delay queue in the
 * source's format, then volume or mute, then an optional resampler. Between the two halves of a
 * move the output is linked but has no source.
 */
#include "core/source-output.h"

#include <string.h>

#include <algorithm>

#include <tunra/xmalloc.h>

#include "audio/mix.h"
#include "audio/sample-util.h"
#include "core/client.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/namereg.h"
#include "runtime/log.h"
#include "runtime/macros.h"

TU_CLASS_DEFINE(tu_source_output, tu_msgobject);

// Upper bound of the delay queue in bytes of the source's format. At 48000 Hz, 16-bit stereo
// (192000 bytes per second), 33554432 bytes is about 174 seconds.
#define DELAY_QUEUE_MAXLENGTH (32 * 1024 * 1024)
// Pieces shorter than this are gathered into shared blocks in the delay queue, which keeps the
// source's whole rewind history.
#define DELAY_GATHER_BELOW 4096

namespace {

// The event type is the source-output facility combined with the kind (new, change or remove) in
// one value, so callers pass just the kind.
void post_event(tu_source_output *o, unsigned kind) {
    tu_subscription_post(o->core,
                         static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SOURCE_OUTPUT | kind),
                         o->index);
}

void source_output_free(tu_object *obj) {
    tu_source_output *o = reinterpret_cast<tu_source_output *>(obj);

    if (TU_SOURCE_OUTPUT_IS_LINKED(o->state))
        tu_source_output_unlink(o);

    tu_log_info("Freeing output %u \"%s\"", o->index,
                o->proplist && tu_proplist_gets(o->proplist, TU_PROP_MEDIA_NAME)
                    ? tu_proplist_gets(o->proplist, TU_PROP_MEDIA_NAME)
                    : "");

    // The members released from here on may be absent, so each is tested first. The delay queue,
    // the gather block and the resampler belong to the I/O side, and must not be freed while that
    // thread can still reach the output.
    if (o->thread_info.delay_memblockq)
        tu_memblockq_free(o->thread_info.delay_memblockq);
    if (o->thread_info.delay_gather.memblock)
        tu_memblock_unref(o->thread_info.delay_gather.memblock);
    if (o->thread_info.resampler)
        tu_resampler_free(o->thread_info.resampler);
    if (o->direct_on_input)
        tu_sink_input_unref(o->direct_on_input);
    if (o->format)
        tu_format_info_free(o->format);
    if (o->proplist)
        tu_proplist_free(o->proplist);
    tu_xfree(o->driver);
    // The core pointer is saved before the object goes, because the vacuum call below comes after
    // the free and can no longer read o.
    tu_core *c = o->core;
    tu_xfree(o);

    // As for playback streams: after the last one, hand the idle memory back to the system.
    tu_core_maybe_vacuum_soon(c);
}

// The volume applied to what the output records, in the source's channels.
void compute_thread_volume(tu_source_output *o, tu_cvolume *out) {
    // The stream volume and volume_factor are in the output's channels, while push scales data
    // before resampling, in the source's channels. Hence the order: multiply the two, remap the
    // product to the source's map, then multiply by volume_factor_source, which is already in
    // source channels. o->source must be set, so this cannot run in the middle of a move.
    tu_sw_cvolume_multiply(out, &o->volume, &o->volume_factor);
    tu_cvolume_remap(out, &o->channel_map, &o->source->channel_map);
    tu_sw_cvolume_multiply(out, out, &o->volume_factor_source);
}

// Converts a byte count in the source's format to the stream's format. Without a resampler the
// formats are equal and the count passes through; with one, halving the rate and going from stereo
// to mono turns 1920 bytes into roughly 480.
size_t to_output_bytes(tu_source_output *o, size_t source_bytes) {
    return o->thread_info.resampler ? tu_resampler_result(o->thread_info.resampler, source_bytes) : source_bytes;
}

tu_resampler *make_resampler(tu_core *c, tu_source_output *o, tu_source *s) {
    // A null result has two meanings: no conversion is needed, or the resampler could not be
    // created. Callers tell them apart by repeating this comparison of specs and maps after a null
    // return.
    if (tu_sample_spec_equal(&o->sample_spec, &s->sample_spec) &&
        tu_channel_map_equal(&o->channel_map, &s->channel_map))
        return nullptr;
    // Stream flags and core-wide settings are merged here. Remixing is disabled if either the core
    // or the stream asks for it, whereas the LFE setting comes from the core alone.
    unsigned rflags = ((o->flags & TU_SOURCE_OUTPUT_VARIABLE_RATE) ? TU_RESAMPLER_VARIABLE_RATE : 0) |
                      ((o->flags & TU_SOURCE_OUTPUT_NO_REMAP) ? TU_RESAMPLER_NO_REMAP : 0) |
                      ((c->disable_remixing || (o->flags & TU_SOURCE_OUTPUT_NO_REMIX)) ? TU_RESAMPLER_NO_REMIX : 0) |
                      (c->disable_lfe_remixing ? TU_RESAMPLER_NO_LFE : 0);
    return tu_resampler_new(c->mempool, &s->sample_spec, &s->channel_map, &o->sample_spec, &o->channel_map,
                            o->requested_resample_method, static_cast<tu_resample_flags_t>(rflags));
}

} // namespace

// --- creation record ---------------------------------------------------------------------------

tu_source_output_new_data *tu_source_output_new_data_init(tu_source_output_new_data *data) {
    tu_assert(data);
    // After the zeroing, the is_set flags are false, which tells tu_source_output_new to fill in
    // defaults. TU_RESAMPLER_INVALID likewise stands for "not chosen" and is later replaced by the
    // core's method.
    memset(data, 0, sizeof(*data));
    data->resample_method = TU_RESAMPLER_INVALID;
    data->proplist = tu_proplist_new();
    data->volume_writable = true;
    tu_sample_spec_init(&data->sample_spec);
    tu_channel_map_init(&data->channel_map);
    tu_cvolume_init(&data->volume);
    tu_cvolume_init(&data->volume_factor);
    tu_cvolume_init(&data->volume_factor_source);
    return data;
}

bool tu_source_output_new_data_set_source(tu_source_output_new_data *data, tu_source *s, bool save) {
    tu_assert(data);
    tu_assert(s);
    // With requested formats, the source is accepted only if it shares at least one of them. On a
    // refusal the record keeps its former source and negotiated set. Without requested formats
    // there is nothing to negotiate and the source is taken as it is.
    if (data->req_formats) {
        tu_idxset *nego = tu_source_check_formats(s, data->req_formats);
        if (tu_idxset_isempty(nego)) {
            tu_idxset_free(nego, tu_format_info_free2, nullptr);
            return false;
        }
        // The record owns the negotiated set, so the set from a previously chosen source is freed
        // before the new one replaces it.
        if (data->nego_formats)
            tu_idxset_free(data->nego_formats, tu_format_info_free2, nullptr);
        data->nego_formats = nego;
    }
    data->source = s;
    data->save_source = save;
    return true;
}

bool tu_source_output_new_data_set_formats(tu_source_output_new_data *data, tu_idxset *formats) {
    tu_assert(data);
    tu_assert(formats);
    // The record takes over the passed set and frees it later, so the caller must not free it too.
    if (data->req_formats)
        tu_idxset_free(data->req_formats, tu_format_info_free2, nullptr);
    data->req_formats = formats;
    // Negotiation depends on both the formats and the source. If the source was chosen first, it
    // is set again to negotiate against the new formats, and false means that it supports none of
    // them.
    if (data->source)
        return tu_source_output_new_data_set_source(data, data->source, data->save_source);
    return true;
}

void tu_source_output_new_data_set_sample_spec(tu_source_output_new_data *data, const tu_sample_spec *spec) {
    tu_assert(data);
    // A null spec marks the value as not set and leaves the stored one alone; creation then falls
    // back to a negotiated format or the source's spec. The channel map and volume setters use
    // null the same way.
    if ((data->sample_spec_is_set = !!spec))
        data->sample_spec = *spec;
}

void tu_source_output_new_data_set_channel_map(tu_source_output_new_data *data, const tu_channel_map *map) {
    tu_assert(data);
    if ((data->channel_map_is_set = !!map))
        data->channel_map = *map;
}

void tu_source_output_new_data_set_volume(tu_source_output_new_data *data, const tu_cvolume *volume) {
    tu_assert(data);
    if ((data->volume_is_set = !!volume))
        data->volume = *volume;
}

void tu_source_output_new_data_set_muted(tu_source_output_new_data *data, bool mute) {
    tu_assert(data);
    // Muting takes a plain bool, so unlike the setters above there is no argument that clears the
    // is_set flag again.
    data->muted_is_set = true;
    data->muted = mute;
}

void tu_source_output_new_data_apply_volume_factor(tu_source_output_new_data *data, const tu_cvolume *f) {
    tu_assert(data);
    tu_assert(f);
    // Factors accumulate: later ones are multiplied into the earlier product. The first is copied
    // instead, as the field holds no usable factor until then. These factors are in the stream's
    // channels, which creation checks against the sample spec.
    if (data->volume_factor_is_set)
        tu_sw_cvolume_multiply(&data->volume_factor, &data->volume_factor, f);
    else {
        data->volume_factor_is_set = true;
        data->volume_factor = *f;
    }
}

void tu_source_output_new_data_apply_volume_factor_source(tu_source_output_new_data *data,
                                                          const tu_cvolume *f) {
    tu_assert(data);
    tu_assert(f);
    // Accumulates like the function above, but in the source's channels; creation checks this
    // product against the source's spec rather than the stream's.
    if (data->volume_factor_source_is_set)
        tu_sw_cvolume_multiply(&data->volume_factor_source, &data->volume_factor_source, f);
    else {
        data->volume_factor_source_is_set = true;
        data->volume_factor_source = *f;
    }
}

bool tu_source_output_new_data_is_passthrough(tu_source_output_new_data *data) {
    tu_assert(data);
    // Either sign is enough: a chosen format whose encoding is not PCM, or the explicit flag. A
    // record without a format counts as PCM unless the flag is set.
    return (data->format && data->format->encoding != TU_ENCODING_PCM) ||
           (data->flags & TU_SOURCE_OUTPUT_PASSTHROUGH);
}

void tu_source_output_new_data_done(tu_source_output_new_data *data) {
    tu_assert(data);
    // Frees what the record still owns. After a successful creation the format has moved to the
    // output and the field here is null, so it is not freed twice; the proplist was copied, so the
    // record's own one goes here.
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

int tu_source_output_new(tu_source_output **_o, tu_core *core, tu_source_output_new_data *data) {
    tu_assert(_o);
    tu_assert(core);
    tu_assert(data);

    *_o = nullptr;

    // On the error paths below the record stays with the caller, who must release it with
    // tu_source_output_new_data_done, as after success.
    if (!data->source) {
        tu_source *s = static_cast<tu_source *>(tu_namereg_get(core, nullptr, TU_NAMEREG_SOURCE));
        if (!s)
            return -TU_ERR_NOENTITY;
        // The result can be ignored: if the formats do not match, data->source stays null and the
        // check after the hook rejects the record, unless a hook has supplied another source.
        tu_source_output_new_data_set_source(data, s, false);
    }

    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_NEW], data) < 0)
        return -TU_ERR_NOTSUPPORTED;

    // Read again after the hook, since a handler may have chosen or replaced the source.
    tu_source *source = data->source;
    if (!source || !TU_SOURCE_IS_LINKED(source->state))
        return -TU_ERR_BADSTATE;

    if (data->req_formats) {
        // Formats may not have been negotiated yet, for instance when the source was assigned
        // without the setter. Doing it here ensures that the first entry taken below comes from a
        // non-empty set.
        if (!data->nego_formats && !tu_source_output_new_data_set_source(data, source, data->save_source))
            return -TU_ERR_NOTSUPPORTED;
        if (!data->format)
            data->format = tu_format_info_copy(static_cast<tu_format_info *>(tu_idxset_first(data->nego_formats, nullptr)));
        if (!tu_format_info_is_pcm(data->format))
            return -TU_ERR_NOTSUPPORTED;
        // The source's values are the starting point for the conversion. A sample spec set
        // explicitly takes precedence over the one derived from the format.
        tu_sample_spec ss = source->sample_spec;
        tu_channel_map map = source->channel_map;
        if (tu_format_info_to_sample_spec(data->format, &ss, &map) >= 0 && !data->sample_spec_is_set) {
            data->sample_spec = ss;
            data->sample_spec_is_set = true;
        }
    }

    // Recording one playback stream is possible only on the monitor of its sink.
    if (data->direct_on_input &&
        (!TU_SINK_INPUT_IS_LINKED(data->direct_on_input->state) || !data->direct_on_input->sink ||
         data->direct_on_input->sink->monitor_source != source))
        return -TU_ERR_INVALID;

    if (!data->sample_spec_is_set)
        data->sample_spec = source->sample_spec;
    if (!tu_sample_spec_valid(&data->sample_spec))
        return -TU_ERR_INVALID;

    // The FIX flags override the requested values with the source's, so the stream follows the
    // device. Channels and map are replaced together, because a new channel count with the old map
    // would fail the compatibility check below.
    if (data->flags & TU_SOURCE_OUTPUT_FIX_FORMAT)
        data->sample_spec.format = source->sample_spec.format;
    if (data->flags & TU_SOURCE_OUTPUT_FIX_RATE)
        data->sample_spec.rate = source->sample_spec.rate;
    if (data->flags & TU_SOURCE_OUTPUT_FIX_CHANNELS) {
        data->sample_spec.channels = source->sample_spec.channels;
        data->channel_map = source->channel_map;
        data->channel_map_is_set = true;
    }

    if (!data->channel_map_is_set) {
        // Equal channel counts reuse the source's map, which avoids needless remixing. Otherwise a
        // default map is built: a mono stream on a stereo source gets the default one-channel map,
        // and the resampler bridges the difference.
        if (data->sample_spec.channels == source->channel_map.channels)
            data->channel_map = source->channel_map;
        else if (!tu_channel_map_init_extend(&data->channel_map, data->sample_spec.channels,
                                             TU_CHANNEL_MAP_DEFAULT))
            return -TU_ERR_INVALID;
        data->channel_map_is_set = true;
    }
    if (!tu_channel_map_compatible(&data->channel_map, &data->sample_spec))
        return -TU_ERR_INVALID;

    // Volumes not set become TU_VOLUME_NORM, the neutral value. The volume and volume_factor are
    // sized for the stream's channels and volume_factor_source for the source's. For a mono stream
    // on a stereo source that means one, one and two channels.
    if (!data->volume_is_set) {
        tu_cvolume_set(&data->volume, data->sample_spec.channels, TU_VOLUME_NORM);
        data->volume_is_set = true;
    }
    if (!tu_cvolume_compatible(&data->volume, &data->sample_spec))
        return -TU_ERR_INVALID;
    if (!data->volume_factor_is_set)
        tu_cvolume_set(&data->volume_factor, data->sample_spec.channels, TU_VOLUME_NORM);
    if (!tu_cvolume_compatible(&data->volume_factor, &data->sample_spec))
        return -TU_ERR_INVALID;
    if (!data->volume_factor_source_is_set)
        tu_cvolume_set(&data->volume_factor_source, source->sample_spec.channels, TU_VOLUME_NORM);
    if (!tu_cvolume_compatible(&data->volume_factor_source, &source->sample_spec))
        return -TU_ERR_INVALID;

    // Either flag forbids creation here: a stream that is to be killed on suspend has no use for a
    // source that is already suspended.
    if (source->state == TU_SOURCE_SUSPENDED &&
        (data->flags & (TU_SOURCE_OUTPUT_NO_CREATE_ON_SUSPEND | TU_SOURCE_OUTPUT_KILL_ON_SUSPEND))) {
        tu_log_warn("Failed to create source output: source is suspended.");
        return -TU_ERR_BADSTATE;
    }

    // The limit counts the outputs already on this source: with 63 present one more fits, with 64
    // the request is refused.
    if (tu_idxset_size(source->outputs) >= 64) {
        tu_log_warn("Failed to create source output: too many outputs per source.");
        return -TU_ERR_TOOLARGE;
    }

    // Handlers see the record with its defaults filled in and may still refuse. The resample
    // method is settled afterwards, so a handler can choose one before the core's default applies.
    if (tu_hook_fire(&core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_FIXATE], data) < 0)
        return -TU_ERR_NOTSUPPORTED;

    if (data->resample_method == TU_RESAMPLER_INVALID)
        data->resample_method = core->resample_method;

    tu_source_output *o = tu_msgobject_new(tu_source_output);
    // Zeroes just the part behind the tu_msgobject base, whose header was set up by the allocation
    // and must survive.
    memset(reinterpret_cast<char *>(o) + sizeof(tu_msgobject), 0, sizeof(*o) - sizeof(tu_msgobject));

    // These four fields come first because make_resampler reads the flags, spec, map and method
    // from the output.
    o->flags = data->flags;
    o->sample_spec = data->sample_spec;
    o->channel_map = data->channel_map;
    o->requested_resample_method = data->resample_method;

    tu_resampler *resampler = make_resampler(core, o, source);
    // A null resampler although the formats differ means that creation failed. The output owns
    // nothing else yet and its free function is not installed, so plain tu_xfree is enough here;
    // further down it would leak.
    if (!resampler && (!tu_sample_spec_equal(&o->sample_spec, &source->sample_spec) ||
                       !tu_channel_map_equal(&o->channel_map, &source->channel_map))) {
        tu_log_warn("Unsupported resampling operation.");
        tu_xfree(o);
        return -TU_ERR_NOTSUPPORTED;
    }

    o->parent.parent.free = source_output_free;
    o->parent.process_msg = tu_source_output_process_msg;

    o->core = core;
    o->state = TU_SOURCE_OUTPUT_INIT;
    o->proplist = tu_proplist_copy(data->proplist);
    o->driver = tu_xstrdup(data->driver);
    o->module = data->module;
    o->client = data->client;
    o->source = source;
    o->destination_source = data->destination_source;
    // The output holds its own reference on the playback stream, dropped in source_output_free, so
    // the pointer stays valid even after that stream is unlinked.
    o->direct_on_input = data->direct_on_input ? tu_sink_input_ref(data->direct_on_input) : nullptr;
    o->actual_resample_method = resampler ? tu_resampler_get_method(resampler) : TU_RESAMPLER_INVALID;
    // Ownership of the format moves to the output, and the record's pointer is cleared so that
    // tu_source_output_new_data_done leaves it alone.
    o->format = data->format;
    data->format = nullptr;

    o->volume = data->volume;
    o->volume_factor = data->volume_factor;
    o->volume_factor_source = data->volume_factor_source;
    tu_cvolume_set(&o->reference_ratio, o->sample_spec.channels, TU_VOLUME_NORM);
    o->real_ratio = o->reference_ratio;
    // This main-thread product stays in the stream's channels and leaves out volume_factor_source.
    // The one that push applies is thread_info.soft_volume, computed below in the source's
    // channels.
    tu_sw_cvolume_multiply(&o->soft_volume, &o->volume, &o->volume_factor);
    o->muted = data->muted_is_set && data->muted;
    o->volume_writable = data->volume_writable;
    o->save_source = data->save_source;
    o->save_volume = data->save_volume;
    o->save_muted = data->save_muted;

    // The I/O thread does not know the output before tu_source_output_put, so its copy can be
    // written directly here, without messages.
    o->thread_info.state = TU_SOURCE_OUTPUT_INIT;
    o->thread_info.sample_spec = o->sample_spec;
    o->thread_info.resampler = resampler;
    compute_thread_volume(o, &o->thread_info.soft_volume);
    o->thread_info.muted = o->muted;
    o->thread_info.requested_source_latency = TU_USEC_INVALID;
    o->thread_info.direct_on_input = o->direct_on_input;

    tu_memchunk silence;
    // The queue stores data as the source delivers it, before volume and resampling, so its frame
    // size and silence follow the source's spec, not the stream's.
    tu_silence_memchunk_get(&core->silence_cache, core->mempool, &silence, &source->sample_spec, 0);
    tu_memchunk_reset(&o->thread_info.delay_gather);
    o->thread_info.delay_memblockq = tu_memblockq_new("source output delay_memblockq", 0, DELAY_QUEUE_MAXLENGTH, 0,
                                                      &source->sample_spec, 0, 1, 0, &silence);
    tu_memblock_unref(silence.memblock);

    tu_assert_se(tu_idxset_put(core->source_outputs, o, &o->index) == 0);
    // The source's set holds a counted reference, separate from the one returned to the caller;
    // tu_source_output_unlink drops it. The core's and the client's sets store plain pointers, so
    // unlink has to remove those entries before the object can go. The core's set also assigns
    // o->index.
    tu_assert_se(tu_idxset_put(source->outputs, tu_source_output_ref(o), nullptr) == 0);
    if (o->client)
        tu_assert_se(tu_idxset_put(o->client->source_outputs, o, nullptr) >= 0);

    char st[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    const char *media = tu_proplist_gets(o->proplist, TU_PROP_MEDIA_NAME);
    tu_log_info("Created output %u \"%s\" on %s with sample spec %s and channel map %s", o->index,
                media ? media : "(null)", source->name, tu_sample_spec_snprint(st, sizeof(st), &o->sample_spec),
                tu_channel_map_snprint(cm, sizeof(cm), &o->channel_map));

    *_o = o;
    return 0;
}

void tu_source_output_put(tu_source_output *o) {
    tu_assert(o);
    // Put may be called once, after the creator has filled in the callbacks. push and kill are
    // mandatory, since push is called without a null test in the I/O thread.
    tu_assert(o->state == TU_SOURCE_OUTPUT_INIT);
    tu_assert(o->push);
    tu_assert(o->kill);

    const tu_source_output_state_t state =
        (o->flags & TU_SOURCE_OUTPUT_START_CORKED) ? TU_SOURCE_OUTPUT_CORKED : TU_SOURCE_OUTPUT_RUNNING;
    // The state must be set before the message is sent, because
    // tu_source_output_attach_within_thread takes the I/O thread's state from o->state.
    o->state = state;
    // n_corked counts the corked outputs of the source. Put, cork, unlink and both halves of a
    // move keep it in step, and a missed update would distort the source's view of whether it is
    // in use.
    if (state == TU_SOURCE_OUTPUT_CORKED)
        o->source->n_corked++;

    tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o->source), TU_SOURCE_MESSAGE_ADD_OUTPUT,
                                   o, 0, nullptr) == 0);

    // Announced once the I/O thread has the output, so that handlers and subscribers meet a fully
    // linked stream.
    post_event(o, TU_SUBSCRIPTION_EVENT_NEW);
    tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_PUT], o);

    tu_source_sync_suspend(o->source);
}

void tu_source_output_unlink(tu_source_output *o) {
    tu_assert(o);

    // Makes repeated calls harmless, for instance when a kill handler and the owner both unlink.
    if (o->state == TU_SOURCE_OUTPUT_UNLINKED)
        return;

    // A temporary reference keeps the object alive through the hooks and the drop of the source's
    // reference further down; it is released on the last line.
    tu_source_output_ref(o);

    // Remembered now because o->state changes below. An output that was created but not put has no
    // I/O side and was not announced, so it skips the messages, events and hooks but still leaves
    // the sets.
    const bool linked = TU_SOURCE_OUTPUT_IS_LINKED(o->state);
    if (linked)
        tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_UNLINK], o);

    tu_idxset_remove_by_data(o->core->source_outputs, o, nullptr);
    if (o->client)
        tu_idxset_remove_by_data(o->client->source_outputs, o, nullptr);

    tu_source *source = o->source;
    // Tells whether the source-side reference is still to be dropped. In the middle of a move the
    // output is in no source's set, yet that reference is still outstanding, so linked without a
    // source counts as held. Otherwise it is held if the removal finds the output.
    bool held = linked && !source;
    if (source) {
        held = tu_idxset_remove_by_data(source->outputs, o, nullptr) != nullptr;
        if (linked) {
            if (o->state == TU_SOURCE_OUTPUT_CORKED)
                source->n_corked--;
            // The send waits for the I/O thread to handle the removal. Only after that may the
            // source pointer and the callbacks, which that thread uses, be cleared.
            tu_assert_se(tu_asyncmsgq_send(source->asyncmsgq, TU_MSGOBJECT(source),
                                           TU_SOURCE_MESSAGE_REMOVE_OUTPUT, o, 0, nullptr) == 0);
        }
    }

    o->state = TU_SOURCE_OUTPUT_UNLINKED;

    if (linked) {
        post_event(o, TU_SUBSCRIPTION_EVENT_REMOVE);
        tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_UNLINK_POST], o);
    }

    if (source) {
        // Runs after the output has left the set and the corked count, so the source judges its
        // suspend state without it.
        if (linked)
            tu_source_sync_suspend(source);
        o->source = nullptr;
    }
    if (held)
        tu_source_output_unref(o);

    // Cleared late on purpose: until the removal message has been handled, the I/O thread may
    // still call push or detach.
    o->push = nullptr;
    o->process_rewind = nullptr;
    o->update_max_rewind = nullptr;
    o->state_change = nullptr;
    o->attach = nullptr;
    o->detach = nullptr;
    o->kill = nullptr;

    tu_source_output_unref(o);
}

void tu_source_output_kill(tu_source_output *o) {
    tu_assert(o);
    // The owner's handler comes first, so that it can clean up its own structures, and is then
    // expected to unlink. Without a handler the output is unlinked directly.
    if (o->kill)
        o->kill(o);
    else
        tu_source_output_unlink(o);
}

tu_source_output_state_t tu_source_output_get_state(tu_source_output *o) {
    tu_assert(o);
    // The main thread's view; the I/O thread's own state is not read across threads.
    return o->state;
}

void tu_source_output_cork(tu_source_output *o, bool b) {
    tu_assert(o);
    tu_assert(TU_SOURCE_OUTPUT_IS_LINKED(o->state));

    const tu_source_output_state_t state = b ? TU_SOURCE_OUTPUT_CORKED : TU_SOURCE_OUTPUT_RUNNING;
    if (o->state == state)
        return;

    // The count is adjusted before the suspend state is looked at, since that depends on how many
    // outputs are corked.
    if (b)
        o->source->n_corked++;
    else
        o->source->n_corked--;
    o->state = state;
    // The order differs by direction: when uncorking, the source is brought up to date before the
    // I/O thread starts to deliver; when corking, after it has stopped delivering.
    if (!b)
        tu_source_sync_suspend(o->source);

    tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o), TU_SOURCE_OUTPUT_MESSAGE_SET_STATE,
                                   TU_INT_TO_PTR(state), 0, nullptr) == 0);

    post_event(o, TU_SUBSCRIPTION_EVENT_CHANGE);
    tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_STATE_CHANGED], o);
    if (b)
        tu_source_sync_suspend(o->source);
}

int tu_source_output_set_rate(tu_source_output *o, uint32_t rate) {
    tu_assert(o);
    // Needs both the variable-rate flag and a resampler. A stream created with exactly the
    // source's format has none, and is refused even if the flag is set.
    if (!(o->flags & TU_SOURCE_OUTPUT_VARIABLE_RATE) || !o->thread_info.resampler)
        return -TU_ERR_NOTSUPPORTED;
    if (o->sample_spec.rate == rate)
        return 0;
    o->sample_spec.rate = rate;
    // Posted without waiting, so the rate travels by value inside the pointer argument; the
    // address of a local would be gone by the time the message is handled.
    tu_asyncmsgq_post(o->source->asyncmsgq, TU_MSGOBJECT(o), TU_SOURCE_OUTPUT_MESSAGE_SET_RATE,
                      TU_UINT_TO_PTR(rate), 0, nullptr, nullptr);
    post_event(o, TU_SUBSCRIPTION_EVENT_CHANGE);
    return 0;
}

tu_usec_t tu_source_output_get_latency(tu_source_output *o, tu_usec_t *source_latency) {
    tu_assert(o);
    tu_assert(TU_SOURCE_OUTPUT_IS_LINKED(o->state));
    // The I/O thread adds to these two slots, so they must start at zero: r[0] is the delay in the
    // output's queue, r[1] the source's own latency. The array can live on the stack because the
    // send waits.
    tu_usec_t r[2] = {0, 0};
    tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o), TU_SOURCE_OUTPUT_MESSAGE_GET_LATENCY, r,
                                   0, nullptr) == 0);
    // The stream's own buffering is added here in the main thread. The return value excludes the
    // source's latency, which is reported separately through source_latency.
    if (o->get_latency)
        r[0] += o->get_latency(o);
    if (source_latency)
        *source_latency = r[1];
    return r[0];
}

tu_usec_t tu_source_output_set_requested_latency(tu_source_output *o, tu_usec_t usec) {
    tu_assert(o);
    if (!o->source || !TU_SOURCE_OUTPUT_IS_LINKED(o->state)) {
        // Before put, or in the middle of a move, no I/O thread has the output, so the request is
        // stored as given and not adjusted to the source's limits.
        o->thread_info.requested_source_latency = usec;
        return usec;
    }
    // usec goes both ways: the I/O thread reads the request from it and writes back what the
    // source can grant, which is then returned.
    tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o),
                                   TU_SOURCE_OUTPUT_MESSAGE_SET_REQUESTED_LATENCY, &usec, 0, nullptr) == 0);
    return usec;
}

tu_usec_t tu_source_output_get_requested_latency(tu_source_output *o) {
    tu_assert(o);
    if (!o->source || !TU_SOURCE_OUTPUT_IS_LINKED(o->state))
        return o->thread_info.requested_source_latency;
    tu_usec_t usec = 0;
    tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o),
                                   TU_SOURCE_OUTPUT_MESSAGE_GET_REQUESTED_LATENCY, &usec, 0, nullptr) == 0);
    return usec;
}

tu_cvolume *tu_source_output_get_volume(tu_source_output *o, tu_cvolume *volume, bool) {
    tu_assert(o);
    tu_assert(volume);
    *volume = o->volume;
    return volume;
}

// Scaling and reading a volume make sense for PCM samples alone; a passthrough stream or an
// encoded format has none to show.
bool tu_source_output_is_volume_readable(tu_source_output *o) {
    tu_assert(o);
    return !(o->flags & TU_SOURCE_OUTPUT_PASSTHROUGH) && (!o->format || o->format->encoding == TU_ENCODING_PCM);
}

void tu_source_output_set_volume(tu_source_output *o, const tu_cvolume *volume, bool save, bool) {
    tu_assert(o);
    tu_assert(volume);
    tu_assert(tu_cvolume_valid(volume));
    tu_assert(volume->channels == 1 || tu_cvolume_compatible(volume, &o->sample_spec));

    // A one-channel volume is spread over the stream's channels: a single value on a stereo stream
    // becomes that value twice. Working on a copy leaves the caller's volume untouched.
    tu_cvolume v = *volume;
    if (v.channels == 1)
        tu_cvolume_set(&v, o->sample_spec.channels, volume->values[0]);
    // An unchanged volume sends no message or event, but a request to save it is still noted and
    // an earlier one is not withdrawn. A real change replaces the save flag.
    if (tu_cvolume_equal(&v, &o->volume)) {
        o->save_volume = o->save_volume || save;
        return;
    }
    o->volume = v;
    o->save_volume = save;
    tu_sw_cvolume_multiply(&o->soft_volume, &o->volume, &o->volume_factor);

    // No volume travels with the message: the I/O thread computes it from the fields set above,
    // while this thread waits in the send. Before put the thread copy is updated directly,
    // provided there is a source to remap to.
    if (TU_SOURCE_OUTPUT_IS_LINKED(o->state))
        tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o),
                                       TU_SOURCE_OUTPUT_MESSAGE_SET_SOFT_VOLUME, nullptr, 0, nullptr) == 0);
    else if (o->source)
        compute_thread_volume(o, &o->thread_info.soft_volume);

    if (o->volume_changed)
        o->volume_changed(o);
    if (TU_SOURCE_OUTPUT_IS_LINKED(o->state))
        post_event(o, TU_SUBSCRIPTION_EVENT_CHANGE);
}

bool tu_source_output_get_mute(tu_source_output *o) {
    tu_assert(o);
    return o->muted;
}

void tu_source_output_set_mute(tu_source_output *o, bool mute, bool save) {
    tu_assert(o);
    // Same rule as for the volume: repeating the current state can add a save request but not
    // remove one.
    if (o->muted == mute) {
        o->save_muted = o->save_muted || save;
        return;
    }
    o->muted = mute;
    o->save_muted = save;
    if (TU_SOURCE_OUTPUT_IS_LINKED(o->state))
        tu_assert_se(tu_asyncmsgq_send(o->source->asyncmsgq, TU_MSGOBJECT(o), TU_SOURCE_OUTPUT_MESSAGE_SET_SOFT_MUTE,
                                       TU_INT_TO_PTR(mute), 0, nullptr) == 0);
    else
        o->thread_info.muted = mute;
    if (o->mute_changed)
        o->mute_changed(o);
    if (TU_SOURCE_OUTPUT_IS_LINKED(o->state))
        post_event(o, TU_SUBSCRIPTION_EVENT_CHANGE);
}

void tu_source_output_update_proplist(tu_source_output *o, tu_update_mode_t mode, tu_proplist *p) {
    tu_assert(o);
    // p may be null when the caller has already changed the proplist itself; the hook and the
    // event are still issued.
    if (p)
        tu_proplist_update(o->proplist, mode, p);
    if (TU_SOURCE_OUTPUT_IS_LINKED(o->state)) {
        tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_PROPLIST_CHANGED], o);
        post_event(o, TU_SUBSCRIPTION_EVENT_CHANGE);
    }
}

void tu_source_output_send_event(tu_source_output *o, const char *event, tu_proplist *data) {
    tu_assert(o);
    tu_assert(event);
    if (!o->send_event)
        return;
    // Without data an empty proplist is supplied, so that hooks and the handler get a valid one.
    // It is freed on return, so a handler must copy what it wants to keep.
    tu_proplist *pl = data ? nullptr : tu_proplist_new();
    tu_source_output_send_event_hook_data hook_data = {o, event, data ? data : pl};
    // A negative hook result suppresses the event. The handler gets hook_data.data, so a proplist
    // substituted by a hook is the one delivered.
    if (tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_SEND_EVENT], &hook_data) >= 0)
        o->send_event(o, event, hook_data.data);
    if (pl)
        tu_proplist_free(pl);
}

size_t tu_source_output_get_max_rewind(tu_source_output *o) {
    tu_assert(o);
    // In the middle of a move there is no source and hence nothing to rewind, so the answer is 0.
    return o->source ? to_output_bytes(o, tu_source_get_max_rewind(o->source)) : 0;
}

bool tu_source_output_may_move(tu_source_output *o) {
    tu_assert(o);
    // An output recording one playback stream is tied to the monitor of that stream's sink, so it
    // cannot move by itself.
    return TU_SOURCE_OUTPUT_IS_LINKED(o->state) && !(o->flags & TU_SOURCE_OUTPUT_DONT_MOVE) &&
           !o->direct_on_input;
}

bool tu_source_output_may_move_to(tu_source_output *o, tu_source *dest) {
    tu_assert(o);
    tu_assert(dest);
    if (!TU_SOURCE_IS_LINKED(dest->state))
        return false;
    // The current source is accepted before the movability test, so even a stream flagged
    // DONT_MOVE may "move" to where it already is.
    if (dest == o->source)
        return true;
    if (!tu_source_output_may_move(o))
        return false;
    // Prevents loops when this output feeds a source of its own, destination_source. The loop
    // follows dest back through the sources it takes its data from. If F is fed by this output and
    // G by F, moving to G visits G, then F, and is refused, as F would end up recording itself.
    if (o->destination_source)
        for (tu_source *s = dest; s; s = s->output_from_master ? s->output_from_master->source : nullptr)
            if (s == o->destination_source)
                return false;
    if (o->may_move_to && !o->may_move_to(o, dest))
        return false;
    return true;
}

int tu_source_output_start_move(tu_source_output *o) {
    tu_assert(o);
    tu_assert(TU_SOURCE_OUTPUT_IS_LINKED(o->state));
    tu_assert(o->source);

    // A refusal here or from the hook leaves the output on its source, fully working. From the
    // next step on, the move must be completed with finish_move or given up with fail_move.
    if (!tu_source_output_may_move(o))
        return -TU_ERR_NOTSUPPORTED;
    if (tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_MOVE_START], o) < 0)
        return -TU_ERR_NOTSUPPORTED;

    tu_source *origin = o->source;
    // The entry is removed without dropping its reference, which is carried through the move:
    // finish_move puts it into the new set, and unlink releases it if the move fails.
    tu_assert_se(tu_idxset_remove_by_data(origin->outputs, o, nullptr));
    if (o->state == TU_SOURCE_OUTPUT_CORKED)
        origin->n_corked--;
    // Once this returns the I/O thread has let go of the output, which is why finish_move may
    // replace the resampler and queue from the main thread.
    tu_assert_se(tu_asyncmsgq_send(origin->asyncmsgq, TU_MSGOBJECT(origin), TU_SOURCE_MESSAGE_REMOVE_OUTPUT, o, 0,
                                   nullptr) == 0);
    tu_source_sync_suspend(origin);
    o->source = nullptr;
    if (o->moving)
        o->moving(o, nullptr);
    return 0;
}

int tu_source_output_finish_move(tu_source_output *o, tu_source *dest, bool save) {
    tu_assert(o);
    tu_assert(TU_SOURCE_OUTPUT_IS_LINKED(o->state));
    tu_assert(!o->source);
    tu_assert(dest);

    if (!tu_source_output_may_move_to(o, dest))
        return -TU_ERR_NOTSUPPORTED;

    // The new resampler is built before the old one is freed, so an error return up to here leaves
    // the output unchanged and fit for fail_move.
    tu_resampler *r = make_resampler(o->core, o, dest);
    if (!r && (!tu_sample_spec_equal(&o->sample_spec, &dest->sample_spec) ||
               !tu_channel_map_equal(&o->channel_map, &dest->channel_map)))
        return -TU_ERR_NOTSUPPORTED;
    if (o->thread_info.resampler)
        tu_resampler_free(o->thread_info.resampler);
    o->thread_info.resampler = r;
    o->actual_resample_method = r ? tu_resampler_get_method(r) : TU_RESAMPLER_INVALID;

    // The queue is in the old source's format and holds that source's history, so it is replaced
    // by an empty one in the new format, and audio still waiting in it is dropped.
    tu_memblockq_free(o->thread_info.delay_memblockq);
    tu_memchunk silence;
    tu_silence_memchunk_get(&o->core->silence_cache, o->core->mempool, &silence, &dest->sample_spec, 0);
    o->thread_info.delay_memblockq = tu_memblockq_new("source output delay_memblockq", 0, DELAY_QUEUE_MAXLENGTH, 0,
                                                      &dest->sample_spec, 0, 1, 0, &silence);
    tu_memblock_unref(silence.memblock);
    // The factor must match the new source's channel count. Going from a stereo to a mono source
    // resets it to one neutral channel; with equal counts it is kept.
    if (o->volume_factor_source.channels != dest->sample_spec.channels)
        tu_cvolume_set(&o->volume_factor_source, dest->sample_spec.channels, TU_VOLUME_NORM);

    o->source = dest;
    o->save_source = save;
    // No new reference is taken, since the one from the former source's set is still outstanding.
    tu_assert_se(tu_idxset_put(dest->outputs, o, nullptr) == 0);
    if (o->state == TU_SOURCE_OUTPUT_CORKED)
        dest->n_corked++;
    // The applied volume is remapped to the source's channels, so it has to be computed again once
    // o->source points to the new one.
    compute_thread_volume(o, &o->thread_info.soft_volume);
    // tu_source_output_attach_within_thread asserts that this is false, so it must be cleared
    // before the add message is sent.
    o->thread_info.attached = false;
    tu_source_sync_suspend(dest);

    tu_assert_se(tu_asyncmsgq_send(dest->asyncmsgq, TU_MSGOBJECT(dest), TU_SOURCE_MESSAGE_ADD_OUTPUT, o, 0,
                                   nullptr) == 0);
    if (o->moving)
        o->moving(o, dest);
    tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_MOVE_FINISH], o);
    post_event(o, TU_SUBSCRIPTION_EVENT_CHANGE);
    return 0;
}

void tu_source_output_fail_move(tu_source_output *o) {
    tu_assert(o);
    tu_assert(TU_SOURCE_OUTPUT_IS_LINKED(o->state));
    tu_assert(!o->source);
    // TU_HOOK_STOP means that a handler has taken charge of the output, so it is left alone.
    // Otherwise the owner is told that there is no new source and the stream is killed.
    if (tu_hook_fire(&o->core->hooks[TU_CORE_HOOK_SOURCE_OUTPUT_MOVE_FAIL], o) == TU_HOOK_STOP)
        return;
    if (o->moving)
        o->moving(o, nullptr);
    tu_source_output_kill(o);
}

int tu_source_output_move_to(tu_source_output *o, tu_source *dest, bool save) {
    tu_assert(o);
    tu_assert(dest);
    if (dest == o->source)
        return 0;
    if (!tu_source_output_may_move_to(o, dest))
        return -TU_ERR_NOTSUPPORTED;
    // If the second half fails, fail_move may kill the output and drop its last other reference;
    // this one keeps the pointer valid until the end.
    tu_source_output_ref(o);
    int r = tu_source_output_start_move(o);
    if (r >= 0) {
        r = tu_source_output_finish_move(o, dest, save);
        if (r < 0)
            tu_source_output_fail_move(o);
    }
    tu_source_output_unref(o);
    return r;
}

// --- I/O thread --------------------------------------------------------------------------------

int tu_source_output_process_msg(tu_msgobject *obj, int code, void *userdata, int64_t, tu_memchunk *) {
    tu_source_output *o = reinterpret_cast<tu_source_output *>(obj);

    // Runs in the I/O thread of the source. Except for SET_RATE, which is posted, the main thread
    // waits for these messages, so userdata may point into its stack and main-thread fields can be
    // read here.
    switch ((tu_source_output_message_t) code) {
        case TU_SOURCE_OUTPUT_MESSAGE_GET_LATENCY: {
            tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
            // Converts the queued bytes to time in the source's format: 3840 bytes of 48000 Hz,
            // 16-bit stereo are 960 frames, or 20000 microseconds.
            r[0] += tu_bytes_to_usec(tu_memblockq_get_length(o->thread_info.delay_memblockq),
                                     &o->source->sample_spec);
            r[1] += tu_source_get_latency_within_thread(o->source);
            return 0;
        }
        case TU_SOURCE_OUTPUT_MESSAGE_SET_RATE:
            o->thread_info.sample_spec.rate = TU_PTR_TO_UINT(userdata);
            tu_resampler_set_output_rate(o->thread_info.resampler, o->thread_info.sample_spec.rate);
            return 0;
        case TU_SOURCE_OUTPUT_MESSAGE_SET_STATE:
            tu_source_output_set_state_within_thread(o, static_cast<tu_source_output_state_t>(TU_PTR_TO_INT(userdata)));
            return 0;
        case TU_SOURCE_OUTPUT_MESSAGE_SET_REQUESTED_LATENCY: {
            tu_usec_t *usec = static_cast<tu_usec_t *>(userdata);
            *usec = tu_source_output_set_requested_latency_within_thread(o, *usec);
            return 0;
        }
        case TU_SOURCE_OUTPUT_MESSAGE_GET_REQUESTED_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = o->thread_info.requested_source_latency;
            return 0;
        case TU_SOURCE_OUTPUT_MESSAGE_SET_SOFT_VOLUME:
            compute_thread_volume(o, &o->thread_info.soft_volume);
            return 0;
        case TU_SOURCE_OUTPUT_MESSAGE_SET_SOFT_MUTE:
            o->thread_info.muted = TU_PTR_TO_INT(userdata) != 0;
            return 0;
        case TU_SOURCE_OUTPUT_MESSAGE_MAX:
            break;
    }
    return -1;
}

void tu_source_output_attach_within_thread(tu_source_output *o) {
    tu_assert(o);
    tu_assert(!o->thread_info.attached);
    // Set first, so that push calls from now on are not discarded for lack of attachment. The
    // stream learns its rewind limit before its attach callback runs.
    o->thread_info.attached = true;
    if (o->update_max_rewind)
        o->update_max_rewind(o, to_output_bytes(o, o->source->thread_info.max_rewind));
    if (o->attach)
        o->attach(o);
    // Registers the output with the playback stream it records, under its index; detach removes
    // the same key, so the index must not change in between.
    if (o->thread_info.direct_on_input && o->thread_info.direct_on_input->thread_info.direct_outputs)
        tu_hashmap_put(o->thread_info.direct_on_input->thread_info.direct_outputs, TU_UINT32_TO_PTR(o->index), o);
    // Adopts the main thread's state, so a stream started running begins to receive data and one
    // started corked does not.
    tu_source_output_set_state_within_thread(o, o->state);
}

void tu_source_output_detach_within_thread(tu_source_output *o) {
    tu_assert(o);
    // Does nothing if the output is not attached, so a second detach neither removes the map entry
    // again nor repeats the callback.
    if (!o->thread_info.attached)
        return;
    if (o->thread_info.direct_on_input && o->thread_info.direct_on_input->thread_info.direct_outputs)
        tu_hashmap_remove(o->thread_info.direct_on_input->thread_info.direct_outputs, TU_UINT32_TO_PTR(o->index));
    if (o->detach)
        o->detach(o);
    o->thread_info.attached = false;
}

void tu_source_output_set_state_within_thread(tu_source_output *o, tu_source_output_state_t state) {
    tu_assert(o);
    if (state == o->thread_info.state)
        return;
    // Called before the stored state changes, so the callback can compare the old state in
    // thread_info with the new one it is given.
    if (o->state_change)
        o->state_change(o, state);
    o->thread_info.state = state;
}

void tu_source_output_push(tu_source_output *o, const tu_memchunk *chunk) {
    tu_assert(o);
    tu_assert(chunk);
    tu_assert(chunk->length > 0);

    // Data arriving while detached or corked is dropped, not queued, so recording resumes with
    // current audio after uncorking.
    if (!o->thread_info.attached || o->thread_info.state != TU_SOURCE_OUTPUT_RUNNING)
        return;

    tu_memblockq *dq = o->thread_info.delay_memblockq;
    tu_memblockq_push_gathered(dq, chunk, &o->thread_info.delay_gather, o->core->mempool, DELAY_GATHER_BELOW);

    // What the source may still take back (a monitor whose sink rewinds) stays here; the rest
    // goes to the stream.
    const size_t keep = o->thread_info.direct_on_input ? 0 : o->source->thread_info.max_rewind;
    const tu_sample_spec *ss = &o->source->sample_spec;

    // The queue keeps up to max_rewind bytes back. With 4096 to keep and pushes of 1920 bytes, the
    // first two leave 3840 and deliver nothing; the third makes 5760, so 1664 bytes go out and
    // 4096 stay. An output on a single playback stream keeps nothing back.
    while (tu_memblockq_get_length(dq) > keep) {
        tu_memchunk c;
        if (tu_memblockq_peek(dq, &c) < 0)
            break;
        c.length = std::min(c.length, tu_memblockq_get_length(dq) - keep);
        // Cuts to whole frames. If less than one frame is left over the limit the loop must stop,
        // or it would go round without progress; the remainder waits for the next push.
        c.length = tu_frame_align(c.length, ss);
        if (c.length == 0) {
            if (c.memblock)
                tu_memblock_unref(c.memblock);
            break;
        }
        // The peeked chunk carries its own reference, so its block stays valid after the queue has
        // let go of it.
        tu_memblockq_drop(dq, c.length);

        // At neutral volume and unmuted, the block is passed on without a copy. Otherwise it must
        // not be changed in place, as the queue or others may share its memory.
        const bool norm = !o->thread_info.muted &&
                          tu_cvolume_channels_equal_to(&o->thread_info.soft_volume, TU_VOLUME_NORM);
        if (!norm) {
            // A private copy to scale.
            tu_memchunk w;
            w.memblock = tu_memblock_new(o->core->mempool, c.length);
            w.index = 0;
            w.length = c.length;
            uint8_t *dst = static_cast<uint8_t *>(tu_memblock_acquire(w.memblock));
            const uint8_t *src = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
            memcpy(dst, src + c.index, c.length);
            tu_memblock_release(c.memblock);
            tu_memblock_release(w.memblock);
            tu_memblock_unref(c.memblock);
            // c takes over the single reference on the copy, so the code below releases it just
            // like an unscaled chunk.
            c = w;
            if (o->thread_info.muted)
                tu_silence_memchunk(&c, ss);
            else
                tu_volume_memchunk(&c, ss, &o->thread_info.soft_volume);
        }

        if (o->thread_info.resampler) {
            tu_memchunk r;
            tu_resampler_run(o->thread_info.resampler, &c, &r);
            tu_memblock_unref(c.memblock);
            // The resampler may yield no block for a short input, in which case push is not called
            // this time round.
            if (r.memblock) {
                o->push(o, &r);
                tu_memblock_unref(r.memblock);
            }
        } else {
            o->push(o, &c);
            tu_memblock_unref(c.memblock);
        }
    }
}

void tu_source_output_process_rewind(tu_source_output *o, size_t nbytes) {
    tu_assert(o);
    if (nbytes == 0 || !o->thread_info.attached)
        return;

    // What is still waiting here is taken back here; only the rest concerns the stream.
    tu_memblockq *dq = o->thread_info.delay_memblockq;
    // With 4096 bytes queued, a rewind of 6000 takes back those 4096 here, and the remaining 1904
    // were already delivered, so the stream is told about them, converted to its own format. A
    // rewind of 3000 stays within the queue and the stream notices nothing.
    const size_t back = std::min(nbytes, tu_memblockq_get_length(dq));
    if (back > 0)
        tu_memblockq_seek(dq, -(int64_t) back, TU_SEEK_RELATIVE, true);
    if (nbytes > back && o->process_rewind)
        o->process_rewind(o, to_output_bytes(o, nbytes - back));
}

void tu_source_output_update_max_rewind(tu_source_output *o, size_t nbytes) {
    tu_assert(o);
    if (o->update_max_rewind)
        o->update_max_rewind(o, to_output_bytes(o, nbytes));
}

tu_usec_t tu_source_output_set_requested_latency_within_thread(tu_source_output *o, tu_usec_t usec) {
    tu_assert(o);
    // A source without dynamic latency overrides the request with its fixed value. Otherwise the
    // request is clamped: with limits of 2000 and 100000, 500 becomes 2000. TU_USEC_INVALID,
    // meaning no request, passes unclamped so that it is not mistaken for a huge latency.
    if (!(o->source->flags & TU_SOURCE_DYNAMIC_LATENCY))
        usec = o->source->thread_info.fixed_latency;
    else if (usec != TU_USEC_INVALID)
        usec = std::clamp(usec, o->source->thread_info.min_latency, o->source->thread_info.max_latency);
    o->thread_info.requested_source_latency = usec;
    // Called after the new value is stored, since the source has to work out its latency again
    // from what its outputs now request.
    tu_source_invalidate_requested_latency(o->source, true);
    return usec;
}
