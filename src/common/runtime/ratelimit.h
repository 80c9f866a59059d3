#ifndef TU_RUNTIME_RATELIMIT_H
#define TU_RUNTIME_RATELIMIT_H

// A limiter for messages that could flood the log: burst + 1 events pass per window of
// `interval`; the first event after a window with suppressed ones first logs how many were lost.

#include <stdint.h>
#include <tunra/def.h>
#include "runtime/log.h"

typedef struct tu_ratelimit {
    tu_usec_t interval;
    uint32_t burst;
    uint32_t n_printed, n_missed;
    tu_usec_t begin;
} tu_ratelimit;

#define TU_DEFINE_RATELIMIT(_name, _interval, _burst) \
    tu_ratelimit _name = {(_interval), (_burst), 0, 0, 0}

TU_EXPORT bool tu_ratelimit_test(tu_ratelimit *r, tu_log_level_t level);

#endif
