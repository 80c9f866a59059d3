#ifndef TU_AUDIO_CPU_X86_H
#define TU_AUDIO_CPU_X86_H

// x86 processor features, read with CPUID, and the installation of the MMX, SSE and SSE2 variants
// of the volume kernels, the float-to-S16 converter and the mono-to-stereo remapper.

#include <stdint.h>

#include <tunra/def.h>

// A bit set; the SIMD installers take it as unsigned.
typedef enum tu_cpu_x86_flag {
    TU_CPU_X86_MMX = 1 << 0,
    TU_CPU_X86_MMXEXT = 1 << 1,
    TU_CPU_X86_SSE = 1 << 2,
    TU_CPU_X86_SSE2 = 1 << 3,
    TU_CPU_X86_SSE3 = 1 << 4,
    TU_CPU_X86_SSSE3 = 1 << 5,
    TU_CPU_X86_SSE4_1 = 1 << 6,
    TU_CPU_X86_SSE4_2 = 1 << 7,
    TU_CPU_X86_3DNOW = 1 << 8,
    TU_CPU_X86_3DNOWEXT = 1 << 9,
    TU_CPU_X86_CMOV = 1 << 10,
} tu_cpu_x86_flag_t;

// Detects the features into *flags, logs them ("CPU flags: ..."), installs the SIMD variants that
// the features allow and returns TRUE. MMX routines go in first and the SSE/SSE2 ones after them,
// so where both apply the later installation wins. Returns FALSE, with *flags 0 and nothing
// installed, on a processor that is not x86. Called once at start-up, in the main thread, before
// any I/O thread exists.
TU_EXPORT tu_bool_t tu_cpu_init_x86(tu_cpu_x86_flag_t *flags);

// The CPUID instruction as the detection sees it: the four result registers of one leaf (sub-leaf
// 0).
typedef void (*tu_cpu_x86_cpuid_func_t)(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

// Replaces the routine the detection reads CPUID through and returns the previous one; NULL
// restores the processor's own instruction. Only tests use it, to present the detection with
// made-up processors.
TU_EXPORT tu_cpu_x86_cpuid_func_t tu_cpu_x86_set_cpuid_func(tu_cpu_x86_cpuid_func_t func);

#endif
