// The rate limiter: burst + 1 events per window, and the report of suppressed events. Windows
// are ended without waiting by moving the limiter's record, never by sleeping.

#include <gtest/gtest.h>

#include <tunra/timeval.h>

#include "log_capture.h"
#include "runtime/log.h"
#include "runtime/ratelimit.h"

using tu_test::run_logged;

namespace {

// A window long enough that no test can outlive it.
constexpr tu_usec_t hour = 3600 * TU_USEC_PER_SEC;

// Ends the current window: one that began at time 1 and lasted 1 microsecond is long over. The
// interval is put back afterwards, so the next window is an ordinary one again.
bool next_event_after_window(tu_ratelimit *r, tu_log_level_t level) {
    const tu_usec_t interval = r->interval;
    r->begin = 1;
    r->interval = 1;
    bool pass = tu_ratelimit_test(r, level);
    r->interval = interval;
    return pass;
}

TEST(Ratelimit, BurstPlusOneEventsPassPerWindow) {
    for (uint32_t burst : {1u, 3u, 10u}) {
        SCOPED_TRACE(burst);
        tu_ratelimit r = {hour, burst, 0, 0, 0};

        unsigned passed = 0;
        for (unsigned i = 0; i < burst + 5; i++)
            passed += tu_ratelimit_test(&r, TU_LOG_DEBUG);

        EXPECT_EQ(passed, burst + 1);
        EXPECT_EQ(r.n_printed, burst + 1);
        EXPECT_EQ(r.n_missed, 4u);
        EXPECT_NE(r.begin, 0u);
    }
}

TEST(Ratelimit, FirstEventAfterAWindowReportsTheSuppressedOnes) {
    auto r = run_logged({}, [] {
        tu_log_set_level(TU_LOG_DEBUG);
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_RESET);

        TU_DEFINE_RATELIMIT(limit, 5 * TU_USEC_PER_SEC, 10);
        // The test runs far from the window's end; make sure no stall can reach it.
        limit.interval = hour;

        int passed = 0;
        for (int i = 0; i < 12; i++)
            passed += tu_ratelimit_test(&limit, TU_LOG_WARN);
        if (passed != 11)
            return 1;

        // The report comes at the level of the event that opens the new window, which passes.
        if (!next_event_after_window(&limit, TU_LOG_WARN))
            return 2;
        if (limit.n_missed != 0 || limit.n_printed != 1)
            return 3;

        for (int i = 0; i < 13; i++)
            tu_ratelimit_test(&limit, TU_LOG_WARN);
        if (limit.n_missed != 3)
            return 4;
        if (!next_event_after_window(&limit, TU_LOG_ERROR))
            return 5;

        // A window without suppressed events ends without a report.
        if (!next_event_after_window(&limit, TU_LOG_ERROR))
            return 6;
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "W: 1 events suppressed\n"
              "E: 3 events suppressed\n");
}

TEST(RatelimitDeathTest, InvalidLimiterIsFatal) {
    tu_ratelimit no_interval = {0, 10, 0, 0, 0};
    tu_ratelimit no_burst = {TU_USEC_PER_SEC, 0, 0, 0, 0};

    EXPECT_DEATH(tu_ratelimit_test(nullptr, TU_LOG_ERROR),
                 "Assertion 'r' failed at common/runtime/ratelimit\\.cc:[0-9]+, function "
                 "tu_ratelimit_test\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_ratelimit_test(&no_interval, TU_LOG_ERROR), "Assertion 'r->interval > 0' failed");
    EXPECT_DEATH(tu_ratelimit_test(&no_burst, TU_LOG_ERROR), "Assertion 'r->burst > 0' failed");
}

} // namespace
