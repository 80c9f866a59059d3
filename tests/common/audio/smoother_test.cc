// The time smoother on synthetic clocks: the fitted slope, the smooth transition to the fitted line,
// pauses, monotonic mode, the history window, and long runs of a noisy clock whose rate changes.

#include <stdint.h>

#include <cmath>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "audio/smoother.h"

namespace {

struct smoother_deleter {
    void operator()(tu_smoother *s) const { tu_smoother_free(s); }
};
using smoother_ptr = std::unique_ptr<tu_smoother, smoother_deleter>;

smoother_ptr make(tu_usec_t adjust, tu_usec_t history, bool monotonic, bool smoothing, unsigned min_history,
                  tu_usec_t offset = 0, bool paused = false) {
    return smoother_ptr(tu_smoother_new(adjust, history, monotonic, smoothing, min_history, offset, paused));
}

TEST(Smoother, NewSmootherRunsAtRateOne) {
    auto s = make(1000, 100000, false, true, 2);
    for (tu_usec_t x : {0ull, 1ull, 999ull, 123456789ull})
        EXPECT_EQ(tu_smoother_get(s.get(), x), x);
    EXPECT_EQ(tu_smoother_translate(s.get(), 500, 1000), 1000u);

    // An offset moves the origin; times before it read as 0.
    auto t = make(1000, 100000, false, true, 2, 5000);
    EXPECT_EQ(tu_smoother_get(t.get(), 4000), 0u);
    EXPECT_EQ(tu_smoother_get(t.get(), 7000), 2000u);
}

TEST(Smoother, FittedSlope) {
    struct {
        std::vector<std::pair<tu_usec_t, tu_usec_t>> points;
        double slope;
    } cases[] = {
        {{{0, 0}, {1000, 1000}, {2000, 2000}}, 1.0},
        {{{0, 0}, {1000, 2000}}, 2.0},
        {{{0, 0}, {1000, 500}, {2000, 1000}, {3000, 1500}}, 0.5},
        {{{0, 0}}, 1.0}, // fewer than min_history: the nominal slope
    };
    for (const auto &c : cases) {
        auto s = make(1000, 1000000, false, false, 2);
        for (auto [x, y] : c.points)
            tu_smoother_put(s.get(), x, y);
        EXPECT_DOUBLE_EQ(s->dp, c.slope);
        // Without smoothing the estimate is the latest measurement's line at once.
        auto [lx, ly] = c.points.back();
        EXPECT_EQ(tu_smoother_get(s.get(), lx), ly);
        EXPECT_EQ(tu_smoother_get(s.get(), lx + 1000), ly + (tu_usec_t) std::llround(1000 * c.slope));
        EXPECT_EQ(tu_smoother_translate(s.get(), lx, 4000), (tu_usec_t) std::llround(4000 / c.slope));
    }
}

TEST(Smoother, SameTimeReplacesTheMeasurement) {
    auto s = make(1000, 1000000, false, false, 2);
    tu_smoother_put(s.get(), 0, 0);
    tu_smoother_put(s.get(), 1000, 3000);
    tu_smoother_put(s.get(), 1000, 2000);
    EXPECT_EQ(s->n_history, 2u);
    EXPECT_DOUBLE_EQ(s->dp, 2.0);
    EXPECT_EQ(tu_smoother_get(s.get(), 1000), 2000u);
}

// After a measurement at 5000 the estimate runs along a cubic from where it was at 5000 (no jump,
// same slope) to the fitted line's point at 6000, and along the line from there.
TEST(Smoother, SmoothTransitionToTheFittedLine) {
    auto s = make(1000, 1000000, false, true, 2);
    for (tu_usec_t x = 0; x <= 4000; x += 1000)
        tu_smoother_put(s.get(), x, x);
    EXPECT_EQ(tu_smoother_get(s.get(), 5000), 5000u);

    // The clock turns out to run at 1.5 from here.
    tu_smoother_put(s.get(), 5000, 5400);
    const double dp = s->dp;
    EXPECT_EQ(tu_smoother_get(s.get(), 5000), 5000u); // the estimate there before the measurement
    EXPECT_EQ(s->px, 6000u);
    EXPECT_EQ(s->py, 5400u + (tu_usec_t) std::llround(1000 * dp));

    // On the cubic: value and slope match at both ends, and it moves steadily between them.
    tu_usec_t prev = 5000;
    for (tu_usec_t x = 5010; x < 6000; x += 10) {
        tu_usec_t y = tu_smoother_get(s.get(), x);
        EXPECT_GE(y, prev) << x;
        EXPECT_LE(y - prev, 30u) << x; // the slope stays between the two ends' rates, within reason
        prev = y;
    }
    EXPECT_NEAR((double) tu_smoother_get(s.get(), 5001) - 5000.0, 1.0, 1.0); // leaves with slope 1
    EXPECT_EQ(tu_smoother_get(s.get(), 6000), s->py);
    const double into = (double) s->py - (double) tu_smoother_get(s.get(), 5999);
    EXPECT_NEAR(into, dp, 1.0); // arrives with the fitted slope

    // On the line.
    for (tu_usec_t x : {6000ull, 6500ull, 9000ull})
        EXPECT_EQ(tu_smoother_get(s.get(), x), s->py + (tu_usec_t) std::llround((double) (x - 6000) * dp));
}

TEST(Smoother, PauseAndResume) {
    auto s = make(1000, 1000000, false, true, 2);
    for (tu_usec_t x = 0; x <= 8000; x += 1000)
        tu_smoother_put(s.get(), x, 2 * x);
    const tu_usec_t at_pause = tu_smoother_get(s.get(), 10000);

    tu_smoother_pause(s.get(), 10000);
    tu_smoother_pause(s.get(), 12000); // ignored
    EXPECT_EQ(tu_smoother_get(s.get(), 13000), at_pause);
    tu_smoother_put(s.get(), 14000, 20000); // taken at the pause time
    EXPECT_EQ(s->ex, 10000u);

    tu_smoother_resume(s.get(), 15000, false);
    EXPECT_EQ(s->time_offset, 5000u);
    tu_smoother_resume(s.get(), 20000, false); // not paused: nothing
    EXPECT_EQ(s->time_offset, 5000u);

    // A resume before the pause time adds nothing.
    tu_smoother_pause(s.get(), 30000);
    tu_smoother_resume(s.get(), 29000, false);
    EXPECT_EQ(s->time_offset, 5000u);
}

TEST(Smoother, ResumeEqualsThePausedEstimate) {
    auto s = make(1000, 1000000, false, true, 2);
    for (tu_usec_t x = 0; x <= 9000; x += 1000)
        tu_smoother_put(s.get(), x, x + x / 4);
    const tu_usec_t before = tu_smoother_get(s.get(), 10000);
    tu_smoother_pause(s.get(), 10000);
    tu_smoother_resume(s.get(), 15000, false);
    EXPECT_EQ(s->time_offset, 5000u);
    EXPECT_EQ(tu_smoother_get(s.get(), 15000), before);

    // With fix_now the latest measurement becomes the target: the line through it.
    tu_smoother_pause(s.get(), 20000);
    tu_smoother_resume(s.get(), 20000, true);
    EXPECT_EQ(s->px, s->ex);
    EXPECT_EQ(s->py, s->ry);
    EXPECT_EQ(tu_smoother_get(s.get(), s->ex + s->time_offset), s->ry);
}

TEST(Smoother, Monotonic) {
    // A clock measured running backwards: the fitted slope is used as 0.
    auto s = make(1000, 1000000, true, true, 2);
    tu_smoother_put(s.get(), 0, 5000);
    tu_smoother_put(s.get(), 1000, 4000);
    tu_smoother_put(s.get(), 2000, 3000);
    EXPECT_EQ(s->dp, 0.0);
    tu_usec_t prev = 0;
    for (tu_usec_t x = 0; x < 6000; x += 100) {
        tu_usec_t y = tu_smoother_get(s.get(), x);
        EXPECT_GE(y, prev) << x;
        prev = y;
    }
    // Asking for an earlier time gives at least the previous result.
    EXPECT_GE(tu_smoother_get(s.get(), 100), prev);
    // No rate to translate with: the nominal one stands in.
    EXPECT_EQ(tu_smoother_translate(s.get(), 7000, 2500), 2500u);

    // Without monotonic mode the same clock goes back, and never below 0.
    auto t = make(1000, 1000000, false, false, 2);
    tu_smoother_put(t.get(), 0, 5000);
    tu_smoother_put(t.get(), 1000, 4000);
    EXPECT_EQ(tu_smoother_get(t.get(), 3000), 2000u);
    EXPECT_EQ(tu_smoother_get(t.get(), 100000), 0u);
}

TEST(Smoother, HistoryWindow) {
    // More than 64 measurements inside the window: the ring keeps the newest 64.
    auto s = make(1000, 1000000, false, false, 2);
    for (tu_usec_t x = 0; x < 100; x++)
        tu_smoother_put(s.get(), x * 10, x * 10);
    EXPECT_EQ(s->n_history, 64u);
    EXPECT_EQ(s->history_x[s->history_idx], 360u);

    // Old measurements are dropped, but never below min_history.
    auto t = make(1000, 500, false, false, 5);
    for (tu_usec_t x = 0; x < 10; x++)
        tu_smoother_put(t.get(), x * 100, x * 100);
    EXPECT_EQ(t->n_history, 6u); // 400..900: within 500 of the newest
    tu_smoother_put(t.get(), 1000000, 1000000);
    EXPECT_EQ(t->n_history, 6u); // the 5 newest old ones and the new one
    EXPECT_EQ(t->history_x[t->history_idx], 500u);
}

// A clock at rate 1.0 with scheduling noise, then running 1 % fast: the estimate follows each
// rate, never jumps, and in monotonic mode never goes back.
TEST(Smoother, NoisyClockWithARateChange) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> jitter(-300, 300);
    auto s = make(100000, 2000000, true, true, 8);

    double true_y = 0;
    tu_usec_t x = 0, prev = 0;
    for (int step = 0; step < 4000; step++) {
        const double rate = step < 2000 ? 1.0 : 1.01;
        x += 10000;
        true_y += 10000 * rate;
        tu_smoother_put(s.get(), x, (tu_usec_t) (true_y + jitter(rng)));

        // Checked before the reads below: in monotonic mode an earlier time reads as the latest one.
        if (step == 1999 || step == 3999) {
            EXPECT_NEAR(s->dp, rate, 0.002) << step;
            EXPECT_NEAR((double) tu_smoother_get(s.get(), x), true_y, 1000.0) << step;
            EXPECT_NEAR((double) tu_smoother_translate(s.get(), x, 101000), 101000 / rate, 300.0) << step;
        }

        // Read the clock a few times between measurements.
        for (tu_usec_t dx = 0; dx < 10000; dx += 2500) {
            tu_usec_t y = tu_smoother_get(s.get(), x + dx);
            if (step > 0 || dx > 0) {
                ASSERT_GE(y, prev) << step;
                ASSERT_LE(y - prev, 2600u) << step; // about 2500 per read, never a jump
            }
            prev = y;
        }
    }
}

TEST(Smoother, ResetForgetsEverything) {
    auto s = make(1000, 1000000, false, true, 2);
    for (tu_usec_t x = 0; x <= 4000; x += 1000)
        tu_smoother_put(s.get(), x, 3 * x);
    tu_smoother_reset(s.get(), 2000, true);
    EXPECT_EQ(s->n_history, 0u);
    EXPECT_EQ(s->time_offset, 2000u);
    EXPECT_EQ(tu_smoother_get(s.get(), 9000), 0u); // paused at the offset
    tu_smoother_resume(s.get(), 2000, false);
    EXPECT_EQ(tu_smoother_get(s.get(), 9000), 7000u);

    tu_smoother_set_time_offset(s.get(), 4000);
    EXPECT_EQ(tu_smoother_get(s.get(), 9000), 5000u);
}

TEST(Smoother, CreationLimits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_smoother_new(0, 1000, false, true, 2, 0, false), "Assertion 'adjust_time > 0' failed");
    EXPECT_DEATH(tu_smoother_new(1000, 0, false, true, 2, 0, false), "Assertion 'history_time > 0' failed");
    EXPECT_DEATH(tu_smoother_new(1000, 1000, false, true, 1, 0, false), "Assertion 'min_history >= 2' failed");
    EXPECT_DEATH(tu_smoother_new(1000, 1000, false, true, 65, 0, false),
                 "Assertion 'min_history <= TU_SMOOTHER_HISTORY_MAX' failed");
}

} // namespace
