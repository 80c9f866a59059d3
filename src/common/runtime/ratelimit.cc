// The rate limiter for noisy messages.
//
// A window opens with the first event that finds none open (or the previous one over) and lasts
// `interval`; a time equal to begin + interval is still inside it. The event that opens a window
// passes, and so do the next `burst` ones, so burst + 1 events pass per window. The first event
// that opens a window after suppressed ones first reports how many were lost.

#include "runtime/ratelimit.h"

#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"
#include "runtime/rtclock.h"

namespace {

// One lock for every limiter: they are static records, and contention is rare.
tu_static_mutex ratelimit_mutex = TU_STATIC_MUTEX_INIT;

} // namespace

// Called from any thread.
bool tu_ratelimit_test(tu_ratelimit *r, tu_log_level_t level) {
    const tu_usec_t now = tu_rtclock_now();

    tu_assert(r);
    tu_assert(r->interval > 0);
    tu_assert(r->burst > 0);

    tu_mutex *m = tu_static_mutex_get(&ratelimit_mutex, false, false);
    tu_mutex_lock(m);

    bool pass;
    // Written as a difference so that a long interval cannot wrap begin + interval.
    if (r->begin == 0 || (now > r->begin && now - r->begin > r->interval)) {
        // The report is written under the lock so that it stays ahead of the events it precedes;
        // logging itself takes no lock.
        if (r->n_missed > 0)
            tu_logl(level, "%u events suppressed", (unsigned) r->n_missed);

        r->begin = now;
        r->n_missed = 0;
        r->n_printed = 1;
        pass = true;
    } else if (r->n_printed <= r->burst) {
        r->n_printed++;
        pass = true;
    } else {
        r->n_missed++;
        pass = false;
    }

    tu_mutex_unlock(m);
    return pass;
}
