// Channel maps: position names, the standard maps of every family for 1..32 channels, the text
// forms and named layouts, the set operations and the position classes.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/sample.h>

#include "../runtime/log_capture.h"
#include "audio/channel-class.h"

namespace {

// The returned pointer is turned into a std::string before buf goes out of scope, so callers own
// the text. A map whose names do not fit in TU_CHANNEL_MAP_SNPRINT_MAX bytes comes back cut short,
// so tests that need the full text of long maps format into their own larger buffer instead.
std::string print(const tu_channel_map &m) {
    char buf[TU_CHANNEL_MAP_SNPRINT_MAX];
    return tu_channel_map_snprint(buf, sizeof(buf), &m);
}

// Parses text that must be a valid map.
tu_channel_map parsed(const char *text) {
    // The map is initialised first so that a text that unexpectedly fails to parse still yields a
    // defined, invalid map. The check is an EXPECT because a gtest ASSERT returns without a value
    // and cannot be used in a function that returns one; the test therefore carries on with that
    // invalid map after recording the failure.
    tu_channel_map m;
    tu_channel_map_init(&m);
    EXPECT_EQ(tu_channel_map_parse(&m, text), &m) << text;
    return m;
}

// The comma is decided by whether anything has been written yet, so an empty list gives an empty
// string and there is no trailing comma. The words must not be empty: an empty first word would
// lose the separator after it.
std::string join(const std::vector<std::string> &words) {
    std::string r;
    for (const auto &w : words)
        r += (r.empty() ? "" : ",") + w;
    return r;
}

// The range is half open: aux_names(0, 14) gives aux0 to aux13, which is 14 names. That lets
// callers pass the number of channels still to be filled as the upper bound.
std::string aux_names(unsigned from, unsigned to) {
    std::vector<std::string> w;
    for (unsigned i = from; i < to; i++)
        w.push_back("aux" + std::to_string(i));
    return join(w);
}

// --- positions -------------------------------------------------------------------------------

TEST(ChannelPosition, NamesAndPrettyNames) {
    // The rows are written out by hand, so they pin the exact spelling independently of the
    // library. The auxiliary rows take both ends of the range and the step from one digit to two;
    // the loop further down covers the numbers between them.
    const struct {
        tu_channel_position_t p;
        const char *name, *pretty;
    } cases[] = {
        {TU_CHANNEL_POSITION_MONO, "mono", "Mono"},
        {TU_CHANNEL_POSITION_FRONT_LEFT, "front-left", "Front Left"},
        {TU_CHANNEL_POSITION_FRONT_RIGHT, "front-right", "Front Right"},
        {TU_CHANNEL_POSITION_FRONT_CENTER, "front-center", "Front Center"},
        {TU_CHANNEL_POSITION_REAR_CENTER, "rear-center", "Rear Center"},
        {TU_CHANNEL_POSITION_REAR_LEFT, "rear-left", "Rear Left"},
        {TU_CHANNEL_POSITION_REAR_RIGHT, "rear-right", "Rear Right"},
        {TU_CHANNEL_POSITION_LFE, "lfe", "Subwoofer"},
        {TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, "front-left-of-center", "Front Left-of-center"},
        {TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, "front-right-of-center", "Front Right-of-center"},
        {TU_CHANNEL_POSITION_SIDE_LEFT, "side-left", "Side Left"},
        {TU_CHANNEL_POSITION_SIDE_RIGHT, "side-right", "Side Right"},
        {TU_CHANNEL_POSITION_AUX0, "aux0", "Auxiliary 0"},
        {TU_CHANNEL_POSITION_AUX9, "aux9", "Auxiliary 9"},
        {TU_CHANNEL_POSITION_AUX10, "aux10", "Auxiliary 10"},
        {TU_CHANNEL_POSITION_AUX31, "aux31", "Auxiliary 31"},
        {TU_CHANNEL_POSITION_TOP_CENTER, "top-center", "Top Center"},
        {TU_CHANNEL_POSITION_TOP_FRONT_LEFT, "top-front-left", "Top Front Left"},
        {TU_CHANNEL_POSITION_TOP_FRONT_RIGHT, "top-front-right", "Top Front Right"},
        {TU_CHANNEL_POSITION_TOP_FRONT_CENTER, "top-front-center", "Top Front Center"},
        {TU_CHANNEL_POSITION_TOP_REAR_LEFT, "top-rear-left", "Top Rear Left"},
        {TU_CHANNEL_POSITION_TOP_REAR_RIGHT, "top-rear-right", "Top Rear Right"},
        {TU_CHANNEL_POSITION_TOP_REAR_CENTER, "top-rear-center", "Top Rear Center"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(tu_channel_position_to_string(c.p), c.name);
        EXPECT_STREQ(tu_channel_position_to_pretty_string(c.p), c.pretty);
    }
    // Positions run from 0 to 50, so the maximum is one past the last usable value. The number is
    // pinned because the invalid cases below use 51 as the first position outside the table, and
    // the short aliases must remain equal to the front and LFE positions.
    EXPECT_EQ(TU_CHANNEL_POSITION_MAX, 51);
    EXPECT_EQ(TU_CHANNEL_POSITION_LEFT, TU_CHANNEL_POSITION_FRONT_LEFT);
    EXPECT_EQ(TU_CHANNEL_POSITION_RIGHT, TU_CHANNEL_POSITION_FRONT_RIGHT);
    EXPECT_EQ(TU_CHANNEL_POSITION_CENTER, TU_CHANNEL_POSITION_FRONT_CENTER);
    EXPECT_EQ(TU_CHANNEL_POSITION_SUBWOOFER, TU_CHANNEL_POSITION_LFE);

    // Every auxiliary position n is 12 + n, named without leading zeros.
    for (int n = 0; n < 32; n++) {
        auto p = static_cast<tu_channel_position_t>(TU_CHANNEL_POSITION_AUX0 + n);
        EXPECT_EQ(p, 12 + n);
        // With a std::string on one side the comparison is by content, not by pointer. For n = 31
        // the position is 43 and the names are "aux31" and "Auxiliary 31".
        EXPECT_EQ(tu_channel_position_to_string(p), "aux" + std::to_string(n));
        EXPECT_EQ(tu_channel_position_to_pretty_string(p), "Auxiliary " + std::to_string(n));
    }

    // Both sides of the range are tried: -1 just below it, 51 just above it, then values further
    // out. The lookups must give null here, and the class test below depends on that when it
    // replaces a missing name with an empty string.
    for (int p : {-1, 51, 52, 1000}) {
        EXPECT_EQ(tu_channel_position_to_string(static_cast<tu_channel_position_t>(p)), nullptr);
        EXPECT_EQ(tu_channel_position_to_pretty_string(static_cast<tu_channel_position_t>(p)), nullptr);
    }
}

TEST(ChannelPosition, FromString) {
    // Every name parses back to its position.
    for (int p = 0; p < TU_CHANNEL_POSITION_MAX; p++) {
        auto pos = static_cast<tu_channel_position_t>(p);
        // Passing the library's own output back in also catches two positions sharing one name,
        // since the second of them would parse to the first or the other way round.
        EXPECT_EQ(tu_channel_position_from_string(tu_channel_position_to_string(pos)), pos);
    }

    // The accepted rows are the short aliases, which to_string does not produce and the loop above
    // therefore does not reach. "stereo" is refused here because it names a layout; the map parser
    // accepts it, but it is not a position.
    const struct {
        const char *text;
        tu_channel_position_t p;
    } cases[] = {
        {"left", TU_CHANNEL_POSITION_FRONT_LEFT},
        {"right", TU_CHANNEL_POSITION_FRONT_RIGHT},
        {"center", TU_CHANNEL_POSITION_FRONT_CENTER},
        {"subwoofer", TU_CHANNEL_POSITION_LFE},
        // Exact and case-sensitive; no other spellings.
        {"Left", TU_CHANNEL_POSITION_INVALID},
        {"FRONT-LEFT", TU_CHANNEL_POSITION_INVALID},
        {"front_left", TU_CHANNEL_POSITION_INVALID},
        {"front-left ", TU_CHANNEL_POSITION_INVALID},
        {"", TU_CHANNEL_POSITION_INVALID},
        {"aux32", TU_CHANNEL_POSITION_INVALID},
        {"aux01", TU_CHANNEL_POSITION_INVALID},
        {"aux", TU_CHANNEL_POSITION_INVALID},
        {"centre", TU_CHANNEL_POSITION_INVALID},
        {"rear", TU_CHANNEL_POSITION_INVALID},
        {"stereo", TU_CHANNEL_POSITION_INVALID},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tu_channel_position_from_string(c.text), c.p) << "\"" << c.text << "\"";
}

// Class membership of every position against the class masks the balance, fade and remapping
// code depends on.
TEST(ChannelPosition, Classes) {
    // The expected classes are derived from the position's name, so a newly added position is
    // checked without a new table row, provided its name follows the same pattern. The loop goes
    // one step past each end, to -1 and 51, where the empty name makes every expectation false.
    for (int i = -1; i <= TU_CHANNEL_POSITION_MAX; i++) {
        auto p = static_cast<tu_channel_position_t>(i);
        const std::string n = tu_channel_position_to_string(p) ? tu_channel_position_to_string(p) : "";
        const bool top = n.starts_with("top-");
        // Dropping the four characters of "top-" lets the height positions follow the same rules
        // as the ear-level ones: top-rear-left becomes "rear-left" and is expected to be both left
        // and rear.
        const std::string base = top ? n.substr(4) : n;
        // front-left-of-center ends in "center", so the suffix test misses it and it has to be
        // named. It still counts as a front position through its prefix.
        EXPECT_EQ(tu_on_left(p), base.ends_with("left") || n == "front-left-of-center") << n;
        EXPECT_EQ(tu_on_right(p), base.ends_with("right") || n == "front-right-of-center") << n;
        EXPECT_EQ(tu_on_front(p), base.starts_with("front")) << n;
        EXPECT_EQ(tu_on_rear(p), base.starts_with("rear")) << n;
        // The "of-center" names are excluded because they belong to a side: front-left-of-center
        // is left, not center. top-center is reduced to "center" and does count.
        EXPECT_EQ(tu_on_center(p), base.ends_with("center") && !base.ends_with("of-center")) << n;
        EXPECT_EQ(tu_on_lfe(p), n == "lfe") << n;
    }
}

// --- standard maps ---------------------------------------------------------------------------

const char *const FL_FR = "front-left,front-right";

struct standard_row {
    tu_channel_map_def_t def;
    unsigned channels;
    std::string text; // empty: the family has no map of that count
};

// This is the hand-written reference for the library's tables, giving the channels in order. An
// empty result means the family defines no map for that count, and the callers branch on it, so a
// missing case is itself an expectation. For example, ALSA with 3 channels falls out of the inner
// switch and returns the empty string.
std::string standard(tu_channel_map_def_t def, unsigned n) {
    // The larger WAVEEX maps extend the 8-channel one without reordering it, so they are built as
    // this prefix plus a suffix. A change to the prefix alters the expected text for 8, 9, 11, 12,
    // 15 and 18 channels together.
    const std::string waveex8 =
        "front-left,front-right,front-center,lfe,rear-left,rear-right,front-left-of-center,"
        "front-right-of-center";
    switch (def) {
    case TU_CHANNEL_MAP_AIFF:
        switch (n) {
        case 1: return "mono";
        case 2: return FL_FR;
        case 3: return "front-left,front-right,front-center";
        case 4: return "front-left,front-center,front-right,rear-center";
        case 5: return "front-left,front-right,front-center,rear-left,rear-right";
        case 6: return "front-left,front-left-of-center,front-center,front-right,front-right-of-center,rear-center";
        }
        return "";
    case TU_CHANNEL_MAP_ALSA:
        switch (n) {
        case 1: return "mono";
        case 2: return FL_FR;
        case 4: return "front-left,front-right,rear-left,rear-right";
        case 5: return "front-left,front-right,rear-left,rear-right,front-center";
        case 6: return "front-left,front-right,rear-left,rear-right,front-center,lfe";
        case 8: return "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right";
        }
        return "";
    case TU_CHANNEL_MAP_AUX:
        // This family has a map for every count from 1 up, so for the counts the tests use the
        // result is not empty and the "no map" branch is not taken.
        return aux_names(0, n);
    case TU_CHANNEL_MAP_WAVEEX:
        switch (n) {
        case 1: return "mono";
        case 2: return FL_FR;
        case 3: return "front-left,front-right,front-center";
        case 4: return "front-left,front-right,front-center,lfe";
        case 6: return "front-left,front-right,front-center,lfe,rear-left,rear-right";
        case 8: return waveex8;
        case 9: return waveex8 + ",rear-center";
        case 11: return waveex8 + ",rear-center,side-left,side-right";
        case 12: return waveex8 + ",rear-center,side-left,side-right,top-center";
        case 15: return waveex8 + ",rear-center,side-left,side-right,top-center,top-front-left,"
                                  "top-front-center,top-front-right";
        case 18: return waveex8 + ",rear-center,side-left,side-right,top-center,top-front-left,"
                                  "top-front-center,top-front-right,top-rear-left,top-rear-center,"
                                  "top-rear-right";
        }
        return "";
    case TU_CHANNEL_MAP_OSS:
        switch (n) {
        case 1: return "mono";
        case 2: return FL_FR;
        case 3: return "front-left,front-right,front-center";
        case 4: return "front-left,front-right,front-center,lfe";
        case 6: return "front-left,front-right,front-center,lfe,side-left,side-right";
        case 8: return "front-left,front-right,front-center,lfe,side-left,side-right,rear-left,rear-right";
        }
        return "";
    default:
        return "";
    }
}

// The loops over families in the tests below share this list. A new family must be added here and
// given a case in standard(), whose default would otherwise report that it has no maps.
const tu_channel_map_def_t families[] = {TU_CHANNEL_MAP_AIFF, TU_CHANNEL_MAP_ALSA, TU_CHANNEL_MAP_AUX,
                                         TU_CHANNEL_MAP_WAVEEX, TU_CHANNEL_MAP_OSS};

TEST(ChannelMap, InitAutoEveryFamilyAndCount) {
    EXPECT_EQ(TU_CHANNEL_MAP_DEFAULT, TU_CHANNEL_MAP_AIFF);
    for (auto def : families) {
        for (unsigned n = 1; n <= TU_CHANNELS_MAX; n++) {
            SCOPED_TRACE("family " + std::to_string(def) + ", " + std::to_string(n) + " channels");
            const std::string expected = standard(def, n);
            tu_channel_map m;
            // Filling the map with 0x55 makes any entry the initialiser forgets to write stand
            // out, since the repeated byte is neither INVALID nor a real position. Without it, a
            // stale value left on the stack could happen to pass.
            memset(&m, 0x55, sizeof(m));
            tu_channel_map *r = tu_channel_map_init_auto(&m, n, def);
            // The channel count is expected to be n even when the family has no such map. The
            // failure shows in the null result and in positions that are all INVALID, not in a
            // count of zero.
            EXPECT_EQ(m.channels, n);
            if (expected.empty()) {
                EXPECT_EQ(r, nullptr);
                for (auto p : m.map)
                    EXPECT_EQ(p, TU_CHANNEL_POSITION_INVALID);
                continue;
            }
            ASSERT_EQ(r, &m);
            EXPECT_TRUE(tu_channel_map_valid(&m));
            EXPECT_EQ(print(m), expected);
            // Entries past the channel count must be INVALID too, not just ignored. For a stereo
            // map that means indexes 2 to 31.
            for (unsigned i = n; i < TU_CHANNELS_MAX; i++)
                EXPECT_EQ(m.map[i], TU_CHANNEL_POSITION_INVALID);

            // The printed form parses back to the same map.
            const tu_channel_map back = parsed(expected.c_str());
            EXPECT_TRUE(tu_channel_map_equal(&back, &m));
        }
    }
}

TEST(ChannelMap, InitMonoStereo) {
    tu_channel_map m;
    memset(&m, 0x55, sizeof(m));
    EXPECT_EQ(tu_channel_map_init(&m), &m);
    EXPECT_EQ(m.channels, 0);
    for (auto p : m.map)
        EXPECT_EQ(p, TU_CHANNEL_POSITION_INVALID);
    // A freshly initialised map is deliberately not valid, because it has zero channels. Other
    // tests use this as their ready-made invalid map.
    EXPECT_FALSE(tu_channel_map_valid(&m));

    memset(&m, 0x55, sizeof(m));
    EXPECT_EQ(print(*tu_channel_map_init_mono(&m)), "mono");
    // The first entry past the used ones is looked at to show that the 0x55 fill was overwritten
    // there as well.
    EXPECT_EQ(m.map[1], TU_CHANNEL_POSITION_INVALID);
    memset(&m, 0x55, sizeof(m));
    EXPECT_EQ(print(*tu_channel_map_init_stereo(&m)), FL_FR);
    EXPECT_EQ(m.map[2], TU_CHANNEL_POSITION_INVALID);
}

// When a family has no map for the count, the expected result is its largest smaller map followed
// by auxiliaries numbered from aux0. ALSA has 6 and 8 channels but not 7, so 7 gives the 6-channel
// map plus aux0; WAVEEX with 32 gives its 18-channel map plus aux0 to aux13. Where an exact map
// exists, as for AIFF with 6, nothing is added.
TEST(ChannelMap, InitExtend) {
    const struct {
        tu_channel_map_def_t def;
        unsigned channels;
        std::string text;
    } cases[] = {
        {TU_CHANNEL_MAP_ALSA, 7, standard(TU_CHANNEL_MAP_ALSA, 6) + ",aux0"},
        {TU_CHANNEL_MAP_AIFF, 8, standard(TU_CHANNEL_MAP_AIFF, 6) + ",aux0,aux1"},
        {TU_CHANNEL_MAP_ALSA, 3, "front-left,front-right,aux0"},
        {TU_CHANNEL_MAP_OSS, 5, standard(TU_CHANNEL_MAP_OSS, 4) + ",aux0"},
        {TU_CHANNEL_MAP_WAVEEX, 10, standard(TU_CHANNEL_MAP_WAVEEX, 9) + ",aux0"},
        {TU_CHANNEL_MAP_WAVEEX, 32, standard(TU_CHANNEL_MAP_WAVEEX, 18) + "," + aux_names(0, 14)},
        {TU_CHANNEL_MAP_OSS, 32, standard(TU_CHANNEL_MAP_OSS, 8) + "," + aux_names(0, 24)},
        {TU_CHANNEL_MAP_AUX, 32, aux_names(0, 32)},
        {TU_CHANNEL_MAP_AIFF, 6, standard(TU_CHANNEL_MAP_AIFF, 6)},
        {TU_CHANNEL_MAP_AIFF, 1, "mono"},
    };
    for (const auto &c : cases) {
        tu_channel_map m;
        ASSERT_EQ(tu_channel_map_init_extend(&m, c.channels, c.def), &m);
        EXPECT_EQ(m.channels, c.channels);
        char buf[1024]; // wider than usual: the 32-channel maps would not fit the usual size
        EXPECT_EQ(std::string(tu_channel_map_snprint(buf, sizeof(buf), &m)), c.text);
    }

    // Every family and count gives a valid map.
    for (auto def : families)
        for (unsigned n = 1; n <= TU_CHANNELS_MAX; n++) {
            tu_channel_map m;
            // Unlike init_auto, this call must succeed for every family and every count from 1 to
            // 32, including those for which standard() is empty.
            ASSERT_NE(tu_channel_map_init_extend(&m, n, def), nullptr);
            EXPECT_TRUE(tu_channel_map_valid(&m));
            EXPECT_EQ(m.channels, n);
        }
}

// EXPECT_DEATH runs the statement in a child process and matches its stderr against a regular
// expression, which is why the dots and parentheses are escaped. The first case pins the whole
// message with file and function; the others match just the failed condition, so they survive code
// moving within the source.
TEST(ChannelMapDeathTest, InitArgumentsAreChecked) {
    tu_channel_map m;
    EXPECT_DEATH(tu_channel_map_init_auto(&m, 0, TU_CHANNEL_MAP_AIFF),
                 "Assertion 'channels > 0' failed at common/audio/channelmap\\.cc:[0-9]+, "
                 "function tu_channel_map_init_auto\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_channel_map_init_auto(&m, 33, TU_CHANNEL_MAP_AIFF),
                 "Assertion 'channels <= TU_CHANNELS_MAX' failed");
    // DEF_MAX is the first value past the last family and the -1 further down is just below the
    // first, so the two cases test both halves of the range condition. The channel count is
    // acceptable in both, so it cannot be what aborts.
    EXPECT_DEATH(tu_channel_map_init_auto(&m, 2, TU_CHANNEL_MAP_DEF_MAX),
                 "Assertion 'def >= 0 && def < TU_CHANNEL_MAP_DEF_MAX' failed");
    EXPECT_DEATH(tu_channel_map_init_extend(&m, 0, TU_CHANNEL_MAP_AUX), "Assertion 'channels > 0' failed");
    EXPECT_DEATH(tu_channel_map_init_extend(&m, 2, static_cast<tu_channel_map_def_t>(-1)),
                 "Assertion 'def >= 0 && def < TU_CHANNEL_MAP_DEF_MAX' failed");
    char buf[4];
    // The map is made valid first, so the zero buffer size is the only thing left for the
    // assertion to object to.
    EXPECT_DEATH(tu_channel_map_snprint(buf, 0, tu_channel_map_init_mono(&m)), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_channel_map_parse(&m, nullptr), "Assertion 's' failed");
}

// --- text forms ------------------------------------------------------------------------------

TEST(ChannelMap, Parse) {
    // names32 fills the map exactly and names33 is one name too many, which tests the limit from
    // both sides. The table keeps a pointer into names32 as the expected text, so this string has
    // to outlive the table.
    const std::string names32 = aux_names(0, 32);
    const std::string names33 = names32 + ",mono";
    // A layout name counts only as the entire text: "stereo" parses, but "stereo,lfe" and
    // "surround-51," do not. "mono" may appear inside a list because it is also a position name.
    // Empty items are refused except for the one after a final comma, so "front-left,front-right,"
    // gives two channels while "," alone fails.
    const struct {
        std::string text;
        const char *printed; // nullptr: the parse fails
    } cases[] = {
        {"mono", "mono"},
        {"stereo", "front-left,front-right"},
        {"surround-40", "front-left,front-right,rear-left,rear-right"},
        {"surround-41", "front-left,front-right,rear-left,rear-right,lfe"},
        {"surround-50", "front-left,front-right,rear-left,rear-right,front-center"},
        {"surround-51", "front-left,front-right,rear-left,rear-right,front-center,lfe"},
        {"surround-71", "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"},
        {"left,right", "front-left,front-right"},
        {"center,subwoofer,mono,mono", "front-center,lfe,mono,mono"},
        {"top-rear-center", "top-rear-center"},
        {"front-left,front-right,", "front-left,front-right"}, // a final comma ends the list
        {names32, names32.c_str()},
        // Failures.
        {"", nullptr},
        {",", nullptr},
        {",front-left", nullptr},
        {"front-left,,front-right", nullptr},
        {"front-left, front-right", nullptr},
        {" stereo", nullptr},
        {"Stereo", nullptr},
        {"stereo,lfe", nullptr},
        {"surround-51,", nullptr},
        {"surround-21", nullptr},
        {"mono,aux32", nullptr},
        {names33, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        tu_channel_map m;
        // Starting from a known stereo map gives a failed parse something to damage. The copy
        // taken next is what the byte comparison is made against.
        tu_channel_map_init_stereo(&m);
        tu_channel_map before = m;
        tu_channel_map *r = tu_channel_map_parse(&m, c.text.c_str());
        if (!c.printed) {
            EXPECT_EQ(r, nullptr);
            // A failed parse leaves the caller's map alone.
            EXPECT_EQ(memcmp(&m, &before, sizeof(m)), 0);
            continue;
        }
        ASSERT_EQ(r, &m);
        char buf[1024];
        EXPECT_STREQ(tu_channel_map_snprint(buf, sizeof(buf), &m), c.printed);
        // The map held stereo before the call, so parsing "mono" must also clear the old
        // front-right at index 1. Merely lowering the channel count would fail here.
        for (unsigned i = m.channels; i < TU_CHANNELS_MAX; i++)
            EXPECT_EQ(m.map[i], TU_CHANNEL_POSITION_INVALID);
    }
}

TEST(ChannelMap, Print) {
    tu_channel_map bad;
    tu_channel_map_init(&bad);
    EXPECT_EQ(print(bad), "(invalid)");
    // The count is now acceptable and the single position is 51, one past the table, so this
    // reaches the invalid text by a different route from the zero-channel map above.
    bad.channels = 1;
    bad.map[0] = TU_CHANNEL_POSITION_MAX;
    EXPECT_EQ(print(bad), "(invalid)");

    // With any buffer size the output is the leading part of the full text that fits, terminated.
    const tu_channel_map m = parsed("front-left,front-right,lfe");
    const std::string full = "front-left,front-right,lfe";
    // The full text has 26 characters. Size 1 leaves room for just the terminator, size 11 gives
    // "front-left", 27 is the first size that holds everything and 28 has a byte to spare. substr
    // stops at the end of the string, so the same expression serves for the sizes that are large
    // enough.
    for (size_t l = 1; l <= full.size() + 2; l++) {
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        tu_channel_map_snprint(buf, l, &m);
        EXPECT_EQ(std::string(buf), full.substr(0, l - 1)) << l;
        // The byte right after the allowed size must still be the filler, which shows that the
        // terminator was counted within l and not written past it. The largest index used is 28,
        // well inside the 64-byte buffer.
        EXPECT_EQ(buf[l], 'x') << l;
    }

    // A long 32-channel map does not fit the usual buffer: it is cut, and the cut text is still
    // the leading part of the full one.
    tu_channel_map big;
    tu_channel_map_init(&big);
    big.channels = TU_CHANNELS_MAX;
    std::vector<std::string> words;
    for (unsigned i = 0; i < TU_CHANNELS_MAX; i++) {
        // Two long names alternate, of 16 and 21 characters. Sixteen of each plus 31 commas make
        // 623 characters. Repeated positions are fine, since a valid map may hold duplicates.
        big.map[i] = i % 2 ? TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER : TU_CHANNEL_POSITION_TOP_FRONT_CENTER;
        words.push_back(tu_channel_position_to_string(big.map[i]));
    }
    const std::string big_text = join(words);
    // This guards the premise of the check below: if the usual buffer grew beyond this text,
    // nothing would be cut and the comparison would no longer test truncation.
    ASSERT_GT(big_text.size(), static_cast<size_t>(TU_CHANNEL_MAP_SNPRINT_MAX));
    const std::string cut = print(big);
    EXPECT_EQ(cut, big_text.substr(0, TU_CHANNEL_MAP_SNPRINT_MAX - 1));
}

// Every map the parser accepts prints and parses back to itself.
TEST(ChannelMap, RoundTripOfEveryStandardMap) {
    for (auto def : families)
        for (unsigned n = 1; n <= TU_CHANNELS_MAX; n++) {
            tu_channel_map m;
            tu_channel_map_init_extend(&m, n, def);
            char buf[1024];
            tu_channel_map_snprint(buf, sizeof(buf), &m);
            // The target is left uninitialised on purpose of the call alone: a successful parse
            // has to set everything that the equality check reads.
            tu_channel_map back;
            ASSERT_NE(tu_channel_map_parse(&back, buf), nullptr) << buf;
            EXPECT_TRUE(tu_channel_map_equal(&m, &back)) << buf;
        }
}

TEST(ChannelMap, LayoutNames) {
    tu_channel_map alsa6, aiff6;
    // ALSA and AIFF both have a 6-channel map, but only the ALSA one has the same positions as
    // surround-51. The AIFF one has a rear center and no LFE, so it gets no name.
    tu_channel_map_init_auto(&alsa6, 6, TU_CHANNEL_MAP_ALSA);
    tu_channel_map_init_auto(&aiff6, 6, TU_CHANNEL_MAP_AIFF);

    const struct {
        tu_channel_map m;
        const char *name, *pretty;
    } cases[] = {
        {parsed("mono"), "mono", "Mono"},
        {parsed("mono,mono"), "mono", "Mono"},
        {parsed("stereo"), "stereo", "Stereo"},
        {parsed("front-right,front-left"), "stereo", "Stereo"},
        {parsed("left,right,left"), "stereo", "Stereo"},
        {parsed("surround-40"), "surround-40", "Surround 4.0"},
        {parsed("surround-41"), "surround-41", "Surround 4.1"},
        {parsed("surround-50"), "surround-50", "Surround 5.0"},
        {parsed("surround-51"), "surround-51", "Surround 5.1"},
        {parsed("surround-71"), "surround-71", "Surround 7.1"},
        {alsa6, "surround-51", "Surround 5.1"}, // another order, the same set
        {aiff6, nullptr, nullptr},
        {parsed("front-left"), nullptr, nullptr},
        {parsed("front-left,front-right,lfe"), nullptr, nullptr},
        {parsed("mono,front-left,front-right"), nullptr, nullptr},
        {parsed("aux0,aux1"), nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(print(c.m));
        // EXPECT_STREQ treats two null pointers as equal and null against a string as different,
        // so the rows without a name need no branch of their own.
        EXPECT_STREQ(tu_channel_map_to_name(&c.m), c.name);
        EXPECT_STREQ(tu_channel_map_to_pretty_name(&c.m), c.pretty);
        // A name parses to a map with the same set of positions.
        if (c.name) {
            const tu_channel_map n = parsed(c.name);
            // The masks are compared instead of the maps because a name stands for a set.
            // "front-right,front-left" is named stereo, yet "stereo" parses to the opposite order,
            // and "left,right,left" has one channel more.
            EXPECT_EQ(tu_channel_map_mask(&n), tu_channel_map_mask(&c.m));
        }
    }

    tu_channel_map bad;
    tu_channel_map_init(&bad);
    EXPECT_EQ(tu_channel_map_to_name(&bad), nullptr);
    EXPECT_EQ(tu_channel_map_to_pretty_name(&bad), nullptr);
}

// --- comparisons and classes -----------------------------------------------------------------

TEST(ChannelMap, Validity) {
    tu_channel_map m;
    tu_channel_map_init_stereo(&m);
    EXPECT_TRUE(tu_channel_map_valid(&m));

    const struct {
        unsigned channels;
        int second;
        bool valid;
    } cases[] = {
        {2, TU_CHANNEL_POSITION_TOP_REAR_CENTER, true},
        {2, TU_CHANNEL_POSITION_MAX, false},
        {2, TU_CHANNEL_POSITION_INVALID, false},
        {2, -7, false},
        {0, TU_CHANNEL_POSITION_FRONT_RIGHT, false},
        {33, TU_CHANNEL_POSITION_FRONT_RIGHT, false},
        {255, TU_CHANNEL_POSITION_FRONT_RIGHT, false},
    };
    for (const auto &c : cases) {
        tu_channel_map t;
        // All 32 entries start as valid auxiliaries, so a rejected row has a single cause: either
        // the channel count or the one position replaced at index 1. With counts of 33 and 255 the
        // stored positions are good and the count alone must be refused.
        tu_channel_map_init_auto(&t, 32, TU_CHANNEL_MAP_AUX);
        t.channels = static_cast<uint8_t>(c.channels);
        t.map[1] = static_cast<tu_channel_position_t>(c.second);
        EXPECT_EQ(!!tu_channel_map_valid(&t), c.valid) << c.channels << " " << c.second;
    }
}

// Equality depends on order and count, while superset looks at the set of positions. So
// "front-left,front-left,front-right" and stereo are supersets of one another without being equal.
// An invalid map compares false with everything tried here, itself included, so equality is not
// reflexive for it.
TEST(ChannelMap, EqualAndSuperset) {
    tu_channel_map bad;
    tu_channel_map_init(&bad);
    const struct {
        tu_channel_map a, b;
        bool equal, a_over_b, b_over_a;
    } cases[] = {
        {parsed("stereo"), parsed("left,right"), true, true, true},
        {parsed("front-left,front-right"), parsed("front-right,front-left"), false, true, true},
        {parsed("surround-51"), parsed("stereo"), false, true, false},
        {parsed("front-left,front-left,front-right"), parsed("stereo"), false, true, true},
        {parsed("mono"), parsed("aux0"), false, false, false},
        {parsed("stereo"), bad, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(print(c.a) + " / " + print(c.b));
        // The double negation turns the C-style result into a bool, so the comparison accepts
        // whatever nonzero value stands for true.
        EXPECT_EQ(!!tu_channel_map_equal(&c.a, &c.b), c.equal);
        EXPECT_EQ(!!tu_channel_map_equal(&c.b, &c.a), c.equal);
        EXPECT_EQ(!!tu_channel_map_superset(&c.a, &c.b), c.a_over_b);
        EXPECT_EQ(!!tu_channel_map_superset(&c.b, &c.a), c.b_over_a);
    }
    const tu_channel_map s = parsed("stereo");
    EXPECT_TRUE(tu_channel_map_equal(&s, &s));
    EXPECT_TRUE(tu_channel_map_superset(&s, &s));
    EXPECT_FALSE(tu_channel_map_equal(&bad, &bad));
    EXPECT_FALSE(tu_channel_map_superset(&bad, &bad));
}

// Equal channel counts are necessary but not enough. The third row matches on count but has a rate
// of 0, which makes the sample spec invalid; in the last row both counts are 0 and the answer is
// still false.
TEST(ChannelMap, Compatible) {
    const tu_channel_map stereo = parsed("stereo");
    tu_channel_map bad;
    tu_channel_map_init(&bad);
    const struct {
        const tu_channel_map *m;
        tu_sample_spec ss;
        bool compatible;
    } cases[] = {
        {&stereo, {TU_SAMPLE_S16LE, 44100, 2}, true},
        {&stereo, {TU_SAMPLE_S16LE, 44100, 1}, false},
        {&stereo, {TU_SAMPLE_S16LE, 0, 2}, false},
        {&bad, {TU_SAMPLE_S16LE, 44100, 0}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!!tu_channel_map_compatible(c.m, &c.ss), c.compatible);
}

TEST(ChannelMap, MaskAndPositions) {
    const tu_channel_map stereo = parsed("stereo");
    // front-left is position 1 and front-right is position 2, so the mask is 2 + 4 = 6.
    EXPECT_EQ(tu_channel_map_mask(&stereo), 0x6u);
    const tu_channel_map m = parsed("mono,aux31,top-rear-center,mono");
    // Mono appears twice but sets one bit. aux31 is 12 + 31 = 43 and top-rear-center is 50, so the
    // mask needs more than 32 bits, and storing it in a narrower type would lose both.
    EXPECT_EQ(tu_channel_map_mask(&m), TU_CHANNEL_POSITION_MASK(0) | TU_CHANNEL_POSITION_MASK(43) |
                                           TU_CHANNEL_POSITION_MASK(50));
    EXPECT_TRUE(tu_channel_map_has_position(&m, TU_CHANNEL_POSITION_AUX31));
    EXPECT_TRUE(tu_channel_map_has_position(&m, TU_CHANNEL_POSITION_TOP_REAR_CENTER));
    EXPECT_FALSE(tu_channel_map_has_position(&m, TU_CHANNEL_POSITION_AUX30));
    EXPECT_FALSE(tu_channel_map_has_position(&m, TU_CHANNEL_POSITION_INVALID));
    EXPECT_FALSE(tu_channel_map_has_position(&m, TU_CHANNEL_POSITION_MAX));

    tu_channel_map bad;
    tu_channel_map_init(&bad);
    EXPECT_EQ(tu_channel_map_mask(&bad), 0u);
    EXPECT_FALSE(tu_channel_map_has_position(&bad, TU_CHANNEL_POSITION_MONO));
}

// Balance needs a left and a right position, fade a front and a rear one. "front-left,rear-left"
// can fade but not balance, while "side-left,side-right" is the reverse. Height positions count
// towards both, and LFE, top-center and auxiliaries contribute to neither.
TEST(ChannelMap, BalanceAndFade) {
    const struct {
        const char *map;
        bool balance, fade;
    } cases[] = {
        {"mono", false, false},
        {"stereo", true, false},
        {"surround-40", true, true},
        {"side-left,side-right", true, false},
        {"front-center,rear-center", false, true},
        {"top-front-left,top-rear-right", true, true},
        {"front-left-of-center,front-right-of-center", true, false},
        {"lfe,top-center,aux0", false, false},
        {"front-left,rear-left", false, true},
        {"top-front-center,top-rear-center", false, true},
    };
    for (const auto &c : cases) {
        const tu_channel_map m = parsed(c.map);
        EXPECT_EQ(!!tu_channel_map_can_balance(&m), c.balance) << c.map;
        EXPECT_EQ(!!tu_channel_map_can_fade(&m), c.fade) << c.map;
    }
    tu_channel_map bad;
    tu_channel_map_init(&bad);
    EXPECT_FALSE(tu_channel_map_can_balance(&bad));
    EXPECT_FALSE(tu_channel_map_can_fade(&bad));
}

// Invalid maps and positions beyond the table are soft failures: a debug line, no abort.
TEST(ChannelMap, SoftFailuresLogAtDebugLevel) {
    auto r = tu_test::run_logged({}, [] {
        // The level is lowered to debug inside the logged function because the soft failures are
        // reported there and the checks below need their text. The marker lines divide the
        // captured stderr so that each message can be tied to the call that caused it.
        tu_log_set_level(TU_LOG_DEBUG);
        tu_channel_map bad, stereo;
        tu_channel_map_init(&bad);
        tu_channel_map_init_stereo(&stereo);
        fprintf(stderr, "--equal\n");
        // The results are combined and become the exit status, so a status of 0 shows both that
        // the function ran to its end and that none of the three calls returned true.
        bool any = tu_channel_map_equal(&stereo, &bad);
        fprintf(stderr, "--position\n");
        any |= !!tu_channel_map_has_position(&stereo, TU_CHANNEL_POSITION_MAX);
        fprintf(stderr, "--minus-one\n");
        any |= !!tu_channel_map_has_position(&stereo, TU_CHANNEL_POSITION_INVALID);
        fprintf(stderr, "--end\n");
        return any ? 1 : 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    const size_t eq = r.err.find("--equal\n"), pos = r.err.find("--position\n"),
                 minus = r.err.find("--minus-one\n"), end = r.err.find("--end\n");
    // The markers are printed in sequence, so finding the last one implies that the earlier ones
    // were written too, and the offsets can then be subtracted. It is an ASSERT because the substr
    // calls below would make no sense without them.
    ASSERT_NE(end, std::string::npos) << r.err;
    // The match must begin at offset 8, the length of the marker with its newline, so the message
    // directly follows the marker with nothing in front of it. It names b because the invalid map
    // was passed second.
    EXPECT_EQ(r.err.substr(eq, pos - eq).find("Assertion 'tu_channel_map_valid(b)' failed at "
                                              "common/audio/channelmap.cc:"),
              std::string("--equal\n").size())
        << r.err;
    EXPECT_NE(r.err.substr(pos, minus - pos).find("Assertion 'p < TU_CHANNEL_POSITION_MAX' failed"),
              std::string::npos)
        << r.err;
    // -1 is simply not in the map.
    EXPECT_EQ(minus + std::string("--minus-one\n").size(), end) << r.err;
}

} // namespace
