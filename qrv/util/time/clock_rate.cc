/*
 * Picks the tick rate used by qrv_time_t conversions. qrv_time_sec_value returns whatever
 * qrv_get_cpu_clocks_per_sec gives.
 */
#include "qrv/util/time/clock_rate.h"

#include <math.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"
#include "qrv/util/time/time.h"

double qrv_time_check_clock_rate(double reported, double calibrated) noexcept
{
    // With reported 3.0e9 and calibrated 2.8e9, the difference of 2e8 is within 0.1 × 2.8e9, so
    // 3.0e9 is kept.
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
    return qrv_get_cpu_clocks_per_sec();
}
