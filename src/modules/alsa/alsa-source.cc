// The ALSA capture device and its I/O thread.
//
// Byte counts below are in the source's negotiated sample spec. The hardware buffer holds
// hwbuf_size bytes; of those only hwbuf_size - hwbuf_unused may wait to be read before the latency
// the outputs ask for is exceeded, and more than that counts as an overrun. With timer-based
// scheduling the thread wakes when only tsched_watermark bytes of that room are left, reads what
// waits, and sleeps again.

#include "modules/alsa/alsa-source.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/sample-util.h"
#include "audio/smoother.h"
#include "core/core.h"
#include "core/source.h"
#include "modules/alsa/alsa-util.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/priority.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"
#include "runtime/text.h"
#include "runtime/thread-mq.h"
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

constexpr unsigned MAX_READ_CYCLES = 10;

// A lower watermark must prove itself this long before it is lowered again.
constexpr tu_usec_t TSCHED_WATERMARK_VERIFY_AFTER_USEC = 20 * TU_USEC_PER_SEC;

struct userdata {
    tu_core *core;
    tu_module *module;
    tu_source *source;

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

    tu_usec_t watermark_dec_not_before;  // 0: no verification period runs
    tu_usec_t min_latency_ref;

    char *device_name;

    bool use_mmap : 1, use_tsched : 1, deferred_volume : 1, fixed_latency_range : 1;

    // The I/O thread's copy of the device's deferred-volume flag, taken before the thread starts:
    // the flags themselves belong to the main thread, which still changes others of them at put.
    bool thread_deferred_volume;

    bool first;

    tu_rtpoll_item *alsa_rtpoll_item;

    tu_smoother *smoother;
    uint64_t read_count;  // bytes read since open or resume

    tu_usec_t smoother_interval;
    tu_usec_t last_smoother_update;

    // Test hooks, as in the playback device.
    std::atomic<tu_usec_t> stall_usec;
    std::atomic<size_t> watermark_seen;
    std::atomic<tu_usec_t> watermark_verify_usec;  // 0: the normal period
};

const tu_sample_spec *spec(const userdata *u) { return &u->source->sample_spec; }

void set_watermark(userdata *u, size_t bytes) {
    u->tsched_watermark = bytes;
    u->watermark_seen.store(bytes, std::memory_order_relaxed);
}

// --- Watermark and buffer bookkeeping ------------------------------------------------------------

void fix_min_sleep_wakeup(userdata *u) {
    const size_t max_use = u->hwbuf_size - u->hwbuf_unused;
    const size_t max_use_2 = tu_frame_align(max_use / 2, spec(u));

    u->min_sleep = std::min(std::max(tu_usec_to_bytes(TSCHED_MIN_SLEEP_USEC, spec(u)), u->frame_size), max_use_2);
    u->min_wakeup = std::min(std::max(tu_usec_to_bytes(TSCHED_MIN_WAKEUP_USEC, spec(u)), u->frame_size), max_use_2);
}

// min_sleep is at most half the used buffer, so the upper bound never falls below it.
void fix_tsched_watermark(userdata *u) {
    const size_t max_use = u->hwbuf_size - u->hwbuf_unused;
    const size_t w = std::min(u->tsched_watermark, max_use - u->min_sleep);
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

    if (u->fixed_latency_range)
        return;

    tu_source *s = u->source;
    const tu_usec_t old_min_latency = s->thread_info.min_latency;
    tu_usec_t new_min_latency =
        std::min(old_min_latency * 2, old_min_latency + TSCHED_MIN_LATENCY_INC_STEP_USEC);
    new_min_latency = std::min(new_min_latency, s->thread_info.max_latency);

    if (old_min_latency != new_min_latency) {
        tu_log_info("Increasing minimal latency to %0.2f ms", (double) new_min_latency / TU_USEC_PER_MSEC);
        tu_source_set_latency_range_within_thread(s, new_min_latency, s->thread_info.max_latency);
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

    u->watermark_dec_not_before = now + verify;
}

void hw_sleep_time(userdata *u, tu_usec_t *sleep_usec, tu_usec_t *process_usec) {
    tu_assert(u->use_tsched);

    tu_usec_t usec = tu_source_get_requested_latency_within_thread(u->source);
    if (usec == TU_USEC_INVALID)
        usec = tu_bytes_to_usec(u->hwbuf_size, spec(u));

    tu_usec_t wm = tu_bytes_to_usec(u->tsched_watermark, spec(u));
    if (wm > usec)
        wm = usec / 2;

    *sleep_usec = usec - wm;
    *process_usec = wm;
}

void reset_watermark(userdata *u, size_t tsched_watermark, const tu_sample_spec *ss, bool in_thread) {
    set_watermark(u, tu_usec_to_bytes_round_up(tu_bytes_to_usec_round_up(tsched_watermark, ss), spec(u)));

    u->watermark_inc_step = tu_usec_to_bytes(TSCHED_WATERMARK_INC_STEP_USEC, spec(u));
    u->watermark_dec_step = tu_usec_to_bytes(TSCHED_WATERMARK_DEC_STEP_USEC, spec(u));
    u->watermark_inc_threshold = tu_usec_to_bytes_round_up(TSCHED_WATERMARK_INC_THRESHOLD_USEC, spec(u));
    u->watermark_dec_threshold = tu_usec_to_bytes_round_up(TSCHED_WATERMARK_DEC_THRESHOLD_USEC, spec(u));

    fix_min_sleep_wakeup(u);
    fix_tsched_watermark(u);

    if (in_thread)
        tu_source_set_latency_range_within_thread(u->source, u->min_latency_ref,
                                                  tu_bytes_to_usec(u->hwbuf_size, spec(u)));
    else {
        tu_source_set_latency_range(u->source, 0, tu_bytes_to_usec(u->hwbuf_size, spec(u)));
        u->min_latency_ref = u->source->thread_info.min_latency;
    }

    tu_log_info("Time scheduling watermark is %0.2fms",
                (double) tu_bytes_to_usec(u->tsched_watermark, spec(u)) / TU_USEC_PER_MSEC);
}

// Called from the I/O thread (and from the main thread before it starts).
int update_sw_params(userdata *u) {
    u->hwbuf_unused = 0;

    if (u->use_tsched) {
        const tu_usec_t latency = tu_source_get_requested_latency_within_thread(u->source);
        if (latency != TU_USEC_INVALID) {
            tu_log_debug("latency set to %0.2fms", (double) latency / TU_USEC_PER_MSEC);
            const size_t b = std::max(tu_usec_to_bytes(latency, spec(u)), u->frame_size);
            u->hwbuf_unused = b < u->hwbuf_size ? u->hwbuf_size - b : 0;
        }
        fix_min_sleep_wakeup(u);
        fix_tsched_watermark(u);
    }

    tu_log_debug("hwbuf_unused=%lu", (unsigned long) u->hwbuf_unused);

    // The unused part of the buffer is not added: a capture device wakes on what has arrived.
    snd_pcm_uframes_t avail_min = 1;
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
    return 0;
}

// Called from the I/O thread.
int build_pollfd(userdata *u) {
    if (u->alsa_rtpoll_item)
        tu_rtpoll_item_free(u->alsa_rtpoll_item);
    u->alsa_rtpoll_item = tu_alsa_build_pollfd(u->pcm_handle, u->rtpoll);
    return u->alsa_rtpoll_item ? 0 : -1;
}

// Called from the I/O thread; never with a try-again answer. On success capture starts again at
// the next pass.
int try_recover(userdata *u, const char *call, int err) {
    tu_assert(err != -EAGAIN);

    tu_log_debug("%s: %s", call, tu_alsa_strerror(err));
    if (err == -EPIPE)
        tu_log_debug("%s: Buffer overrun!", call);
    if (err == -ESTRPIPE)
        tu_log_debug("%s: System suspended!", call);

    if ((err = snd_pcm_recover(u->pcm_handle, err, 1)) < 0) {
        tu_log_error("%s: %s", call, tu_alsa_strerror(err));
        return -1;
    }

    u->first = true;
    return 0;
}

// Called from the I/O thread: how much room is left before an overrun, and what that says about
// the watermark.
size_t check_left_to_record(userdata *u, size_t n_bytes, bool on_timeout) {
    size_t left_to_record;
    const size_t rec_space = u->hwbuf_size - u->hwbuf_unused;
    bool overrun = false;

    // A buffer that is exactly full has not overflowed yet.
    if (n_bytes <= rec_space)
        left_to_record = rec_space - n_bytes;
    else {
        left_to_record = 0;
        overrun = true;
        if (tu_log_ratelimit(TU_LOG_INFO))
            tu_log_info("Overrun!");
    }

    if (u->use_tsched) {
        bool reset_not_before = true;

        if (overrun || left_to_record < u->watermark_inc_threshold)
            increase_watermark(u);
        else if (left_to_record > u->watermark_dec_threshold) {
            reset_not_before = false;
            if (on_timeout)
                decrease_watermark(u);
        }

        if (reset_not_before)
            u->watermark_dec_not_before = 0;
    }

    return left_to_record;
}

void log_nothing_to_read_once(userdata *u) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true))
        return;
    char *dn = tu_alsa_get_driver_name_by_pcm(u->pcm_handle);
    tu_log_error(_("ALSA woke us up to read new data from the device, but there was actually nothing to "
                   "read!\nMost likely this is a bug in the ALSA driver '%s'. Please report this issue "
                   "to the ALSA developers.\nWe were woken up with POLLIN set -- however a subsequent "
                   "snd_pcm_avail() returned 0 or another value < min_avail."),
                 dn ? dn : "(null)");
    tu_xfree(dn);
}

// Called from the I/O thread. One read pass: at most MAX_READ_CYCLES rounds of asking how much
// waits and reading it. 1 when something was read, 0 when not, negative on failure.
int read_pass(userdata *u, tu_usec_t *sleep_usec, bool polled, bool on_timeout) {
    bool work_done = false;
    tu_usec_t max_sleep_usec = 0, process_usec = 0;
    size_t left_to_record = 0;
    unsigned j = 0;

    if (u->use_tsched)
        hw_sleep_time(u, &max_sleep_usec, &process_usec);

    for (;;) {
        const snd_pcm_sframes_t n = tu_alsa_safe_avail(u->pcm_handle, u->hwbuf_size, spec(u));
        if (n < 0) {
            // A try-again answer would not be an error: nothing waits.
            if (n == -EAGAIN)
                break;
            const int r = try_recover(u, "snd_pcm_avail", (int) n);
            if (r == 0)
                continue;
            return r;
        }

        size_t n_bytes = (size_t) n * u->frame_size;
        left_to_record = check_left_to_record(u, n_bytes, on_timeout);
        on_timeout = false;

        if (u->use_tsched && !polled &&
            tu_bytes_to_usec(left_to_record, spec(u)) > process_usec + max_sleep_usec / 2)
            break;

        if (n_bytes == 0) {
            if (polled)
                log_nothing_to_read_once(u);
            break;
        }

        if (++j > MAX_READ_CYCLES)
            break;

        polled = false;

        for (;;) {
            if (u->use_mmap) {
                const snd_pcm_channel_area_t *areas;
                snd_pcm_uframes_t offset, frames = n_bytes / u->frame_size;

                int err = tu_alsa_safe_mmap_begin(u->pcm_handle, &areas, &offset, &frames, u->hwbuf_size,
                                                  spec(u));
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
                tu_source_post(u->source, &chunk);
                // Outputs that still hold the block get a copy before the hardware reuses the area.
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
                const size_t bytes = (size_t) frames * u->frame_size;
                u->read_count += bytes;

                if (bytes >= n_bytes)
                    break;
                n_bytes -= bytes;
            } else {
                tu_memchunk chunk;
                chunk.memblock = tu_memblock_new(u->core->mempool, (size_t) -1);
                const size_t block_frames = tu_memblock_get_length(chunk.memblock) / u->frame_size;
                const snd_pcm_uframes_t frames = std::min<size_t>(block_frames, n_bytes / u->frame_size);

                void *p = tu_memblock_acquire(chunk.memblock);
                const snd_pcm_sframes_t sframes = snd_pcm_readi(u->pcm_handle, p, frames);
                tu_memblock_release(chunk.memblock);

                if (sframes < 0) {
                    tu_memblock_unref(chunk.memblock);
                    if (sframes == -EAGAIN)
                        break;
                    if (try_recover(u, "snd_pcm_readi", (int) sframes) == 0)
                        continue;
                    return -1;
                }
                if (sframes == 0) {
                    tu_memblock_unref(chunk.memblock);
                    break;
                }

                chunk.index = 0;
                chunk.length = (size_t) sframes * u->frame_size;
                tu_source_post(u->source, &chunk);
                tu_memblock_unref(chunk.memblock);

                work_done = true;
                u->read_count += chunk.length;

                if (chunk.length >= n_bytes)
                    break;
                n_bytes -= chunk.length;
            }
        }
    }

    if (u->use_tsched) {
        const tu_usec_t left = tu_bytes_to_usec(left_to_record, spec(u));
        const tu_usec_t wm = tu_bytes_to_usec(u->tsched_watermark, spec(u));
        *sleep_usec = left > wm ? left - wm : 0;
    } else
        *sleep_usec = 0;

    return work_done ? 1 : 0;
}

tu_usec_t timespec_usec(const snd_htimestamp_t &ts) {
    return (tu_usec_t) ts.tv_sec * TU_USEC_PER_SEC + (tu_usec_t) ts.tv_nsec / 1000;
}

// Called from the I/O thread: one measurement of where the card captures, for the smoother.
void update_smoother(userdata *u) {
    snd_pcm_sframes_t delay = 0;
    int err;

    if ((err = tu_alsa_safe_delay(u->pcm_handle, &delay, u->hwbuf_size, spec(u), true)) < 0) {
        tu_log_warn("Failed to get delay: %s", tu_alsa_strerror(err));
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

    if (u->last_smoother_update > 0 && u->last_smoother_update + u->smoother_interval > now1)
        return;

    // What the card has captured: everything read plus what still waits in the buffer.
    const int64_t position = (int64_t) u->read_count + (int64_t) delay * (int64_t) u->frame_size;
    const tu_usec_t now2 = tu_bytes_to_usec((uint64_t) std::max<int64_t>(position, 0), spec(u));

    tu_smoother_put(u->smoother, now1, now2);

    u->last_smoother_update = now1;
    u->smoother_interval = std::min(u->smoother_interval * 2, SMOOTHER_MAX_INTERVAL_USEC);
}

// Called from the I/O thread.
tu_usec_t source_get_latency(userdata *u) {
    const tu_usec_t now2 = tu_smoother_get(u->smoother, tu_rtclock_now());
    const tu_usec_t read = tu_bytes_to_usec(u->read_count, spec(u));
    return now2 > read ? now2 - read : 0;
}

// --- Suspend and resume (I/O thread) --------------------------------------------------------------

void suspend(userdata *u) {
    tu_assert(u->pcm_handle);

    tu_smoother_pause(u->smoother, tu_rtclock_now());

    snd_pcm_close(u->pcm_handle);
    u->pcm_handle = nullptr;

    if (u->alsa_rtpoll_item) {
        tu_rtpoll_item_free(u->alsa_rtpoll_item);
        u->alsa_rtpoll_item = nullptr;
    }

    tu_log_info("Device suspended...");
}

int unsuspend(userdata *u) {
    tu_assert(!u->pcm_handle);

    tu_log_info("Trying resume...");

    tu_sample_spec ss = u->source->sample_spec;
    snd_pcm_uframes_t period_size = u->fragment_size / u->frame_size;
    snd_pcm_uframes_t buffer_size = u->hwbuf_size / u->frame_size;
    bool b = u->use_mmap, d = u->use_tsched;
    int err;

    if ((err = snd_pcm_open(&u->pcm_handle, u->device_name, SND_PCM_STREAM_CAPTURE,
                            SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS |
                                SND_PCM_NO_AUTO_FORMAT)) < 0) {
        tu_log_error("Error opening PCM device %s: %s", u->device_name, tu_alsa_strerror(err));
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

    if (!tu_sample_spec_equal(&ss, &u->source->sample_spec)) {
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

    u->read_count = 0;
    tu_smoother_reset(u->smoother, tu_rtclock_now(), true);
    u->smoother_interval = SMOOTHER_MIN_INTERVAL_USEC;
    u->last_smoother_update = 0;
    u->first = true;

    if (u->use_tsched)
        reset_watermark(u, u->tsched_watermark_ref, &u->source->sample_spec, true);

    tu_log_info("Resumed successfully...");
    return 0;

fail:
    if (u->pcm_handle) {
        snd_pcm_close(u->pcm_handle);
        u->pcm_handle = nullptr;
    }
    return -TU_ERR_IO;
}

// --- Source callbacks ---------------------------------------------------------------------------

// Called from the I/O thread.
int source_process_msg(tu_msgobject *o, int code, void *data, int64_t offset, tu_memchunk *chunk) {
    tu_source *s = reinterpret_cast<tu_source *>(o);
    auto *u = static_cast<userdata *>(s->userdata);

    switch (code) {
        case TU_SOURCE_MESSAGE_GET_LATENCY:
            *static_cast<tu_usec_t *>(data) = u->pcm_handle ? source_get_latency(u) : 0;
            return 0;

        case TU_SOURCE_MESSAGE_SET_STATE: {
            const auto new_state = static_cast<tu_source_state_t>(TU_PTR_TO_INT(data));
            switch (new_state) {
                case TU_SOURCE_SUSPENDED:
                    // A device put while suspended closes the PCM it opened at creation, so that
                    // the resume finds it closed like any other.
                    if (TU_SOURCE_IS_OPENED(s->thread_info.state) ||
                        (s->thread_info.state == TU_SOURCE_INIT && u->pcm_handle))
                        suspend(u);
                    break;

                case TU_SOURCE_IDLE:
                case TU_SOURCE_RUNNING: {
                    if (s->thread_info.state == TU_SOURCE_INIT) {
                        if (build_pollfd(u) < 0)
                            return -TU_ERR_IO;
                    }
                    if (s->thread_info.state == TU_SOURCE_SUSPENDED) {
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

    return tu_source_process_msg(o, code, data, offset, chunk);
}

// Main thread, before the state changes. Without a reservation service there is nothing to give
// up or take back.
int source_set_state_cb(tu_source *, tu_source_state_t) { return 0; }

// Called from the I/O thread.
void source_update_requested_latency_cb(tu_source *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    tu_assert(u->use_tsched);

    if (!u->pcm_handle)
        return;

    update_sw_params(u);
}

bool source_update_rate_cb(tu_source *s, uint32_t rate) {
    auto *u = static_cast<userdata *>(s->userdata);

    bool supported = false;
    for (unsigned k = 0; u->rates[k]; k++)
        if (u->rates[k] == rate) {
            supported = true;
            break;
        }

    if (!supported) {
        tu_log_info("Source does not support sample rate of %d Hz", (int) rate);
        return false;
    }

    if (TU_SOURCE_IS_OPENED(s->state))
        return false;

    tu_log_info("Updating rate for device %s, new rate is %d", u->device_name, (int) rate);
    u->source->sample_spec.rate = rate;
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
        tu_source *s = u->source;
        int ret;
        tu_usec_t rtpoll_sleep = 0;
        bool have_sleep = false;

        if (const tu_usec_t stall = u->stall_usec.exchange(0)) {
            struct timespec ts = {(time_t) (stall / TU_USEC_PER_SEC), (long) (stall % TU_USEC_PER_SEC) * 1000};
            while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
            }
        }

        if (TU_SOURCE_IS_OPENED(s->thread_info.state)) {
            const bool on_timeout = tu_rtpoll_timer_elapsed(u->rtpoll);

            // Capture starts before the first read.
            if (u->first) {
                tu_log_info("Starting capture.");
                snd_pcm_start(u->pcm_handle);
                tu_smoother_resume(u->smoother, tu_rtclock_now(), true);
                u->first = false;
            }

            tu_usec_t sleep_usec = 0;
            const int work_done = read_pass(u, &sleep_usec, revents & POLLIN, on_timeout);
            if (work_done < 0)
                goto fail;

            if (work_done)
                update_smoother(u);

            if (u->use_tsched) {
                const tu_usec_t cusec = tu_smoother_translate(u->smoother, tu_rtclock_now(), sleep_usec);
                rtpoll_sleep = std::min(sleep_usec, cusec);
                have_sleep = true;
            }
        }

        if (u->thread_deferred_volume) {
            tu_usec_t volume_sleep = 0;
            tu_source_volume_change_apply(s, &volume_sleep);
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
            tu_source_volume_change_apply(s, nullptr);

        if (ret == 0)
            goto finish;

        if (TU_SOURCE_IS_OPENED(s->thread_info.state) && u->alsa_rtpoll_item) {
            unsigned n;
            struct pollfd *pollfd = tu_rtpoll_item_get_pollfd(u->alsa_rtpoll_item, &n);

            int err;
            if ((err = snd_pcm_poll_descriptors_revents(u->pcm_handle, pollfd, n, &revents)) < 0) {
                tu_log_error("snd_pcm_poll_descriptors_revents() failed: %s", tu_alsa_strerror(err));
                goto fail;
            }

            if (revents & ~POLLIN) {
                if (tu_alsa_recover_from_poll(u->pcm_handle, revents) < 0)
                    goto fail;
                u->first = true;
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

    if (u->source)
        tu_source_unlink(u->source);

    if (u->thread) {
        tu_asyncmsgq_send(u->thread_mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
        tu_thread_free(u->thread);
    }

    if (u->thread_mq_ready)
        tu_thread_mq_done(&u->thread_mq);

    if (u->source)
        tu_source_unref(u->source);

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

    tu_xfree(u->rates);
    tu_xfree(u->device_name);
    tu_xfree(u->paths_dir);
    u->~userdata();
    tu_xfree(u);
}

void set_source_name(tu_source_new_data *data, tu_modargs *ma, const char *device_id, const char *device_name,
                     tu_alsa_mapping *mapping) {
    const char *n;
    if ((n = tu_modargs_get_value(ma, "source_name", nullptr))) {
        tu_source_new_data_set_name(data, n);
        data->namereg_fail = true;
        return;
    }

    if ((n = tu_modargs_get_value(ma, "name", nullptr)))
        data->namereg_fail = true;
    else {
        n = device_id ? device_id : device_name;
        data->namereg_fail = false;
    }

    char *t = mapping ? tu_sprintf_malloc("alsa_input.%s.%s", n, mapping->name)
                      : tu_sprintf_malloc("alsa_input.%s", n);
    tu_source_new_data_set_name(data, t);
    tu_xfree(t);
}

} // namespace

void tu_alsa_source_stall_for_tests(tu_source *s, tu_usec_t usec) {
    static_cast<userdata *>(s->userdata)->stall_usec.store(usec);
}

void tu_alsa_source_set_watermark_verify_for_tests(tu_source *s, tu_usec_t usec) {
    static_cast<userdata *>(s->userdata)->watermark_verify_usec.store(usec);
}

size_t tu_alsa_source_get_watermark_for_tests(tu_source *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    return u->use_tsched ? u->watermark_seen.load(std::memory_order_relaxed) : 0;
}

tu_source *tu_alsa_source_new(tu_module *m, tu_modargs *ma, const char *driver, tu_card *card,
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
    tu_source_new_data data;
    bool data_ready = false;
    const char *access_mode;

    if (mapping) {
        if (!dev_id) {
            tu_log_error("device_id= not set");
            goto fail;
        }
        if (!(u->pcm_handle = tu_alsa_open_by_device_id_mapping(dev_id, &u->device_name, &ss, &map,
                                                                SND_PCM_STREAM_CAPTURE, &period_frames,
                                                                &buffer_frames, tsched_frames, &b, &d, mapping)))
            goto fail;
    } else if (dev_id) {
        if (!(profile_set = tu_alsa_profile_set_new(nullptr, &map)))
            goto fail;
        if (!(u->pcm_handle = tu_alsa_open_by_device_id_auto(dev_id, &u->device_name, &ss, &map,
                                                             SND_PCM_STREAM_CAPTURE, &period_frames,
                                                             &buffer_frames, tsched_frames, &b, &d, profile_set,
                                                             &mapping)))
            goto fail;
    } else {
        if (!(u->pcm_handle = tu_alsa_open_by_device_string(tu_modargs_get_value(ma, "device", "default"),
                                                            &u->device_name, &ss, &map, SND_PCM_STREAM_CAPTURE,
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
            tu_log_info("Disabling latency range changes on overrun");
    }

    if (!(u->rates = tu_alsa_get_supported_rates(u->pcm_handle))) {
        tu_log_error("Failed to find any supported sample rates.");
        goto fail;
    }

    u->frame_size = tu_frame_size(&ss);

    // No hardware mixer is driven here: the source has software volume and mute.
    (void) ignore_dB;

    tu_source_new_data_init(&data);
    data_ready = true;
    data.driver = driver;
    data.module = m;
    data.card = card;
    set_source_name(&data, ma, dev_id, u->device_name, mapping);

    if (tu_modargs_get_value_boolean(ma, "namereg_fail", &data.namereg_fail) < 0) {
        tu_log_error("Failed to parse namereg_fail argument.");
        goto fail;
    }

    tu_source_new_data_set_sample_spec(&data, &ss);
    tu_source_new_data_set_channel_map(&data, &map);
    tu_source_new_data_set_alternate_sample_rate(&data, alternate_sample_rate);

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

    if (tu_modargs_get_proplist(ma, "source_properties", data.proplist, TU_UPDATE_REPLACE) < 0) {
        tu_log_error("Invalid properties");
        goto fail;
    }

    {
        unsigned flags = TU_SOURCE_HARDWARE | TU_SOURCE_LATENCY;
        if (u->use_tsched)
            flags |= TU_SOURCE_DYNAMIC_LATENCY;
        u->source = tu_source_new(core, &data, static_cast<tu_source_flags_t>(flags));
    }
    tu_source_new_data_done(&data);
    data_ready = false;

    if (!u->source) {
        tu_log_error("Failed to create source object");
        goto fail;
    }

    if (tu_modargs_get_value_u32(ma, "deferred_volume_safety_margin",
                                 &u->source->thread_info.volume_change_safety_margin) < 0) {
        tu_log_error("Failed to parse deferred_volume_safety_margin parameter");
        goto fail;
    }
    if (tu_modargs_get_value_s32(ma, "deferred_volume_extra_delay",
                                 &u->source->thread_info.volume_change_extra_delay) < 0) {
        tu_log_error("Failed to parse deferred_volume_extra_delay parameter");
        goto fail;
    }

    u->source->parent.process_msg = source_process_msg;
    if (u->use_tsched)
        u->source->update_requested_latency = source_update_requested_latency_cb;
    u->source->set_state = source_set_state_cb;
    if (u->source->alternate_sample_rate)
        u->source->update_rate = source_update_rate_cb;
    u->source->userdata = u;

    tu_source_set_asyncmsgq(u->source, u->thread_mq.inq);
    tu_source_set_rtpoll(u->source, u->rtpoll);

    u->fragment_size = period_frames * u->frame_size;
    u->hwbuf_size = buffer_frames * u->frame_size;

    tu_log_info("Using %0.1f fragments of size %lu bytes (%0.2fms), buffer size is %lu bytes (%0.2fms)",
                (double) u->hwbuf_size / (double) u->fragment_size, (unsigned long) u->fragment_size,
                (double) tu_bytes_to_usec(u->fragment_size, &ss) / TU_USEC_PER_MSEC,
                (unsigned long) u->hwbuf_size, (double) tu_bytes_to_usec(u->hwbuf_size, &ss) / TU_USEC_PER_MSEC);

    if (u->use_tsched) {
        u->tsched_watermark_ref = tsched_watermark;
        reset_watermark(u, u->tsched_watermark_ref, &ss, false);
    } else
        tu_source_set_fixed_latency(u->source, tu_bytes_to_usec(u->hwbuf_size, &ss));

    if (update_sw_params(u) < 0)
        goto fail;

    tu_alsa_dump(TU_LOG_DEBUG, u->pcm_handle);

    u->thread_deferred_volume = u->source->flags & TU_SOURCE_DEFERRED_VOLUME;
    if (!(u->thread = tu_thread_new("alsa-source", thread_func, u))) {
        tu_log_error("Failed to create thread.");
        goto fail;
    }

    tu_source_put(u->source);

    if (profile_set)
        tu_alsa_profile_set_free(profile_set);

    return u->source;

fail:
    if (data_ready)
        tu_source_new_data_done(&data);
    userdata_free(u);
    if (profile_set)
        tu_alsa_profile_set_free(profile_set);
    return nullptr;
}

void tu_alsa_source_free(tu_source *s) {
    tu_assert(s);
    auto *u = static_cast<userdata *>(s->userdata);
    tu_assert(u);
    userdata_free(u);
}
