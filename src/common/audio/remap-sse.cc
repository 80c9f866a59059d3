// Mono-to-stereo duplication with SSE2, for the CPU set-up to install at start-up.
//
// One pass loads four 16-byte registers (32 S16 or 16 float samples), interleaves each register
// with itself (the low half and the high half separately), which puts every sample next to its
// copy, and stores the eight results; loads and stores are unaligned. The samples that do not fill
// a pass are duplicated one at a time. Float samples move as 32-bit lanes, so they are copied bit
// for bit. Every other matrix is left to the portable initialiser. The file is built without
// global instruction-set flags; the functions carry their own target.

#include "audio/remap.h"

#include "audio/cpu-x86.h"
#include "runtime/log.h"
#include "runtime/macros.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

template <typename T> inline void duplicate_tail(T *d, const T *s, unsigned n) {
    for (; n > 0; n--, s++, d += 2)
        d[0] = d[1] = s[0];
}

__attribute__((target("sse2"))) inline __m128i load(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

__attribute__((target("sse2"))) inline void store(void *p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

__attribute__((target("sse2"))) void mono_to_stereo_s16(uint16_t *d, const uint16_t *s, unsigned n) {
    for (unsigned i = n / 32; i > 0; i--, s += 32, d += 64) {
        const __m128i a = load(s), b = load(s + 8), c = load(s + 16), e = load(s + 24);
        store(d, _mm_unpacklo_epi16(a, a));
        store(d + 8, _mm_unpackhi_epi16(a, a));
        store(d + 16, _mm_unpacklo_epi16(b, b));
        store(d + 24, _mm_unpackhi_epi16(b, b));
        store(d + 32, _mm_unpacklo_epi16(c, c));
        store(d + 40, _mm_unpackhi_epi16(c, c));
        store(d + 48, _mm_unpacklo_epi16(e, e));
        store(d + 56, _mm_unpackhi_epi16(e, e));
    }
    duplicate_tail(d, s, n % 32);
}

__attribute__((target("sse2"))) void mono_to_stereo_float(uint32_t *d, const uint32_t *s, unsigned n) {
    for (unsigned i = n / 16; i > 0; i--, s += 16, d += 32) {
        const __m128i a = load(s), b = load(s + 4), c = load(s + 8), e = load(s + 12);
        store(d, _mm_unpacklo_epi32(a, a));
        store(d + 4, _mm_unpackhi_epi32(a, a));
        store(d + 8, _mm_unpacklo_epi32(b, b));
        store(d + 12, _mm_unpackhi_epi32(b, b));
        store(d + 16, _mm_unpacklo_epi32(c, c));
        store(d + 20, _mm_unpackhi_epi32(c, c));
        store(d + 24, _mm_unpacklo_epi32(e, e));
        store(d + 28, _mm_unpackhi_epi32(e, e));
    }
    duplicate_tail(d, s, n % 16);
}

void remap_mono_to_stereo_sse2(tu_remap_t *m, void *dst, const void *src, unsigned n) {
    switch (*m->format) {
    case TU_SAMPLE_S16NE:
        mono_to_stereo_s16(static_cast<uint16_t *>(dst), static_cast<const uint16_t *>(src), n);
        break;
    case TU_SAMPLE_FLOAT32NE:
        mono_to_stereo_float(static_cast<uint32_t *>(dst), static_cast<const uint32_t *>(src), n);
        break;
    default:
        tu_assert_not_reached();
    }
}

void init_remap_sse2(tu_remap_t *m) {
    if (tu_remap_is_mono_to_stereo(m)) {
        tu_log_info("Using SSE mono to stereo remapping");
        m->do_remap = remap_mono_to_stereo_sse2;
    }
}

} // namespace

void tu_remap_func_init_sse(unsigned flags) {
    if (!(flags & TU_CPU_X86_SSE2))
        return;
    tu_log_info("Initialising SSE2 optimized remappers.");
    tu_set_init_remap_func(init_remap_sse2);
}

#else

// Nothing to install on other processors.
void tu_remap_func_init_sse(unsigned flags) {
}

#endif
