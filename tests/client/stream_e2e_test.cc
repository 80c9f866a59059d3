// Streams end to end: the real daemon from the build tree in a sandbox with the clocked file sink
// "out" and the native UNIX listener; this process is the client on its own main loop. A sample
// uploaded through an upload stream and played from the cache comes out of the sink unchanged;
// a playback stream with timing updates and interpolation keeps a time that never goes back,
// corks, drains and ends.
//
// Every wait is bounded only against a hang; nothing here asserts how fast anything happens.

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include <tunra/context.h>
#include <tunra/introspect.h>
#include <tunra/mainloop.h>
#include <tunra/scache.h>
#include <tunra/stream.h>

#include "../daemon/e2e_audio.h"

namespace {

using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::process;
using tu_daemon_e2e::sandbox;
using tu_daemon_e2e::sound_start;
using tu_test::read_file;

const std::string module_path = std::string(TU_TEST_MODULE_DIR) + ":" + TU_MODULE_BUILD_DIR;

constexpr unsigned RATE = 44100;
constexpr unsigned CHANNELS = 2;
constexpr size_t FRAME_SIZE = 2 * CHANNELS;
constexpr tu_sample_spec SPEC = {TU_SAMPLE_S16LE, RATE, CHANNELS};

// A stereo tone without a zero sample, so that it stands out of the silence around it.
std::string tone(size_t frames) {
    return tu_daemon_e2e::s16_stereo_tone(frames, RATE, 330.0, 7000, 5000, 7000, 3000);
}

// The test's main loop, iterated until a condition holds or the hang guard runs out.
struct loop {
    tu_mainloop *m = tu_mainloop_new();
    tu_mainloop_api *api = tu_mainloop_get_api(m);
    loop() = default;
    loop(const loop &) = delete;
    loop &operator=(const loop &) = delete;
    ~loop() { tu_mainloop_free(m); }

    bool run_until(const std::function<bool()> &done) {
        const time_t end = time(nullptr) + HANG_GUARD_MS / 1000;
        while (!done()) {
            if (time(nullptr) > end || tu_mainloop_prepare(m, 50) < 0 || tu_mainloop_poll(m) < 0 ||
                tu_mainloop_dispatch(m) < 0)
                return false;
        }
        return true;
    }
};

class StreamE2E : public testing::Test {
protected:
    void SetUp() override {
        for (const std::string &kv : sb.environment({})) {
            const std::string k = kv.substr(0, kv.find('='));
            if (k == "PATH" || k == "LD_BIND_NOW" || k.find("SAN_OPTIONS") != std::string::npos)
                continue;
            const char *old = getenv(k.c_str());
            saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(k.c_str(), kv.substr(k.size() + 1).c_str(), 1);
        }
        tu_test::write_file(sb.client_conf(), "autospawn = no\n");

        daemon = std::make_unique<process>(
            sb, std::vector<std::string>{"-n", "--log-level=info", "--exit-idle-time=-1", "-p", module_path, "-L",
                                         "module-test-file-sink file=" + rendered() + " sink_name=out format=s16le rate=" +
                                             std::to_string(RATE) + " channels=" + std::to_string(CHANNELS),
                                         "-L", "module-null-sink sink_name=null format=s16le rate=48000",
                                         "-L", "module-native-protocol-unix"});
        ASSERT_TRUE(daemon->wait_for("Daemon startup complete.")) << daemon->err();

        c = tu_context_new(l.api, "stream-e2e");
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(tu_context_connect(c, nullptr, TU_CONTEXT_NOAUTOSPAWN, nullptr), 0);
        ASSERT_TRUE(until([&] { return !TU_CONTEXT_IS_GOOD(tu_context_get_state(c)) ||
                                        tu_context_get_state(c) == TU_CONTEXT_READY; }));
        ASSERT_EQ(tu_context_get_state(c), TU_CONTEXT_READY) << daemon->err();
    }

    void TearDown() override {
        if (c) {
            tu_context_disconnect(c);
            tu_context_unref(c);
        }
        daemon.reset();
        for (const auto &[k, v] : saved) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

    bool until(const std::function<bool()> &done) { return l.run_until(done); }

    std::string rendered() const { return sb.path("rendered.raw"); }

    // Waits until the sink has written the whole of data after silence; the rendered bytes from
    // the start of the sound on.
    std::string wait_rendered(const std::string &data) {
        std::string out;
        until([&] {
            out = read_file(rendered());
            const size_t start = out == "<missing>" ? std::string::npos : sound_start(out);
            return start != std::string::npos && out.size() >= start + data.size();
        });
        const size_t start = sound_start(out);
        return start == std::string::npos ? std::string() : out.substr(start, data.size());
    }

    static void success_cb(tu_context *, int success, void *userdata) { *static_cast<int *>(userdata) = success; }
    static void stream_success_cb(tu_stream *, int success, void *userdata) {
        *static_cast<int *>(userdata) = success;
    }

    sandbox sb;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::unique_ptr<process> daemon;
    loop l;
    tu_context *c = nullptr;
};

TEST_F(StreamE2E, UploadedSamplePlaysFromTheCache) {
    const std::string bell = tone(RATE / 10);

    tu_stream *s = tu_stream_new(c, "bell", &SPEC, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tu_stream_connect_upload(s, bell.size()), 0);
    ASSERT_TRUE(until([&] { return tu_stream_get_state(s) != TU_STREAM_CREATING; }));
    ASSERT_EQ(tu_stream_get_state(s), TU_STREAM_READY) << daemon->err();
    EXPECT_EQ(tu_stream_writable_size(s), bell.size());
    ASSERT_EQ(tu_stream_write(s, bell.data(), bell.size(), nullptr, 0, TU_SEEK_RELATIVE), 0);
    ASSERT_EQ(tu_stream_finish_upload(s), 0);
    ASSERT_TRUE(until([&] { return !TU_STREAM_IS_GOOD(tu_stream_get_state(s)); }));
    EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_TERMINATED) << tu_context_errno(c) << "\n" << daemon->err();
    tu_stream_unref(s);

    int played = -1;
    tu_operation *o = tu_context_play_sample(c, "bell", "out", TU_VOLUME_NORM, success_cb, &played);
    ASSERT_NE(o, nullptr);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] { return played != -1; }));
    EXPECT_EQ(played, 1) << tu_context_errno(c);
    EXPECT_TRUE(wait_rendered(bell) == bell) << "the played sample differs from the upload";

    // With properties the answer is the index of the stream that plays it.
    static uint32_t index;
    index = 0;
    tu_proplist *pl = tu_proplist_new();
    tu_proplist_sets(pl, "media.role", "event");
    o = tu_context_play_sample_with_proplist(c, "bell", "out", TU_VOLUME_INVALID, pl,
                                             [](tu_context *, uint32_t idx, void *) { index = idx; }, nullptr);
    tu_proplist_free(pl);
    ASSERT_NE(o, nullptr);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] { return index != 0; }));
    EXPECT_NE(index, 0xFFFFFFFFu);

    int removed = -1;
    o = tu_context_remove_sample(c, "bell", success_cb, &removed);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] { return removed != -1; }));
    EXPECT_EQ(removed, 1);

    played = -1;
    o = tu_context_play_sample(c, "bell", "out", TU_VOLUME_NORM, success_cb, &played);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] { return played != -1; }));
    EXPECT_EQ(played, 0);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_NOENTITY);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
}

struct player {
    std::string data;
    size_t at = 0;
    int latency_updates = 0;
    tu_usec_t last_time = 0;
    bool time_went_back = false;

    static void write_cb(tu_stream *s, size_t n, void *userdata) {
        auto *p = static_cast<player *>(userdata);
        n = std::min(n, p->data.size() - p->at);
        if (n == 0)
            return;
        ASSERT_EQ(tu_stream_write(s, p->data.data() + p->at, n, nullptr, 0, TU_SEEK_RELATIVE), 0);
        p->at += n;
    }
    static void latency_cb(tu_stream *s, void *userdata) {
        auto *p = static_cast<player *>(userdata);
        p->latency_updates++;
        p->check_time(s);
    }
    void check_time(tu_stream *s) {
        tu_usec_t t;
        if (tu_stream_get_time(s, &t) < 0)
            return;
        if (t < last_time)
            time_went_back = true;
        last_time = t;
    }
};

// Timing arrives without being asked for; the interpolated time never goes back, also across a
// cork; the stream drains and ends.
TEST_F(StreamE2E, PlaybackWithTimingUpdatesCorksDrainsAndEnds) {
    player p;
    p.data = tone(RATE);
    tu_stream *s = tu_stream_new(c, "timed", &SPEC, nullptr);
    ASSERT_NE(s, nullptr);
    tu_stream_set_write_callback(s, player::write_cb, &p);
    tu_stream_set_latency_update_callback(s, player::latency_cb, &p);
    ASSERT_EQ(tu_stream_connect_playback(
                  s, "out", nullptr,
                  (tu_stream_flags_t) (TU_STREAM_INTERPOLATE_TIMING | TU_STREAM_AUTO_TIMING_UPDATE), nullptr, nullptr),
              0);
    ASSERT_TRUE(until([&] { return tu_stream_get_state(s) != TU_STREAM_CREATING; }));
    ASSERT_EQ(tu_stream_get_state(s), TU_STREAM_READY) << daemon->err();
    EXPECT_STREQ(tu_stream_get_device_name(s), "out");
    ASSERT_NE(tu_stream_get_buffer_attr(s), nullptr);

    ASSERT_TRUE(until([&] {
        p.check_time(s);
        return p.latency_updates >= 3;
    }));
    tu_usec_t latency;
    int negative;
    EXPECT_EQ(tu_stream_get_latency(s, &latency, &negative), 0);

    int corked = -1;
    tu_operation *o = tu_stream_cork(s, 1, stream_success_cb, &corked);
    ASSERT_NE(o, nullptr);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] { return corked != -1; }));
    EXPECT_EQ(corked, 1);
    const int before = p.latency_updates;
    ASSERT_TRUE(until([&] {
        p.check_time(s);
        return p.latency_updates >= before + 2;
    }));
    corked = -1;
    o = tu_stream_cork(s, 0, stream_success_cb, &corked);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] { return corked != -1; }));
    EXPECT_EQ(corked, 1);

    ASSERT_TRUE(until([&] {
        p.check_time(s);
        return p.at == p.data.size();
    }));
    int drained = -1;
    o = tu_stream_drain(s, stream_success_cb, &drained);
    ASSERT_NE(o, nullptr);
    tu_operation_unref(o);
    ASSERT_TRUE(until([&] {
        p.check_time(s);
        return drained != -1;
    }));
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(p.time_went_back);

    ASSERT_EQ(tu_stream_disconnect(s), 0);
    ASSERT_TRUE(until([&] { return tu_stream_get_state(s) != TU_STREAM_READY; }));
    EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_TERMINATED);
    tu_stream_unref(s);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
}

// A stream's device runs at the device's share of the latency the stream asks for, whether or not
// the client asks the server to adjust: a playback stream of 100 ms with requests of 10 ms makes
// the null sink run at 40 ms, and a record stream on its monitor with fragments of 100 ms at
// 50 ms (adjusting) or 100 ms. A playback stream that adjusts keeps the rest in its queue; one
// that does not keeps its whole target there. Otherwise an idle null sink runs at two seconds.
TEST_F(StreamE2E, TheDeviceRunsAtItsShareOfTheLatencyAskedFor) {
    // At 48 kHz a millisecond is a whole number of frames, and so the latencies below are exact.
    constexpr tu_sample_spec spec = {TU_SAMPLE_S16LE, 48000, CHANNELS};
    const uint32_t ms = (uint32_t) tu_usec_to_bytes(1000, &spec);
    struct {
        const char *what;
        bool record;
        tu_stream_flags_t flags;
        uint32_t queue_ms;         // playback: the tlength granted
        tu_usec_t sink_usec;       // the null sink's configured latency while the stream is there
    } cases[] = {
        {"playback, adjusting", false, TU_STREAM_ADJUST_LATENCY, 60, 40000},
        {"playback, not adjusting", false, TU_STREAM_NOFLAGS, 100, 40000},
        {"record, adjusting", true, TU_STREAM_ADJUST_LATENCY, 0, 50000},
        {"record, not adjusting", true, TU_STREAM_NOFLAGS, 0, 100000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        tu_buffer_attr a;
        a.maxlength = a.prebuf = UINT32_MAX;
        a.tlength = a.fragsize = 100 * ms;
        a.minreq = 10 * ms;
        tu_stream *s = tu_stream_new(c, "share", &spec, nullptr);
        ASSERT_NE(s, nullptr);
        const int connected = k.record ? tu_stream_connect_record(s, "null.monitor", &a, k.flags)
                                       : tu_stream_connect_playback(s, "null", &a, k.flags, nullptr, nullptr);
        ASSERT_EQ(connected, 0);
        ASSERT_TRUE(until([&] { return tu_stream_get_state(s) != TU_STREAM_CREATING; }));
        ASSERT_EQ(tu_stream_get_state(s), TU_STREAM_READY) << daemon->err();
        if (!k.record) {
            EXPECT_EQ(tu_stream_get_buffer_attr(s)->tlength, k.queue_ms * ms);
        }

        tu_usec_t configured = 0;
        bool answered = false;
        struct query {
            tu_usec_t *configured;
            bool *answered;
        } q{&configured, &answered};
        tu_operation *o = tu_context_get_sink_info_by_name(
            c, "null",
            [](tu_context *, const tu_sink_info *i, int eol, void *userdata) {
                auto *q = static_cast<query *>(userdata);
                if (i)
                    *q->configured = i->configured_latency;
                if (eol)
                    *q->answered = true;
            },
            &q);
        ASSERT_NE(o, nullptr);
        tu_operation_unref(o);
        ASSERT_TRUE(until([&] { return answered; }));
        EXPECT_EQ(configured, k.sink_usec);

        ASSERT_EQ(tu_stream_disconnect(s), 0);
        ASSERT_TRUE(until([&] { return tu_stream_get_state(s) != TU_STREAM_READY; }));
        tu_stream_unref(s);
    }
}

} // namespace
