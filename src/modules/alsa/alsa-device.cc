// What the ALSA playback and capture devices share; see alsa-device.h.

#include "modules/alsa/alsa-device.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <type_traits>

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/priority.h"
#include "runtime/rtclock.h"
#include "runtime/text.h"

namespace {

constexpr tu_usec_t DEFAULT_TSCHED_BUFFER_USEC = 2 * TU_USEC_PER_SEC;
constexpr tu_usec_t DEFAULT_TSCHED_WATERMARK_USEC = 20 * TU_USEC_PER_MSEC;

constexpr tu_usec_t TSCHED_WATERMARK_INC_STEP_USEC = 10 * TU_USEC_PER_MSEC;
constexpr tu_usec_t TSCHED_WATERMARK_DEC_STEP_USEC = 5 * TU_USEC_PER_MSEC;
constexpr tu_usec_t TSCHED_WATERMARK_INC_THRESHOLD_USEC = 0;
constexpr tu_usec_t TSCHED_WATERMARK_DEC_THRESHOLD_USEC = 100 * TU_USEC_PER_MSEC;
constexpr tu_usec_t TSCHED_MIN_SLEEP_USEC = 10 * TU_USEC_PER_MSEC;
constexpr tu_usec_t TSCHED_MIN_WAKEUP_USEC = 4 * TU_USEC_PER_MSEC;
constexpr tu_usec_t TSCHED_MIN_LATENCY_INC_STEP_USEC = 10 * TU_USEC_PER_MSEC;

constexpr tu_usec_t SMOOTHER_ADJUST_USEC = TU_USEC_PER_SEC;
constexpr tu_usec_t SMOOTHER_HISTORY_USEC = 10 * TU_USEC_PER_SEC;
constexpr unsigned SMOOTHER_MIN_HISTORY = 5;
constexpr tu_usec_t SMOOTHER_MIN_INTERVAL_USEC = 2 * TU_USEC_PER_MSEC;
constexpr tu_usec_t SMOOTHER_MAX_INTERVAL_USEC = 200 * TU_USEC_PER_MSEC;

constexpr unsigned MAX_TRANSFER_CYCLES = 10;

// A lower watermark must prove itself this long before it is lowered again.
constexpr tu_usec_t TSCHED_WATERMARK_VERIFY_AFTER_USEC = 20 * TU_USEC_PER_SEC;

// A device that moves more than its buffer, twice what its rate gives for the time since the
// reference, and what it gives for this slack on top (timestamps and wake-ups are coarse) does not
// pace. A card's clock is off by far less than that; a device that does not pace at all is off by
// everything.
constexpr int64_t PACE_RATE_FACTOR = 2;
constexpr tu_usec_t PACE_SLACK_USEC = 20 * TU_USEC_PER_MSEC;

// The shortest sleep of a thread that paces its device by the system clock: whatever the
// arithmetic says, it never spins.
constexpr tu_usec_t CLOCK_PACED_MIN_SLEEP_USEC = TU_USEC_PER_MSEC;

bool playback(const tu_alsa_device *d) { return d->direction == TU_ALSA_PLAYBACK; }

snd_pcm_stream_t stream(const tu_alsa_device *d) {
    return playback(d) ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

// The core object's sample spec, latencies and latency range, whichever direction it has.
const tu_sample_spec *spec(const tu_alsa_device *d) {
    return playback(d) ? &d->sink->sample_spec : &d->source->sample_spec;
}

tu_usec_t requested_latency_within_thread(tu_alsa_device *d) {
    return playback(d) ? tu_sink_get_requested_latency_within_thread(d->sink)
                       : tu_source_get_requested_latency_within_thread(d->source);
}

tu_usec_t thread_min_latency(const tu_alsa_device *d) {
    return playback(d) ? d->sink->thread_info.min_latency : d->source->thread_info.min_latency;
}

tu_usec_t thread_max_latency(const tu_alsa_device *d) {
    return playback(d) ? d->sink->thread_info.max_latency : d->source->thread_info.max_latency;
}

void set_latency_range_within_thread(tu_alsa_device *d, tu_usec_t min_latency, tu_usec_t max_latency) {
    if (playback(d))
        tu_sink_set_latency_range_within_thread(d->sink, min_latency, max_latency);
    else
        tu_source_set_latency_range_within_thread(d->source, min_latency, max_latency);
}

void set_watermark(tu_alsa_device *d, size_t bytes) {
    d->tsched_watermark = bytes;
    d->watermark_seen.store(bytes, std::memory_order_relaxed);
}

// The watermark must leave min_sleep of the used buffer to sleep and never falls below min_wakeup;
// both are bounded by half the used buffer, so a tiny latency still leaves room for both.
void fix_min_sleep_wakeup(tu_alsa_device *d) {
    const size_t max_use = d->hwbuf_size - d->hwbuf_unused;
    const size_t max_use_2 = tu_frame_align(max_use / 2, spec(d));

    d->min_sleep = std::min(std::max(tu_usec_to_bytes(TSCHED_MIN_SLEEP_USEC, spec(d)), d->frame_size), max_use_2);
    d->min_wakeup = std::min(std::max(tu_usec_to_bytes(TSCHED_MIN_WAKEUP_USEC, spec(d)), d->frame_size), max_use_2);
}

// min_sleep is at most half the used buffer, so the upper bound never falls below it.
void fix_tsched_watermark(tu_alsa_device *d) {
    const size_t max_use = d->hwbuf_size - d->hwbuf_unused;
    const size_t w = std::min(d->tsched_watermark, max_use - d->min_sleep);
    set_watermark(d, std::max(w, d->min_wakeup));
}

tu_usec_t timespec_usec(const snd_htimestamp_t &ts) {
    return (tu_usec_t) ts.tv_sec * TU_USEC_PER_SEC + (tu_usec_t) ts.tv_nsec / 1000;
}

} // namespace

// --- Module arguments -----------------------------------------------------------------------------

int tu_alsa_device_parse_buffer_args(tu_core *core, tu_modargs *ma, tu_alsa_device_args *a) {
    a->ss = core->default_sample_spec;
    a->map = core->default_channel_map;

    if (tu_modargs_get_sample_spec_and_channel_map(ma, &a->ss, &a->map, TU_CHANNEL_MAP_ALSA) < 0) {
        tu_log_error("Failed to parse sample specification and channel map");
        return -1;
    }

    // A core without an alternate rate (0) does not stop the device: only a rate given here must
    // be a valid one.
    a->alternate_sample_rate = core->alternate_sample_rate;
    if (tu_modargs_get_value(ma, "alternate_rate", nullptr) &&
        tu_modargs_get_alternate_sample_rate(ma, &a->alternate_sample_rate) < 0) {
        tu_log_error("Failed to parse alternate sample rate");
        return -1;
    }

    const size_t frame_size = tu_frame_size(&a->ss);

    uint32_t nfrags = core->default_n_fragments;
    uint32_t frag_size =
        (uint32_t) tu_usec_to_bytes((tu_usec_t) core->default_fragment_size_msec * TU_USEC_PER_MSEC, &a->ss);
    if (frag_size == 0)
        frag_size = (uint32_t) frame_size;
    uint32_t tsched_size = (uint32_t) tu_usec_to_bytes(DEFAULT_TSCHED_BUFFER_USEC, &a->ss);
    a->tsched_watermark = (uint32_t) tu_usec_to_bytes(DEFAULT_TSCHED_WATERMARK_USEC, &a->ss);

    if (tu_modargs_get_value_u32(ma, "fragments", &nfrags) < 0 ||
        tu_modargs_get_value_u32(ma, "fragment_size", &frag_size) < 0 ||
        tu_modargs_get_value_u32(ma, "tsched_buffer_size", &tsched_size) < 0 ||
        tu_modargs_get_value_u32(ma, "tsched_buffer_watermark", &a->tsched_watermark) < 0) {
        tu_log_error("Failed to parse buffer metrics");
        return -1;
    }

    a->period_frames = frag_size / frame_size;
    a->buffer_frames = (snd_pcm_uframes_t) frag_size * nfrags / frame_size;
    a->tsched_frames = tsched_size / frame_size;

    a->use_mmap = true;
    a->use_tsched = true;
    a->ignore_dB = false;
    if (tu_modargs_get_value_boolean(ma, "mmap", &a->use_mmap) < 0) {
        tu_log_error("Failed to parse mmap argument.");
        return -1;
    }
    if (tu_modargs_get_value_boolean(ma, "tsched", &a->use_tsched) < 0) {
        tu_log_error("Failed to parse tsched argument.");
        return -1;
    }
    if (tu_modargs_get_value_boolean(ma, "ignore_dB", &a->ignore_dB) < 0) {
        tu_log_error("Failed to parse ignore_dB argument.");
        return -1;
    }
    return 0;
}

int tu_alsa_device_parse_mode_args(tu_core *core, tu_modargs *ma, tu_alsa_device_args *a) {
    a->deferred_volume = core->deferred_volume;
    if (tu_modargs_get_value_boolean(ma, "deferred_volume", &a->deferred_volume) < 0) {
        tu_log_error("Failed to parse deferred_volume argument.");
        return -1;
    }

    a->fixed_latency_range = false;
    if (tu_modargs_get_value_boolean(ma, "fixed_latency_range", &a->fixed_latency_range) < 0) {
        tu_log_error("Failed to parse fixed_latency_range argument.");
        return -1;
    }

    a->use_tsched = tu_alsa_may_tsched(a->use_tsched);
    return 0;
}

int tu_alsa_device_parse_volume_change_args(tu_modargs *ma, uint32_t *safety_margin, int32_t *extra_delay) {
    if (tu_modargs_get_value_u32(ma, "deferred_volume_safety_margin", safety_margin) < 0) {
        tu_log_error("Failed to parse deferred_volume_safety_margin parameter");
        return -1;
    }
    if (tu_modargs_get_value_s32(ma, "deferred_volume_extra_delay", extra_delay) < 0) {
        tu_log_error("Failed to parse deferred_volume_extra_delay parameter");
        return -1;
    }
    return 0;
}

char *tu_alsa_device_make_name(tu_alsa_direction direction, tu_modargs *ma, const char *device_id,
                               const char *device_name, tu_alsa_mapping *mapping, bool *namereg_fail) {
    const char *n;
    if ((n = tu_modargs_get_value(ma, direction == TU_ALSA_PLAYBACK ? "sink_name" : "source_name", nullptr))) {
        *namereg_fail = true;
        return tu_xstrdup(n);
    }

    if ((n = tu_modargs_get_value(ma, "name", nullptr)))
        *namereg_fail = true;
    else {
        n = device_id ? device_id : device_name;
        *namereg_fail = false;
    }

    const char *prefix = direction == TU_ALSA_PLAYBACK ? "alsa_output" : "alsa_input";
    return mapping ? tu_sprintf_malloc("%s.%s.%s", prefix, n, mapping->name) : tu_sprintf_malloc("%s.%s", prefix, n);
}

void *tu_alsa_device_module_load(tu_module *m, const char *const valid_modargs[],
                                 void *(*create)(tu_module *m, tu_modargs *ma)) {
    tu_alsa_refcnt_inc();

    tu_modargs *ma = tu_modargs_new(m->argument, valid_modargs);
    if (!ma) {
        tu_log_error("Failed to parse module arguments");
        return nullptr;
    }

    void *device = create(m, ma);
    tu_modargs_free(ma);
    return device;
}

// --- Creation and teardown (main thread) ------------------------------------------------------------

namespace {

// The creation data of a sink or a source, for the one creation below.
void new_data_init(tu_sink_new_data *data) { tu_sink_new_data_init(data); }
void new_data_init(tu_source_new_data *data) { tu_source_new_data_init(data); }
void new_data_set_name(tu_sink_new_data *data, const char *name) { tu_sink_new_data_set_name(data, name); }
void new_data_set_name(tu_source_new_data *data, const char *name) { tu_source_new_data_set_name(data, name); }
void new_data_set_sample_spec(tu_sink_new_data *data, const tu_sample_spec *ss) {
    tu_sink_new_data_set_sample_spec(data, ss);
}
void new_data_set_sample_spec(tu_source_new_data *data, const tu_sample_spec *ss) {
    tu_source_new_data_set_sample_spec(data, ss);
}
void new_data_set_channel_map(tu_sink_new_data *data, const tu_channel_map *map) {
    tu_sink_new_data_set_channel_map(data, map);
}
void new_data_set_channel_map(tu_source_new_data *data, const tu_channel_map *map) {
    tu_source_new_data_set_channel_map(data, map);
}
void new_data_set_alternate_sample_rate(tu_sink_new_data *data, uint32_t rate) {
    tu_sink_new_data_set_alternate_sample_rate(data, rate);
}
void new_data_set_alternate_sample_rate(tu_source_new_data *data, uint32_t rate) {
    tu_source_new_data_set_alternate_sample_rate(data, rate);
}
void new_data_done(tu_sink_new_data *data) { tu_sink_new_data_done(data); }
void new_data_done(tu_source_new_data *data) { tu_source_new_data_done(data); }

// Creates the core object from data; the thread fields of the object it made, or null.
template <typename NewData>
bool new_core_object(tu_alsa_device *d, NewData *data, unsigned extra_flags, uint32_t **safety_margin,
                     int32_t **extra_delay) {
    if constexpr (std::is_same_v<NewData, tu_sink_new_data>) {
        unsigned flags = TU_SINK_HARDWARE | TU_SINK_LATENCY | extra_flags;
        if (d->use_tsched)
            flags |= TU_SINK_DYNAMIC_LATENCY;
        if (!(d->sink = tu_sink_new(d->core, data, static_cast<tu_sink_flags_t>(flags))))
            return false;
        *safety_margin = &d->sink->thread_info.volume_change_safety_margin;
        *extra_delay = &d->sink->thread_info.volume_change_extra_delay;
    } else {
        unsigned flags = TU_SOURCE_HARDWARE | TU_SOURCE_LATENCY | extra_flags;
        if (d->use_tsched)
            flags |= TU_SOURCE_DYNAMIC_LATENCY;
        if (!(d->source = tu_source_new(d->core, data, static_cast<tu_source_flags_t>(flags))))
            return false;
        *safety_margin = &d->source->thread_info.volume_change_safety_margin;
        *extra_delay = &d->source->thread_info.volume_change_extra_delay;
    }
    return true;
}

template <typename NewData>
int new_object(tu_alsa_device *d, tu_modargs *ma, const tu_alsa_device_args *a, const char *driver, tu_card *card,
               tu_alsa_mapping *mapping, unsigned extra_flags) {
    NewData data;
    new_data_init(&data);
    data.driver = driver;
    data.module = d->module;
    data.card = card;

    char *name = tu_alsa_device_make_name(d->direction, ma, tu_modargs_get_value(ma, "device_id", nullptr),
                                          d->device_name, mapping, &data.namereg_fail);
    new_data_set_name(&data, name);
    tu_xfree(name);

    if (tu_modargs_get_value_boolean(ma, "namereg_fail", &data.namereg_fail) < 0) {
        tu_log_error("Failed to parse namereg_fail argument.");
        new_data_done(&data);
        return -1;
    }

    new_data_set_sample_spec(&data, &a->ss);
    new_data_set_channel_map(&data, &a->map);
    new_data_set_alternate_sample_rate(&data, a->alternate_sample_rate);

    tu_alsa_device_fill_proplist(d, data.proplist, a, mapping);

    if (tu_modargs_get_proplist(ma, playback(d) ? "sink_properties" : "source_properties", data.proplist,
                                TU_UPDATE_REPLACE) < 0) {
        tu_log_error("Invalid properties");
        new_data_done(&data);
        return -1;
    }

    uint32_t *safety_margin = nullptr;
    int32_t *extra_delay = nullptr;
    const bool made = new_core_object(d, &data, extra_flags, &safety_margin, &extra_delay);
    new_data_done(&data);

    if (!made) {
        tu_log_error(playback(d) ? "Failed to create sink object" : "Failed to create source object");
        return -1;
    }

    return tu_alsa_device_parse_volume_change_args(ma, safety_margin, extra_delay);
}

} // namespace

int tu_alsa_device_new_object(tu_alsa_device *d, tu_modargs *ma, const tu_alsa_device_args *a, const char *driver,
                              tu_card *card, tu_alsa_mapping *mapping, unsigned extra_flags) {
    return playback(d) ? new_object<tu_sink_new_data>(d, ma, a, driver, card, mapping, extra_flags)
                       : new_object<tu_source_new_data>(d, ma, a, driver, card, mapping, extra_flags);
}

void tu_alsa_device_init(tu_alsa_device *d, tu_alsa_direction direction, tu_module *m,
                         const tu_alsa_device_args *a) {
    d->direction = direction;
    d->core = m->core;
    d->module = m;
    d->use_mmap = a->use_mmap;
    d->use_tsched = a->use_tsched;
    d->deferred_volume = a->deferred_volume;
    d->fixed_latency_range = a->fixed_latency_range;
    d->first = true;
    d->rtpoll = tu_rtpoll_new();
    tu_thread_mq_init(&d->thread_mq, d->core->mainloop, d->rtpoll);
    d->thread_mq_ready = true;
    d->smoother = tu_smoother_new(SMOOTHER_ADJUST_USEC, SMOOTHER_HISTORY_USEC, true, true, SMOOTHER_MIN_HISTORY,
                                  tu_rtclock_now(), true);
    d->smoother_interval = SMOOTHER_MIN_INTERVAL_USEC;
}

int tu_alsa_device_open(tu_alsa_device *d, tu_modargs *ma, tu_alsa_device_args *a, tu_alsa_mapping **mapping,
                        tu_alsa_profile_set **profile_set) {
    const char *dev_id = tu_modargs_get_value(ma, "device_id", nullptr);
    d->paths_dir = tu_xstrdup(tu_modargs_get_value(ma, "paths_dir", nullptr));

    // The device is reserved before it is opened; another program that keeps it fails creation.
    const char *reserved = dev_id ? dev_id : tu_modargs_get_value(ma, "device", "default");
    if (tu_alsa_device_reserve_init(d, reserved) < 0 || tu_alsa_device_reserve_monitor_init(d, reserved) < 0)
        return -1;

    bool b = a->use_mmap, t = a->use_tsched;

    if (*mapping) {
        if (!dev_id) {
            tu_log_error("device_id= not set");
            return -1;
        }
        if (!(d->pcm_handle = tu_alsa_open_by_device_id_mapping(dev_id, &d->device_name, &a->ss, &a->map, stream(d),
                                                                &a->period_frames, &a->buffer_frames,
                                                                a->tsched_frames, &b, &t, *mapping)))
            return -1;
    } else if (dev_id) {
        if (!(*profile_set = tu_alsa_profile_set_new(nullptr, &a->map)))
            return -1;
        if (!(d->pcm_handle = tu_alsa_open_by_device_id_auto(dev_id, &d->device_name, &a->ss, &a->map, stream(d),
                                                             &a->period_frames, &a->buffer_frames,
                                                             a->tsched_frames, &b, &t, *profile_set, mapping)))
            return -1;
    } else {
        if (!(d->pcm_handle = tu_alsa_open_by_device_string(tu_modargs_get_value(ma, "device", "default"),
                                                            &d->device_name, &a->ss, &a->map, stream(d),
                                                            &a->period_frames, &a->buffer_frames, a->tsched_frames,
                                                            &b, &t, false)))
            return -1;
    }

    tu_assert(d->device_name);
    tu_log_info("Successfully opened device %s.", d->device_name);

    if (tu_alsa_pcm_is_modem(d->pcm_handle)) {
        tu_log_notice("Device %s is modem, refusing further initialization.", d->device_name);
        return -1;
    }

    if (*mapping)
        tu_log_info("Selected mapping '%s' (%s).", (*mapping)->description, (*mapping)->name);

    if (a->use_mmap && !b) {
        tu_log_info("Device doesn't support mmap(), falling back to UNIX read/write mode.");
        d->use_mmap = a->use_mmap = false;
    }

    if (a->use_tsched && (!b || !t)) {
        tu_log_info("Cannot enable timer-based scheduling, falling back to sound IRQ scheduling.");
        d->use_tsched = a->use_tsched = false;
    }

    if (d->use_mmap)
        tu_log_info("Successfully enabled mmap() mode.");

    if (d->use_tsched) {
        tu_log_info("Successfully enabled timer-based scheduling mode.");
        if (d->fixed_latency_range)
            tu_log_info(playback(d) ? "Disabling latency range changes on underrun"
                                    : "Disabling latency range changes on overrun");
    }

    if (!(d->rates = tu_alsa_get_supported_rates(d->pcm_handle))) {
        tu_log_error("Failed to find any supported sample rates.");
        return -1;
    }

    // The hardware may have given another format or channel count than asked for.
    d->frame_size = tu_frame_size(&a->ss);
    return 0;
}

void tu_alsa_device_fill_proplist(tu_alsa_device *d, tu_proplist *p, const tu_alsa_device_args *a,
                                  const tu_alsa_mapping *mapping) {
    tu_alsa_init_proplist_pcm(d->core, p, d->pcm_handle);
    tu_proplist_sets(p, TU_PROP_DEVICE_STRING, d->device_name);
    tu_proplist_setf(p, TU_PROP_DEVICE_BUFFERING_BUFFER_SIZE, "%lu",
                     (unsigned long) (a->buffer_frames * d->frame_size));
    tu_proplist_setf(p, TU_PROP_DEVICE_BUFFERING_FRAGMENT_SIZE, "%lu",
                     (unsigned long) (a->period_frames * d->frame_size));
    tu_proplist_sets(p, TU_PROP_DEVICE_ACCESS_MODE, d->use_tsched ? "mmap+timer" : (d->use_mmap ? "mmap" : "serial"));

    if (mapping) {
        tu_proplist_sets(p, TU_PROP_DEVICE_PROFILE_NAME, mapping->name);
        tu_proplist_sets(p, TU_PROP_DEVICE_PROFILE_DESCRIPTION, mapping->description);
    }

    tu_alsa_init_description(p);
}

void tu_alsa_device_set_buffer(tu_alsa_device *d, const tu_alsa_device_args *a) {
    d->fragment_size = a->period_frames * d->frame_size;
    d->hwbuf_size = a->buffer_frames * d->frame_size;

    tu_log_info("Using %0.1f fragments of size %lu bytes (%0.2fms), buffer size is %lu bytes (%0.2fms)",
                (double) d->hwbuf_size / (double) d->fragment_size, (unsigned long) d->fragment_size,
                (double) tu_bytes_to_usec(d->fragment_size, &a->ss) / TU_USEC_PER_MSEC,
                (unsigned long) d->hwbuf_size, (double) tu_bytes_to_usec(d->hwbuf_size, &a->ss) / TU_USEC_PER_MSEC);
}

void tu_alsa_device_init_latency(tu_alsa_device *d, const tu_alsa_device_args *a) {
    if (d->use_tsched) {
        // The configured watermark was computed in the sample format the arguments asked for; it is
        // taken as bytes of the negotiated one.
        d->tsched_watermark_ref = a->tsched_watermark;
        tu_alsa_device_reset_watermark(d, d->tsched_watermark_ref, &a->ss, false);
    } else if (playback(d))
        tu_sink_set_fixed_latency(d->sink, tu_bytes_to_usec(d->hwbuf_size, &a->ss));
    else
        tu_source_set_fixed_latency(d->source, tu_bytes_to_usec(d->hwbuf_size, &a->ss));
}

int tu_alsa_device_start_thread(tu_alsa_device *d, tu_thread_func_t func) {
    if (!(d->thread = tu_thread_new(playback(d) ? "alsa-sink" : "alsa-source", func, d))) {
        tu_log_error("Failed to create thread.");
        return -1;
    }
    return 0;
}

void tu_alsa_device_done(tu_alsa_device *d) {
    tu_assert(d);

    if (d->sink)
        tu_sink_unlink(d->sink);
    if (d->source)
        tu_source_unlink(d->source);

    tu_alsa_device_reserve_done(d);
    if (d->monitor_slot) {
        tu_hook_slot_free(d->monitor_slot);
        d->monitor_slot = nullptr;
    }
    if (d->monitor) {
        tu_reserve_monitor_wrapper_unref(d->monitor);
        d->monitor = nullptr;
    }

    if (d->thread) {
        tu_asyncmsgq_send(d->thread_mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
        tu_thread_free(d->thread);
        d->thread = nullptr;
    }

    if (d->thread_mq_ready) {
        tu_thread_mq_done(&d->thread_mq);
        d->thread_mq_ready = false;
    }

    if (d->sink) {
        tu_sink_unref(d->sink);
        d->sink = nullptr;
    }
    if (d->source) {
        tu_source_unref(d->source);
        d->source = nullptr;
    }

    if (d->alsa_rtpoll_item) {
        tu_rtpoll_item_free(d->alsa_rtpoll_item);
        d->alsa_rtpoll_item = nullptr;
    }

    if (d->rtpoll) {
        tu_rtpoll_free(d->rtpoll);
        d->rtpoll = nullptr;
    }

    if (d->pcm_handle) {
        snd_pcm_drop(d->pcm_handle);
        snd_pcm_close(d->pcm_handle);
        d->pcm_handle = nullptr;
    }

    if (d->smoother) {
        tu_smoother_free(d->smoother);
        d->smoother = nullptr;
    }

    tu_xfree(d->rates);
    d->rates = nullptr;
    tu_xfree(d->device_name);
    d->device_name = nullptr;
    tu_xfree(d->paths_dir);
    d->paths_dir = nullptr;
}

// --- Reservation -------------------------------------------------------------------------------------

namespace {

int suspend_for_application(tu_alsa_device *d, bool suspend) {
    if (d->sink)
        return tu_sink_suspend(d->sink, suspend, TU_SUSPEND_APPLICATION);
    if (d->source)
        return tu_source_suspend(d->source, suspend, TU_SUSPEND_APPLICATION);
    return -1;
}

// Another program asks for the device: it gets it if the device can be suspended.
tu_hook_result_t reserve_cb(void *, void *, void *slot_data) {
    auto *d = static_cast<tu_alsa_device *>(slot_data);
    return suspend_for_application(d, true) < 0 ? TU_HOOK_CANCEL : TU_HOOK_OK;
}

// The device's name changed hands: suspended while another program holds it and this device does
// not, resumed otherwise.
tu_hook_result_t monitor_cb(void *, void *call_data, void *slot_data) {
    auto *d = static_cast<tu_alsa_device *>(slot_data);
    const bool busy = TU_PTR_TO_INT(call_data) != 0;
    suspend_for_application(d, busy && !d->reserve);
    return TU_HOOK_OK;
}

} // namespace

int tu_alsa_device_reserve_init(tu_alsa_device *d, const char *device) {
    if (d->reserve)
        return 0;
    char *name = tu_alsa_get_reserve_name(device);
    if (!name)
        return 0;
    d->reserve = tu_reserve_wrapper_get(d->core, name);
    tu_xfree(name);
    if (!d->reserve)
        return -1;
    tu_alsa_device_reserve_update(d);
    d->reserve_slot = tu_hook_connect(tu_reserve_wrapper_hook(d->reserve), TU_HOOK_NORMAL, reserve_cb, d);
    return 0;
}

void tu_alsa_device_reserve_update(tu_alsa_device *d) {
    if (!d->reserve)
        return;
    tu_proplist *p = d->sink ? d->sink->proplist : d->source ? d->source->proplist : nullptr;
    const char *description = p ? tu_proplist_gets(p, TU_PROP_DEVICE_DESCRIPTION) : nullptr;
    if (description)
        tu_reserve_wrapper_set_application_device_name(d->reserve, description);
}

void tu_alsa_device_reserve_done(tu_alsa_device *d) {
    if (d->reserve_slot) {
        tu_hook_slot_free(d->reserve_slot);
        d->reserve_slot = nullptr;
    }
    if (d->reserve) {
        tu_reserve_wrapper_unref(d->reserve);
        d->reserve = nullptr;
    }
}

int tu_alsa_device_reserve_monitor_init(tu_alsa_device *d, const char *device) {
    char *name = tu_alsa_get_reserve_name(device);
    if (!name)
        return 0;
    d->monitor = tu_reserve_monitor_wrapper_get(d->core, name);
    tu_xfree(name);
    if (!d->monitor)
        return -1;
    d->monitor_slot = tu_hook_connect(tu_reserve_monitor_wrapper_hook(d->monitor), TU_HOOK_NORMAL, monitor_cb, d);
    return 0;
}

int tu_alsa_device_reserve_state_change(tu_alsa_device *d, bool opened, bool suspend) {
    if (opened && suspend)
        tu_alsa_device_reserve_done(d);
    else if (!opened && !suspend && tu_alsa_device_reserve_init(d, d->device_name) < 0)
        return -TU_ERR_BUSY;
    return 0;
}

// --- Watermark and buffer bookkeeping ---------------------------------------------------------------

void tu_alsa_device_increase_watermark(tu_alsa_device *d) {
    const size_t old_watermark = d->tsched_watermark;

    set_watermark(d, std::min(d->tsched_watermark * 2, d->tsched_watermark + d->watermark_inc_step));
    fix_tsched_watermark(d);

    if (old_watermark != d->tsched_watermark) {
        tu_log_info("Increasing wakeup watermark to %0.2f ms",
                    (double) tu_bytes_to_usec(d->tsched_watermark, spec(d)) / TU_USEC_PER_MSEC);
        return;
    }

    // The watermark cannot grow any more: the minimal latency has to.
    if (d->fixed_latency_range)
        return;

    const tu_usec_t old_min_latency = thread_min_latency(d);
    tu_usec_t new_min_latency =
        std::min(old_min_latency * 2, old_min_latency + TSCHED_MIN_LATENCY_INC_STEP_USEC);
    new_min_latency = std::min(new_min_latency, thread_max_latency(d));

    if (old_min_latency != new_min_latency) {
        tu_log_info("Increasing minimal latency to %0.2f ms", (double) new_min_latency / TU_USEC_PER_MSEC);
        set_latency_range_within_thread(d, new_min_latency, thread_max_latency(d));
    }
}

void tu_alsa_device_decrease_watermark(tu_alsa_device *d) {
    const tu_usec_t now = tu_rtclock_now();
    const tu_usec_t verify = d->watermark_verify_usec.load() ? d->watermark_verify_usec.load()
                                                             : TSCHED_WATERMARK_VERIFY_AFTER_USEC;

    if (d->watermark_dec_not_before == 0) {
        d->watermark_dec_not_before = now + verify;
        return;
    }
    if (d->watermark_dec_not_before > now)
        return;

    const size_t old_watermark = d->tsched_watermark;
    if (d->tsched_watermark < d->watermark_dec_step)
        set_watermark(d, d->tsched_watermark / 2);
    else
        set_watermark(d, std::max(d->tsched_watermark - d->watermark_dec_step, d->tsched_watermark / 2));
    fix_tsched_watermark(d);

    if (old_watermark != d->tsched_watermark)
        tu_log_info("Decreasing wakeup watermark to %0.2f ms",
                    (double) tu_bytes_to_usec(d->tsched_watermark, spec(d)) / TU_USEC_PER_MSEC);

    // The latency range is never lowered again here: a device that once needed more keeps it.
    d->watermark_dec_not_before = now + verify;
}

void tu_alsa_device_hw_sleep_time(tu_alsa_device *d, tu_usec_t *sleep_usec, tu_usec_t *process_usec) {
    tu_assert(d->use_tsched);

    tu_usec_t usec = requested_latency_within_thread(d);
    if (usec == TU_USEC_INVALID)
        usec = tu_bytes_to_usec(d->hwbuf_size, spec(d));

    tu_usec_t wm = tu_bytes_to_usec(d->tsched_watermark, spec(d));
    if (wm > usec)
        wm = usec / 2;

    *sleep_usec = usec - wm;
    *process_usec = wm;
}

void tu_alsa_device_reset_watermark(tu_alsa_device *d, size_t tsched_watermark, const tu_sample_spec *ss,
                                    bool in_thread) {
    set_watermark(d, tu_usec_to_bytes_round_up(tu_bytes_to_usec_round_up(tsched_watermark, ss), spec(d)));

    d->watermark_inc_step = tu_usec_to_bytes(TSCHED_WATERMARK_INC_STEP_USEC, spec(d));
    d->watermark_dec_step = tu_usec_to_bytes(TSCHED_WATERMARK_DEC_STEP_USEC, spec(d));
    d->watermark_inc_threshold = tu_usec_to_bytes_round_up(TSCHED_WATERMARK_INC_THRESHOLD_USEC, spec(d));
    d->watermark_dec_threshold = tu_usec_to_bytes_round_up(TSCHED_WATERMARK_DEC_THRESHOLD_USEC, spec(d));

    fix_min_sleep_wakeup(d);
    fix_tsched_watermark(d);

    const tu_usec_t max_latency = tu_bytes_to_usec(d->hwbuf_size, spec(d));
    if (in_thread)
        set_latency_range_within_thread(d, d->min_latency_ref, max_latency);
    else {
        if (playback(d))
            tu_sink_set_latency_range(d->sink, 0, max_latency);
        else
            tu_source_set_latency_range(d->source, 0, max_latency);
        // The core object may have raised the lower end to a bound of its own.
        d->min_latency_ref = thread_min_latency(d);
    }

    tu_log_info("Time scheduling watermark is %0.2fms",
                (double) tu_bytes_to_usec(d->tsched_watermark, spec(d)) / TU_USEC_PER_MSEC);
}

int tu_alsa_device_update_sw_params(tu_alsa_device *d) {
    d->hwbuf_unused = 0;

    if (d->use_tsched) {
        const tu_usec_t latency = requested_latency_within_thread(d);
        if (latency != TU_USEC_INVALID) {
            tu_log_debug(playback(d) ? "Latency set to %0.2fms" : "latency set to %0.2fms",
                         (double) latency / TU_USEC_PER_MSEC);
            const size_t b = std::max(tu_usec_to_bytes(latency, spec(d)), d->frame_size);
            d->hwbuf_unused = b < d->hwbuf_size ? d->hwbuf_size - b : 0;
        }
        fix_min_sleep_wakeup(d);
        fix_tsched_watermark(d);
    }

    tu_log_debug("hwbuf_unused=%lu", (unsigned long) d->hwbuf_unused);

    // Playback wakes when the used part of the buffer has room; capture wakes on what has
    // arrived, so the unused part is not added there.
    snd_pcm_uframes_t avail_min = playback(d) ? d->hwbuf_unused / d->frame_size + 1 : 1;
    if (d->use_tsched) {
        tu_usec_t sleep_usec, process_usec;
        tu_alsa_device_hw_sleep_time(d, &sleep_usec, &process_usec);
        avail_min += tu_usec_to_bytes(sleep_usec, spec(d)) / d->frame_size;
    }
    tu_log_debug("setting avail_min=%lu", (unsigned long) avail_min);

    const int err = tu_alsa_set_sw_params(d->pcm_handle, avail_min, !d->use_tsched);
    if (err < 0) {
        tu_log_error("Failed to set software parameters: %s", tu_alsa_strerror(err));
        return err;
    }

    if (playback(d)) {
        tu_sink_set_max_request_within_thread(d->sink, d->hwbuf_size - d->hwbuf_unused);
        if (tu_alsa_pcm_is_hw(d->pcm_handle))
            tu_sink_set_max_rewind_within_thread(d->sink, d->hwbuf_size);
        else {
            tu_log_info("Disabling rewind_within_thread for device %s", d->device_name);
            tu_sink_set_max_rewind_within_thread(d->sink, 0);
        }
    }
    return 0;
}

tu_usec_t tu_alsa_device_sleep_after_pass(tu_alsa_device *d, size_t left_bytes) {
    if (!d->use_tsched) {
        // A device paced by the system clock wakes the thread no more: sleep a period, as the
        // period interrupt of a card would.
        return d->clock_paced ? tu_bytes_to_usec(d->fragment_size, spec(d)) : 0;
    }
    const tu_usec_t left = tu_bytes_to_usec(left_bytes, spec(d));
    const tu_usec_t wm = tu_bytes_to_usec(d->tsched_watermark, spec(d));
    return left > wm ? left - wm : 0;
}

// --- I/O thread -------------------------------------------------------------------------------------

namespace {

// Called from the I/O thread: takes the pacing reference anew at now.
void pace_reset(tu_alsa_device *d, tu_usec_t now) {
    d->pace_ref_usec = now;
    d->pace_ref_moved = d->moved;
}

// Called from the I/O thread, for a device paced by the system clock: what its buffer holds at now
// by that clock, to play or recorded and not yet read, at most the buffer. As a card would, it
// runs dry when it was not refilled in time (and plays on from what comes next), and drops what was
// not read in time.
size_t clock_buffered(tu_alsa_device *d, tu_usec_t now) {
    const int64_t hw = (int64_t) d->hwbuf_size;
    const int64_t moved = (int64_t) d->moved;
    const int64_t position =
        (int64_t) d->pace_ref_moved + (int64_t) tu_usec_to_bytes(now - d->pace_ref_usec, spec(d));

    if (playback(d)) {
        if (moved < position) {
            pace_reset(d, now);
            return 0;
        }
        return (size_t) std::min(moved - position, hw);
    }

    if (position - moved > hw) {
        d->pace_ref_usec = now;
        d->pace_ref_moved = d->moved + d->hwbuf_size;
        return d->hwbuf_size;
    }
    return (size_t) std::max<int64_t>(position - moved, 0);
}

// Called from the I/O thread: the device does not pace. Its buffer counts as full of what was
// written, or as empty of what was recorded, and the PCM is polled no more: it would only ever
// say that it is ready.
void start_clock_pacing(tu_alsa_device *d, tu_usec_t now) {
    d->clock_paced = true;
    tu_log_warn(playback(d) ? "ALSA device %s does not pace playback: it takes audio faster than it can play it. "
                              "Pacing it by the system clock."
                            : "ALSA device %s does not pace capture: it gives audio faster than it can record "
                              "it. Pacing it by the system clock.",
                d->device_name);

    d->pace_ref_usec = now;
    d->pace_ref_moved = playback(d) ? d->moved - std::min<uint64_t>(d->moved, d->hwbuf_size) : d->moved;

    if (d->alsa_rtpoll_item) {
        tu_rtpoll_item_free(d->alsa_rtpoll_item);
        d->alsa_rtpoll_item = nullptr;
    }
}

// Called from the I/O thread: what the PCM says is free to write or waits to be read (n frames),
// held against the clock. While the PCM is being prepared (first) the reference follows it.
snd_pcm_sframes_t paced_avail(tu_alsa_device *d, snd_pcm_sframes_t n) {
    const tu_usec_t now = tu_rtclock_now();

    if (!d->clock_paced) {
        if (d->first || d->pace_ref_usec == 0) {
            pace_reset(d, now);
            return n;
        }
        // Negative after rewinds of what was written before the reference.
        const int64_t moved = (int64_t) (d->moved - d->pace_ref_moved);
        const int64_t bound = (int64_t) d->hwbuf_size +
                              PACE_RATE_FACTOR * (int64_t) tu_usec_to_bytes(now - d->pace_ref_usec, spec(d)) +
                              (int64_t) tu_usec_to_bytes(PACE_SLACK_USEC, spec(d));
        if (moved <= bound)
            return n;
        start_clock_pacing(d, now);
    }

    const size_t buffered = clock_buffered(d, now);
    const size_t avail = playback(d) ? d->hwbuf_size - buffered : buffered;
    return std::min(n, (snd_pcm_sframes_t) (avail / d->frame_size));
}

} // namespace

int tu_alsa_device_build_pollfd(tu_alsa_device *d) {
    if (d->alsa_rtpoll_item) {
        tu_rtpoll_item_free(d->alsa_rtpoll_item);
        d->alsa_rtpoll_item = nullptr;
    }
    // A device paced by the system clock is not polled: it would always be ready.
    if (d->clock_paced)
        return 0;
    d->alsa_rtpoll_item = tu_alsa_build_pollfd(d->pcm_handle, d->rtpoll);
    return d->alsa_rtpoll_item ? 0 : -1;
}

int tu_alsa_device_try_recover(tu_alsa_device *d, const char *call, int err) {
    tu_assert(err != -EAGAIN);

    tu_log_debug("%s: %s", call, tu_alsa_strerror(err));
    if (err == -EPIPE)
        tu_log_debug(playback(d) ? "%s: Buffer underrun!" : "%s: Buffer overrun!", call);
    if (err == -ESTRPIPE)
        tu_log_debug("%s: System suspended!", call);

    if ((err = snd_pcm_recover(d->pcm_handle, err, 1)) < 0) {
        tu_log_error("%s: %s", call, tu_alsa_strerror(err));
        return -1;
    }

    d->first = true;
    return 0;
}

void tu_alsa_device_update_smoother(tu_alsa_device *d, uint64_t count) {
    snd_pcm_sframes_t delay = 0;
    int err;

    // A device that does not pace has no delay of its own worth asking for.
    if (d->clock_paced)
        delay = (snd_pcm_sframes_t) (clock_buffered(d, tu_rtclock_now()) / d->frame_size);
    else if ((err = tu_alsa_safe_delay(d->pcm_handle, &delay, d->hwbuf_size, spec(d), !playback(d))) < 0) {
        tu_log_warn(playback(d) ? "Failed to query DSP status data: %s" : "Failed to get delay: %s",
                    tu_alsa_strerror(err));
        return;
    }

    tu_usec_t now1 = 0;
    snd_pcm_status_t *status;
    snd_pcm_status_alloca(&status);
    if ((err = snd_pcm_status(d->pcm_handle, status)) < 0)
        tu_log_warn("Failed to get timestamp: %s", tu_alsa_strerror(err));
    else {
        snd_htimestamp_t htstamp;
        snd_pcm_status_get_htstamp(status, &htstamp);
        now1 = timespec_usec(htstamp);
    }
    if (now1 == 0)
        now1 = tu_rtclock_now();

    // Measurements closer together than the interval add nothing but noise.
    if (d->last_smoother_update > 0 && d->last_smoother_update + d->smoother_interval > now1)
        return;

    // What the card has played is everything written less what it still holds; what it has
    // captured is everything read plus what still waits in the buffer.
    const int64_t buffered = (int64_t) delay * (int64_t) d->frame_size;
    const int64_t position = playback(d) ? (int64_t) count - buffered : (int64_t) count + buffered;
    const tu_usec_t now2 = tu_bytes_to_usec((uint64_t) std::max<int64_t>(position, 0), spec(d));

    tu_smoother_put(d->smoother, now1, now2);

    d->last_smoother_update = now1;
    d->smoother_interval = std::min(d->smoother_interval * 2, SMOOTHER_MAX_INTERVAL_USEC);
}

void tu_alsa_device_rewound(tu_alsa_device *d, size_t bytes) {
    d->moved -= std::min<uint64_t>(d->moved, bytes);
}

void tu_alsa_device_suspend(tu_alsa_device *d) {
    tu_assert(d->pcm_handle);

    tu_smoother_pause(d->smoother, tu_rtclock_now());

    // Whatever the hardware still holds to play is dropped.
    if (playback(d))
        snd_pcm_drop(d->pcm_handle);
    snd_pcm_close(d->pcm_handle);
    d->pcm_handle = nullptr;

    if (d->alsa_rtpoll_item) {
        tu_rtpoll_item_free(d->alsa_rtpoll_item);
        d->alsa_rtpoll_item = nullptr;
    }

    // Nothing can be asked for or taken back while the device is closed.
    if (playback(d)) {
        tu_sink_set_max_rewind_within_thread(d->sink, 0);
        tu_sink_set_max_request_within_thread(d->sink, 0);
    }

    tu_log_info("Device suspended...");
}

int tu_alsa_device_unsuspend(tu_alsa_device *d, const char *open_name) {
    tu_assert(!d->pcm_handle);

    tu_log_info("Trying resume...");

    const tu_sample_spec *want = spec(d);
    tu_sample_spec ss = *want;
    snd_pcm_uframes_t period_size = d->fragment_size / d->frame_size;
    snd_pcm_uframes_t buffer_size = d->hwbuf_size / d->frame_size;
    bool b = d->use_mmap, t = d->use_tsched;
    int err;

    if ((err = snd_pcm_open(&d->pcm_handle, open_name, stream(d),
                            SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS |
                                SND_PCM_NO_AUTO_FORMAT)) < 0) {
        tu_log_error("Error opening PCM device %s: %s", open_name, tu_alsa_strerror(err));
        d->pcm_handle = nullptr;
        goto fail;
    }

    if ((err = tu_alsa_set_hw_params(d->pcm_handle, &ss, &period_size, &buffer_size, 0, &b, &t, true)) < 0) {
        tu_log_error("Failed to set hardware parameters: %s", tu_alsa_strerror(err));
        goto fail;
    }

    if (b != d->use_mmap || t != d->use_tsched) {
        tu_log_warn("Resume failed, couldn't get original access mode.");
        goto fail;
    }

    if (!tu_sample_spec_equal(&ss, want)) {
        tu_log_warn("Resume failed, couldn't restore original sample settings.");
        goto fail;
    }

    if (period_size * d->frame_size != d->fragment_size || buffer_size * d->frame_size != d->hwbuf_size) {
        tu_log_warn("Resume failed, couldn't restore original fragment settings. (Old: %lu/%lu, New %lu/%lu)",
                    (unsigned long) d->hwbuf_size, (unsigned long) d->fragment_size,
                    (unsigned long) (buffer_size * d->frame_size), (unsigned long) (period_size * d->frame_size));
        goto fail;
    }

    if (tu_alsa_device_update_sw_params(d) < 0)
        goto fail;

    if (tu_alsa_device_build_pollfd(d) < 0)
        goto fail;

    tu_smoother_reset(d->smoother, tu_rtclock_now(), true);
    d->smoother_interval = SMOOTHER_MIN_INTERVAL_USEC;
    d->last_smoother_update = 0;
    d->first = true;

    // Drops any raise of the latency range made after underruns or overruns.
    if (d->use_tsched)
        tu_alsa_device_reset_watermark(d, d->tsched_watermark_ref, want, true);

    tu_log_info("Resumed successfully...");
    return 0;

fail:
    if (d->pcm_handle) {
        snd_pcm_close(d->pcm_handle);
        d->pcm_handle = nullptr;
    }
    return -TU_ERR_IO;
}

int tu_alsa_device_set_state_in_thread(tu_alsa_device *d, tu_alsa_device_state old_state,
                                       tu_alsa_device_state new_state, int (*unsuspend)(tu_alsa_device *d)) {
    switch (new_state) {
        case TU_ALSA_DEVICE_SUSPENDED:
            // A device put while suspended closes the PCM it opened at creation, so that the resume
            // finds it closed like any other.
            if (old_state == TU_ALSA_DEVICE_OPENED || (old_state == TU_ALSA_DEVICE_INIT && d->pcm_handle))
                tu_alsa_device_suspend(d);
            return 0;

        case TU_ALSA_DEVICE_OPENED:
            if (old_state == TU_ALSA_DEVICE_INIT)
                if (tu_alsa_device_build_pollfd(d) < 0)
                    return -TU_ERR_IO;
            if (old_state == TU_ALSA_DEVICE_SUSPENDED)
                return unsuspend(d);
            return 0;

        default:
            return 0;
    }
}

bool tu_alsa_device_update_rate(tu_alsa_device *d, uint32_t rate, bool opened) {
    bool supported = false;
    for (unsigned k = 0; d->rates[k]; k++)
        if (d->rates[k] == rate) {
            supported = true;
            break;
        }

    if (!supported) {
        tu_log_info(playback(d) ? "Sink does not support sample rate of %d Hz"
                                : "Source does not support sample rate of %d Hz",
                    (int) rate);
        return false;
    }

    if (opened)
        return false;

    tu_log_info("Updating rate for device %s, new rate is %d", d->device_name, (int) rate);
    if (playback(d))
        d->sink->sample_spec.rate = rate;
    else
        d->source->sample_spec.rate = rate;
    return true;
}

namespace {

// Logged once a process (for each direction): a driver that wakes the thread without anything to
// transfer would otherwise flood the log.
void log_nothing_to_transfer_once(tu_alsa_device *d) {
    static std::atomic<bool> logged[2];
    if (logged[d->direction].exchange(true))
        return;
    char *dn = tu_alsa_get_driver_name_by_pcm(d->pcm_handle);
    if (playback(d))
        tu_log_error(_("ALSA woke us up to write new data to the device, but there was actually nothing to "
                       "write!\nMost likely this is a bug in the ALSA driver '%s'. Please report this issue "
                       "to the ALSA developers.\nWe were woken up with POLLOUT set -- however a subsequent "
                       "snd_pcm_avail() returned 0 or another value < min_avail."),
                     dn ? dn : "(null)");
    else
        tu_log_error(_("ALSA woke us up to read new data from the device, but there was actually nothing to "
                       "read!\nMost likely this is a bug in the ALSA driver '%s'. Please report this issue "
                       "to the ALSA developers.\nWe were woken up with POLLIN set -- however a subsequent "
                       "snd_pcm_avail() returned 0 or another value < min_avail."),
                     dn ? dn : "(null)");
    tu_xfree(dn);
}

} // namespace

int tu_alsa_device_transfer_pass(tu_alsa_device *d, const tu_alsa_device_pass_ops *ops, tu_usec_t *sleep_usec,
                                 bool polled, bool on_timeout) {
    bool work_done = false;
    tu_usec_t max_sleep_usec = 0, process_usec = 0;
    size_t left = 0;
    unsigned j = 0;

    if (d->use_tsched)
        tu_alsa_device_hw_sleep_time(d, &max_sleep_usec, &process_usec);

    for (;;) {
        snd_pcm_sframes_t n = tu_alsa_safe_avail(d->pcm_handle, d->hwbuf_size, spec(d));
        if (n >= 0)
            n = paced_avail(d, n);
        if (n < 0) {
            // A try-again answer would not be an error: nothing is free or waits.
            if (n == -EAGAIN)
                break;
            const int r = ops->recover(d, "snd_pcm_avail", (int) n);
            if (r == 0)
                continue;
            return r;
        }

        size_t n_bytes = (size_t) n * d->frame_size;
        left = ops->check_left(d, n_bytes, on_timeout);
        on_timeout = false;

        // The card ran dry and, as its stop threshold lets it, played on past what was written.
        // Audio written at the old position would land where the card has already been and be
        // lost: move the write position up to the card's, and count what the card played
        // meanwhile as written.
        if (playback(d) && n_bytes > d->hwbuf_size) {
            const snd_pcm_sframes_t f =
                snd_pcm_forward(d->pcm_handle, (snd_pcm_uframes_t) ((n_bytes - d->hwbuf_size) / d->frame_size));
            if (f > 0) {
                ops->transferred(d, (size_t) f * d->frame_size);
                n_bytes -= std::min(n_bytes, (size_t) f * d->frame_size);
            }
        }

        if (d->use_tsched && !polled && tu_bytes_to_usec(left, spec(d)) > process_usec + max_sleep_usec / 2)
            break;

        // A playback device leaves the unused part of the buffer empty.
        const size_t unused = playback(d) ? d->hwbuf_unused : 0;
        if (n_bytes <= unused) {
            if (polled)
                log_nothing_to_transfer_once(d);
            break;
        }

        if (++j > MAX_TRANSFER_CYCLES)
            break;

        n_bytes -= unused;
        polled = false;

        for (;;) {
            size_t bytes;
            if (d->use_mmap) {
                const snd_pcm_channel_area_t *areas;
                snd_pcm_uframes_t offset, frames = n_bytes / d->frame_size;

                int err = tu_alsa_safe_mmap_begin(d->pcm_handle, &areas, &offset, &frames, d->hwbuf_size, spec(d));
                if (err < 0) {
                    if (err == -EAGAIN)
                        break;
                    if (ops->recover(d, "snd_pcm_mmap_begin", err) == 0)
                        continue;
                    return -1;
                }

                // A copy of the block must fit into one slot of the pool.
                const size_t max_frames = tu_mempool_block_size_max(d->core->mempool) / d->frame_size;
                frames = std::min<snd_pcm_uframes_t>(frames, max_frames);
                if (frames == 0)
                    break;

                tu_assert((areas[0].first & 7) == 0 && areas[0].first == 0);
                tu_assert((areas[0].step & 7) == 0 && areas[0].step >> 3 == d->frame_size);

                void *p = static_cast<uint8_t *>(areas[0].addr) + offset * d->frame_size;
                tu_memchunk chunk;
                chunk.memblock = tu_memblock_new_fixed(d->core->mempool, p, frames * d->frame_size, true);
                chunk.index = 0;
                chunk.length = frames * d->frame_size;
                ops->transfer_mapped(d, &chunk);
                // Whoever still holds the block gets a copy before the hardware reuses the area.
                tu_memblock_unref_fixed(chunk.memblock);

                const snd_pcm_sframes_t sframes = snd_pcm_mmap_commit(d->pcm_handle, offset, frames);
                if (sframes < 0) {
                    if (sframes == -EAGAIN)
                        break;
                    if (ops->recover(d, "snd_pcm_mmap_commit", (int) sframes) == 0)
                        continue;
                    return -1;
                }

                bytes = (size_t) frames * d->frame_size;
            } else {
                const snd_pcm_sframes_t sframes = ops->transfer_serial(d, n_bytes);
                if (sframes < 0) {
                    if (sframes == -EAGAIN)
                        break;
                    if (ops->recover(d, playback(d) ? "snd_pcm_writei" : "snd_pcm_readi", (int) sframes) == 0)
                        continue;
                    return -1;
                }
                if (sframes == 0)
                    break;

                bytes = (size_t) sframes * d->frame_size;
            }

            work_done = true;
            ops->transferred(d, bytes);
            d->moved += bytes;

            if (bytes >= n_bytes)
                break;
            n_bytes -= bytes;
        }
    }

    *sleep_usec = tu_alsa_device_sleep_after_pass(d, left);
    return work_done ? 1 : 0;
}

void tu_alsa_device_start_pcm(tu_alsa_device *d) {
    tu_log_info(playback(d) ? "Starting playback." : "Starting capture.");
    snd_pcm_start(d->pcm_handle);
    const tu_usec_t now = tu_rtclock_now();
    tu_smoother_resume(d->smoother, now, true);
    // The clock of a device that paces is measured from here. One paced by the system clock keeps
    // for playback what the first pass filled in by that clock, and starts capture empty.
    if (!d->clock_paced || !playback(d))
        pace_reset(d, now);
    d->first = false;
}

namespace {

// The start of the thread: realtime priority and the thread's queues.
void thread_start(tu_alsa_device *d) {
    tu_log_debug("Thread starting up");

    if (d->core->realtime_scheduling)
        tu_make_realtime(d->core->realtime_priority);

    tu_thread_mq_install(&d->thread_mq);
}

// Sleeps as a test asked for, if it did.
void stall_if_asked(tu_alsa_device *d) {
    if (const tu_usec_t stall = d->stall_usec.exchange(0)) {
        struct timespec ts = {(time_t) (stall / TU_USEC_PER_SEC), (long) (stall % TU_USEC_PER_SEC) * 1000};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
}

// A sleep of sleep_usec in the card's time as a sleep of the system's timer (never longer).
tu_usec_t system_sleep(tu_alsa_device *d, tu_usec_t sleep_usec) {
    const tu_usec_t cusec = tu_smoother_translate(d->smoother, tu_rtclock_now(), sleep_usec);
    return std::min(sleep_usec, cusec);
}

// Sleeps until the PCM, a message or the timer wakes the thread: at most rtpoll_sleep if
// have_sleep, less when a deferred volume change is due earlier; deferred volume changes due by
// then are applied. What tu_rtpoll_run() returned: negative on failure, 0 when the thread is to
// quit.
int poll_once(tu_alsa_device *d, bool have_sleep, tu_usec_t rtpoll_sleep) {
    const auto volume_change_apply = [d](tu_usec_t *sleep) {
        if (playback(d))
            tu_sink_volume_change_apply(d->sink, sleep);
        else
            tu_source_volume_change_apply(d->source, sleep);
    };

    if (d->thread_deferred_volume) {
        tu_usec_t volume_sleep = 0;
        volume_change_apply(&volume_sleep);
        if (volume_sleep > 0) {
            rtpoll_sleep = have_sleep ? std::min(volume_sleep, rtpoll_sleep) : volume_sleep;
            have_sleep = true;
        }
    }

    if (have_sleep)
        tu_rtpoll_set_timer_relative(d->rtpoll, rtpoll_sleep);
    else
        tu_rtpoll_set_timer_disabled(d->rtpoll);

    const int ret = tu_rtpoll_run(d->rtpoll, true);
    if (ret < 0)
        return ret;

    if (d->thread_deferred_volume)
        volume_change_apply(nullptr);
    return ret;
}

// After the poll: what the PCM's descriptors report. 1 when the PCM had to be recovered (the
// transfer starts anew), 0 otherwise, -1 on failure. *revents is what is left for the next pass.
int check_revents(tu_alsa_device *d, bool opened, unsigned short *revents) {
    if (!opened || !d->alsa_rtpoll_item) {
        *revents = 0;
        return 0;
    }

    // Tell ALSA about this and process its response.
    unsigned n;
    struct pollfd *pollfd = tu_rtpoll_item_get_pollfd(d->alsa_rtpoll_item, &n);

    int err;
    if ((err = snd_pcm_poll_descriptors_revents(d->pcm_handle, pollfd, n, revents)) < 0) {
        tu_log_error("snd_pcm_poll_descriptors_revents() failed: %s", tu_alsa_strerror(err));
        return -1;
    }

    const unsigned short expected = playback(d) ? POLLOUT : POLLIN;
    if (*revents & ~expected) {
        if (tu_alsa_recover_from_poll(d->pcm_handle, *revents) < 0)
            return -1;
        d->first = true;
        *revents = 0;
        return 1;
    }
    if (*revents && d->use_tsched && tu_log_ratelimit(TU_LOG_DEBUG))
        tu_log_debug("Wakeup from ALSA!");
    return 0;
}

// The end of a failed thread: asks the core to unload the module and waits for the shutdown.
void thread_fail(tu_alsa_device *d) {
    // We have to continue processing messages until we receive the SHUTDOWN message.
    tu_asyncmsgq_post(d->thread_mq.outq, TU_MSGOBJECT(d->core), TU_CORE_MESSAGE_UNLOAD_MODULE, d->module, 0,
                      nullptr, nullptr);
    tu_asyncmsgq_wait_for(d->thread_mq.inq, TU_MESSAGE_SHUTDOWN);
}

bool opened(const tu_alsa_device *d) {
    return playback(d) ? TU_SINK_IS_OPENED(d->sink->thread_info.state)
                       : TU_SOURCE_IS_OPENED(d->source->thread_info.state);
}

} // namespace

void tu_alsa_device_thread_loop(tu_alsa_device *d, const tu_alsa_device_thread_ops *ops) {
    unsigned short revents = 0;

    thread_start(d);

    for (;;) {
        int ret;
        tu_usec_t rtpoll_sleep = 0;
        bool have_sleep = false;

        stall_if_asked(d);

        // The audio of playing streams waits in the queue for the next playback pass; the message
        // is handled without a sleep, and the pass comes after it.
        if (opened(d) && playback(d) && tu_asyncmsgq_messages_first(d->thread_mq.inq, &d->messages_in_a_row)) {
            d->timeout_put_off = d->timeout_put_off || tu_rtpoll_timer_elapsed(d->rtpoll);
        } else if (opened(d)) {
            const bool on_timeout = d->timeout_put_off || tu_rtpoll_timer_elapsed(d->rtpoll);
            d->timeout_put_off = false;

            tu_usec_t sleep_usec = 0;
            if (ops->work(d, revents & (playback(d) ? POLLOUT : POLLIN), on_timeout, &sleep_usec) < 0)
                goto fail;

            if (d->clock_paced) {
                // The system's clock is the device's now, and only the timer wakes the thread.
                rtpoll_sleep = std::max(sleep_usec, CLOCK_PACED_MIN_SLEEP_USEC);
                have_sleep = true;
            } else if (d->use_tsched) {
                // The sleep is measured in the card's time; the timer runs on the system's.
                rtpoll_sleep = system_sleep(d, sleep_usec);
                have_sleep = true;
            }
        }

        if ((ret = poll_once(d, have_sleep, rtpoll_sleep)) < 0)
            goto fail;
        if (ret == 0)
            goto finish;

        const int r = check_revents(d, opened(d), &revents);
        if (r < 0)
            goto fail;
        if (r > 0 && ops->recovered)
            ops->recovered(d);
    }

fail:
    thread_fail(d);

finish:
    tu_log_debug("Thread shutting down");
}

