// Capture devices and their record streams against a test source whose I/O thread "captures" what
// the test hands it: the device's volume and mute, corked streams, suspension with its stream
// rules, and record streams moved between sources.

#include <gtest/gtest.h>

#include <math.h>

#include <thread>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>

#include "core/source-output.h"
#include "core/source.h"
#include "runtime/asyncmsgq.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"
#include "test_sink.h"

namespace {

using tu_test::test_output;

const tu_sample_spec s16_stereo_48k = {TU_SAMPLE_S16NE, 48000, 2};

// A capture device: capture(n, v) makes its I/O thread post n frames of the sample value v.
class test_source {
public:
    enum { MESSAGE_CAPTURE = TU_SOURCE_MESSAGE_MAX, MESSAGE_APPLY_VOLUME };

    test_source(const char *name, tu_core *core, tu_mainloop *m, tu_source_flags_t flags = TU_SOURCE_NOFLAGS)
        : c(core), mainloop(m) {
        rtpoll = tu_rtpoll_new();
        tu_thread_mq_init(&mq, tu_mainloop_get_api(mainloop), rtpoll);

        tu_source_new_data d;
        tu_source_new_data_init(&d);
        tu_source_new_data_set_name(&d, name);
        tu_source_new_data_set_sample_spec(&d, &s16_stereo_48k);
        d.driver = "source_test.cc";
        source = tu_source_new(c, &d, flags);
        tu_source_new_data_done(&d);
        source->parent.process_msg = process_msg;
        source->userdata = this;
        source->update_requested_latency = [](tu_source *so) {
            test_source *t = static_cast<test_source *>(so->userdata);
            t->requested_latency_seen = tu_source_get_requested_latency_within_thread(so);
            t->requested_latency_updates++;
        };
        tu_source_set_asyncmsgq(source, mq.inq);
        tu_source_set_rtpoll(source, rtpoll);
        thread = std::thread([this] {
            tu_thread_mq_install(&mq);
            while (tu_rtpoll_run(rtpoll, true) > 0) {
            }
        });
        tu_source_put(source);
    }

    ~test_source() {
        tu_source_unlink(source);
        tu_source_unref(source);
        tu_asyncmsgq_send(mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
        thread.join();
        tu_thread_mq_done(&mq);
        tu_rtpoll_free(rtpoll);
    }

    void capture(size_t frames, int16_t value) {
        std::vector<int16_t> v(frames * 2, value);
        tu_memchunk chunk;
        chunk.memblock = tu_memblock_new(c->mempool, v.size() * 2);
        chunk.index = 0;
        chunk.length = v.size() * 2;
        memcpy(tu_memblock_acquire(chunk.memblock), v.data(), chunk.length);
        tu_memblock_release(chunk.memblock);
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(source), MESSAGE_CAPTURE, nullptr, 0, &chunk) == 0);
        tu_memblock_unref(chunk.memblock);
    }

    // Runs the deferred hardware volume in the I/O thread, as a driver does in its loop.
    bool apply_volume() {
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(source), MESSAGE_APPLY_VOLUME, nullptr, 0, nullptr) == 0);
        return volume_written;
    }

    tu_core *c;
    tu_mainloop *mainloop;
    tu_source *source = nullptr;
    bool volume_written = false;  // I/O thread, read after the message returned
    // What the driver's latency callback last saw, and how often it ran (I/O thread; read after a
    // message to the thread has returned).
    tu_usec_t requested_latency_seen = TU_USEC_INVALID;
    unsigned requested_latency_updates = 0;
    tu_usec_t usec_to_next_volume = 0;

private:
    static int process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
        tu_source *s = reinterpret_cast<tu_source *>(o);
        if (code == MESSAGE_CAPTURE) {
            tu_source_post(s, chunk);
            return 0;
        }
        if (code == MESSAGE_APPLY_VOLUME) {
            test_source *t = static_cast<test_source *>(s->userdata);
            t->volume_written = tu_source_volume_change_apply(s, &t->usec_to_next_volume);
            return 0;
        }
        return tu_source_process_msg(o, code, userdata, offset, chunk);
    }

    tu_rtpoll *rtpoll;
    tu_thread_mq mq;
    std::thread thread;
};

class Source : public ::testing::Test {
protected:
    void SetUp() override {
        m = tu_mainloop_new();
        c = tu_core_new(tu_mainloop_get_api(m), false, 0);
    }
    void TearDown() override {
        for (int k = 0; k < 4; k++)
            tu_mainloop_iterate(m, 0, nullptr);
        EXPECT_TRUE(tu_idxset_isempty(c->source_outputs));
        tu_object_unref(&c->parent.parent);
        tu_mainloop_free(m);
    }
    tu_mainloop *m = nullptr;
    tu_core *c = nullptr;
};

TEST_F(Source, RecordStreamsGetWhatIsCapturedAtTheDevicesVolume) {
    test_source s("mic", c, m);
    test_output rec(s.source);
    ASSERT_NE(rec.o, nullptr);
    EXPECT_EQ(s.source->state, TU_SOURCE_RUNNING);

    s.capture(100, 8000);
    tu_cvolume v;
    tu_source_set_volume(s.source, tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2), true, false);
    s.capture(100, 8000);
    tu_source_set_mute(s.source, true, false);
    s.capture(100, 8000);
    tu_source_set_mute(s.source, false, false);
    EXPECT_EQ(tu_source_output_get_state(rec.o), TU_SOURCE_OUTPUT_RUNNING);
    tu_source_output_cork(rec.o, true);
    EXPECT_EQ(tu_source_output_get_state(rec.o), TU_SOURCE_OUTPUT_CORKED);
    EXPECT_EQ(s.source->state, TU_SOURCE_IDLE);
    s.capture(100, 8000);  // nobody listens
    tu_source_output_cork(rec.o, false);
    s.capture(100, 1000);

    std::vector<int16_t> got = rec.samples<int16_t>();
    ASSERT_EQ(got.size(), 800u);
    const int half = (int) lrint(8000 * tu_sw_volume_to_linear(TU_VOLUME_NORM / 2));
    for (size_t k = 0; k < 200; k++) {
        ASSERT_EQ(got[k], 8000) << k;
        ASSERT_NEAR(got[200 + k], half, 1) << k;
        ASSERT_EQ(got[400 + k], 0) << k;
        ASSERT_NEAR(got[600 + k], 1000 * tu_sw_volume_to_linear(TU_VOLUME_NORM / 2), 1) << k;
    }
}

// A driver that adapts its wake-ups to its record streams hears of each stream's latency wish as
// the stream comes, changes it and goes.
TEST_F(Source, RecordStreamLatencyReachesTheDevice) {
    test_source s("mic", c, m, TU_SOURCE_DYNAMIC_LATENCY);
    tu_source_set_latency_range(s.source, 1000, 2 * TU_USEC_PER_SEC);

    auto *slow = new test_output(s.source);
    ASSERT_NE(slow->o, nullptr);
    const unsigned after_attach = s.requested_latency_updates;
    EXPECT_GT(after_attach, 0u);

    tu_source_output_set_requested_latency(slow->o, 500 * TU_USEC_PER_MSEC);
    EXPECT_GT(s.requested_latency_updates, after_attach);
    EXPECT_EQ(s.requested_latency_seen, 500 * TU_USEC_PER_MSEC);

    test_output fast(s.source);
    ASSERT_NE(fast.o, nullptr);
    tu_source_output_set_requested_latency(fast.o, 20 * TU_USEC_PER_MSEC);
    EXPECT_EQ(s.requested_latency_seen, 20 * TU_USEC_PER_MSEC);
    EXPECT_EQ(tu_source_get_requested_latency(s.source), 20 * TU_USEC_PER_MSEC);

    // The lowest wish rules; once its stream is gone, the other one's applies again.
    fast.unlink();
    EXPECT_EQ(s.requested_latency_seen, 500 * TU_USEC_PER_MSEC);
    delete slow;
    EXPECT_EQ(s.requested_latency_seen, TU_USEC_INVALID);
}

TEST_F(Source, SuspensionAndMoves) {
    test_source a("a", c, m), b("b", c, m);
    test_output plain(a.source);

    // A record stream that must not outlive a suspension, and one that may not be made during one.
    tu_test::test_output killed(a.source);
    killed.o->flags = static_cast<tu_source_output_flags_t>(killed.o->flags | TU_SOURCE_OUTPUT_KILL_ON_SUSPEND);
    ASSERT_EQ(tu_source_suspend(a.source, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(a.source->state, TU_SOURCE_SUSPENDED);
    EXPECT_EQ(killed.o, nullptr);
    a.capture(50, 100);
    EXPECT_TRUE(plain.got.empty());

    tu_source_output_new_data nd;
    tu_source_output_new_data_init(&nd);
    tu_source_output_new_data_set_source(&nd, a.source, false);
    nd.flags = TU_SOURCE_OUTPUT_NO_CREATE_ON_SUSPEND;
    tu_source_output *o = nullptr;
    int r = tu_source_output_new(&o, c, &nd);
    tu_source_output_new_data_done(&nd);
    EXPECT_EQ(r, -TU_ERR_BADSTATE);
    EXPECT_EQ(o, nullptr);
    ASSERT_EQ(tu_source_suspend(a.source, false, TU_SUSPEND_USER), 0);

    // Moved to b, the stream records b; a has nobody left.
    ASSERT_EQ(tu_source_output_move_to(plain.o, b.source, true), 0);
    EXPECT_EQ(plain.o->source, b.source);
    EXPECT_TRUE(plain.o->save_source);
    EXPECT_EQ(tu_source_linked_by(a.source), 0u);
    EXPECT_EQ(a.source->state, TU_SOURCE_IDLE);
    EXPECT_EQ(b.source->state, TU_SOURCE_RUNNING);
    a.capture(50, 100);
    b.capture(50, 200);
    EXPECT_EQ(plain.samples<int16_t>(), std::vector<int16_t>(100, 200));
}

TEST_F(Source, DeferredHardwareVolumeIsWrittenInTheIOThread) {
    test_source s("deferred", c, m);
    static std::vector<tu_volume_t> written;
    written.clear();
    tu_source_set_set_volume_callback(s.source, [](tu_source *) {});
    tu_source_set_write_volume_callback(s.source, [](tu_source *src) {
        written.push_back(src->thread_info.current_hw_volume.values[1]);
    });
    EXPECT_TRUE(s.source->flags & TU_SOURCE_DEFERRED_VOLUME);

    tu_cvolume v;
    tu_source_set_volume(s.source, tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 3), true, false);
    EXPECT_TRUE(s.apply_volume());
    EXPECT_EQ(written, std::vector<tu_volume_t>{TU_VOLUME_NORM / 3});

    // The hardware took it all: what is captured reaches the streams untouched.
    test_output rec(s.source);
    s.capture(10, 3000);
    EXPECT_EQ(rec.samples<int16_t>(), std::vector<int16_t>(20, 3000));

    s.source->thread_info.volume_change_extra_delay = 1800 * 1000000;
    tu_source_set_volume(s.source, tu_cvolume_set(&v, 2, TU_VOLUME_NORM), true, false);
    EXPECT_FALSE(s.apply_volume());
    EXPECT_GT(s.usec_to_next_volume, 1500ull * 1000000);
    ASSERT_EQ(tu_source_suspend(s.source, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(written, (std::vector<tu_volume_t>{TU_VOLUME_NORM / 3, TU_VOLUME_NORM}));
    ASSERT_EQ(tu_source_suspend(s.source, false, TU_SUSPEND_USER), 0);
}

} // namespace
