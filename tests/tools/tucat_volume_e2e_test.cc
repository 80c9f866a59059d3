// A volume change while tucat plays, end to end: the real tool plays a long tone into the daemon's
// file sink, tuctl sets the stream's volume halfway through, and the sink's output holds the tone
// at full amplitude up to the change and at the new amplitude from there to its end, each frame
// in its place, nothing lost or doubled. Everything is decided from the output's sample values
// and the positions in it; nothing depends on how fast anything runs.

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "tucat_e2e.h"

namespace {

using tu_tools_e2e::CHANNELS;
using tu_tools_e2e::FRAME_SIZE;
using tu_tools_e2e::RATE;
using tu_tools_e2e::first_sound;
using tu_tools_e2e::result;
using tu_tools_e2e::tone;
using tu_tools_e2e::tool;
using tu_tools_e2e::world;
using tu_tools_e2e::write_sound_file;

// Long enough that the volume change, made once the tone is heard, falls well inside it even on a
// slow machine.
constexpr size_t TONE_FRAMES = RATE * 8;

// The file sink renders 20 ms at a time and never takes back what it wrote, so a change the
// daemon has applied shows from the next block it renders: at most one block after the output's
// size as read once the change was acknowledged.
constexpr size_t BLOCK_FRAMES = RATE / 50;

// What a frame of the output is, against the input frame it renders.
enum frame_kind { FULL, SCALED, BETWEEN, WRONG };

// Whether v is s scaled by factor, to within the rounding of the fixed-point multiply.
bool scaled_by(int16_t v, int16_t s, double factor) {
    return fabs((double) v - (double) s * factor) <= 1.0;
}

frame_kind classify(const int16_t *out, const int16_t *in, double factor) {
    bool full = true, scaled = true, between = true;
    for (size_t c = 0; c < CHANNELS; c++) {
        full = full && out[c] == in[c];
        scaled = scaled && scaled_by(out[c], in[c], factor);
        const double a = in[c], b = in[c] * factor;
        between = between && out[c] >= std::min(a, b) - 1.0 && out[c] <= std::max(a, b) + 1.0;
    }
    return full ? FULL : scaled ? SCALED : between ? BETWEEN : WRONG;
}

// The index of the only sink input, from `tuctl list sink-inputs short` (index first).
std::string only_sink_input(const world &w) {
    std::string listing;
    EXPECT_TRUE(w.wait_listing("sink-inputs", [&](const std::string &out) {
        listing = out;
        return std::count(out.begin(), out.end(), '\n') == 1;
    }));
    std::istringstream in(listing);
    std::string index;
    in >> index;
    return index;
}

TEST(TucatVolumeE2e, VolumeChangeDuringPlaybackShowsInPlace) {
    const std::vector<int16_t> t = tone(TONE_FRAMES);

    struct {
        const char *volume;  // as given to tuctl
        double factor;       // the amplitude it leaves
    } cases[] = {
        // Percentages follow the cubic volume curve: half the volume is an eighth of the amplitude.
        {"50%", 0.125},
        // A linear factor given directly: half the amplitude.
        {"0.5", 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volume);
        // A daemon of its own per case: with flat volumes the change moves the sink's volume too,
        // which a later stream would start from.
        world w;
        ASSERT_TRUE(w.ready()) << w.daemon_log();
        ASSERT_TRUE(write_sound_file(w.path("long.wav"), SF_FORMAT_WAV, t));

        const size_t before = w.rendered_size();
        auto player = w.start({tool("tuplay"), "-d", "out", w.path("long.wav")});
        // The tone is being heard: the change below comes after its start.
        w.rendered_sound(before, 1);
        const std::string index = only_sink_input(w);
        ASSERT_FALSE(index.empty());

        const size_t asked_at = w.rendered_size() / FRAME_SIZE;
        result r = w.tuctl({"set-sink-input-volume", index, c.volume});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t applied_by = w.rendered_size() / FRAME_SIZE;

        EXPECT_EQ(player->finish(), 0) << player->err();

        std::vector<int16_t> have = w.rendered_sound(before, TONE_FRAMES + 1);
        const size_t start = first_sound(have, CHANNELS, before / FRAME_SIZE);
        ASSERT_NE(start, std::string::npos);
        ASSERT_GE(have.size() / CHANNELS, start + TONE_FRAMES + 1);
        ASSERT_GT(applied_by + BLOCK_FRAMES, start) << "the tone had not started before the change";
        ASSERT_LT(applied_by + BLOCK_FRAMES, start + TONE_FRAMES) << "the tone ended before the change";

        // Every input frame has its place: full amplitude up to the change, then at most one
        // block between the two amplitudes, then scaled to the end.
        size_t first_changed = TONE_FRAMES, first_scaled = TONE_FRAMES, wrong = 0, full_after = 0;
        for (size_t k = 0; k < TONE_FRAMES; k++) {
            const frame_kind kind = classify(&have[(start + k) * CHANNELS], &t[k * CHANNELS], c.factor);
            if (kind == WRONG && wrong++ == 0)
                ADD_FAILURE() << "tone frame " << k << " is neither amplitude: " << have[(start + k) * CHANNELS]
                              << ", " << have[(start + k) * CHANNELS + 1];
            if (kind != FULL && first_changed == TONE_FRAMES)
                first_changed = k;
            if (kind == SCALED && first_scaled == TONE_FRAMES)
                first_scaled = k;
            if (kind == FULL && first_scaled != TONE_FRAMES)
                full_after++;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(full_after, 0u) << "full amplitude came back after the change";
        ASSERT_LT(first_scaled, TONE_FRAMES) << "the change never showed";
        // Not before the request reached the daemon, and not later than one block after the
        // daemon had applied it.
        EXPECT_GE(start + first_changed, asked_at);
        EXPECT_LE(start + first_scaled, applied_by + BLOCK_FRAMES);
        EXPECT_LE(first_scaled - first_changed, BLOCK_FRAMES);

        // Nothing after the tone: its frames were neither doubled nor padded.
        EXPECT_EQ(first_sound(have, CHANNELS, start + TONE_FRAMES), std::string::npos)
            << "something was played after the tone";
        EXPECT_EQ(w.tuctl({"list", "sink-inputs", "short"}).out, "");
    }
}

} // namespace
