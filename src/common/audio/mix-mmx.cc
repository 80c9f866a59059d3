// Signed 16-bit volume with MMX, for the CPU set-up to install at start-up.
//
// The arithmetic is that of the SSE2 kernels (see mix-sse.cc) on four samples per step: the high
// half of v times lo read as signed, corrected by v where lo's top bit is set, then v * hi plus
// that from one pmaddwd, saturated by packssdw. The result is the portable kernel's, bit for bit.
//
// Four factors are needed per step: the factor index wraps at 6 for 3 channels, at 4 for fewer
// than 4, and at the channel count otherwise; the repeated entries of the factor array cover the
// reads past the channel count. One and two samples are handled first (by the low bits of the
// sample count), then four per step. The multimedia state is cleared before returning.

#include "audio/mix.h"

#include "runtime/log.h"
#include "runtime/macros.h"

#if defined(__x86_64__) || defined(__i386__)

#include <string.h>

#include <mmintrin.h>

namespace {

// The x86 feature bits of MMX and CMOV in the CPU set-up's flags.
constexpr unsigned cpu_x86_mmx = 1u << 0;
constexpr unsigned cpu_x86_cmov = 1u << 10;

// Indices below wrap + 4, rounded up to whole groups of 4: at most 32 + 4.
constexpr unsigned split_max = 36;

template <bool Swap> inline void scale_one(uint8_t *p, int16_t hi, int16_t lo) {
    uint16_t w;
    memcpy(&w, p, 2);
    if (Swap)
        w = __builtin_bswap16(w);
    const int32_t v = (int16_t) w;
    int32_t t = v * hi + ((v * (int32_t) (uint16_t) lo) >> 16);
    t = t < -32768 ? -32768 : (t > 32767 ? 32767 : t);
    w = (uint16_t) t;
    if (Swap)
        w = __builtin_bswap16(w);
    memcpy(p, &w, 2);
}

__attribute__((target("mmx"))) inline __m64 swap_lanes(__m64 v) {
    return _mm_or_si64(_mm_slli_pi16(v, 8), _mm_srli_pi16(v, 8));
}

template <bool Swap> __attribute__((target("mmx"))) inline __m64 scale4(__m64 v, __m64 hi, __m64 lo) {
    if (Swap)
        v = swap_lanes(v);
    const __m64 neg = _mm_srai_pi16(lo, 15);
    const __m64 t = _mm_add_pi16(_mm_mulhi_pi16(v, lo), _mm_and_si64(v, neg));
    const __m64 one = _mm_set1_pi16(1);
    const __m64 a = _mm_madd_pi16(_mm_unpacklo_pi16(v, t), _mm_unpacklo_pi16(hi, one));
    const __m64 b = _mm_madd_pi16(_mm_unpackhi_pi16(v, t), _mm_unpackhi_pi16(hi, one));
    __m64 r = _mm_packs_pi32(a, b);
    if (Swap)
        r = swap_lanes(r);
    return r;
}

__attribute__((target("mmx"))) inline __m64 load64(const void *p) {
    __m64 v;
    memcpy(&v, p, 8);
    return v;
}

__attribute__((target("mmx"))) inline void store64(void *p, __m64 v) {
    memcpy(p, &v, 8);
}

inline unsigned advance(unsigned i, unsigned k, unsigned wrap) {
    i += k;
    return i >= wrap ? i - wrap : i;
}

template <bool Swap>
__attribute__((target("mmx"))) void volume_s16_mmx(void *samples, void *factors, unsigned channels,
                                                   unsigned length) {
    tu_assert_fp(samples);
    tu_assert_fp(factors);
    tu_assert_fp(channels > 0 && channels <= TU_CHANNELS_MAX);

    auto *p = static_cast<uint8_t *>(samples);
    const auto *f = static_cast<const int32_t *>(factors);
    const unsigned wrap = channels == 3 ? 6 : (channels < 4 ? 4 : channels);

    alignas(8) int16_t hi[split_max], lo[split_max];
    for (unsigned j = 0; j < (wrap + 4 + 3) / 4 * 4; j++) {
        hi[j] = (int16_t) (f[j] >> 16);
        lo[j] = (int16_t) (uint16_t) (f[j] & 0xffff);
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
    for (n /= 4; n > 0; n--) {
        store64(p, scale4<Swap>(load64(p), load64(hi + i), load64(lo + i)));
        p += 8;
        i = advance(i, 4, wrap);
    }
    _mm_empty();
}

} // namespace

void tu_volume_s16ne_mmx(void *samples, void *factors, unsigned channels, unsigned length) {
    volume_s16_mmx<false>(samples, factors, channels, length);
}

void tu_volume_s16re_mmx(void *samples, void *factors, unsigned channels, unsigned length) {
    volume_s16_mmx<true>(samples, factors, channels, length);
}

void tu_volume_func_init_mmx(unsigned flags) {
    if ((flags & (cpu_x86_mmx | cpu_x86_cmov)) != (cpu_x86_mmx | cpu_x86_cmov))
        return;
    tu_log_info("Initialising MMX optimized volume functions.");
    tu_set_volume_func(TU_SAMPLE_S16NE, tu_volume_s16ne_mmx);
    tu_set_volume_func(TU_SAMPLE_S16RE, tu_volume_s16re_mmx);
}

#else

// Nothing to install on other processors.
void tu_volume_func_init_mmx(unsigned flags) {
}

#endif
