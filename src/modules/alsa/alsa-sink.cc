// The ALSA playback device and its I/O thread.
//
// Byte counts below are in the sink's negotiated sample spec unless a comment says otherwise. The
// hardware buffer holds hwbuf_size bytes; hwbuf_unused of them are left unfilled so that what is
// buffered does not exceed the latency the streams ask for. With timer-based scheduling the thread
// wakes when tsched_watermark bytes are left to play, refills the buffer, and sleeps again. What
// the capture device does alike lives in alsa-device.cc.

#include "modules/alsa/alsa-sink.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/sample-util.h"
#include "audio/smoother.h"
#include "core/core.h"
#include "core/sink.h"
#include "modules/alsa/alsa-device.h"
#include "modules/alsa/alsa-util.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"
#include "runtime/text.h"

namespace {

constexpr tu_usec_t DEFAULT_REWIND_SAFEGUARD_USEC = 1330;
constexpr size_t DEFAULT_REWIND_SAFEGUARD_BYTES = 256;

struct userdata : tu_alsa_device {
    size_t rewind_safeguard;

    // Rendered audio the hardware has not taken yet (read/write access only).
    tu_memchunk memchunk;

    bool after_rewind;

    uint64_t write_count;  // bytes written since open or resume, less what was rewound
    uint64_t since_start;  // bytes written since open, resume or the last recovery

    tu_idxset *formats;  // passthrough-capable devices only
};

userdata *from_device(tu_alsa_device *d) { return static_cast<userdata *>(d); }

bool is_iec958(const char *device) { return strncmp(device, "iec958", 6) == 0; }
bool is_hdmi(const char *device) { return strncmp(device, "hdmi", 4) == 0; }
bool is_passthrough_capable(const userdata *u) {
    return u->device_name && (is_iec958(u->device_name) || is_hdmi(u->device_name));
}

const tu_sample_spec *spec(const userdata *u) { return &u->sink->sample_spec; }

// Called from the I/O thread. On success the PCM is prepared and will be started after the next
// write.
int try_recover(tu_alsa_device *d, const char *call, int err) {
    if (tu_alsa_device_try_recover(d, call, err) < 0)
        return -1;
    from_device(d)->since_start = 0;
    return 0;
}

// Called from the I/O thread: how much is left to play of what the hardware holds, and what that
// says about the watermark.
size_t check_left_to_play(userdata *u, size_t n_bytes, bool on_timeout) {
    size_t left_to_play;
    bool underrun = false;

    // A buffer that is exactly empty has not run dry yet.
    if (n_bytes <= u->hwbuf_size)
        left_to_play = u->hwbuf_size - n_bytes;
    else {
        left_to_play = 0;
        underrun = true;
        if (!u->first && !u->after_rewind && tu_log_ratelimit(TU_LOG_INFO))
            tu_log_info("Underrun!");
    }

    if (!u->use_tsched)
        return left_to_play;

    if (u->first || u->after_rewind) {
        u->watermark_dec_not_before = 0;
        return left_to_play;
    }

    if (underrun || left_to_play < u->watermark_inc_threshold) {
        tu_alsa_device_increase_watermark(u);
        u->watermark_dec_not_before = 0;
    } else if (left_to_play > u->watermark_dec_threshold) {
        // Only a wake-up by the timer proves the watermark long enough: when something else woke
        // the thread the deadline was easy to meet.
        if (on_timeout)
            tu_alsa_device_decrease_watermark(u);
    } else
        u->watermark_dec_not_before = 0;

    return left_to_play;
}

// Called from the I/O thread: renders into the hardware's own memory.
void render_into_mapped(tu_alsa_device *d, tu_memchunk *chunk) { tu_sink_render_into_full(d->sink, chunk); }

// Called from the I/O thread: writes what was rendered, rendering first when nothing is left.
snd_pcm_sframes_t write_rendered(tu_alsa_device *d, size_t n_bytes) {
    userdata *u = from_device(d);

    if (!u->memchunk.memblock) {
        // Always at least one byte.
        tu_sink_render(u->sink, n_bytes, &u->memchunk);
    }
    tu_assert(u->memchunk.length > 0);

    const snd_pcm_uframes_t frames = std::min(u->memchunk.length / u->frame_size, n_bytes / u->frame_size);
    if (frames == 0)
        return 0;

    const uint8_t *p = static_cast<const uint8_t *>(tu_memblock_acquire(u->memchunk.memblock));
    const snd_pcm_sframes_t sframes = snd_pcm_writei(u->pcm_handle, p + u->memchunk.index, frames);
    tu_memblock_release(u->memchunk.memblock);

    if (sframes <= 0)
        return sframes;

    const size_t written = (size_t) sframes * u->frame_size;
    u->memchunk.index += written;
    u->memchunk.length -= written;
    if (u->memchunk.length == 0) {
        tu_memblock_unref(u->memchunk.memblock);
        tu_memchunk_reset(&u->memchunk);
    }
    return sframes;
}

void count_written(tu_alsa_device *d, size_t bytes) {
    userdata *u = from_device(d);
    u->write_count += bytes;
    u->since_start += bytes;
}

size_t check_left(tu_alsa_device *d, size_t n_bytes, bool on_timeout) {
    return check_left_to_play(from_device(d), n_bytes, on_timeout);
}

constexpr tu_alsa_device_pass_ops fill_ops = {check_left, render_into_mapped, write_rendered, count_written, try_recover};

// Called from the I/O thread. One fill pass: 1 when something was written, 0 when not, negative on
// failure. *sleep_usec is how long the thread may sleep afterwards (timer-based scheduling).
int fill_pass(userdata *u, tu_usec_t *sleep_usec, bool polled, bool on_timeout) {
    tu_assert(u);
    tu_assert(u->sink);
    return tu_alsa_device_transfer_pass(u, &fill_ops, sleep_usec, polled, on_timeout);
}

// Called from the I/O thread.
tu_usec_t sink_get_latency(userdata *u) {
    const tu_usec_t now1 = tu_rtclock_now();
    const tu_usec_t now2 = tu_smoother_get(u->smoother, now1);
    const tu_usec_t written = tu_bytes_to_usec(u->write_count, spec(u));

    tu_usec_t r = written > now2 ? written - now2 : 0;
    if (u->memchunk.memblock)
        r += tu_bytes_to_usec(u->memchunk.length, spec(u));
    return r;
}

// Called from the I/O thread.
int process_rewind(userdata *u) {
    size_t rewind_nbytes = u->sink->thread_info.rewind_nbytes;
    tu_log_debug("Requested to rewind %lu bytes.", (unsigned long) rewind_nbytes);

    snd_pcm_sframes_t n = tu_alsa_safe_avail(u->pcm_handle, u->hwbuf_size, spec(u));
    if (n == -EAGAIN)
        n = 0;
    if (n < 0) {
        tu_log_error("snd_pcm_avail() failed: %s", tu_alsa_strerror((int) n));
        return -1;
    }

    // Never take back what the hardware is about to play: it may already be on its way.
    const size_t unused_nbytes = (size_t) n * u->frame_size + u->rewind_safeguard;
    const size_t limit_nbytes = u->hwbuf_size > unused_nbytes ? u->hwbuf_size - unused_nbytes : 0;
    rewind_nbytes = std::min(rewind_nbytes, limit_nbytes);

    if (rewind_nbytes == 0) {
        tu_log_debug("Mhmm, actually there is nothing to rewind.");
        tu_sink_process_rewind(u->sink, 0);
        return 0;
    }

    tu_log_debug("Limited to %lu bytes.", (unsigned long) rewind_nbytes);

    snd_pcm_sframes_t in_frames = (snd_pcm_sframes_t) (rewind_nbytes / u->frame_size);
    tu_log_debug("before: %lu", (unsigned long) in_frames);
    snd_pcm_sframes_t out_frames = snd_pcm_rewind(u->pcm_handle, (snd_pcm_uframes_t) in_frames);
    if (out_frames == -EAGAIN)
        out_frames = 0;
    if (out_frames < 0) {
        tu_log_error("snd_pcm_rewind() failed: %s", tu_alsa_strerror((int) out_frames));
        if (try_recover(u, "process_rewind", (int) out_frames) < 0)
            return -1;
        out_frames = 0;
    }
    tu_log_debug("after: %lu", (unsigned long) out_frames);

    rewind_nbytes = (size_t) out_frames * u->frame_size;
    if (rewind_nbytes == 0) {
        tu_log_info("Tried rewind, but was apparently not possible.");
        tu_sink_process_rewind(u->sink, 0);
        return 0;
    }

    u->write_count -= rewind_nbytes;
    tu_alsa_device_rewound(u, rewind_nbytes);
    tu_log_debug("Rewound %lu bytes.", (unsigned long) rewind_nbytes);
    tu_sink_process_rewind(u->sink, rewind_nbytes);
    u->after_rewind = true;
    return 0;
}

// Called from the I/O thread, while a message is handled: the pending rewind, now, as the next
// pass would do it. A failure is left to that pass.
bool sink_rewind_now(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    if (!u->pcm_handle || !TU_SINK_IS_OPENED(s->thread_info.state))
        return false;
    return process_rewind(u) >= 0;
}

// --- Suspend and resume (I/O thread) --------------------------------------------------------------

int unsuspend(tu_alsa_device *d) {
    userdata *u = from_device(d);

    char *device_name = nullptr;
    if (is_passthrough_capable(u) && tu_sink_is_passthrough(u->sink)) {
        // IEC 958 status byte 0 = 6 marks non-audio data. A device string with arguments takes
        // another one after a comma, one without takes its first after a colon.
        device_name = tu_sprintf_malloc(strchr(u->device_name, ':') ? "%s,AES0=6" : "%s:AES0=6",
                                        u->device_name);
    }

    const int r = tu_alsa_device_unsuspend(u, device_name ? device_name : u->device_name);
    tu_xfree(device_name);
    if (r < 0)
        return r;

    u->write_count = 0;
    u->since_start = 0;
    return 0;
}

// --- Sink callbacks -----------------------------------------------------------------------------

tu_alsa_device_state device_state(tu_sink_state_t state) {
    if (state == TU_SINK_INIT)
        return TU_ALSA_DEVICE_INIT;
    if (state == TU_SINK_SUSPENDED)
        return TU_ALSA_DEVICE_SUSPENDED;
    return TU_SINK_IS_OPENED(state) ? TU_ALSA_DEVICE_OPENED : TU_ALSA_DEVICE_OTHER;
}

// Called from the I/O thread.
int sink_process_msg(tu_msgobject *o, int code, void *data, int64_t offset, tu_memchunk *chunk) {
    tu_sink *s = reinterpret_cast<tu_sink *>(o);
    auto *u = static_cast<userdata *>(s->userdata);

    switch (code) {
        case TU_SINK_MESSAGE_GET_LATENCY: {
            *static_cast<tu_usec_t *>(data) = u->pcm_handle ? sink_get_latency(u) : 0;
            return 0;
        }

        case TU_SINK_MESSAGE_SET_STATE: {
            const auto new_state = static_cast<tu_sink_state_t>(TU_PTR_TO_INT(data));
            // Closing the card drops what it holds and has not played: the streams take it back
            // and play it after the resume, so that a suspension loses nothing.
            if (new_state == TU_SINK_SUSPENDED && TU_SINK_IS_OPENED(s->thread_info.state) && u->pcm_handle) {
                const size_t held = std::min(tu_usec_to_bytes(sink_get_latency(u), &s->sample_spec),
                                             s->thread_info.max_rewind);
                if (held > 0)
                    tu_sink_process_rewind(s, held);
            }
            const int r = tu_alsa_device_set_state_in_thread(u, device_state(s->thread_info.state),
                                                             device_state(new_state), unsuspend);
            if (r < 0)
                return r;
            break;
        }
    }

    return tu_sink_process_msg(o, code, data, offset, chunk);
}

// Main thread, before the state changes: a suspended device gives its reservation up, and takes
// it again to resume.
int sink_set_state_cb(tu_sink *s, tu_sink_state_t new_state) {
    auto *u = static_cast<userdata *>(s->userdata);
    const bool opened = TU_SINK_IS_OPENED(s->state);
    if (opened && new_state == TU_SINK_SUSPENDED)
        return tu_alsa_device_reserve_state_change(u, true, true);
    if (s->state == TU_SINK_SUSPENDED && TU_SINK_IS_OPENED(new_state))
        return tu_alsa_device_reserve_state_change(u, false, false);
    return 0;
}

// Called from the I/O thread.
void sink_update_requested_latency_cb(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    tu_assert(u->use_tsched);

    if (!u->pcm_handle)
        return;

    const size_t before = u->hwbuf_unused;
    tu_alsa_device_update_sw_params(u);

    // The used part of the buffer shrank: what lies beyond it must be taken back.
    if (u->hwbuf_unused > before) {
        tu_log_debug("Requesting rewind due to latency change.");
        tu_sink_request_rewind(s, (size_t) -1);
    }
}

tu_idxset *sink_get_formats(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    tu_idxset *ret = tu_idxset_new(nullptr, nullptr);

    uint32_t idx;
    for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(u->formats, &idx)); f;
         f = static_cast<tu_format_info *>(tu_idxset_next(u->formats, &idx)))
        tu_idxset_put(ret, tu_format_info_copy(f), nullptr);

    return ret;
}

bool sink_set_formats(tu_sink *s, tu_idxset *formats) {
    auto *u = static_cast<userdata *>(s->userdata);
    uint32_t idx;

    // An IEC 958 link cannot carry E-AC-3 at its rate.
    if (is_iec958(u->device_name)) {
        for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(formats, &idx)); f;
             f = static_cast<tu_format_info *>(tu_idxset_next(formats, &idx)))
            if (f->encoding == TU_ENCODING_EAC3_IEC61937)
                return false;
    }

    tu_idxset_free(u->formats, [](void *p, void *) { tu_format_info_free(static_cast<tu_format_info *>(p)); },
                   nullptr);
    u->formats = tu_idxset_new(nullptr, nullptr);

    // Compressed formats first, each at every rate the PCM accepts; then PCM as given.
    int n_rates = 0;
    while (u->rates[n_rates])
        n_rates++;
    int *rates = tu_xnew(int, (size_t) std::max(n_rates, 1));
    for (int k = 0; k < n_rates; k++)
        rates[k] = (int) u->rates[k];

    for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(formats, &idx)); f;
         f = static_cast<tu_format_info *>(tu_idxset_next(formats, &idx))) {
        if (tu_format_info_is_pcm(f))
            continue;
        tu_format_info *g = tu_format_info_copy(f);
        tu_format_info_set_prop_int_array(g, TU_PROP_FORMAT_RATE, rates, n_rates);
        tu_idxset_put(u->formats, g, nullptr);
    }
    for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(formats, &idx)); f;
         f = static_cast<tu_format_info *>(tu_idxset_next(formats, &idx)))
        if (tu_format_info_is_pcm(f))
            tu_idxset_put(u->formats, tu_format_info_copy(f), nullptr);

    tu_xfree(rates);
    return true;
}
bool sink_update_rate_cb(tu_sink *s, uint32_t rate) {
    auto *u = static_cast<userdata *>(s->userdata);
    return tu_alsa_device_update_rate(u, rate, TU_SINK_IS_OPENED(s->state));
}

// --- The I/O thread -------------------------------------------------------------------------------

// The work of one wake-up: rewinds when asked to, fills the buffer and starts the PCM once it holds
// something.
int fill_work(tu_alsa_device *d, bool polled, bool on_timeout, tu_usec_t *sleep_usec) {
    userdata *u = from_device(d);

    if (u->sink->thread_info.rewind_requested)
        if (process_rewind(u) < 0)
            return -1;

    const int work_done = fill_pass(u, sleep_usec, polled, on_timeout);
    if (work_done < 0)
        return -1;

    if (work_done) {
        if (u->first)
            tu_alsa_device_start_pcm(u);
        tu_alsa_device_update_smoother(u, u->write_count);
    }

    // Until the buffer has been filled once completely, the estimate of the card's clock is poor:
    // wake up earlier.
    if (u->use_tsched && u->since_start <= u->hwbuf_size) {
        if (tu_log_ratelimit(TU_LOG_DEBUG))
            tu_log_debug("Cutting sleep time for the initial iterations by half.");
        *sleep_usec /= 2;
    }

    u->after_rewind = false;
    return 0;
}

void recovered(tu_alsa_device *d) { from_device(d)->since_start = 0; }

constexpr tu_alsa_device_thread_ops thread_ops = {fill_work, recovered};

void thread_func(void *data) { tu_alsa_device_thread_loop(static_cast<tu_alsa_device *>(data), &thread_ops); }

// --- Creation and teardown (main thread) --------------------------------------------------------

void userdata_free(userdata *u) {
    tu_assert(u);

    tu_alsa_device_done(u);

    if (u->memchunk.memblock)
        tu_memblock_unref(u->memchunk.memblock);

    if (u->formats)
        tu_idxset_free(u->formats, [](void *p, void *) { tu_format_info_free(static_cast<tu_format_info *>(p)); },
                       nullptr);

    u->~userdata();
    tu_xfree(u);
}

} // namespace

void tu_alsa_sink_stall_for_tests(tu_sink *s, tu_usec_t usec) {
    static_cast<userdata *>(s->userdata)->stall_usec.store(usec);
}

void tu_alsa_sink_set_watermark_verify_for_tests(tu_sink *s, tu_usec_t usec) {
    static_cast<userdata *>(s->userdata)->watermark_verify_usec.store(usec);
}

size_t tu_alsa_sink_get_watermark_for_tests(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    return u->use_tsched ? u->watermark_seen.load(std::memory_order_relaxed) : 0;
}

tu_sink *tu_alsa_sink_new(tu_module *m, tu_modargs *ma, const char *driver, tu_card *card,
                          tu_alsa_mapping *mapping) {
    tu_assert(m);
    tu_assert(ma);

    tu_core *core = m->core;
    tu_alsa_device_args a;
    if (tu_alsa_device_parse_buffer_args(core, ma, &a) < 0)
        return nullptr;

    uint32_t rewind_safeguard = (uint32_t) std::max(DEFAULT_REWIND_SAFEGUARD_BYTES,
                                                    tu_usec_to_bytes(DEFAULT_REWIND_SAFEGUARD_USEC, &a.ss));
    if (tu_modargs_get_value_u32(ma, "rewind_safeguard", &rewind_safeguard) < 0) {
        tu_log_error("Failed to parse rewind_safeguard argument");
        return nullptr;
    }

    if (tu_alsa_device_parse_mode_args(core, ma, &a) < 0)
        return nullptr;

    auto *u = new (tu_xmalloc0(sizeof(userdata))) userdata();
    tu_alsa_device_init(u, TU_ALSA_PLAYBACK, m, &a);
    u->rewind_safeguard = rewind_safeguard;

    tu_alsa_profile_set *profile_set = nullptr;

    if (tu_alsa_device_open(u, ma, &a, &mapping, &profile_set) < 0)
        goto fail;

    // No hardware mixer is driven here: the sink has software volume and mute.
    (void) a.ignore_dB;

    if (tu_alsa_device_new_object(u, ma, &a, driver, card, mapping,
                                  is_passthrough_capable(u) ? TU_SINK_SET_FORMATS : 0) < 0)
        goto fail;
    tu_alsa_device_reserve_update(u);

    u->sink->parent.process_msg = sink_process_msg;
    if (u->use_tsched)
        u->sink->update_requested_latency = sink_update_requested_latency_cb;
    u->sink->set_state = sink_set_state_cb;
    u->sink->rewind_now = sink_rewind_now;
    if (u->sink->alternate_sample_rate)
        u->sink->update_rate = sink_update_rate_cb;
    u->sink->userdata = u;

    tu_sink_set_asyncmsgq(u->sink, u->thread_mq.inq);
    tu_sink_set_rtpoll(u->sink, u->rtpoll);

    tu_alsa_device_set_buffer(u, &a);

    tu_sink_set_max_request(u->sink, u->hwbuf_size);
    if (tu_alsa_pcm_is_hw(u->pcm_handle))
        tu_sink_set_max_rewind(u->sink, u->hwbuf_size);
    else {
        tu_log_info("Disabling rewind for device %s", u->device_name);
        tu_sink_set_max_rewind(u->sink, 0);
    }

    tu_alsa_device_init_latency(u, &a);

    if (tu_alsa_device_update_sw_params(u) < 0)
        goto fail;

    tu_alsa_dump(TU_LOG_DEBUG, u->pcm_handle);

    u->thread_deferred_volume = u->sink->flags & TU_SINK_DEFERRED_VOLUME;
    if (tu_alsa_device_start_thread(u, thread_func) < 0)
        goto fail;

    if (is_passthrough_capable(u)) {
        u->formats = tu_idxset_new(nullptr, nullptr);
        tu_format_info *format = tu_format_info_new();
        format->encoding = TU_ENCODING_PCM;
        tu_idxset_put(u->formats, format, nullptr);

        u->sink->get_formats = sink_get_formats;
        u->sink->set_formats = sink_set_formats;
    }

    tu_sink_put(u->sink);

    if (profile_set)
        tu_alsa_profile_set_free(profile_set);

    return u->sink;

fail:
    userdata_free(u);
    if (profile_set)
        tu_alsa_profile_set_free(profile_set);
    return nullptr;
}

void tu_alsa_sink_free(tu_sink *s) {
    tu_assert(s);
    auto *u = static_cast<userdata *>(s->userdata);
    tu_assert(u);
    userdata_free(u);
}
