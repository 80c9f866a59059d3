// x86 feature detection with CPUID and the installation of the SIMD routines it allows.
//
// Leaf 1 gives the basic features (when the highest basic leaf, from leaf 0, is not 0); leaf
// 0x80000001 the extended ones (when the highest extended leaf, from leaf 0x80000000, lies above
// 0x80000000). The detection reads CPUID through a replaceable routine so that tests can present
// made-up processors.

#include "audio/cpu-x86.h"

#include <atomic>

#include "audio/mix.h"
#include "audio/remap.h"
#include "audio/sconv.h"
#include "runtime/log.h"
#include "runtime/macros.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>

namespace {

void cpuid_native(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    unsigned a, b, c, d;
    __cpuid_count(leaf, 0, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

std::atomic<tu_cpu_x86_cpuid_func_t> cpuid_func{cpuid_native};

constexpr uint32_t bit(unsigned n) {
    return UINT32_C(1) << n;
}

unsigned detect() {
    const tu_cpu_x86_cpuid_func_t cpuid = cpuid_func.load(std::memory_order_relaxed);
    uint32_t eax, ebx, ecx, edx;
    unsigned flags = 0;

    cpuid(0, &eax, &ebx, &ecx, &edx);
    if (eax != 0) {
        cpuid(1, &eax, &ebx, &ecx, &edx);
        if (edx & bit(15))
            flags |= TU_CPU_X86_CMOV;
        if (edx & bit(23))
            flags |= TU_CPU_X86_MMX;
        if (edx & bit(25))
            flags |= TU_CPU_X86_SSE;
        if (edx & bit(26))
            flags |= TU_CPU_X86_SSE2;
        if (ecx & bit(0))
            flags |= TU_CPU_X86_SSE3;
        if (ecx & bit(9))
            flags |= TU_CPU_X86_SSSE3;
        if (ecx & bit(19))
            flags |= TU_CPU_X86_SSE4_1;
        if (ecx & bit(20))
            flags |= TU_CPU_X86_SSE4_2;
    }

    cpuid(0x80000000, &eax, &ebx, &ecx, &edx);
    if (eax > UINT32_C(0x80000000)) {
        cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
        if (edx & bit(22))
            flags |= TU_CPU_X86_MMXEXT;
        if (edx & bit(23))
            flags |= TU_CPU_X86_MMX;
        if (edx & bit(30))
            flags |= TU_CPU_X86_3DNOWEXT;
        if (edx & bit(31))
            flags |= TU_CPU_X86_3DNOW;
    }

    return flags;
}

} // namespace

tu_bool_t tu_cpu_init_x86(tu_cpu_x86_flag_t *flags) {
    tu_assert(flags);

    const unsigned f = detect();
    *flags = (tu_cpu_x86_flag_t) f;

    auto has = [f](unsigned flag) { return (f & flag) ? true : false; };
    tu_log_info("CPU flags: %s%s%s%s%s%s%s%s%s%s%s", has(TU_CPU_X86_CMOV) ? "CMOV " : "",
                has(TU_CPU_X86_MMX) ? "MMX " : "", has(TU_CPU_X86_SSE) ? "SSE " : "",
                has(TU_CPU_X86_SSE2) ? "SSE2 " : "", has(TU_CPU_X86_SSE3) ? "SSE3 " : "",
                has(TU_CPU_X86_SSSE3) ? "SSSE3 " : "", has(TU_CPU_X86_SSE4_1) ? "SSE4_1 " : "",
                has(TU_CPU_X86_SSE4_2) ? "SSE4_2 " : "", has(TU_CPU_X86_MMXEXT) ? "MMXEXT " : "",
                has(TU_CPU_X86_3DNOW) ? "3DNOW " : "", has(TU_CPU_X86_3DNOWEXT) ? "3DNOWEXT " : "");

    // The MMX routines go in first: where SSE2 applies as well, its installations replace them.
    if (has(TU_CPU_X86_MMX)) {
        tu_volume_func_init_mmx(f);
        tu_remap_func_init_mmx(f);
    }
    if (has(TU_CPU_X86_SSE) || has(TU_CPU_X86_SSE2)) {
        tu_volume_func_init_sse(f);
        tu_remap_func_init_sse(f);
        tu_convert_func_init_sse(f);
    }

    return TRUE;
}

tu_cpu_x86_cpuid_func_t tu_cpu_x86_set_cpuid_func(tu_cpu_x86_cpuid_func_t func) {
    return cpuid_func.exchange(func ? func : cpuid_native, std::memory_order_relaxed);
}

#else

// Not an x86 processor: nothing to detect or install.
tu_bool_t tu_cpu_init_x86(tu_cpu_x86_flag_t *flags) {
    tu_assert(flags);
    *flags = (tu_cpu_x86_flag_t) 0;
    return FALSE;
}

tu_cpu_x86_cpuid_func_t tu_cpu_x86_set_cpuid_func(tu_cpu_x86_cpuid_func_t func) {
    return nullptr;
}

#endif
