// Sample-format converters: golden bytes for every format and direction, G.711 over its whole
// input range, and the SSE converters against the portable one.

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/log_capture.h"
#include "audio/g711.h"
#include "audio/sconv.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

using bytes = std::vector<uint8_t>;

// Samples of `width` bytes, least significant byte first; reversed per sample for big endian.
bytes pack(const std::vector<uint32_t> &values, unsigned width, bool big_endian) {
    bytes out;
    for (uint32_t v : values)
        for (unsigned i = 0; i < width; i++) {
            unsigned byte = big_endian ? width - 1 - i : i;
            out.push_back((uint8_t) (v >> (8 * byte)));
        }
    return out;
}

bytes swap_each(const bytes &in, unsigned width) {
    bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += width)
        for (unsigned j = 0; j < width; j++)
            out[i + j] = in[i + width - 1 - j];
    return out;
}

uint32_t float_bits(float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

// Runs a converter over all samples at once into a fresh buffer and compares byte for byte,
// naming the first differing sample.
testing::AssertionResult converts(tu_convert_func_t func, const bytes &src, unsigned n, const bytes &expected,
                                  unsigned out_width) {
    bytes out(expected.size(), 0xA5);
    func(n, src.data(), out.data());
    for (unsigned i = 0; i < n; i++)
        if (memcmp(&out[(size_t) i * out_width], &expected[(size_t) i * out_width], out_width) != 0) {
            std::string got, want;
            char buf[8];
            for (unsigned j = 0; j < out_width; j++) {
                snprintf(buf, sizeof(buf), "%02x ", out[(size_t) i * out_width + j]);
                got += buf;
                snprintf(buf, sizeof(buf), "%02x ", expected[(size_t) i * out_width + j]);
                want += buf;
            }
            return testing::AssertionFailure() << "sample " << i << ": got " << got << "want " << want;
        }
    return testing::AssertionSuccess();
}

// A stored format in both byte orders (the 8-bit formats have only one).
struct stored {
    const char *name;
    tu_sample_format_t le, be;
    unsigned width;

    std::vector<std::pair<tu_sample_format_t, bool>> orders() const {
        if (le == be)
            return {{le, false}};
        return {{le, false}, {be, true}};
    }
};

constexpr stored u8{"u8", TU_SAMPLE_U8, TU_SAMPLE_U8, 1};
constexpr stored alaw{"alaw", TU_SAMPLE_ALAW, TU_SAMPLE_ALAW, 1};
constexpr stored ulaw{"ulaw", TU_SAMPLE_ULAW, TU_SAMPLE_ULAW, 1};
constexpr stored s16{"s16", TU_SAMPLE_S16LE, TU_SAMPLE_S16BE, 2};
constexpr stored float32{"float32", TU_SAMPLE_FLOAT32LE, TU_SAMPLE_FLOAT32BE, 4};
constexpr stored s32{"s32", TU_SAMPLE_S32LE, TU_SAMPLE_S32BE, 4};
constexpr stored s24{"s24", TU_SAMPLE_S24LE, TU_SAMPLE_S24BE, 3};
constexpr stored s24_32{"s24-32", TU_SAMPLE_S24_32LE, TU_SAMPLE_S24_32BE, 4};

constexpr uint32_t f_one = 0x3F800000, f_minus_one = 0xBF800000, f_half = 0x3F000000, f_minus_half = 0xBF000000;
constexpr uint32_t f_nan = 0x7FC00000, f_minus_nan = 0xFFC00000, f_inf = 0x7F800000, f_minus_inf = 0xFF800000;

// --- From float32ne ----------------------------------------------------------------------------

// Inputs: zeros, full scale, the exact halfway products (0.5 * 32767 = 16383.5 rounds to even),
// clipping, infinities, NaN of both signs, and values below the smallest step.
const std::vector<uint32_t> float_inputs = {
    0x00000000, 0x80000000, f_one, f_minus_one, f_half, f_minus_half, 0x3FC00000 /* 1.5 */,
    0xBFC00000 /* -1.5 */, f_inf, f_minus_inf, f_nan, f_minus_nan, 0x30000000 /* 2^-31 */,
    0xB0000000 /* -2^-31 */, 0x34000000 /* 2^-23 */,
};

struct from_float_case {
    stored format;
    std::vector<uint32_t> expected; // one per float input, as the stored value
};

const from_float_case from_float_cases[] = {
    // Offset binary: 1.0 gives 255, -1.0 gives 1, out-of-range values clip to 0 and 255.
    {u8, {128, 128, 255, 1, 192, 64, 255, 0, 255, 0, 1, 1, 128, 128, 128}},
    {alaw, {0xD5, 0xD5, 0xAA, 0x2A, 0xA5, 0x3A, 0xAA, 0x2A, 0xAA, 0x2A, 0x2A, 0x2A, 0xD5, 0xD5, 0xD5}},
    {ulaw, {0xFF, 0xFF, 0x80, 0x00, 0x8F, 0x0F, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},
    // -1.0 gives -32767, never -32768.
    {s16, {0, 0, 0x7FFF, 0x8001, 0x4000, 0xC000, 0x7FFF, 0x8001, 0x7FFF, 0x8001, 0x8001, 0x8001, 0, 0, 0}},
    // Float to float is a copy of the bits, NaN included.
    {float32, float_inputs},
    {s32,
     {0, 0, 0x7FFFFFFF, 0x80000001, 0x40000000, 0xC0000000, 0x7FFFFFFF, 0x80000001, 0x7FFFFFFF, 0x80000001,
      0x80000001, 0x80000001, 1, 0xFFFFFFFF, 0x100}},
    // The top 24 bits of the 32-bit value: the low byte is dropped, not rounded (-2^-31 gives -1).
    {s24,
     {0, 0, 0x7FFFFF, 0x800000, 0x400000, 0xC00000, 0x7FFFFF, 0x800000, 0x7FFFFF, 0x800000, 0x800000,
      0x800000, 0, 0xFFFFFF, 1}},
    // As s24, in the low 24 bits of the word with a zero top byte.
    {s24_32,
     {0, 0, 0x7FFFFF, 0x800000, 0x400000, 0xC00000, 0x7FFFFF, 0x800000, 0x7FFFFF, 0x800000, 0x800000,
      0x800000, 0, 0xFFFFFF, 1}},
};

TEST(Sconv, FromFloat32ne) {
    bytes src = pack(float_inputs, 4, false);
    unsigned n = (unsigned) float_inputs.size();
    for (const auto &c : from_float_cases) {
        ASSERT_EQ(c.expected.size(), float_inputs.size()) << c.format.name;
        for (auto [format, big] : c.format.orders()) {
            SCOPED_TRACE(tu_sample_format_to_string(format));
            EXPECT_TRUE(converts(tu_get_convert_from_float32ne_function(format), src, n,
                                 pack(c.expected, c.format.width, big), c.format.width));
        }
    }
    // The float formats to s16 compute what the s16 formats from float do.
    const bytes s16_expected = pack(from_float_cases[3].expected, 2, false);
    EXPECT_TRUE(converts(tu_get_convert_to_s16ne_function(TU_SAMPLE_FLOAT32LE), src, n, s16_expected, 2));
    EXPECT_TRUE(converts(tu_get_convert_to_s16ne_function(TU_SAMPLE_FLOAT32BE), swap_each(src, 4), n,
                         s16_expected, 2));
}

// --- To float32ne ------------------------------------------------------------------------------

struct to_float_case {
    stored format;
    std::vector<std::pair<uint32_t, uint32_t>> samples; // stored value, float bits
};

const to_float_case to_float_cases[] = {
    {u8, {{0, f_minus_one}, {128, 0}, {255, 0x3F7E0000 /* 0.9921875 */}, {1, 0xBF7E0000}, {64, f_minus_half},
          {192, f_half}}},
    // Decoded value / 32768.
    {alaw, {{0xD5, 0x39800000 /* 8 */}, {0x55, 0xB9800000}, {0xAA, 0x3F7C0000 /* 32256 */}, {0x2A, 0xBF7C0000}}},
    {ulaw, {{0xFF, 0}, {0x7F, 0}, {0x00, 0xBF7AF800 /* -32124 */}, {0x80, 0x3F7AF800}}},
    // Scale 1/32767 (as a float, 0x38000100): 32767 reads as 1.0, -32768 as -1.0000305.
    {s16, {{0, 0}, {0x7FFF, f_one}, {0x8000, 0xBF800100}, {0x8001, f_minus_one}, {1, 0x38000100},
           {0xFFFF, 0xB8000100}, {0x4000, 0x3F000100}, {0x1234, 0x3E11A123}}},
    {float32, {{f_one, f_one}, {0x7FC00001, 0x7FC00001}, {f_minus_inf, f_minus_inf}, {1, 1}, {0x80000000, 0x80000000}}},
    // Scale 1/2147483647 in double.
    {s32, {{0, 0}, {0x7FFFFFFF, f_one}, {0x80000000, f_minus_one}, {0x80000001, f_minus_one}, {1, 0x30000000},
           {0x40000000, f_half}}},
    // Placed in the top of a 32-bit word, scale 2^-31.
    {s24, {{0x800000, f_minus_one}, {0x7FFFFF, 0x3F7FFFFE}, {0x400000, f_half}, {1, 0x34000000},
           {0xFFFFFF, 0xB4000000}, {0, 0}}},
    // The top byte is ignored.
    {s24_32, {{0xFF800000, f_minus_one}, {0x00800000, f_minus_one}, {0x007FFFFF, 0x3F7FFFFE}, {0x7F400000, f_half},
              {1, 0x34000000}, {0x00FFFFFF, 0xB4000000}, {0xFFFFFFFF, 0xB4000000}}},
};

TEST(Sconv, ToFloat32ne) {
    for (const auto &c : to_float_cases) {
        std::vector<uint32_t> in, want;
        for (auto [v, f] : c.samples) {
            in.push_back(v);
            want.push_back(f);
        }
        for (auto [format, big] : c.format.orders()) {
            SCOPED_TRACE(tu_sample_format_to_string(format));
            EXPECT_TRUE(converts(tu_get_convert_to_float32ne_function(format), pack(in, c.format.width, big),
                                 (unsigned) in.size(), pack(want, 4, false), 4));
        }
    }
}

// --- To s16ne --------------------------------------------------------------------------------

struct to_s16_case {
    stored format;
    std::vector<std::pair<uint32_t, uint16_t>> samples; // stored value, s16
};

const to_s16_case to_s16_cases[] = {
    {u8, {{0, 0x8000}, {128, 0}, {255, 0x7F00}, {1, 0x8100}, {127, 0xFF00}}},
    {alaw, {{0xD5, 8}, {0x55, 0xFFF8}, {0xAA, 32256}, {0x2A, 0x8200}}},
    {ulaw, {{0xFF, 0}, {0x7F, 0}, {0x00, 0x8284 /* -32124 */}, {0x80, 32124}}},
    {s16, {{0x1234, 0x1234}, {0x8000, 0x8000}, {0x7FFF, 0x7FFF}, {0xFFFF, 0xFFFF}}},
    {float32, {{f_one, 0x7FFF}, {f_minus_one, 0x8001}, {f_half, 0x4000}, {f_nan, 0x8001}, {0x3FC00000, 0x7FFF}}},
    // Truncated to the top 16 bits.
    {s32, {{0x7FFFFFFF, 0x7FFF}, {0x80000000, 0x8000}, {0x0000FFFF, 0}, {0xFFFFFFFF, 0xFFFF}, {0x00010000, 1},
           {0x12345678, 0x1234}}},
    {s24, {{0x123456, 0x1234}, {0x7FFFFF, 0x7FFF}, {0x800000, 0x8000}, {0x00007F, 0}, {0xFFFFFF, 0xFFFF}}},
    {s24_32, {{0x00123456, 0x1234}, {0xFF123456, 0x1234}, {0x00800000, 0x8000}, {0x00FFFFFF, 0xFFFF},
              {0xAB7FFFFF, 0x7FFF}}},
};

TEST(Sconv, ToS16ne) {
    for (const auto &c : to_s16_cases) {
        std::vector<uint32_t> in, want;
        for (auto [v, s] : c.samples) {
            in.push_back(v);
            want.push_back(s);
        }
        for (auto [format, big] : c.format.orders()) {
            SCOPED_TRACE(tu_sample_format_to_string(format));
            EXPECT_TRUE(converts(tu_get_convert_to_s16ne_function(format), pack(in, c.format.width, big),
                                 (unsigned) in.size(), pack(want, 2, false), 2));
        }
    }
}

// --- From s16ne ------------------------------------------------------------------------------

const std::vector<uint32_t> s16_inputs = {0, 1, 0xFFFF, 0x1234, 0x7FFF, 0x8000, 255, 256, 8, 16, 4};

struct from_s16_case {
    stored format;
    std::vector<uint32_t> expected; // one per s16 input
};

const from_s16_case from_s16_cases[] = {
    {u8, {128, 128, 127, 0x92, 255, 0, 128, 129, 128, 128, 128}},
    // A-law takes s >> 3, mu-law s >> 2.
    {alaw, {0xD5, 0xD5, 0x55, 0x87, 0xAA, 0x2A, 0xDA, 0xC5, 0xD5, 0xD4, 0xD5}},
    {ulaw, {0xFF, 0xFF, 0x7E, 0xAD, 0x80, 0x00, 0xE7, 0xE7, 0xFE, 0xFD, 0xFE}},
    {s16, s16_inputs},
    {float32, {0, 0x38000100, 0xB8000100, 0x3E11A123, f_one, 0xBF800100, 0x3BFF01FE, 0x3C000100, 0x39800100,
               0x3A000100, 0x39000100}},
    {s32, {0, 0x10000, 0xFFFF0000, 0x12340000, 0x7FFF0000, 0x80000000, 0x00FF0000, 0x01000000, 0x80000,
           0x100000, 0x40000}},
    {s24, {0, 0x100, 0xFFFF00, 0x123400, 0x7FFF00, 0x800000, 0xFF00, 0x10000, 0x800, 0x1000, 0x400}},
    // The low 24 bits of the word, the top byte 0 also for negative samples.
    {s24_32, {0, 0x100, 0xFFFF00, 0x123400, 0x7FFF00, 0x800000, 0xFF00, 0x10000, 0x800, 0x1000, 0x400}},
};

TEST(Sconv, FromS16ne) {
    bytes src = pack(s16_inputs, 2, false);
    unsigned n = (unsigned) s16_inputs.size();
    for (const auto &c : from_s16_cases) {
        ASSERT_EQ(c.expected.size(), s16_inputs.size()) << c.format.name;
        for (auto [format, big] : c.format.orders()) {
            SCOPED_TRACE(tu_sample_format_to_string(format));
            EXPECT_TRUE(converts(tu_get_convert_from_s16ne_function(format), src, n,
                                 pack(c.expected, c.format.width, big), c.format.width));
        }
    }
}

// --- The family with a byte-swapped working side -------------------------------------------------

struct family_pair {
    const char *name;
    tu_convert_func_t ne, re;
    bool to_working;         // stored -> float/s16 (else the other way)
    unsigned stored_width, working_width;
};

#define TU_FLOAT_PAIRS(stored, w)                                                                  \
    {#stored " to float", tu_sconv_##stored##_to_float32ne, tu_sconv_##stored##_to_float32re, true, w, 4},   \
    {#stored " from float", tu_sconv_##stored##_from_float32ne, tu_sconv_##stored##_from_float32re, false, w, 4}
#define TU_S16_PAIRS(stored, w)                                                                    \
    {#stored " to s16", tu_sconv_##stored##_to_s16ne, tu_sconv_##stored##_to_s16re, true, w, 2},             \
    {#stored " from s16", tu_sconv_##stored##_from_s16ne, tu_sconv_##stored##_from_s16re, false, w, 2}

const family_pair family_pairs[] = {
    TU_FLOAT_PAIRS(s16le, 2),    TU_FLOAT_PAIRS(s16be, 2),    TU_FLOAT_PAIRS(s32le, 4),
    TU_FLOAT_PAIRS(s32be, 4),    TU_FLOAT_PAIRS(s24le, 3),    TU_FLOAT_PAIRS(s24be, 3),
    TU_FLOAT_PAIRS(s24_32le, 4), TU_FLOAT_PAIRS(s24_32be, 4), TU_S16_PAIRS(s32le, 4),
    TU_S16_PAIRS(s32be, 4),      TU_S16_PAIRS(s24le, 3),      TU_S16_PAIRS(s24be, 3),
    TU_S16_PAIRS(s24_32le, 4),   TU_S16_PAIRS(s24_32be, 4),
};

// Random stored samples, and float samples around full scale with the special values mixed in.
bytes random_samples(std::mt19937 &rng, unsigned n, unsigned width, bool floats) {
    bytes out((size_t) n * width);
    if (!floats) {
        for (auto &b : out)
            b = (uint8_t) rng();
        return out;
    }
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    const uint32_t specials[] = {f_nan, f_minus_nan, f_inf, f_minus_inf, f_half, f_minus_half, 0x80000000};
    for (unsigned i = 0; i < n; i++) {
        uint32_t u = (rng() % 8 == 0) ? specials[rng() % TU_ELEMENTSOF(specials)] : float_bits(dist(rng));
        memcpy(&out[(size_t) i * 4], &u, 4);
    }
    return out;
}

TEST(Sconv, ReverseEndianWorkingSideIsTheNativeOneSwapped) {
    std::mt19937 rng(7);
    const unsigned n = 257;
    for (const auto &p : family_pairs) {
        SCOPED_TRACE(p.name);
        if (p.to_working) {
            bytes src = random_samples(rng, n, p.stored_width, false);
            bytes ne_out((size_t) n * p.working_width);
            p.ne(n, src.data(), ne_out.data());
            EXPECT_TRUE(converts(p.re, src, n, swap_each(ne_out, p.working_width), p.working_width));
        } else {
            bytes src = random_samples(rng, n, p.working_width, p.working_width == 4);
            bytes ne_out((size_t) n * p.stored_width);
            p.ne(n, src.data(), ne_out.data());
            EXPECT_TRUE(converts(p.re, swap_each(src, p.working_width), n, ne_out, p.stored_width));
        }
    }
}

// --- Tables and assertions -------------------------------------------------------------------

TEST(Sconv, EmptyConversionTouchesNothing) {
    using getter = tu_convert_func_t (*)(tu_sample_format_t);
    for (getter get : {tu_get_convert_to_float32ne_function, tu_get_convert_from_float32ne_function,
                       tu_get_convert_to_s16ne_function, tu_get_convert_from_s16ne_function})
        for (int f = 0; f < TU_SAMPLE_MAX; f++) {
            uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {9, 9, 9, 9};
            get((tu_sample_format_t) f)(0, src, dst);
            EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), std::vector<uint8_t>(4, 9)) << f;
        }
}

TEST(SconvDeathTest, FormatOutsideTheTableAndNullBuffersAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_get_convert_to_float32ne_function(TU_SAMPLE_MAX),
                 "Assertion 'f >= 0 && f < TU_SAMPLE_MAX' failed at common/audio/sconv\\.cc:[0-9]+, function "
                 "tu_get_convert_to_float32ne_function\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_get_convert_from_s16ne_function(TU_SAMPLE_INVALID),
                 "Assertion 'f >= 0 && f < TU_SAMPLE_MAX' failed at common/audio/sconv\\.cc:[0-9]+, function "
                 "tu_get_convert_from_s16ne_function\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_set_convert_to_s16ne_function((tu_sample_format_t) 13, nullptr),
                 "Assertion 'f >= 0 && f < TU_SAMPLE_MAX' failed at common/audio/sconv\\.cc:[0-9]+, function "
                 "tu_set_convert_to_s16ne_function\\(\\)\\. Aborting\\.");

    uint8_t buf[8] = {};
    EXPECT_DEATH(tu_get_convert_to_float32ne_function(TU_SAMPLE_S24BE)(1, nullptr, buf),
                 "Assertion 'src' failed at common/audio/sconv\\.cc:[0-9]+, function .*\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_get_convert_from_s16ne_function(TU_SAMPLE_S16LE)(1, buf, nullptr),
                 "Assertion 'dst' failed at common/audio/sconv\\.cc:[0-9]+, function .*\\(\\)\\. Aborting\\.");
}

// --- G.711 -----------------------------------------------------------------------------------
//
// The reference describes each code by the interval of linear input magnitudes it stands for; the
// decoder returns the middle of that interval on the 16-bit scale and the encoder the code whose
// interval holds the input, or the loudest code beyond the last interval.

struct g711_interval {
    int lo, step; // on the encoder's input scale
};

// A-law, 13-bit magnitudes: segment 0 has steps of 2 from 0; segment s >= 1 has 16 steps of 2^s
// from 16 * 2^s.
g711_interval alaw_interval(int segment, int step) {
    if (segment == 0)
        return {2 * step, 2};
    return {(16 + step) << segment, 1 << segment};
}

// mu-law, 14-bit magnitudes biased by 33: segment s has 16 steps of 2^(s+1) from 32 * 2^s.
g711_interval ulaw_interval(int segment, int step) {
    return {((16 + step) << (segment + 1)) - 33, 2 << segment};
}

// Stored code bytes: A-law inverts the even bits, sign bit set for positive; mu-law inverts all
// bits, sign bit set for negative.
uint8_t alaw_byte(bool negative, int segment, int step) {
    return (uint8_t) (((negative ? 0 : 0x80) | segment << 4 | step) ^ 0x55);
}
uint8_t ulaw_byte(bool negative, int segment, int step) {
    return (uint8_t) ~((negative ? 0x80 : 0) | segment << 4 | step);
}

TEST(G711, DecodersReturnTheMiddleOfEachInterval) {
    for (int neg = 0; neg < 2; neg++)
        for (int seg = 0; seg < 8; seg++)
            for (int step = 0; step < 16; step++) {
                auto a = alaw_interval(seg, step);
                int alaw_mid = 8 * a.lo + 4 * a.step; // 13-bit input scaled by 8
                EXPECT_EQ(st_alaw2linear16(alaw_byte(neg, seg, step)), neg ? -alaw_mid : alaw_mid)
                    << seg << " " << step;
                auto u = ulaw_interval(seg, step);
                int ulaw_mid = 4 * u.lo + 2 * u.step; // 14-bit input scaled by 4
                EXPECT_EQ(st_ulaw2linear16(ulaw_byte(neg, seg, step)), neg ? -ulaw_mid : ulaw_mid)
                    << seg << " " << step;
            }

    EXPECT_EQ(st_alaw2linear16(0xD5), 8);
    EXPECT_EQ(st_alaw2linear16(0x55), -8);
    EXPECT_EQ(st_ulaw2linear16(0xFF), 0);
    EXPECT_EQ(st_ulaw2linear16(0x00), -32124);
    EXPECT_EQ(st_ulaw2linear16(0x80), 32124);
}

TEST(G711, EncodersOverTheWhole16BitRange) {
    // Magnitude to (segment, step), by searching the intervals.
    auto find = [](int m, g711_interval (*interval)(int, int)) {
        for (int seg = 0; seg < 8; seg++)
            for (int step = 0; step < 16; step++) {
                auto i = interval(seg, step);
                if (m >= i.lo && m < i.lo + i.step)
                    return seg << 4 | step;
            }
        return 0x7F; // beyond the loudest interval
    };

    for (int p = -32768; p <= 32767; p++) {
        // A-law codes negative inputs by their one's complement, mu-law by their negation.
        bool neg = p < 0;
        int a = find(neg ? -p - 1 : p, alaw_interval);
        int u = find(neg ? -p : p, ulaw_interval);
        ASSERT_EQ(st_13linear2alaw((int16_t) p), alaw_byte(neg, a >> 4, a & 15)) << p;
        ASSERT_EQ(st_14linear2ulaw((int16_t) p), ulaw_byte(neg, u >> 4, u & 15)) << p;
    }

    EXPECT_EQ(st_13linear2alaw(0), 0xD5);
    EXPECT_EQ(st_14linear2ulaw(0), 0xFF);
}

// --- SSE -------------------------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)

struct sse_variant {
    const char *name;
    tu_convert_func_t func;
};
const sse_variant sse_variants[] = {
    {"sse", tu_sconv_s16le_from_f32ne_sse},
    {"sse2", tu_sconv_s16le_from_f32ne_sse2},
};

// Every length from 0 to 64 (whole groups of 8 and every remainder), at every byte offset of
// source and destination; nothing outside the destination's n samples may change.
TEST(SconvSse, MatchesPortableAtEveryLengthAndAlignment) {
    std::mt19937 rng(11);
    const unsigned max_n = 64;
    bytes data = random_samples(rng, max_n, 4, true);
    // Exact halfway products must round to even in both; put them in every lane position.
    for (unsigned i = 0; i < max_n; i += 5)
        memcpy(&data[(size_t) i * 4], i % 2 ? &f_half : &f_minus_half, 4);

    alignas(16) uint8_t src[max_n * 4 + 16];
    alignas(16) uint8_t dst[max_n * 2 + 32];
    bytes expected(max_n * 2);

    for (const auto &v : sse_variants)
        for (unsigned n = 0; n <= max_n; n++) {
            tu_sconv_s16le_from_float32ne(n, data.data(), expected.data());
            for (unsigned so = 0; so < 16; so++)
                for (unsigned d_off = 0; d_off < 16; d_off++) {
                    memcpy(src + so, data.data(), (size_t) n * 4);
                    memset(dst, 0xA5, sizeof(dst));
                    v.func(n, src + so, dst + d_off);
                    ASSERT_EQ(memcmp(dst + d_off, expected.data(), (size_t) n * 2), 0)
                        << v.name << " n=" << n << " src+" << so << " dst+" << d_off;
                    for (size_t i = 0; i < sizeof(dst); i++)
                        if (i < d_off || i >= d_off + (size_t) n * 2) {
                            ASSERT_EQ(dst[i], 0xA5) << v.name << " n=" << n << " wrote byte " << i;
                        }
                }
        }
}

// A sweep over the float bit patterns (every sign, exponent and many mantissas, NaNs included).
TEST(SconvSse, MatchesPortableAcrossFloatBitPatterns) {
    std::vector<uint32_t> patterns;
    for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 4099)
        patterns.push_back((uint32_t) u);
    // Just beyond full scale, products that round onto full scale, the ends of the 32-bit
    // conversion range, the largest finite values and denormals.
    for (uint32_t u : {0x3F800001u, 0xBF800001u, 0x46FFFE00u, 0xC6FFFE00u, 0xC6FFFE01u, 0x4F000000u, 0xCF000000u,
                       0xCF000001u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x80000001u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        patterns.push_back(u);
    unsigned n = (unsigned) patterns.size();

    std::vector<int16_t> expected(n), got(n);
    tu_sconv_s16le_from_float32ne(n, patterns.data(), expected.data());
    for (const auto &v : sse_variants) {
        v.func(n, patterns.data(), got.data());
        for (unsigned i = 0; i < n; i++)
            ASSERT_EQ(got[i], expected[i]) << v.name << " input " << std::hex << patterns[i];
    }
}

TEST(SconvSse, InitInstallsTheVariantForTheCpu) {
    struct {
        unsigned flags;
        tu_convert_func_t installed;
        const char *message;
    } cases[] = {
        {4 | 8, tu_sconv_s16le_from_f32ne_sse2, "Initialising SSE2 optimized conversions."},
        {4, tu_sconv_s16le_from_f32ne_sse, "Initialising SSE optimized conversions."},
    };
    for (const auto &c : cases) {
        // In a child, so the process-wide table of this binary stays as it was.
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            tu_convert_func_t before = tu_get_convert_to_s16ne_function(TU_SAMPLE_FLOAT32LE);
            tu_convert_func_init_sse(c.flags);
            if (tu_get_convert_from_float32ne_function(TU_SAMPLE_S16LE) != c.installed)
                return 1;
            // Only the one entry changes.
            if (tu_get_convert_to_s16ne_function(TU_SAMPLE_FLOAT32LE) != before)
                return 2;
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(tu_get_convert_from_float32ne_function(TU_SAMPLE_S16LE), tu_sconv_s16le_from_float32ne);
}

#endif

} // namespace
