// The blocking interface end to end: the real daemon from the build tree in a sandbox, with the
// clocked file sink as its only sink and the native UNIX listener; this test process is the
// client, its environment pointed at the sandbox. What a handle plays is compared with what the
// sink wrote, and what a record handle reads from the sink's monitor with both.
//
// Every wait is bounded only against a hang; nothing here asserts how fast anything happens.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tunra/def.h>
#include <tunra/simple.h>

#include "../daemon/e2e_audio.h"

namespace {

using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::is_silent;
using tu_daemon_e2e::process;
using tu_daemon_e2e::read_grown_past;
using tu_daemon_e2e::sandbox;
using tu_daemon_e2e::sound_start;
using tu_test::read_file;

const std::string module_path = std::string(TU_TEST_MODULE_DIR) + ":" + TU_MODULE_BUILD_DIR;

// The sink renders in the stream's own sample spec, so what it writes is the input itself.
constexpr unsigned RATE = 44100;
constexpr unsigned CHANNELS = 2;
constexpr size_t FRAME_SIZE = 2 * CHANNELS;
constexpr tu_sample_spec SPEC = {TU_SAMPLE_S16LE, RATE, CHANNELS};

std::string tone(size_t frames) {
    return tu_daemon_e2e::s16_stereo_tone(frames, RATE, 440.0, 9000, 6000, 9000, 4000);
}

struct simple_deleter {
    void operator()(tu_simple *s) const { tu_simple_free(s); }
};
using simple_ptr = std::unique_ptr<tu_simple, simple_deleter>;

// A daemon in a sandbox with the file sink "out" and the native UNIX listener, and this process's
// environment pointed at the sandbox, so that the default server is that daemon and the cookie is
// the one it made. The environment is restored afterwards.
class SimpleE2E : public testing::Test {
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
        // The test's own daemon or nothing: never start another one.
        tu_test::write_file(sb.client_conf(), "autospawn = no\n");

        daemon = std::make_unique<process>(
            sb, std::vector<std::string>{"-n", "--log-level=info", "--exit-idle-time=-1", "-p", module_path, "-L",
                                         "module-test-file-sink file=" + rendered() +
                                             " sink_name=out format=s16le rate=" + std::to_string(RATE) +
                                             " channels=" + std::to_string(CHANNELS),
                                         "-L", "module-native-protocol-unix"});
        ASSERT_TRUE(daemon->wait_for("Daemon startup complete.")) << daemon->err();
    }

    void TearDown() override {
        daemon.reset();
        for (const auto &[k, v] : saved) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

    std::string rendered() const { return sb.path("rendered.raw"); }

    simple_ptr open(tu_stream_direction_t dir, const char *dev, const char *stream_name) {
        int error = -1;
        simple_ptr s(tu_simple_new(nullptr, "simple-e2e", dir, dev, stream_name, &SPEC, nullptr, nullptr, &error));
        EXPECT_TRUE(s) << "error " << error << "; daemon log:\n" << daemon->err();
        return s;
    }

    // Writes data in pieces of uneven (whole-frame) sizes.
    static void write_unevenly(tu_simple *s, const std::string &data) {
        static constexpr size_t frames[] = {1, 1000, 37, 4410, 3};
        size_t at = 0;
        for (size_t i = 0; at < data.size(); i++) {
            const size_t l = std::min(frames[i % std::size(frames)] * FRAME_SIZE, data.size() - at);
            int error = -1;
            ASSERT_EQ(tu_simple_write(s, data.data() + at, l, &error), 0) << "error " << error;
            at += l;
        }
    }

    sandbox sb;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::unique_ptr<process> daemon;
};

// A tone written in uneven pieces and drained is in the sink's output whole: silence before it,
// every frame in order, silence after it. The latency is known once timing has arrived.
TEST_F(SimpleE2E, PlayedToneComesOutOfTheSinkWhole) {
    const std::string input = tone(RATE / 2);
    {
        simple_ptr s = open(TU_STREAM_PLAYBACK, nullptr, "tone");
        ASSERT_TRUE(s);

        int error = -1;
        const tu_usec_t latency = tu_simple_get_latency(s.get(), &error);
        EXPECT_NE(latency, (tu_usec_t) -1) << "error " << error;

        write_unevenly(s.get(), input);
        ASSERT_EQ(tu_simple_drain(s.get(), &error), 0) << "error " << error;
    }

    // Drained means rendered: once the sink has written anything after the drain ended, the whole
    // tone is in the file, and what follows it is silence.
    const size_t drained_at = read_file(rendered()).size();
    const std::string out = read_grown_past(rendered(), drained_at + 4 * FRAME_SIZE);
    const size_t start = sound_start(out);
    ASSERT_NE(start, std::string::npos) << "nothing but silence was rendered";
    ASSERT_LE(start + input.size(), out.size()) << "the tone was not all played when the drain ended";
    EXPECT_TRUE(out.compare(start, input.size(), input) == 0) << "the rendered tone differs from the input";
    EXPECT_TRUE(is_silent(out, start + input.size(), out.size())) << "something follows the tone";
}

// A record handle on the sink's monitor reads back what a playback handle played, exactly, also
// when it reads in pieces smaller than a fragment (the rest stays for the next read) and larger
// than one (a read spans fragments).
TEST_F(SimpleE2E, RecordHandleOnTheMonitorReadsThePlayedToneBack) {
    const std::string input = tone(RATE / 2);

    simple_ptr rec = open(TU_STREAM_RECORD, "out.monitor", "monitor");
    ASSERT_TRUE(rec);
    {
        simple_ptr play = open(TU_STREAM_PLAYBACK, "out", "tone");
        ASSERT_TRUE(play);
        write_unevenly(play.get(), input);
        int error = -1;
        ASSERT_EQ(tu_simple_drain(play.get(), &error), 0) << "error " << error;
    }

    // Pieces of sizes that are not whole frames either; the largest spans several fragments.
    static constexpr size_t pieces[] = {1, 4, 3, 2 * RATE * FRAME_SIZE / 10 + 1, 999, 7};
    std::string got;
    size_t start = std::string::npos;
    // Ten seconds of silence before the tone means it was never recorded.
    const size_t limit = 10 * RATE * FRAME_SIZE + input.size();
    for (size_t i = 0; got.size() < limit; i++) {
        std::string piece(pieces[i % std::size(pieces)], '\0');
        int error = -1;
        ASSERT_EQ(tu_simple_read(rec.get(), piece.data(), piece.size(), &error), 0) << "error " << error;
        got += piece;
        if (start == std::string::npos)
            start = sound_start(got);
        if (start != std::string::npos && got.size() >= start + input.size() + 4 * FRAME_SIZE)
            break;
    }

    ASSERT_NE(start, std::string::npos) << "nothing but silence was recorded";
    ASSERT_GE(got.size(), start + input.size() + 4 * FRAME_SIZE);
    EXPECT_TRUE(got.compare(start, input.size(), input) == 0) << "the recorded tone differs from the played one";
    EXPECT_TRUE(is_silent(got, start + input.size(), got.size())) << "something follows the tone";
}

// Calls that do not fit the handle fail at once with their error and leave it working; a flush
// empties the buffer and the handle plays on.
TEST_F(SimpleE2E, CallsThatDoNotFitTheHandleFailAndLeaveItWorking) {
    simple_ptr play = open(TU_STREAM_PLAYBACK, nullptr, "play");
    simple_ptr rec = open(TU_STREAM_RECORD, "out.monitor", "rec");
    ASSERT_TRUE(play && rec);

    char buf[FRAME_SIZE * 16] = {1};
    const struct {
        const char *what;
        int (*call)(tu_simple *s, char *buf, int *error);
        tu_simple *s;
        int expected;
    } cases[] = {
        {"write on a record handle", [](tu_simple *s, char *b, int *e) { return tu_simple_write(s, b, 16, e); },
         rec.get(), TU_ERR_BADSTATE},
        {"drain on a record handle", [](tu_simple *s, char *, int *e) { return tu_simple_drain(s, e); }, rec.get(),
         TU_ERR_BADSTATE},
        {"flush on a record handle", [](tu_simple *s, char *, int *e) { return tu_simple_flush(s, e); }, rec.get(),
         TU_ERR_BADSTATE},
        {"read on a playback handle", [](tu_simple *s, char *b, int *e) { return tu_simple_read(s, b, 16, e); },
         play.get(), TU_ERR_BADSTATE},
        {"read of length 0", [](tu_simple *s, char *b, int *e) { return tu_simple_read(s, b, 0, e); }, rec.get(),
         TU_ERR_INVALID},
        {"read into null", [](tu_simple *s, char *, int *e) { return tu_simple_read(s, nullptr, 16, e); },
         rec.get(), TU_ERR_INVALID},
        {"write of length 0", [](tu_simple *s, char *b, int *e) { return tu_simple_write(s, b, 0, e); },
         play.get(), TU_ERR_INVALID},
        {"write from null", [](tu_simple *s, char *, int *e) { return tu_simple_write(s, nullptr, 16, e); },
         play.get(), TU_ERR_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int error = -1;
        EXPECT_EQ(c.call(c.s, buf, &error), -1);
        EXPECT_EQ(error, c.expected);
    }

    int error = -1;
    ASSERT_EQ(tu_simple_write(play.get(), buf, sizeof(buf), &error), 0) << "error " << error;
    EXPECT_EQ(tu_simple_flush(play.get(), &error), 0) << "error " << error;
    ASSERT_EQ(tu_simple_write(play.get(), buf, sizeof(buf), &error), 0) << "error " << error;
    EXPECT_EQ(tu_simple_drain(play.get(), &error), 0) << "error " << error;
    EXPECT_NE(tu_simple_get_latency(rec.get(), &error), (tu_usec_t) -1) << "error " << error;
    EXPECT_EQ(tu_simple_read(rec.get(), buf, sizeof(buf), &error), 0) << "error " << error;
}

// When the daemon goes away, a drain that waits for it fails with the connection's error, and the
// dead handle fails every later call with that error too.
TEST_F(SimpleE2E, DaemonGoneFailsTheDrainAndEveryLaterCall) {
    simple_ptr play = open(TU_STREAM_PLAYBACK, nullptr, "play");
    ASSERT_TRUE(play);

    daemon->signal(SIGKILL);
    daemon->finish();

    int error = -1;
    EXPECT_EQ(tu_simple_drain(play.get(), &error), -1);
    EXPECT_EQ(error, TU_ERR_CONNECTIONTERMINATED);

    const std::string data = tone(100);
    error = -1;
    EXPECT_EQ(tu_simple_write(play.get(), data.data(), data.size(), &error), -1);
    EXPECT_EQ(error, TU_ERR_CONNECTIONTERMINATED);
    error = -1;
    EXPECT_EQ(tu_simple_flush(play.get(), &error), -1);
    EXPECT_EQ(error, TU_ERR_CONNECTIONTERMINATED);
    error = -1;
    EXPECT_EQ(tu_simple_get_latency(play.get(), &error), (tu_usec_t) -1);
    EXPECT_EQ(error, TU_ERR_CONNECTIONTERMINATED);
}

}  // namespace
