/* Seconds on the monotonic clock: what a test's deadlines are measured in. */
#ifndef TEST_COMMON_NOW_SEC_H_
#define TEST_COMMON_NOW_SEC_H_

#include <time.h>

namespace qrv_test {

inline double NowSec()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

} // namespace qrv_test

#endif
