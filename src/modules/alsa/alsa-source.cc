// The ALSA capture device and its I/O thread.
//
// Byte counts below are in the source's negotiated sample spec. The hardware buffer holds
// hwbuf_size bytes; of those only hwbuf_size - hwbuf_unused may wait to be read before the latency
// the outputs ask for is exceeded, and more than that counts as an overrun. With timer-based
// scheduling the thread wakes when only tsched_watermark bytes of that room are left, reads what
// waits, and sleeps again. What the playback device does alike lives in alsa-device.cc.

#include "modules/alsa/alsa-source.h"

#include <algorithm>

#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/sample-util.h"
#include "audio/smoother.h"
#include "core/core.h"
#include "core/source.h"
#include "modules/alsa/alsa-device.h"
#include "modules/alsa/alsa-util.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"

namespace {

struct userdata : tu_alsa_device {
    uint64_t read_count;  // bytes read since open or resume
};

userdata *from_device(tu_alsa_device *d) { return static_cast<userdata *>(d); }

const tu_sample_spec *spec(const userdata *u) { return &u->source->sample_spec; }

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
            tu_alsa_device_increase_watermark(u);
        else if (left_to_record > u->watermark_dec_threshold) {
            reset_not_before = false;
            if (on_timeout)
                tu_alsa_device_decrease_watermark(u);
        }

        if (reset_not_before)
            u->watermark_dec_not_before = 0;
    }

    return left_to_record;
}

// Called from the I/O thread: posts the hardware's own memory. Outputs that still hold the block
// get a copy before the hardware reuses the area.
void post_mapped(tu_alsa_device *d, tu_memchunk *chunk) { tu_source_post(d->source, chunk); }

// Called from the I/O thread: reads into a new block and posts what was read.
snd_pcm_sframes_t read_and_post(tu_alsa_device *d, size_t n_bytes) {
    tu_memchunk chunk;
    chunk.memblock = tu_memblock_new(d->core->mempool, (size_t) -1);
    const size_t block_frames = tu_memblock_get_length(chunk.memblock) / d->frame_size;
    const snd_pcm_uframes_t frames = std::min<size_t>(block_frames, n_bytes / d->frame_size);

    void *p = tu_memblock_acquire(chunk.memblock);
    const snd_pcm_sframes_t sframes = snd_pcm_readi(d->pcm_handle, p, frames);
    tu_memblock_release(chunk.memblock);

    if (sframes > 0) {
        chunk.index = 0;
        chunk.length = (size_t) sframes * d->frame_size;
        tu_source_post(d->source, &chunk);
    }
    tu_memblock_unref(chunk.memblock);
    return sframes;
}

void count_read(tu_alsa_device *d, size_t bytes) { from_device(d)->read_count += bytes; }

size_t check_left(tu_alsa_device *d, size_t n_bytes, bool on_timeout) {
    return check_left_to_record(from_device(d), n_bytes, on_timeout);
}

constexpr tu_alsa_device_pass_ops read_ops = {check_left, post_mapped, read_and_post, count_read,
                                             tu_alsa_device_try_recover};

// Called from the I/O thread. One read pass: 1 when something was read, 0 when not, negative on
// failure.
int read_pass(userdata *u, tu_usec_t *sleep_usec, bool polled, bool on_timeout) {
    return tu_alsa_device_transfer_pass(u, &read_ops, sleep_usec, polled, on_timeout);
}

// Called from the I/O thread.
tu_usec_t source_get_latency(userdata *u) {
    const tu_usec_t now2 = tu_smoother_get(u->smoother, tu_rtclock_now());
    const tu_usec_t read = tu_bytes_to_usec(u->read_count, spec(u));
    return now2 > read ? now2 - read : 0;
}

// --- Suspend and resume (I/O thread) --------------------------------------------------------------

int unsuspend(tu_alsa_device *d) {
    userdata *u = from_device(d);
    const int r = tu_alsa_device_unsuspend(u, u->device_name);
    if (r < 0)
        return r;
    u->read_count = 0;
    return 0;
}

// --- Source callbacks ---------------------------------------------------------------------------

tu_alsa_device_state device_state(tu_source_state_t state) {
    if (state == TU_SOURCE_INIT)
        return TU_ALSA_DEVICE_INIT;
    if (state == TU_SOURCE_SUSPENDED)
        return TU_ALSA_DEVICE_SUSPENDED;
    return TU_SOURCE_IS_OPENED(state) ? TU_ALSA_DEVICE_OPENED : TU_ALSA_DEVICE_OTHER;
}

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
            const int r = tu_alsa_device_set_state_in_thread(u, device_state(s->thread_info.state),
                                                             device_state(new_state), unsuspend);
            if (r < 0)
                return r;
            break;
        }
    }

    return tu_source_process_msg(o, code, data, offset, chunk);
}

// Main thread, before the state changes: a suspended device gives its reservation up, and takes
// it again to resume.
int source_set_state_cb(tu_source *s, tu_source_state_t new_state) {
    auto *u = static_cast<userdata *>(s->userdata);
    const bool opened = TU_SOURCE_IS_OPENED(s->state);
    if (opened && new_state == TU_SOURCE_SUSPENDED)
        return tu_alsa_device_reserve_state_change(u, true, true);
    if (s->state == TU_SOURCE_SUSPENDED && TU_SOURCE_IS_OPENED(new_state))
        return tu_alsa_device_reserve_state_change(u, false, false);
    return 0;
}

// Called from the I/O thread.
void source_update_requested_latency_cb(tu_source *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    tu_assert(u->use_tsched);

    if (!u->pcm_handle)
        return;

    tu_alsa_device_update_sw_params(u);
}

bool source_update_rate_cb(tu_source *s, uint32_t rate) {
    auto *u = static_cast<userdata *>(s->userdata);
    return tu_alsa_device_update_rate(u, rate, TU_SOURCE_IS_OPENED(s->state));
}

// --- The I/O thread -------------------------------------------------------------------------------

// The work of one wake-up: starts the PCM before the first read, then reads what waits.
int read_work(tu_alsa_device *d, bool polled, bool on_timeout, tu_usec_t *sleep_usec) {
    userdata *u = from_device(d);

    if (u->first)
        tu_alsa_device_start_pcm(u);

    const int work_done = read_pass(u, sleep_usec, polled, on_timeout);
    if (work_done < 0)
        return -1;

    if (work_done)
        tu_alsa_device_update_smoother(u, u->read_count);
    return 0;
}

constexpr tu_alsa_device_thread_ops thread_ops = {read_work, nullptr};

void thread_func(void *data) { tu_alsa_device_thread_loop(static_cast<tu_alsa_device *>(data), &thread_ops); }

// --- Creation and teardown (main thread) --------------------------------------------------------

void userdata_free(userdata *u) {
    tu_assert(u);
    tu_alsa_device_done(u);
    u->~userdata();
    tu_xfree(u);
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
    tu_alsa_device_args a;
    if (tu_alsa_device_parse_buffer_args(core, ma, &a) < 0 || tu_alsa_device_parse_mode_args(core, ma, &a) < 0)
        return nullptr;

    auto *u = new (tu_xmalloc0(sizeof(userdata))) userdata();
    tu_alsa_device_init(u, TU_ALSA_CAPTURE, m, &a);

    tu_alsa_profile_set *profile_set = nullptr;

    if (tu_alsa_device_open(u, ma, &a, &mapping, &profile_set) < 0)
        goto fail;

    // No hardware mixer is driven here: the source has software volume and mute.
    (void) a.ignore_dB;

    if (tu_alsa_device_new_object(u, ma, &a, driver, card, mapping, 0) < 0)
        goto fail;
    tu_alsa_device_reserve_update(u);

    u->source->parent.process_msg = source_process_msg;
    if (u->use_tsched)
        u->source->update_requested_latency = source_update_requested_latency_cb;
    u->source->set_state = source_set_state_cb;
    if (u->source->alternate_sample_rate)
        u->source->update_rate = source_update_rate_cb;
    u->source->userdata = u;

    tu_source_set_asyncmsgq(u->source, u->thread_mq.inq);
    tu_source_set_rtpoll(u->source, u->rtpoll);

    tu_alsa_device_set_buffer(u, &a);
    tu_alsa_device_init_latency(u, &a);

    if (tu_alsa_device_update_sw_params(u) < 0)
        goto fail;

    tu_alsa_dump(TU_LOG_DEBUG, u->pcm_handle);

    u->thread_deferred_volume = u->source->flags & TU_SOURCE_DEFERRED_VOLUME;
    if (tu_alsa_device_start_thread(u, thread_func) < 0)
        goto fail;

    tu_source_put(u->source);

    if (profile_set)
        tu_alsa_profile_set_free(profile_set);

    return u->source;

fail:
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
