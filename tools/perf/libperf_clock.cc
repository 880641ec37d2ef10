/*
 * The rate of the time-stamp counter. The system reports the cores' clock as
 * "cpu MHz" in /proc/cpuinfo; where it reports none, or a core's current
 * frequency that is not the counter's (hosts that scale their clock), the
 * rate is measured against CLOCK_MONOTONIC instead.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "tools/perf/libperf_int.h"

/* A reported rate is kept when it is within this fraction of the measured one. */
#define QRV_PERF_CLOCK_TOLERANCE   0.1
/* How long the measurement runs. */
#define QRV_PERF_CLOCK_MEASURE_SEC 0.02

double qrv_perf_monotonic_sec(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ((double)ts.tv_nsec * 1e-9);
}

/* The highest "cpu MHz" in Hz, or 0 when there is none. */
static double qrv_perf_reported_clock_rate(void)
{
    double mhz, max_mhz = 0.0;
    bool conflict = false;
    char line[256];
    FILE *f;

    f = fopen("/proc/cpuinfo", "re");
    if (f == nullptr) {
        return 0.0;
    }
    while (fgets(line, sizeof(line), f) != nullptr) {
        if ((sscanf(line, "cpu MHz : %lf", &mhz) != 1) || !isfinite(mhz) || !(mhz > 0.0)) {
            continue;
        }
        conflict |= (max_mhz != 0.0) && (mhz != max_mhz);
        max_mhz = fmax(max_mhz, mhz);
    }
    fclose(f);

    if (conflict) {
        fprintf(stderr, "Conflicting CPU frequencies detected, using: %.2f\n", max_mhz);
    }
    return max_mhz * 1e6;
}

static double qrv_perf_measured_clock_rate(void)
{
    double start_sec, elapsed;
    uint64_t start_ticks, ticks;

    start_sec   = qrv_perf_monotonic_sec();
    start_ticks = qrv_get_time();
    do {
        elapsed = qrv_perf_monotonic_sec() - start_sec;
        ticks   = qrv_get_time();
    } while (elapsed < QRV_PERF_CLOCK_MEASURE_SEC);
    return (double)(ticks - start_ticks) / elapsed;
}

double qrv_perf_choose_clock_rate(double reported, double measured)
{
    if ((reported > 0.0) && isfinite(reported) &&
        (fabs(reported - measured) <= measured * QRV_PERF_CLOCK_TOLERANCE)) {
        return reported;
    }
    return measured;
}

double qrv_perf_get_cpu_freq(void)
{
    static const double rate = qrv_perf_choose_clock_rate(qrv_perf_reported_clock_rate(),
                                                          qrv_perf_measured_clock_rate());
    return rate;
}
