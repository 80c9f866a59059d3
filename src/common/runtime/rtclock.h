#ifndef TU_RUNTIME_RTCLOCK_H
#define TU_RUNTIME_RTCLOCK_H

// The monotonic clock (falling back to the wall clock for good when the monotonic one fails),
// conversions between it and the wall clock, timespec conversions and the marking of a due time
// for the main loop's timer events. Safe from any thread; nothing here allocates or locks.

#include <sys/time.h>
#include <time.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

// Bit 30 of the microseconds field of a due time: set by tu_timeval_rtstore() when the time is
// monotonic. Only the main-loop implementation reads and removes it; a flagged timeval must never
// reach tu_timeval_load() or the tu_timeval_* arithmetic.
#define TU_TIMEVAL_RTCLOCK ((suseconds_t) (1L << 30))

TU_EXPORT struct timeval *tu_rtclock_get(struct timeval *tv);
TU_EXPORT tu_usec_t tu_rtclock_now(void);

// Microseconds between the monotonic time tv and now (absolute difference).
TU_EXPORT tu_usec_t tu_rtclock_age(const struct timeval *tv);

// True when the clock resolution is 10 microseconds or finer.
TU_EXPORT bool tu_rtclock_hrtimer(void);
// Lowers the process timer slack to 500 microseconds when it is larger.
TU_EXPORT void tu_rtclock_hrtimer_enable(void);

// Converts a wall-clock time in place to monotonic time; returns tv.
TU_EXPORT struct timeval *tu_rtclock_from_wallclock(struct timeval *tv);

// Null gives TU_USEC_INVALID.
TU_EXPORT tu_usec_t tu_timespec_load(const struct timespec *ts);
// The invalid value stores the largest time and returns null; any other value returns ts.
TU_EXPORT struct timespec *tu_timespec_store(struct timespec *ts, tu_usec_t v);

// Builds the due time handed to the main loop's time_new()/time_restart() from the monotonic time
// v: null (tv untouched) for TU_USEC_INVALID, which the main loop takes as a disabled timer; with
// rtclock the monotonic time carrying TU_TIMEVAL_RTCLOCK, else v converted to wall-clock time.
TU_EXPORT struct timeval *tu_timeval_rtstore(struct timeval *tv, tu_usec_t v, bool rtclock);

#endif
