// The N-stream mixer, software volume on a chunk, and the portable volume kernels.
//
// Every format is described by a codec: the bytes per sample, how a sample is read into the
// working value (int32 or float), and how a sum is clamped and stored. One template per kernel
// shape (the volume kernel, the mixer) is instantiated for each of the 13 codecs.
//
// The arithmetic. A 16.16 factor f scales an integer sample v to floor(v * f / 65536):
// - for the formats whose working value fits 16 bits (U8 as byte - 128, A-law and mu-law decoded
//   to 16-bit linear, S16) in 32-bit arithmetic as v * hi + ((v * lo) >> 16), with hi = f >> 16
//   (arithmetic) and lo = f & 0xffff. Neither product nor the sum can overflow for any 32-bit f;
// - for the 32-bit formats (S32, and the 24-bit ones read into the top of an int32) as the 64-bit
//   product shifted right by 16.
// Float samples are multiplied by the float factor. Sums are clamped to the stored range: -128..127
// then + 128 for U8; int16 for S16 and for A-law and mu-law, which then store the A-law code of
// (sum >> 3) or the mu-law code of (sum >> 2); int32 for the 32-bit formats, of which the 24-bit
// ones store the top three bytes (sum >> 8). Float sums are not clamped.

#include "audio/mix.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/g711.h"
#include "audio/sample-util.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// --- Codecs ----------------------------------------------------------------------------------

enum class kind {
    small, // integer working value within -32768..32767: hi/lo scaling in 32 bits
    wide,  // integer working value of 32 bits: 64-bit scaling
    real,  // float
};

template <typename W> inline W from_order(W w, std::endian order) {
    if (order == std::endian::native || sizeof(W) == 1)
        return w;
    if constexpr (sizeof(W) == 2)
        return __builtin_bswap16(w);
    else
        return __builtin_bswap32(w);
}

template <typename W> inline W load_word(const uint8_t *p, std::endian order) {
    W w;
    memcpy(&w, p, sizeof(w));
    return from_order(w, order);
}

template <typename W> inline void store_word(uint8_t *p, W w, std::endian order) {
    w = from_order(w, order);
    memcpy(p, &w, sizeof(w));
}

template <typename A> inline int32_t clamp_to(A s, int32_t lo, int32_t hi) {
    return (int32_t) (s < lo ? lo : (s > hi ? hi : s));
}

struct u8_codec {
    static constexpr unsigned width = 1;
    static constexpr kind k = kind::small;
    static int32_t load(const uint8_t *p) { return (int32_t) *p - 128; }
    template <typename A> static void store(uint8_t *p, A s) { *p = (uint8_t) (clamp_to(s, -128, 127) + 128); }
};

struct alaw_codec {
    static constexpr unsigned width = 1;
    static constexpr kind k = kind::small;
    static int32_t load(const uint8_t *p) { return st_alaw2linear16(*p); }
    template <typename A> static void store(uint8_t *p, A s) {
        *p = st_13linear2alaw((int16_t) (clamp_to(s, -32768, 32767) >> 3));
    }
};

struct ulaw_codec {
    static constexpr unsigned width = 1;
    static constexpr kind k = kind::small;
    static int32_t load(const uint8_t *p) { return st_ulaw2linear16(*p); }
    template <typename A> static void store(uint8_t *p, A s) {
        *p = st_14linear2ulaw((int16_t) (clamp_to(s, -32768, 32767) >> 2));
    }
};

template <std::endian Order> struct s16_codec {
    static constexpr unsigned width = 2;
    static constexpr kind k = kind::small;
    static int32_t load(const uint8_t *p) { return (int16_t) load_word<uint16_t>(p, Order); }
    template <typename A> static void store(uint8_t *p, A s) {
        store_word<uint16_t>(p, (uint16_t) clamp_to(s, -32768, 32767), Order);
    }
};

template <std::endian Order> struct float32_codec {
    static constexpr unsigned width = 4;
    static constexpr kind k = kind::real;
    static float load(const uint8_t *p) { return std::bit_cast<float>(load_word<uint32_t>(p, Order)); }
    static void store(uint8_t *p, float s) { store_word<uint32_t>(p, std::bit_cast<uint32_t>(s), Order); }
};

constexpr int32_t i32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t i32_max = std::numeric_limits<int32_t>::max();

template <std::endian Order> struct s32_codec {
    static constexpr unsigned width = 4;
    static constexpr kind k = kind::wide;
    static int32_t load(const uint8_t *p) { return (int32_t) load_word<uint32_t>(p, Order); }
    static void store(uint8_t *p, int64_t s) { store_word<uint32_t>(p, (uint32_t) clamp_to(s, i32_min, i32_max), Order); }
};

// Packed 24-bit: the three bytes become the top of an int32.
template <std::endian Order> struct s24_codec {
    static constexpr unsigned width = 3;
    static constexpr kind k = kind::wide;
    static int32_t load(const uint8_t *p) {
        uint32_t w = Order == std::endian::little ? (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16
                                                  : (uint32_t) p[2] | (uint32_t) p[1] << 8 | (uint32_t) p[0] << 16;
        return (int32_t) (w << 8);
    }
    static void store(uint8_t *p, int64_t s) {
        uint32_t w = (uint32_t) clamp_to(s, i32_min, i32_max) >> 8;
        if (Order == std::endian::little) {
            p[0] = (uint8_t) w;
            p[1] = (uint8_t) (w >> 8);
            p[2] = (uint8_t) (w >> 16);
        } else {
            p[2] = (uint8_t) w;
            p[1] = (uint8_t) (w >> 8);
            p[0] = (uint8_t) (w >> 16);
        }
    }
};

// 24 bits in the low bits of a 32-bit word: the top byte is ignored on reading and written as 0.
template <std::endian Order> struct s24_32_codec {
    static constexpr unsigned width = 4;
    static constexpr kind k = kind::wide;
    static int32_t load(const uint8_t *p) { return (int32_t) (load_word<uint32_t>(p, Order) << 8); }
    static void store(uint8_t *p, int64_t s) {
        store_word<uint32_t>(p, (uint32_t) clamp_to(s, i32_min, i32_max) >> 8, Order);
    }
};

constexpr std::endian le = std::endian::little, be = std::endian::big;

template <tu_sample_format_t F> struct codec_for;
template <> struct codec_for<TU_SAMPLE_U8> { using type = u8_codec; };
template <> struct codec_for<TU_SAMPLE_ALAW> { using type = alaw_codec; };
template <> struct codec_for<TU_SAMPLE_ULAW> { using type = ulaw_codec; };
template <> struct codec_for<TU_SAMPLE_S16LE> { using type = s16_codec<le>; };
template <> struct codec_for<TU_SAMPLE_S16BE> { using type = s16_codec<be>; };
template <> struct codec_for<TU_SAMPLE_FLOAT32LE> { using type = float32_codec<le>; };
template <> struct codec_for<TU_SAMPLE_FLOAT32BE> { using type = float32_codec<be>; };
template <> struct codec_for<TU_SAMPLE_S32LE> { using type = s32_codec<le>; };
template <> struct codec_for<TU_SAMPLE_S32BE> { using type = s32_codec<be>; };
template <> struct codec_for<TU_SAMPLE_S24LE> { using type = s24_codec<le>; };
template <> struct codec_for<TU_SAMPLE_S24BE> { using type = s24_codec<be>; };
template <> struct codec_for<TU_SAMPLE_S24_32LE> { using type = s24_32_codec<le>; };
template <> struct codec_for<TU_SAMPLE_S24_32BE> { using type = s24_32_codec<be>; };
template <tu_sample_format_t F> using codec_t = typename codec_for<F>::type;

template <typename C> constexpr bool is_real = C::k == kind::real;
template <typename C> using factor_t = std::conditional_t<is_real<C>, float, int32_t>;

// --- Scaling ---------------------------------------------------------------------------------

inline int32_t scale_hilo(int32_t v, int32_t f) {
    const int32_t hi = f >> 16, lo = f & 0xffff;
    return v * hi + ((v * lo) >> 16);
}

inline int64_t scale_wide(int32_t v, int32_t f) {
    return ((int64_t) v * f) >> 16;
}

// The 16.16 form of a linear factor, rounded to nearest. Limited to 0..INT32_MAX: beyond that the
// 32-bit factor would wrap (at a product of 32768.0), so louder volumes all scale as the loudest
// representable one. NaN and negative products give 0.
inline int32_t fixed_factor(double linear) {
    const double x = linear * 65536.0;
    if (!(x > 0.0))
        return 0;
    if (x >= (double) i32_max)
        return i32_max;
    return (int32_t) lround(x);
}

// --- Volume kernels --------------------------------------------------------------------------

// The factor index advances per sample and wraps at the channel count.
template <typename C> void volume_kernel(void *samples, void *factors, unsigned channels, unsigned length) {
    tu_assert_fp(samples);
    tu_assert_fp(factors);
    tu_assert_fp(channels > 0);

    auto *p = static_cast<uint8_t *>(samples);
    const auto *f = static_cast<const factor_t<C> *>(factors);
    unsigned c = 0;
    for (unsigned n = length / C::width; n > 0; n--, p += C::width) {
        if constexpr (C::k == kind::small)
            C::store(p, scale_hilo(C::load(p), f[c]));
        else if constexpr (C::k == kind::wide)
            C::store(p, scale_wide(C::load(p), f[c]));
        else
            C::store(p, C::load(p) * f[c]);
        if (++c == channels)
            c = 0;
    }
}


// --- Mixer -----------------------------------------------------------------------------------
//
// The mixer works through the output in blocks: it clears an accumulator per sample of the block,
// adds each input in turn over the whole block, then clamps and stores. The loop over one input
// has nothing in it but that input's samples and its factors, so the compiler turns it into
// vector code. An input's factors are laid out per sample for a stretch of `span` samples that
// starts at channel 0 (a multiple of the channel count and of 8, at least 64), and the block is
// a multiple of that stretch; so every stretch of the block starts at channel 0 again. The sums of
// one output sample are formed in input order, as a per-sample loop would form them (this matters
// for float).

constexpr size_t span_max = 256;   // 8 * 31 = 248 for 31 channels is the largest
constexpr size_t block_max = 2048; // samples

size_t factor_span(unsigned channels) {
    size_t span = std::lcm((size_t) channels, (size_t) 8);
    while (span < 64)
        span *= 2;
    return span;
}

// Fills a[have..total) by repeating a[0..have).
template <typename T> void repeat(T *a, size_t have, size_t total) {
    while (have < total) {
        size_t n = std::min(have, total - have);
        memcpy(a + have, a, n * sizeof(T));
        have += n;
    }
}

// The per-sample factors of one input for one stretch, and its contribution to the accumulators.
// expand() returns false when no channel of the input has a positive factor: such an input adds
// nothing, and a channel whose factor is not positive adds nothing either.
template <typename C, kind K = C::k> struct lanes;

// floor(v * f / 65536) = v * hi + ((v * lo) >> 16), where lo is taken as a signed 16-bit number
// (lo_s) so that the product is a signed 16 x 16 high half; when lo_s is negative the true lo is
// lo_s + 65536, which adds exactly v to the high half (neg selects v then).
template <typename C> struct lanes<C, kind::small> {
    alignas(16) int16_t hi[span_max];
    alignas(16) int16_t lo[span_max];
    alignas(16) int16_t neg[span_max];

    bool expand(const tu_mix_info &in, unsigned channels, size_t span) {
        bool any = false;
        for (unsigned c = 0; c < channels; c++) {
            int32_t f = std::max(in.linear[c].i, 0);
            any |= f > 0;
            hi[c] = (int16_t) (f >> 16);
            lo[c] = (int16_t) (uint16_t) (f & 0xffff);
            neg[c] = lo[c] < 0 ? -1 : 0;
        }
        repeat(hi, channels, span);
        repeat(lo, channels, span);
        repeat(neg, channels, span);
        return any;
    }

    template <typename A> void add(A *__restrict acc, const uint8_t *__restrict p, size_t r) const {
        for (size_t k = 0; k < r; k++) {
            const int32_t v = C::load(p + k * C::width);
            acc[k] += (A) (v * hi[k] + ((v * lo[k]) >> 16) + (v & neg[k]));
        }
    }
};

template <typename C> struct lanes<C, kind::wide> {
    alignas(16) int32_t f[span_max];

    bool expand(const tu_mix_info &in, unsigned channels, size_t span) {
        bool any = false;
        for (unsigned c = 0; c < channels; c++) {
            f[c] = std::max(in.linear[c].i, 0);
            any |= f[c] > 0;
        }
        repeat(f, channels, span);
        return any;
    }

    void add(int64_t *__restrict acc, const uint8_t *__restrict p, size_t r) const {
        for (size_t k = 0; k < r; k++)
            acc[k] += scale_wide(C::load(p + k * C::width), f[k]);
    }
};

// A channel whose factor is not positive is masked out rather than multiplied by 0, so that an
// infinite or NaN sample of a muted channel does not reach the sum. Adding the masked +0.0 leaves
// every sum as it was: a sum that starts at +0.0 never becomes -0.0.
template <typename C> struct lanes<C, kind::real> {
    alignas(16) float f[span_max];
    alignas(16) uint32_t mask[span_max];

    bool expand(const tu_mix_info &in, unsigned channels, size_t span) {
        bool any = false;
        for (unsigned c = 0; c < channels; c++) {
            f[c] = in.linear[c].f;
            mask[c] = f[c] > 0.0f ? ~0u : 0u;
            any |= f[c] > 0.0f;
        }
        repeat(f, channels, span);
        repeat(mask, channels, span);
        return any;
    }

    void add(float *__restrict acc, const uint8_t *__restrict p, size_t r) const {
        for (size_t k = 0; k < r; k++)
            acc[k] += std::bit_cast<float>(std::bit_cast<uint32_t>(C::load(p + k * C::width) * f[k]) & mask[k]);
    }
};

// Mixes n samples of every input into out and advances every input's read position.
template <typename C, typename A>
void mix_blocks(tu_mix_info *streams, unsigned nstreams, uint8_t *out, size_t n, unsigned channels) {
    const size_t span = factor_span(channels);
    const size_t block = span * (block_max / span);
    alignas(16) A acc[block_max];
    lanes<C> l;

    for (size_t done = 0; done < n;) {
        const size_t m = std::min(block, n - done);
        std::fill_n(acc, m, A{});

        for (unsigned s = 0; s < nstreams; s++) {
            auto *p = static_cast<const uint8_t *>(streams[s].ptr);
            streams[s].ptr = const_cast<uint8_t *>(p + m * C::width);
            if (!l.expand(streams[s], channels, span))
                continue;
            for (size_t j = 0; j < m; j += span)
                l.add(acc + j, p + j * C::width, std::min(span, m - j));
        }

        for (size_t k = 0; k < m; k++)
            C::store(out + k * C::width, acc[k]);
        out += m * C::width;
        done += m;
    }
}

#if defined(__SSE2__)

// Native-endian 16-bit inputs whose factors are all at most 1.0 (65536), which is every volume at
// or below norm under a master at or below norm: the common case, eight samples per step in the
// 128-bit registers that every processor with SSE2 has (all of x86-64).
//
// For 0 <= f <= 65536 the contribution floor(v * f / 65536) fits 16 bits and is
// t = pmulhw(v, lo_s) + (v & m): lo_s is lo = f & 0xffff read as signed, and m selects v where
// lo_s is negative (the true lo is 65536 more, which adds exactly v to the high half) or where f is
// exactly 65536 (lo is 0 and the contribution is v itself). The t of two inputs are widened and
// added in one pmaddwd against (1, 1). Inputs go in groups of up to four, so the int32
// accumulators are read and written once per group; the last group stores the sums through the
// saturating pack, which is the clamp to int16. An odd input is paired with one whose factors
// are 0.

struct unity_lanes {
    alignas(16) int16_t lo[span_max];
    alignas(16) int16_t mask[span_max];
    const uint8_t *p;

    bool expand(const tu_mix_info &in, unsigned channels, size_t span) {
        bool any = false;
        for (unsigned c = 0; c < channels; c++) {
            const int32_t f = std::max(in.linear[c].i, 0);
            any |= f > 0;
            lo[c] = (int16_t) (uint16_t) (f & 0xffff);
            mask[c] = (lo[c] < 0 || f == 0x10000) ? -1 : 0;
        }
        repeat(lo, channels, span);
        repeat(mask, channels, span);
        return any;
    }

    void zero(const uint8_t *q, size_t span) {
        std::fill_n(lo, span, 0);
        std::fill_n(mask, span, 0);
        p = q;
    }

    int32_t scalar(int32_t v, size_t pos) const { return ((v * lo[pos]) >> 16) + (v & mask[pos]); }
};

inline bool unity_factors(const tu_mix_info *streams, unsigned nstreams, unsigned channels) {
    for (unsigned s = 0; s < nstreams; s++)
        for (unsigned c = 0; c < channels; c++)
            if (streams[s].linear[c].i > 0x10000)
                return false;
    return true;
}

// Adds Pairs pairs of inputs to m accumulators (starting from 0 when first), and stores them back
// or, when last, stores the clamped samples to out. With Fixed (1, 2, 4 or 8 channels) every step
// of 8 samples starts at channel 0, so the factors are loaded once.
template <unsigned Pairs, bool Fixed>
void unity_pass(int32_t *acc, uint8_t *out, const unity_lanes *l, size_t m, size_t span, bool first, bool last) {
    using codec = s16_codec<std::endian::native>;
    const __m128i ones = _mm_set1_epi16(1);
    __m128i lo[2 * Pairs + 1], mask[2 * Pairs + 1];
    if constexpr (Fixed)
        for (unsigned i = 0; i < 2 * Pairs; i++) {
            lo[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(l[i].lo));
            mask[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(l[i].mask));
        }
    size_t pos = 0, k = 0;

    for (; k + 8 <= m; k += 8) {
        __m128i a0 = first ? _mm_setzero_si128() : _mm_load_si128(reinterpret_cast<const __m128i *>(acc + k));
        __m128i a1 = first ? _mm_setzero_si128() : _mm_load_si128(reinterpret_cast<const __m128i *>(acc + k + 4));
        for (unsigned i = 0; i < 2 * Pairs; i += 2) {
            if constexpr (!Fixed)
                for (unsigned j = i; j < i + 2; j++) {
                    lo[j] = _mm_load_si128(reinterpret_cast<const __m128i *>(l[j].lo + pos));
                    mask[j] = _mm_load_si128(reinterpret_cast<const __m128i *>(l[j].mask + pos));
                }
            const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l[i].p + 2 * k));
            const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l[i + 1].p + 2 * k));
            const __m128i tx = _mm_add_epi16(_mm_mulhi_epi16(vx, lo[i]), _mm_and_si128(vx, mask[i]));
            const __m128i ty = _mm_add_epi16(_mm_mulhi_epi16(vy, lo[i + 1]), _mm_and_si128(vy, mask[i + 1]));
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(tx, ty), ones));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(tx, ty), ones));
        }
        if (last)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * k), _mm_packs_epi32(a0, a1));
        else {
            _mm_store_si128(reinterpret_cast<__m128i *>(acc + k), a0);
            _mm_store_si128(reinterpret_cast<__m128i *>(acc + k + 4), a1);
        }
        if constexpr (!Fixed) {
            pos += 8;
            if (pos == span)
                pos = 0;
        }
    }

    // Fewer than 8 samples are left; pos stays below span, which is a multiple of 8.
    for (; k < m; k++, pos++) {
        int32_t sum = first ? 0 : acc[k];
        for (unsigned i = 0; i < 2 * Pairs; i++)
            sum += l[i].scalar(codec::load(l[i].p + 2 * k), pos);
        if (last)
            codec::store(out + 2 * k, sum);
        else
            acc[k] = sum;
    }
}

template <bool Fixed>
void unity_group(unsigned g, int32_t *acc, uint8_t *out, const unity_lanes *l, size_t m, size_t span, bool first,
                 bool last) {
    if (g == 4)
        unity_pass<2, Fixed>(acc, out, l, m, span, first, last);
    else if (g == 2)
        unity_pass<1, Fixed>(acc, out, l, m, span, first, last);
    else
        unity_pass<0, Fixed>(acc, out, l, m, span, first, last);
}

void mix_s16ne_unity(tu_mix_info *streams, unsigned nstreams, uint8_t *out, size_t n, unsigned channels) {
    // With 1, 2, 4 or 8 channels one step of 8 samples is the whole pattern.
    const bool fixed = 8 % channels == 0;
    const size_t span = fixed ? 8 : factor_span(channels);
    const size_t block = span * (block_max / span);
    alignas(16) int32_t acc[block_max];
    unity_lanes l[4];

    for (size_t done = 0; done < n;) {
        const size_t m = std::min(block, n - done);
        bool first = true;
        unsigned s = 0;
        for (;;) {
            unsigned g = 0;
            for (; s < nstreams && g < 4; s++) {
                auto *q = static_cast<const uint8_t *>(streams[s].ptr);
                streams[s].ptr = const_cast<uint8_t *>(q + 2 * m);
                if (l[g].expand(streams[s], channels, span))
                    l[g++].p = q;
            }
            const bool last = s == nstreams;
            if (g % 2) {
                l[g].zero(l[g - 1].p, span);
                g++;
            }
            if (fixed)
                unity_group<true>(g, acc, out, l, m, span, first, last);
            else
                unity_group<false>(g, acc, out, l, m, span, first, last);
            first = false;
            if (last)
                break;
        }
        out += 2 * m;
        done += m;
    }
}

#endif

// Picks the accumulator. The 16-bit formats sum in int32 unless the inputs' factors allow a sum
// beyond its range: one contribution is at most |floor(32768 * f / 65536)| <= f / 2 + 1, so the
// sum of those bounds decides, and only absurd volumes (products of thousands) take the int64
// path. The 32-bit formats sum in int64: a contribution is below 2^46, so the sum cannot wrap
// before 2^17 inputs, far more than any device mixes.
template <typename C>
void mix_format(tu_mix_info *streams, unsigned nstreams, uint8_t *out, size_t n, unsigned channels) {
    if constexpr (C::k == kind::small) {
        uint64_t bound = 0;
        for (unsigned s = 0; s < nstreams; s++) {
            int32_t fmax = 0;
            for (unsigned c = 0; c < channels; c++)
                fmax = std::max(fmax, streams[s].linear[c].i);
            bound += (uint64_t) fmax / 2 + 1;
        }
        if (bound > (uint64_t) i32_max)
            mix_blocks<C, int64_t>(streams, nstreams, out, n, channels);
#if defined(__SSE2__)
        else if (std::is_same_v<C, s16_codec<std::endian::native>> && unity_factors(streams, nstreams, channels))
            mix_s16ne_unity(streams, nstreams, out, n, channels);
#endif
        else
            mix_blocks<C, int32_t>(streams, nstreams, out, n, channels);
    } else if constexpr (C::k == kind::wide)
        mix_blocks<C, int64_t>(streams, nstreams, out, n, channels);
    else
        mix_blocks<C, float>(streams, nstreams, out, n, channels);
}

using mix_func_t = void (*)(tu_mix_info *, unsigned, uint8_t *, size_t, unsigned);

template <size_t... I> constexpr std::array<mix_func_t, sizeof...(I)> mix_functions(std::index_sequence<I...>) {
    return {&mix_format<codec_t<(tu_sample_format_t) I>>...};
}
constexpr auto mix_table = mix_functions(std::make_index_sequence<TU_SAMPLE_MAX>());

template <size_t... I> constexpr std::array<unsigned, sizeof...(I)> widths(std::index_sequence<I...>) {
    return {codec_t<(tu_sample_format_t) I>::width...};
}
constexpr auto width_table = widths(std::make_index_sequence<TU_SAMPLE_MAX>());

template <size_t... I> constexpr std::array<bool, sizeof...(I)> reals(std::index_sequence<I...>) {
    return {is_real<codec_t<(tu_sample_format_t) I>>...};
}
constexpr auto real_table = reals(std::make_index_sequence<TU_SAMPLE_MAX>());

bool format_valid(tu_sample_format_t f) {
    return f >= 0 && f < TU_SAMPLE_MAX;
}

} // namespace

// --- Portable kernels and the table ----------------------------------------------------------

#define TU_VOLUME_C_KERNEL(name, format)                                                          \
    void tu_volume_##name##_c(void *samples, void *factors, unsigned channels, unsigned length) { \
        volume_kernel<codec_t<format>>(samples, factors, channels, length);                      \
    }

TU_VOLUME_C_KERNEL(u8, TU_SAMPLE_U8)
TU_VOLUME_C_KERNEL(alaw, TU_SAMPLE_ALAW)
TU_VOLUME_C_KERNEL(ulaw, TU_SAMPLE_ULAW)
TU_VOLUME_C_KERNEL(s16ne, TU_SAMPLE_S16NE)
TU_VOLUME_C_KERNEL(s16re, TU_SAMPLE_S16RE)
TU_VOLUME_C_KERNEL(float32ne, TU_SAMPLE_FLOAT32NE)
TU_VOLUME_C_KERNEL(float32re, TU_SAMPLE_FLOAT32RE)
TU_VOLUME_C_KERNEL(s32ne, TU_SAMPLE_S32NE)
TU_VOLUME_C_KERNEL(s32re, TU_SAMPLE_S32RE)
TU_VOLUME_C_KERNEL(s24ne, TU_SAMPLE_S24NE)
TU_VOLUME_C_KERNEL(s24re, TU_SAMPLE_S24RE)
TU_VOLUME_C_KERNEL(s24_32ne, TU_SAMPLE_S24_32NE)
TU_VOLUME_C_KERNEL(s24_32re, TU_SAMPLE_S24_32RE)

#undef TU_VOLUME_C_KERNEL

namespace {

constexpr tu_do_volume_func_t c_kernel(tu_sample_format_t f) {
    switch (f) {
    case TU_SAMPLE_U8:
        return tu_volume_u8_c;
    case TU_SAMPLE_ALAW:
        return tu_volume_alaw_c;
    case TU_SAMPLE_ULAW:
        return tu_volume_ulaw_c;
    case TU_SAMPLE_S16NE:
        return tu_volume_s16ne_c;
    case TU_SAMPLE_S16RE:
        return tu_volume_s16re_c;
    case TU_SAMPLE_FLOAT32NE:
        return tu_volume_float32ne_c;
    case TU_SAMPLE_FLOAT32RE:
        return tu_volume_float32re_c;
    case TU_SAMPLE_S32NE:
        return tu_volume_s32ne_c;
    case TU_SAMPLE_S32RE:
        return tu_volume_s32re_c;
    case TU_SAMPLE_S24NE:
        return tu_volume_s24ne_c;
    case TU_SAMPLE_S24RE:
        return tu_volume_s24re_c;
    case TU_SAMPLE_S24_32NE:
        return tu_volume_s24_32ne_c;
    case TU_SAMPLE_S24_32RE:
        return tu_volume_s24_32re_c;
    default:
        return nullptr;
    }
}

// Written only by the CPU set-up at start-up, before any I/O thread runs; read without locks.
constinit tu_do_volume_func_t volume_table[TU_SAMPLE_MAX] = {
    c_kernel(TU_SAMPLE_U8),      c_kernel(TU_SAMPLE_ALAW),      c_kernel(TU_SAMPLE_ULAW),
    c_kernel(TU_SAMPLE_S16LE),   c_kernel(TU_SAMPLE_S16BE),     c_kernel(TU_SAMPLE_FLOAT32LE),
    c_kernel(TU_SAMPLE_FLOAT32BE), c_kernel(TU_SAMPLE_S32LE),   c_kernel(TU_SAMPLE_S32BE),
    c_kernel(TU_SAMPLE_S24LE),   c_kernel(TU_SAMPLE_S24BE),     c_kernel(TU_SAMPLE_S24_32LE),
    c_kernel(TU_SAMPLE_S24_32BE),
};

} // namespace

tu_do_volume_func_t tu_get_volume_func(tu_sample_format_t f) {
    tu_assert(f >= 0);
    tu_assert(f < TU_SAMPLE_MAX);
    return volume_table[f];
}

void tu_set_volume_func(tu_sample_format_t f, tu_do_volume_func_t func) {
    tu_assert(f >= 0);
    tu_assert(f < TU_SAMPLE_MAX);
    tu_assert(func);
    volume_table[f] = func;
}

// --- Factor arrays ---------------------------------------------------------------------------

void tu_calc_volume_factors_int(void *factors, const tu_cvolume *volume) {
    tu_assert(factors);
    tu_assert(volume);
    tu_assert(volume->channels > 0 && volume->channels <= TU_CHANNELS_MAX);

    auto *f = static_cast<int32_t *>(factors);
    for (unsigned c = 0; c < volume->channels; c++)
        f[c] = fixed_factor(tu_sw_volume_to_linear(volume->values[c]));
    for (unsigned j = 0; j < 32; j++)
        f[volume->channels + j] = f[j % volume->channels];
}

void tu_calc_volume_factors_float(void *factors, const tu_cvolume *volume) {
    tu_assert(factors);
    tu_assert(volume);
    tu_assert(volume->channels > 0 && volume->channels <= TU_CHANNELS_MAX);

    auto *f = static_cast<float *>(factors);
    for (unsigned c = 0; c < volume->channels; c++)
        f[c] = (float) tu_sw_volume_to_linear(volume->values[c]);
    for (unsigned j = 0; j < 32; j++)
        f[volume->channels + j] = f[j % volume->channels];
}

// --- Entry points ----------------------------------------------------------------------------

// Called from the I/O thread.
size_t tu_mix(tu_mix_info streams[], unsigned nstreams, void *data, size_t length, const tu_sample_spec *spec,
              const tu_cvolume *volume, tu_bool_t mute) {
    tu_assert(streams);
    tu_assert(data);
    tu_assert(length);
    tu_assert(spec);

    if (!format_valid(spec->format)) {
        const char *name = tu_sample_format_to_string(spec->format);
        tu_log_error("Unable to mix audio data of format %s.", name ? name : "(invalid)");
        tu_assert_not_reached();
    }
    const unsigned channels = spec->channels;
    tu_assert(channels > 0 && channels <= TU_CHANNELS_MAX);

    tu_cvolume norm;
    if (!volume)
        volume = tu_cvolume_set(&norm, channels, TU_VOLUME_NORM);

    if (mute || tu_cvolume_channels_equal_to(volume, TU_VOLUME_MUTED) || nstreams == 0) {
        tu_silence_memory(data, length, spec);
        return length;
    }

    for (unsigned s = 0; s < nstreams; s++) {
        tu_mix_info &in = streams[s];
        tu_assert(in.chunk.memblock);
        in.ptr = static_cast<uint8_t *>(tu_memblock_acquire(in.chunk.memblock)) + in.chunk.index;
        length = std::min(length, in.chunk.length);
    }

    double master[TU_CHANNELS_MAX];
    for (unsigned c = 0; c < channels; c++)
        master[c] = tu_sw_volume_to_linear(volume->values[c]);

    const bool real = real_table[spec->format];
    for (unsigned s = 0; s < nstreams; s++)
        for (unsigned c = 0; c < channels; c++) {
            const double linear = tu_sw_volume_to_linear(streams[s].volume.values[c]) * master[c];
            if (real)
                streams[s].linear[c].f = (float) linear;
            else
                streams[s].linear[c].i = fixed_factor(linear);
        }

    mix_table[spec->format](streams, nstreams, static_cast<uint8_t *>(data), length / width_table[spec->format],
                            channels);

    for (unsigned s = 0; s < nstreams; s++)
        tu_memblock_release(streams[s].chunk.memblock);

    return length;
}

// Called from the I/O thread.
void tu_volume_memchunk(tu_memchunk *c, const tu_sample_spec *spec, const tu_cvolume *volume) {
    tu_assert(c);
    tu_assert(spec);
    tu_assert(volume);
    tu_assert(c->memblock);

    if (!format_valid(spec->format)) {
        if (tu_log_ratelimit(TU_LOG_WARN))
            tu_log_warn("Unable to change volume of format");
        return;
    }
    tu_assert(spec->channels > 0 && spec->channels <= TU_CHANNELS_MAX);
    tu_assert(tu_frame_aligned(c->length, spec));

    if (tu_memblock_is_silence(c->memblock))
        return;
    if (tu_cvolume_channels_equal_to(volume, TU_VOLUME_NORM))
        return;
    if (tu_cvolume_channels_equal_to(volume, TU_VOLUME_MUTED)) {
        tu_silence_memchunk(c, spec);
        return;
    }
    if (c->length == 0)
        return;

    // Room for the largest array, zeroed so that a volume with fewer channels than the samples
    // have reads defined (silent) factors.
    union {
        int32_t i[TU_VOLUME_FACTORS_MAX];
        float f[TU_VOLUME_FACTORS_MAX];
    } factors = {};
    if (real_table[spec->format])
        tu_calc_volume_factors_float(factors.f, volume);
    else
        tu_calc_volume_factors_int(factors.i, volume);

    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(c->memblock));
    volume_table[spec->format](d + c->index, &factors, spec->channels, (unsigned) c->length);
    tu_memblock_release(c->memblock);
}
