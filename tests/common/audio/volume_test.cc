// Volumes: the linear and decibel forms with their round trips, the product and quotient with
// their clamps, the text forms and the sizes of their buffers, and the channel volume's
// statistics, arithmetic, scaling, stepping, remapping, balance, fade and positions.

#include <math.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "../runtime/log_capture.h"
#include "audio/channel-class.h"

namespace {

// Checks volumes mostly by tables: a row holds an input with its expected result, and a loop
// passes it through the function under test. Small builders turn literals into channel volumes and
// maps, and the printers wrap the text functions in a buffer of the documented size. Most expected
// numbers follow from one rule: the linear factor of a volume is (v / NORM) cubed, with NORM =
// 0x10000. Functions that change a channel volume return the pointer they were given, or NULL with
// nothing changed when they refuse their input, so the tests look at both the pointer and the
// values.
constexpr tu_volume_t NORM = TU_VOLUME_NORM;
constexpr tu_volume_t MAX = TU_VOLUME_MAX;
constexpr tu_volume_t INVALID = TU_VOLUME_INVALID;

// Stores the values unchecked, so invalid volumes can be built, which tu_cvolume_set would replace
// by the largest valid one. Init comes first and marks the unused channels as invalid. The list
// must not be longer than the 32 channels of the array; an empty one gives a volume without
// channels.
tu_cvolume cv(std::initializer_list<tu_volume_t> values) {
    tu_cvolume v;
    tu_cvolume_init(&v);
    v.channels = static_cast<uint8_t>(values.size());
    unsigned i = 0;
    for (tu_volume_t x : values)
        v.values[i++] = x;
    return v;
}

// Takes the used channels only, so comparing the result with a list checks the channel count along
// with the values.
std::vector<tu_volume_t> values_of(const tu_cvolume &v) {
    return {v.values, v.values + v.channels};
}

// Parsing must return the map it was given. EXPECT is used because ASSERT cannot appear in a
// function that returns a value; after a failure the text identifies the bad map.
tu_channel_map map(const char *text) {
    tu_channel_map m;
    tu_channel_map_init(&m);
    EXPECT_EQ(tu_channel_map_parse(&m, text), &m) << text;
    return m;
}

// The text function returns a pointer into buf. It is copied into the string before buf goes out
// of scope.
std::string print_percent(tu_volume_t v) {
    char buf[TU_VOLUME_SNPRINT_MAX];
    return tu_volume_snprint(buf, sizeof(buf), v);
}

std::string print_dB(tu_volume_t v) {
    char buf[TU_SW_VOLUME_SNPRINT_DB_MAX];
    return tu_sw_volume_snprint_dB(buf, sizeof(buf), v);
}

// Also serves as the label in failure messages. It can be used for invalid volumes too, which
// print as "(invalid)".
std::string print_cv(const tu_cvolume &v) {
    char buf[TU_CVOLUME_SNPRINT_MAX];
    return tu_cvolume_snprint(buf, sizeof(buf), &v);
}

std::string print_cv_dB(const tu_cvolume &v) {
    char buf[TU_SW_CVOLUME_SNPRINT_DB_MAX];
    return tu_sw_cvolume_snprint_dB(buf, sizeof(buf), &v);
}

// Volumes spread over the whole valid range, with the edges and the neighbours of norm.
std::vector<tu_volume_t> sweep() {
    std::vector<tu_volume_t> r = {0, 1, 2, 3, 255, 256, NORM - 1, NORM, NORM + 1, 0x8000, 0x20000, MAX - 1, MAX};
    // Grows by an eighth plus 13. Without the 13 the loop would not move, since 7 * 9 / 8 is 7 in
    // integers; with it the sequence runs 7, 20, 35. The counter has 64 bits because v * 9 leaves
    // 32 bits well before v reaches MAX.
    for (uint64_t v = 7; v <= MAX; v = v * 9 / 8 + 13)
        r.push_back(static_cast<tu_volume_t>(v));
    return r;
}

// --- single volumes ----------------------------------------------------------------------------

TEST(Volume, LinearForm) {
    // Half of NORM gives 0.5 cubed = 0.125, twice NORM gives 8, and volume 1 gives 2^-16 cubed =
    // 2^-48.
    const struct {
        tu_volume_t v;
        double linear;
    } to_linear[] = {
        {0, 0.0},          {NORM, 1.0},         {0x8000, 0.125},     {0x20000, 8.0},
        {1, ldexp(1, -48)}, {MAX, pow(static_cast<double>(MAX) / NORM, 3)},
        {0x80000000, 0.0}, {INVALID, 0.0}, // invalid: soft failure, 0.0
    };
    for (const auto &c : to_linear)
        EXPECT_DOUBLE_EQ(tu_sw_volume_to_linear(c.v), c.linear) << std::hex << c.v;
    // The comparison above tolerates a few units in the last place; at NORM the factor must be 1.0
    // to the bit.
    EXPECT_EQ(tu_sw_volume_to_linear(NORM), 1.0); // exactly

    // The way back takes the cube root times 2^16, rounds to the nearest step and clamps. Negative
    // factors and NaN become 0, factors beyond the range become MAX.
    const struct {
        double linear;
        tu_volume_t v;
    } from_linear[] = {
        {0.125, 0x8000},
        {1.0, NORM},
        {8.0, 0x20000},
        {0.0, 0},
        {-0.0, 0},
        {-1.0, 0},
        {-INFINITY, 0},
        {NAN, 0},
        {ldexp(1, -48), 1},
        {ldexp(1, -50), 1},     // cube root 2^(-50/3) x 2^16 = 0.63: rounds up
        {ldexp(1, -52), 0},     // 0.40: rounds down
        {1e30, MAX},
        {INFINITY, MAX},
        {pow(static_cast<double>(MAX) / NORM, 3), MAX},
        {pow((MAX - 0.4) / NORM, 3), MAX},     // just below the largest volume rounds up to it
        {pow((MAX - 1.4) / NORM, 3), MAX - 1},
    };
    for (const auto &c : from_linear)
        EXPECT_EQ(tu_sw_volume_from_linear(c.linear), c.v) << c.linear;
}

TEST(Volume, DecibelForm) {
    // The decibel value is 20 * log10 of the cubed ratio, hence 60 * log10(v / NORM).
    const struct {
        tu_volume_t v;
        double dB;
    } to_dB[] = {
        {NORM, 0.0},
        {0x8000, 60 * log10(0.5)}, // -18.06
        {0x20000, 60 * log10(2.0)},
        {1, -48 * 20 * log10(2.0)}, // the quietest finite value, -288.99
        {MAX, 60 * log10(static_cast<double>(MAX) / NORM)},
    };
    for (const auto &c : to_dB)
        EXPECT_NEAR(tu_sw_volume_to_dB(c.v), c.dB, 1e-9) << std::hex << c.v;
    EXPECT_EQ(tu_sw_volume_to_dB(NORM), 0.0);
    // Invalid volumes read as silence, in line with the linear form, which gives 0.0 for the same
    // three inputs.
    for (tu_volume_t v : {0U, 0x80000000U, INVALID}) {
        const double d = tu_sw_volume_to_dB(v);
        EXPECT_TRUE(isinf(d) && d < 0) << std::hex << v;
    }

    // Values far outside the range end at its edges: -1000 dB is a tiny fraction of one step and
    // rounds to 0, and +1000 dB is clamped to MAX.
    const struct {
        double dB;
        tu_volume_t v;
    } from_dB[] = {
        {-INFINITY, 0}, {0.0, NORM}, {60 * log10(0.5), 0x8000}, {-1000.0, 0},
        {-300.0, 1},    // 10^-15 has the cube root 10^-5: 0.66 of a step
        {1000.0, MAX},  {INFINITY, MAX}, {NAN, 0},
    };
    for (const auto &c : from_dB)
        EXPECT_EQ(tu_sw_volume_from_dB(c.dB), c.v) << c.dB;
}

// A volume survives the trip through its linear factor and through its decibel value exactly;
// a decibel value comes back within half a volume step.
TEST(Volume, RoundTrips) {
    for (tu_volume_t v : sweep()) {
        EXPECT_EQ(tu_sw_volume_from_linear(tu_sw_volume_to_linear(v)), v) << v;
        EXPECT_EQ(tu_sw_volume_from_dB(tu_sw_volume_to_dB(v)), v) << v;
    }
    // The range stays inside the volumes that can be represented. -250 dB is 4.46 steps and
    // becomes volume 4, and 270 dB is just under the 270.93 dB of MAX, so neither silence nor the
    // clamp disturbs the comparison.
    for (double dB = -250.0; dB <= 270.0; dB += 0.37) {
        const tu_volume_t v = tu_sw_volume_from_dB(dB);
        // Must stop the test: with v = 0 the next line would take the logarithm of zero.
        ASSERT_GT(v, 0U) << dB;
        // Steps are uneven in decibels and widest at the bottom. For v = 4 half a step down is 60
        // * log10(4 / 3.5) = 3.48 dB, while near MAX it is a tiny fraction of that. The factor
        // 1.0001 leaves room for floating-point error.
        const double half_step = 60 * log10(v / (v - 0.5)); // the wider side of the step
        EXPECT_NEAR(tu_sw_volume_to_dB(v), dB, half_step * 1.0001) << dB;
    }
}

TEST(Volume, MultiplyAndDivide) {
    // The product of two cubes is the cube of the product, so volumes can be multiplied and
    // divided directly, without going through linear factors. The product is a * b / 2^16 and the
    // quotient a * 2^16 / b, each rounded to the nearest integer and then clamped to MAX.
    const struct {
        tu_volume_t a, b, product, quotient;
    } cases[] = {
        {NORM, NORM, NORM, NORM},
        {0x8000, NORM, 0x8000, 0x8000},
        {NORM, 0x8000, 0x8000, 0x20000},
        {0x8000, 0x8000, 0x4000, NORM},
        {0, NORM, 0, 0},
        {NORM, 0, 0, 0},             // division by 0 gives 0
        {MAX, 0, 0, 0},
        {1, 0x8000, 1, 2},           // (0x8000 + 0x8000) >> 16: a half rounds up
        {1, 0x7fff, 0, 2},
        {1, 3, 0, 21845},            // 65536 / 3 = 21845.33
        {2, 3, 0, 43691},            // 131072 / 3 = 43690.67
        {MAX, NORM, MAX, MAX},
        {MAX, MAX, MAX, NORM},
        {MAX, 0x20000, MAX, 0x40000000},  // product clamped; (2^47 - 2^16 + 2^16) / 2^17
        // Quotients beyond the valid range are clamped, those beyond 32 bits too.
        {0x40000000, 0x8000, 0x20000000, MAX}, // exactly 2^31
        {MAX, 0xffff, 0x7fff7fff, MAX},        // 0x80008000
        {NORM, 1, 1, MAX},                     // 2^32
        {MAX, 1, 0x8000, MAX},                 // 2^47
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tu_sw_volume_multiply(c.a, c.b), c.product) << std::hex << c.a << " " << c.b;
        // The product must not depend on the order of its operands. The quotient does, so it is
        // checked one way.
        EXPECT_EQ(tu_sw_volume_multiply(c.b, c.a), c.product) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(tu_sw_volume_divide(c.a, c.b), c.quotient) << std::hex << c.a << " " << c.b;
    }
    // NORM is the neutral element of both operations across the whole range.
    for (tu_volume_t v : sweep()) {
        EXPECT_EQ(tu_sw_volume_multiply(NORM, v), v);
        EXPECT_EQ(tu_sw_volume_divide(v, NORM), v);
        // Dividing by 1 multiplies by 65536, which leaves the valid range from 0x8000 upwards. The
        // clamp must bring those results back to a valid volume.
        EXPECT_TRUE(TU_VOLUME_IS_VALID(tu_sw_volume_divide(v, 1)));
    }
    for (tu_volume_t bad : {0x80000000U, INVALID}) {
        EXPECT_EQ(tu_sw_volume_multiply(bad, NORM), INVALID);
        EXPECT_EQ(tu_sw_volume_multiply(NORM, bad), INVALID);
        EXPECT_EQ(tu_sw_volume_divide(bad, NORM), INVALID);
        EXPECT_EQ(tu_sw_volume_divide(NORM, bad), INVALID);
        // An invalid dividend is noticed before the rule that division by 0 gives 0.
        EXPECT_EQ(tu_sw_volume_divide(bad, 0), INVALID);
    }
}

// --- text forms --------------------------------------------------------------------------------

TEST(VolumeText, SingleVolumes) {
    // Percentages are rounded to whole numbers and padded to three digits. Volume 1 therefore
    // prints as 0% although its decibel value is finite, and NORM + 1 cannot be told from NORM.
    // MAX is 3276799.998% and rounds up to 3276800%.
    const struct {
        tu_volume_t v;
        const char *percent, *dB;
    } cases[] = {
        {0, "  0%", "-inf dB"},
        {1, "  0%", "-288.99 dB"},
        {0x8000, " 50%", "-18.06 dB"},
        {NORM, "100%", "0.00 dB"},
        {NORM + 1, "100%", "0.00 dB"},
        {0x20000, "200%", "18.06 dB"},
        {0xa2e0, " 64%", "-11.78 dB"},   // 41696 x 100 / 65536 = 63.62 rounds up
        {MAX, "3276800%", "270.93 dB"},
        {0x80000000, "(invalid)", "(invalid)"},
        {INVALID, "(invalid)", "(invalid)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(print_percent(c.v), c.percent) << std::hex << c.v;
        EXPECT_EQ(print_dB(c.v), c.dB) << std::hex << c.v;
    }
}

TEST(VolumeText, ChannelVolumes) {
    // Three ways to be invalid: no channels at all, more channels than the array holds, and one
    // bad value among good ones. One bad channel makes the text of the whole volume "(invalid)".
    tu_cvolume no_channels, too_many, bad_value = cv({NORM, 0x80000000});
    tu_cvolume_init(&no_channels);
    tu_cvolume_set(&too_many, 32, NORM);
    // The count is overwritten by hand because tu_cvolume_set aborts when asked for 33 channels.
    too_many.channels = 33;

    const struct {
        tu_cvolume v;
        const char *percent, *dB;
    } cases[] = {
        {cv({NORM, 0x8000}), "0: 100% 1:  50%", "0: 0.00 dB 1: -18.06 dB"},
        {cv({0}), "0:   0%", "0: -inf dB"},
        {cv({MAX, 1, 0}), "0: 3276800% 1:   0% 2:   0%", "0: 270.93 dB 1: -288.99 dB 2: -inf dB"},
        {no_channels, "(invalid)", "(invalid)"},
        {too_many, "(invalid)", "(invalid)"},
        {bad_value, "(invalid)", "(invalid)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(print_cv(c.v), c.percent);
        EXPECT_EQ(print_cv_dB(c.v), c.dB);
    }

    // Channels are numbered from 0 and joined by one blank.
    tu_cvolume v;
    // Twelve channels take the numbering into two digits.
    tu_cvolume_set(&v, 12, NORM);
    std::string expected;
    for (unsigned i = 0; i < 12; i++)
        expected += (i ? " " : "") + std::to_string(i) + ": 100%";
    EXPECT_EQ(print_cv(v), expected);
}

// A short buffer ends the text at the last whole or partial entry; it is always terminated.
TEST(VolumeText, Truncation) {
    const tu_cvolume v = cv({NORM, NORM, NORM});
    // size includes the terminating zero: 8 bytes hold the seven characters of "0: 100%", and 16
    // bytes hold two entries and the blank between them.
    const struct {
        size_t size;
        const char *percent, *dB;
    } cases[] = {
        {1, "", ""},
        {2, "0", "0"},
        {8, "0: 100%", "0: 0.00"},
        {10, "0: 100% 1", "0: 0.00 d"},
        {16, "0: 100% 1: 100%", "0: 0.00 dB 1: 0"},
    };
    for (const auto &c : cases) {
        // Filled with x so that a missing terminator cannot go unnoticed behind a zero that was
        // there already.
        std::vector<char> buf(c.size, 'x');
        EXPECT_EQ(std::string(tu_cvolume_snprint(buf.data(), buf.size(), &v)), c.percent) << c.size;
        std::fill(buf.begin(), buf.end(), 'x');
        EXPECT_EQ(std::string(tu_sw_cvolume_snprint_dB(buf.data(), buf.size(), &v)), c.dB) << c.size;
    }
    // Room for four characters and the terminator, so "3276800%" is cut after "3276".
    char small[5];
    EXPECT_STREQ(tu_volume_snprint(small, sizeof(small), MAX), "3276");
    EXPECT_STREQ(tu_sw_volume_snprint_dB(small, sizeof(small), 1), "-288");
    EXPECT_STREQ(tu_volume_snprint(small, sizeof(small), INVALID), "(inv");
}

// The buffer constants hold the longest texts exactly: the loudest percentages and the quietest
// finite decibel values, on every one of 32 channels. Each is printed into a buffer of exactly
// that size and must come out whole, filling it.
TEST(VolumeText, BufferSizesHoldTheLongestTexts) {
    // The text printed into the large buffer is the reference. The first check fails when the
    // constant is too small, the second one also when it is larger than needed, so a constant has
    // to change together with the longest text.
    auto check = [](size_t size, auto print, const std::string &what) {
        std::vector<char> exact(size, 'x'), large(4096, 'x');
        const std::string whole = print(large.data(), large.size());
        EXPECT_EQ(std::string(print(exact.data(), exact.size())), whole) << what;
        EXPECT_EQ(whole.size() + 1, size) << what << ": " << whole;
    };

    // For a single volume the longest text is not a number: "(invalid)" has nine characters and
    // "3276800%" has eight, which is why the next line checks one byte less.
    check(TU_VOLUME_SNPRINT_MAX, [](char *s, size_t l) { return tu_volume_snprint(s, l, INVALID); }, "invalid");
    check(TU_VOLUME_SNPRINT_MAX - 1, [](char *s, size_t l) { return tu_volume_snprint(s, l, MAX); }, "percent");
    // Volume 1 gives "-288.99 dB", ten characters and the terminator.
    check(TU_SW_VOLUME_SNPRINT_DB_MAX, [](char *s, size_t l) { return tu_sw_volume_snprint_dB(s, l, 1); }, "dB");

    // With 32 channels, ten entries have a one-digit number and 22 a two-digit one, joined by 31
    // blanks. Percentages take 10 * 11 + 22 * 12 + 31 = 405 characters, decibel values 10 * 13 +
    // 22 * 14 + 31 = 469, each plus the terminator.
    tu_cvolume loud, quiet;
    tu_cvolume_set(&loud, TU_CHANNELS_MAX, MAX);
    tu_cvolume_set(&quiet, TU_CHANNELS_MAX, 1);
    check(TU_CVOLUME_SNPRINT_MAX, [&](char *s, size_t l) { return tu_cvolume_snprint(s, l, &loud); }, "cvolume");
    check(TU_SW_CVOLUME_SNPRINT_DB_MAX, [&](char *s, size_t l) { return tu_sw_cvolume_snprint_dB(s, l, &quiet); },
          "cvolume dB");

    // No other value prints longer than the quietest and the loudest ones.
    for (tu_volume_t v : sweep()) {
        // Strictly less, because size() does not count the terminator that the buffer must hold
        // too.
        EXPECT_LT(print_percent(v).size(), size_t{TU_VOLUME_SNPRINT_MAX}) << v;
        EXPECT_LT(print_dB(v).size(), size_t{TU_SW_VOLUME_SNPRINT_DB_MAX}) << v;
    }
}

// --- channel volumes ---------------------------------------------------------------------------

TEST(ChannelVolume, InitSetAndValidity) {
    tu_cvolume v;
    // A known pattern in memory, so init has to write the fields itself and cannot pass on
    // leftovers.
    memset(&v, 0x55, sizeof(v));
    EXPECT_EQ(tu_cvolume_init(&v), &v);
    EXPECT_EQ(v.channels, 0);
    for (tu_volume_t x : v.values)
        EXPECT_EQ(x, INVALID);
    // A volume fresh from init is not usable yet: it has no channels and therefore is not valid.
    EXPECT_FALSE(tu_cvolume_valid(&v));

    // An out-of-range volume is stored as the largest valid one; unused channels keep their value.
    const struct {
        unsigned channels;
        tu_volume_t in, stored;
    } sets[] = {
        {1, NORM, NORM}, {2, 0, 0}, {32, MAX, MAX}, {3, INVALID, MAX}, {5, 0x80000000, MAX},
    };
    for (const auto &c : sets) {
        // Reset for each row, so a channel written beyond the requested count shows as something
        // other than INVALID in the loop below.
        tu_cvolume_init(&v);
        EXPECT_EQ(tu_cvolume_set(&v, c.channels, c.in), &v);
        EXPECT_EQ(v.channels, c.channels);
        for (unsigned i = 0; i < TU_CHANNELS_MAX; i++)
            EXPECT_EQ(v.values[i], i < c.channels ? c.stored : INVALID);
        EXPECT_TRUE(tu_cvolume_valid(&v));
    }

    tu_cvolume many;
    tu_cvolume_set(&many, 32, 0);
    // All 32 values are valid; the count alone makes this volume invalid.
    many.channels = 33;
    const struct {
        tu_cvolume v;
        bool valid;
    } validity[] = {
        {cv({0}), true},          {cv({MAX, NORM}), true}, {cv({NORM, 0x80000000}), false},
        {cv({INVALID}), false},   {cv({}), false},         {many, false},
    };
    // The function returns an int. The double negation reduces it to a bool, so any nonzero answer
    // compares equal to true.
    for (const auto &c : validity)
        EXPECT_EQ(!!tu_cvolume_valid(&c.v), c.valid) << print_cv(c.v);
}

// A wrong channel count, an empty buffer or a null pointer aborts the process, unlike invalid
// volumes, which are refused softly. EXPECT_DEATH runs its statement in a child and matches the
// child's error output against the pattern.
TEST(ChannelVolumeDeathTest, FatalArguments) {
    tu_cvolume v;
    EXPECT_DEATH(tu_cvolume_set(&v, 0, NORM),
                 "Assertion 'channels > 0' failed at common/audio/volume\\.cc:[0-9]+, "
                 "function tu_cvolume_set\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_cvolume_set(&v, 33, NORM), "Assertion 'channels <= TU_CHANNELS_MAX' failed");
    // A valid volume for the calls below, so that the buffer length is the one thing wrong with
    // them.
    tu_cvolume_set(&v, 2, NORM);
    char buf[4];
    // With no bytes at all there is no room even for the terminator, so no valid string could be
    // returned.
    EXPECT_DEATH(tu_cvolume_snprint(buf, 0, &v), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_sw_cvolume_snprint_dB(buf, 0, &v), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_volume_snprint(buf, 0, NORM), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_sw_volume_snprint_dB(buf, 0, NORM), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_cvolume_avg(nullptr), "Assertion 'a' failed");
}

TEST(ChannelVolume, EqualityAndCompatibility) {
    const tu_cvolume a = cv({NORM, 0x8000});
    const tu_cvolume bad = cv({NORM, INVALID});
    const struct {
        tu_cvolume b;
        bool equal;
    } cases[] = {
        {cv({NORM, 0x8000}), true}, {cv({0x8000, NORM}), false}, {cv({NORM}), false},
        {cv({NORM, 0x8000, 0}), false}, {bad, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(!!tu_cvolume_equal(&a, &c.b), c.equal) << print_cv(c.b);
        // Asked in both directions, so the answer cannot depend on which side is the invalid or
        // the shorter one.
        EXPECT_EQ(!!tu_cvolume_equal(&c.b, &a), c.equal) << print_cv(c.b);
    }
    EXPECT_TRUE(tu_cvolume_equal(&a, &a));
    // An invalid volume equals nothing, itself included. Tests that compare such volumes must look
    // at their bytes or values instead.
    EXPECT_FALSE(tu_cvolume_equal(&bad, &bad));
    // Values beyond the channel count do not take part.
    tu_cvolume a2 = a;
    a2.values[5] = 7;
    EXPECT_TRUE(tu_cvolume_equal(&a, &a2));

    // The value compared with must be valid too: INVALID does not match INVALID, and 0x80000000 is
    // not clamped to MAX before the comparison.
    const struct {
        tu_cvolume v;
        tu_volume_t x;
        bool equal;
    } to[] = {
        {cv({NORM, NORM, NORM}), NORM, true}, {cv({NORM, 0x8000}), NORM, false}, {cv({0}), 0, true},
        {cv({INVALID}), INVALID, false},      {cv({MAX}), 0x80000000, false},
    };
    for (const auto &c : to)
        EXPECT_EQ(!!tu_cvolume_channels_equal_to(&c.v, c.x), c.equal) << print_cv(c.v);

    // Compatible means that both sides are valid and have the same number of channels. sbad has
    // the right count but a rate of 0.
    const tu_sample_spec s2 = {TU_SAMPLE_S16LE, 44100, 2}, s1 = {TU_SAMPLE_S16LE, 44100, 1},
                         sbad = {TU_SAMPLE_S16LE, 0, 2};
    EXPECT_TRUE(tu_cvolume_compatible(&a, &s2));
    EXPECT_FALSE(tu_cvolume_compatible(&a, &s1));
    EXPECT_FALSE(tu_cvolume_compatible(&a, &sbad));
    EXPECT_FALSE(tu_cvolume_compatible(&bad, &s2));

    const tu_channel_map stereo = map("stereo"), mono = map("mono");
    tu_channel_map badmap = stereo;
    // The count still fits; a single invalid position is enough to refuse the map.
    badmap.map[1] = TU_CHANNEL_POSITION_INVALID;
    EXPECT_TRUE(tu_cvolume_compatible_with_channel_map(&a, &stereo));
    EXPECT_FALSE(tu_cvolume_compatible_with_channel_map(&a, &mono));
    EXPECT_FALSE(tu_cvolume_compatible_with_channel_map(&a, &badmap));
    EXPECT_FALSE(tu_cvolume_compatible_with_channel_map(&bad, &stereo));
}

TEST(ChannelVolume, Statistics) {
    const tu_channel_map m = map("front-left,front-right,rear-left,lfe");
    const tu_cvolume v = cv({0x10000, 0x30000, 0x20001, 0x5});
    const tu_channel_position_mask_t left = TU_CHANNEL_POSITION_MASK_LEFT, right = TU_CHANNEL_POSITION_MASK_RIGHT,
                                     center = TU_CHANNEL_POSITION_MASK_CENTER, all = ~0ULL;
    // The mask selects channels by their position. An empty selection gives average 0, maximum 0
    // and minimum MAX. Of the left channels 0x10000 and 0x20001 the sum is 0x30001, whose half is
    // cut down to 0x18000.
    const struct {
        const tu_channel_map *cm;
        tu_channel_position_mask_t mask;
        tu_volume_t avg, max, min;
    } cases[] = {
        {nullptr, 0, (0x10000 + 0x30000 + 0x20001 + 5) / 4, 0x30000, 5}, // NULL map: every channel
        {&m, all, (0x10000 + 0x30000 + 0x20001 + 5) / 4, 0x30000, 5},
        {&m, left, (0x10000 + 0x20001) / 2, 0x20001, 0x10000},          // rounded down
        {&m, right, 0x30000, 0x30000, 0x30000},
        {&m, TU_CHANNEL_POSITION_MASK_LFE, 5, 5, 5},
        {&m, center, 0, 0, MAX},                                        // no channel in the mask
        {&m, 0, 0, 0, MAX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tu_cvolume_avg_mask(&v, c.cm, c.mask), c.avg) << std::hex << c.mask;
        EXPECT_EQ(tu_cvolume_max_mask(&v, c.cm, c.mask), c.max) << std::hex << c.mask;
        EXPECT_EQ(tu_cvolume_min_mask(&v, c.cm, c.mask), c.min) << std::hex << c.mask;
    }
    // The plain functions must agree with the masked ones given a NULL map.
    EXPECT_EQ(tu_cvolume_avg(&v), cases[0].avg);
    EXPECT_EQ(tu_cvolume_max(&v), 0x30000U);
    EXPECT_EQ(tu_cvolume_min(&v), 5U);

    // The sum of 32 loudest channels does not wrap.
    tu_cvolume loud;
    // The sum is 32 * (2^31 - 1), almost 2^36, and needs more than 32 bits. The map of 32 aux
    // channels below takes the same sum through the masked path.
    tu_cvolume_set(&loud, 32, MAX);
    EXPECT_EQ(tu_cvolume_avg(&loud), MAX);
    const tu_channel_map aux32 = map("aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9,aux10,aux11,aux12,aux13,"
                                     "aux14,aux15,aux16,aux17,aux18,aux19,aux20,aux21,aux22,aux23,aux24,aux25,"
                                     "aux26,aux27,aux28,aux29,aux30,aux31");
    EXPECT_EQ(tu_cvolume_avg_mask(&loud, &aux32, all), MAX);

    // Invalid or incompatible input gives 0 from all of them.
    const tu_cvolume bad = cv({NORM, INVALID});
    const tu_channel_map stereo = map("stereo");
    // The third pair is valid on both sides, but four channels do not fit a stereo map.
    for (const auto &[vol, cm] : {std::pair{&bad, (const tu_channel_map *) nullptr}, std::pair{&bad, &stereo},
                                  std::pair{&v, &stereo}}) {
        EXPECT_EQ(tu_cvolume_avg_mask(vol, cm, all), 0U);
        EXPECT_EQ(tu_cvolume_max_mask(vol, cm, all), 0U);
        // For refused input the minimum is 0, not the MAX that an empty selection gives.
        EXPECT_EQ(tu_cvolume_min_mask(vol, cm, all), 0U);
    }
}

TEST(ChannelVolume, Arithmetic) {
    // a has three channels and b two; the results have two, and the third value of a is dropped.
    const tu_cvolume a = cv({NORM, 0x8000, MAX}), b = cv({0x8000, 0x8000});
    // Channel by channel: NORM / 0x8000 = 0x20000 and 0x8000 / 0x8000 = NORM. Merge keeps the
    // larger of the two values.
    const struct {
        const char *what;
        tu_cvolume *(*op)(tu_cvolume *, const tu_cvolume *, const tu_cvolume *);
        std::vector<tu_volume_t> ab; // op(a, b): the smaller count
    } pairs[] = {
        {"multiply", tu_sw_cvolume_multiply, {0x8000, 0x4000}},
        {"divide", tu_sw_cvolume_divide, {0x20000, NORM}},
        {"merge", tu_cvolume_merge, {NORM, 0x8000}},
    };
    for (const auto &c : pairs) {
        tu_cvolume d;
        tu_cvolume_init(&d);
        EXPECT_EQ(c.op(&d, &a, &b), &d) << c.what;
        EXPECT_EQ(values_of(d), c.ab) << c.what;
        EXPECT_EQ(c.op(&d, &b, &a), &d) << c.what;
        // With the operands swapped the quotients differ from the table, so the channel count
        // alone is checked here.
        EXPECT_EQ(d.channels, 2) << c.what;
        // The destination may be a source.
        tu_cvolume in_place = a;
        // Starts as a copy of a with three channels and must end with two, so neither the values
        // nor the count may be overwritten before they have been read.
        EXPECT_EQ(c.op(&in_place, &in_place, &b), &in_place) << c.what;
        EXPECT_EQ(values_of(in_place), c.ab) << c.what;
    }

    // The scalar applies to all channels, so the results keep the three channels of a. MAX times
    // 0x8000 is rounded to 0x40000000, and times 0x20000 it is clamped to MAX.
    const struct {
        const char *what;
        tu_cvolume *(*op)(tu_cvolume *, const tu_cvolume *, tu_volume_t);
        tu_volume_t b;
        std::vector<tu_volume_t> result;
    } scalars[] = {
        {"multiply", tu_sw_cvolume_multiply_scalar, 0x8000, {0x8000, 0x4000, 0x40000000}},
        {"multiply", tu_sw_cvolume_multiply_scalar, 0x20000, {0x20000, NORM, MAX}},
        {"divide", tu_sw_cvolume_divide_scalar, 0x8000, {0x20000, NORM, MAX}},
        {"divide", tu_sw_cvolume_divide_scalar, 0, {0, 0, 0}},
        // The quotient is clamped on every channel.
        {"divide", tu_sw_cvolume_divide_scalar, 1, {MAX, MAX, MAX}},
    };
    for (const auto &c : scalars) {
        tu_cvolume d;
        EXPECT_EQ(c.op(&d, &a, c.b), &d) << c.what;
        EXPECT_EQ(values_of(d), c.result) << c.what << " " << c.b;
        EXPECT_TRUE(tu_cvolume_valid(&d));
    }

    // Invalid input: NULL, and the destination is untouched.
    const tu_cvolume bad = cv({NORM, INVALID});
    // Valid and unlike any result, so a write to the destination shows. It has to be valid because
    // tu_cvolume_equal is false for invalid volumes.
    const tu_cvolume marker = cv({1, 2, 3, 4});
    for (const auto &c : pairs)
        for (const auto &[x, y] : {std::pair{&bad, &a}, std::pair{&a, &bad}}) {
            tu_cvolume d = marker;
            EXPECT_EQ(c.op(&d, x, y), nullptr) << c.what;
            EXPECT_TRUE(tu_cvolume_equal(&d, &marker)) << c.what;
        }
    for (const auto &c : scalars) {
        // One destination serves both refused calls and is compared once at the end.
        tu_cvolume d = marker;
        EXPECT_EQ(c.op(&d, &bad, NORM), nullptr);
        EXPECT_EQ(c.op(&d, &a, INVALID), nullptr);
        EXPECT_TRUE(tu_cvolume_equal(&d, &marker)) << c.what;
    }
}

TEST(ChannelVolume, ScaleAndStep) {
    const tu_channel_map m = map("front-left,front-right,lfe");
    enum { scale, scale_mask, inc_clamp, inc, dec } ;
    // Scaling brings the loudest channel to the target and keeps the ratios: {0x8000, 0x4000} to
    // NORM gives {NORM, 0x8000}. When all channels are silent there is no ratio to keep, and all
    // take the target. The steps move the loudest channel up or down and scale the rest by the
    // same ratio.
    const struct {
        int op;
        std::vector<tu_volume_t> in;
        // arg is the target or the step. limit counts in the inc_clamp rows; the other rows leave
        // it 0, and inc stops at MAX.
        tu_volume_t arg, limit;
        std::vector<tu_volume_t> out;
    } cases[] = {
        {scale, {0x8000, 0x4000}, NORM, 0, {NORM, 0x8000}},
        {scale, {0, 0}, NORM, 0, {NORM, NORM}},
        {scale, {NORM, 0x8000, 1}, 0, 0, {0, 0, 0}},
        {scale, {NORM, 0x8000, 3}, 0x8000, 0, {0x8000, 0x4000, 1}},    // rounded down
        {scale, {1, MAX}, MAX, 0, {1, MAX}},
        {scale, {2, 1}, MAX, 0, {MAX, 0x3fffffff}},
        // The mask picks the loudest channel; every channel is scaled.
        {scale_mask, {0x8000, NORM, 0x40000}, NORM, 0, {0x8000, NORM, 0x40000}},
        {scale_mask, {0x4000, 0x8000, 0x40000}, NORM, 0, {0x8000, NORM, 0x80000}},
        {inc_clamp, {0x8000, 0x4000}, 0x8000, MAX, {NORM, 0x8000}},
        {inc_clamp, {0x8000, 0x4000}, 0x8000, 0xc000, {0xc000, 0x6000}}, // clamped to the limit
        {inc_clamp, {0xc000, 0x6000}, 0x100, 0x8000, {0x8000, 0x4000}},  // already above the limit
        {inc_clamp, {0, 0}, 0x100, NORM, {0x100, 0x100}},
        // A step beyond the limit still stops at the limit.
        {inc_clamp, {0x100, 0x80}, 0x20000, NORM, {NORM, 0x8000}},
        {inc, {MAX - 5, 4}, 0x100, 0, {MAX, 4}},
        {inc, {NORM}, MAX, 0, {MAX}},
        {dec, {NORM, 0x8000}, 0x8000, 0, {0x8000, 0x4000}},
        {dec, {NORM, 0x8000}, NORM, 0, {0, 0}},      // a step equal to the loudest mutes
        {dec, {NORM, 0x8000}, 0x20000, 0, {0, 0}},   // a larger one as well
        {dec, {0, 0}, 1, 0, {0, 0}},
    };
    for (const auto &c : cases) {
        tu_cvolume v;
        tu_cvolume_init(&v);
        v.channels = static_cast<uint8_t>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), v.values);
        // Stays null if an op has no case in the switch, which then fails the first check below.
        tu_cvolume *r = nullptr;
        switch (c.op) {
        case scale: r = tu_cvolume_scale(&v, c.arg); break;
        case scale_mask: r = tu_cvolume_scale_mask(&v, c.arg, &m, TU_CHANNEL_POSITION_MASK_LEFT |
                                                                    TU_CHANNEL_POSITION_MASK_RIGHT); break;
        case inc_clamp: r = tu_cvolume_inc_clamp(&v, c.arg, c.limit); break;
        case inc: r = tu_cvolume_inc(&v, c.arg); break;
        case dec: r = tu_cvolume_dec(&v, c.arg); break;
        }
        EXPECT_EQ(r, &v) << c.op << " " << std::hex << c.arg;
        EXPECT_EQ(values_of(v), c.out) << c.op << " " << std::hex << c.arg;
    }

    // A mask that selects no channel makes every channel the target; a NULL map scales plainly.
    tu_cvolume v = cv({0x4000, 0x8000, 0x40000});
    // No rear channel exists in the map, so the loudest selected value is 0. This is treated like
    // silence and the ratios are lost.
    EXPECT_EQ(tu_cvolume_scale_mask(&v, NORM, &m, TU_CHANNEL_POSITION_MASK_REAR), &v);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{NORM, NORM, NORM}));
    v = cv({0x4000, 0x8000, 0x40000});
    // Without a map the loudest of all channels counts, here 0x40000, so the values are divided by
    // 4.
    EXPECT_EQ(tu_cvolume_scale_mask(&v, NORM, nullptr, 0), &v);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{0x1000, 0x2000, NORM}));

    // Invalid input: NULL and nothing changed.
    const tu_cvolume good = cv({NORM, 0x8000}), bad = cv({NORM, INVALID});
    const tu_channel_map mono = map("mono");
    // x is passed by value, so good and bad stay as they are for the next call. The bytes are
    // compared because tu_cvolume_equal would call two copies of an invalid volume different.
    auto unchanged = [](tu_cvolume x, auto op) {
        const tu_cvolume before = x;
        EXPECT_EQ(op(&x), nullptr);
        EXPECT_EQ(memcmp(&x, &before, sizeof(x)), 0);
    };
    unchanged(bad, [](tu_cvolume *x) { return tu_cvolume_scale(x, NORM); });
    unchanged(good, [](tu_cvolume *x) { return tu_cvolume_scale(x, INVALID); });
    unchanged(good, [&](tu_cvolume *x) { return tu_cvolume_scale_mask(x, INVALID, &m, ~0ULL); });
    // A valid map whose single channel does not fit the two of the volume.
    unchanged(good, [&](tu_cvolume *x) { return tu_cvolume_scale_mask(x, NORM, &mono, ~0ULL); });
    unchanged(bad, [](tu_cvolume *x) { return tu_cvolume_inc_clamp(x, 1, NORM); });
    unchanged(good, [](tu_cvolume *x) { return tu_cvolume_inc_clamp(x, INVALID, NORM); });
    // Against an invalid limit the raised target itself can leave the valid range.
    unchanged(good, [](tu_cvolume *x) { return tu_cvolume_inc_clamp(x, MAX, INVALID); });
    unchanged(good, [](tu_cvolume *x) { return tu_cvolume_inc(x, 0x80000000); });
    unchanged(bad, [](tu_cvolume *x) { return tu_cvolume_dec(x, 1); });
    unchanged(good, [](tu_cvolume *x) { return tu_cvolume_dec(x, INVALID); });
}

TEST(ChannelVolume, Remap) {
    // A target position takes the average of the source channels at the same position; failing
    // that, the average of its class, and failing that, the average of all channels. In the last
    // row aux1 has neither and gets (3 + 12 + 9) / 3 = 8, while rear-right takes the 12 of the
    // right class.
    const struct {
        const char *from;
        std::vector<tu_volume_t> in;
        const char *to;
        std::vector<tu_volume_t> out;
    } cases[] = {
        {"front-left,front-right", {NORM, 0x8000}, "mono", {0xc000}},
        {"mono", {0x8000}, "front-left,front-right", {0x8000, 0x8000}},
        // Center and LFE are missing and have no class peer: the overall average.
        {"front-left,front-right", {NORM, 0x8000}, "front-left,front-right,front-center,lfe",
         {NORM, 0x8000, 0xc000, 0xc000}},
        // The same positions in another order.
        {"front-left,front-right", {NORM, 0x8000}, "front-right,front-left", {0x8000, NORM}},
        // A repeated source position is averaged, rounded down.
        {"front-left,front-left,front-right", {NORM, 0x8001, 0}, "front-left,front-right", {0xc000, 0}},
        // Missing positions take the average of their class: left, right, center, LFE.
        {"front-left,front-right,rear-left,rear-right", {0x10000, 0x20000, 0x30000, 0x40000},
         "side-left,side-right,front-left", {0x20000, 0x30000, 0x10000}},
        {"front-left,front-right,front-center,lfe", {1, 2, 0x8000, 0x4000},
         "rear-center,top-center,subwoofer", {0x8000, 0x8000, 0x4000}},
        {"front-center,rear-center,lfe", {0x8000, 0x10000, 7}, "top-front-center", {0xc000}},
        // Classless positions (mono, aux, and the sides for a source without left or right) fall
        // back to the overall average.
        {"front-center,lfe", {0x10000, 0x20000}, "aux3,mono,side-left", {0x18000, 0x18000, 0x18000}},
        {"front-left,front-right,aux0", {3, 12, 9}, "aux1,rear-right", {8, 12}},
    };
    for (const auto &c : cases) {
        const tu_channel_map from = map(c.from), to = map(c.to);
        tu_cvolume v;
        tu_cvolume_init(&v);
        v.channels = static_cast<uint8_t>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), v.values);
        // The volume is changed in place and takes the channel count of the target map, which the
        // comparison of the value lists below includes.
        EXPECT_EQ(tu_cvolume_remap(&v, &from, &to), &v) << c.from << " -> " << c.to;
        EXPECT_EQ(values_of(v), c.out) << c.from << " -> " << c.to;
    }

    // Equal maps leave the volume as it is; invalid input gives NULL and changes nothing.
    const tu_channel_map stereo = map("stereo"), mono = map("mono");
    tu_channel_map bad_map = stereo;
    // The positions are intact; a count of 0 makes the map invalid, as target and as source.
    bad_map.channels = 0;
    tu_cvolume v = cv({NORM, 0x8000});
    EXPECT_EQ(tu_cvolume_remap(&v, &stereo, &stereo), &v);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{NORM, 0x8000}));
    EXPECT_EQ(tu_cvolume_remap(&v, &stereo, &bad_map), nullptr);
    // Both maps are valid here, but the source map has one channel and the volume two.
    EXPECT_EQ(tu_cvolume_remap(&v, &mono, &stereo), nullptr);
    EXPECT_EQ(tu_cvolume_remap(&v, &bad_map, &stereo), nullptr);
    tu_cvolume bad = cv({NORM, INVALID});
    EXPECT_EQ(tu_cvolume_remap(&bad, &stereo, &mono), nullptr);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{NORM, 0x8000}));
    // Looked at directly, because comparing invalid volumes as a whole gives false.
    EXPECT_EQ(bad.values[1], INVALID);
}

// Balance and fade are the same arithmetic on two pairs of classes; one table covers both.
struct pair_case {
    const char *map;
    std::vector<tu_volume_t> in;
    // Expected from the getter before anything is set: 0 when the sides are even, otherwise one
    // minus quieter over louder. The sign names the louder side.
    float reading;
    float set;
    // The channels after setting: the louder side keeps its level, and the other gets that level
    // times one minus the absolute setting.
    std::vector<tu_volume_t> out;
};

const pair_case balance_cases[] = {
    {"front-left,front-right", {NORM, 0x8000}, -0.5f, 0.0f, {NORM, NORM}},
    {"front-left,front-right", {NORM, 0x8000}, -0.5f, -1.0f, {NORM, 0}},
    {"front-left,front-right", {NORM, 0x8000}, -0.5f, 1.0f, {0, NORM}},
    {"front-left,front-right", {0x8000, NORM}, 0.5f, 0.5f, {0x8000, NORM}},
    {"front-left,front-right", {0x8000, NORM}, 0.5f, -0.25f, {NORM, 0xc000}},
    {"front-left,front-right", {NORM, 0}, -1.0f, 0.0f, {NORM, NORM}}, // a silent side takes its target
    {"front-left,front-right", {0, 0}, 0.0f, -0.5f, {0, 0}},
    {"front-left,front-right", {NORM, NORM}, 0.0f, 0.75f, {0x4000, NORM}},
    // Classless channels (center, LFE) are neither counted nor changed; channels of one class keep
    // their ratio.
    {"front-left,front-right,front-center,lfe,rear-left,rear-right", {0x8000, NORM, 5, 6, NORM, 0x8000}, 0.0f,
     -0.5f, {0x8000, 0x8000, 5, 6, NORM, 0x4000}},
    // A map without both sides cannot balance: reading 0, setting changes nothing.
    {"mono", {0x8000}, 0.0f, 1.0f, {0x8000}},
    {"front-left,front-center", {NORM, 0x8000}, 0.0f, 1.0f, {NORM, 0x8000}},
    // Near the largest volume the single-precision target rounds up to 2^31; it is clamped.
    {"front-left,front-right", {MAX, 0}, -1.0f, 0.0f, {MAX, MAX}},
    {"front-left,front-right", {MAX, 0x3fffffff}, -0.5f, 0.0f, {MAX, MAX}},
};

// Negative means rear and positive front, so {NORM, NORM, 0x8000, 0x8000} reads as 0.5. Setting
// 0.25 on {0x8000, NORM} raises the front to NORM and lowers the rear to 0xc000.
const pair_case fade_cases[] = {
    {"front-left,front-right,rear-left,rear-right", {NORM, NORM, 0x8000, 0x8000}, 0.5f, 0.0f,
     {NORM, NORM, NORM, NORM}},
    {"front-left,front-right,rear-left,rear-right", {NORM, NORM, 0x8000, 0x8000}, 0.5f, -1.0f, {0, 0, NORM, NORM}},
    {"front-left,front-right,rear-left,rear-right", {NORM, NORM, 0x8000, 0x8000}, 0.5f, 1.0f, {NORM, NORM, 0, 0}},
    {"front-center,rear-center", {0x8000, NORM}, -0.5f, -0.5f, {0x8000, NORM}},
    {"front-center,rear-center", {0x8000, NORM}, -0.5f, 0.25f, {NORM, 0xc000}},
    {"front-center,rear-center", {0, NORM}, -1.0f, 0.0f, {NORM, NORM}},
    // Side channels are neither front nor rear.
    {"front-left,side-left,rear-left", {NORM, 3, NORM}, 0.0f, -0.5f, {0x8000, 3, NORM}},
    {"front-left,front-right", {NORM, 0x8000}, 0.0f, 1.0f, {NORM, 0x8000}},
};

// Getter and setter are passed in, so balance and fade share the same steps. The reading has to be
// taken first, because the setter changes v in place.
void check_pair(const pair_case &c, float (*get)(const tu_cvolume *, const tu_channel_map *),
                tu_cvolume *(*set)(tu_cvolume *, const tu_channel_map *, float)) {
    const tu_channel_map m = map(c.map);
    tu_cvolume v;
    tu_cvolume_init(&v);
    v.channels = static_cast<uint8_t>(c.in.size());
    std::copy(c.in.begin(), c.in.end(), v.values);
    EXPECT_FLOAT_EQ(get(&v, &m), c.reading) << c.map << " " << print_cv(v);
    EXPECT_EQ(set(&v, &m, c.set), &v) << c.map;
    EXPECT_EQ(values_of(v), c.out) << c.map << " set " << c.set;
    // Guards the clamp near MAX: a target rounded up to 2^31 would be an invalid volume.
    EXPECT_TRUE(tu_cvolume_valid(&v)) << c.map;
}

TEST(ChannelVolume, Balance) {
    for (const auto &c : balance_cases)
        check_pair(c, tu_cvolume_get_balance, tu_cvolume_set_balance);
}

TEST(ChannelVolume, Fade) {
    for (const auto &c : fade_cases)
        check_pair(c, tu_cvolume_get_fade, tu_cvolume_set_fade);
}

// Setting a balance or fade and reading it back gives the same value, up to the integer
// rounding of the channel values.
TEST(ChannelVolume, BalanceAndFadeReadBack) {
    const tu_channel_map m = map("surround-51");
    for (float x : {-1.0f, -0.7f, -0.5f, -0.01f, 0.0f, 0.3f, 0.5f, 0.99f, 1.0f}) {
        // Six unequal values, so the sides start out neither even nor silent.
        tu_cvolume v = cv({NORM, 0x9000, 0x7000, 0x3000, 0x6000, 0x8000});
        ASSERT_EQ(tu_cvolume_set_balance(&v, &m, x), &v);
        EXPECT_NEAR(tu_cvolume_get_balance(&v, &m), x, 1e-4) << x;
        // The fade is set on the volume that the balance has already changed, so it also meets
        // sides with silenced channels when x is -1 or 1.
        ASSERT_EQ(tu_cvolume_set_fade(&v, &m, x), &v);
        // One integer step at NORM shifts a reading by about 1/65536 or 0.000015; the tolerance
        // covers several such steps.
        EXPECT_NEAR(tu_cvolume_get_fade(&v, &m), x, 1e-4) << x;
    }
}

TEST(ChannelVolume, BalanceAndFadeRefuseBadInput) {
    const tu_channel_map stereo = map("stereo"), quad = map("front-left,front-right,rear-left,rear-right");
    const tu_cvolume two = cv({NORM, 0x8000}), four = cv({NORM, 0x8000, 1, 2}), bad = cv({NORM, INVALID});
    // The getters have no separate sign of failure: 0 is also the reading of an even volume.
    EXPECT_EQ(tu_cvolume_get_balance(&four, &stereo), 0.0f);
    EXPECT_EQ(tu_cvolume_get_balance(&bad, &stereo), 0.0f);
    EXPECT_EQ(tu_cvolume_get_fade(&two, &quad), 0.0f);
    // NaN needs care in the range check, because a test for x < -1 or x > 1 is false for it.
    for (float x : {-1.01f, 1.01f, NAN, INFINITY}) {
        tu_cvolume v = two;
        EXPECT_EQ(tu_cvolume_set_balance(&v, &stereo, x), nullptr) << x;
        EXPECT_TRUE(tu_cvolume_equal(&v, &two));
        v = four;
        EXPECT_EQ(tu_cvolume_set_fade(&v, &quad, x), nullptr) << x;
        EXPECT_TRUE(tu_cvolume_equal(&v, &four));
    }
    tu_cvolume v = four;
    // The setting itself is fine here; four channels against a stereo map are what must be
    // refused.
    EXPECT_EQ(tu_cvolume_set_balance(&v, &stereo, 0.0f), nullptr);
    EXPECT_EQ(tu_cvolume_set_fade(&v, &stereo, 0.0f), nullptr);
    EXPECT_TRUE(tu_cvolume_equal(&v, &four));
}

TEST(ChannelVolume, Positions) {
    // front-left appears twice, to show how repeated positions are read and written.
    const tu_channel_map m = map("front-left,front-right,front-left,lfe");
    tu_cvolume v = cv({0x1000, 0x2000, 0x3000, 0x4000});
    EXPECT_EQ(tu_cvolume_get_position(&v, &m, TU_CHANNEL_POSITION_FRONT_LEFT), 0x3000U); // the largest
    EXPECT_EQ(tu_cvolume_get_position(&v, &m, TU_CHANNEL_POSITION_LFE), 0x4000U);
    // A position that the map lacks reads as 0, the same as a silent channel.
    EXPECT_EQ(tu_cvolume_get_position(&v, &m, TU_CHANNEL_POSITION_REAR_LEFT), 0U);

    // Writing reaches both front-left channels, although reading reports just the larger one.
    EXPECT_EQ(tu_cvolume_set_position(&v, &m, TU_CHANNEL_POSITION_FRONT_LEFT, NORM), &v);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{NORM, 0x2000, NORM, 0x4000}));
    // A position missing from the map is refused with NULL, whereas setting a balance on a map
    // without both sides returns the volume unchanged.
    EXPECT_EQ(tu_cvolume_set_position(&v, &m, TU_CHANNEL_POSITION_TOP_REAR_CENTER, NORM), nullptr);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{NORM, 0x2000, NORM, 0x4000}));

    // Out-of-range positions, invalid volumes and incompatible maps are refused.
    const tu_channel_map stereo = map("stereo");
    // 63 is still a possible bit number in a 64-bit position mask, so a range check has to refuse
    // it, not the width of the mask.
    for (auto p : {TU_CHANNEL_POSITION_MAX, static_cast<tu_channel_position_t>(63), TU_CHANNEL_POSITION_INVALID}) {
        EXPECT_EQ(tu_cvolume_set_position(&v, &m, p, NORM), nullptr);
        EXPECT_EQ(tu_cvolume_get_position(&v, &m, p), 0U);
    }
    // Refused and not clamped: tu_cvolume_set would store MAX for the same value.
    EXPECT_EQ(tu_cvolume_set_position(&v, &m, TU_CHANNEL_POSITION_LFE, INVALID), nullptr);
    EXPECT_EQ(tu_cvolume_set_position(&v, &stereo, TU_CHANNEL_POSITION_FRONT_LEFT, 0), nullptr);
    EXPECT_EQ(tu_cvolume_get_position(&v, &stereo, TU_CHANNEL_POSITION_FRONT_LEFT), 0U);
    EXPECT_EQ(values_of(v), (std::vector<tu_volume_t>{NORM, 0x2000, NORM, 0x4000}));
}

// Refused input is a soft failure: a debug line naming the check, never an abort.
TEST(ChannelVolume, SoftFailuresLogAtDebugLevel) {
    // Runs in a child, so the raised log level does not reach the other tests.
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_DEBUG);
        tu_cvolume bad = cv({NORM, INVALID}), d;
        // Covers a single volume, an operation with a destination and a statistic. d is left unset
        // because a refused call does not fill it.
        const bool refused = tu_sw_volume_divide(INVALID, 1) == INVALID && !tu_sw_cvolume_multiply(&d, &bad, &bad) &&
                             tu_cvolume_avg(&bad) == 0;
        return refused ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    // Parts of the expected lines: the failed check as it stands in the source, and the function
    // that refused. The line number is left out, so the library code can move.
    for (std::string line : {"Assertion 'volume_valid(a)' failed at common/audio/volume.cc:",
                             "function tu_sw_volume_divide.\n", "function tu_sw_cvolume_multiply.\n",
                             "Assertion 'tu_cvolume_valid(a)' failed", "function tu_cvolume_avg.\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.err.find("Aborting"), std::string::npos) << r.err;
}

} // namespace
