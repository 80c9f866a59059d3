// tucat end to end: the real tool under its program names against the real daemon, whose file
// sink writes what it renders. Sound files in several formats play sample for sample (a file at
// another rate within a stated tolerance), recordings from the sink's monitor hold what was
// played, a tool killed at any moment leaves no stream and no memory block behind, and the
// start-up refusals carry their messages and status.

#include <gtest/gtest.h>

#include <math.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sndfile.h>

#include "tucat_e2e.h"

namespace {

using tu_tools_e2e::CHANNELS;
using tu_tools_e2e::FRAME_SIZE;
using tu_tools_e2e::RATE;
using tu_tools_e2e::find_exact;
using tu_tools_e2e::first_sound;
using tu_tools_e2e::read_sound_file;
using tu_tools_e2e::result;
using tu_tools_e2e::samples_of;
using tu_tools_e2e::sound_file;
using tu_tools_e2e::tone;
using tu_tools_e2e::tool;
using tu_tools_e2e::world;
using tu_tools_e2e::write_sound_file;

constexpr size_t TONE_FRAMES = RATE / 2;

std::string raw_bytes(const std::vector<int16_t> &s) {
    return std::string(reinterpret_cast<const char *>(s.data()), s.size() * 2);
}

size_t count_lines(const std::string &s) {
    return (size_t) std::count(s.begin(), s.end(), '\n');
}

TEST(TucatE2e, PlaysFilesAndRawInputSampleForSample) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    const std::vector<int16_t> t = tone(TONE_FRAMES);
    ASSERT_TRUE(write_sound_file(w.path("tone.wav"), SF_FORMAT_WAV, t));
    ASSERT_TRUE(write_sound_file(w.path("tone.flac"), SF_FORMAT_FLAC, t));
    ASSERT_TRUE(write_sound_file(w.path("tone.au"), SF_FORMAT_AU, t));
    // Raw input through a pipe: short enough for the pipe's buffer.
    const std::vector<int16_t> short_tone = tone(8000);

    struct {
        std::vector<std::string> argv;
        bool raw_input;
        const char *err; // a text the tool's error output must hold, or null
    } cases[] = {
        {{tool("tucat"), "--file-format", "-d", "out", w.path("tone.wav")}, false, nullptr},
        {{tool("tucat"), "--file-format", "-d", "out", w.path("tone.flac")}, false, nullptr},
        {{tool("tucat"), "--file-format", "-d", "out", w.path("tone.au")}, false, nullptr},
        // The name picks file playback; a rate given is overwritten by the file's.
        {{tool("tuplay"), "--rate=8000", w.path("tone.flac")},
         false,
         "Warning: specified sample specification will be overwritten with specification from file."},
        {{tool("tucat"), "-d", "out"}, true, nullptr},
        // Input that ends inside a frame: the whole frames play, the piece is dropped.
        {{tool("tucat"), "-d", "out", "--client-name=odd"}, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv.back());
        const std::vector<int16_t> &want = c.raw_input ? short_tone : t;
        const size_t before = w.rendered_size();
        std::string input = raw_bytes(want);
        if (c.argv.back() == "--client-name=odd")
            input += '\x01';
        result r = c.raw_input ? w.run(c.argv, input) : w.run(c.argv);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }

        // The whole tone is in the sink's output, between silences.
        std::vector<int16_t> have = w.rendered_sound(before, want.size() / CHANNELS + 1);
        size_t at = find_exact(have, want, before / FRAME_SIZE);
        ASSERT_NE(at, std::string::npos) << "the tone is not in the sink's output unchanged";
        EXPECT_EQ(first_sound(have, CHANNELS, at + want.size() / CHANNELS), std::string::npos)
            << "something was played after the tone";
    }
    EXPECT_EQ(w.tuctl({"list", "sink-inputs", "short"}).out, "");
}

// A file at 48000 Hz into the 44100 Hz sink is resampled: after the resampler's start-up the
// sink's output follows the same tone to within 2.5% of its amplitude (150 of 6000) at the best
// whole-frame alignment, and lasts as long as the file.
TEST(TucatE2e, PlaysFileAtAnotherRateWithinTolerance) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    constexpr unsigned FILE_RATE = 48000;
    constexpr size_t FILE_FRAMES = FILE_RATE; // one second
    ASSERT_TRUE(write_sound_file(w.path("tone48k.wav"), SF_FORMAT_WAV, tone(FILE_FRAMES, FILE_RATE), FILE_RATE));

    const size_t before = w.rendered_size();
    result r = w.run({tool("tucat"), "--file-format", "-d", "out", w.path("tone48k.wav")});
    ASSERT_EQ(r.status, 0) << r.err;

    const size_t expected_frames = FILE_FRAMES * RATE / FILE_RATE;
    std::vector<int16_t> have = w.rendered_sound(before, expected_frames + expected_frames / 50);
    const size_t start = first_sound(have, CHANNELS, before / FRAME_SIZE);
    ASSERT_NE(start, std::string::npos);
    size_t end = start;
    for (size_t f = start; f < have.size() / CHANNELS; f++)
        if (have[f * 2] != 0 || have[f * 2 + 1] != 0)
            end = f + 1;
    const double length = (double) (end - start);
    EXPECT_NEAR(length, (double) expected_frames, expected_frames * 0.01);

    // The middle of the output against the tone at the sink's rate, at the best alignment.
    const size_t margin = 2000;
    ASSERT_GT(end - start, 2 * margin);
    double best = 1e9;
    for (int lag = -64; lag <= 64; lag++) {
        double worst = 0;
        for (size_t f = start + margin; f < end - margin; f++) {
            const double v = sin(2.0 * M_PI * 440.0 * ((double) (f - start) + lag) / RATE);
            worst = std::max(worst, fabs(have[f * 2] - (9000 + 6000 * v)));
            worst = std::max(worst, fabs(have[f * 2 + 1] - (-9000 - 4000 * v)));
            if (worst >= best)
                break;
        }
        best = std::min(best, worst);
    }
    EXPECT_LT(best, 150.0);
}

// Three recorders on the sink's monitor while a tone plays: a FLAC file (named by its extension),
// a six-channel WAV file (which needs the extensible format) and raw PCM into a file. The
// recorders end on SIGTERM, which closes their files properly.
TEST(TucatE2e, RecordsTheMonitorIntoFiles) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    const std::vector<int16_t> t = tone(TONE_FRAMES);
    ASSERT_TRUE(write_sound_file(w.path("tone.wav"), SF_FORMAT_WAV, t));

    auto flac = w.start({tool("turecord"), "--latency-msec=50", "-d", "out.monitor", w.path("rec.flac")});
    auto six = w.start({tool("turecord"), "--latency-msec=50", "--channels=6", "-d", "out.monitor",
                        w.path("six.wav")});
    auto raw = w.start({tool("turec"), "--latency-msec=50", "-d", "out.monitor", w.path("rec.raw")});
    ASSERT_TRUE(w.wait_listing("source-outputs", [](const std::string &out) { return count_lines(out) == 3; }));

    result r = w.run({tool("tuplay"), "-d", "out", w.path("tone.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The raw recording, the one that can be read while it grows, holds the tone and half a second
    // after it; then a second more of the sink's output, so the other two have theirs as well.
    for (size_t n = 0; n < (size_t) tu_tools_e2e::HANG_GUARD_MS / 10; n++) {
        std::vector<int16_t> rec = samples_of(tu_test::read_file(w.path("rec.raw")));
        const size_t at = find_exact(rec, t);
        if (at != std::string::npos && rec.size() / CHANNELS >= at + TONE_FRAMES + RATE / 2)
            break;
        usleep(10000);
    }
    w.rendered_past(w.rendered_size() + RATE * FRAME_SIZE);

    for (auto *p : {flac.get(), six.get(), raw.get()}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->finish(), 0) << p->err();
    }
    EXPECT_EQ(w.tuctl({"list", "source-outputs", "short"}).out, "");

    // FLAC: a valid stream that holds the tone unchanged.
    result check = w.run({"/usr/bin/flac", "-t", "-s", w.path("rec.flac")});
    EXPECT_EQ(check.status, 0) << check.err;
    sound_file f = read_sound_file(w.path("rec.flac"));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    EXPECT_EQ(f.info.channels, 2);
    EXPECT_EQ(f.info.samplerate, (int) RATE);
    EXPECT_NE(find_exact(f.samples, t), std::string::npos) << "the tone is not in the FLAC recording unchanged";

    // Raw: the same samples with no header.
    std::vector<int16_t> rr = samples_of(tu_test::read_file(w.path("rec.raw")));
    EXPECT_NE(find_exact(rr, t), std::string::npos) << "the tone is not in the raw recording unchanged";

    // Six channels: WAVEX, and the tone is in it (upmixed).
    sound_file s = read_sound_file(w.path("six.wav"));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    EXPECT_EQ(s.info.channels, 6);
    EXPECT_GT(s.info.frames, (sf_count_t) TONE_FRAMES);
    EXPECT_NE(first_sound(s.samples, 6, 0), std::string::npos);
}

// Killing a player or recorder outright, at different moments, leaves the daemon running with no
// stream, client or memory block more than before.
TEST(TucatE2e, KilledClientsLeaveNothingBehind) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    ASSERT_TRUE(write_sound_file(w.path("long.wav"), SF_FORMAT_WAV, tone(RATE * 10)));

    auto in_use = [&] {
        result r = w.tuctl({"stat", "short"});
        return r.out.substr(0, r.out.find('\n'));
    };
    auto client_count = [&] { return count_lines(w.tuctl({"list", "clients", "short"}).out); };
    // The listings below are made by a tuctl, which is one client itself.
    const std::string baseline = in_use();
    const size_t clients = client_count();
    ASSERT_NE(baseline.find("Currently in use:"), std::string::npos) << baseline;

    enum moment { AT_ONCE, STREAM_CREATED, PLAYING, RECORDING };
    for (moment m : {AT_ONCE, STREAM_CREATED, PLAYING, RECORDING}) {
        SCOPED_TRACE((int) m);
        const size_t before = w.rendered_size();
        auto p = m == RECORDING ? w.start({tool("turec"), "-d", "out.monitor", w.path("killed.raw")})
                                : w.start({tool("tuplay"), "-d", "out", w.path("long.wav")});
        if (m == STREAM_CREATED) {
            ASSERT_TRUE(w.wait_listing("sink-inputs", [](const std::string &o) { return count_lines(o) == 1; }));
        }
        if (m == RECORDING) {
            ASSERT_TRUE(w.wait_listing("source-outputs", [](const std::string &o) { return count_lines(o) == 1; }));
        }
        if (m == PLAYING) {
            // Sound in the sink's output: the stream is being played.
            w.rendered_sound(before, 1);
        }
        p->signal(SIGKILL);
        p->finish();

        EXPECT_TRUE(w.wait_listing("sink-inputs", [](const std::string &o) { return o.empty(); }));
        EXPECT_TRUE(w.wait_listing("source-outputs", [](const std::string &o) { return o.empty(); }));
        EXPECT_TRUE(w.wait_listing("clients", [&](const std::string &o) { return count_lines(o) == clients; }));
        std::string now;
        for (int i = 0; i < tu_tools_e2e::HANG_GUARD_MS / 20 && (now = in_use()) != baseline; i++)
            usleep(20000);
        EXPECT_EQ(now, baseline);
        ASSERT_TRUE(w.daemon_alive()) << w.daemon_log();
    }
    EXPECT_EQ(w.tuctl({"info"}).status, 0);
}

// Refusals before the tool connects (no daemon needed) and the texts of the exiting options.
TEST(TucatE2e, StartUpRefusalsAndTexts) {
    tu_daemon_e2e::sandbox sb;
    tu_test::write_file(sb.path("text.txt"), "not a sound file\n");

    struct {
        std::vector<std::string> args;
        int status;
        const char *out; // what standard output starts with
        const char *err; // a text standard error holds, or null
    } cases[] = {
        {{"a.raw", "b.raw"}, 1, "", "Too many arguments."},
        {{"--rate=0"}, 1, "", "Invalid sample specification"},
        {{"--channels=1", "--channel-map=front-left,front-right"}, 1, "",
         "Channel map doesn't match sample specification"},
        {{sb.path("missing.raw")}, 1, "", "open(): No such file or directory"},
        {{"--file-format", sb.path("text.txt")}, 1, "", "Failed to open audio file."},
        {{"--latency-msec=0"}, 1, "", "Invalid latency specification '0'"},
        {{"--version"}, 0, "tucat 1.98-dev-279-gd492\nCompiled with libtunra 1.98.0\nLinked with libtunra ", nullptr},
        {{"--help"}, 0, "tucat [options]\n\n  -h, --help", nullptr},
        {{"--list-file-formats"}, 0, "", nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {tool("tucat")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0]);
        tu_daemon_e2e::process p(sb, tu_daemon_e2e::peer_command{argv});
        EXPECT_EQ(p.finish(), c.status) << p.err();
        EXPECT_EQ(p.out().rfind(c.out, 0), 0u) << p.out();
        if (c.err) {
            EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
        }
    }

    // The format list names the formats by extension and name, one a line.
    tu_daemon_e2e::process p(sb, tu_daemon_e2e::peer_command{{tool("tucat"), "--list-file-formats"}});
    EXPECT_EQ(p.finish(), 0);
    EXPECT_NE(p.out().find("flac\t"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("wav\t"), std::string::npos) << p.out();
}

} // namespace
