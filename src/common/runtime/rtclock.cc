// The monotonic clock and the conversions between it and the wall clock.

#include "runtime/rtclock.h"

#include <atomic>
#include <errno.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <time.h>

#include <tunra/timeval.h>

#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// Set once CLOCK_MONOTONIC has failed; from then on every monotonic reading uses CLOCK_REALTIME.
// It only ever changes from false to true, so relaxed ordering is enough.
std::atomic<bool> no_monotonic{false};

// Timer slack the daemon wants at most, in nanoseconds as the kernel reports it.
constexpr unsigned long wanted_timer_slack_ns = 500000;

} // namespace

// Called from any thread, on the hot paths of I/O threads and of logging: one clock read.
struct timeval *tu_rtclock_get(struct timeval *tv) {
    struct timespec ts;

    tu_assert(tv);

    if (!no_monotonic.load(std::memory_order_relaxed) && clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        no_monotonic.store(true, std::memory_order_relaxed);

    if (no_monotonic.load(std::memory_order_relaxed))
        tu_assert_se(clock_gettime(CLOCK_REALTIME, &ts) == 0);

    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t) (ts.tv_nsec / (long) TU_NSEC_PER_USEC);
    return tv;
}

// Called from any thread.
tu_usec_t tu_rtclock_now(void) {
    struct timeval tv;
    return tu_timeval_load(tu_rtclock_get(&tv));
}

tu_usec_t tu_rtclock_age(const struct timeval *tv) {
    struct timeval now;
    tu_assert(tv);
    return tu_timeval_diff(tu_rtclock_get(&now), tv);
}

bool tu_rtclock_hrtimer(void) {
    struct timespec ts;

    if (clock_getres(CLOCK_MONOTONIC, &ts) != 0)
        tu_assert_se(clock_getres(CLOCK_REALTIME, &ts) == 0);

    return ts.tv_sec == 0 && ts.tv_nsec <= 10000;
}

void tu_rtclock_hrtimer_enable(void) {
    int slack_ns = prctl(PR_GET_TIMERSLACK);

    if (slack_ns < 0) {
        tu_log_info("PR_GET_TIMERSLACK/PR_SET_TIMERSLACK not supported.");
        return;
    }

    tu_log_debug("Timer slack is set to %i us.", (int) (slack_ns / (int) TU_NSEC_PER_USEC));

    if ((unsigned long) slack_ns > wanted_timer_slack_ns) {
        tu_log_debug("Setting timer slack to %i us.", (int) (wanted_timer_slack_ns / TU_NSEC_PER_USEC));
        if (prctl(PR_SET_TIMERSLACK, wanted_timer_slack_ns) < 0)
            tu_log_warn("PR_SET_TIMERSLACK failed: %s", tu_cstrerror(errno));
    }
}

// Both conversions read each clock once and shift by the difference of the two readings, with
// the saturating add and the clamping subtract of the timeval.
struct timeval *tu_rtclock_from_wallclock(struct timeval *tv) {
    struct timeval wall_now, rt_now;

    tu_assert(tv);

    tu_gettimeofday(&wall_now);
    tu_rtclock_get(&rt_now);

    if (tu_timeval_cmp(&wall_now, tv) < 0)
        tu_timeval_add(&rt_now, tu_timeval_diff(tv, &wall_now));
    else
        tu_timeval_sub(&rt_now, tu_timeval_diff(&wall_now, tv));

    *tv = rt_now;
    return tv;
}

tu_usec_t tu_timespec_load(const struct timespec *ts) {
    if (!ts)
        return TU_USEC_INVALID;

    return (tu_usec_t) ts->tv_sec * TU_USEC_PER_SEC + (tu_usec_t) ts->tv_nsec / TU_NSEC_PER_USEC;
}

struct timespec *tu_timespec_store(struct timespec *ts, tu_usec_t v) {
    tu_assert(ts);

    if (v == TU_USEC_INVALID) {
        ts->tv_sec = INT64_MAX;
        ts->tv_nsec = (long) (TU_NSEC_PER_SEC - 1);
        return nullptr;
    }

    ts->tv_sec = (time_t) (v / TU_USEC_PER_SEC);
    ts->tv_nsec = (long) ((v % TU_USEC_PER_SEC) * TU_NSEC_PER_USEC);
    return ts;
}

struct timeval *tu_timeval_rtstore(struct timeval *tv, tu_usec_t v, bool rtclock) {
    tu_assert(tv);

    if (v == TU_USEC_INVALID)
        return nullptr;

    tu_timeval_store(tv, v);

    if (rtclock) {
        tv->tv_usec |= TU_TIMEVAL_RTCLOCK;
        return tv;
    }

    struct timeval wall_now, rt_now;
    tu_gettimeofday(&wall_now);
    tu_rtclock_get(&rt_now);

    if (tu_timeval_cmp(&rt_now, tv) < 0)
        tu_timeval_add(&wall_now, tu_timeval_diff(tv, &rt_now));
    else
        tu_timeval_sub(&wall_now, tu_timeval_diff(&rt_now, tv));

    *tv = wall_now;
    return tv;
}
