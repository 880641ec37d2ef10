/*
 * Time stamps: raw time-stamp-counter ticks, one instruction and no system
 * call. They become seconds only where a configured time is turned into ticks
 * or a duration is printed, with a clock rate fixed once per process.
 */
#ifndef QRV_UTIL_TIME_TIME_H_
#define QRV_UTIL_TIME_TIME_H_

#include <stdint.h>
#include <time.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef uint64_t qrv_time_t;

static inline qrv_time_t qrv_get_time(void)
{
#if defined(__x86_64__) || defined(__i386__)
    /* The compiler's builtin, not <x86intrin.h>: every file that takes a
     * time stamp includes this header, and the intrinsics header costs
     * each of them most of a second to parse. */
    return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
    uint64_t ticks;
    __asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
#endif
}

/* Ticks per second: read once per process and never 0 (see clock_rate.h). */
QRV_API double qrv_time_sec_value(void) QRV_NOEXCEPT;

/* Configured times may be anything a parser accepts: a negative or NaN
 * value becomes 0 and one beyond the tick range saturates, since converting
 * an out-of-range double to an integer is undefined. */
static inline qrv_time_t qrv_time_from_sec(double sec)
{
    double ticks = sec * qrv_time_sec_value();

    if (!(ticks > 0.0)) {
        return 0;
    }
    if (ticks >= 18446744073709551616.0) { /* 2^64 */
        return UINT64_MAX;
    }
    return (qrv_time_t)ticks;
}

/* Floating division throughout: 1.5 ms must not become 1 ms or 0. */
static inline qrv_time_t qrv_time_from_msec(double msec)
{
    return qrv_time_from_sec(msec / 1e3);
}

static inline qrv_time_t qrv_time_from_usec(double usec)
{
    return qrv_time_from_sec(usec / 1e6);
}

static inline qrv_time_t qrv_time_from_nsec(double nsec)
{
    return qrv_time_from_sec(nsec / 1e9);
}

static inline double qrv_time_to_sec(qrv_time_t t)
{
    return (double)t / qrv_time_sec_value();
}

static inline double qrv_time_to_msec(qrv_time_t t)
{
    return qrv_time_to_sec(t) * 1e3;
}

static inline double qrv_time_to_usec(qrv_time_t t)
{
    return qrv_time_to_sec(t) * 1e6;
}

static inline double qrv_time_to_nsec(qrv_time_t t)
{
    return qrv_time_to_sec(t) * 1e9;
}

QRV_END_C_DECLS

#endif
