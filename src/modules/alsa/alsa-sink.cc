// The ALSA playback device and its I/O thread.
//
// Byte counts below are in the sink's negotiated sample spec unless a comment says otherwise. The
// hardware buffer holds hwbuf_size bytes; hwbuf_unused of them are left unfilled so that what is
// buffered does not exceed the latency the streams ask for. With timer-based scheduling the thread
// wakes when tsched_watermark bytes are left to play, refills the buffer, and sleeps again.

#include "modules/alsa/alsa-sink.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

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
#include "modules/alsa/alsa-util.h"
#include "runtime/i18n.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/priority.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"
#include "runtime/text.h"
#include "runtime/thread.h"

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

constexpr tu_usec_t DEFAULT_REWIND_SAFEGUARD_USEC = 1330;
constexpr size_t DEFAULT_REWIND_SAFEGUARD_BYTES = 256;

constexpr unsigned MAX_FILL_CYCLES = 10;

// A lower watermark must prove itself this long before it is lowered again.
constexpr tu_usec_t TSCHED_WATERMARK_VERIFY_AFTER_USEC = 20 * TU_USEC_PER_SEC;

struct userdata {
    tu_core *core;
    tu_module *module;
    tu_sink *sink;

    tu_thread *thread;
    tu_thread_mq thread_mq;
    bool thread_mq_ready;
    tu_rtpoll *rtpoll;

    // Touched by the main thread only before the I/O thread starts and after it was joined; in
    // between by the I/O thread alone. Null while suspended.
    snd_pcm_t *pcm_handle;

    char *paths_dir;

    unsigned int *rates;  // zero-terminated

    size_t frame_size, fragment_size, hwbuf_size;
    size_t tsched_watermark, tsched_watermark_ref;
    size_t hwbuf_unused;
    size_t min_sleep, min_wakeup;
    size_t watermark_inc_step, watermark_dec_step;
    size_t watermark_inc_threshold, watermark_dec_threshold;
    size_t rewind_safeguard;

    tu_usec_t watermark_dec_not_before;  // 0: no verification period runs
    tu_usec_t min_latency_ref;

    // Rendered audio the hardware has not taken yet (read/write access only).
    tu_memchunk memchunk;

    char *device_name;

    bool use_mmap : 1, use_tsched : 1, deferred_volume : 1, fixed_latency_range : 1;

    // The I/O thread's copy of the device's deferred-volume flag, taken before the thread starts:
    // the flags themselves belong to the main thread, which still changes others of them at put.
    bool thread_deferred_volume;

    bool first, after_rewind;

    tu_rtpoll_item *alsa_rtpoll_item;

    tu_smoother *smoother;
    uint64_t write_count;  // bytes written since open or resume, less what was rewound
    uint64_t since_start;  // bytes written since open, resume or the last recovery

    tu_usec_t smoother_interval;
    tu_usec_t last_smoother_update;

    tu_idxset *formats;  // passthrough-capable devices only

    // Test hooks: a stall asked for by the main thread, and the watermark mirrored for readers in
    // other threads.
    std::atomic<tu_usec_t> stall_usec;
    std::atomic<size_t> watermark_seen;
    std::atomic<tu_usec_t> watermark_verify_usec;  // 0: the normal period
};


bool is_iec958(const char *device) { return strncmp(device, "iec958", 6) == 0; }
bool is_hdmi(const char *device) { return strncmp(device, "hdmi", 4) == 0; }
bool is_passthrough_capable(const userdata *u) {
    return u->device_name && (is_iec958(u->device_name) || is_hdmi(u->device_name));
}

const tu_sample_spec *spec(const userdata *u) { return &u->sink->sample_spec; }

void set_watermark(userdata *u, size_t bytes) {
    u->tsched_watermark = bytes;
    u->watermark_seen.store(bytes, std::memory_order_relaxed);
}

// --- Watermark and buffer bookkeeping ------------------------------------------------------------

// The watermark must leave min_sleep of the used buffer to sleep and never falls below min_wakeup;
// both are bounded by half the used buffer, so a tiny latency still leaves room for both.
void fix_min_sleep_wakeup(userdata *u) {
    const size_t max_use = u->hwbuf_size - u->hwbuf_unused;
    const size_t max_use_2 = tu_frame_align(max_use / 2, spec(u));

    u->min_sleep = std::min(std::max(tu_usec_to_bytes(TSCHED_MIN_SLEEP_USEC, spec(u)), u->frame_size), max_use_2);
    u->min_wakeup = std::min(std::max(tu_usec_to_bytes(TSCHED_MIN_WAKEUP_USEC, spec(u)), u->frame_size), max_use_2);
}

// min_sleep is at most half the used buffer, so the upper bound never falls below it.
void fix_tsched_watermark(userdata *u) {
    const size_t max_use = u->hwbuf_size - u->hwbuf_unused;
    size_t w = std::min(u->tsched_watermark, max_use - u->min_sleep);
    set_watermark(u, std::max(w, u->min_wakeup));
}

// Called from the I/O thread.
void increase_watermark(userdata *u) {
    const size_t old_watermark = u->tsched_watermark;

    set_watermark(u, std::min(u->tsched_watermark * 2, u->tsched_watermark + u->watermark_inc_step));
    fix_tsched_watermark(u);

    if (old_watermark != u->tsched_watermark) {
        tu_log_info("Increasing wakeup watermark to %0.2f ms",
                    (double) tu_bytes_to_usec(u->tsched_watermark, spec(u)) / TU_USEC_PER_MSEC);
        return;
    }

    // The watermark cannot grow any more: the minimal latency has to.
    if (u->fixed_latency_range)
        return;

    tu_sink *s = u->sink;
    const tu_usec_t old_min_latency = s->thread_info.min_latency;
    tu_usec_t new_min_latency =
        std::min(old_min_latency * 2, old_min_latency + TSCHED_MIN_LATENCY_INC_STEP_USEC);
    new_min_latency = std::min(new_min_latency, s->thread_info.max_latency);

    if (old_min_latency != new_min_latency) {
        tu_log_info("Increasing minimal latency to %0.2f ms",
                    (double) new_min_latency / TU_USEC_PER_MSEC);
        tu_sink_set_latency_range_within_thread(s, new_min_latency, s->thread_info.max_latency);
    }
}

// Called from the I/O thread.
void decrease_watermark(userdata *u) {
    const tu_usec_t now = tu_rtclock_now();
    const tu_usec_t verify = u->watermark_verify_usec.load() ? u->watermark_verify_usec.load()
                                                             : TSCHED_WATERMARK_VERIFY_AFTER_USEC;

    if (u->watermark_dec_not_before == 0) {
        u->watermark_dec_not_before = now + verify;
        return;
    }
    if (u->watermark_dec_not_before > now)
        return;

    const size_t old_watermark = u->tsched_watermark;
    if (u->tsched_watermark < u->watermark_dec_step)
        set_watermark(u, u->tsched_watermark / 2);
    else
        set_watermark(u, std::max(u->tsched_watermark - u->watermark_dec_step, u->tsched_watermark / 2));
    fix_tsched_watermark(u);

    if (old_watermark != u->tsched_watermark)
        tu_log_info("Decreasing wakeup watermark to %0.2f ms",
                    (double) tu_bytes_to_usec(u->tsched_watermark, spec(u)) / TU_USEC_PER_MSEC);

    // The latency range is never lowered again here: a device that once needed more keeps it.
    u->watermark_dec_not_before = now + verify;
}

// The sleep budget of a pass: how long the thread may sleep and how long it needs to refill.
void hw_sleep_time(userdata *u, tu_usec_t *sleep_usec, tu_usec_t *process_usec) {
    tu_assert(u->use_tsched);

    tu_usec_t usec = tu_sink_get_requested_latency_within_thread(u->sink);
    if (usec == TU_USEC_INVALID)
        usec = tu_bytes_to_usec(u->hwbuf_size, spec(u));

    tu_usec_t wm = tu_bytes_to_usec(u->tsched_watermark, spec(u));
    if (wm > usec)
        wm = usec / 2;

    *sleep_usec = usec - wm;
    *process_usec = wm;
}

// Sets the watermark from bytes of ss and the steps and thresholds that go with it.
void reset_watermark(userdata *u, size_t tsched_watermark, const tu_sample_spec *ss, bool in_thread) {
    set_watermark(u, tu_usec_to_bytes_round_up(tu_bytes_to_usec_round_up(tsched_watermark, ss), spec(u)));

    u->watermark_inc_step = tu_usec_to_bytes(TSCHED_WATERMARK_INC_STEP_USEC, spec(u));
    u->watermark_dec_step = tu_usec_to_bytes(TSCHED_WATERMARK_DEC_STEP_USEC, spec(u));
    u->watermark_inc_threshold = tu_usec_to_bytes_round_up(TSCHED_WATERMARK_INC_THRESHOLD_USEC, spec(u));
    u->watermark_dec_threshold = tu_usec_to_bytes_round_up(TSCHED_WATERMARK_DEC_THRESHOLD_USEC, spec(u));

    fix_min_sleep_wakeup(u);
    fix_tsched_watermark(u);

    if (in_thread)
        tu_sink_set_latency_range_within_thread(u->sink, u->min_latency_ref,
                                                tu_bytes_to_usec(u->hwbuf_size, spec(u)));
    else {
        tu_sink_set_latency_range(u->sink, 0, tu_bytes_to_usec(u->hwbuf_size, spec(u)));
        // The sink may have raised the lower end to a bound of its own.
        u->min_latency_ref = u->sink->thread_info.min_latency;
    }

    tu_log_info("Time scheduling watermark is %0.2fms",
                (double) tu_bytes_to_usec(u->tsched_watermark, spec(u)) / TU_USEC_PER_MSEC);
}

// Called from the I/O thread (and from the main thread before it starts).
int update_sw_params(userdata *u) {
    u->hwbuf_unused = 0;

    if (u->use_tsched) {
        const tu_usec_t latency = tu_sink_get_requested_latency_within_thread(u->sink);
        if (latency != TU_USEC_INVALID) {
            tu_log_debug("Latency set to %0.2fms", (double) latency / TU_USEC_PER_MSEC);
            const size_t b = std::max(tu_usec_to_bytes(latency, spec(u)), u->frame_size);
            u->hwbuf_unused = b < u->hwbuf_size ? u->hwbuf_size - b : 0;
        }
        fix_min_sleep_wakeup(u);
        fix_tsched_watermark(u);
    }

    tu_log_debug("hwbuf_unused=%lu", (unsigned long) u->hwbuf_unused);

    snd_pcm_uframes_t avail_min = u->hwbuf_unused / u->frame_size + 1;
    if (u->use_tsched) {
        tu_usec_t sleep_usec, process_usec;
        hw_sleep_time(u, &sleep_usec, &process_usec);
        avail_min += tu_usec_to_bytes(sleep_usec, spec(u)) / u->frame_size;
    }
    tu_log_debug("setting avail_min=%lu", (unsigned long) avail_min);

    const int err = tu_alsa_set_sw_params(u->pcm_handle, avail_min, !u->use_tsched);
    if (err < 0) {
        tu_log_error("Failed to set software parameters: %s", tu_alsa_strerror(err));
        return err;
    }

    tu_sink_set_max_request_within_thread(u->sink, u->hwbuf_size - u->hwbuf_unused);
    if (tu_alsa_pcm_is_hw(u->pcm_handle))
        tu_sink_set_max_rewind_within_thread(u->sink, u->hwbuf_size);
    else {
        tu_log_info("Disabling rewind_within_thread for device %s", u->device_name);
        tu_sink_set_max_rewind_within_thread(u->sink, 0);
    }
    return 0;
}

// Called from the I/O thread.
int build_pollfd(userdata *u) {
    if (u->alsa_rtpoll_item)
        tu_rtpoll_item_free(u->alsa_rtpoll_item);
    u->alsa_rtpoll_item = tu_alsa_build_pollfd(u->pcm_handle, u->rtpoll);
    return u->alsa_rtpoll_item ? 0 : -1;
}

// Called from the I/O thread; never with a try-again answer. On success the PCM is prepared and
// will be started after the next write.
int try_recover(userdata *u, const char *call, int err) {
    tu_assert(err != -EAGAIN);

    tu_log_debug("%s: %s", call, tu_alsa_strerror(err));
    if (err == -EPIPE)
        tu_log_debug("%s: Buffer underrun!", call);
    if (err == -ESTRPIPE)
        tu_log_debug("%s: System suspended!", call);

    if ((err = snd_pcm_recover(u->pcm_handle, err, 1)) < 0) {
        tu_log_error("%s: %s", call, tu_alsa_strerror(err));
        return -1;
    }

    u->first = true;
    u->since_start = 0;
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
        increase_watermark(u);
        u->watermark_dec_not_before = 0;
    } else if (left_to_play > u->watermark_dec_threshold) {
        // Only a wake-up by the timer proves the watermark long enough: when something else woke
        // the thread the deadline was easy to meet.
        if (on_timeout)
            decrease_watermark(u);
    } else
        u->watermark_dec_not_before = 0;

    return left_to_play;
}

void log_nothing_to_write_once(userdata *u) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true))
        return;
    char *dn = tu_alsa_get_driver_name_by_pcm(u->pcm_handle);
    tu_log_error(_("ALSA woke us up to write new data to the device, but there was actually nothing to "
                   "write!\nMost likely this is a bug in the ALSA driver '%s'. Please report this issue "
                   "to the ALSA developers.\nWe were woken up with POLLOUT set -- however a subsequent "
                   "snd_pcm_avail() returned 0 or another value < min_avail."),
                 dn ? dn : "(null)");
    tu_xfree(dn);
}

// Called from the I/O thread. One fill pass: at most MAX_FILL_CYCLES rounds of asking how much
// is free and filling it. 1 when something was written, 0 when not, negative on failure.
// *sleep_usec is how long the thread may sleep afterwards (timer-based scheduling).
int fill_pass(userdata *u, tu_usec_t *sleep_usec, bool polled, bool on_timeout) {
    bool work_done = false;
    tu_usec_t max_sleep_usec = 0, process_usec = 0;
    size_t left_to_play = 0;
    unsigned j = 0;

    tu_assert(u);
    tu_assert(u->sink);

    if (u->use_tsched)
        hw_sleep_time(u, &max_sleep_usec, &process_usec);

    for (;;) {
        const snd_pcm_sframes_t n = tu_alsa_safe_avail(u->pcm_handle, u->hwbuf_size, spec(u));
        if (n < 0) {
            // A try-again answer would not be an error: nothing is free.
            if (n == -EAGAIN)
                break;
            const int r = try_recover(u, "snd_pcm_avail", (int) n);
            if (r == 0)
                continue;
            return r;
        }

        size_t n_bytes = (size_t) n * u->frame_size;
        left_to_play = check_left_to_play(u, n_bytes, on_timeout);
        on_timeout = false;

        if (u->use_tsched && !polled &&
            tu_bytes_to_usec(left_to_play, spec(u)) > process_usec + max_sleep_usec / 2)
            break;

        if (n_bytes <= u->hwbuf_unused) {
            if (polled)
                log_nothing_to_write_once(u);
            break;
        }

        if (++j > MAX_FILL_CYCLES)
            break;

        n_bytes -= u->hwbuf_unused;
        polled = false;

        for (;;) {
            if (u->use_mmap) {
                const snd_pcm_channel_area_t *areas;
                snd_pcm_uframes_t offset, frames = n_bytes / u->frame_size;

                int err = tu_alsa_safe_mmap_begin(u->pcm_handle, &areas, &offset, &frames,
                                                  u->hwbuf_size, spec(u));
                if (err < 0) {
                    if (err == -EAGAIN)
                        break;
                    if (try_recover(u, "snd_pcm_mmap_begin", err) == 0)
                        continue;
                    return -1;
                }

                // A copy of the block must fit into one slot of the pool.
                const size_t max_frames = tu_mempool_block_size_max(u->core->mempool) / u->frame_size;
                frames = std::min<snd_pcm_uframes_t>(frames, max_frames);
                if (frames == 0)
                    break;

                tu_assert((areas[0].first & 7) == 0 && areas[0].first == 0);
                tu_assert((areas[0].step & 7) == 0 && areas[0].step >> 3 == u->frame_size);

                void *p = static_cast<uint8_t *>(areas[0].addr) + offset * u->frame_size;
                tu_memchunk chunk;
                chunk.memblock = tu_memblock_new_fixed(u->core->mempool, p, frames * u->frame_size, true);
                chunk.index = 0;
                chunk.length = frames * u->frame_size;
                tu_sink_render_into_full(u->sink, &chunk);
                tu_memblock_unref_fixed(chunk.memblock);

                const snd_pcm_sframes_t sframes = snd_pcm_mmap_commit(u->pcm_handle, offset, frames);
                if (sframes < 0) {
                    if (sframes == -EAGAIN)
                        break;
                    if (try_recover(u, "snd_pcm_mmap_commit", (int) sframes) == 0)
                        continue;
                    return -1;
                }

                work_done = true;
                const size_t written = (size_t) frames * u->frame_size;
                u->write_count += written;
                u->since_start += written;

                if (written >= n_bytes)
                    break;
                n_bytes -= written;
            } else {
                if (!u->memchunk.memblock) {
                    // Always at least one byte.
                    tu_sink_render(u->sink, n_bytes, &u->memchunk);
                }
                tu_assert(u->memchunk.length > 0);

                const snd_pcm_uframes_t frames =
                    std::min(u->memchunk.length / u->frame_size, n_bytes / u->frame_size);
                if (frames == 0)
                    break;

                const uint8_t *p = static_cast<const uint8_t *>(tu_memblock_acquire(u->memchunk.memblock));
                const snd_pcm_sframes_t sframes =
                    snd_pcm_writei(u->pcm_handle, p + u->memchunk.index, frames);
                tu_memblock_release(u->memchunk.memblock);

                if (sframes < 0) {
                    if (sframes == -EAGAIN)
                        break;
                    if (try_recover(u, "snd_pcm_writei", (int) sframes) == 0)
                        continue;
                    return -1;
                }
                if (sframes == 0)
                    break;

                const size_t written = (size_t) sframes * u->frame_size;
                u->memchunk.index += written;
                u->memchunk.length -= written;
                if (u->memchunk.length == 0) {
                    tu_memblock_unref(u->memchunk.memblock);
                    tu_memchunk_reset(&u->memchunk);
                }

                work_done = true;
                u->write_count += written;
                u->since_start += written;

                if (written >= n_bytes)
                    break;
                n_bytes -= written;
            }
        }
    }

    if (u->use_tsched) {
        const tu_usec_t left = tu_bytes_to_usec(left_to_play, spec(u));
        const tu_usec_t wm = tu_bytes_to_usec(u->tsched_watermark, spec(u));
        *sleep_usec = left > wm ? left - wm : 0;
    } else
        *sleep_usec = 0;

    return work_done ? 1 : 0;
}

tu_usec_t timespec_usec(const snd_htimestamp_t &ts) {
    return (tu_usec_t) ts.tv_sec * TU_USEC_PER_SEC + (tu_usec_t) ts.tv_nsec / 1000;
}

// Called from the I/O thread: one measurement of where the card plays, for the smoother.
void update_smoother(userdata *u) {
    snd_pcm_sframes_t delay = 0;
    int err;

    if ((err = tu_alsa_safe_delay(u->pcm_handle, &delay, u->hwbuf_size, spec(u), false)) < 0) {
        tu_log_warn("Failed to query DSP status data: %s", tu_alsa_strerror(err));
        return;
    }

    tu_usec_t now1 = 0;
    snd_pcm_status_t *status;
    snd_pcm_status_alloca(&status);
    if ((err = snd_pcm_status(u->pcm_handle, status)) < 0)
        tu_log_warn("Failed to get timestamp: %s", tu_alsa_strerror(err));
    else {
        snd_htimestamp_t htstamp;
        snd_pcm_status_get_htstamp(status, &htstamp);
        now1 = timespec_usec(htstamp);
    }
    if (now1 == 0)
        now1 = tu_rtclock_now();

    // Measurements closer together than the interval add nothing but noise.
    if (u->last_smoother_update > 0 && u->last_smoother_update + u->smoother_interval > now1)
        return;

    // What the card has played: everything written less what it still holds.
    const int64_t position = (int64_t) u->write_count - (int64_t) delay * (int64_t) u->frame_size;
    const tu_usec_t now2 = tu_bytes_to_usec((uint64_t) std::max<int64_t>(position, 0), spec(u));

    tu_smoother_put(u->smoother, now1, now2);

    u->last_smoother_update = now1;
    u->smoother_interval = std::min(u->smoother_interval * 2, SMOOTHER_MAX_INTERVAL_USEC);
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
    tu_log_debug("Rewound %lu bytes.", (unsigned long) rewind_nbytes);
    tu_sink_process_rewind(u->sink, rewind_nbytes);
    u->after_rewind = true;
    return 0;
}

// --- Suspend and resume (I/O thread) --------------------------------------------------------------

void suspend(userdata *u) {
    tu_assert(u->pcm_handle);

    tu_smoother_pause(u->smoother, tu_rtclock_now());

    // Let's suspend: whatever the hardware still holds is dropped.
    snd_pcm_drop(u->pcm_handle);
    snd_pcm_close(u->pcm_handle);
    u->pcm_handle = nullptr;

    if (u->alsa_rtpoll_item) {
        tu_rtpoll_item_free(u->alsa_rtpoll_item);
        u->alsa_rtpoll_item = nullptr;
    }

    // Nothing can be asked for or taken back while the device is closed.
    tu_sink_set_max_rewind_within_thread(u->sink, 0);
    tu_sink_set_max_request_within_thread(u->sink, 0);

    tu_log_info("Device suspended...");
}

int unsuspend(userdata *u) {
    tu_assert(!u->pcm_handle);

    tu_log_info("Trying resume...");

    char *device_name = nullptr;
    if (is_passthrough_capable(u) && tu_sink_is_passthrough(u->sink)) {
        // IEC 958 status byte 0 = 6 marks non-audio data. A device string with arguments takes
        // another one after a comma, one without takes its first after a colon.
        device_name = tu_sprintf_malloc(strchr(u->device_name, ':') ? "%s,AES0=6" : "%s:AES0=6",
                                        u->device_name);
    }
    const char *open_name = device_name ? device_name : u->device_name;

    tu_sample_spec ss = u->sink->sample_spec;
    snd_pcm_uframes_t period_size = u->fragment_size / u->frame_size;
    snd_pcm_uframes_t buffer_size = u->hwbuf_size / u->frame_size;
    bool b = u->use_mmap, d = u->use_tsched;
    int err;

    if ((err = snd_pcm_open(&u->pcm_handle, open_name, SND_PCM_STREAM_PLAYBACK,
                            SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS |
                                SND_PCM_NO_AUTO_FORMAT)) < 0) {
        tu_log_error("Error opening PCM device %s: %s", open_name, tu_alsa_strerror(err));
        u->pcm_handle = nullptr;
        goto fail;
    }

    if ((err = tu_alsa_set_hw_params(u->pcm_handle, &ss, &period_size, &buffer_size, 0, &b, &d, true)) < 0) {
        tu_log_error("Failed to set hardware parameters: %s", tu_alsa_strerror(err));
        goto fail;
    }

    if (b != u->use_mmap || d != u->use_tsched) {
        tu_log_warn("Resume failed, couldn't get original access mode.");
        goto fail;
    }

    if (!tu_sample_spec_equal(&ss, &u->sink->sample_spec)) {
        tu_log_warn("Resume failed, couldn't restore original sample settings.");
        goto fail;
    }

    if (period_size * u->frame_size != u->fragment_size || buffer_size * u->frame_size != u->hwbuf_size) {
        tu_log_warn("Resume failed, couldn't restore original fragment settings. (Old: %lu/%lu, New %lu/%lu)",
                    (unsigned long) u->hwbuf_size, (unsigned long) u->fragment_size,
                    (unsigned long) (buffer_size * u->frame_size), (unsigned long) (period_size * u->frame_size));
        goto fail;
    }

    if (update_sw_params(u) < 0)
        goto fail;

    if (build_pollfd(u) < 0)
        goto fail;

    u->write_count = 0;
    tu_smoother_reset(u->smoother, tu_rtclock_now(), true);
    u->smoother_interval = SMOOTHER_MIN_INTERVAL_USEC;
    u->last_smoother_update = 0;

    u->first = true;
    u->since_start = 0;

    // Drops any raise of the latency range made after underruns.
    if (u->use_tsched)
        reset_watermark(u, u->tsched_watermark_ref, &u->sink->sample_spec, true);

    tu_log_info("Resumed successfully...");
    tu_xfree(device_name);
    return 0;

fail:
    if (u->pcm_handle) {
        snd_pcm_close(u->pcm_handle);
        u->pcm_handle = nullptr;
    }
    tu_xfree(device_name);
    return -TU_ERR_IO;
}

// --- Sink callbacks -----------------------------------------------------------------------------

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
            switch (new_state) {
                case TU_SINK_SUSPENDED:
                    // A device put while suspended closes the PCM it opened at creation, so that
                    // the resume finds it closed like any other.
                    if (TU_SINK_IS_OPENED(s->thread_info.state) ||
                        (s->thread_info.state == TU_SINK_INIT && u->pcm_handle))
                        suspend(u);
                    break;

                case TU_SINK_IDLE:
                case TU_SINK_RUNNING: {
                    if (s->thread_info.state == TU_SINK_INIT) {
                        if (build_pollfd(u) < 0)
                            return -TU_ERR_IO;
                    }
                    if (s->thread_info.state == TU_SINK_SUSPENDED) {
                        int r;
                        if ((r = unsuspend(u)) < 0)
                            return r;
                    }
                    break;
                }

                default:
                    break;
            }
            break;
        }
    }

    return tu_sink_process_msg(o, code, data, offset, chunk);
}

// Main thread, before the state changes. Without a reservation service there is nothing to give
// up or take back.
int sink_set_state_cb(tu_sink *, tu_sink_state_t) { return 0; }

// Called from the I/O thread.
void sink_update_requested_latency_cb(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    tu_assert(u->use_tsched);

    if (!u->pcm_handle)
        return;

    const size_t before = u->hwbuf_unused;
    update_sw_params(u);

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

    bool supported = false;
    for (unsigned k = 0; u->rates[k]; k++)
        if (u->rates[k] == rate) {
            supported = true;
            break;
        }

    if (!supported) {
        tu_log_info("Sink does not support sample rate of %d Hz", (int) rate);
        return false;
    }

    if (TU_SINK_IS_OPENED(s->state))
        return false;

    tu_log_info("Updating rate for device %s, new rate is %d", u->device_name, (int) rate);
    u->sink->sample_spec.rate = rate;
    return true;
}

// --- The I/O thread -------------------------------------------------------------------------------

void thread_func(void *data) {
    auto *u = static_cast<userdata *>(data);
    unsigned short revents = 0;

    tu_log_debug("Thread starting up");

    if (u->core->realtime_scheduling)
        tu_make_realtime(u->core->realtime_priority);

    tu_thread_mq_install(&u->thread_mq);

    for (;;) {
        tu_sink *s = u->sink;
        int ret;
        tu_usec_t rtpoll_sleep = 0;
        bool have_sleep = false;

        if (const tu_usec_t stall = u->stall_usec.exchange(0)) {
            struct timespec ts = {(time_t) (stall / TU_USEC_PER_SEC), (long) (stall % TU_USEC_PER_SEC) * 1000};
            while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
            }
        }

        if (TU_SINK_IS_OPENED(s->thread_info.state)) {
            const bool on_timeout = tu_rtpoll_timer_elapsed(u->rtpoll);

            if (s->thread_info.rewind_requested)
                if (process_rewind(u) < 0)
                    goto fail;

            tu_usec_t sleep_usec = 0;
            int work_done = fill_pass(u, &sleep_usec, revents & POLLOUT, on_timeout);
            if (work_done < 0)
                goto fail;

            if (work_done) {
                if (u->first) {
                    tu_log_info("Starting playback.");
                    snd_pcm_start(u->pcm_handle);
                    tu_smoother_resume(u->smoother, tu_rtclock_now(), true);
                    u->first = false;
                }
                update_smoother(u);
            }

            if (u->use_tsched) {
                // Until the buffer has been filled once completely, the estimate of the card's
                // clock is poor: wake up earlier.
                if (u->since_start <= u->hwbuf_size) {
                    if (tu_log_ratelimit(TU_LOG_DEBUG))
                        tu_log_debug("Cutting sleep time for the initial iterations by half.");
                    sleep_usec /= 2;
                }

                // The sleep is measured in the card's time; the timer runs on the system's.
                const tu_usec_t cusec = tu_smoother_translate(u->smoother, tu_rtclock_now(), sleep_usec);
                rtpoll_sleep = std::min(sleep_usec, cusec);
                have_sleep = true;
            }

            u->after_rewind = false;
        }

        if (u->thread_deferred_volume) {
            tu_usec_t volume_sleep = 0;
            tu_sink_volume_change_apply(s, &volume_sleep);
            if (volume_sleep > 0) {
                rtpoll_sleep = have_sleep ? std::min(volume_sleep, rtpoll_sleep) : volume_sleep;
                have_sleep = true;
            }
        }

        if (have_sleep)
            tu_rtpoll_set_timer_relative(u->rtpoll, rtpoll_sleep);
        else
            tu_rtpoll_set_timer_disabled(u->rtpoll);

        if ((ret = tu_rtpoll_run(u->rtpoll, true)) < 0)
            goto fail;

        if (u->thread_deferred_volume)
            tu_sink_volume_change_apply(s, nullptr);

        if (ret == 0)
            goto finish;

        // Tell ALSA about this and process its response.
        if (TU_SINK_IS_OPENED(s->thread_info.state) && u->alsa_rtpoll_item) {
            unsigned n;
            struct pollfd *pollfd = tu_rtpoll_item_get_pollfd(u->alsa_rtpoll_item, &n);

            int err;
            if ((err = snd_pcm_poll_descriptors_revents(u->pcm_handle, pollfd, n, &revents)) < 0) {
                tu_log_error("snd_pcm_poll_descriptors_revents() failed: %s", tu_alsa_strerror(err));
                goto fail;
            }

            if (revents & ~POLLOUT) {
                if (tu_alsa_recover_from_poll(u->pcm_handle, revents) < 0)
                    goto fail;
                u->first = true;
                u->since_start = 0;
                revents = 0;
            } else if (revents && u->use_tsched && tu_log_ratelimit(TU_LOG_DEBUG))
                tu_log_debug("Wakeup from ALSA!");
        } else
            revents = 0;
    }

fail:
    // We have to continue processing messages until we receive the SHUTDOWN message.
    tu_asyncmsgq_post(u->thread_mq.outq, TU_MSGOBJECT(u->core), TU_CORE_MESSAGE_UNLOAD_MODULE, u->module, 0,
                      nullptr, nullptr);
    tu_asyncmsgq_wait_for(u->thread_mq.inq, TU_MESSAGE_SHUTDOWN);

finish:
    tu_log_debug("Thread shutting down");
}

// --- Creation and teardown (main thread) --------------------------------------------------------

void userdata_free(userdata *u) {
    tu_assert(u);

    if (u->sink)
        tu_sink_unlink(u->sink);

    if (u->thread) {
        tu_asyncmsgq_send(u->thread_mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
        tu_thread_free(u->thread);
    }

    if (u->thread_mq_ready)
        tu_thread_mq_done(&u->thread_mq);

    if (u->sink)
        tu_sink_unref(u->sink);

    if (u->memchunk.memblock)
        tu_memblock_unref(u->memchunk.memblock);

    if (u->alsa_rtpoll_item)
        tu_rtpoll_item_free(u->alsa_rtpoll_item);

    if (u->rtpoll)
        tu_rtpoll_free(u->rtpoll);

    if (u->pcm_handle) {
        snd_pcm_drop(u->pcm_handle);
        snd_pcm_close(u->pcm_handle);
    }

    if (u->smoother)
        tu_smoother_free(u->smoother);

    if (u->formats)
        tu_idxset_free(u->formats, [](void *p, void *) { tu_format_info_free(static_cast<tu_format_info *>(p)); },
                       nullptr);

    tu_xfree(u->rates);
    tu_xfree(u->device_name);
    tu_xfree(u->paths_dir);
    u->~userdata();
    tu_xfree(u);
}

void set_sink_name(tu_sink_new_data *data, tu_modargs *ma, const char *device_id, const char *device_name,
                   tu_alsa_mapping *mapping) {
    const char *n;
    if ((n = tu_modargs_get_value(ma, "sink_name", nullptr))) {
        tu_sink_new_data_set_name(data, n);
        data->namereg_fail = true;
        return;
    }

    if ((n = tu_modargs_get_value(ma, "name", nullptr)))
        data->namereg_fail = true;
    else {
        n = device_id ? device_id : device_name;
        data->namereg_fail = false;
    }

    char *t = mapping ? tu_sprintf_malloc("alsa_output.%s.%s", n, mapping->name)
                      : tu_sprintf_malloc("alsa_output.%s", n);
    tu_sink_new_data_set_name(data, t);
    tu_xfree(t);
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
    tu_sample_spec ss = core->default_sample_spec;
    tu_channel_map map = core->default_channel_map;

    if (tu_modargs_get_sample_spec_and_channel_map(ma, &ss, &map, TU_CHANNEL_MAP_ALSA) < 0) {
        tu_log_error("Failed to parse sample specification and channel map");
        return nullptr;
    }

    // A core without an alternate rate (0) does not stop the device: only a rate given here must
    // be a valid one.
    uint32_t alternate_sample_rate = core->alternate_sample_rate;
    if (tu_modargs_get_value(ma, "alternate_rate", nullptr) &&
        tu_modargs_get_alternate_sample_rate(ma, &alternate_sample_rate) < 0) {
        tu_log_error("Failed to parse alternate sample rate");
        return nullptr;
    }

    const size_t frame_size = tu_frame_size(&ss);

    uint32_t nfrags = core->default_n_fragments;
    uint32_t frag_size =
        (uint32_t) tu_usec_to_bytes((tu_usec_t) core->default_fragment_size_msec * TU_USEC_PER_MSEC, &ss);
    if (frag_size == 0)
        frag_size = (uint32_t) frame_size;
    uint32_t tsched_size = (uint32_t) tu_usec_to_bytes(DEFAULT_TSCHED_BUFFER_USEC, &ss);
    uint32_t tsched_watermark = (uint32_t) tu_usec_to_bytes(DEFAULT_TSCHED_WATERMARK_USEC, &ss);

    if (tu_modargs_get_value_u32(ma, "fragments", &nfrags) < 0 ||
        tu_modargs_get_value_u32(ma, "fragment_size", &frag_size) < 0 ||
        tu_modargs_get_value_u32(ma, "tsched_buffer_size", &tsched_size) < 0 ||
        tu_modargs_get_value_u32(ma, "tsched_buffer_watermark", &tsched_watermark) < 0) {
        tu_log_error("Failed to parse buffer metrics");
        return nullptr;
    }

    snd_pcm_uframes_t period_frames = frag_size / frame_size;
    snd_pcm_uframes_t buffer_frames = (snd_pcm_uframes_t) frag_size * nfrags / frame_size;
    const snd_pcm_uframes_t tsched_frames = tsched_size / frame_size;

    bool use_mmap = true, use_tsched = true, ignore_dB = false;
    if (tu_modargs_get_value_boolean(ma, "mmap", &use_mmap) < 0) {
        tu_log_error("Failed to parse mmap argument.");
        return nullptr;
    }
    if (tu_modargs_get_value_boolean(ma, "tsched", &use_tsched) < 0) {
        tu_log_error("Failed to parse tsched argument.");
        return nullptr;
    }
    if (tu_modargs_get_value_boolean(ma, "ignore_dB", &ignore_dB) < 0) {
        tu_log_error("Failed to parse ignore_dB argument.");
        return nullptr;
    }

    uint32_t rewind_safeguard = (uint32_t) std::max(DEFAULT_REWIND_SAFEGUARD_BYTES,
                                                    tu_usec_to_bytes(DEFAULT_REWIND_SAFEGUARD_USEC, &ss));
    if (tu_modargs_get_value_u32(ma, "rewind_safeguard", &rewind_safeguard) < 0) {
        tu_log_error("Failed to parse rewind_safeguard argument");
        return nullptr;
    }

    bool deferred_volume = core->deferred_volume;
    if (tu_modargs_get_value_boolean(ma, "deferred_volume", &deferred_volume) < 0) {
        tu_log_error("Failed to parse deferred_volume argument.");
        return nullptr;
    }

    bool fixed_latency_range = false;
    if (tu_modargs_get_value_boolean(ma, "fixed_latency_range", &fixed_latency_range) < 0) {
        tu_log_error("Failed to parse fixed_latency_range argument.");
        return nullptr;
    }

    use_tsched = tu_alsa_may_tsched(use_tsched);

    auto *u = new (tu_xmalloc0(sizeof(userdata))) userdata();
    u->core = core;
    u->module = m;
    u->use_mmap = use_mmap;
    u->use_tsched = use_tsched;
    u->deferred_volume = deferred_volume;
    u->fixed_latency_range = fixed_latency_range;
    u->first = true;
    u->rewind_safeguard = rewind_safeguard;
    u->rtpoll = tu_rtpoll_new();
    tu_thread_mq_init(&u->thread_mq, core->mainloop, u->rtpoll);
    u->thread_mq_ready = true;
    u->smoother = tu_smoother_new(SMOOTHER_ADJUST_USEC, SMOOTHER_HISTORY_USEC, true, true, SMOOTHER_MIN_HISTORY,
                                  tu_rtclock_now(), true);
    u->smoother_interval = SMOOTHER_MIN_INTERVAL_USEC;

    const char *dev_id = tu_modargs_get_value(ma, "device_id", nullptr);
    u->paths_dir = tu_xstrdup(tu_modargs_get_value(ma, "paths_dir", nullptr));

    tu_alsa_profile_set *profile_set = nullptr;
    bool b = use_mmap, d = use_tsched;
    tu_sink_new_data data;
    bool data_ready = false;
    const char *access_mode;

    if (mapping) {
        if (!dev_id) {
            tu_log_error("device_id= not set");
            goto fail;
        }
        if (!(u->pcm_handle = tu_alsa_open_by_device_id_mapping(dev_id, &u->device_name, &ss, &map,
                                                                SND_PCM_STREAM_PLAYBACK, &period_frames,
                                                                &buffer_frames, tsched_frames, &b, &d,
                                                                mapping)))
            goto fail;
    } else if (dev_id) {
        if (!(profile_set = tu_alsa_profile_set_new(nullptr, &map)))
            goto fail;
        if (!(u->pcm_handle = tu_alsa_open_by_device_id_auto(dev_id, &u->device_name, &ss, &map,
                                                             SND_PCM_STREAM_PLAYBACK, &period_frames,
                                                             &buffer_frames, tsched_frames, &b, &d,
                                                             profile_set, &mapping)))
            goto fail;
    } else {
        if (!(u->pcm_handle = tu_alsa_open_by_device_string(tu_modargs_get_value(ma, "device", "default"),
                                                            &u->device_name, &ss, &map, SND_PCM_STREAM_PLAYBACK,
                                                            &period_frames, &buffer_frames, tsched_frames, &b,
                                                            &d, false)))
            goto fail;
    }

    tu_assert(u->device_name);
    tu_log_info("Successfully opened device %s.", u->device_name);

    if (tu_alsa_pcm_is_modem(u->pcm_handle)) {
        tu_log_notice("Device %s is modem, refusing further initialization.", u->device_name);
        goto fail;
    }

    if (mapping)
        tu_log_info("Selected mapping '%s' (%s).", mapping->description, mapping->name);

    if (use_mmap && !b) {
        tu_log_info("Device doesn't support mmap(), falling back to UNIX read/write mode.");
        u->use_mmap = use_mmap = false;
    }

    if (use_tsched && (!b || !d)) {
        tu_log_info("Cannot enable timer-based scheduling, falling back to sound IRQ scheduling.");
        u->use_tsched = use_tsched = false;
    }

    if (u->use_mmap)
        tu_log_info("Successfully enabled mmap() mode.");

    if (u->use_tsched) {
        tu_log_info("Successfully enabled timer-based scheduling mode.");
        if (u->fixed_latency_range)
            tu_log_info("Disabling latency range changes on underrun");
    }

    if (!(u->rates = tu_alsa_get_supported_rates(u->pcm_handle))) {
        tu_log_error("Failed to find any supported sample rates.");
        goto fail;
    }

    // The hardware may have given another format or channel count than asked for.
    u->frame_size = tu_frame_size(&ss);

    // No hardware mixer is driven here: the sink has software volume and mute.
    (void) ignore_dB;

    tu_sink_new_data_init(&data);
    data_ready = true;
    data.driver = driver;
    data.module = m;
    data.card = card;
    set_sink_name(&data, ma, dev_id, u->device_name, mapping);

    if (tu_modargs_get_value_boolean(ma, "namereg_fail", &data.namereg_fail) < 0) {
        tu_log_error("Failed to parse namereg_fail argument.");
        goto fail;
    }

    tu_sink_new_data_set_sample_spec(&data, &ss);
    tu_sink_new_data_set_channel_map(&data, &map);
    tu_sink_new_data_set_alternate_sample_rate(&data, alternate_sample_rate);

    tu_alsa_init_proplist_pcm(core, data.proplist, u->pcm_handle);
    tu_proplist_sets(data.proplist, TU_PROP_DEVICE_STRING, u->device_name);
    tu_proplist_setf(data.proplist, TU_PROP_DEVICE_BUFFERING_BUFFER_SIZE, "%lu",
                     (unsigned long) (buffer_frames * u->frame_size));
    tu_proplist_setf(data.proplist, TU_PROP_DEVICE_BUFFERING_FRAGMENT_SIZE, "%lu",
                     (unsigned long) (period_frames * u->frame_size));
    access_mode = u->use_tsched ? "mmap+timer" : (u->use_mmap ? "mmap" : "serial");
    tu_proplist_sets(data.proplist, TU_PROP_DEVICE_ACCESS_MODE, access_mode);

    if (mapping) {
        tu_proplist_sets(data.proplist, TU_PROP_DEVICE_PROFILE_NAME, mapping->name);
        tu_proplist_sets(data.proplist, TU_PROP_DEVICE_PROFILE_DESCRIPTION, mapping->description);
    }

    tu_alsa_init_description(data.proplist);

    if (tu_modargs_get_proplist(ma, "sink_properties", data.proplist, TU_UPDATE_REPLACE) < 0) {
        tu_log_error("Invalid properties");
        goto fail;
    }

    {
        unsigned flags = TU_SINK_HARDWARE | TU_SINK_LATENCY;
        if (u->use_tsched)
            flags |= TU_SINK_DYNAMIC_LATENCY;
        if (is_passthrough_capable(u))
            flags |= TU_SINK_SET_FORMATS;
        u->sink = tu_sink_new(core, &data, static_cast<tu_sink_flags_t>(flags));
    }
    tu_sink_new_data_done(&data);
    data_ready = false;

    if (!u->sink) {
        tu_log_error("Failed to create sink object");
        goto fail;
    }

    if (tu_modargs_get_value_u32(ma, "deferred_volume_safety_margin",
                                 &u->sink->thread_info.volume_change_safety_margin) < 0) {
        tu_log_error("Failed to parse deferred_volume_safety_margin parameter");
        goto fail;
    }
    if (tu_modargs_get_value_s32(ma, "deferred_volume_extra_delay",
                                 &u->sink->thread_info.volume_change_extra_delay) < 0) {
        tu_log_error("Failed to parse deferred_volume_extra_delay parameter");
        goto fail;
    }

    u->sink->parent.process_msg = sink_process_msg;
    if (u->use_tsched)
        u->sink->update_requested_latency = sink_update_requested_latency_cb;
    u->sink->set_state = sink_set_state_cb;
    if (u->sink->alternate_sample_rate)
        u->sink->update_rate = sink_update_rate_cb;
    u->sink->userdata = u;

    tu_sink_set_asyncmsgq(u->sink, u->thread_mq.inq);
    tu_sink_set_rtpoll(u->sink, u->rtpoll);

    u->fragment_size = period_frames * u->frame_size;
    u->hwbuf_size = buffer_frames * u->frame_size;

    tu_log_info("Using %0.1f fragments of size %lu bytes (%0.2fms), buffer size is %lu bytes (%0.2fms)",
                (double) u->hwbuf_size / (double) u->fragment_size, (unsigned long) u->fragment_size,
                (double) tu_bytes_to_usec(u->fragment_size, &ss) / TU_USEC_PER_MSEC,
                (unsigned long) u->hwbuf_size, (double) tu_bytes_to_usec(u->hwbuf_size, &ss) / TU_USEC_PER_MSEC);

    tu_sink_set_max_request(u->sink, u->hwbuf_size);
    if (tu_alsa_pcm_is_hw(u->pcm_handle))
        tu_sink_set_max_rewind(u->sink, u->hwbuf_size);
    else {
        tu_log_info("Disabling rewind for device %s", u->device_name);
        tu_sink_set_max_rewind(u->sink, 0);
    }

    if (u->use_tsched) {
        // The configured watermark was computed in the sample format the arguments asked for; it is taken as
        // bytes of the negotiated one.
        u->tsched_watermark_ref = tsched_watermark;
        reset_watermark(u, u->tsched_watermark_ref, &ss, false);
    } else
        tu_sink_set_fixed_latency(u->sink, tu_bytes_to_usec(u->hwbuf_size, &ss));

    if (update_sw_params(u) < 0)
        goto fail;

    tu_alsa_dump(TU_LOG_DEBUG, u->pcm_handle);

    u->thread_deferred_volume = u->sink->flags & TU_SINK_DEFERRED_VOLUME;
    if (!(u->thread = tu_thread_new("alsa-sink", thread_func, u))) {
        tu_log_error("Failed to create thread.");
        goto fail;
    }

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
    if (data_ready)
        tu_sink_new_data_done(&data);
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
