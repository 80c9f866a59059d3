// The start-up step that picks the processor's SIMD routines.

#include "audio/cpu.h"

#include <stdlib.h>

#include "runtime/log.h"
#include "runtime/macros.h"

void tu_cpu_init(tu_cpu_info *info) {
    tu_assert(info);

    info->cpu_type = TU_CPU_UNDEFINED;
    info->flags.x86 = (tu_cpu_x86_flag_t) 0;

    // The escape hatch for a suspected SIMD fault: every table keeps its portable routines.
    if (getenv("TUNRA_NO_SIMD"))
        return;

    if (tu_cpu_init_x86(&info->flags.x86))
        info->cpu_type = TU_CPU_X86;
    if (tu_cpu_init_arm(&info->flags.arm))
        info->cpu_type = TU_CPU_ARM;
    tu_cpu_init_orc(*info);
}

tu_bool_t tu_cpu_init_arm(tu_cpu_arm_flag_t *flags) {
    tu_assert(flags);
#if defined(__arm__) || defined(__aarch64__)
    tu_log_debug("ARM optimized routines not available.");
#endif
    return FALSE;
}

tu_bool_t tu_cpu_init_orc(tu_cpu_info info) {
    tu_log_debug("Run-time compiled kernels not available.");
    return FALSE;
}
