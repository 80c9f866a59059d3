#include "core/core.h"

#include <signal.h>
#include <stdlib.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/core-subscribe.h"
#include "core/module.h"
#include "core/sink.h"
#include "core/source.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/random.h"
#include "runtime/rtclock.h"
#include "runtime/signals.h"

TU_CLASS_DEFINE(tu_core, tu_msgobject);

namespace {

constexpr tu_usec_t VACUUM_DELAY_USEC = 500 * TU_USEC_PER_MSEC;

int core_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                     struct tu_memchunk *chunk) {
    tu_core *c = TU_CORE(o);
    tu_assert(c);

    switch (code) {
    case TU_CORE_MESSAGE_UNLOAD_MODULE:
        // Posted by an I/O thread whose module must go; forced, since the thread cannot wait for
        // loading to be allowed again.
        tu_assert(userdata);
        tu_module_unload(c, static_cast<tu_module *>(userdata), true);
        return 0;
    default:
        return -1;
    }
}

void core_free(tu_object *o) {
    tu_core *c = TU_CORE(o);

    c->state = TU_CORE_SHUTDOWN;

    if (c->vacuum_timer_event)
        c->mainloop->time_free(c->vacuum_timer_event);

    // Everything that registers itself with the core must be gone by now; the daemon unloads
    // every module and empties the sample cache first. A leftover would point into freed memory.
    tu_assert(tu_idxset_isempty(c->scache));
    tu_idxset_free(c->scache, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->modules));
    tu_idxset_free(c->modules, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->clients));
    tu_idxset_free(c->clients, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->cards));
    tu_idxset_free(c->cards, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->sinks));
    tu_idxset_free(c->sinks, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->sources));
    tu_idxset_free(c->sources, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->source_outputs));
    tu_idxset_free(c->source_outputs, nullptr, nullptr);
    tu_assert(tu_idxset_isempty(c->sink_inputs));
    tu_idxset_free(c->sink_inputs, nullptr, nullptr);
    tu_assert(tu_hashmap_isempty(c->namereg));
    tu_hashmap_free(c->namereg, nullptr, nullptr);
    tu_assert(tu_hashmap_isempty(c->shared));
    tu_hashmap_free(c->shared, nullptr, nullptr);

    tu_subscription_free_all(c);

    if (c->exit_event) {
        c->mainloop->time_free(c->exit_event);
        c->exit_event = nullptr;
    }

    // The name registry clears a default when its device unregisters.
    tu_assert(!c->default_source);
    tu_assert(!c->default_sink);

    tu_silence_cache_done(&c->silence_cache);
    tu_mempool_free(c->mempool);

    for (tu_hook &h : c->hooks)
        tu_hook_done(&h);

    tu_xfree(c);
}

void exit_callback(tu_mainloop_api *m, tu_time_event *e, const struct timeval *t, void *userdata) {
    tu_core *c = static_cast<tu_core *>(userdata);
    tu_assert(c->exit_event == e);

    tu_log_info("We are idle, quitting...");
    tu_core_exit(c, true, 0);
}

// Gives back the pool slots nobody uses and the free memory the allocator keeps: what streams
// held (queues of small blocks, resampler buffers, copies of a departed client's blocks) is freed
// in whichever thread dropped it, and the allocator of that thread keeps it for reuse, so a
// daemon would otherwise stay at the size of its busiest moment.
void vacuum(tu_core *c) {
    tu_mempool_vacuum(c->mempool);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void vacuum_timer_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *, void *userdata) {
    m->time_restart(e, nullptr);
    tu_core_maybe_vacuum(static_cast<tu_core *>(userdata));
}

}  // namespace

tu_core *tu_core_new(tu_mainloop_api *m, bool shared, size_t shm_size) {
    tu_assert(m);

    tu_mempool *pool = nullptr;
    if (shared) {
        pool = tu_mempool_new(true, shm_size);
        if (!pool)
            tu_log_warn("failed to allocate shared memory pool. Falling back to a normal memory pool.");
    }
    if (!pool) {
        pool = tu_mempool_new(false, shm_size);
        if (!pool) {
            tu_log_error("tu_mempool_new() failed.");
            return nullptr;
        }
    }

    tu_core *c = tu_msgobject_new(tu_core);
    c->parent.parent.free = core_free;
    c->parent.process_msg = core_process_msg;

    c->state = TU_CORE_STARTUP;
    c->mainloop = m;

    c->clients = tu_idxset_new(nullptr, nullptr);
    c->cards = tu_idxset_new(nullptr, nullptr);
    c->sinks = tu_idxset_new(nullptr, nullptr);
    c->sources = tu_idxset_new(nullptr, nullptr);
    c->sink_inputs = tu_idxset_new(nullptr, nullptr);
    c->source_outputs = tu_idxset_new(nullptr, nullptr);
    c->modules = tu_idxset_new(nullptr, nullptr);
    c->scache = tu_idxset_new(nullptr, nullptr);

    c->namereg = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    c->shared = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);

    c->default_source = nullptr;
    c->default_sink = nullptr;

    c->default_sample_spec.format = TU_SAMPLE_S16LE;
    c->default_sample_spec.rate = 44100;
    c->default_sample_spec.channels = 2;
    tu_channel_map_init_auto(&c->default_channel_map, 2, TU_CHANNEL_MAP_DEFAULT);
    c->alternate_sample_rate = 0;
    c->default_n_fragments = 4;
    c->default_fragment_size_msec = 25;
    c->deferred_volume_safety_margin_usec = 8000;
    c->deferred_volume_extra_delay_usec = 0;

    c->module_defer_unload_event = nullptr;
    c->vacuum_timer_event = nullptr;
    c->subscription_defer_event = nullptr;
    c->subscriptions = nullptr;
    c->subscription_event_queue = nullptr;
    c->subscription_event_last = nullptr;

    c->mempool = pool;
    tu_silence_cache_init(&c->silence_cache);

    c->exit_event = nullptr;
    c->scache_auto_unload_event = nullptr;

    c->exit_idle_time = -1;
    c->scache_idle_time = 20;

    c->flat_volumes = true;
    c->disallow_module_loading = false;
    c->disallow_exit = false;
    c->running_as_daemon = false;
    c->realtime_scheduling = false;
    c->disable_remixing = false;
    c->disable_lfe_remixing = false;
    c->deferred_volume = true;

    c->resample_method = static_cast<tu_resample_method_t>(TU_RESAMPLER_SPEEX_FLOAT_BASE + 3);
    c->realtime_priority = 5;

    c->server_type = TU_SERVER_TYPE_UNSET;
    c->cpu_info.cpu_type = TU_CPU_UNDEFINED;
    c->cpu_info.flags.x86 = static_cast<tu_cpu_x86_flag_t>(0);

    for (tu_hook &h : c->hooks)
        tu_hook_init(&h, c);

    // The cookie only tells server instances apart; it is not a secret. Should the kernel refuse
    // random bytes, the seeded libc generator still gives distinct instances.
    if (tu_random(&c->cookie, sizeof(c->cookie)) < 0) {
        tu_random_seed();
        c->cookie = static_cast<uint32_t>(rand());
    }

    tu_check_signal_is_blocked(SIGPIPE);

    tu_core_check_idle(c);

    c->state = TU_CORE_RUNNING;

    return c;
}

int tu_core_exit(tu_core *c, bool force, int retval) {
    tu_assert(c);

    if (c->disallow_exit && !force)
        return -1;

    c->mainloop->quit(c->mainloop, retval);
    return 0;
}

void tu_core_check_idle(tu_core *c) {
    tu_assert(c);

    if (!c->exit_event && c->exit_idle_time >= 0 && tu_idxset_size(c->clients) == 0) {
        c->exit_event = tu_core_rttime_new(
            c, tu_rtclock_now() + static_cast<tu_usec_t>(c->exit_idle_time) * TU_USEC_PER_SEC,
            exit_callback, c);
    } else if (c->exit_event && tu_idxset_size(c->clients) > 0) {
        c->mainloop->time_free(c->exit_event);
        c->exit_event = nullptr;
    }
}

void tu_core_maybe_vacuum(tu_core *c) {
    tu_assert(c);

    if (tu_idxset_isempty(c->sink_inputs) && tu_idxset_isempty(c->source_outputs)) {
        tu_log_debug("Hmm, no streams around, trying to vacuum.");
        vacuum(c);
        return;
    }

    // Streams hold blocks of the pool; only while every device is suspended is none of them
    // going to ask for memory soon.
    void *state = nullptr;
    while (tu_sink *s = static_cast<tu_sink *>(tu_idxset_iterate(c->sinks, &state, nullptr)))
        if (s->state != TU_SINK_SUSPENDED)
            return;

    state = nullptr;
    while (tu_source *s = static_cast<tu_source *>(tu_idxset_iterate(c->sources, &state, nullptr)))
        if (s->state != TU_SOURCE_SUSPENDED)
            return;

    tu_log_info("All sinks and sources are suspended, vacuuming memory");
    vacuum(c);
}

void tu_core_maybe_vacuum_soon(tu_core *c) {
    tu_assert(c);

    if (c->state != TU_CORE_RUNNING)
        return;
    // A moment later: the stream's last blocks may still be on their way back (in a message of
    // the I/O thread, or in the queue of a protocol's stream record that goes after it).
    const tu_usec_t at = tu_rtclock_now() + VACUUM_DELAY_USEC;
    if (!c->vacuum_timer_event)
        c->vacuum_timer_event = tu_core_rttime_new(c, at, vacuum_timer_cb, c);
    else
        tu_core_rttime_restart(c, c->vacuum_timer_event, at);
}

tu_time_event *tu_core_rttime_new(tu_core *c, tu_usec_t usec, tu_time_event_cb_t callback,
                                  void *userdata) {
    tu_assert(c);
    tu_assert(c->mainloop);

    struct timeval tv;
    return c->mainloop->time_new(c->mainloop, tu_timeval_rtstore(&tv, usec, true), callback,
                                 userdata);
}

void tu_core_rttime_restart(tu_core *c, tu_time_event *e, tu_usec_t usec) {
    tu_assert(c);
    tu_assert(c->mainloop);

    struct timeval tv;
    c->mainloop->time_restart(e, tu_timeval_rtstore(&tv, usec, true));
}
