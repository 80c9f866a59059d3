// Signed 16-bit volume with SSE2, for the CPU set-up to install at start-up.
//
// The result is the portable kernel's, bit for bit, for every factor: floor(v * f / 65536),
// saturated to int16. With hi = f >> 16 and lo = f & 0xffff:
// - t = (v * lo) >> 16 is the signed high half pmulhw(v, lo) with lo read as a signed 16-bit
//   number, plus v where that number is negative (the true lo is 65536 more, which adds exactly
//   v to the high half). t lies in -32768..32766, so the 16-bit addition does not wrap;
// - v * hi + t comes out of one pmaddwd on the interleaved pairs (v, t) and (hi, 1), as 32-bit
//   sums that cannot overflow;
// - packssdw saturates to int16.
//
// Eight factors are needed per step, read from any channel position: the factor index wraps at a
// multiple of the channel count of at least 8 (8, 8, 8, 12, 8, 10, 12, 14 for 0 to 7 channels,
// the channel count above that), and the repeated entries of the factor array cover the reads
// past the channel count. The factors are split into hi and lo halves once per call.
//
// Odd lengths are handled first: one sample, two samples and four samples by the low bits of the
// sample count, then eight per step. Loads and stores are unaligned. The file is built without
// global instruction-set flags; the functions carry their own target.

#include "audio/mix.h"

#include "runtime/log.h"
#include "runtime/macros.h"

#if defined(__x86_64__) || defined(__i386__)

#include <string.h>

#include <immintrin.h>

namespace {

// The x86 feature bit of SSE2 in the CPU set-up's flags.
constexpr unsigned cpu_x86_sse2 = 1u << 3;

constexpr unsigned wrap_small[8] = {8, 8, 8, 12, 8, 10, 12, 14};

// hi and lo of the factors for indices below wrap + 8, rounded up to whole groups of 8: at most
// 32 + 8 for 32 channels; the factor array holds channels + 32 entries, enough for every read.
constexpr unsigned split_max = 40;

inline uint16_t swap16(uint16_t w) {
    return __builtin_bswap16(w);
}

template <bool Swap> inline void scale_one(uint8_t *p, int16_t hi, int16_t lo) {
    uint16_t w;
    memcpy(&w, p, 2);
    if (Swap)
        w = swap16(w);
    const int32_t v = (int16_t) w;
    int32_t t = v * hi + ((v * (int32_t) (uint16_t) lo) >> 16);
    t = t < -32768 ? -32768 : (t > 32767 ? 32767 : t);
    w = (uint16_t) t;
    if (Swap)
        w = swap16(w);
    memcpy(p, &w, 2);
}

__attribute__((target("sse2"))) inline __m128i swap_lanes(__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

template <bool Swap> __attribute__((target("sse2"))) inline __m128i scale8(__m128i v, __m128i hi, __m128i lo) {
    if (Swap)
        v = swap_lanes(v);
    const __m128i neg = _mm_srai_epi16(lo, 15);
    const __m128i t = _mm_add_epi16(_mm_mulhi_epi16(v, lo), _mm_and_si128(v, neg));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi16(v, t), _mm_unpacklo_epi16(hi, one));
    const __m128i b = _mm_madd_epi16(_mm_unpackhi_epi16(v, t), _mm_unpackhi_epi16(hi, one));
    __m128i r = _mm_packs_epi32(a, b);
    if (Swap)
        r = swap_lanes(r);
    return r;
}

inline unsigned advance(unsigned i, unsigned k, unsigned wrap) {
    i += k;
    return i >= wrap ? i - wrap : i;
}

template <bool Swap>
__attribute__((target("sse2"))) void volume_s16_sse2(void *samples, void *factors, unsigned channels,
                                                     unsigned length) {
    tu_assert_fp(samples);
    tu_assert_fp(factors);
    tu_assert_fp(channels > 0 && channels <= TU_CHANNELS_MAX);

    auto *p = static_cast<uint8_t *>(samples);
    const auto *f = static_cast<const int32_t *>(factors);
    const unsigned wrap = channels < 8 ? wrap_small[channels] : channels;

    alignas(16) int16_t hi[split_max], lo[split_max];
    for (unsigned j = 0; j < wrap + 8; j += 8) {
        const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + j));
        const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + j + 4));
        _mm_store_si128(reinterpret_cast<__m128i *>(hi + j),
                        _mm_packs_epi32(_mm_srai_epi32(f0, 16), _mm_srai_epi32(f1, 16)));
        _mm_store_si128(reinterpret_cast<__m128i *>(lo + j),
                        _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(f0, 16), 16),
                                        _mm_srai_epi32(_mm_slli_epi32(f1, 16), 16)));
    }

    unsigned n = length / 2, i = 0;
    if (n & 1) {
        scale_one<Swap>(p, hi[i], lo[i]);
        p += 2;
        i = advance(i, 1, wrap);
    }
    if (n & 2) {
        scale_one<Swap>(p, hi[i], lo[i]);
        scale_one<Swap>(p + 2, hi[i + 1], lo[i + 1]);
        p += 4;
        i = advance(i, 2, wrap);
    }
    if (n & 4) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        const __m128i r = scale8<Swap>(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo + i)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), r);
        p += 8;
        i = advance(i, 4, wrap);
    }
    for (n /= 8; n > 0; n--) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i r = scale8<Swap>(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), r);
        p += 16;
        i = advance(i, 8, wrap);
    }
}

} // namespace

void tu_volume_s16ne_sse2(void *samples, void *factors, unsigned channels, unsigned length) {
    volume_s16_sse2<false>(samples, factors, channels, length);
}

void tu_volume_s16re_sse2(void *samples, void *factors, unsigned channels, unsigned length) {
    volume_s16_sse2<true>(samples, factors, channels, length);
}

void tu_volume_func_init_sse(unsigned flags) {
    if (!(flags & cpu_x86_sse2))
        return;
    tu_log_info("Initialising SSE2 optimized volume functions.");
    tu_set_volume_func(TU_SAMPLE_S16NE, tu_volume_s16ne_sse2);
    tu_set_volume_func(TU_SAMPLE_S16RE, tu_volume_s16re_sse2);
}

#else

// Nothing to install on other processors.
void tu_volume_func_init_sse(unsigned flags) {
}

#endif
