// Time values: saturating timeval arithmetic, the invalid value, timespec conversions, the
// monotonic flag of due times and the conversions between the two clocks.

#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/prctl.h>

#include <tunra/timeval.h>

#include "log_capture.h"
#include "runtime/rtclock.h"

namespace {

// Checks time arithmetic and conversions against tables of expected values, and the clock
// functions against readings taken around them. The tables build times with tv and check seconds
// and microseconds separately through expect_tv, so a total that is right but badly split does not
// pass. The largest time, max_sec seconds and 999999 microseconds, is also how TU_USEC_INVALID is
// stored, so an addition that saturates ends on the invalid value. Clock checks use bounds, since
// time passes between two readings. Timer slack and failed assertions are tested in child
// processes.
constexpr time_t max_sec = INT64_MAX;

struct timeval tv(time_t sec, suseconds_t usec) {
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

void expect_tv(const struct timeval &t, time_t sec, suseconds_t usec) {
    EXPECT_EQ(t.tv_sec, sec);
    EXPECT_EQ(t.tv_usec, usec);
}

// One row for both the add and the subtract table: the starting time, the amount v in microseconds
// and the time wanted.
struct arithmetic_case {
    time_t sec;
    suseconds_t usec;
    tu_usec_t v;
    time_t want_sec;
    suseconds_t want_usec;
};

TEST(Timeval, AddSaturatesAtTheLargestTime) {
    // In the third row 5.5 s plus 1.7 s carries once and gives 7.2 s. The last two rows sit on
    // either side of the limit: from max_sec - 3 and 500000, adding 3.4 s just fits at 900000,
    // while 3.6 s would carry past max_sec and is clamped.
    const arithmetic_case cases[] = {
        {0, 0, 0, 0, 0},
        {0, 999999, 1, 1, 0},
        {5, 500000, 1700000, 7, 200000},
        {max_sec - 1, 999999, 1, max_sec, 0},
        {max_sec, 0, 1000000, max_sec, 999999},    // carry out of the largest second
        {max_sec, 999999, 1, max_sec, 999999},      // already the largest time
        {max_sec - 1, 0, 5000000, max_sec, 999999}, // whole seconds do not fit
        {max_sec - 3, 500000, 3600000, max_sec, 999999},
        {max_sec - 3, 500000, 3400000, max_sec, 900000},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "s " << c.usec << "us + " << c.v);
        struct timeval t = tv(c.sec, c.usec);
        EXPECT_EQ(tu_timeval_add(&t, c.v), &t);
        expect_tv(t, c.want_sec, c.want_usec);
    }
}

TEST(Timeval, SubClampsAtZero) {
    // The third row borrows: 3.1 s less 1.2 s leaves 2 whole seconds and -100000 us, which becomes
    // 1 s and 900000 us. An amount larger than the time gives zero, even TU_USEC_INVALID.
    const arithmetic_case cases[] = {
        {5, 0, 1, 4, 999999},
        {5, 300000, 200000, 5, 100000},
        {3, 100000, 1200000, 1, 900000},
        {5, 0, 5000000, 0, 0},
        {5, 0, 5000001, 0, 0}, // the borrow would go below zero
        {5, 0, 6000000, 0, 0},
        {0, 0, 1, 0, 0},
        {0, 0, TU_USEC_INVALID, 0, 0},
        {max_sec, 999999, 999999, max_sec, 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "s " << c.usec << "us - " << c.v);
        struct timeval t = tv(c.sec, c.usec);
        EXPECT_EQ(tu_timeval_sub(&t, c.v), &t);
        expect_tv(t, c.want_sec, c.want_usec);
    }
}

TEST(Timeval, StoreAndLoadKeepTheInvalidValue) {
    struct timeval t;
    EXPECT_EQ(tu_timeval_store(&t, TU_USEC_INVALID), &t);
    expect_tv(t, max_sec, 999999);
    EXPECT_EQ(tu_timeval_load(&t), TU_USEC_INVALID);
    EXPECT_EQ(tu_timeval_load(nullptr), TU_USEC_INVALID);

    // 1234567 splits into 1 s and 234567 us. TU_USEC_MAX is in the list to show that it is stored
    // as an ordinary number and not as the invalid value.
    for (tu_usec_t v : {(tu_usec_t) 0, (tu_usec_t) 999999, (tu_usec_t) 1234567, TU_USEC_MAX}) {
        SCOPED_TRACE(v);
        tu_timeval_store(&t, v);
        EXPECT_EQ(t.tv_sec, (time_t) (v / 1000000));
        EXPECT_EQ(t.tv_usec, (suseconds_t) (v % 1000000));
        EXPECT_EQ(tu_timeval_load(&t), v);
    }
}

TEST(Timeval, TimespecConversions) {
    struct timespec ts;

    // The invalid value reports none but still fills in the largest time.
    EXPECT_EQ(tu_timespec_store(&ts, TU_USEC_INVALID), nullptr);
    EXPECT_EQ(ts.tv_sec, max_sec);
    EXPECT_EQ(ts.tv_nsec, 999999999);
    EXPECT_EQ(tu_timespec_load(nullptr), TU_USEC_INVALID);

    EXPECT_EQ(tu_timespec_store(&ts, 1234567), &ts);
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 234567000);
    EXPECT_EQ(tu_timespec_load(&ts), 1234567u);

    // Nanoseconds below a microsecond are truncated.
    ts.tv_sec = 2;
    ts.tv_nsec = 999;
    EXPECT_EQ(tu_timespec_load(&ts), 2000000u);
}

TEST(Timeval, CompareAndDiff) {
    // cmp is the sign of a against b, while diff has no sign: 10.2 s and 3.9 s are 6300000 us
    // apart in either order. The last row's distance is reported as TU_USEC_INVALID.
    const struct {
        struct timeval a, b;
        int cmp;
        tu_usec_t diff;
    } cases[] = {
        {tv(1, 0), tv(1, 0), 0, 0},
        {tv(1, 5), tv(1, 6), -1, 1},
        {tv(1, 0), tv(2, 0), -1, 1000000},
        {tv(2, 0), tv(1, 999999), 1, 1},
        {tv(10, 200000), tv(3, 900000), 1, 6300000},
        {tv(0, 0), tv(max_sec, 999999), -1, TU_USEC_INVALID},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "." << c.a.tv_usec << " vs " << c.b.tv_sec << "."
                                        << c.b.tv_usec);
        EXPECT_EQ(tu_timeval_cmp(&c.a, &c.b), c.cmp);
        EXPECT_EQ(tu_timeval_cmp(&c.b, &c.a), -c.cmp);
        EXPECT_EQ(tu_timeval_diff(&c.a, &c.b), c.diff);
        EXPECT_EQ(tu_timeval_diff(&c.b, &c.a), c.diff);
    }
}

TEST(Timeval, AgeOfAPastTime) {
    struct timeval t;
    // The subtraction returns its argument, so the calls can be nested. The age is read a little
    // later than the time itself, so it may exceed 10 s but not fall short of it.
    tu_timeval_sub(tu_gettimeofday(&t), 10 * TU_USEC_PER_SEC);
    EXPECT_GE(tu_timeval_age(&t), 10 * TU_USEC_PER_SEC);

    tu_timeval_sub(tu_rtclock_get(&t), 10 * TU_USEC_PER_SEC);
    EXPECT_GE(tu_rtclock_age(&t), 10 * TU_USEC_PER_SEC);
}

TEST(Rtclock, NowAgreesWithGetAndNeverGoesBack) {
    struct timeval t;
    // The reading through the timeval lies between two direct ones. Equal values are allowed, as
    // calls may fall within the same microsecond.
    const tu_usec_t a = tu_rtclock_now();
    const tu_usec_t b = tu_timeval_load(tu_rtclock_get(&t));
    const tu_usec_t c = tu_rtclock_now();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_LT(t.tv_usec, 1000000);
}

TEST(Rtclock, RtstoreMarksMonotonicDueTimes) {
    // Starts with a recognisable value, so the checks can tell that an invalid due time returns
    // null and leaves the struct as it was.
    struct timeval t = tv(123, 456);
    EXPECT_EQ(tu_timeval_rtstore(&t, TU_USEC_INVALID, true), nullptr);
    expect_tv(t, 123, 456);
    EXPECT_EQ(tu_timeval_rtstore(&t, TU_USEC_INVALID, false), nullptr);
    expect_tv(t, 123, 456);

    EXPECT_EQ(tu_timeval_rtstore(&t, 5250000, true), &t);
    EXPECT_EQ(t.tv_sec, 5);
    // The monotonic mark is a bit inside tv_usec. Microseconds stay below 1000000, far under
    // 0x40000000, so the bit cannot clash with them and masking it out gives 250000 back.
    EXPECT_EQ(t.tv_usec, 250000 | 0x40000000);
    EXPECT_EQ(t.tv_usec & ~TU_TIMEVAL_RTCLOCK, 250000);
}

// The two clocks advance together, so a shift by their difference is only off by the time between
// the readings; the one-second slack is far more than that and far less than the shifts tested.
constexpr tu_usec_t slack = TU_USEC_PER_SEC;

// Both bounds are written as additions, so neither side can drop below zero.
void expect_near(tu_usec_t got, tu_usec_t want) {
    EXPECT_LE(got, want + slack);
    EXPECT_GE(got + slack, want);
}

TEST(Rtclock, ConversionsBetweenTheClocks) {
    // Covers a due time ahead of now and one already past.
    for (int64_t shift_s : {10, -10}) {
        SCOPED_TRACE(shift_s);
        const tu_usec_t shift = (tu_usec_t) (shift_s < 0 ? -shift_s : shift_s) * TU_USEC_PER_SEC;
        struct timeval wall, mono;

        // Monotonic to wall clock.
        tu_gettimeofday(&wall);
        // The two clocks are read one right after the other, so the pair fixes their difference.
        // With wall at 1000 s and monotonic at 100 s, a due time of 110 s must come out near 1010
        // s.
        const tu_usec_t wall_now = tu_timeval_load(&wall);
        const tu_usec_t mono_now = tu_rtclock_now();
        const tu_usec_t due = shift_s > 0 ? mono_now + shift : mono_now - shift;
        ASSERT_EQ(tu_timeval_rtstore(&mono, due, false), &mono);
        expect_near(tu_timeval_load(&mono), shift_s > 0 ? wall_now + shift : wall_now - shift);

        // And back again.
        tu_rtclock_from_wallclock(&mono);
        expect_near(tu_timeval_load(&mono), due);
    }
}

TEST(Rtclock, HrtimerEnableLowersALargeTimerSlack) {
    // In a child, so that this process keeps its own slack.
    auto r = tu_test::run_logged({}, [] {
        // Slack is given in nanoseconds, so this is 2 ms. Exit status 77 tells the parent to skip.
        if (prctl(PR_SET_TIMERSLACK, 2000000UL) < 0)
            return 77;
        tu_rtclock_hrtimer_enable();
        if (prctl(PR_GET_TIMERSLACK) != 500000)
            return 1;

        // A slack already below 500000 must stay as it is: enabling lowers the value but does not
        // raise it. Status 1 means the large slack was not lowered, 2 that the small one was
        // changed.
        prctl(PR_SET_TIMERSLACK, 100000UL);
        tu_rtclock_hrtimer_enable();
        return prctl(PR_GET_TIMERSLACK) == 100000 ? 0 : 2;
    });

    if (r.exit_status == 77)
        GTEST_SKIP() << "timer slack cannot be set here";
    EXPECT_EQ(r.exit_status, 0);
}

TEST(TimevalDeathTest, NullPointersAreFatal) {
    // The line number is matched by a pattern, so edits to the source do not break the test, but
    // the file and function names must stay.
    EXPECT_DEATH(tu_timeval_add(nullptr, 1),
                 "Assertion 'tv' failed at common/runtime/timeval\\.cc:[0-9]+, function "
                 "tu_timeval_add\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_timeval_rtstore(nullptr, 1, true), "Assertion 'tv' failed at common/runtime/rtclock\\.cc");
}

} // namespace
