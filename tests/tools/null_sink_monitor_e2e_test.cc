// Playback into the null sink heard through its monitor. With nobody asking for a latency the null
// sink renders two seconds ahead of its clock, so a player with default buffering runs dry at
// every render and the sink takes back the silence it made up once the player's data comes; the
// monitor records what the sink renders, and a recorder on it must get every frame once, in
// order. The players borrow their audio to the daemon in shared memory and may be gone (their
// segments with them) before the recorder is sent the last of it. At 192 kHz in four float
// channels two seconds are more than a stream's default queue holds, on both sides: the player's
// data comes in several pieces after each render, and a record fragment of the default length
// does not fit the record queue.

#include <fcntl.h>
#include <math.h>

#include <chrono>

#include "tucat_e2e.h"

namespace {

using namespace tu_tools_e2e;

// How frames carry their number k (from 1), never as silence, in a sink format.
struct numbering {
    const char *sink_args;    // format, rate and channels of the null sink
    const char *tucat_args[3];
    unsigned rate;
    size_t frame_size;
    void (*put)(uint8_t *frame, size_t k);
    size_t (*get)(const uint8_t *frame);  // 0 for silence
};

// S16 stereo: left (k & 0x3fff) + 1, right (k >> 14) + 1.
void put_s16(uint8_t *f, size_t k) {
    const int16_t s[2] = {(int16_t) ((k & 0x3fff) + 1), (int16_t) ((k >> 14) + 1)};
    memcpy(f, s, sizeof(s));
}
size_t get_s16(const uint8_t *f) {
    int16_t s[2];
    memcpy(s, f, sizeof(s));
    if (s[0] == 0 && s[1] == 0)
        return 0;
    return ((size_t) (s[1] - 1) << 14) | (size_t) (s[0] - 1);
}

// Float, four channels: k itself in the first (exact below 2^24), 1.0 in the others.
void put_f32(uint8_t *f, size_t k) {
    const float s[4] = {(float) k, 1.0f, 1.0f, 1.0f};
    memcpy(f, s, sizeof(s));
}
size_t get_f32(const uint8_t *f) {
    float s[4];
    memcpy(s, f, sizeof(s));
    return (size_t) s[0];
}

const numbering S16_STEREO = {"format=s16le rate=44100 channels=2",
                              {"--format=s16le", "--rate=44100", "--channels=2"},
                              44100,
                              4,
                              put_s16,
                              get_s16};
const numbering F32_4CH_192K = {"format=float32le rate=192000 channels=4",
                                {"--format=float32le", "--rate=192000", "--channels=4"},
                                192000,
                                16,
                                put_f32,
                                get_f32};

std::string numbered_frames(const numbering &n, size_t frames) {
    std::string s(frames * n.frame_size, '\0');
    for (size_t i = 0; i < frames; i++)
        n.put(reinterpret_cast<uint8_t *>(&s[i * n.frame_size]), i + 1);
    return s;
}

size_t number_at(const numbering &n, const std::string &s, size_t f) {
    return n.get(reinterpret_cast<const uint8_t *>(&s[f * n.frame_size]));
}

// The first frame at or after from that is not silence; npos when none.
size_t first_numbered(const numbering &n, const std::string &s, size_t from) {
    for (size_t f = from; f < s.size() / n.frame_size; f++)
        if (number_at(n, s, f) != 0)
            return f;
    return std::string::npos;
}

// Whether frame `last` has been recorded, looking at the frames from *checked on (and moving it on).
bool has_number(const numbering &n, const std::string &s, size_t last, size_t *checked) {
    for (; *checked < s.size() / n.frame_size; ++*checked)
        if (number_at(n, s, *checked) == last)
            return true;
    return false;
}

// Adds to got what the recorder has written since.
void read_recording(const world &w, std::string *got) {
    int fd = open(w.path("rec.raw").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[65536];
    ssize_t r;
    while ((r = pread(fd, buf, sizeof(buf), (off_t) got->size())) > 0)
        got->append(buf, (size_t) r);
    close(fd);
}

constexpr unsigned SECONDS = 5;

TEST(NullSinkMonitorE2e, RecorderGetsEveryPlayedFrameOnceInOrder) {
    struct player {
        const char *what;
        const numbering *n;
        bool wav;  // tuplay of a WAV file (written in blocks of a pool slot), else raw tucat
    };
    const player players[] = {
        {"tuplay of a WAV file, S16 stereo 44.1 kHz", &S16_STEREO, true},
        {"raw tucat, S16 stereo 44.1 kHz", &S16_STEREO, false},
        {"raw tucat, float 4 channels 192 kHz", &F32_4CH_192K, false},
    };

    for (const player &p : players) {
        SCOPED_TRACE(p.what);
        const numbering &n = *p.n;
        world w(std::string("module-null-sink sink_name=null ") + n.sink_args);
        ASSERT_TRUE(w.ready()) << w.daemon_log();

        const size_t frames = SECONDS * n.rate;
        const std::string audio = numbered_frames(n, frames);
        std::vector<std::string> play;
        if (p.wav) {
            std::vector<int16_t> samples(audio.size() / 2);
            memcpy(samples.data(), audio.data(), audio.size());
            ASSERT_TRUE(write_sound_file(w.path("numbered.wav"), SF_FORMAT_WAV, samples, n.rate));
            play = {tool("tuplay"), "-d", "null", w.path("numbered.wav")};
        } else {
            tu_test::write_file(w.path("numbered.raw"), audio, 0644);
            play = {tool("tucat"), "--raw", n.tucat_args[0], n.tucat_args[1], n.tucat_args[2], "-d", "null",
                    w.path("numbered.raw")};
        }

        // Both write files, so that neither waits on this program.
        auto rec = w.start({tool("tucat"), "-r", "--raw", n.tucat_args[0], n.tucat_args[1], n.tucat_args[2], "-d",
                            "null.monitor", w.path("rec.raw")});
        ASSERT_TRUE(w.wait_listing("source-outputs", [](const std::string &out) { return !out.empty(); }));

        result r = w.run(play);
        ASSERT_EQ(r.status, 0) << r.err;

        // The recorder lags the sink by what the sink may still take back and a record fragment.
        std::string got;
        size_t checked = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_GUARD_MS);
        while (!has_number(n, got, frames, &checked) && std::chrono::steady_clock::now() < give_up) {
            usleep(20000);
            read_recording(w, &got);
        }
        rec->signal(SIGTERM);
        EXPECT_EQ(rec->finish(), 0) << rec->err();
        read_recording(w, &got);

        const size_t start = first_numbered(n, got, 0);
        ASSERT_NE(start, std::string::npos) << "nothing was recorded";
        ASSERT_GE(got.size() / n.frame_size, start + frames) << "the recording ends early";
        size_t wrong = 0;
        for (size_t k = 0; k < frames && wrong == 0; k++)
            if (number_at(n, got, start + k) != k + 1)
                wrong = k + 1;
        EXPECT_EQ(wrong, 0u) << "recorded frame " << wrong << " carries " << number_at(n, got, start + wrong - 1)
                             << " (0: silence)";
        EXPECT_EQ(first_numbered(n, got, start + frames), std::string::npos) << "more sound after the last frame";
    }
}

// A stream with a volume of its own: under flat volume the sink takes the stream's volume while
// it plays and goes back to its own when the stream goes, taking back everything it rendered ahead
// to mix it again at that volume. The stream must stay until the device played its last frame, or
// that rewind loses the audio rendered ahead; and its drain must wait for that too, so that tucat
// ends no sooner than its audio has been played.
TEST(NullSinkMonitorE2e, AStreamWithAVolumeIsHeardWholeAndEndsWhenPlayed) {
    world w("module-null-sink sink_name=null format=float32le rate=48000 channels=4");
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    // Frame k (from 1) carries k in its first channel; at the volume 32768 (linear 1/8) the
    // recorder gets k / 8, exactly.
    constexpr unsigned rate = 48000;
    constexpr size_t frames = 2 * rate;
    constexpr float gain = 0.125f;
    std::string audio(frames * 16, '\0');
    for (size_t k = 0; k < frames; k++) {
        const float f[4] = {(float) (k + 1), 1.0f, 1.0f, 1.0f};
        memcpy(&audio[k * 16], f, sizeof(f));
    }
    tu_test::write_file(w.path("numbered.raw"), audio, 0644);
    auto number = [&](const std::string &got, size_t f) {
        float v;
        memcpy(&v, &got[f * 16], sizeof(v));
        return (size_t) lrintf(v / gain);
    };

    auto rec = w.start({tool("tucat"), "-r", "--raw", "--format=float32le", "--rate=48000", "--channels=4", "-d",
                        "null.monitor", w.path("rec.raw")});
    ASSERT_TRUE(w.wait_listing("source-outputs", [](const std::string &out) { return !out.empty(); }));

    const auto started = std::chrono::steady_clock::now();
    result r = w.run({tool("tucat"), "--raw", "--format=float32le", "--rate=48000", "--channels=4", "--volume=32768",
                      "-d", "null", w.path("numbered.raw")});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.status, 0) << r.err;
    // A lower bound only: a loaded machine makes it longer, never shorter.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1900)
        << "the drain was answered before the stream's audio was played";

    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_GUARD_MS);
    auto last_heard = [&] {
        for (size_t f = got.size() / 16; f-- > 0;)
            if (number(got, f) != 0)
                return number(got, f);
        return (size_t) 0;
    };
    // Wait for the last frame, or for two seconds of silence after whatever was heard last.
    size_t silent_since = 0;
    while (last_heard() < frames && std::chrono::steady_clock::now() < give_up) {
        usleep(20000);
        const size_t before = got.size();
        read_recording(w, &got);
        if (number(got, got.size() / 16 - 1) == 0 && got.size() > before)
            silent_since += (got.size() - before) / 16;
        else if (got.size() > before)
            silent_since = 0;
        if (last_heard() > 0 && silent_since > 2 * rate)
            break;
    }
    rec->signal(SIGTERM);
    EXPECT_EQ(rec->finish(), 0) << rec->err();
    read_recording(w, &got);

    size_t start = 0;
    while (start < got.size() / 16 && number(got, start) == 0)
        start++;
    ASSERT_LT(start, got.size() / 16) << "nothing was recorded";
    size_t wrong = 0;
    for (size_t k = 0; k < frames && wrong == 0; k++)
        if (start + k >= got.size() / 16 || number(got, start + k) != k + 1)
            wrong = k + 1;
    EXPECT_EQ(wrong, 0u) << "recorded frame " << wrong << " of " << frames << " carries "
                         << (start + wrong - 1 < got.size() / 16 ? number(got, start + wrong - 1) : 0)
                         << " (0: silence)";
}

} // namespace
