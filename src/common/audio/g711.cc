// G.711 coders. A code byte holds a sign bit, a 3-bit segment (the exponent of a piecewise-linear
// approximation of a logarithm) and a 4-bit step within the segment. A-law codes are stored with
// their even bits inverted (XOR 0x55), mu-law codes with all bits inverted.

#include "audio/g711.h"

namespace {

// Upper ends of the segments, on the encoder's input scale.
constexpr int16_t alaw_segment_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int16_t ulaw_segment_end[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// mu-law adds this bias to the magnitude so that the segments start at powers of two.
constexpr int ulaw_bias = 0x21;
// Largest 14-bit magnitude that still fits a segment once the bias is added.
constexpr int ulaw_clip = 8159;

constexpr int find_segment(int value, const int16_t (&ends)[8]) {
    for (int s = 0; s < 8; s++)
        if (value <= ends[s])
            return s;
    return 8;
}

} // namespace

uint8_t st_13linear2alaw(int16_t pcm_val) {
    int p = pcm_val;
    uint8_t mask;

    // Negative values are coded by their one's complement, so -1 and 0 share a magnitude.
    if (p >= 0)
        mask = 0xD5;
    else {
        mask = 0x55;
        p = -p - 1;
    }

    int s = find_segment(p, alaw_segment_end);
    if (s >= 8)
        return (uint8_t) (0x7F ^ mask);

    int code = s << 4;
    code |= ((s < 2) ? (p >> 1) : (p >> s)) & 0x0F;
    return (uint8_t) (code ^ mask);
}

int16_t st_alaw2linear16(uint8_t a_val) {
    int a = a_val ^ 0x55;
    int t = (a & 0x0F) << 4;
    int s = (a & 0x70) >> 4;

    switch (s) {
    case 0:
        t += 8;
        break;
    case 1:
        t += 0x108;
        break;
    default:
        t += 0x108;
        t <<= s - 1;
        break;
    }
    return (int16_t) ((a & 0x80) ? t : -t);
}

uint8_t st_14linear2ulaw(int16_t pcm_val) {
    int p = pcm_val;
    uint8_t mask;

    if (p < 0) {
        p = -p;
        mask = 0x7F;
    } else
        mask = 0xFF;
    if (p > ulaw_clip)
        p = ulaw_clip;
    p += ulaw_bias;

    int s = find_segment(p, ulaw_segment_end);
    if (s >= 8)
        return (uint8_t) (0x7F ^ mask);

    int code = (s << 4) | ((p >> (s + 1)) & 0x0F);
    return (uint8_t) (code ^ mask);
}

int16_t st_ulaw2linear16(uint8_t u_val) {
    int u = (uint8_t) ~u_val;
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (int16_t) ((u & 0x80) ? (0x84 - t) : (t - 0x84));
}
