#ifndef TU_RUNTIME_RTCLOCK_H
#define TU_RUNTIME_RTCLOCK_H

// The monotonic clock (falling back to the wall clock for good when the monotonic one fails).

#include <sys/time.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_EXPORT struct timeval *tu_rtclock_get(struct timeval *tv);
TU_EXPORT tu_usec_t tu_rtclock_now(void);

#endif
