// The sink and its streams against a test sink whose device is a byte buffer: mixing of streams
// of other formats, rates and maps, volume and mute taking effect through a rewind at the first
// byte the device has not played, suspension with its stream rules, state and events.

#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <memory>

#include <string>
#include <vector>

#include "core/core-subscribe.h"
#include "core/namereg.h"
#include "core/play-memchunk.h"
#include "test_sink.h"

namespace {

using tu_test::bytes_of;
using tu_test::test_input;
using tu_test::test_sink;

const tu_sample_spec s16_stereo_48k = {TU_SAMPLE_S16NE, 48000, 2};

std::vector<int16_t> constant_s16(size_t frames, unsigned channels, int16_t value) {
    return std::vector<int16_t>(frames * channels, value);
}

TEST(Sink, MixesStreamsOfOtherFormatsRatesAndMaps) {
    const tu_sample_spec sink_spec = {TU_SAMPLE_FLOAT32NE, 48000, 2};
    test_sink t("mix", sink_spec);
    ASSERT_NE(t.sink, nullptr);

    // A: 16-bit stereo at the sink's rate, a different tone on each channel; exact after
    // conversion to float.
    const size_t frames = 24000;
    std::vector<int16_t> a(frames * 2);
    for (size_t k = 0; k < frames; k++) {
        a[2 * k] = (int16_t) lrint(8000 * sin(2 * M_PI * 1000 * k / 48000.0));
        a[2 * k + 1] = (int16_t) lrint(-6000 * sin(2 * M_PI * 1500 * k / 48000.0));
    }
    // B: float mono at 44.1 kHz, played on both channels after resampling.
    const tu_sample_spec b_spec = {TU_SAMPLE_FLOAT32NE, 44100, 1};
    const size_t b_frames = 44100;
    std::vector<float> b(b_frames);
    for (size_t k = 0; k < b_frames; k++)
        b[k] = (float) (0.3 * sin(2 * M_PI * 440 * k / 44100.0));

    test_input ia(t.sink, s16_stereo_48k, bytes_of(a), false);
    test_input ib(t.sink, b_spec, bytes_of(b), false);
    ASSERT_NE(ia.i, nullptr);
    ASSERT_NE(ib.i, nullptr);
    EXPECT_NE(ib.i->actual_resample_method, TU_RESAMPLER_INVALID);

    t.render(frames * 8);
    std::vector<float> out = t.samples<float>();
    ASSERT_EQ(out.size(), frames * 2);

    // What is left once A is taken out is B alone, the same on both channels, and a 440 Hz tone
    // at 48 kHz up to the resampler's delay, which is found by search.
    std::vector<float> rest(frames * 2);
    for (size_t k = 0; k < frames * 2; k++)
        rest[k] = out[k] - a[k] * (1.0f / 32767.0f);  // the 16-bit reader's scale

    const size_t skip = 512;  // the resampler's start
    int best_lag = 0;
    double best_err = 1e9;
    for (int lag = 0; lag < 256; lag++) {
        double err = 0;
        for (size_t k = skip; k < frames; k++) {
            double want = 0.3 * sin(2 * M_PI * 440 * ((double) k - lag) / 48000.0);
            err = std::max(err, fabs(rest[2 * k] - want));
        }
        if (err < best_err) {
            best_err = err;
            best_lag = lag;
        }
    }
    EXPECT_LT(best_err, 0.005) << "lag " << best_lag;
    for (size_t k = 0; k < frames; k++)
        ASSERT_NEAR(rest[2 * k], rest[2 * k + 1], 1e-5) << "frame " << k;
}

TEST(Sink, VolumeAndMuteTakeEffectAtTheFirstByteNotPlayed) {
    struct row {
        const char *what;
        tu_volume_t input_volume;
        bool input_mute;
        tu_volume_t sink_volume;
        bool sink_mute;
    } rows[] = {
        {"input volume", TU_VOLUME_NORM / 2, false, TU_VOLUME_NORM, false},
        {"input mute", TU_VOLUME_NORM, true, TU_VOLUME_NORM, false},
        {"sink volume", TU_VOLUME_NORM, false, TU_VOLUME_NORM / 3, false},
        {"sink mute", TU_VOLUME_NORM, false, TU_VOLUME_NORM, true},
        {"both volumes", TU_VOLUME_NORM / 2, false, TU_VOLUME_NORM / 2, false},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        test_sink t("volume", s16_stereo_48k);
        test_input in(t.sink, s16_stereo_48k, bytes_of(constant_s16(1000, 2, 8000)), true);

        t.render(8192);
        t.play(4096);

        tu_cvolume v;
        if (r.input_volume != TU_VOLUME_NORM)
            tu_sink_input_set_volume(in.i, tu_cvolume_set(&v, 2, r.input_volume), true, true);
        if (r.input_mute)
            tu_sink_input_set_mute(in.i, true, true);
        if (r.sink_volume != TU_VOLUME_NORM)
            tu_sink_set_volume(t.sink, tu_cvolume_set(&v, 2, r.sink_volume), true, true);
        if (r.sink_mute)
            tu_sink_set_mute(t.sink, true, true);

        t.render(4096);

        const double factor = r.input_mute || r.sink_mute
                                  ? 0.0
                                  : tu_sw_volume_to_linear(r.input_volume) * tu_sw_volume_to_linear(r.sink_volume);
        const int expected = (int) lrint(8000 * factor);

        std::vector<int16_t> s = t.samples<int16_t>();
        ASSERT_EQ(s.size(), 8192u / 2);
        for (size_t k = 0; k < 2048; k++)
            ASSERT_EQ(s[k], 8000) << "sample " << k;  // played before the change
        for (size_t k = 2048; k < s.size(); k++)
            ASSERT_NEAR(s[k], expected, 1) << "sample " << k;
        // Exactly what the device still held was taken back and rendered again.
        EXPECT_EQ(t.rewinds, std::vector<size_t>{4096});
    }
}

TEST(Sink, ASecondStreamJoinsWhereTheDeviceStands) {
    test_sink t("two", s16_stereo_48k);
    test_input a(t.sink, s16_stereo_48k, bytes_of(constant_s16(1000, 2, 1000)), true);
    t.render(4000);
    t.play(4000);

    test_input b(t.sink, s16_stereo_48k, bytes_of(constant_s16(1000, 2, 300)), true);
    t.render(4000);
    EXPECT_EQ(t.samples<int16_t>(4000), std::vector<int16_t>(2000, 1300));

    // Silencing a takes back the unplayed block; b's part of it is mixed again from its render
    // queue, not popped anew.
    tu_cvolume v;
    tu_sink_input_set_volume(a.i, tu_cvolume_set(&v, 2, TU_VOLUME_MUTED), false, false);
    const size_t b_pos = b.pos;
    t.render(4000);
    EXPECT_EQ(t.rewinds, std::vector<size_t>{4000});
    EXPECT_EQ(b.pos, b_pos);
    EXPECT_EQ(t.samples<int16_t>(0, 4000), std::vector<int16_t>(2000, 1000));
    EXPECT_EQ(t.samples<int16_t>(4000), std::vector<int16_t>(2000, 300));
}

// Frame f of a ramp starting at base, on both channels.
std::vector<int16_t> ramp_s16(size_t frames, int16_t base) {
    std::vector<int16_t> v(frames * 2);
    for (size_t f = 0; f < frames; f++)
        v[2 * f] = v[2 * f + 1] = (int16_t) (base + f);
    return v;
}

TEST(Sink, ANewStreamIsHeardAtOnceWithoutSilenceBeforeIt) {
    // a plays a ramp 0, 1, 2 ...; b, joining later, a ramp 10000, 10001 ... Both play once, so
    // a repeat or a gap in either shows in the mix.
    struct row {
        const char *what;
        size_t max_rewind;
        size_t played_before_join;
        std::vector<size_t> rewinds;
        // The mix expected frame by frame, with b's frame for frame f, or -1 where b is not in.
        std::function<int(size_t f, long b)> expected;
    } rows[] = {
        // The sink takes back everything unplayed when b joins: b starts at the first frame
        // not played, and a continues under it.
        {"join", 64 * 1024, 2000, {6000}, [](size_t f, long b) { return (int) f + (b >= 0 ? 10000 + b : 0); }},
        // The sink can take back only 4000 of the 8000 bytes rendered ahead: b starts there.
        // Then a is muted and the sink takes back 4000 again, more than b has been mixed: b
        // keeps its place, with silence where it gave nothing, instead of moving ahead of the
        // time it was first heard at.
        {"join then mute", 4000, 0, {4000, 4000},
         [](size_t f, long b) { return f < 500 ? (int) f : b < 0 ? 0 : 10000 + (int) b; }},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        test_sink t("join", s16_stereo_48k, nullptr, r.max_rewind);
        test_input a(t.sink, s16_stereo_48k, bytes_of(ramp_s16(4000, 0)), false);
        t.render(8000);
        t.play(r.played_before_join);

        test_input b(t.sink, s16_stereo_48k, bytes_of(ramp_s16(4000, 10000)), false);
        size_t b_start;
        if (r.rewinds.size() == 1) {
            t.render(4000);
            b_start = r.played_before_join;
        } else {
            t.render(2000);
            EXPECT_EQ(t.rewinds, std::vector<size_t>{4000});
            tu_sink_input_set_mute(a.i, true, false);
            t.render(4000);
            b_start = 4000;
        }
        EXPECT_EQ(t.rewinds, r.rewinds);

        std::vector<int16_t> s = t.samples<int16_t>();
        ASSERT_EQ(s.size(), (b_start + (r.rewinds.size() == 1 ? 4000 : 2000)) / 2);
        for (size_t f = 0; f < s.size() / 2; f++) {
            const long bf = f * 4 >= b_start ? (long) (f - b_start / 4) : -1;
            ASSERT_EQ(s[2 * f], r.expected(f, bf)) << "frame " << f;
            ASSERT_EQ(s[2 * f + 1], s[2 * f]) << "frame " << f;
        }
    }
}

TEST(Sink, UnderrunGivesSilenceAndIsCounted) {
    test_sink t("underrun", s16_stereo_48k);
    test_input in(t.sink, s16_stereo_48k, bytes_of(constant_s16(250, 2, 500)), false);

    t.render(4000);
    std::vector<int16_t> s = t.samples<int16_t>();
    ASSERT_EQ(s.size(), 2000u);
    for (size_t k = 0; k < 500; k++)
        ASSERT_EQ(s[k], 500) << k;
    for (size_t k = 500; k < s.size(); k++)
        ASSERT_EQ(s[k], 0) << k;
    EXPECT_GT(in.i->thread_info.underrun_for, 0u);
    EXPECT_EQ(in.i->thread_info.playing_for, 0u);
}

TEST(Sink, AStreamInAnUnderrunIsDrainedUntilItHasDataAgain) {
    test_sink t("drain", s16_stereo_48k);
    test_input in(t.sink, s16_stereo_48k, bytes_of(constant_s16(250, 2, 500)), false);

    // The I/O thread calls the slot; the main thread reads what it saw between renders.
    static std::vector<tu_sink_input_state_t> *seen;
    std::vector<tu_sink_input_state_t> states;
    seen = &states;
    in.i->state_change = [](tu_sink_input *, tu_sink_input_state_t state) { seen->push_back(state); };

    using S = std::vector<tu_sink_input_state_t>;
    struct step {
        const char *what;
        std::function<void()> before;
        S states;  // every state the slot saw so far
        tu_sink_input_state_t now;
        int16_t first, last;  // what the render gave at its start and end
    } steps[] = {
        {"plays out and runs dry", [] {}, S{TU_SINK_INPUT_DRAINED}, TU_SINK_INPUT_DRAINED, 500, 0},
        {"stays drained", [] {}, S{TU_SINK_INPUT_DRAINED}, TU_SINK_INPUT_DRAINED, 0, 0},
        {"data again", [&] { in.pos = 0; },
         S{TU_SINK_INPUT_DRAINED, TU_SINK_INPUT_RUNNING, TU_SINK_INPUT_DRAINED}, TU_SINK_INPUT_DRAINED, 500, 0},
        {"corked is not drained", [&] { in.pos = 0; tu_sink_input_cork(in.i, true); },
         S{TU_SINK_INPUT_DRAINED, TU_SINK_INPUT_RUNNING, TU_SINK_INPUT_DRAINED, TU_SINK_INPUT_CORKED},
         TU_SINK_INPUT_CORKED, 0, 0},
        {"uncorked", [&] { tu_sink_input_cork(in.i, false); },
         S{TU_SINK_INPUT_DRAINED, TU_SINK_INPUT_RUNNING, TU_SINK_INPUT_DRAINED, TU_SINK_INPUT_CORKED,
           TU_SINK_INPUT_RUNNING, TU_SINK_INPUT_DRAINED},
         TU_SINK_INPUT_DRAINED, 500, 0},
    };

    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        st.before();
        const size_t from = t.buffer.size();
        t.render(2000);
        std::vector<int16_t> s = t.samples<int16_t>(from);
        ASSERT_EQ(s.size(), 1000u);
        EXPECT_EQ(s.front(), st.first);
        EXPECT_EQ(s.back(), st.last);
        EXPECT_EQ(states, st.states);
        EXPECT_EQ(in.i->thread_info.state, st.now);
        t.play(2000);
    }
    // The main thread's view stays what it set.
    EXPECT_EQ(tu_sink_input_get_state(in.i), TU_SINK_INPUT_RUNNING);
}

// A stream that ran dry gets data again, in two pieces, as a client's writes arrive: each piece
// asks the sink to take back the silence made up for the stream. Only that silence may go; the
// audio the stream gave before stays, also when the sink takes back more than the silence (a
// larger request came at the same time) or when the second piece asks again after the sink took
// the silence back but before it mixed anew.
TEST(Sink, AStreamThatHasDataAfterAnUnderrunLosesNothingItGaveBefore) {
    enum { MESSAGE_DATA_AGAIN = TU_SINK_INPUT_MESSAGE_MAX, MESSAGE_SINK_REWIND };
    struct row {
        const char *what;
        size_t also_rewind;          // a second request the sink gets at the same time, or 0
        bool render_between_pieces;  // the sink takes back between the two pieces, mixing nothing
        std::vector<size_t> rewinds;
    } rows[] = {
        {"one piece after the other", 0, true, {4000}},
        {"the sink takes back more", 6000, false, {6000}},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        test_sink t("again", s16_stereo_48k);
        test_input in(t.sink, s16_stereo_48k, bytes_of(ramp_s16(1000, 0)), false);
        in.i->parent.process_msg = [](tu_msgobject *o, int code, void *userdata, int64_t offset,
                                      tu_memchunk *chunk) -> int {
            tu_sink_input *i = reinterpret_cast<tu_sink_input *>(o);
            if (code == MESSAGE_DATA_AGAIN) {
                tu_sink_input_request_rewind_underrun(i);
                return 0;
            }
            if (code == MESSAGE_SINK_REWIND) {
                tu_sink_request_rewind(i->sink, (size_t) offset);
                return 0;
            }
            return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
        };
        auto send = [&](int code, size_t offset = 0) {
            ASSERT_EQ(tu_asyncmsgq_send(t.sink->asyncmsgq, TU_MSGOBJECT(in.i), code, nullptr, (int64_t) offset,
                                        nullptr),
                      0);
        };

        t.render(8000);  // frames 0 to 999, then 1000 frames of silence
        ASSERT_EQ(in.i->thread_info.underrun_for, 4000u);

        in.append(bytes_of(ramp_s16(1000, 1000)));
        send(MESSAGE_DATA_AGAIN);
        if (r.also_rewind)
            send(MESSAGE_SINK_REWIND, r.also_rewind);
        if (r.render_between_pieces)
            t.render(0);
        in.append(bytes_of(ramp_s16(1000, 2000)));
        send(MESSAGE_DATA_AGAIN);
        t.render(12000);

        EXPECT_EQ(t.rewinds, r.rewinds);
        const std::vector<int16_t> s = t.samples<int16_t>();
        ASSERT_GE(s.size(), 2u * 3000);
        for (size_t f = 0; f < 3000; f++)
            ASSERT_EQ(s[2 * f], (int16_t) f) << "frame " << f;
    }
}

// What a stream gave and the sink mixed is heard, whatever happens to the stream afterwards,
// unless the stream is taken away before the device played it: then exactly what was not heard
// goes. A stream that has given everything stays on its sink until the device played its last
// frame, so that a rewind of the sink before that mixes it again instead of losing it: the sink
// of these tests has flat volume, so a stream with a volume of its own changes the sink's volume
// when it comes and goes, and the sink takes back everything it rendered ahead.
TEST(Sink, WhatAStreamGaveIsHeardUnlessItIsTakenAwayBeforeItPlayed) {
    struct row {
        const char *what;
        double gain;       // of the stream that gives frames 0 to 999 (a ramp from 1000)
        bool player;       // a one-shot player, else a stream deleted after the first render
        bool second_joins; // another (silent) stream joins after the first render
        size_t heard;      // frames of the ramp heard
    } rows[] = {
        {"one-shot at half volume", 0.5, true, false, 1000},
        {"one-shot, then a stream joins", 1.0, true, true, 1000},
        {"one-shot at half volume, then a stream joins", 0.5, true, true, 1000},
        {"stream deleted while the device holds it", 1.0, false, false, 500},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        test_sink t("whole", s16_stereo_48k);
        const std::vector<uint8_t> ramp = bytes_of(ramp_s16(1000, 1000));
        std::unique_ptr<test_input> deleted;
        if (r.player) {
            tu_memchunk c;
            c.memblock = tu_memblock_new(t.c->mempool, ramp.size());
            c.index = 0;
            c.length = ramp.size();
            memcpy(tu_memblock_acquire(c.memblock), ramp.data(), ramp.size());
            tu_memblock_release(c.memblock);
            tu_cvolume v;
            tu_cvolume_set(&v, 2, tu_sw_volume_from_linear(r.gain));
            ASSERT_EQ(tu_play_memchunk(t.sink, &s16_stereo_48k, nullptr, &c, &v, nullptr, 0, nullptr), 0);
            tu_memblock_unref(c.memblock);
        } else
            deleted = std::make_unique<test_input>(t.sink, s16_stereo_48k, ramp, false);

        t.render(8000);  // the whole ramp and as much silence after it
        t.play(2000);    // the device has played 500 frames
        t.iterate();
        std::unique_ptr<test_input> second;
        if (r.second_joins)
            second = std::make_unique<test_input>(t.sink, s16_stereo_48k, bytes_of(constant_s16(4000, 2, 0)), false);
        if (deleted)
            deleted.reset();
        for (int k = 0; k < 4; k++) {
            t.render(4000);
            t.play(t.buffer.size() - t.played);
            t.iterate();
        }
        second.reset();
        EXPECT_EQ(tu_sink_linked_by(t.sink), 0u);

        const std::vector<int16_t> s = t.samples<int16_t>();
        ASSERT_GE(s.size(), 2u * 2000);
        for (size_t f = 0; f < 2000; f++) {
            const double want = f < r.heard ? r.gain * (double) (1000 + f) : 0.0;
            ASSERT_NEAR(s[2 * f], want, 1.0) << "frame " << f;
        }
    }
}

// Events and hook firings, in order, as a test sees them.
struct event_log {
    std::vector<std::string> entries;

    static void on_event(tu_core *, tu_subscription_event_type_t t, uint32_t, void *userdata) {
        static const char *const facility[] = {"sink", "source", "sink-input", "source-output"};
        static const char *const kind[] = {"new", "change", "remove"};
        unsigned f = t & TU_SUBSCRIPTION_EVENT_FACILITY_MASK;
        unsigned k = (t & TU_SUBSCRIPTION_EVENT_TYPE_MASK) >> 4;
        if (f < 4)
            static_cast<event_log *>(userdata)->entries.push_back(std::string(facility[f]) + "|" + kind[k]);
    }
};

TEST(Sink, StreamsDriveTheStateAndEveryChangeIsAnnounced) {
    test_sink t("events", s16_stereo_48k);
    event_log log;
    tu_subscription *sub = tu_subscription_new(
        t.c,
        static_cast<tu_subscription_mask_t>(TU_SUBSCRIPTION_MASK_SINK | TU_SUBSCRIPTION_MASK_SINK_INPUT),
        event_log::on_event, &log);
    t.iterate();

    EXPECT_EQ(t.sink->state, TU_SINK_IDLE);
    {
        test_input in(t.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 1)), true);
        EXPECT_EQ(t.sink->state, TU_SINK_RUNNING);
        EXPECT_EQ(tu_sink_linked_by(t.sink), 1u);
        EXPECT_EQ(tu_sink_check_suspend(t.sink), 1u);
        t.iterate();
        EXPECT_EQ(log.entries, (std::vector<std::string>{"sink-input|new", "sink|change"}));
        log.entries.clear();

        tu_sink_input_cork(in.i, true);
        EXPECT_EQ(t.sink->state, TU_SINK_IDLE);
        EXPECT_EQ(tu_sink_used_by(t.sink), 0u);
        EXPECT_EQ(tu_sink_check_suspend(t.sink), 0u);
        tu_cvolume v;
        tu_sink_input_set_volume(in.i, tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2), true, false);
        tu_sink_input_cork(in.i, false);
        EXPECT_EQ(t.sink->state, TU_SINK_RUNNING);
        t.iterate();
        // Several changes of one object before delivery are one event.
        EXPECT_EQ(log.entries, (std::vector<std::string>{"sink-input|change", "sink|change"}));
        log.entries.clear();
    }
    EXPECT_EQ(t.sink->state, TU_SINK_IDLE);
    t.iterate();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"sink-input|remove", "sink|change"}));
    tu_subscription_free(sub);
}

std::vector<int16_t> ramp(size_t frames) {
    std::vector<int16_t> v(frames * 2);
    for (size_t k = 0; k < frames; k++)
        v[2 * k] = v[2 * k + 1] = (int16_t) (k % 30000 + 1);
    return v;
}

// A stream mixed in little pieces (a device that renders a few frames at a time) keeps its whole
// rewind history in a few shared blocks, not in one block per piece, and plays every frame in
// order, both at the sink's rate and resampled.
TEST(Sink, LittlePiecesOfAStreamShareTheBlocksOfItsHistory) {
    for (uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        test_sink t("little", s16_stereo_48k);
        const tu_sample_spec ss = {TU_SAMPLE_S16NE, rate, 2};
        const std::vector<int16_t> data = ramp(40000);
        test_input in(t.sink, ss, bytes_of(data), false);

        for (int k = 0; k < 2000; k++) {
            t.render(64);  // 16 frames
            t.play(64);
        }
        // 64 KiB of history in pieces of 64 bytes: about 1,000 blocks if each were kept alone.
        EXPECT_LE(tu_memblockq_get_nblocks(in.i->thread_info.render_memblockq), 4u);

        const std::vector<int16_t> heard = t.samples<int16_t>();
        if (rate == 48000)
            EXPECT_EQ(heard, std::vector<int16_t>(data.begin(), data.begin() + (ptrdiff_t) heard.size()));
        else {
            // The resampled ramp rises steadily: nothing skipped or repeated between pieces.
            size_t bad = 0;
            for (size_t f = 200; f < heard.size() / 2; f++)
                if (heard[2 * f] - heard[2 * f - 2] < 0 || heard[2 * f] - heard[2 * f - 2] > 2)
                    bad++;
            EXPECT_EQ(bad, 0u);
        }
    }
}

TEST(Sink, AMovedStreamContinuesWithoutGapOrRepeat) {
    test_sink a("a", s16_stereo_48k);
    test_sink b("b", s16_stereo_48k, nullptr, 64 * 1024, a.c, a.mainloop);
    std::vector<int16_t> data = ramp(20000);
    test_input in(a.sink, s16_stereo_48k, bytes_of(data), false);

    event_log hooks;
    auto record = [](void *, void *, void *u) {
        static_cast<event_log *>(u)->entries.push_back("hook");
        return TU_HOOK_OK;
    };
    tu_hook_slot *start = tu_hook_connect(&a.c->hooks[TU_CORE_HOOK_SINK_INPUT_MOVE_START], 0, record, &hooks);

    // The device of a has played 2000 of the 4000 bytes it got.
    a.render(4000);
    a.play(2000);
    ASSERT_EQ(tu_sink_input_move_to(in.i, b.sink, true), 0);
    EXPECT_EQ(in.i->sink, b.sink);
    EXPECT_TRUE(in.i->save_sink);
    EXPECT_EQ(hooks.entries.size(), 1u);
    EXPECT_EQ(a.sink->state, TU_SINK_IDLE);
    EXPECT_EQ(b.sink->state, TU_SINK_RUNNING);

    // a takes back the 2000 bytes it had not played; b plays them, then the rest.
    a.render(4000);
    b.render(8000);
    EXPECT_EQ(a.rewinds, std::vector<size_t>{2000});
    EXPECT_EQ(a.samples<int16_t>(0, 2000), std::vector<int16_t>(data.begin(), data.begin() + 1000));
    EXPECT_EQ(a.samples<int16_t>(2000), std::vector<int16_t>(2000, 0));
    EXPECT_EQ(b.samples<int16_t>(), std::vector<int16_t>(data.begin() + 1000, data.begin() + 5000));

    // Moving to where it is does nothing; a stream that may not move stays.
    EXPECT_EQ(tu_sink_input_move_to(in.i, b.sink, false), 0);
    EXPECT_EQ(hooks.entries.size(), 1u);
    in.i->flags = static_cast<tu_sink_input_flags_t>(in.i->flags | TU_SINK_INPUT_DONT_MOVE);
    EXPECT_EQ(tu_sink_input_move_to(in.i, a.sink, false), -TU_ERR_NOTSUPPORTED);
    EXPECT_EQ(in.i->sink, b.sink);
    tu_hook_slot_free(start);
}

// A stream that ran dry has silence made up for it at the end of what the device holds: a move
// gives back only the stream's own audio that was not played, not that silence as well, or the
// stream would go back too far and its new sink would play again what the old one played.
TEST(Sink, AMoveAfterTheStreamRanDryGivesBackOnlyItsOwnAudio) {
    test_sink a("a", s16_stereo_48k);
    test_sink b("b", s16_stereo_48k, nullptr, 64 * 1024, a.c, a.mainloop);
    std::vector<int16_t> data = ramp(1000);
    test_input in(a.sink, s16_stereo_48k, bytes_of(data), false);

    a.render(8000);  // the 1000 frames, then 1000 frames of silence
    a.play(2000);    // 500 frames played
    ASSERT_EQ(tu_sink_input_move_to(in.i, b.sink, false), 0);
    a.render(0);
    b.render(4000);

    EXPECT_EQ(a.rewinds, std::vector<size_t>{6000});
    EXPECT_EQ(in.rewound, 2000u);
    EXPECT_EQ(a.samples<int16_t>(), std::vector<int16_t>(data.begin(), data.begin() + 1000));
    std::vector<int16_t> want(data.begin() + 1000, data.end());
    want.resize(2000, 0);
    EXPECT_EQ(b.samples<int16_t>(), want);
}

// A device keeps playing after a move until its thread runs again. The stream must go back by what
// the device really took back, not by what it held when the move was asked for: the device takes
// it back at once, so that nothing it plays meanwhile is heard again on the new sink.
TEST(Sink, AMoveTakesBackExactlyWhatTheStreamGetsBack) {
    test_sink a("a", s16_stereo_48k);
    test_sink b("b", s16_stereo_48k, nullptr, 64 * 1024, a.c, a.mainloop);
    std::vector<int16_t> data = ramp(4000);
    test_input in(a.sink, s16_stereo_48k, bytes_of(data), false);

    a.render(8000);  // frames 0 to 1999
    a.play(2000);
    ASSERT_EQ(tu_sink_input_move_to(in.i, b.sink, false), 0);
    a.play(std::min<size_t>(2000, a.buffer.size() - a.played));  // the device went on playing
    a.render(0);
    b.render(8000);

    const std::vector<int16_t> heard_a = a.samples<int16_t>(0, a.played);
    std::vector<int16_t> heard = heard_a;
    const std::vector<int16_t> heard_b = b.samples<int16_t>();
    heard.insert(heard.end(), heard_b.begin(), heard_b.end());
    EXPECT_EQ(heard, std::vector<int16_t>(data.begin(), data.begin() + (ptrdiff_t) heard.size()))
        << "each frame once, in order";
}

// The same for a corked stream: the cork took its audio back, and what the sink renders for it
// since is silence that a move must not give back to it.
TEST(Sink, AMoveOfACorkedStreamGivesBackNothingOfItsSilence) {
    test_sink a("a", s16_stereo_48k);
    test_sink b("b", s16_stereo_48k, nullptr, 64 * 1024, a.c, a.mainloop);
    std::vector<int16_t> data = ramp(2000);
    test_input in(a.sink, s16_stereo_48k, bytes_of(data), false);

    a.render(4000);  // frames 0 to 999
    a.play(2000);    // 500 of them played
    tu_sink_input_cork(in.i, true);
    a.render(4000);  // takes back frames 500 to 999 and renders silence for the corked stream
    a.play(2000);
    ASSERT_EQ(tu_sink_input_move_to(in.i, b.sink, false), 0);
    a.render(0);
    tu_sink_input_cork(in.i, false);
    b.render(4000);

    EXPECT_EQ(in.rewound, 2000u);  // the cork's, and nothing more
    EXPECT_EQ(a.samples<int16_t>(0, 2000), std::vector<int16_t>(data.begin(), data.begin() + 1000));
    EXPECT_EQ(b.samples<int16_t>(), std::vector<int16_t>(data.begin() + 1000, data.begin() + 3000));
}

// What the sink rendered for a corked stream is silence. The uncork takes it back and the stream
// plays from there; none of that silence stays in the stream's render queue, or a move would give
// it back to the stream as its own audio and the new sink would play again what the old one did.
TEST(Sink, AMoveAfterAnUncorkGivesBackOnlyTheStreamsAudio) {
    test_sink a("a", s16_stereo_48k);
    test_sink b("b", s16_stereo_48k, nullptr, 64 * 1024, a.c, a.mainloop);
    std::vector<int16_t> data = ramp(4000);
    test_input in(a.sink, s16_stereo_48k, bytes_of(data), false);

    a.render(4000);  // frames 0 to 999
    a.play(2000);
    tu_sink_input_cork(in.i, true);
    a.render(8000);  // takes back frames 500 to 999, then silence
    a.play(4000);
    tu_sink_input_cork(in.i, false);
    a.render(6000);  // takes back the silence not played, then frames 500 on
    a.play(3000);
    ASSERT_EQ(tu_sink_input_move_to(in.i, b.sink, false), 0);
    a.render(0);
    b.render(8000);

    std::vector<int16_t> heard;
    for (int16_t v : a.samples<int16_t>(0, a.played))
        if (v != 0)
            heard.push_back(v);
    for (int16_t v : b.samples<int16_t>())
        if (v != 0)
            heard.push_back(v);
    EXPECT_EQ(heard, std::vector<int16_t>(data.begin(), data.begin() + (ptrdiff_t) heard.size()))
        << "each frame once, in order";
    EXPECT_GE(heard.size(), 4000u);
}

// A suspended sink takes nothing back: a cork and an uncork meanwhile are settled on what the
// suspend gave back to the stream, and after the resume the stream goes on where it was heard to.
TEST(Sink, ACorkAndUncorkWhileSuspendedLoseNothing) {
    test_sink a("a", s16_stereo_48k);
    std::vector<int16_t> data = ramp(4000);
    test_input in(a.sink, s16_stereo_48k, bytes_of(data), false);

    a.render(8000);  // frames 0 to 1999
    a.play(2000);
    tu_sink_suspend(a.sink, true, TU_SUSPEND_USER);  // frames 500 to 1999 come back
    tu_sink_input_cork(in.i, true);
    tu_sink_input_cork(in.i, false);
    tu_sink_suspend(a.sink, false, TU_SUSPEND_USER);
    for (int k = 0; k < 8; k++) {
        a.render(2000);
        a.play(2000);
        tu_sink_input_set_mute(in.i, k % 2 == 0, false);  // a rewind now and then
        tu_sink_input_set_mute(in.i, false, false);
    }

    std::vector<int16_t> heard;
    for (int16_t v : a.samples<int16_t>(0, a.played))
        if (v != 0)
            heard.push_back(v);
    EXPECT_EQ(heard, std::vector<int16_t>(data.begin(), data.begin() + (ptrdiff_t) heard.size()))
        << "each frame once, in order";
    EXPECT_GE(heard.size(), 6000u);
}

TEST(Sink, MovingAllStreamsAndTheFailHookThatRehomesOne) {
    test_sink a("a", s16_stereo_48k);
    test_sink b("b", s16_stereo_48k, nullptr, 64 * 1024, a.c, a.mainloop);
    const tu_sample_spec other = {TU_SAMPLE_FLOAT32NE, 22050, 1};
    test_input x(a.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 40)), true);
    test_input y(a.sink, other, bytes_of(std::vector<float>(100, 0.5f)), true);
    tu_sink_input_cork(y.i, true);

    // A profile switch: everything leaves a, then lands on b.
    tu_queue *q = tu_sink_move_all_start(a.sink, nullptr);
    EXPECT_EQ(tu_sink_linked_by(a.sink), 0u);
    tu_sink_move_all_finish(b.sink, q, false);
    EXPECT_EQ(x.i->sink, b.sink);
    EXPECT_EQ(y.i->sink, b.sink);
    EXPECT_EQ(tu_sink_linked_by(b.sink), 2u);
    EXPECT_EQ(tu_sink_used_by(b.sink), 1u);
    b.render(400);
    EXPECT_EQ(b.samples<int16_t>(), std::vector<int16_t>(200, 40));

    // No sink takes them: the fail hook puts x back on a and leaves y to be killed.
    struct ctx {
        tu_sink *home;
        tu_sink_input *keep;
    } c = {a.sink, x.i};
    tu_hook_slot *fail = tu_hook_connect(
        &a.c->hooks[TU_CORE_HOOK_SINK_INPUT_MOVE_FAIL], 0,
        [](void *, void *data, void *u) {
            auto *cx = static_cast<ctx *>(u);
            auto *i = static_cast<tu_sink_input *>(data);
            if (i != cx->keep)
                return TU_HOOK_OK;
            return tu_sink_input_finish_move(i, cx->home, false) == 0 ? TU_HOOK_STOP : TU_HOOK_OK;
        },
        &c);
    q = tu_sink_move_all_start(b.sink, nullptr);
    tu_sink_move_all_fail(q);
    EXPECT_EQ(x.i->sink, a.sink);
    EXPECT_TRUE(y.killed_or_unlinked);
    EXPECT_EQ(tu_sink_linked_by(a.sink), 1u);
    EXPECT_EQ(tu_sink_linked_by(b.sink), 0u);
    tu_hook_slot_free(fail);
}

TEST(Sink, HooksOfADeviceAndAStreamFireInTheirLifeOrder) {
    tu_mainloop *m = tu_mainloop_new();
    tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
    std::vector<std::string> seen;
    std::vector<tu_hook_slot *> slots;
    struct named {
        tu_core_hook_t hook;
        const char *name;
    } const watched[] = {
        {TU_CORE_HOOK_SINK_NEW, "sink new"},
        {TU_CORE_HOOK_SINK_FIXATE, "sink fixate"},
        {TU_CORE_HOOK_SINK_PUT, "sink put"},
        {TU_CORE_HOOK_SINK_STATE_CHANGED, "sink state"},
        {TU_CORE_HOOK_SINK_UNLINK, "sink unlink"},
        {TU_CORE_HOOK_SINK_UNLINK_POST, "sink unlink post"},
        {TU_CORE_HOOK_SINK_INPUT_NEW, "input new"},
        {TU_CORE_HOOK_SINK_INPUT_FIXATE, "input fixate"},
        {TU_CORE_HOOK_SINK_INPUT_PUT, "input put"},
        {TU_CORE_HOOK_SINK_INPUT_STATE_CHANGED, "input state"},
        {TU_CORE_HOOK_SINK_INPUT_UNLINK, "input unlink"},
        {TU_CORE_HOOK_SINK_INPUT_UNLINK_POST, "input unlink post"},
    };
    struct entry {
        std::vector<std::string> *seen;
        const char *name;
    };
    std::vector<entry> entries;
    entries.reserve(TU_ELEMENTSOF(watched));
    for (const named &w : watched) {
        entries.push_back({&seen, w.name});
        slots.push_back(tu_hook_connect(
            &c->hooks[w.hook], 0,
            [](void *, void *, void *u) {
                auto *e = static_cast<entry *>(u);
                e->seen->push_back(e->name);
                return TU_HOOK_OK;
            },
            &entries.back()));
    }
    {
        test_sink t("hooks", s16_stereo_48k, nullptr, 65536, c, m);
        {
            test_input in(t.sink, s16_stereo_48k, bytes_of(constant_s16(10, 2, 1)), true);
            tu_sink_input_cork(in.i, true);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "sink new", "sink fixate", "sink state", "sink put",                // creation
                        "input new", "input fixate", "input put", "sink state",             // a stream
                        "input state", "sink state",                                        // corked
                        "input unlink", "input unlink post",                                // gone
                        "sink unlink", "sink unlink post"}));
    for (tu_hook_slot *s : slots)
        tu_hook_slot_free(s);
    for (int k = 0; k < 4; k++)
        tu_mainloop_iterate(m, 0, nullptr);
    tu_object_unref(&c->parent.parent);
    tu_mainloop_free(m);
}

TEST(Sink, TheMonitorCapturesExactlyWhatTheSinkRendered) {
    const size_t max_rewind = 8192;
    test_sink t("monitored", s16_stereo_48k, nullptr, max_rewind);
    std::vector<int16_t> data = ramp(40000);
    test_input in(t.sink, s16_stereo_48k, bytes_of(data), false);
    tu_test::test_output rec(t.sink->monitor_source);
    ASSERT_NE(rec.o, nullptr);
    EXPECT_EQ(t.sink->monitor_source->state, TU_SOURCE_RUNNING);

    // Rendered, partly played, then changed: the monitor must not keep what the device took back.
    t.render(8192);
    t.play(6000);
    tu_cvolume v;
    tu_sink_input_set_volume(in.i, tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2), false, false);
    for (int k = 0; k < 6; k++) {
        t.render(4096);
        t.play(t.buffer.size() - t.played);
    }
    ASSERT_EQ(t.rewinds, std::vector<size_t>{2192});

    // Everything but what the device could still take back has reached the record stream.
    ASSERT_EQ(rec.got.size(), t.buffer.size() - max_rewind);
    EXPECT_TRUE(std::equal(rec.got.begin(), rec.got.end(), t.buffer.begin()));
    EXPECT_EQ(rec.rewound, 0u);
    // And the change is in it, at the first byte the device had not played.
    std::vector<int16_t> got = rec.samples<int16_t>();
    EXPECT_EQ(got[2999], data[2999]);
    EXPECT_NE(got[3000], data[3000]);
}

TEST(Sink, ARecordStreamOnOneInputGetsItAloneAtItsVolume) {
    test_sink t("direct", s16_stereo_48k);
    test_input a(t.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 1000)), true);
    test_input b(t.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 200)), true);
    tu_cvolume v;
    tu_sink_input_set_volume(a.i, tu_cvolume_set(&v, 2, TU_VOLUME_MUTED), false, false);

    tu_test::test_output only_b(t.sink->monitor_source, nullptr, b.i);
    ASSERT_NE(only_b.o, nullptr);
    t.render(4000);
    EXPECT_EQ(only_b.samples<int16_t>(), std::vector<int16_t>(2000, 200));

    // Only the monitor of the input's own sink can record it.
    test_sink other("other", s16_stereo_48k, nullptr, 65536, t.c, t.mainloop);
    int r = 0;
    tu_test::test_output refused(other.sink->monitor_source, nullptr, b.i, &r);
    EXPECT_EQ(refused.o, nullptr);
    EXPECT_EQ(r, -TU_ERR_INVALID);
}

TEST(Sink, FlatVolumeFollowsTheLoudestStreamAndScalesThemAll) {
    test_sink t("flat", s16_stereo_48k);
    ASSERT_TRUE(t.sink->flags & TU_SINK_FLAT_VOLUME);
    test_input a(t.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 8000)), true);
    test_input b(t.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 4000)), true);

    auto volume = [](tu_volume_t x) {
        tu_cvolume v;
        return *tu_cvolume_set(&v, 2, x);
    };
    const tu_volume_t half = TU_VOLUME_NORM / 2, low = TU_VOLUME_NORM * 3 / 10;

    struct step {
        const char *what;
        std::function<void()> change;
        tu_volume_t real, reference, a_abs, b_abs;
    } steps[] = {
        {"b at half", [&] { auto v = volume(half); tu_sink_input_set_volume(b.i, &v, true, true); },
         TU_VOLUME_NORM, TU_VOLUME_NORM, TU_VOLUME_NORM, half},
        // The device follows the loudest stream down; the reference stays.
        {"a low", [&] { auto v = volume(low); tu_sink_input_set_volume(a.i, &v, true, true); },
         half, TU_VOLUME_NORM, low, half},
        // The user halves the sink: both streams keep their share of it.
        {"sink half", [&] { auto v = volume(half); tu_sink_set_volume(t.sink, &v, true, true); },
         tu_sw_volume_multiply(half, half), half, tu_sw_volume_multiply(low, half), tu_sw_volume_multiply(half, half)},
        // A stream louder than the sink takes the reference up with it.
        {"b loud", [&] { auto v = volume(TU_VOLUME_NORM); tu_sink_input_set_volume(b.i, &v, true, true); },
         TU_VOLUME_NORM, TU_VOLUME_NORM, tu_sw_volume_multiply(low, half), TU_VOLUME_NORM},
    };

    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        EXPECT_NEAR(t.sink->real_volume.values[0], st.real, 1);
        EXPECT_NEAR(t.sink->reference_volume.values[0], st.reference, 1);
        EXPECT_NEAR(a.i->volume.values[0], st.a_abs, 1);
        EXPECT_NEAR(b.i->volume.values[1], st.b_abs, 1);

        t.render(400);
        t.play(400);
        const double want = 8000 * tu_sw_volume_to_linear(st.a_abs) + 4000 * tu_sw_volume_to_linear(st.b_abs);
        std::vector<int16_t> s = t.samples<int16_t>(t.buffer.size() - 400);
        EXPECT_NEAR(s.front(), want, 8);
        EXPECT_NEAR(s.back(), want, 8);
    }

    // Relative to the sink, a stream's volume is its share of the reference.
    tu_cvolume rel;
    tu_sink_input_get_volume(a.i, &rel, false);
    EXPECT_NEAR(rel.values[0], tu_sw_volume_divide(a.i->volume.values[0], t.sink->reference_volume.values[0]), 1);
}

TEST(Sink, RecordStreamsResampleTheMonitorAndGoWithTheirSink) {
    auto t = std::make_unique<test_sink>("resampled", s16_stereo_48k, nullptr, 0);
    test_input in(t->sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 16384)), true);
    const tu_sample_spec mono_f32_24k = {TU_SAMPLE_FLOAT32NE, 24000, 1};
    tu_test::test_output rec(t->sink->monitor_source, &mono_f32_24k);
    ASSERT_NE(rec.o, nullptr);
    EXPECT_NE(rec.o->actual_resample_method, TU_RESAMPLER_INVALID);

    // Without a rewind window every block goes straight on, converted: half the frames, both
    // channels summed into one at unity (the remix rule for a mono output), each 16384 / 32767.
    t->render(48000);
    std::vector<float> got = rec.samples<float>();
    EXPECT_NEAR((double) got.size(), 6000.0, 64.0);
    for (size_t k = got.size() / 2; k < got.size(); k++)
        ASSERT_NEAR(got[k], 2 * 16384 / 32767.0, 0.01) << k;

    // The sink goes, and with it its monitor: the record stream is killed first.
    t.reset();
    EXPECT_EQ(rec.o, nullptr);
}

TEST(Sink, DeferredHardwareVolumeIsWrittenWhenItsAudioIsHeard) {
    test_sink t("deferred", s16_stereo_48k);
    test_input in(t.sink, s16_stereo_48k, bytes_of(constant_s16(100, 2, 6000)), true);

    // The hardware takes any volume whole: nothing is left for software.
    static std::vector<tu_volume_t> written;
    written.clear();
    tu_sink_set_set_volume_callback(t.sink, [](tu_sink *) {});
    tu_sink_set_write_volume_callback(t.sink, [](tu_sink *s) {
        written.push_back(s->thread_info.current_hw_volume.values[0]);
    });
    EXPECT_TRUE(t.sink->flags & TU_SINK_DEFERRED_VOLUME);
    EXPECT_TRUE(t.sink->flags & TU_SINK_HW_VOLUME_CTRL);

    // Nothing held by the device and no delays: due at once.
    tu_cvolume v;
    tu_sink_set_volume(t.sink, tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2), true, false);
    EXPECT_TRUE(t.apply_volume());
    EXPECT_EQ(written, std::vector<tu_volume_t>{TU_VOLUME_NORM / 2});
    EXPECT_EQ(t.usec_to_next_volume, 0u);
    // Software leaves the audio alone: the hardware does the work.
    t.render(400);
    EXPECT_EQ(t.samples<int16_t>(), std::vector<int16_t>(200, 6000));

    // Due half an hour from now: not yet, and the driver learns how long to sleep.
    t.sink->thread_info.volume_change_extra_delay = 1800 * 1000000;
    tu_sink_set_volume(t.sink, tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 4), true, false);
    EXPECT_FALSE(t.apply_volume());
    EXPECT_GT(t.usec_to_next_volume, 1500ull * 1000000);
    EXPECT_EQ(written.size(), 1u);

    // A suspension: nothing rendered will be heard any more, the pending volume goes at once.
    ASSERT_EQ(tu_sink_suspend(t.sink, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(written, (std::vector<tu_volume_t>{TU_VOLUME_NORM / 2, TU_VOLUME_NORM / 4}));
    EXPECT_FALSE(t.apply_volume());
    ASSERT_EQ(tu_sink_suspend(t.sink, false, TU_SUSPEND_USER), 0);
}

TEST(Sink, SuspensionKillsAndRefusesTheStreamsThatAskForIt) {
    test_sink t("suspend", s16_stereo_48k);
    auto one = bytes_of(constant_s16(100, 2, 700));

    test_input plain(t.sink, s16_stereo_48k, one, true);
    test_input killed(t.sink, s16_stereo_48k, one, true, TU_SINK_INPUT_KILL_ON_SUSPEND);
    ASSERT_NE(killed.i, nullptr);
    EXPECT_EQ(t.sink->state, TU_SINK_RUNNING);

    ASSERT_EQ(tu_sink_suspend(t.sink, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(t.sink->state, TU_SINK_SUSPENDED);
    EXPECT_EQ(t.sink->monitor_source->state, TU_SOURCE_SUSPENDED);
    EXPECT_TRUE(killed.killed_or_unlinked);
    EXPECT_NE(plain.i, nullptr);
    EXPECT_EQ(tu_sink_linked_by(t.sink), 1u);

    // A suspended device renders silence and consumes nothing.
    t.render(400);
    EXPECT_EQ(t.samples<int16_t>(), std::vector<int16_t>(200, 0));
    EXPECT_EQ(plain.pos, 0u);
    // The device plays that silence out: nothing of it is left to take back after the resume.
    t.play(400);

    for (unsigned flags : {TU_SINK_INPUT_NO_CREATE_ON_SUSPEND, TU_SINK_INPUT_KILL_ON_SUSPEND}) {
        int r = 0;
        test_input refused(t.sink, s16_stereo_48k, one, true, flags, nullptr, &r);
        EXPECT_EQ(refused.i, nullptr);
        EXPECT_EQ(r, -TU_ERR_BADSTATE);
    }

    ASSERT_EQ(tu_sink_suspend(t.sink, false, TU_SUSPEND_USER), 0);
    EXPECT_EQ(t.sink->state, TU_SINK_RUNNING);
    EXPECT_EQ(t.sink->monitor_source->state, TU_SOURCE_IDLE);
    test_input after(t.sink, s16_stereo_48k, one, true, TU_SINK_INPUT_NO_CREATE_ON_SUSPEND);
    EXPECT_NE(after.i, nullptr);
    t.render(400);
    EXPECT_EQ(t.samples<int16_t>(400), std::vector<int16_t>(200, 1400));
}

TEST(Sink, MonitorAndNamesAndCreationRecord) {
    tu_mainloop *m = tu_mainloop_new();
    tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
    {
        test_sink t("speakers", s16_stereo_48k, nullptr, 65536, c, m);
        ASSERT_NE(t.sink, nullptr);
        EXPECT_STREQ(t.sink->monitor_source->name, "speakers.monitor");
        EXPECT_EQ(t.sink->monitor_source->monitor_of, t.sink);
        EXPECT_STREQ(tu_proplist_gets(t.sink->monitor_source->proplist, TU_PROP_DEVICE_DESCRIPTION),
                     "Monitor of speakers");
        EXPECT_STREQ(t.sink->driver, "test_sink.h");
        EXPECT_EQ(tu_idxset_size(c->sinks), 1u);
        EXPECT_EQ(tu_idxset_size(c->sources), 1u);

        // The name is taken: with namereg_fail the creation fails and leaves nothing behind.
        tu_sink_new_data d;
        tu_sink_new_data_init(&d);
        tu_sink_new_data_set_name(&d, "speakers");
        d.namereg_fail = true;
        EXPECT_EQ(tu_sink_new(c, &d, TU_SINK_NOFLAGS), nullptr);
        tu_sink_new_data_done(&d);
        EXPECT_EQ(tu_idxset_size(c->sinks), 1u);

        // A hook refuses, another fixes the volume; a volume of a wrong channel count is refused.
        tu_hook_slot *veto = tu_hook_connect(
            &c->hooks[TU_CORE_HOOK_SINK_NEW], 0,
            [](void *, void *data, void *) {
                auto *nd = static_cast<tu_sink_new_data *>(data);
                return tu_streq(nd->name, "vetoed") ? TU_HOOK_CANCEL : TU_HOOK_OK;
            },
            nullptr);
        for (const char *name : {"vetoed", "bad-volume"}) {
            tu_sink_new_data_init(&d);
            tu_sink_new_data_set_name(&d, name);
            tu_cvolume v;
            tu_sink_new_data_set_volume(&d, tu_cvolume_set(&v, 5, TU_VOLUME_NORM));
            EXPECT_EQ(tu_sink_new(c, &d, TU_SINK_NOFLAGS), nullptr) << name;
            tu_sink_new_data_done(&d);
        }
        tu_hook_slot_free(veto);
        EXPECT_EQ(tu_idxset_size(c->sinks), 1u);
        EXPECT_EQ(tu_namereg_get(c, "vetoed", TU_NAMEREG_SINK), nullptr);
    }
    EXPECT_TRUE(tu_idxset_isempty(c->sinks));
    EXPECT_TRUE(tu_idxset_isempty(c->sources));
    for (int k = 0; k < 4; k++)
        tu_mainloop_iterate(m, 0, nullptr);
    tu_object_unref(&c->parent.parent);
    tu_mainloop_free(m);
}

} // namespace
