#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <time.h>

#include "qrv/util/time/clock_rate.h"
#include "qrv/util/time/time.h"

namespace {

TEST(time, conversions_keep_fractions)
{
    struct {
        double (*to)(qrv_time_t);
        qrv_time_t (*from)(double);
        double value;
    } cases[] = {
        {qrv_time_to_sec, qrv_time_from_sec, 2.25},     {qrv_time_to_msec, qrv_time_from_msec, 1.5},
        {qrv_time_to_msec, qrv_time_from_msec, 0.5},    {qrv_time_to_usec, qrv_time_from_usec, 2.5},
        {qrv_time_to_nsec, qrv_time_from_nsec, 1500.0},
    };

    ASSERT_GT(qrv_time_sec_value(), 0.0);
    ASSERT_TRUE(isfinite(qrv_time_sec_value()));
    for (const auto &c : cases) {
        qrv_time_t t = c.from(c.value);
        EXPECT_GT(t, 0u) << c.value;
        /* One tick of rounding at most. */
        EXPECT_NEAR(c.to(t), c.value, c.to(1) * 2) << c.value;
    }
    /* 1.5 ms is three times 0.5 ms, not the same as 1 ms. */
    EXPECT_NEAR((double)qrv_time_from_msec(1.5) / (double)qrv_time_from_msec(0.5), 3.0, 1e-4);
}

TEST(time, conversions_saturate)
{
    struct {
        double sec;
        qrv_time_t ticks;
    } cases[] = {
        {0.0, 0},
        {-1.0, 0},
        {-INFINITY, 0},
        {NAN, 0},
        {INFINITY, UINT64_MAX},
        {1e300, UINT64_MAX},
        {DBL_MAX, UINT64_MAX},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(qrv_time_from_sec(c.sec), c.ticks) << c.sec;
        EXPECT_EQ(qrv_time_from_msec(c.sec), c.ticks) << c.sec;
        EXPECT_EQ(qrv_time_from_usec(c.sec), c.ticks) << c.sec;
        EXPECT_EQ(qrv_time_from_nsec(c.sec), c.ticks) << c.sec;
    }
    /* Just below the top of the range still converts. */
    EXPECT_GT(qrv_time_from_sec(1e18 / qrv_time_sec_value()), UINT64_MAX / 20);
}

/* Seconds of the monotonic clock, read between two tick reads so that the
 * pair is known to be taken together (within *width ticks). */
static double paired_read(qrv_time_t *ticks, qrv_time_t *width)
{
    struct timespec ts;
    qrv_time_t before = qrv_get_time();

    clock_gettime(CLOCK_MONOTONIC, &ts);
    *ticks = qrv_get_time();
    *width = *ticks - before;
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

TEST(time, rate_matches_monotonic_clock)
{
    struct timespec pause = {0, 50 * 1000 * 1000};
    qrv_time_t start, end, start_width, end_width;
    double start_sec, end_sec, ratio = 0;

    /* A preemption inside a pair widens its bracket: measure again. A wrong
     * rate is wrong on every attempt. */
    for (int attempt = 0; attempt < 5; ++attempt) {
        start_sec = paired_read(&start, &start_width);
        nanosleep(&pause, nullptr);
        end_sec = paired_read(&end, &end_width);
        ratio   = qrv_time_to_sec(end - start) / (end_sec - start_sec);
        if ((qrv_time_to_sec(start_width + end_width) < 1e-3) && (fabs(ratio - 1.0) <= 0.2)) {
            break;
        }
    }
    EXPECT_NEAR(ratio, 1.0, 0.2);
}

TEST(time, reported_rate_is_checked_against_measured)
{
    const double measured = 2.4e9;
    struct {
        double reported;
        double expected;
    } cases[] = {
        {0.0, measured}, /* no "cpu MHz" line */
        {-1.0, measured},
        {INFINITY, measured},
        {NAN, measured},
        {0.8e9, measured},                  /* a core clocked down */
        {3.6e9, measured},                  /* a core in turbo */
        {measured * 1.05, measured * 1.05}, /* agrees: kept */
        {measured * 0.95, measured * 0.95},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(qrv_time_check_clock_rate(c.reported, measured), c.expected) << c.reported;
    }
}

} // namespace
