// module-null-sink loaded by name from the build tree, as the daemon loads it: the sink its
// arguments describe, streams consumed by its I/O thread at the pace of the clock and not while
// it is suspended, rewinds and latency requests reaching that thread, and unloading that takes
// the sink and its streams away. Bad arguments fail the load with a message.

#include <ltdl.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/timeval.h>

#include "../common/runtime/log_capture.h"
#include "../fixtures/thread_gate.h"
#include "audio/memblock.h"
#include "core/core.h"
#include "core/module.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source.h"
#include "test_sink.h"
#include "runtime/rtclock.h"

namespace {

// Waits are bounded only against a hang: a loaded machine may be slow, never wrong.
constexpr auto HANG = std::chrono::minutes(5);

// The latency the sink allows its streams to ask for.
constexpr tu_usec_t MIN_LATENCY = 500;
constexpr tu_usec_t MAX_LATENCY = 2 * TU_USEC_PER_SEC;

// The modules are found by name along libltdl's search path; other tests of this binary set that
// path to their own directory, so ours is added whenever it is missing.
void use_module_build_dir() {
    ASSERT_EQ(lt_dlinit(), 0);
    const char *path = lt_dlgetsearchpath();
    if (!path || !strstr(path, TU_MODULE_BUILD_DIR)) {
        ASSERT_EQ(lt_dladdsearchdir(TU_MODULE_BUILD_DIR), 0);
    }
}

struct null_sink_core {
    tu_mainloop *loop;
    tu_core *core;

    null_sink_core() {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    }

    ~null_sink_core() {
        tu_module_unload_all(core);
        run();
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
    }

    void run() {
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    }

    tu_module *load(const char *argument) { return tu_module_load(core, "module-null-sink", argument); }

    // The sinks owned by m.
    std::vector<tu_sink *> sinks_of(tu_module *m) {
        std::vector<tu_sink *> r;
        uint32_t idx;
        for (void *p = tu_idxset_first(core->sinks, &idx); p; p = tu_idxset_next(core->sinks, &idx))
            if (static_cast<tu_sink *>(p)->module == m)
                r.push_back(static_cast<tu_sink *>(p));
        return r;
    }
};

// A playback stream of silence that gives exactly what it is asked for, counts what the sink's
// I/O thread takes from it and asks it to give again, and lets the main thread wait for the count
// to grow.
class counting_input {
public:
    counting_input(tu_sink *s, const tu_sample_spec &ss, unsigned flags = 0) {
        tu_sink_input_new_data d;
        tu_sink_input_new_data_init(&d);
        tu_sink_input_new_data_set_sink(&d, s, false);
        tu_sink_input_new_data_set_sample_spec(&d, &ss);
        d.driver = "null_sink_threads_test.cc";
        d.flags = static_cast<tu_sink_input_flags_t>(flags);
        tu_sink_input_new(&i, s->core, &d);
        tu_sink_input_new_data_done(&d);
        if (!i)
            return;

        i->userdata = this;
        i->pop = pop;
        i->process_rewind = [](tu_sink_input *si, size_t n) {
            static_cast<counting_input *>(si->userdata)->rewound.fetch_add(n);
        };
        i->kill = [](tu_sink_input *si) {
            auto *t = static_cast<counting_input *>(si->userdata);
            t->killed = true;
            t->unlink();
        };
        tu_sink_input_put(i);
    }

    ~counting_input() { unlink(); }

    void unlink() {
        if (!i)
            return;
        tu_sink_input *x = i;
        i = nullptr;
        tu_sink_input_unlink(x);
        tu_sink_input_unref(x);
    }

    // True once more than n bytes were taken; false only on a hang.
    bool wait_popped_beyond(uint64_t n, null_sink_core &c) {
        const auto deadline = std::chrono::steady_clock::now() + HANG;
        std::unique_lock<std::mutex> l(lock);
        while (popped.load() <= n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            l.unlock();
            c.run();
            l.lock();
            cond.wait_for(l, std::chrono::milliseconds(10));
        }
        return true;
    }

    tu_sink_input *i = nullptr;
    bool killed = false;

    // Written by the I/O thread.
    std::atomic<uint64_t> popped{0};
    std::atomic<uint64_t> rewound{0};

private:
    // Called from the I/O thread.
    static int pop(tu_sink_input *si, size_t n, tu_memchunk *chunk) {
        auto *t = static_cast<counting_input *>(si->userdata);
        const size_t len = n;
        chunk->memblock = tu_memblock_new(si->core->mempool, len);
        chunk->index = 0;
        chunk->length = len;
        memset(tu_memblock_acquire(chunk->memblock), 0, len);
        tu_memblock_release(chunk->memblock);
        {
            std::lock_guard<std::mutex> l(t->lock);
            t->popped.fetch_add(len);
        }
        t->cond.notify_all();
        return 0;
    }

    std::mutex lock;
    std::condition_variable cond;
};

std::string map_text(const tu_channel_map &m) {
    char buf[TU_CHANNEL_MAP_SNPRINT_MAX];
    return tu_channel_map_snprint(buf, sizeof(buf), &m);
}

class NullSink : public ::testing::Test {
protected:
    void SetUp() override { use_module_build_dir(); }
};

TEST_F(NullSink, ArgumentsDescribeTheOneSinkOfTheModule) {
    struct arguments_case {
        const char *argument;
        const char *name;
        tu_sample_spec spec;
        const char *map;
        const char *description;
        const char *extra_key;  // a further property from sink_properties, or null
        const char *extra_value;
    };
    // The core's defaults are set apart from the standard ones, so that taking them shows.
    const tu_sample_spec core_spec = {TU_SAMPLE_FLOAT32LE, 48000, 1};
    const arguments_case cases[] = {
        {nullptr, "null", core_spec, "mono", "Null Output", nullptr, nullptr},
        {"sink_name=out rate=22050 format=s16be", "out", {TU_SAMPLE_S16BE, 22050, 1}, "mono",
         "Null Output", nullptr, nullptr},
        {"channels=2", "null", {TU_SAMPLE_FLOAT32LE, 48000, 2}, "front-left,front-right", "Null Output",
         nullptr, nullptr},
        {"channels=2 channel_map=rear-left,rear-right", "null", {TU_SAMPLE_FLOAT32LE, 48000, 2},
         "rear-left,rear-right", "Null Output", nullptr, nullptr},
        {"channels=32", "null", {TU_SAMPLE_FLOAT32LE, 48000, 32}, nullptr, "Null Output", nullptr,
         nullptr},
        // What the policy that keeps one sink alive loads.
        {"sink_name=auto_null sink_properties='device.description=\"Dummy Output\"'", "auto_null",
         core_spec, "mono", "Dummy Output", nullptr, nullptr},
        {"sink_properties='test.key=\"a b\"'", "null", core_spec, "mono", "Null Output", "test.key",
         "a b"},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.argument ? k.argument : "(none)");
        null_sink_core c;
        c.core->default_sample_spec = core_spec;
        tu_channel_map_init_mono(&c.core->default_channel_map);

        tu_module *m = c.load(k.argument);
        ASSERT_NE(m, nullptr);
        auto sinks = c.sinks_of(m);
        ASSERT_EQ(sinks.size(), 1u);
        tu_sink *s = sinks[0];

        EXPECT_STREQ(s->name, k.name);
        EXPECT_TRUE(tu_sample_spec_equal(&s->sample_spec, &k.spec));
        if (k.map) {
            EXPECT_EQ(map_text(s->channel_map), k.map);
        } else {
            tu_channel_map standard;
            ASSERT_NE(tu_channel_map_init_extend(&standard, k.spec.channels, TU_CHANNEL_MAP_DEFAULT),
                      nullptr);
            EXPECT_TRUE(tu_channel_map_equal(&s->channel_map, &standard));
        }
        EXPECT_STREQ(tu_proplist_gets(s->proplist, TU_PROP_DEVICE_DESCRIPTION), k.description);
        if (k.extra_key) {
            EXPECT_STREQ(tu_proplist_gets(s->proplist, k.extra_key), k.extra_value);
        }

        EXPECT_EQ(s->state, TU_SINK_IDLE);
        EXPECT_TRUE(s->flags & TU_SINK_LATENCY);
        EXPECT_TRUE(s->flags & TU_SINK_DYNAMIC_LATENCY);
        ASSERT_NE(s->monitor_source, nullptr);
        EXPECT_EQ(std::string(s->monitor_source->name), std::string(k.name) + ".monitor");
        EXPECT_EQ(s->monitor_source->module, m);

        tu_usec_t lo = 0, hi = 0;
        tu_sink_get_latency_range(s, &lo, &hi);
        EXPECT_EQ(lo, MIN_LATENCY);
        EXPECT_EQ(hi, MAX_LATENCY);
        // Never more than the largest latency ahead, but for the rounding of one frame.
        EXPECT_LE(tu_sink_get_latency(s), MAX_LATENCY + tu_bytes_to_usec(tu_frame_size(&k.spec), &k.spec));
        EXPECT_EQ(tu_module_get_n_used(m), 0);
    }
}

TEST_F(NullSink, BadArgumentsFailTheLoadWithAMessage) {
    struct bad_case {
        const char *argument;
        const char *message;
    };
    const bad_case cases[] = {
        {"sink_nam=x", "Failed to parse module arguments."},
        {"sink_name='x", "Failed to parse module arguments."},
        {"rate=0", "Invalid sample format or channel map"},
        {"format=s17le", "Invalid sample format or channel map"},
        {"channels=33", "Invalid sample format or channel map"},
        {"channels=0", "Invalid sample format or channel map"},
        {"channels=2 channel_map=mono", "Invalid sample format or channel map"},
        {"channel_map=front-left,nowhere", "Invalid sample format or channel map"},
        {"sink_properties='=x'", "Invalid properties"},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.argument);
        auto r = tu_test::run_logged({}, [&] {
            null_sink_core c;
            tu_module *m = c.load(k.argument);
            if (m || tu_idxset_size(c.core->sinks) != 0 || tu_idxset_size(c.core->modules) != 0)
                return 1;
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    }
}

TEST_F(NullSink, StreamsAreConsumedAtThePaceOfTheClockAndNotWhileSuspended) {
    null_sink_core c;
    tu_module *m = c.load("sink_name=paced rate=48000 channels=2 format=s16le");
    ASSERT_NE(m, nullptr);
    tu_sink *s = c.sinks_of(m).at(0);
    const size_t bytes_per_second = tu_bytes_per_second(&s->sample_spec);

    const tu_usec_t start = tu_rtclock_now();
    counting_input in(s, s->sample_spec);
    ASSERT_NE(in.i, nullptr);
    EXPECT_EQ(tu_module_get_n_used(m), 1);
    EXPECT_EQ(s->state, TU_SINK_RUNNING);

    // A stream asking for little latency makes the sink render in small blocks.
    const tu_usec_t latency = 20 * TU_USEC_PER_MSEC;
    tu_sink_input_set_requested_latency(in.i, latency);
    EXPECT_EQ(tu_sink_get_requested_latency(s), latency);
    EXPECT_EQ(tu_sink_get_max_request(s), tu_usec_to_bytes(latency, &s->sample_spec));
    EXPECT_EQ(tu_sink_get_max_rewind(s), tu_usec_to_bytes(latency, &s->sample_spec));

    // Consumption goes on over many blocks, and never runs ahead of the clock by more than what
    // the sink may render ahead (the largest latency it had) plus what the stream's queue holds.
    ASSERT_TRUE(in.wait_popped_beyond(bytes_per_second / 4, c));
    const uint64_t popped = in.popped.load();
    const tu_usec_t elapsed = tu_rtclock_now() - start;
    EXPECT_LE(popped, tu_usec_to_bytes(elapsed + MAX_LATENCY, &s->sample_spec) + 64 * 1024)
        << "consumed faster than real time";
    EXPECT_LE(tu_sink_get_latency(s),
              MAX_LATENCY + tu_bytes_to_usec(tu_frame_size(&s->sample_spec), &s->sample_spec));

    // Suspended: the I/O thread has taken the state when the call returns and takes nothing more.
    ASSERT_EQ(tu_sink_suspend(s, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(s->state, TU_SINK_SUSPENDED);
    EXPECT_EQ(tu_sink_get_latency(s), 0u);
    const uint64_t at_suspend = in.popped.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.run();
    EXPECT_EQ(in.popped.load(), at_suspend);

    // Resumed: consumption starts again.
    ASSERT_EQ(tu_sink_suspend(s, false, TU_SUSPEND_USER), 0);
    EXPECT_EQ(s->state, TU_SINK_RUNNING);
    EXPECT_TRUE(in.wait_popped_beyond(at_suspend + bytes_per_second / 10, c));
}

// A recorder on the monitor gets what the sink rendered only once the sink can no longer take it
// back, that is after the sink's latency: the latency it asks of the monitor counts in the sink's,
// or a sink with no playback stream asking renders (and the recorder hears) seconds late.
TEST_F(NullSink, AMonitorRecorderAsksTheSinkForItsLatency) {
    null_sink_core c;
    tu_module *m = c.load("sink_name=watched rate=48000 channels=2 format=s16le");
    ASSERT_NE(m, nullptr);
    tu_sink *s = c.sinks_of(m).at(0);

    counting_input in(s, s->sample_spec);
    ASSERT_NE(in.i, nullptr);
    EXPECT_EQ(tu_sink_get_requested_latency(s), TU_USEC_INVALID);

    auto rec = std::make_unique<tu_test::test_output>(s->monitor_source);
    ASSERT_NE(rec->o, nullptr);
    const tu_usec_t latency = 50 * TU_USEC_PER_MSEC;
    tu_source_output_set_requested_latency(rec->o, latency);
    EXPECT_EQ(tu_sink_get_requested_latency(s), latency);
    EXPECT_EQ(tu_sink_get_max_rewind(s), tu_usec_to_bytes(latency, &s->sample_spec));

    // A playback stream asking for less wins; for more, the recorder does.
    tu_sink_input_set_requested_latency(in.i, 20 * TU_USEC_PER_MSEC);
    EXPECT_EQ(tu_sink_get_requested_latency(s), 20 * TU_USEC_PER_MSEC);
    tu_sink_input_set_requested_latency(in.i, 200 * TU_USEC_PER_MSEC);
    EXPECT_EQ(tu_sink_get_requested_latency(s), latency);

    rec.reset();
    EXPECT_EQ(tu_sink_get_requested_latency(s), 200 * TU_USEC_PER_MSEC);
}

TEST_F(NullSink, ACorkedStreamIsTakenBackFromWhatWasRenderedAhead) {
    null_sink_core c;
    tu_module *m = c.load("sink_name=rewound");
    ASSERT_NE(m, nullptr);
    tu_sink *s = c.sinks_of(m).at(0);

    counting_input in(s, s->sample_spec);
    ASSERT_NE(in.i, nullptr);
    ASSERT_TRUE(in.wait_popped_beyond(0, c));

    // Without a latency request the sink renders up to its largest latency ahead of the clock.
    // The stream gives exactly what is asked of it, so whatever it is asked to give again was
    // taken back by the sink. Should the thread be caught at the one moment where nothing lies
    // ahead, the next cork finds something.
    const auto deadline = std::chrono::steady_clock::now() + HANG;
    while (in.rewound.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        tu_sink_input_cork(in.i, true);
        // A message the thread answers only after the pass that handled the cork.
        (void) tu_sink_get_latency(s);
        tu_sink_input_cork(in.i, false);
        c.run();
    }
    EXPECT_GT(in.rewound.load(), 0u);
    EXPECT_LE(in.rewound.load(),
              tu_usec_to_bytes(MAX_LATENCY, &s->sample_spec) + tu_frame_size(&s->sample_spec));
    EXPECT_LE(in.rewound.load(), in.popped.load());
}

// The audio of a client is posted to the sink's thread without waking it: a render that is due
// handles the messages already waiting first, or that audio would miss the render it was meant
// for. Here the thread is held past a render, a message is posted quietly meanwhile, and the
// thread must handle it before it renders again.
TEST_F(NullSink, ARenderThatIsDueHandlesTheWaitingMessagesFirst) {
    null_sink_core c;
    tu_module *m = c.load("sink_name=ordered");
    ASSERT_NE(m, nullptr);
    tu_sink *s = c.sinks_of(m).at(0);

    counting_input in(s, s->sample_spec);
    ASSERT_NE(in.i, nullptr);
    tu_sink_input_set_requested_latency(in.i, 20 * TU_USEC_PER_MSEC);
    ASSERT_TRUE(in.wait_popped_beyond(0, c));

    thread_gate gate(s->asyncmsgq, [&in] { return in.popped.load(); });
    for (int round = 0; round < 3; round++) {
        gate.hold();
        // Held for several latencies: a render is overdue when the gate opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.mark_quietly();
        const uint64_t popped_at_gate = in.popped.load();
        gate.open();

        ASSERT_TRUE(gate.wait_marked());
        EXPECT_EQ(gate.count_at_mark(), popped_at_gate) << "rendered before the waiting message, round " << round;

        // Rendering goes on after it.
        EXPECT_TRUE(in.wait_popped_beyond(popped_at_gate, c));
    }
}

TEST_F(NullSink, UnloadingTakesTheSinkAndKillsItsStreams) {
    null_sink_core c;
    tu_module *m = c.load("sink_name=doomed");
    ASSERT_NE(m, nullptr);
    tu_sink *s = c.sinks_of(m).at(0);
    const uint32_t sink_index = s->index;

    auto a = std::make_unique<counting_input>(s, s->sample_spec);
    auto b = std::make_unique<counting_input>(s, s->sample_spec);
    ASSERT_NE(a->i, nullptr);
    ASSERT_NE(b->i, nullptr);
    EXPECT_EQ(tu_module_get_n_used(m), 2);
    ASSERT_TRUE(a->wait_popped_beyond(0, c));

    tu_module_unload(c.core, m, true);
    c.run();

    EXPECT_TRUE(a->killed);
    EXPECT_TRUE(b->killed);
    EXPECT_EQ(a->i, nullptr);
    EXPECT_EQ(b->i, nullptr);
    EXPECT_EQ(tu_idxset_get_by_index(c.core->sinks, sink_index), nullptr);
    EXPECT_EQ(tu_idxset_size(c.core->sinks), 0u);
    EXPECT_EQ(tu_idxset_size(c.core->sources), 0u);
    EXPECT_EQ(tu_idxset_size(c.core->sink_inputs), 0u);
    EXPECT_EQ(tu_idxset_size(c.core->modules), 0u);
}

} // namespace
