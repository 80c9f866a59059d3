// Playback into the null sink heard through its monitor. With nobody asking for a latency the null
// sink renders two seconds ahead of its clock, so a player with default buffering runs dry at
// every render and the sink takes back the silence it made up once the player's data comes; the
// monitor records what the sink renders, and a recorder on it must get every frame once, in
// order. The players borrow their audio to the daemon in shared memory and may be gone (their
// segments with them) before the recorder is sent the last of it.

#include "tucat_e2e.h"

namespace {

using namespace tu_tools_e2e;

// Frame k (from 1) carries k in its two samples, never zero: left (k & 0x3fff) + 1, right
// (k >> 14) + 1.
std::vector<int16_t> numbered_frames(size_t frames) {
    std::vector<int16_t> s(frames * CHANNELS);
    for (size_t i = 0; i < frames; i++) {
        const size_t k = i + 1;
        s[2 * i] = (int16_t) ((k & 0x3fff) + 1);
        s[2 * i + 1] = (int16_t) ((k >> 14) + 1);
    }
    return s;
}

// The number a recorded frame carries; 0 for silence.
size_t frame_number(const std::vector<int16_t> &s, size_t f) {
    if (s[2 * f] == 0 && s[2 * f + 1] == 0)
        return 0;
    return ((size_t) (s[2 * f + 1] - 1) << 14) | (size_t) (s[2 * f] - 1);
}

// Where frame `last` has been recorded; npos when not (yet).
size_t find_number(const std::vector<int16_t> &s, size_t last) {
    for (size_t f = 0; f < s.size() / CHANNELS; f++)
        if (frame_number(s, f) == last)
            return f;
    return std::string::npos;
}

constexpr size_t FRAMES = 5 * RATE;

TEST(NullSinkMonitorE2e, RecorderGetsEveryPlayedFrameOnceInOrder) {
    world w("module-null-sink sink_name=null format=s16le rate=44100 channels=2");
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    const std::vector<int16_t> frames = numbered_frames(FRAMES);
    ASSERT_TRUE(write_sound_file(w.path("numbered.wav"), SF_FORMAT_WAV, frames));
    const std::string raw(reinterpret_cast<const char *>(frames.data()), frames.size() * 2);

    struct player {
        const char *what;
        std::vector<std::string> argv;
        std::optional<std::string> input;
    };
    // tuplay writes the file in blocks of a pool slot; raw tucat in what it reads.
    const player players[] = {
        {"tuplay of a WAV file", {tool("tuplay"), "-d", "null", w.path("numbered.wav")}, std::nullopt},
        {"raw tucat from standard input",
         {tool("tucat"), "--raw", "--format=s16le", "--rate=44100", "--channels=2", "-d", "null"},
         raw},
    };

    for (const player &p : players) {
        SCOPED_TRACE(p.what);
        auto rec = w.start({tool("tucat"), "-r", "--raw", "--format=s16le", "--rate=44100", "--channels=2", "-d",
                            "null.monitor"});
        ASSERT_TRUE(w.wait_listing("source-outputs", [](const std::string &out) { return !out.empty(); }));

        result r = w.run(p.argv, p.input);
        ASSERT_EQ(r.status, 0) << r.err;

        // The recorder lags the sink by what the sink may still take back and a record fragment.
        auto last_recorded = [&](const std::string &out) {
            return find_number(samples_of(out), FRAMES) != std::string::npos;
        };
        EXPECT_TRUE(rec->read_out_until(last_recorded)) << rec->err();
        rec->signal(SIGTERM);
        rec->finish();

        const std::vector<int16_t> got = samples_of(rec->out());
        const size_t start = first_sound(got, CHANNELS, 0);
        ASSERT_NE(start, std::string::npos) << "nothing was recorded";
        ASSERT_GE(got.size() / CHANNELS, start + FRAMES) << "the recording ends early";
        size_t wrong = 0;
        for (size_t k = 0; k < FRAMES && wrong == 0; k++)
            if (frame_number(got, start + k) != k + 1)
                wrong = k + 1;
        EXPECT_EQ(wrong, 0u) << "recorded frame " << wrong << " carries "
                             << frame_number(got, start + wrong - 1) << " (0: silence)";
        EXPECT_EQ(first_sound(got, CHANNELS, start + FRAMES), std::string::npos)
            << "more sound after the last frame";
    }
}

} // namespace
