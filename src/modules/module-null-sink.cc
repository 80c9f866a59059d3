// A sink that plays into nothing: its I/O thread renders what its streams play at the pace of the
// monotonic clock and drops it. Streams on it are consumed in real time, its monitor source
// records what they play, and the server always has somewhere to send audio.

#define TU_MODULE_PREFIX module_null_sink
#include "core/module.h"

#include <algorithm>

#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "core/core.h"
#include "core/modargs.h"
#include "core/sink.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"
#include "runtime/thread.h"

TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION("Clocked NULL sink");
TU_MODULE_VERSION("1.98.0");
TU_MODULE_LOAD_ONCE(false);
TU_MODULE_USAGE("sink_name=<name of sink> "
                "sink_properties=<properties for the sink> "
                "format=<sample format> "
                "rate=<sample rate> "
                "channels=<number of channels> "
                "channel_map=<channel map>");

namespace {

constexpr const char *DEFAULT_SINK_NAME = "null";

// The range of latency the streams may ask for. With no stream asking, the sink renders the
// largest block ahead: nobody listens, so only rewinds and wake-ups cost anything.
constexpr tu_usec_t MIN_LATENCY_USEC = 500;
constexpr tu_usec_t MAX_LATENCY_USEC = 2 * TU_USEC_PER_SEC;

const char *const valid_keys[] = {"sink_name", "sink_properties", "format", "rate", "channels",
                                  "channel_map", nullptr};

struct userdata {
    tu_core *core;
    tu_module *module;
    tu_sink *sink;

    tu_thread *thread;
    tu_thread_mq thread_mq;
    bool thread_mq_ready;
    tu_rtpoll *rtpoll;

    // I/O thread (the main thread before put). block_usec is the latency in force: how far ahead
    // of the clock the sink renders. timestamp is the clock time at which everything rendered so
    // far has been "played"; what lies between now and timestamp can still be rewound.
    tu_usec_t block_usec;
    tu_usec_t timestamp;
    // timestamp is counted in frames from a clock time (see set_clock() and advance()): added up
    // in whole microseconds per render, it lost up to one per render and the sink played fast.
    tu_usec_t clock_anchor;
    int64_t frames_since_anchor;
    // block_usec shrank; the rewind and render limits follow after the pending rewind.
    bool block_size_changed;
    // The clock as one message to the sink sees it: read once while the message is handled (with
    // the messages it sends itself, as latency queries), so that a stream that measures what lies
    // ahead and asks for it back in the same message (a move, a removal) gets exactly that back,
    // however long the thread was kept from running between the two.
    unsigned msg_depth;
    bool held_valid;
    tu_usec_t held_clock;
    // When the pending rewind was asked for (0: none); it takes back what lay ahead then.
    tu_usec_t rewind_asked_at;
    // Messages handled in a row while a render was due.
    unsigned messages_in_a_row;
};

// Called from the I/O thread: everything rendered counts as played by usec.
void set_clock(userdata *u, tu_usec_t usec) {
    u->clock_anchor = u->timestamp = usec;
    u->frames_since_anchor = 0;
}

// Called from the I/O thread: nbytes more rendered (negative: taken back).
void advance(userdata *u, int64_t nbytes) {
    const tu_sample_spec *ss = &u->sink->sample_spec;
    u->frames_since_anchor += nbytes / (int64_t) tu_frame_size(ss);
    const int64_t usec = u->frames_since_anchor * (int64_t) TU_USEC_PER_SEC / (int64_t) ss->rate;
    u->timestamp = (tu_usec_t) ((int64_t) u->clock_anchor + usec);
}

// Called from the I/O thread.
tu_usec_t held_now(userdata *u) {
    if (u->msg_depth == 0)
        return tu_rtclock_now();
    if (!u->held_valid) {
        u->held_clock = tu_rtclock_now();
        u->held_valid = true;
    }
    return u->held_clock;
}

// The byte count of usec in the sink's spec, at least one frame.
size_t block_bytes(tu_sink *s, tu_usec_t usec) {
    return std::max(tu_usec_to_bytes(usec, &s->sample_spec), tu_frame_size(&s->sample_spec));
}

// Called from the I/O thread.
int sink_handle_msg(tu_msgobject *o, int code, void *data, int64_t offset, tu_memchunk *chunk) {
    tu_sink *s = reinterpret_cast<tu_sink *>(o);
    auto *u = static_cast<userdata *>(s->userdata);

    switch (code) {
        case TU_SINK_MESSAGE_SET_STATE: {
            const auto state = static_cast<tu_sink_state_t>(TU_PTR_TO_INT(data));
            // Opening (at put or on resume) starts the clock afresh: nothing was rendered while
            // the sink was closed.
            if (!TU_SINK_IS_OPENED(s->thread_info.state) && TU_SINK_IS_OPENED(state))
                set_clock(u, tu_rtclock_now());
            // Suspending drops what was rendered ahead and not played: the streams take it back
            // and play it after the resume, so that nothing is lost.
            else if (TU_SINK_IS_OPENED(s->thread_info.state) && state == TU_SINK_SUSPENDED) {
                const tu_usec_t now = tu_rtclock_now();
                if (u->timestamp > now)
                    tu_sink_process_rewind(s, std::min(tu_usec_to_bytes(u->timestamp - now, &s->sample_spec),
                                                       s->thread_info.max_rewind));
                set_clock(u, now);
                u->rewind_asked_at = 0;
            }
            break;
        }

        case TU_SINK_MESSAGE_GET_LATENCY: {
            const tu_usec_t now = held_now(u);
            *static_cast<tu_usec_t *>(data) = u->timestamp > now ? u->timestamp - now : 0;
            return 0;
        }
    }

    return tu_sink_process_msg(o, code, data, offset, chunk);
}

// Called from the I/O thread: one reading of the clock serves the message and those it sends.
int sink_process_msg(tu_msgobject *o, int code, void *data, int64_t offset, tu_memchunk *chunk) {
    auto *u = static_cast<userdata *>(reinterpret_cast<tu_sink *>(o)->userdata);
    u->msg_depth++;
    const int r = sink_handle_msg(o, code, data, offset, chunk);
    if (--u->msg_depth == 0)
        u->held_valid = false;
    return r;
}

// Called from the I/O thread: sets how much a render may ask for and how far back a rewind may
// reach to one latency's worth.
void apply_block_size(userdata *u) {
    const size_t nbytes = block_bytes(u->sink, u->block_usec);
    tu_sink_set_max_rewind_within_thread(u->sink, nbytes);
    tu_sink_set_max_request_within_thread(u->sink, nbytes);
    u->block_size_changed = false;
}

// Called from the I/O thread: the streams' requested latency changed, or the range did.
//
// When the latency shrinks below what is already rendered ahead of the clock, the excess is taken
// back, so that a stream asking for little latency is heard within that latency rather than after
// everything rendered for the old one. The streams can give it back only while their history is
// as long as the old latency, so the smaller rewind limit takes effect after that rewind.
void sink_update_requested_latency(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);

    u->block_usec = tu_sink_get_requested_latency_within_thread(s);
    if (u->block_usec == TU_USEC_INVALID)
        u->block_usec = s->thread_info.max_latency;

    const tu_usec_t now = tu_rtclock_now();
    if (TU_SINK_IS_OPENED(s->thread_info.state) && u->timestamp > now + u->block_usec)
        tu_sink_request_rewind(
            s, tu_usec_to_bytes(u->timestamp - now - u->block_usec, &s->sample_spec));

    if (block_bytes(s, u->block_usec) >= s->thread_info.max_rewind)
        apply_block_size(u);
    else
        u->block_size_changed = true;
}

// Called from the I/O thread when a stream asks the sink to take back what it rendered.
void sink_request_rewind(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    if (!u->rewind_asked_at)
        u->rewind_asked_at = held_now(u);
}

// Called from the I/O thread: takes back at most what was rendered ahead of the clock when the
// rewind was asked for.
void process_rewind(userdata *u, tu_usec_t now) {
    tu_sink *s = u->sink;
    size_t nbytes = s->thread_info.rewind_nbytes;
    if (u->rewind_asked_at) {
        now = std::min(now, u->rewind_asked_at);
        u->rewind_asked_at = 0;
    }

    if (!TU_SINK_IS_OPENED(s->thread_info.state) || nbytes == 0 || u->timestamp <= now) {
        tu_sink_process_rewind(s, 0);
        return;
    }

    const size_t ahead = tu_usec_to_bytes(u->timestamp - now, &s->sample_spec);
    nbytes = std::min(nbytes, ahead);
    if (nbytes == 0) {
        tu_sink_process_rewind(s, 0);
        return;
    }

    tu_sink_process_rewind(s, nbytes);
    advance(u, -(int64_t) nbytes);
}

// Called from the I/O thread, while a message is handled: the pending rewind, now.
bool sink_rewind_now(tu_sink *s) {
    auto *u = static_cast<userdata *>(s->userdata);
    if (!TU_SINK_IS_OPENED(s->thread_info.state))
        return false;
    process_rewind(u, tu_rtclock_now());
    return true;
}

// Called from the I/O thread: renders and drops until one latency's worth lies ahead of the
// clock, and never more (but for the last frame's rounding).
void process_render(userdata *u, tu_usec_t now) {
    tu_sink *s = u->sink;
    const size_t frame = tu_frame_size(&s->sample_spec);

    // A thread that was not scheduled for longer than the latency does not render the time it
    // missed in one burst: like a device after an underrun, it starts again from now.
    if (u->timestamp + u->block_usec < now) {
        if (tu_log_ratelimit(TU_LOG_DEBUG))
            tu_log_debug("Null sink %s fell %llu us behind, skipping ahead", s->name,
                         (unsigned long long) (now - u->timestamp));
        set_clock(u, now);
    }

    const tu_usec_t until = now + u->block_usec;
    while (u->timestamp < until) {
        const size_t nbytes = std::max(tu_usec_to_bytes(until - u->timestamp, &s->sample_spec), frame);
        tu_memchunk chunk;
        tu_sink_render(s, nbytes, &chunk);
        tu_assert(chunk.length > 0);
        tu_memblock_unref(chunk.memblock);
        advance(u, (int64_t) chunk.length);
    }
}

// The I/O thread.
void thread_func(void *data) {
    auto *u = static_cast<userdata *>(data);

    tu_log_debug("Thread starting up");
    tu_thread_mq_install(&u->thread_mq);
    set_clock(u, tu_rtclock_now());

    for (;;) {
        tu_sink *s = u->sink;

        if (TU_SINK_IS_OPENED(s->thread_info.state)) {
            const tu_usec_t now = tu_rtclock_now();
            if (s->thread_info.rewind_requested)
                process_rewind(u, now);
            if (u->block_size_changed)
                apply_block_size(u);
            // The audio of playing streams waits in the queue for this render.
            if (u->timestamp <= now && !tu_asyncmsgq_messages_first(u->thread_mq.inq, &u->messages_in_a_row))
                process_render(u, now);
            // Wake when everything rendered has been played.
            tu_rtpoll_set_timer_absolute(u->rtpoll, u->timestamp);
        } else {
            if (u->block_size_changed)
                apply_block_size(u);
            tu_rtpoll_set_timer_disabled(u->rtpoll);
        }

        const int ret = tu_rtpoll_run(u->rtpoll, true);
        if (ret == 0)
            break;
        if (ret < 0) {
            // The main thread learns of the failure and unloads us; until then we wait for the
            // shutdown message so that the queue is not left without a reader.
            tu_asyncmsgq_post(u->thread_mq.outq, TU_MSGOBJECT(u->core), TU_CORE_MESSAGE_UNLOAD_MODULE,
                              u->module, 0, nullptr, nullptr);
            tu_asyncmsgq_wait_for(u->thread_mq.inq, TU_MESSAGE_SHUTDOWN);
            break;
        }
    }

    tu_log_debug("Thread shutting down");
}

void free_userdata(userdata *u) {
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

    if (u->rtpoll)
        tu_rtpoll_free(u->rtpoll);

    tu_xfree(u);
}

} // namespace

TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__init)(tu_module *m) {
    tu_assert(m);

    tu_modargs *ma = tu_modargs_new(m->argument, valid_keys);
    if (!ma) {
        tu_log_error("Failed to parse module arguments.");
        return -1;
    }

    tu_sample_spec ss = m->core->default_sample_spec;
    tu_channel_map map = m->core->default_channel_map;
    if (tu_modargs_get_sample_spec_and_channel_map(ma, &ss, &map, TU_CHANNEL_MAP_DEFAULT) < 0) {
        tu_log_error("Invalid sample format or channel map");
        tu_modargs_free(ma);
        return -1;
    }

    tu_sink_new_data data;
    tu_sink_new_data_init(&data);
    data.driver = __FILE__;
    data.module = m;
    tu_sink_new_data_set_name(&data, tu_modargs_get_value(ma, "sink_name", DEFAULT_SINK_NAME));
    tu_sink_new_data_set_sample_spec(&data, &ss);
    tu_sink_new_data_set_channel_map(&data, &map);
    tu_proplist_sets(data.proplist, TU_PROP_DEVICE_DESCRIPTION, "Null Output");

    if (tu_modargs_get_proplist(ma, "sink_properties", data.proplist, TU_UPDATE_REPLACE) < 0) {
        tu_log_error("Invalid properties");
        tu_sink_new_data_done(&data);
        tu_modargs_free(ma);
        return -1;
    }
    tu_modargs_free(ma);

    auto *u = tu_xnew0(userdata, 1);
    u->core = m->core;
    u->module = m;
    m->userdata = u;

    u->rtpoll = tu_rtpoll_new();
    tu_thread_mq_init(&u->thread_mq, m->core->mainloop, u->rtpoll);
    u->thread_mq_ready = true;

    u->sink = tu_sink_new(m->core, &data, static_cast<tu_sink_flags_t>(TU_SINK_LATENCY |
                                                                       TU_SINK_DYNAMIC_LATENCY));
    tu_sink_new_data_done(&data);
    if (!u->sink) {
        tu_log_error("Failed to create sink.");
        free_userdata(u);
        m->userdata = nullptr;
        return -1;
    }

    u->sink->parent.process_msg = sink_process_msg;
    u->sink->update_requested_latency = sink_update_requested_latency;
    u->sink->request_rewind = sink_request_rewind;
    u->sink->rewind_now = sink_rewind_now;
    u->sink->userdata = u;

    tu_sink_set_asyncmsgq(u->sink, u->thread_mq.inq);
    tu_sink_set_rtpoll(u->sink, u->rtpoll);

    u->block_usec = MAX_LATENCY_USEC;
    const size_t nbytes = block_bytes(u->sink, u->block_usec);
    tu_sink_set_max_rewind(u->sink, nbytes);
    tu_sink_set_max_request(u->sink, nbytes);
    tu_sink_set_latency_range(u->sink, MIN_LATENCY_USEC, MAX_LATENCY_USEC);

    if (!(u->thread = tu_thread_new("null-sink", thread_func, u))) {
        tu_log_error("Failed to create thread.");
        free_userdata(u);
        m->userdata = nullptr;
        return -1;
    }

    tu_sink_put(u->sink);
    return 0;
}

TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__get_n_used)(tu_module *m) {
    tu_assert(m);
    auto *u = static_cast<userdata *>(m->userdata);
    return (int) tu_sink_linked_by(u->sink);
}

TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m) {
    tu_assert(m);
    if (auto *u = static_cast<userdata *>(m->userdata)) {
        free_userdata(u);
        m->userdata = nullptr;
    }
}
