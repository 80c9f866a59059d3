#ifndef TU_AUDIO_SMOOTHER_H
#define TU_AUDIO_SMOOTHER_H

// A smooth clock estimated from noisy, irregular measurements of a stream position y (microseconds
// of audio) against a time x (microseconds of the caller's clock).
//
// Measurements are fitted by a least-squares line over a recent history. The estimate runs along
// a cubic from where it is at the latest measurement (its value and slope there) to the point the
// fitted line reaches adjust_time later (value and the fitted slope there), and along that line
// beyond; so it never jumps and its slope changes smoothly. Paused time is cut out of x, a time
// offset is subtracted from every x, and in monotonic mode no estimate is below an earlier one.
//
// A smoother belongs to one thread at a time (normally a device's I/O thread); it takes no lock
// and allocates nothing after creation.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#define TU_SMOOTHER_HISTORY_MAX 64

typedef struct tu_smoother {
    tu_usec_t adjust_time;  // how far past the latest measurement the target point lies (> 0)
    tu_usec_t history_time; // measurements this much older than the newest are dropped (> 0)
    tu_usec_t time_offset;  // subtracted from every x given (an x below it counts as 0)

    tu_usec_t px, py; // the target point
    double dp;        // the fitted slope, used at and after the target point

    tu_usec_t ex, ey; // where the current curve starts: the estimate at the latest measurement
    double de;        // the curve's slope there

    tu_usec_t ry; // the y of the latest measurement (taken at ex)

    // Ring of measurements: history_idx is the oldest, n_history the number held. No two entries
    // have the same x.
    tu_usec_t history_x[TU_SMOOTHER_HISTORY_MAX];
    tu_usec_t history_y[TU_SMOOTHER_HISTORY_MAX];
    uint32_t history_idx, n_history;

    tu_usec_t last_y, last_x; // the last result of a get and its time, in monotonic mode

    double a, b, c; // the cubic: y = ey + ((a t + b) t + c) t with t = x - ex, for ex < x < px

    bool abc_valid : 1; // a, b, c belong to the current points
    bool monotonic : 1;
    bool paused : 1;
    bool smoothing : 1; // false: the estimate follows the latest measurement's line at once

    tu_usec_t pause_time; // the x of the pause, in the caller's clock

    uint32_t min_history; // measurements needed before a slope is fitted, and always kept (2..64)
} tu_smoother;

// adjust_time > 0, history_time > 0, 2 <= min_history <= 64.
TU_EXPORT tu_smoother *tu_smoother_new(tu_usec_t adjust_time, tu_usec_t history_time, tu_bool_t monotonic,
                                       tu_bool_t smoothing, unsigned min_history, tu_usec_t time_offset,
                                       tu_bool_t paused);
TU_EXPORT void tu_smoother_free(tu_smoother *s);

// Adds the measurement: position y at time x.
TU_EXPORT void tu_smoother_put(tu_smoother *s, tu_usec_t x, tu_usec_t y);
// The estimated position at time x.
TU_EXPORT tu_usec_t tu_smoother_get(tu_smoother *s, tu_usec_t x);
// The time that y_delay of position takes at the rate of the estimate at time x. Where the
// estimate has no positive rate (a stopped clock), the nominal rate 1.0 is assumed.
TU_EXPORT tu_usec_t tu_smoother_translate(tu_smoother *s, tu_usec_t x, tu_usec_t y_delay);

TU_EXPORT void tu_smoother_set_time_offset(tu_smoother *s, tu_usec_t offset);

// Pausing freezes x at the pause time; resuming cuts the paused span out of the time axis and,
// with fix_now, makes the latest measurement the target at once.
TU_EXPORT void tu_smoother_pause(tu_smoother *s, tu_usec_t x);
TU_EXPORT void tu_smoother_resume(tu_smoother *s, tu_usec_t x, tu_bool_t fix_now);
TU_EXPORT void tu_smoother_fix_now(tu_smoother *s);

// Forgets every measurement: slope 1.0 from the origin, paused as given, the offset replaced.
TU_EXPORT void tu_smoother_reset(tu_smoother *s, tu_usec_t time_offset, tu_bool_t paused);

#endif
