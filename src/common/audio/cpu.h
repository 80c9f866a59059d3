#ifndef TU_AUDIO_CPU_H
#define TU_AUDIO_CPU_H

// The processor family and its features, and the start-up step that installs the SIMD variants of
// the sample-processing routines (volume, conversion, remapping) when the processor has them.

#include <tunra/def.h>

#include "audio/cpu-x86.h"

typedef enum tu_cpu_type {
    TU_CPU_UNDEFINED = 0,
    TU_CPU_X86 = 1,
    TU_CPU_ARM = 2,
} tu_cpu_type_t;

// Features of an ARM processor; nothing here detects them (see tu_cpu_init_arm()).
typedef enum tu_cpu_arm_flag {
    TU_CPU_ARM_V6 = 1 << 0,
    TU_CPU_ARM_V7 = 1 << 1,
    TU_CPU_ARM_VFP = 1 << 2,
    TU_CPU_ARM_EDSP = 1 << 3,
    TU_CPU_ARM_NEON = 1 << 4,
    TU_CPU_ARM_VFPV3 = 1 << 5,
} tu_cpu_arm_flag_t;

// What the core keeps of the processor: the family and the family's feature bits.
typedef struct tu_cpu_info {
    tu_cpu_type_t cpu_type;
    union {
        tu_cpu_x86_flag_t x86;
        tu_cpu_arm_flag_t arm;
    } flags;
} tu_cpu_info;

// The daemon's start-up step. Sets info to UNDEFINED with no flags; unless TUNRA_NO_SIMD is set in
// the environment (any value), runs the x86 detection (the type becomes X86 when it succeeds),
// then the ARM detection (the type becomes ARM when it succeeds), then the run-time compiled
// kernels. With TUNRA_NO_SIMD every routine table keeps its portable routines. Called once, in the
// main thread, before any I/O thread or resampler exists.
TU_EXPORT void tu_cpu_init(tu_cpu_info *info);

// ARM detection and kernels. This build has none: returns FALSE and leaves *flags untouched.
TU_EXPORT tu_bool_t tu_cpu_init_arm(tu_cpu_arm_flag_t *flags);

// Run-time compiled kernels. This build has none: returns FALSE and installs nothing.
TU_EXPORT tu_bool_t tu_cpu_init_orc(tu_cpu_info info);

#endif
