// Portable sample-format converters and the four converter tables.
//
// Each format is described by traits: how many bytes a sample takes, their byte order, and the
// arithmetic of its encoding (the "codec"). One loop template per direction (to float, from float,
// to s16, from s16) is instantiated for each format, so every format shares the same loop and
// differs only in its traits.
//
// The arithmetic, per encoding (x a float sample, s a 16-bit sample):
// - float full scale is -1.0..1.0; s16 is read as s * k16 (k16 the float nearest to 1/32767) and
//   written as round(clamp(x) * 32767.0f), so -1.0 gives -32767, never -32768;
// - s32 is read as v / 2147483647 in double and written as round(clamp(x) * 2147483647.0) in
//   double; to s16 it keeps the top 16 bits, from s16 it shifts left;
// - the 24-bit formats sit in the top of a 32-bit word w: they are read as w * 2^-31 and written
//   like s32, dropping the low byte (truncated, not rounded); the 24-in-32-bit format keeps the
//   sample in the low 24 bits, ignores the top byte on reading and writes it as 0;
// - u8 is offset binary: read as v / 128 - 1.0 in double, written as x * 127.0 + 128.0 in double,
//   clipped to 0..255 and rounded, so 1.0 gives 255 and -1.0 gives 1;
// - A-law and mu-law go through the G.711 coders: read as the decoded 16-bit value / 32768,
//   written from the 13-bit (A-law, x * 4095) or 14-bit (mu-law, x * 8191) linear value.
// Rounding is to nearest with ties to even (the processor's default mode); clamp() limits to
// -1.0..1.0 and turns NaN into -1.0 before any scaling.

#include "audio/sconv.h"

#include <string.h>

#include <bit>
#include <type_traits>

#include "audio/g711.h"
#include "runtime/macros.h"

// The tables below name converters by their little-endian roles (the float32ne entry of
// FLOAT32LE is a copy, the s16ne entry of S16BE a byte swap).
static_assert(std::endian::native == std::endian::little, "the converter tables assume a little-endian host");
static_assert(TU_SAMPLE_U8 == 0 && TU_SAMPLE_ALAW == 1 && TU_SAMPLE_ULAW == 2 && TU_SAMPLE_S16LE == 3 &&
              TU_SAMPLE_S16BE == 4 && TU_SAMPLE_FLOAT32LE == 5 && TU_SAMPLE_FLOAT32BE == 6 &&
              TU_SAMPLE_S32LE == 7 && TU_SAMPLE_S32BE == 8 && TU_SAMPLE_S24LE == 9 &&
              TU_SAMPLE_S24BE == 10 && TU_SAMPLE_S24_32LE == 11 && TU_SAMPLE_S24_32BE == 12 &&
              TU_SAMPLE_MAX == 13);

namespace {

enum class byte_order { none, little, big };
constexpr byte_order ne = byte_order::little;
constexpr byte_order re = byte_order::big;

// --- Scalar helpers --------------------------------------------------------------------------

// The float nearest to 1/32767: the scale of every 16-bit reader.
constexpr float k16 = 1.0f / 32767.0f;
static_assert(std::bit_cast<uint32_t>(k16) == 0x38000100u);

constexpr double k32 = 1.0 / 2147483647.0;
static_assert(std::bit_cast<uint64_t>(k32) == 0x3e00000000200000ull);

// c ? a : b without a branch. Spelt with the bits because the compiler does not turn a ?: on
// floats into a select ahead of arithmetic that may raise floating-point exceptions, and so
// leaves the loops around it unvectorised.
inline float select_f(bool c, float a, float b) {
    uint32_t m = -(uint32_t) c;
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & m) | (std::bit_cast<uint32_t>(b) & ~m));
}

// Limits to -1.0..1.0. A NaN fails the first comparison and becomes -1.0. The two steps are the
// lane-wise maximum and minimum of SSE (each returns its second operand when the first is NaN),
// so the vector converters get the same answer.
inline float clamp_f(float x) {
    x = select_f(x > -1.0f, x, -1.0f);
    return select_f(x < 1.0f, x, 1.0f);
}

// Round to nearest, ties to even (the processor's default mode, which nothing here changes):
// after adding 1.5 * 2^k (k the number of fraction bits) no fraction bits are left, so the
// addition itself rounds, and the subtraction is exact. Valid for |y| up to 2^22 (float) and
// 2^51 (double), far beyond any scaled sample. Unlike a call to rint(), it vectorises.
inline float round_f(float y) {
    return (y + 0x1.8p23f) - 0x1.8p23f;
}
inline double round_d(double y) {
    return (y + 0x1.8p52) - 0x1.8p52;
}

inline int16_t s16_from_float(float x) {
    return (int16_t) round_f(clamp_f(x) * 32767.0f);
}
inline float s16_to_float(int16_t s) {
    return (float) s * k16;
}

// --- Stored words ----------------------------------------------------------------------------

template <unsigned Width>
using word_t = std::conditional_t<Width == 1, uint8_t, std::conditional_t<Width == 2, uint16_t, uint32_t>>;

template <typename W> inline W byte_swap(W w) {
    if constexpr (sizeof(W) == 1)
        return w;
    else if constexpr (sizeof(W) == 2)
        return __builtin_bswap16(w);
    else
        return __builtin_bswap32(w);
}

// Loads and stores a sample of Width bytes in the given byte order, at any alignment. Packed
// 24-bit samples are held in the low 24 bits of the word.
template <unsigned Width, byte_order Order> struct word_io {
    using word = word_t<Width>;

    static word load(const uint8_t *p) {
        if constexpr (Width == 3) {
            if constexpr (Order == byte_order::little)
                return (word) p[0] | (word) p[1] << 8 | (word) p[2] << 16;
            else
                return (word) p[2] | (word) p[1] << 8 | (word) p[0] << 16;
        } else {
            word w;
            memcpy(&w, p, sizeof(w));
            return (Order == re) ? byte_swap(w) : w;
        }
    }

    static void store(uint8_t *p, word w) {
        if constexpr (Width == 3) {
            uint8_t lo = (uint8_t) w, mid = (uint8_t) (w >> 8), hi = (uint8_t) (w >> 16);
            if constexpr (Order == byte_order::little) {
                p[0] = lo;
                p[1] = mid;
                p[2] = hi;
            } else {
                p[0] = hi;
                p[1] = mid;
                p[2] = lo;
            }
        } else {
            if constexpr (Order == re)
                w = byte_swap(w);
            memcpy(p, &w, sizeof(w));
        }
    }
};

// The working side of a converter: float32 or s16, native or byte-swapped.
template <byte_order Order> struct float_io {
    static float load(const uint8_t *p) { return std::bit_cast<float>(word_io<4, Order>::load(p)); }
    static void store(uint8_t *p, float x) { word_io<4, Order>::store(p, std::bit_cast<uint32_t>(x)); }
};
template <byte_order Order> struct s16_io {
    static int16_t load(const uint8_t *p) { return (int16_t) word_io<2, Order>::load(p); }
    static void store(uint8_t *p, int16_t s) { word_io<2, Order>::store(p, (uint16_t) s); }
};

// --- Encodings -------------------------------------------------------------------------------
//
// A codec turns a stored word into a float or s16 sample and back; word_io moves the word.

struct u8_codec {
    static constexpr unsigned width = 1;
    static constexpr int bias = 128;

    static float to_float(uint8_t v) { return (float) (v * (1.0 / 128.0) - 1.0); }
    static uint8_t from_float(float x) {
        x = select_f(x == x, x, -1.0f);
        float y = (float) ((double) x * 127.0 + 128.0);
        y = select_f(y < 255.0f, y, 255.0f);
        y = select_f(y > 0.0f, y, 0.0f);
        return (uint8_t) round_f(y);
    }
    static int16_t to_s16(uint8_t v) { return (int16_t) ((v - bias) << 8); }
    static uint8_t from_s16(int16_t s) { return (uint8_t) ((s >> 8) + bias); }
};

// Encode takes a linear value of 16 - Shift bits; Full is its largest magnitude.
template <uint8_t (*Encode)(int16_t), int16_t (*Decode)(uint8_t), int Shift, int Full>
struct g711_codec {
    static constexpr unsigned width = 1;

    static float to_float(uint8_t v) { return (float) Decode(v) * 0x1p-15f; }
    static uint8_t from_float(float x) { return Encode((int16_t) round_f(clamp_f(x) * (float) Full)); }
    static int16_t to_s16(uint8_t v) { return Decode(v); }
    static uint8_t from_s16(int16_t s) { return Encode((int16_t) (s >> Shift)); }
};
using alaw_codec = g711_codec<st_13linear2alaw, st_alaw2linear16, 3, 4095>;
using ulaw_codec = g711_codec<st_14linear2ulaw, st_ulaw2linear16, 2, 8191>;

struct s16_codec {
    static constexpr unsigned width = 2;

    static float to_float(uint16_t w) { return s16_to_float((int16_t) w); }
    static uint16_t from_float(float x) { return (uint16_t) s16_from_float(x); }
    static int16_t to_s16(uint16_t w) { return (int16_t) w; }
    static uint16_t from_s16(int16_t s) { return (uint16_t) s; }
};

// Float samples cross between the stored and the working float untouched, bit for bit.
struct float32_codec {
    static constexpr unsigned width = 4;

    static float to_float(uint32_t w) { return std::bit_cast<float>(w); }
    static uint32_t from_float(float x) { return std::bit_cast<uint32_t>(x); }
    static int16_t to_s16(uint32_t w) { return s16_from_float(std::bit_cast<float>(w)); }
    static uint32_t from_s16(int16_t s) { return std::bit_cast<uint32_t>(s16_to_float(s)); }
};

// Signed samples of more than 16 bits, worked on as a 32-bit value v whose top bits are the
// sample: the stored word is v >> Shift (a logical shift, so a 24-in-32-bit word gets a zero top
// byte), and v is the word << Shift (dropping the top byte of a 24-in-32-bit word). Width is 4
// bytes, or 3 for the packed 24-bit formats.
template <unsigned Width, unsigned Shift> struct wide_codec {
    static constexpr unsigned width = Width;

    static int32_t value(uint32_t w) { return (int32_t) (w << Shift); }
    static uint32_t stored(int32_t v) { return (uint32_t) v >> Shift; }

    static float to_float(uint32_t w) {
        if constexpr (Shift == 0)
            return (float) ((double) value(w) * k32);
        else
            return (float) value(w) * 0x1p-31f;
    }
    static uint32_t from_float(float x) { return stored((int32_t) round_d((double) clamp_f(x) * 2147483647.0)); }
    static int16_t to_s16(uint32_t w) { return (int16_t) (value(w) >> 16); }
    static uint32_t from_s16(int16_t s) { return stored((int32_t) ((uint32_t) (uint16_t) s << 16)); }
};
using s32_codec = wide_codec<4, 0>;
using s24_codec = wide_codec<3, 8>;
using s24_32_codec = wide_codec<4, 8>;

// A sample format: an encoding stored in a byte order.
template <typename Codec, byte_order Order> struct format : Codec, word_io<Codec::width, Order> {
    static constexpr byte_order order = Order;
};

using f_u8 = format<u8_codec, byte_order::none>;
using f_alaw = format<alaw_codec, byte_order::none>;
using f_ulaw = format<ulaw_codec, byte_order::none>;
using f_s16le = format<s16_codec, byte_order::little>;
using f_s16be = format<s16_codec, byte_order::big>;
using f_float32le = format<float32_codec, byte_order::little>;
using f_float32be = format<float32_codec, byte_order::big>;
using f_s32le = format<s32_codec, byte_order::little>;
using f_s32be = format<s32_codec, byte_order::big>;
using f_s24le = format<s24_codec, byte_order::little>;
using f_s24be = format<s24_codec, byte_order::big>;
using f_s24_32le = format<s24_32_codec, byte_order::little>;
using f_s24_32be = format<s24_32_codec, byte_order::big>;

// --- The four loops ----------------------------------------------------------------------------
//
// Side is the byte order of the float or s16 side (native, or reverse for the re variants).

template <typename F, byte_order Side> void to_float(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    const uint8_t *__restrict s = static_cast<const uint8_t *>(src);
    uint8_t *__restrict d = static_cast<uint8_t *>(dst);
    for (unsigned i = 0; i < n; i++)
        float_io<Side>::store(d + (size_t) i * 4, F::to_float(F::load(s + (size_t) i * F::width)));
}

template <typename F, byte_order Side> void from_float(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    const uint8_t *__restrict s = static_cast<const uint8_t *>(src);
    uint8_t *__restrict d = static_cast<uint8_t *>(dst);
    for (unsigned i = 0; i < n; i++)
        F::store(d + (size_t) i * F::width, F::from_float(float_io<Side>::load(s + (size_t) i * 4)));
}

template <typename F, byte_order Side> void to_s16(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    const uint8_t *__restrict s = static_cast<const uint8_t *>(src);
    uint8_t *__restrict d = static_cast<uint8_t *>(dst);
    for (unsigned i = 0; i < n; i++)
        s16_io<Side>::store(d + (size_t) i * 2, F::to_s16(F::load(s + (size_t) i * F::width)));
}

template <typename F, byte_order Side> void from_s16(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    const uint8_t *__restrict s = static_cast<const uint8_t *>(src);
    uint8_t *__restrict d = static_cast<uint8_t *>(dst);
    for (unsigned i = 0; i < n; i++)
        F::store(d + (size_t) i * F::width, F::from_s16(s16_io<Side>::load(s + (size_t) i * 2)));
}

// Source and target format agree.
template <unsigned Width> void copy(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    memcpy(dst, src, (size_t) n * Width);
}

} // namespace

// --- The named family ------------------------------------------------------------------------

#define TU_SCONV_DEFINE_FLOAT(stored, F)                                                          \
    void tu_sconv_##stored##_to_float32ne(unsigned n, const void *s, void *d) { to_float<F, ne>(n, s, d); }     \
    void tu_sconv_##stored##_from_float32ne(unsigned n, const void *s, void *d) { from_float<F, ne>(n, s, d); } \
    void tu_sconv_##stored##_to_float32re(unsigned n, const void *s, void *d) { to_float<F, re>(n, s, d); }     \
    void tu_sconv_##stored##_from_float32re(unsigned n, const void *s, void *d) { from_float<F, re>(n, s, d); }
#define TU_SCONV_DEFINE_S16(stored, F)                                                            \
    void tu_sconv_##stored##_to_s16ne(unsigned n, const void *s, void *d) { to_s16<F, ne>(n, s, d); }           \
    void tu_sconv_##stored##_from_s16ne(unsigned n, const void *s, void *d) { from_s16<F, ne>(n, s, d); }       \
    void tu_sconv_##stored##_to_s16re(unsigned n, const void *s, void *d) { to_s16<F, re>(n, s, d); }           \
    void tu_sconv_##stored##_from_s16re(unsigned n, const void *s, void *d) { from_s16<F, re>(n, s, d); }

TU_SCONV_DEFINE_FLOAT(s16le, f_s16le)
TU_SCONV_DEFINE_FLOAT(s16be, f_s16be)
TU_SCONV_DEFINE_FLOAT(s32le, f_s32le)
TU_SCONV_DEFINE_FLOAT(s32be, f_s32be)
TU_SCONV_DEFINE_FLOAT(s24le, f_s24le)
TU_SCONV_DEFINE_FLOAT(s24be, f_s24be)
TU_SCONV_DEFINE_FLOAT(s24_32le, f_s24_32le)
TU_SCONV_DEFINE_FLOAT(s24_32be, f_s24_32be)
TU_SCONV_DEFINE_S16(s32le, f_s32le)
TU_SCONV_DEFINE_S16(s32be, f_s32be)
TU_SCONV_DEFINE_S16(s24le, f_s24le)
TU_SCONV_DEFINE_S16(s24be, f_s24be)
TU_SCONV_DEFINE_S16(s24_32le, f_s24_32le)
TU_SCONV_DEFINE_S16(s24_32be, f_s24_32be)

#undef TU_SCONV_DEFINE_FLOAT
#undef TU_SCONV_DEFINE_S16

// --- The tables ------------------------------------------------------------------------------
//
// One row per format, in the order of tu_sample_format_t. Written only by the CPU set-up at
// start-up, before any I/O thread exists; read without locks afterwards.

namespace {

tu_convert_func_t to_float32ne_table[TU_SAMPLE_MAX] = {
    to_float<f_u8, ne>,
    to_float<f_alaw, ne>,
    to_float<f_ulaw, ne>,
    tu_sconv_s16le_to_float32ne,
    tu_sconv_s16be_to_float32ne,
    copy<4>,
    to_float<f_float32be, ne>, // a byte swap
    tu_sconv_s32le_to_float32ne,
    tu_sconv_s32be_to_float32ne,
    tu_sconv_s24le_to_float32ne,
    tu_sconv_s24be_to_float32ne,
    tu_sconv_s24_32le_to_float32ne,
    tu_sconv_s24_32be_to_float32ne,
};

tu_convert_func_t from_float32ne_table[TU_SAMPLE_MAX] = {
    from_float<f_u8, ne>,
    from_float<f_alaw, ne>,
    from_float<f_ulaw, ne>,
    tu_sconv_s16le_from_float32ne,
    tu_sconv_s16be_from_float32ne,
    copy<4>,
    from_float<f_float32be, ne>, // a byte swap
    tu_sconv_s32le_from_float32ne,
    tu_sconv_s32be_from_float32ne,
    tu_sconv_s24le_from_float32ne,
    tu_sconv_s24be_from_float32ne,
    tu_sconv_s24_32le_from_float32ne,
    tu_sconv_s24_32be_from_float32ne,
};

tu_convert_func_t to_s16ne_table[TU_SAMPLE_MAX] = {
    to_s16<f_u8, ne>,
    to_s16<f_alaw, ne>,
    to_s16<f_ulaw, ne>,
    copy<2>,
    to_s16<f_s16be, ne>, // a byte swap
    tu_sconv_s16le_from_float32ne,
    tu_sconv_s16le_from_float32re,
    tu_sconv_s32le_to_s16ne,
    tu_sconv_s32be_to_s16ne,
    tu_sconv_s24le_to_s16ne,
    tu_sconv_s24be_to_s16ne,
    tu_sconv_s24_32le_to_s16ne,
    tu_sconv_s24_32be_to_s16ne,
};

tu_convert_func_t from_s16ne_table[TU_SAMPLE_MAX] = {
    from_s16<f_u8, ne>,
    from_s16<f_alaw, ne>,
    from_s16<f_ulaw, ne>,
    copy<2>,
    from_s16<f_s16be, ne>, // a byte swap
    tu_sconv_s16le_to_float32ne,
    tu_sconv_s16le_to_float32re,
    tu_sconv_s32le_from_s16ne,
    tu_sconv_s32be_from_s16ne,
    tu_sconv_s24le_from_s16ne,
    tu_sconv_s24be_from_s16ne,
    tu_sconv_s24_32le_from_s16ne,
    tu_sconv_s24_32be_from_s16ne,
};

} // namespace

tu_convert_func_t tu_get_convert_to_float32ne_function(tu_sample_format_t f) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    return to_float32ne_table[f];
}

tu_convert_func_t tu_get_convert_from_float32ne_function(tu_sample_format_t f) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    return from_float32ne_table[f];
}

tu_convert_func_t tu_get_convert_to_s16ne_function(tu_sample_format_t f) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    return to_s16ne_table[f];
}

tu_convert_func_t tu_get_convert_from_s16ne_function(tu_sample_format_t f) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    return from_s16ne_table[f];
}

void tu_set_convert_to_float32ne_function(tu_sample_format_t f, tu_convert_func_t func) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    to_float32ne_table[f] = func;
}

void tu_set_convert_from_float32ne_function(tu_sample_format_t f, tu_convert_func_t func) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    from_float32ne_table[f] = func;
}

void tu_set_convert_to_s16ne_function(tu_sample_format_t f, tu_convert_func_t func) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    to_s16ne_table[f] = func;
}

void tu_set_convert_from_s16ne_function(tu_sample_format_t f, tu_convert_func_t func) {
    tu_assert(f >= 0 && f < TU_SAMPLE_MAX);
    from_s16ne_table[f] = func;
}
