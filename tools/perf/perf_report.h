/*
 * What qrvbench prints: the table of progress rows and the summary.
 * Latencies are in microseconds, divided by the test's latency divisor (2
 * for ping-pong tests, whose measured time is a round trip); bandwidths in
 * MB/s of 2^20 bytes. With thousands set, counts and rates carry the
 * locale's thousands separators.
 */
#ifndef QRV_TOOLS_PERF_PERF_REPORT_H_
#define QRV_TOOLS_PERF_PERF_REPORT_H_

#include <stdio.h>

#include "tools/perf/libperf.h"

void perf_print_header(FILE *stream);
void perf_print_row(FILE *stream, const qrv_perf_result_t *result, double divisor, bool thousands);
void perf_print_summary(FILE *stream, const qrv_perf_result_t *result, double divisor,
                        bool thousands);

#endif
