/*
 * Turns a qrv_perf_result_t into text: a fixed header, one row per progress report or overall
 * result, or a three-line summary. Both rows and the summary convert seconds to microseconds
 * divided by the caller's divisor. With thousands set, the formats use the ' flag, which groups
 * digits only under a locale that defines a separator.
 */
#include "tools/perf/perf_report.h"

#define PERF_USEC_PER_SEC 1e6
#define PERF_BYTES_PER_MB 1048576.0

// For example, a round trip of 0.000004 s with divisor 2 gives 2.000 usec.
static double perf_usec(double sec, double divisor)
{
    return sec * PERF_USEC_PER_SEC / divisor;
}

void perf_print_header(FILE *stream)
{
    fputs(
        "+--------------+-----------------------------+---------------------+-----------------------+\n"
        "|              |       latency (usec)        |   bandwidth (MB/s)  |  message rate (msg/s) |\n"
        "+--------------+---------+---------+---------+----------+----------+-----------+-----------+\n"
        "| # iterations | typical | average | overall |  average |  overall |   average |   overall |\n"
        "+--------------+---------+---------+---------+----------+----------+-----------+-----------+\n",
        stream);
}

// The field widths 14, 9, 9, 9, 10, 10, 11 and 11 match the header's columns. A bandwidth of
// 2097152 bytes/s prints as 2.00.
void perf_print_row(FILE *stream, const qrv_perf_result_t *result, double divisor, bool thousands)
{
    /* Both formats literal, so that the compiler checks them. */
    fprintf(stream,
            thousands ? "%'14.0f %9.3f %9.3f %9.3f %10.2f %10.2f %'11.0f %'11.0f\n"
                      : "%14.0f %9.3f %9.3f %9.3f %10.2f %10.2f %11.0f %11.0f\n",
            (double)result->iterations, perf_usec(result->latency.typical, divisor),
            perf_usec(result->latency.moment_average, divisor),
            perf_usec(result->latency.total_average, divisor),
            result->bandwidth.moment_average / PERF_BYTES_PER_MB,
            result->bandwidth.total_average / PERF_BYTES_PER_MB, result->msgrate.moment_average,
            result->msgrate.total_average);
}

void perf_print_summary(FILE *stream, const qrv_perf_result_t *result, double divisor,
                        bool thousands)
{
    fprintf(stream,
            thousands ? "latency(usec):   %.3f\nbandwidth(MB/s): %.2f\nmsgrate(msg/s):  %'.0f\n"
                      : "latency(usec):   %.3f\nbandwidth(MB/s): %.2f\nmsgrate(msg/s):  %.0f\n",
            perf_usec(result->latency.total_average, divisor),
            result->bandwidth.total_average / PERF_BYTES_PER_MB, result->msgrate.total_average);
}
