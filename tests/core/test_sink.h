#ifndef TU_TESTS_CORE_TEST_SINK_H
#define TU_TESTS_CORE_TEST_SINK_H

// A sink for tests, with a real core, a real main loop, a real I/O thread around a tu_rtpoll and a
// real tu_thread_mq. Its "device" is a byte buffer: render(n) makes the I/O thread render n bytes
// into it, play(n) marks n more of them as gone out of the device. What is rendered and not yet
// played can be taken back: before each render the I/O thread honours the sink's rewind request
// over at most that much, as a sound card driver rewrites its ring buffer. With run_free() the I/O
// thread renders on its own, block after block, playing at once, for tests of concurrency.
//
// The test drives the pace; nothing depends on time.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/sample-util.h"
#include "core/core.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/asyncmsgq.h"
#include "runtime/macros.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"

namespace tu_test {

class test_sink {
public:
    enum {
        MESSAGE_RENDER = TU_SINK_MESSAGE_MAX,  // offset: bytes to render
        MESSAGE_RUN_FREE,                      // offset: bytes per block, 0 stops
        MESSAGE_APPLY_VOLUME,                  // writes the hardware volume changes that are due
    };

    // A core of its own unless one is given (with its main loop).
    // With TU_SINK_DYNAMIC_LATENCY in flags, its latency follows what its streams ask for within
    // the range set with tu_sink_set_latency_range().
    test_sink(const char *name, const tu_sample_spec &ss, const tu_channel_map *map = nullptr,
              size_t max_rewind = 64 * 1024, tu_core *core = nullptr, tu_mainloop *m = nullptr,
              tu_sink_flags_t flags = TU_SINK_LATENCY) {
        if (core) {
            c = core;
            mainloop = m;
        } else {
            own_core = true;
            mainloop = tu_mainloop_new();
            c = tu_core_new(tu_mainloop_get_api(mainloop), false, 0);
        }
        rtpoll = tu_rtpoll_new();
        tu_thread_mq_init(&mq, tu_mainloop_get_api(mainloop), rtpoll);

        tu_sink_new_data data;
        tu_sink_new_data_init(&data);
        tu_sink_new_data_set_name(&data, name);
        tu_sink_new_data_set_sample_spec(&data, &ss);
        tu_sink_new_data_set_channel_map(&data, map);
        data.driver = "test_sink.h";
        data.namereg_fail = true;
        sink = tu_sink_new(c, &data, flags);
        tu_sink_new_data_done(&data);
        if (!sink)
            return;

        sink->parent.process_msg = process_msg;
        sink->userdata = this;
        sink->rewind_now = [](tu_sink *s) {
            static_cast<test_sink *>(s->userdata)->take_back();
            return true;
        };
        tu_sink_set_asyncmsgq(sink, mq.inq);
        tu_sink_set_rtpoll(sink, rtpoll);
        tu_sink_set_max_rewind(sink, max_rewind);

        thread = std::thread([this] { io_thread(); });
        tu_sink_put(sink);
    }

    ~test_sink() {
        if (sink) {
            run_free(0);
            tu_sink_unlink(sink);
            tu_sink_unref(sink);
        }
        if (thread.joinable()) {
            tu_asyncmsgq_send(mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
            thread.join();
        }
        tu_thread_mq_done(&mq);
        tu_rtpoll_free(rtpoll);
        if (own_core) {
            // Deliver what is still queued before the core goes.
            iterate();
            tu_object_unref(&c->parent.parent);
            tu_mainloop_free(mainloop);
        }
    }

    test_sink(const test_sink &) = delete;
    test_sink &operator=(const test_sink &) = delete;

    // Renders n bytes in the I/O thread and returns once they are in the buffer.
    void render(size_t n) {
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(sink), MESSAGE_RENDER, nullptr, (int64_t) n,
                                       nullptr) == 0);
    }

    // The device plays n more bytes: they can no longer be taken back.
    void play(size_t n) {
        played += n;
        tu_assert(played <= buffer.size());
    }

    // Runs the sink's deferred hardware volume in the I/O thread, as a driver does in its loop.
    bool apply_volume() {
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(sink), MESSAGE_APPLY_VOLUME, nullptr, 0, nullptr) == 0);
        return volume_written;
    }

    void run_free(size_t block) {
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(sink), MESSAGE_RUN_FREE, nullptr,
                                       (int64_t) block, nullptr) == 0);
    }

    // Handles what the I/O thread posted and delivers queued events.
    void iterate() {
        for (int k = 0; k < 4; k++)
            tu_mainloop_iterate(mainloop, 0, nullptr);
    }

    // Samples of the buffer, as type T.
    template <typename T>
    std::vector<T> samples(size_t from = 0, size_t to = SIZE_MAX) const {
        to = std::min(to, buffer.size());
        std::vector<T> v((to - from) / sizeof(T));
        memcpy(v.data(), buffer.data() + from, v.size() * sizeof(T));
        return v;
    }

    tu_core *c = nullptr;
    tu_mainloop *mainloop = nullptr;
    tu_sink *sink = nullptr;

    // Written by the I/O thread while it handles a message the main thread waits for, read by the
    // main thread once the wait is over.
    std::vector<uint8_t> buffer;
    size_t played = 0;
    std::vector<size_t> rewinds;  // each rewind that took something back, in bytes
    bool volume_written = false;
    tu_usec_t usec_to_next_volume = 0;

    // Read by the main thread while the thread runs free.
    std::atomic<uint64_t> free_rendered{0};

private:
    static int process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
        tu_sink *s = reinterpret_cast<tu_sink *>(o);
        test_sink *t = static_cast<test_sink *>(s->userdata);

        switch (code) {
        case MESSAGE_RENDER:
            t->do_render((size_t) offset);
            return 0;
        case MESSAGE_RUN_FREE:
            t->free_block = (size_t) offset;
            return 0;
        case MESSAGE_APPLY_VOLUME:
            t->volume_written = tu_sink_volume_change_apply(s, &t->usec_to_next_volume);
            return 0;
        case TU_SINK_MESSAGE_SET_STATE:
            // Suspending takes back what was rendered and not played, as our devices do: the
            // streams play it after the resume.
            if (TU_SINK_IS_OPENED(s->thread_info.state) &&
                static_cast<tu_sink_state_t>(TU_PTR_TO_INT(userdata)) == TU_SINK_SUSPENDED) {
                const size_t r = std::min(t->buffer.size() - t->played, s->thread_info.max_rewind);
                t->buffer.resize(t->buffer.size() - r);
                if (r > 0)
                    t->rewinds.push_back(r);
                tu_sink_process_rewind(s, r);
            }
            break;
        case TU_SINK_MESSAGE_GET_LATENCY:
            *static_cast<tu_usec_t *>(userdata) =
                tu_bytes_to_usec_round_up(t->buffer.size() - t->played, &s->sample_spec);
            return 0;
        }
        return tu_sink_process_msg(o, code, userdata, offset, chunk);
    }

    // Called from the I/O thread: honours a pending rewind over what was not played.
    void take_back() {
        if (sink->thread_info.rewind_requested) {
            size_t r = std::min(sink->thread_info.rewind_nbytes, buffer.size() - played);
            buffer.resize(buffer.size() - r);
            if (r > 0)
                rewinds.push_back(r);
            tu_sink_process_rewind(sink, r);
        }
    }

    // Called from the I/O thread.
    void do_render(size_t n) {
        take_back();
        if (n == 0)
            return;

        tu_memchunk chunk;
        tu_sink_render_full(sink, n, &chunk);
        const uint8_t *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk.memblock));
        buffer.insert(buffer.end(), d + chunk.index, d + chunk.index + chunk.length);
        tu_memblock_release(chunk.memblock);
        tu_memblock_unref(chunk.memblock);
    }

    // Called from the I/O thread.
    void io_thread() {
        tu_thread_mq_install(&mq);
        for (;;) {
            if (free_block && TU_SINK_IS_OPENED(sink->thread_info.state)) {
                if (sink->thread_info.rewind_requested)
                    tu_sink_process_rewind(sink, 0);
                tu_memchunk chunk;
                tu_sink_render_full(sink, free_block, &chunk);
                tu_memblock_unref(chunk.memblock);
                free_rendered.fetch_add(free_block);
                tu_rtpoll_set_timer_relative(rtpoll, 100);
            } else {
                // As a device wakes by its clock, the thread looks at its queue every millisecond:
                // the audio of streams is posted to it without waking it.
                tu_rtpoll_set_timer_relative(rtpoll, 1000);
            }
            if (tu_rtpoll_run(rtpoll, true) <= 0)
                break;
        }
    }

    bool own_core = false;
    tu_rtpoll *rtpoll = nullptr;
    tu_thread_mq mq;
    std::thread thread;
    size_t free_block = 0;  // I/O thread
};

// A playback stream fed from a byte vector, looping or played once. The I/O thread pops it; the
// main thread owns it otherwise.
class test_input {
public:
    test_input(tu_sink *s, const tu_sample_spec &ss, std::vector<uint8_t> bytes, bool loop,
               unsigned flags = 0, const tu_channel_map *map = nullptr, int *result = nullptr)
        : data(std::move(bytes)), looping(loop) {
        tu_sink_input_new_data d;
        tu_sink_input_new_data_init(&d);
        tu_sink_input_new_data_set_sink(&d, s, false);
        tu_sink_input_new_data_set_sample_spec(&d, &ss);
        tu_sink_input_new_data_set_channel_map(&d, map);
        d.driver = "test_sink.h";
        d.flags = static_cast<tu_sink_input_flags_t>(flags);
        int r = tu_sink_input_new(&i, s->core, &d);
        tu_sink_input_new_data_done(&d);
        if (result)
            *result = r;
        if (!i)
            return;

        i->userdata = this;
        i->pop = [](tu_sink_input *si, size_t n, tu_memchunk *chunk) {
            return static_cast<test_input *>(si->userdata)->pop(si, n, chunk);
        };
        i->process_rewind = [](tu_sink_input *si, size_t n) {
            test_input *t = static_cast<test_input *>(si->userdata);
            t->rewound += n;
            t->pos = t->looping ? (t->pos + t->data.size() - n % t->data.size()) % t->data.size()
                                : t->pos - std::min(n, t->pos);
        };
        i->kill = [](tu_sink_input *si) { static_cast<test_input *>(si->userdata)->unlink(); };
        tu_sink_input_put(i);
    }

    ~test_input() { unlink(); }

    // More data for the stream, given by the main thread between messages to the I/O thread.
    void append(const std::vector<uint8_t> &bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }

    void unlink() {
        if (!i)
            return;
        tu_sink_input *x = i;
        i = nullptr;
        killed_or_unlinked = true;
        tu_sink_input_unlink(x);
        tu_sink_input_unref(x);
    }

    tu_sink_input *i = nullptr;
    bool killed_or_unlinked = false;

    // I/O thread; read by the main thread between messages.
    size_t pos = 0;
    size_t rewound = 0;

private:
    int pop(tu_sink_input *si, size_t n, tu_memchunk *chunk) {
        if (data.empty() || (!looping && pos >= data.size()))
            return -1;
        const size_t frame = tu_frame_size(&si->sample_spec);
        size_t len = std::min(n, data.size() - pos);
        len -= len % frame;
        if (len == 0)
            return -1;
        chunk->memblock = tu_memblock_new(si->core->mempool, len);
        chunk->index = 0;
        chunk->length = len;
        memcpy(tu_memblock_acquire(chunk->memblock), data.data() + pos, len);
        tu_memblock_release(chunk->memblock);
        pos += len;
        if (looping && pos == data.size())
            pos = 0;
        return 0;
    }

    std::vector<uint8_t> data;
    bool looping;
};

// A record stream that keeps what it is given.
class test_output {
public:
    test_output(tu_source *s, const tu_sample_spec *ss = nullptr, tu_sink_input *direct = nullptr, int *result = nullptr) {
        tu_source_output_new_data d;
        tu_source_output_new_data_init(&d);
        tu_source_output_new_data_set_source(&d, s, false);
        tu_source_output_new_data_set_sample_spec(&d, ss);
        d.direct_on_input = direct;
        d.driver = "test_sink.h";
        int r = tu_source_output_new(&o, s->core, &d);
        tu_source_output_new_data_done(&d);
        if (result)
            *result = r;
        if (!o)
            return;
        o->userdata = this;
        o->push = [](tu_source_output *so, const tu_memchunk *chunk) {
            test_output *t = static_cast<test_output *>(so->userdata);
            const uint8_t *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock));
            t->got.insert(t->got.end(), d + chunk->index, d + chunk->index + chunk->length);
            tu_memblock_release(chunk->memblock);
        };
        o->process_rewind = [](tu_source_output *so, size_t n) {
            static_cast<test_output *>(so->userdata)->rewound += n;
        };
        o->kill = [](tu_source_output *so) { static_cast<test_output *>(so->userdata)->unlink(); };
        tu_source_output_put(o);
    }

    ~test_output() { unlink(); }

    void unlink() {
        if (!o)
            return;
        tu_source_output *x = o;
        o = nullptr;
        tu_source_output_unlink(x);
        tu_source_output_unref(x);
    }

    template <typename T>
    std::vector<T> samples() const {
        std::vector<T> v(got.size() / sizeof(T));
        memcpy(v.data(), got.data(), v.size() * sizeof(T));
        return v;
    }

    tu_source_output *o = nullptr;
    // I/O thread; read by the main thread between messages.
    std::vector<uint8_t> got;
    size_t rewound = 0;
};

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T> &v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

} // namespace tu_test

#endif
