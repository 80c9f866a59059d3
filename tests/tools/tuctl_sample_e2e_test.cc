// tuctl's sample actions end to end: a sound file uploaded into the daemon's sample cache shows in
// the listing under its name, plays on the file sink unchanged, and is gone after its removal;
// failures of each action exit with status 1 and their message. Also the refusals of the sink
// format list, which the tool makes itself whether or not the server has the extension.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sndfile.h>

#include "tucat_e2e.h"

namespace {

using tu_tools_e2e::find_exact;
using tu_tools_e2e::result;
using tu_tools_e2e::tone;
using tu_tools_e2e::world;
using tu_tools_e2e::write_sound_file;

TEST(TuctlSampleE2e, UploadListPlayRemove) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    const std::vector<int16_t> t = tone(tu_tools_e2e::RATE / 4);
    ASSERT_TRUE(write_sound_file(w.path("bell.x.wav"), SF_FORMAT_WAV, t));
    ASSERT_TRUE(write_sound_file(w.path("other.flac"), SF_FORMAT_FLAC, t));

    // Named after the file up to its first dot, or as given.
    result r = w.tuctl({"upload-sample", w.path("bell.x.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = w.tuctl({"upload-sample", w.path("other.flac"), "gong"});
    ASSERT_EQ(r.status, 0) << r.err;

    r = w.tuctl({"list", "samples", "short"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\tbell\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tgong\t"), std::string::npos) << r.out;
    // Stored as float: four bytes a sample.
    r = w.tuctl({"list", "samples"});
    EXPECT_NE(r.out.find("float32le 2ch 44100Hz"), std::string::npos) << r.out;

    // Played on the sink: through float and back, the tone (below half of full scale, where the
    // scales of reading and writing differ by less than half a step) arrives unchanged.
    const size_t before = w.rendered_size();
    r = w.tuctl({"play-sample", "bell", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> have = w.rendered_sound(before, t.size() / tu_tools_e2e::CHANNELS + 1);
    EXPECT_NE(find_exact(have, t, before / tu_tools_e2e::FRAME_SIZE), std::string::npos)
        << "the sample is not in the sink's output unchanged";

    r = w.tuctl({"remove-sample", "bell"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = w.tuctl({"list", "samples", "short"});
    EXPECT_EQ(r.out.find("\tbell\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tgong\t"), std::string::npos) << r.out;

    struct {
        std::vector<std::string> args;
        const char *err;
    } failures[] = {
        {{"remove-sample", "bell"}, "Failure: "},
        {{"play-sample", "bell"}, "Failure: "},
        {{"play-sample", "gong", "nosuchsink"}, "Failure: "},
        {{"upload-sample", w.path("missing.wav")}, "Failed to open sound file."},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.args[0] + " " + f.args[1]);
        r = w.tuctl(f.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
    }
    EXPECT_TRUE(w.daemon_alive());
}

TEST(TuctlSampleE2e, SinkFormatListsThatCannotBeSent) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    const char *usage = "You have to specify a sink index and a semicolon-separated list of supported formats";
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        // All ones addresses no sink; an empty list has nothing to store.
        {{"set-sink-formats", "--", "-1", "pcm"}, usage},
        {{"set-sink-formats", "0", ""}, usage},
        {{"set-sink-formats", "0", "pcm; bogus"}, "Failed to set format: invalid format string bogus"},
        // A valid list reaches the server, which has no module to store it.
        {{"set-sink-formats", "0", "pcm"}, "Failure: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        result r = w.tuctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_TRUE(w.daemon_alive());
}

} // namespace
