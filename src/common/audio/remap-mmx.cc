// Mono-to-stereo duplication with MMX, for the CPU set-up to install at start-up.
//
// One pass loads four 8-byte registers (16 S16 or 8 float samples), interleaves each register
// with itself (low half and high half separately), which puts every sample next to its copy, and
// stores the eight results. The samples that do not fill a pass are duplicated one at a time, and
// the multimedia state is cleared before returning so that floating-point code after it works.
// Float samples move as 32-bit lanes, so they are copied bit for bit. Every other matrix is left
// to the portable initialiser. The file is built without global instruction-set flags; the
// functions carry their own target.

#include "audio/remap.h"

#include "audio/cpu-x86.h"
#include "runtime/log.h"
#include "runtime/macros.h"

#if defined(__x86_64__) || defined(__i386__)

#include <string.h>

#include <mmintrin.h>

namespace {

template <typename T> inline void duplicate_tail(T *d, const T *s, unsigned n) {
    for (; n > 0; n--, s++, d += 2)
        d[0] = d[1] = s[0];
}

__attribute__((target("mmx"))) inline __m64 load(const void *p) {
    __m64 v;
    memcpy(&v, p, 8);
    return v;
}

__attribute__((target("mmx"))) inline void store(void *p, __m64 v) {
    memcpy(p, &v, 8);
}

__attribute__((target("mmx"))) void mono_to_stereo_s16(uint16_t *d, const uint16_t *s, unsigned n) {
    for (unsigned i = n / 16; i > 0; i--, s += 16, d += 32) {
        const __m64 a = load(s), b = load(s + 4), c = load(s + 8), e = load(s + 12);
        store(d, _mm_unpacklo_pi16(a, a));
        store(d + 4, _mm_unpackhi_pi16(a, a));
        store(d + 8, _mm_unpacklo_pi16(b, b));
        store(d + 12, _mm_unpackhi_pi16(b, b));
        store(d + 16, _mm_unpacklo_pi16(c, c));
        store(d + 20, _mm_unpackhi_pi16(c, c));
        store(d + 24, _mm_unpacklo_pi16(e, e));
        store(d + 28, _mm_unpackhi_pi16(e, e));
    }
    _mm_empty();
    duplicate_tail(d, s, n % 16);
}

__attribute__((target("mmx"))) void mono_to_stereo_float(uint32_t *d, const uint32_t *s, unsigned n) {
    for (unsigned i = n / 8; i > 0; i--, s += 8, d += 16) {
        const __m64 a = load(s), b = load(s + 2), c = load(s + 4), e = load(s + 6);
        store(d, _mm_unpacklo_pi32(a, a));
        store(d + 2, _mm_unpackhi_pi32(a, a));
        store(d + 4, _mm_unpacklo_pi32(b, b));
        store(d + 6, _mm_unpackhi_pi32(b, b));
        store(d + 8, _mm_unpacklo_pi32(c, c));
        store(d + 10, _mm_unpackhi_pi32(c, c));
        store(d + 12, _mm_unpacklo_pi32(e, e));
        store(d + 14, _mm_unpackhi_pi32(e, e));
    }
    _mm_empty();
    duplicate_tail(d, s, n % 8);
}

void remap_mono_to_stereo_mmx(tu_remap_t *m, void *dst, const void *src, unsigned n) {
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

void init_remap_mmx(tu_remap_t *m) {
    if (tu_remap_is_mono_to_stereo(m)) {
        tu_log_info("Using MMX mono to stereo remapping");
        m->do_remap = remap_mono_to_stereo_mmx;
    }
}

} // namespace

void tu_remap_func_init_mmx(unsigned flags) {
    if (!(flags & TU_CPU_X86_MMX))
        return;
    tu_log_info("Initialising MMX optimized remappers.");
    tu_set_init_remap_func(init_remap_mmx);
}

#else

// Nothing to install on other processors.
void tu_remap_func_init_mmx(unsigned flags) {
}

#endif
