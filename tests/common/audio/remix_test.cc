// The remix matrix: the weights derived from pairs of channel maps under each flag, their 16.16
// copy, and the debug dump.

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/log_capture.h"
#include "audio/remix.h"
#include "runtime/log.h"

namespace {

#define P(x) TU_CHANNEL_POSITION_##x

tu_channel_map make_map(std::initializer_list<tu_channel_position_t> ps) {
    tu_channel_map m;
    tu_channel_map_init(&m);
    for (tu_channel_position_t p : ps)
        m.map[m.channels++] = p;
    return m;
}

const std::initializer_list<tu_channel_position_t> mono = {P(MONO)};
const std::initializer_list<tu_channel_position_t> stereo = {P(FRONT_LEFT), P(FRONT_RIGHT)};
const std::initializer_list<tu_channel_position_t> quad = {P(FRONT_LEFT), P(FRONT_RIGHT), P(REAR_LEFT),
                                                           P(REAR_RIGHT)};
const std::initializer_list<tu_channel_position_t> surround51 = {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER),
                                                                 P(LFE),        P(REAR_LEFT),   P(REAR_RIGHT)};
const std::initializer_list<tu_channel_position_t> surround71 = {
    P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER), P(LFE), P(REAR_LEFT), P(REAR_RIGHT), P(SIDE_LEFT), P(SIDE_RIGHT)};

using rows = std::vector<std::vector<float>>;

struct matrix_case {
    const char *name;
    std::initializer_list<tu_channel_position_t> in, out;
    unsigned flags;
    rows want; // want[oc][ic]
};

constexpr float k09x075 = 0.9f * 0.75f;

// The weights are compared exactly: they come out of a handful of float operations that the
// expected values repeat.
const matrix_case cases[] = {
    {"stereo to mono sums", stereo, mono, 0, {{1, 1}}},
    {"mono to stereo spreads", mono, stereo, 0, {{1}, {1}}},
    {"mono to 5.1 feeds every output", mono, surround51, 0, {{1}, {1}, {1}, {1}, {1}, {1}}},
    {"5.1 to mono sums all", surround51, mono, 0, {{1, 1, 1, 1, 1, 1}}},
    {"stereo to 5.1",
     stereo,
     surround51,
     0,
     {{1, 0}, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}, {1, 0}, {0, 1}}},
    {"stereo to 5.1 without LFE",
     stereo,
     surround51,
     TU_RESAMPLER_NO_LFE,
     {{1, 0}, {0, 1}, {0.5f, 0.5f}, {0, 0}, {1, 0}, {0, 1}}},
    {"5.1 to stereo",
     surround51,
     stereo,
     0,
     {{k09x075, 0, 0.375f, 0.375f, 0.1f, 0}, {0, k09x075, 0.375f, 0.375f, 0, 0.1f}}},
    {"5.1 to stereo drops LFE without LFE",
     surround51,
     stereo,
     TU_RESAMPLER_NO_LFE,
     {{k09x075, 0, 0.375f, 0, 0.1f, 0}, {0, k09x075, 0.375f, 0, 0, 0.1f}}},
    {"7.1 to stereo shares the low level among two left inputs",
     surround71,
     stereo,
     0,
     {{k09x075, 0, 0.375f, 0.375f, 0.05f, 0, 0.05f, 0}, {0, k09x075, 0.375f, 0.375f, 0, 0.05f, 0, 0.05f}}},
    {"quad to stereo", quad, stereo, 0, {{0.9f, 0, 0.1f, 0}, {0, 0.9f, 0, 0.1f}}},
    {"stereo to 2.1 synthesises LFE",
     stereo,
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(LFE)},
     0,
     {{1, 0}, {0, 1}, {0.5f, 0.5f}}},
    {"stereo to 2.1 without LFE", stereo, {P(FRONT_LEFT), P(FRONT_RIGHT), P(LFE)}, TU_RESAMPLER_NO_LFE,
     {{1, 0}, {0, 1}, {0, 0}}},
    {"swapped stereo", stereo, {P(FRONT_RIGHT), P(FRONT_LEFT)}, 0, {{0, 1}, {1, 0}}},
    {"an AUX output stays silent", stereo, {P(FRONT_LEFT), P(FRONT_RIGHT), P(AUX0)}, 0, {{1, 0}, {0, 1}, {0, 0}}},
    {"an AUX input is dropped", {P(FRONT_LEFT), P(FRONT_RIGHT), P(AUX0)}, stereo, 0, {{1, 0, 0}, {0, 1, 0}}},
    {"center output from center inputs before sides",
     {P(FRONT_LEFT), P(FRONT_CENTER), P(REAR_CENTER)},
     {P(TOP_CENTER)},
     0,
     {{0, 0.5f, 0.5f}}},
    // The rear center goes to the rear pair only: the front pair is on another side of the
    // listener. The connected inputs of the rear rows are scaled, the front rows stay.
    {"a rear center input goes to the rear sides",
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(REAR_CENTER)},
     quad,
     0,
     {{1, 0, 0}, {0, 1, 0}, {0.75f, 0, 0.375f}, {0, 0.75f, 0.375f}}},
    // No output shares the side of a center on top: it goes to every left and right output.
    {"a side center input with no side output goes everywhere",
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(TOP_CENTER)},
     stereo,
     0,
     {{0.75f, 0, 0.375f}, {0, 0.75f, 0.375f}}},
    {"a center output takes the center inputs by class",
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(REAR_CENTER)},
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER)},
     0,
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    {"an unconnected center input joins the center output at a low level",
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER), P(REAR_CENTER)},
     {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER)},
     0,
     {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0.9f, 0.1f}}},
    {"stereo to mono without remixing is silence", stereo, mono, TU_RESAMPLER_NO_REMIX, {{0, 0}}},
    {"5.1 to stereo without remixing copies matching positions",
     surround51,
     stereo,
     TU_RESAMPLER_NO_REMIX,
     {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}}},
    {"2 to 6 without remapping copies by index",
     stereo,
     surround51,
     TU_RESAMPLER_NO_REMAP,
     {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    {"swapped stereo without remapping copies by index",
     stereo,
     {P(FRONT_RIGHT), P(FRONT_LEFT)},
     TU_RESAMPLER_NO_REMAP | TU_RESAMPLER_NO_REMIX,
     {{1, 0}, {0, 1}}},
};

tu_remap_t compute(const matrix_case &c) {
    tu_remap_t r{};
    // Leftovers of an earlier matrix must not survive.
    for (auto &row : r.map_table_f)
        for (auto &w : row)
            w = 7.0f;
    for (auto &row : r.map_table_i)
        for (auto &w : row)
            w = 7;
    const tu_channel_map i_cm = make_map(c.in), o_cm = make_map(c.out);
    tu_remix_calc_map_table(&r, &i_cm, &o_cm, (tu_resample_flags_t) c.flags);
    return r;
}

TEST(Remix, Matrices) {
    for (const matrix_case &c : cases) {
        SCOPED_TRACE(c.name);
        const tu_remap_t r = compute(c);
        ASSERT_EQ(c.want.size(), c.out.size());
        for (unsigned oc = 0; oc < TU_CHANNELS_MAX; oc++)
            for (unsigned ic = 0; ic < TU_CHANNELS_MAX; ic++) {
                const bool inside = oc < c.out.size() && ic < c.in.size();
                const float want = inside ? c.want[oc][ic] : 0.0f;
                EXPECT_EQ(r.map_table_f[oc][ic], want) << "O" << oc << " I" << ic;
                EXPECT_EQ(r.map_table_i[oc][ic], (int32_t) (want * 65536.0f)) << "O" << oc << " I" << ic;
            }
    }
}

// The 16.16 values truncate toward zero.
TEST(Remix, FixedPointValues) {
    const tu_remap_t r = compute({"", surround51, stereo, 0, {}});
    EXPECT_EQ(r.map_table_i[0][0], 44236); // 0.675
    EXPECT_EQ(r.map_table_i[0][2], 24576); // 0.375
    EXPECT_EQ(r.map_table_i[0][3], 24576);
    EXPECT_EQ(r.map_table_i[0][4], 6553); // 0.1
    EXPECT_EQ(r.map_table_i[1][1], 44236);
    EXPECT_EQ(r.map_table_i[1][5], 6553);

    const tu_remap_t m = compute({"", mono, stereo, 0, {}});
    EXPECT_EQ(m.map_table_i[0][0], 65536);
    EXPECT_EQ(m.map_table_i[1][0], 65536);

    // 1/3 of an LFE synthesised from three inputs.
    const tu_remap_t t = compute({"", {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER)}, {P(LFE)}, 0, {}});
    EXPECT_EQ(t.map_table_i[0][0], 21845);
}

// Mono to stereo gives unity on both sides, which the remapper turns into plain duplication.
TEST(Remix, MonoToStereoChoosesDuplication) {
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_INFO);
        tu_remap_t m{};
        const tu_sample_format_t format = TU_SAMPLE_S16NE;
        const tu_sample_spec i_ss = {format, 48000, 1}, o_ss = {format, 48000, 2};
        m.format = &format;
        m.i_ss = &i_ss;
        m.o_ss = &o_ss;
        const tu_channel_map i_cm = make_map(mono), o_cm = make_map(stereo);
        tu_remix_calc_map_table(&m, &i_cm, &o_cm, (tu_resample_flags_t) 0);
        tu_init_remap(&m);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Using mono to stereo remapping"), std::string::npos) << r.err;
}

TEST(Remix, DebugDump) {
    struct dump {
        std::initializer_list<tu_channel_position_t> in, out;
        const char *text;
    } dumps[] = {
        {stereo, mono,
         "Channel matrix:\n"
         "       I00   I01 \n"
         "    +------------\n"
         "O00 | 1.000 1.000\n"},
        {surround51, stereo,
         "Channel matrix:\n"
         "       I00   I01   I02   I03   I04   I05 \n"
         "    +------------------------------------\n"
         "O00 | 0.675 0.000 0.375 0.375 0.100 0.000\n"
         "O01 | 0.000 0.675 0.375 0.375 0.000 0.100\n"},
    };
    for (const dump &d : dumps) {
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_DEBUG);
            tu_remap_t m{};
            const tu_channel_map i_cm = make_map(d.in), o_cm = make_map(d.out);
            tu_remix_calc_map_table(&m, &i_cm, &o_cm, (tu_resample_flags_t) 0);
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.err.find(d.text), std::string::npos) << r.err;
    }

    // Nothing below debug level.
    auto quiet = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_INFO);
        tu_remap_t m{};
        const tu_channel_map i_cm = make_map(stereo), o_cm = make_map(mono);
        tu_remix_calc_map_table(&m, &i_cm, &o_cm, (tu_resample_flags_t) 0);
        return 0;
    });
    EXPECT_EQ(quiet.err.find("Channel matrix"), std::string::npos) << quiet.err;
}

TEST(RemixDeath, ChannelCounts) {
    tu_remap_t m{};
    tu_channel_map empty, two = make_map(stereo);
    tu_channel_map_init(&empty);
    EXPECT_DEATH(tu_remix_calc_map_table(&m, &empty, &two, (tu_resample_flags_t) 0),
                 "Assertion 'i_cm->channels >= 1 && i_cm->channels <= TU_CHANNELS_MAX' failed");
    EXPECT_DEATH(tu_remix_calc_map_table(&m, &two, &empty, (tu_resample_flags_t) 0),
                 "Assertion 'o_cm->channels >= 1 && o_cm->channels <= TU_CHANNELS_MAX' failed");
}

#undef P

} // namespace
