#include "qrv/util/time/clock_rate.h"

#include <math.h>
#include <time.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/time/time.h"

/* Long enough for a 0.1% reading, short enough not to be felt at load. */
static const double QRV_CLOCK_CALIBRATION_SEC = 0.01;

static double qrv_time_monotonic_sec(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double qrv_time_calibrate_clock_rate(void) noexcept
{
    double start_sec, elapsed;
    qrv_time_t start_ticks, end_ticks;

    start_sec   = qrv_time_monotonic_sec();
    start_ticks = qrv_get_time();
    do {
        elapsed = qrv_time_monotonic_sec() - start_sec;
    } while (elapsed < QRV_CLOCK_CALIBRATION_SEC);
    end_ticks = qrv_get_time();

    return (double)(end_ticks - start_ticks) / elapsed;
}

double qrv_time_check_clock_rate(double reported, double calibrated) noexcept
{
    if ((reported > 0) && isfinite(reported) &&
        (fabs(reported - calibrated) <= calibrated * QRV_CLOCK_RATE_TOLERANCE)) {
        return reported;
    }

    qrv_debug("reported clock rate %.0f Hz disagrees with measured %.0f Hz, using the "
              "measured rate", reported, calibrated);
    return calibrated;
}

double qrv_time_sec_value(void) noexcept
{
    /* Thread-safe one-time initialisation: every thread sees one rate. */
    static const double rate = qrv_time_check_clock_rate(0, qrv_time_calibrate_clock_rate());
    return rate;
}
