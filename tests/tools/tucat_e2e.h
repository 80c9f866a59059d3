#ifndef TU_TESTS_TOOLS_TUCAT_E2E_H
#define TU_TESTS_TOOLS_TUCAT_E2E_H

// Shared by the end-to-end tests of tucat, tususpender and tuctl's sample actions: one real
// daemon in a sandbox with the clocked file sink "out" (stereo S16LE at 44100 Hz, writing what it
// renders to a file) and the native UNIX listener; the tools run as separate programs in the same
// environment; sound files are generated with libsndfile.
//
// Every wait is bounded only against a hang; nothing asserts how fast anything happens.

#include <gtest/gtest.h>

#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sndfile.h>

#include "../common/runtime/child_process.h"
#include "../daemon/daemon_test_process.h"

namespace tu_tools_e2e {

using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::peer_command;
using tu_daemon_e2e::process;
using tu_daemon_e2e::sandbox;
using tu_test::read_file;

constexpr unsigned RATE = 44100;
constexpr unsigned CHANNELS = 2;
constexpr size_t FRAME_SIZE = 2 * CHANNELS;

inline std::string tool(const char *name) {
    return std::string(TU_TOOLS_DIR) + "/" + name;
}

// Interleaved stereo S16 samples of a tone that never holds a zero sample, so that its start and
// end show in the sink's output by the silence around it: left 9000 + 6000 sin, right -9000 -
// 4000 sin, at 440 Hz for a file of the given rate.
inline std::vector<int16_t> tone(size_t frames, unsigned rate = RATE) {
    std::vector<int16_t> s(frames * CHANNELS);
    for (size_t i = 0; i < frames; i++) {
        const double v = sin(2.0 * M_PI * 440.0 * (double) i / rate);
        s[2 * i] = (int16_t) (9000 + lround(6000 * v));
        s[2 * i + 1] = (int16_t) (-9000 - lround(4000 * v));
    }
    return s;
}

// Writes samples (interleaved, channels per frame) as 16-bit PCM in the given major format.
inline bool write_sound_file(const std::string &fn, int major, const std::vector<int16_t> &samples,
                             unsigned rate = RATE, unsigned channels = CHANNELS) {
    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    sfi.samplerate = (int) rate;
    sfi.channels = (int) channels;
    sfi.format = major | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(fn.c_str(), SFM_WRITE, &sfi);
    if (!sf)
        return false;
    const sf_count_t frames = (sf_count_t) (samples.size() / channels);
    const bool ok = sf_writef_short(sf, samples.data(), frames) == frames;
    return sf_close(sf) == 0 && ok;
}

// A sound file's information and its frames as S16.
struct sound_file {
    bool ok = false;
    SF_INFO info = {};
    std::vector<int16_t> samples;
};

inline sound_file read_sound_file(const std::string &fn) {
    sound_file r;
    SNDFILE *sf = sf_open(fn.c_str(), SFM_READ, &r.info);
    if (!sf)
        return r;
    r.samples.resize((size_t) r.info.frames * (size_t) r.info.channels);
    r.ok = sf_readf_short(sf, r.samples.data(), r.info.frames) == r.info.frames;
    sf_close(sf);
    return r;
}

// The stereo S16 samples of raw sink output.
inline std::vector<int16_t> samples_of(const std::string &raw) {
    std::vector<int16_t> s(raw.size() / 2);
    if (!s.empty())
        memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// The first frame at or after frame from whose samples are not all zero; npos when none.
inline size_t first_sound(const std::vector<int16_t> &s, size_t channels, size_t from) {
    for (size_t f = from; f < s.size() / channels; f++)
        for (size_t c = 0; c < channels; c++)
            if (s[f * channels + c] != 0)
                return f;
    return std::string::npos;
}

// Where want starts in have (both stereo), searching from frame from: the first frame that is not
// silence must begin an exact copy of want. npos when it does not.
inline size_t find_exact(const std::vector<int16_t> &have, const std::vector<int16_t> &want, size_t from = 0) {
    size_t f = first_sound(have, CHANNELS, from);
    if (f == std::string::npos || (f * CHANNELS + want.size()) > have.size())
        return std::string::npos;
    return memcmp(&have[f * CHANNELS], want.data(), want.size() * 2) == 0 ? f : std::string::npos;
}

// The sound in have (stereo, from its first sound on) checked against want, which holds no silent
// frame: every frame that is not silence must be the next frame of want. gaps lists the runs of
// silence found between sound (frame in have, length); fault says where the sound first left
// want, or that want did not finish; it is empty when have holds all of want in order, and then
// end is the frame of have after want's last.
struct played_check {
    size_t start = std::string::npos, end = std::string::npos;
    std::vector<std::pair<size_t, size_t>> gaps;
    std::string fault;
};

inline played_check check_played(const std::vector<int16_t> &have, const std::vector<int16_t> &want) {
    played_check c;
    const size_t have_frames = have.size() / CHANNELS, want_frames = want.size() / CHANNELS;
    c.start = first_sound(have, CHANNELS, 0);
    if (c.start == std::string::npos) {
        c.fault = "no sound at all";
        return c;
    }
    auto silent = [&](size_t f) { return have[f * CHANNELS] == 0 && have[f * CHANNELS + 1] == 0; };
    size_t next = 0; // the frame of want due
    for (size_t f = c.start; f < have_frames && next < want_frames; f++) {
        if (silent(f)) {
            size_t end = f;
            while (end < have_frames && silent(end))
                end++;
            if (end == have_frames)
                break;
            c.gaps.emplace_back(f, end - f);
            f = end - 1;
            continue;
        }
        if (memcmp(&have[f * CHANNELS], &want[next * CHANNELS], FRAME_SIZE) == 0) {
            if (++next == want_frames)
                c.end = f + 1;
            continue;
        }
        // Say where in want the sound went on: the nearest place within a second where 32 frames
        // of it match (the tone repeats, so a farther match says little).
        std::string where = "matches nothing within a second of it";
        const size_t run = 32;
        for (size_t d = 0; f + run <= have_frames && d <= RATE && where[0] == 'm'; d++)
            for (size_t w : {next + d, next - d})
                if (w <= next + d && w + run <= want_frames &&
                    memcmp(&have[f * CHANNELS], &want[w * CHANNELS], run * FRAME_SIZE) == 0) {
                    where = "goes on at frame " + std::to_string(w) + " of the file";
                    break;
                }
        c.fault = "at played frame " + std::to_string(f) + " the file's frame " + std::to_string(next) +
                  " was due; the sound " + where;
        return c;
    }
    if (next < want_frames)
        c.fault = "the sound ended after " + std::to_string(next) + " of the file's " +
                  std::to_string(want_frames) + " frames";
    return c;
}

struct result {
    int status;
    std::string out, err;
};

// The daemon and the tools around it.
class world {
public:
    // The sink is the file sink "out" unless another sink module is given (with its arguments).
    explicit world(const std::string &sink_module = "") {
        const std::string module_path = std::string(TU_TEST_MODULE_DIR) + ":" + TU_MODULE_BUILD_DIR;
        const std::string sink = !sink_module.empty() ? sink_module
                                                      : "module-test-file-sink file=" + rendered_path() +
                                                            " sink_name=out format=s16le rate=44100 channels=2";
        daemon_ = std::make_unique<process>(
            sb_, std::vector<std::string>{"-n", "--exit-idle-time=-1", "--log-level=info",
                                          "--log-target=file:" + sb_.path("daemon.log"), "-p", module_path, "-L",
                                          sink, "-L", "module-native-protocol-unix"});
        for (int i = 0; i < HANG_GUARD_MS / 10 && access((sb_.runtime() + "/native").c_str(), F_OK) < 0; i++) {
            if (!daemon_alive())
                break;
            usleep(10000);
        }
        ready_ = access((sb_.runtime() + "/native").c_str(), F_OK) == 0;
    }

    bool ready() const { return ready_; }
    const sandbox &sb() const { return sb_; }
    std::string path(const std::string &name) const { return sb_.path(name); }
    std::string rendered_path() const { return sb_.path("rendered.raw"); }
    std::string daemon_log() const { return read_file(sb_.path("daemon.log")); }
    bool daemon_alive() const { return kill(daemon_->pid(), 0) == 0; }

    // Runs a program (its path first) to its end.
    result run(const std::vector<std::string> &argv, const std::optional<std::string> &input = std::nullopt) const {
        process p(sb_, peer_command{argv}, input);
        int status = p.finish();
        return {status, p.out(), p.err()};
    }

    result tuctl(std::vector<std::string> args) const {
        args.insert(args.begin(), TU_TUCTL_BINARY);
        return run(args);
    }

    // Starts a program that the test ends itself.
    std::unique_ptr<process> start(const std::vector<std::string> &argv) const {
        return std::make_unique<process>(sb_, peer_command{argv});
    }

    // The size in bytes of the sink's output so far.
    size_t rendered_size() const {
        std::string s = read_file(rendered_path());
        return s == "<missing>" ? 0 : s.size();
    }

    // The sink's output once it holds more than size bytes.
    std::string rendered_past(size_t size) const {
        for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
            std::string s = read_file(rendered_path());
            if (s != "<missing>" && s.size() > size)
                return s;
            usleep(10000);
        }
        ADD_FAILURE() << "the sink's output does not grow past " << size << " bytes";
        return read_file(rendered_path());
    }

    // The sink's output (stereo samples) once it holds a sound that starts at or after byte
    // offset before and the given number of frames from that start on.
    std::vector<int16_t> rendered_sound(size_t before, size_t frames) const {
        for (size_t size = before;;) {
            std::vector<int16_t> have = samples_of(rendered_past(size));
            const size_t start = first_sound(have, CHANNELS, before / FRAME_SIZE);
            if (start != std::string::npos && have.size() / CHANNELS >= start + frames)
                return have;
            if (have.size() * 2 <= size)
                return have; // rendered_past() has failed the test
            size = have.size() * 2;
        }
    }

    // Polls `tuctl list <type> short` until pred(its output) holds; false when it never does.
    template <typename F>
    bool wait_listing(const char *type, F &&pred) const {
        std::string last;
        for (int i = 0; i < HANG_GUARD_MS / 20; i++) {
            result r = tuctl({"list", type, "short"});
            if (r.status == 0 && pred(r.out))
                return true;
            last = r.out + r.err;
            usleep(20000);
        }
        ADD_FAILURE() << "listing of " << type << " never as expected; last:\n" << last;
        return false;
    }

private:
    sandbox sb_;
    std::unique_ptr<process> daemon_;
    bool ready_ = false;
};

} // namespace tu_tools_e2e

#endif
