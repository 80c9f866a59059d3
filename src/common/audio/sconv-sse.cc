// Float32ne to S16LE with SSE and SSE2, for the CPU set-up to install at start-up.
//
// Both compute exactly what the portable converter computes: clamp to -1.0..1.0 (NaN becomes
// -1.0), multiply by 32767.0 in float, round to nearest even (the default rounding mode) and
// store as 16-bit. Eight samples go per step, loaded and stored
// unaligned; the rest one at a time in the scalar registers, as the SSE variant does them.
//
// The SSE variant clamps first: the lane-wise maximum with -1.0, then the minimum with 1.0. maxps
// returns its second operand when the first is NaN, so a NaN lane turns into -1.0 there.
//
// The SSE2 variant saves an instruction per four samples by doing the lower bound after packing.
// It takes the minimum of 1.0 and x in that order (minps also returns its second operand, so NaN
// passes through), multiplies and converts. Every lane that should end as -32767 (NaN, -inf and
// anything below -1.0) now holds -32767 or less, or the integer-indefinite 0x80000000 that the
// conversion gives for NaN and out-of-range values; the saturating pack turns all of those into
// -32767 or -32768, and a 16-bit maximum with -32767 finishes the clamp. Lanes within -1.0..1.0
// are untouched by both, so the result is the portable one bit for bit.
//
// The file is built without global instruction-set flags; the functions carry their own target.

#include "audio/sconv.h"

#include "audio/cpu-x86.h"
#include "runtime/log.h"
#include "runtime/macros.h"

#if defined(__x86_64__) || defined(__i386__)

#include <string.h>

#include <immintrin.h>

namespace {

__attribute__((target("sse"))) inline __m128 clamp_scale(__m128 x) {
    x = _mm_max_ps(x, _mm_set1_ps(-1.0f));
    x = _mm_min_ps(x, _mm_set1_ps(1.0f));
    return _mm_mul_ps(x, _mm_set1_ps(32767.0f));
}

__attribute__((target("sse"))) inline void convert_tail(unsigned n, const uint8_t *s, uint8_t *d) {
    for (unsigned i = 0; i < n; i++) {
        float f;
        memcpy(&f, s + (size_t) i * 4, 4);
        __m128 x = _mm_set_ss(f);
        x = _mm_max_ss(x, _mm_set_ss(-1.0f));
        x = _mm_min_ss(x, _mm_set_ss(1.0f));
        x = _mm_mul_ss(x, _mm_set_ss(32767.0f));
        int16_t v = (int16_t) _mm_cvtss_si32(x);
        memcpy(d + (size_t) i * 2, &v, 2);
    }
}

} // namespace

// The conversion and packing run in the 64-bit multimedia registers, two lanes at a time.
__attribute__((target("sse,mmx"))) void tu_sconv_s16le_from_f32ne_sse(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);

    for (unsigned i = n / 8; i > 0; i--, s += 32, d += 16) {
        __m128 a = clamp_scale(_mm_loadu_ps(reinterpret_cast<const float *>(s)));
        __m128 b = clamp_scale(_mm_loadu_ps(reinterpret_cast<const float *>(s + 16)));
        __m64 lo = _mm_packs_pi32(_mm_cvtps_pi32(a), _mm_cvtps_pi32(_mm_movehl_ps(a, a)));
        __m64 hi = _mm_packs_pi32(_mm_cvtps_pi32(b), _mm_cvtps_pi32(_mm_movehl_ps(b, b)));
        memcpy(d, &lo, 8);
        memcpy(d + 8, &hi, 8);
    }
    _mm_empty();

    convert_tail(n % 8, s, d);
}

// All eight lanes are converted and packed in the 128-bit registers.
__attribute__((target("sse2"))) void tu_sconv_s16le_from_f32ne_sse2(unsigned n, const void *src, void *dst) {
    tu_assert(src);
    tu_assert(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);
    const __m128 one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(32767.0f);
    const __m128i lowest = _mm_set1_epi16(-32767);

    for (unsigned i = n / 8; i > 0; i--, s += 32, d += 16) {
        __m128 a = _mm_loadu_ps(reinterpret_cast<const float *>(s));
        __m128 b = _mm_loadu_ps(reinterpret_cast<const float *>(s + 16));
        __m128i ia = _mm_cvtps_epi32(_mm_mul_ps(_mm_min_ps(one, a), scale));
        __m128i ib = _mm_cvtps_epi32(_mm_mul_ps(_mm_min_ps(one, b), scale));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_max_epi16(_mm_packs_epi32(ia, ib), lowest));
    }

    convert_tail(n % 8, s, d);
}

void tu_convert_func_init_sse(unsigned flags) {
    if (flags & TU_CPU_X86_SSE2) {
        tu_log_info("Initialising SSE2 optimized conversions.");
        tu_set_convert_from_float32ne_function(TU_SAMPLE_S16LE, tu_sconv_s16le_from_f32ne_sse2);
    } else {
        tu_log_info("Initialising SSE optimized conversions.");
        tu_set_convert_from_float32ne_function(TU_SAMPLE_S16LE, tu_sconv_s16le_from_f32ne_sse);
    }
}

#else

// Nothing to install on other processors.
void tu_convert_func_init_sse(unsigned flags) {
}

#endif
