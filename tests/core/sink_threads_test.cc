// Streams created, corked, changed in volume, killed and unlinked from the main thread while the
// sink's I/O thread renders block after block on its own: every change crosses to the I/O thread
// by message only, and ThreadSanitizer watches the rest.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/random.h"
#include "test_sink.h"

namespace {

using tu_test::bytes_of;
using tu_test::test_input;
using tu_test::test_sink;

const tu_sample_spec s16_stereo_48k = {TU_SAMPLE_S16NE, 48000, 2};
const tu_sample_spec float_mono_44k = {TU_SAMPLE_FLOAT32NE, 44100, 1};

TEST(SinkThreads, StreamsComeAndGoWhileTheSinkRenders) {
    test_sink t("busy", s16_stereo_48k);
    t.run_free(4096);

    std::vector<uint8_t> s16(4000, 3), f32(4400, 0);
    std::vector<std::unique_ptr<test_input>> streams;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };

    for (int round = 0; round < 400; round++) {
        switch (next() % 6) {
        case 0:
        case 1:
            if (streams.size() < 16) {
                bool resampled = next() % 2;
                streams.push_back(std::make_unique<test_input>(
                    t.sink, resampled ? float_mono_44k : s16_stereo_48k, resampled ? f32 : s16,
                    next() % 3 != 0));
                ASSERT_NE(streams.back()->i, nullptr);
            }
            break;
        case 2:
            if (!streams.empty()) {
                auto &s = streams[next() % streams.size()];
                tu_sink_input_kill(s->i);
                EXPECT_TRUE(s->killed_or_unlinked);
                std::swap(s, streams.back());
                streams.pop_back();
            }
            break;
        case 3:
            if (!streams.empty()) {
                auto &s = streams[next() % streams.size()];
                tu_sink_input_cork(s->i, tu_sink_input_get_state(s->i) != TU_SINK_INPUT_CORKED);
            }
            break;
        case 4:
            if (!streams.empty()) {
                tu_cvolume v;
                auto &s = streams[next() % streams.size()];
                tu_cvolume_set(&v, s->i->sample_spec.channels, (tu_volume_t) (next() % TU_VOLUME_NORM));
                tu_sink_input_set_volume(s->i, &v, false, false);
            }
            break;
        case 5: {
            tu_cvolume v;
            tu_sink_set_volume(t.sink, tu_cvolume_set(&v, 2, (tu_volume_t) (next() % TU_VOLUME_NORM)), true,
                               false);
            tu_sink_set_mute(t.sink, next() % 2, false);
            break;
        }
        }
        t.iterate();
    }

    // The thread went on rendering throughout.
    EXPECT_GT(t.free_rendered.load(), 0u);
    streams.clear();
    EXPECT_EQ(tu_sink_linked_by(t.sink), 0u);
    EXPECT_EQ(t.sink->state, TU_SINK_IDLE);
}

// While its thread renders, a sink with a second rate switches between the families of the
// streams that come; the rate the thread reads changes only while the sink is suspended, and the
// device is asked only then.
TEST(SinkThreads, TheRateChangesOnlyWhileTheSinkIsSuspended) {
    test_sink t("rates", s16_stereo_48k);
    t.sink->alternate_sample_rate = 44100;
    struct asked {
        uint32_t rate;
        tu_sink_state_t state, thread_state;
    };
    static std::vector<asked> *log;
    std::vector<asked> calls;
    log = &calls;
    t.sink->update_rate = [](tu_sink *s, uint32_t rate) {
        // The thread was told of the suspension and waited on: its state is settled.
        log->push_back({rate, s->state, s->thread_info.state});
        return true;
    };
    t.run_free(4096);

    const tu_sample_spec cd = {TU_SAMPLE_S16NE, 22050, 2};
    std::vector<uint8_t> bytes(4000, 1);
    for (int round = 0; round < 20; round++) {
        const tu_sample_spec &ss = round % 2 ? s16_stereo_48k : cd;
        auto in = std::make_unique<test_input>(t.sink, ss, bytes, true);
        ASSERT_NE(in->i, nullptr);
        EXPECT_EQ(t.sink->sample_spec.rate, round % 2 ? 48000u : 44100u);
        EXPECT_EQ(t.sink->state, TU_SINK_RUNNING);
        in.reset();
        t.iterate();
        EXPECT_EQ(t.sink->state, TU_SINK_IDLE);
    }

    ASSERT_EQ(calls.size(), 20u);
    for (size_t k = 0; k < calls.size(); k++) {
        EXPECT_EQ(calls[k].rate, k % 2 ? 48000u : 44100u) << k;
        EXPECT_EQ(calls[k].state, TU_SINK_SUSPENDED) << k;
        EXPECT_EQ(calls[k].thread_state, TU_SINK_SUSPENDED) << k;
    }

    // A sink the user suspended stays suspended across a switch.
    ASSERT_EQ(tu_sink_suspend(t.sink, true, TU_SUSPEND_USER), 0);
    EXPECT_TRUE(tu_sink_update_rate(t.sink, 22050, false));
    EXPECT_EQ(t.sink->sample_spec.rate, 44100u);
    EXPECT_EQ(t.sink->state, TU_SINK_SUSPENDED);
    ASSERT_EQ(tu_sink_suspend(t.sink, false, TU_SUSPEND_USER), 0);
    EXPECT_EQ(t.sink->state, TU_SINK_IDLE);
    t.sink->update_rate = nullptr;
}

} // namespace
