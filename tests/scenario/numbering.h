#ifndef TU_TESTS_SCENARIO_NUMBERING_H
#define TU_TESTS_SCENARIO_NUMBERING_H

// How a frame carries its number n, and how a value heard in the float sink gives it back.
//
// - float32: n * 2^-21 in the first channel, its negative in the second. Exact in float for
//   n < 2^21; a gain g multiplies it with one float rounding, so n comes back as x / (g 2^-21)
//   within n 2^-23, well under one half.
// - s32: n << 8 in the first channel, its negative in the second; full scale is 2^31 - 1.
// - s16: always two channels, (n & 0x3fff) + 1 and (n >> 14) + 1, so that neither is ever zero;
//   full scale is 32767.
//
// These are the sample formats' own scales, not anything of the daemon's: a float sample of 1.0
// is full scale of every integer format.

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <optional>

#include <tunra/sample.h>

namespace tu_scenario {

constexpr double F32_UNIT = 0x1.0p-21;
constexpr double S32_FULL_SCALE = 2147483647.0;
constexpr double S16_FULL_SCALE = 32767.0;
constexpr uint32_t S16_LOW_BITS = 14;

inline size_t sample_size(tu_sample_format_t f) {
    return f == TU_SAMPLE_S16LE ? 2 : 4;
}

inline size_t frame_size(tu_sample_format_t f, unsigned channels) {
    return sample_size(f) * channels;
}

inline void encode_frame(tu_sample_format_t f, unsigned channels, uint32_t n, uint8_t *out) {
    switch (f) {
    case TU_SAMPLE_FLOAT32LE: {
        const float v[2] = {(float) (n * F32_UNIT), (float) -(n * F32_UNIT)};
        memcpy(out, v, 4 * channels);
        break;
    }
    case TU_SAMPLE_S32LE: {
        const int32_t v[2] = {(int32_t) (n << 8), -(int32_t) (n << 8)};
        memcpy(out, v, 4 * channels);
        break;
    }
    default: {
        const int16_t v[2] = {(int16_t) ((n & ((1u << S16_LOW_BITS) - 1)) + 1), (int16_t) ((n >> S16_LOW_BITS) + 1)};
        memcpy(out, v, 4);
        break;
    }
    }
}

// The value the sink gets for number n in the first channel of a stream of format f at gain 1
// (for s16 the low part only).
inline double unit_of(tu_sample_format_t f) {
    return f == TU_SAMPLE_FLOAT32LE ? F32_UNIT : 256.0 / S32_FULL_SCALE;
}

// The number a float or s32 first-channel value x stands for at gain g, unrounded.
inline double number_of(tu_sample_format_t f, float x, double g) {
    return (double) x / (g * unit_of(f));
}

// The number of an s16 frame heard as lo and hi at gain g, when both parts are whole numbers
// within tolerance.
inline std::optional<uint32_t> s16_number_of(float lo, float hi, double g, double tolerance) {
    const double l = (double) lo * S16_FULL_SCALE / g, h = (double) hi * S16_FULL_SCALE / g;
    const double lr = std::round(l), hr = std::round(h);
    if (std::fabs(l - lr) > tolerance || std::fabs(h - hr) > tolerance)
        return std::nullopt;
    if (lr < 1 || lr > (1u << S16_LOW_BITS) || hr < 1 || hr > 0x7fff)
        return std::nullopt;
    return ((uint32_t) (hr - 1) << S16_LOW_BITS) | (uint32_t) (lr - 1);
}

} // namespace tu_scenario

#endif
