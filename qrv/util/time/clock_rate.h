/*
 * The clock rate behind qrv_time_t. The rate a system reports (the highest
 * "cpu MHz" of /proc/cpuinfo) is the cores' current frequency, which on hosts
 * that scale their frequency is not the rate of the time-stamp counter; a
 * short measurement against CLOCK_MONOTONIC (qrv_calibrate_cpu_clocks_per_sec)
 * decides whether to trust it.
 */
#ifndef QRV_UTIL_TIME_CLOCK_RATE_H_
#define QRV_UTIL_TIME_CLOCK_RATE_H_

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

/* A reported rate is kept when it is within this fraction of the measured one. */
#define QRV_CLOCK_RATE_TOLERANCE 0.1

/*
 * The rate to use: `reported` when it is positive and agrees with
 * `calibrated`, else `calibrated` (logged at debug level).
 */
double qrv_time_check_clock_rate(double reported, double calibrated) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
