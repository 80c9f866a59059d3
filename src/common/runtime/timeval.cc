// Wall-clock time and the arithmetic on struct timeval.
//
// Seconds are signed 64-bit; the largest representable time is (2^63-1 s, 999999 us). Adding
// saturates there, subtracting clamps at (0 s, 0 us). That largest time loads back as all ones
// (TU_USEC_INVALID): (2^63-1) * 10^6 + 999999 == 2^63 * 10^6 - 1, and 2^63 * 10^6 is 0 modulo 2^64.

#include <tunra/timeval.h>

#include <stdint.h>
#include <sys/time.h>

#include "runtime/macros.h"

namespace {

constexpr time_t max_sec = INT64_MAX;
constexpr suseconds_t max_usec = 999999;

void set_largest(struct timeval *tv) {
    tv->tv_sec = max_sec;
    tv->tv_usec = max_usec;
}

} // namespace

struct timeval *tu_gettimeofday(struct timeval *tv) {
    tu_assert(tv);
    tu_assert_se(gettimeofday(tv, nullptr) == 0);
    return tv;
}

int tu_timeval_cmp(const struct timeval *a, const struct timeval *b) {
    tu_assert(a);
    tu_assert(b);

    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_usec != b->tv_usec)
        return a->tv_usec < b->tv_usec ? -1 : 1;
    return 0;
}

tu_usec_t tu_timeval_diff(const struct timeval *a, const struct timeval *b) {
    tu_assert(a);
    tu_assert(b);

    if (tu_timeval_cmp(a, b) < 0) {
        const struct timeval *t = a;
        a = b;
        b = t;
    }

    // Unsigned, so that the intermediate terms wrap instead of overflowing; the result is exact
    // whenever the difference itself fits.
    tu_usec_t r = ((tu_usec_t) a->tv_sec - (tu_usec_t) b->tv_sec) * TU_USEC_PER_SEC;
    r += (tu_usec_t) a->tv_usec;
    r -= (tu_usec_t) b->tv_usec;
    return r;
}

tu_usec_t tu_timeval_age(const struct timeval *tv) {
    struct timeval now;
    tu_assert(tv);
    return tu_timeval_diff(tu_gettimeofday(&now), tv);
}

struct timeval *tu_timeval_add(struct timeval *tv, tu_usec_t v) {
    tu_assert(tv);

    // At most about 1.8e13, so it fits the signed seconds.
    const time_t secs = (time_t) (v / TU_USEC_PER_SEC);
    if (tv->tv_sec > max_sec - secs) {
        set_largest(tv);
        return tv;
    }

    tv->tv_sec += secs;
    tv->tv_usec += (suseconds_t) (v % TU_USEC_PER_SEC);

    while ((tu_usec_t) tv->tv_usec >= TU_USEC_PER_SEC) {
        if (tv->tv_sec == max_sec) {
            set_largest(tv);
            return tv;
        }
        tv->tv_sec++;
        tv->tv_usec -= (suseconds_t) TU_USEC_PER_SEC;
    }

    return tv;
}

struct timeval *tu_timeval_sub(struct timeval *tv, tu_usec_t v) {
    tu_assert(tv);

    const time_t secs = (time_t) (v / TU_USEC_PER_SEC);
    const suseconds_t usecs = (suseconds_t) (v % TU_USEC_PER_SEC);

    if (tv->tv_sec < secs)
        goto zero;

    tv->tv_sec -= secs;

    if (tv->tv_usec >= usecs) {
        tv->tv_usec -= usecs;
        return tv;
    }

    if (tv->tv_sec > 0) {
        tv->tv_sec--;
        tv->tv_usec += (suseconds_t) TU_USEC_PER_SEC - usecs;
        return tv;
    }

zero:
    tv->tv_sec = 0;
    tv->tv_usec = 0;
    return tv;
}

struct timeval *tu_timeval_store(struct timeval *tv, tu_usec_t v) {
    tu_assert(tv);

    if (v == TU_USEC_INVALID) {
        set_largest(tv);
        return tv;
    }

    tv->tv_sec = (time_t) (v / TU_USEC_PER_SEC);
    tv->tv_usec = (suseconds_t) (v % TU_USEC_PER_SEC);
    return tv;
}

tu_usec_t tu_timeval_load(const struct timeval *tv) {
    if (!tv)
        return TU_USEC_INVALID;

    return (tu_usec_t) tv->tv_sec * TU_USEC_PER_SEC + (tu_usec_t) tv->tv_usec;
}
