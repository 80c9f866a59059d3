// The time smoother.
//
// Times and positions are unsigned microseconds; every result is kept within 0..TU_USEC_MAX, so
// that an extrapolation below zero reads as 0 and one past the range as the largest time, never as
// TU_USEC_INVALID. The least-squares sums are formed in 128-bit integers: the same result as 64-bit
// sums wherever those do not overflow, and no overflow for histories spanning hours.

#include "audio/smoother.h"

#include <cmath>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

namespace {

// round(v) as a time: NaN and anything below 0 give 0, anything past the range TU_USEC_MAX.
tu_usec_t to_usec(double v) {
    if (!(v > 0.0))
        return 0;
    v = std::round(v);
    if (v >= (double) TU_USEC_MAX)
        return TU_USEC_MAX;
    return (tu_usec_t) v;
}

// base + round(delta), within 0..TU_USEC_MAX.
tu_usec_t add_rounded(tu_usec_t base, double delta) {
    const double r = std::round(delta);
    if (std::isnan(r))
        return base;
    if (r >= 0) {
        // The comparison is against the double nearest to the room left; any double below it is
        // at most that room.
        if (r >= (double) (TU_USEC_MAX - base))
            return TU_USEC_MAX;
        return base + (tu_usec_t) r;
    }
    if (-r >= (double) base)
        return 0;
    return base - (tu_usec_t) -r;
}

tu_usec_t add_saturating(tu_usec_t a, tu_usec_t b) {
    return b > TU_USEC_MAX - a ? TU_USEC_MAX : a + b;
}

// The smoother's own time axis: frozen at the pause time while paused, less the offset.
tu_usec_t local_time(const tu_smoother *s, tu_usec_t x) {
    if (s->paused)
        x = s->pause_time;
    return x > s->time_offset ? x - s->time_offset : 0;
}

// The cubic through (ex, ey) with slope de and (px, py) with slope dp.
void calc_abc(tu_smoother *s) {
    const tu_usec_t ex = s->ex, px = s->px;
    tu_assert(ex < px);

    const double T = (double) (px - ex);
    const double dy3 = (double) (3 * (__int128) (int64_t) (s->py - s->ey));
    s->c = s->de;
    s->b = (dy3 / T - s->dp - 2 * s->de) / T;
    s->a = (s->dp / T - 2 * s->b - s->de / T) / (3 * T);
    s->abc_valid = true;
}

// The estimate at local time x, and its slope.
void estimate(tu_smoother *s, tu_usec_t x, tu_usec_t *y, double *deriv) {
    double d;
    if (x >= s->px) {
        *y = add_rounded(s->py, (double) (x - s->px) * s->dp);
        d = s->dp;
    } else if (x <= s->ex) {
        *y = add_rounded(s->ey, -((double) (s->ex - x) * s->de));
        d = s->de;
    } else {
        if (!s->abc_valid)
            calc_abc(s);
        const double t = (double) (x - s->ex);
        *y = to_usec((double) s->ey + ((s->a * t + s->b) * t + s->c) * t);
        d = (3 * s->a * t + 2 * s->b) * t + s->c;
    }
    if (s->monotonic && d < 0)
        d = 0;
    if (deriv)
        *deriv = d;
}

void history_add(tu_smoother *s, tu_usec_t x, tu_usec_t y) {
    if (s->n_history == 0) {
        s->history_x[s->history_idx] = x;
        s->history_y[s->history_idx] = y;
        s->n_history = 1;
        return;
    }

    for (uint32_t j = 0; j < s->n_history; j++) {
        const uint32_t k = (s->history_idx + j) % TU_SMOOTHER_HISTORY_MAX;
        if (s->history_x[k] == x) {
            s->history_y[k] = y;
            return;
        }
    }

    // Drop what is older than the history window, but keep min_history entries in any case.
    while (s->n_history > s->min_history) {
        const tu_usec_t oldest = s->history_x[s->history_idx];
        if (!(x > oldest && x - oldest > s->history_time))
            break;
        s->history_idx = (s->history_idx + 1) % TU_SMOOTHER_HISTORY_MAX;
        s->n_history--;
    }

    // Append after the newest; a full ring overwrites its oldest entry.
    const uint32_t k = (s->history_idx + s->n_history) % TU_SMOOTHER_HISTORY_MAX;
    if (s->n_history == TU_SMOOTHER_HISTORY_MAX)
        s->history_idx = (s->history_idx + 1) % TU_SMOOTHER_HISTORY_MAX;
    else
        s->n_history++;
    s->history_x[k] = x;
    s->history_y[k] = y;
}

// The least-squares slope of the history, 1.0 until min_history entries are held. The means are
// the integer sums divided by the count, truncated. No two entries share an x, so sxx > 0.
double fit_slope(const tu_smoother *s) {
    if (s->n_history < s->min_history)
        return 1.0;

    const uint32_t n = s->n_history;
    __int128 sum_x = 0, sum_y = 0;
    for (uint32_t j = 0; j < n; j++) {
        const uint32_t k = (s->history_idx + j) % TU_SMOOTHER_HISTORY_MAX;
        sum_x += s->history_x[k];
        sum_y += s->history_y[k];
    }
    const __int128 mx = sum_x / n, my = sum_y / n;

    __int128 sxy = 0, sxx = 0;
    for (uint32_t j = 0; j < n; j++) {
        const uint32_t k = (s->history_idx + j) % TU_SMOOTHER_HISTORY_MAX;
        const __int128 dx = (__int128) s->history_x[k] - mx, dy = (__int128) s->history_y[k] - my;
        sxy += dx * dy;
        sxx += dx * dx;
    }

    double r = (double) sxy / (double) sxx;
    if (s->monotonic && r < 0)
        r = 0;
    return r;
}

} // namespace

tu_smoother *tu_smoother_new(tu_usec_t adjust_time, tu_usec_t history_time, tu_bool_t monotonic,
                             tu_bool_t smoothing, unsigned min_history, tu_usec_t time_offset, tu_bool_t paused) {
    tu_assert(adjust_time > 0);
    tu_assert(history_time > 0);
    tu_assert(min_history >= 2);
    tu_assert(min_history <= TU_SMOOTHER_HISTORY_MAX);

    tu_smoother *s = tu_xnew0(tu_smoother, 1);
    s->adjust_time = adjust_time;
    s->history_time = history_time;
    s->monotonic = monotonic;
    s->smoothing = smoothing;
    s->min_history = min_history;
    tu_smoother_reset(s, time_offset, paused);
    return s;
}

void tu_smoother_free(tu_smoother *s) {
    tu_assert(s);
    tu_xfree(s);
}

void tu_smoother_put(tu_smoother *s, tu_usec_t x, tu_usec_t y) {
    tu_assert(s);

    x = local_time(s, x);

    // The curve restarts from where the estimate is now, unless time went back.
    if (x >= s->ex) {
        tu_usec_t ey;
        double de;
        estimate(s, x, &ey, &de);
        s->ex = x;
        s->ey = ey;
        s->de = de;
        s->ry = y;
    }

    history_add(s, x, y);
    s->dp = fit_slope(s);

    if (s->smoothing) {
        s->px = add_saturating(s->ex, s->adjust_time);
        s->py = add_rounded(s->ry, s->dp * (double) s->adjust_time);
    } else {
        s->px = s->ex;
        s->py = s->ry;
    }

    s->abc_valid = false;
}

tu_usec_t tu_smoother_get(tu_smoother *s, tu_usec_t x) {
    tu_assert(s);

    x = local_time(s, x);
    if (s->monotonic && x < s->last_x)
        x = s->last_x;

    tu_usec_t y;
    estimate(s, x, &y, nullptr);

    if (s->monotonic) {
        s->last_x = x;
        if (y >= s->last_y)
            s->last_y = y;
        else
            y = s->last_y;
    }
    return y;
}

tu_usec_t tu_smoother_translate(tu_smoother *s, tu_usec_t x, tu_usec_t y_delay) {
    tu_assert(s);

    x = local_time(s, x);
    tu_usec_t y;
    double d;
    estimate(s, x, &y, &d);

    // A clock that does not advance gives no rate to divide by (and a negative one no meaningful
    // time); the nominal rate stands in for it.
    double rate = d > s->dp ? d : s->dp;
    if (!(rate > 0))
        rate = 1.0;
    return to_usec((double) y_delay / rate);
}

void tu_smoother_set_time_offset(tu_smoother *s, tu_usec_t offset) {
    tu_assert(s);
    s->time_offset = offset;
}

void tu_smoother_pause(tu_smoother *s, tu_usec_t x) {
    tu_assert(s);

    if (s->paused)
        return;
    s->pause_time = x;
    s->paused = true;
}

void tu_smoother_resume(tu_smoother *s, tu_usec_t x, tu_bool_t fix_now) {
    tu_assert(s);

    if (!s->paused)
        return;
    if (x < s->pause_time)
        x = s->pause_time;
    s->time_offset = add_saturating(s->time_offset, x - s->pause_time);
    s->paused = false;

    if (fix_now)
        tu_smoother_fix_now(s);
}

void tu_smoother_fix_now(tu_smoother *s) {
    tu_assert(s);

    s->px = s->ex;
    s->py = s->ry;
    s->abc_valid = false;
}

void tu_smoother_reset(tu_smoother *s, tu_usec_t time_offset, tu_bool_t paused) {
    tu_assert(s);

    s->px = s->py = 0;
    s->ex = s->ey = s->ry = 0;
    s->dp = s->de = 1.0;
    s->history_idx = 0;
    s->n_history = 0;
    s->last_x = s->last_y = 0;
    s->abc_valid = false;
    s->paused = paused;
    s->time_offset = s->pause_time = time_offset;
}
