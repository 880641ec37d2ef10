#include <gtest/gtest.h>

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
        {qrv_time_to_sec,  qrv_time_from_sec,  2.25},
        {qrv_time_to_msec, qrv_time_from_msec, 1.5},
        {qrv_time_to_msec, qrv_time_from_msec, 0.5},
        {qrv_time_to_usec, qrv_time_from_usec, 2.5},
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

TEST(time, rate_matches_monotonic_clock)
{
    struct timespec start_ts, end_ts, pause = {0, 50 * 1000 * 1000};
    qrv_time_t start, end;
    double elapsed;

    clock_gettime(CLOCK_MONOTONIC, &start_ts);
    start = qrv_get_time();
    nanosleep(&pause, nullptr);
    end = qrv_get_time();
    clock_gettime(CLOCK_MONOTONIC, &end_ts);

    elapsed = (double)(end_ts.tv_sec - start_ts.tv_sec) +
              (double)(end_ts.tv_nsec - start_ts.tv_nsec) * 1e-9;
    EXPECT_NEAR(qrv_time_to_sec(end - start) / elapsed, 1.0, 0.2);
}

TEST(time, reported_rate_is_checked_against_measured)
{
    const double measured = 2.4e9;
    struct {
        double reported;
        double expected;
    } cases[] = {
        {0.0,             measured},           /* no "cpu MHz" line */
        {-1.0,            measured},
        {INFINITY,        measured},
        {NAN,             measured},
        {0.8e9,           measured},           /* a core clocked down */
        {3.6e9,           measured},           /* a core in turbo */
        {measured * 1.05, measured * 1.05},    /* agrees: kept */
        {measured * 0.95, measured * 0.95},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(qrv_time_check_clock_rate(c.reported, measured), c.expected) << c.reported;
    }
}

} // namespace
