/*
 * Checks the text that perf_print_row and perf_print_summary write, for a filled result and an
 * all-zero one, by running each call through printed, which hands it a memory stream and returns
 * what was written.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/perf/perf_report.h"

namespace {

/* What a print call writes. */
template <typename Print> std::string printed(Print print)
{
    char *text   = nullptr;
    size_t size  = 0;
    // open_memstream grows text as the stream is written; text and size are final only after
    // fclose, so the string is built after it.
    FILE *stream = open_memstream(&text, &size);

    print(stream);
    fclose(stream);
    std::string result(text, size);
    free(text);
    return result;
}

qrv_perf_result_t sample_result()
{
    qrv_perf_result_t r;

    memset(&r, 0, sizeof(r));
    r.iterations               = 1234567;
    r.latency.typical          = 3e-6;
    r.latency.moment_average   = 2e-6;
    r.latency.total_average    = 4e-6;
    r.bandwidth.moment_average = 100.0 * 1048576;
    r.bandwidth.total_average  = 50.5 * 1048576;
    r.msgrate.moment_average   = 12345678.4;
    r.msgrate.total_average    = 9876543.6;
    return r;
}

/* Latencies in microseconds over the divisor, bandwidth in MB/s of 2^20. */
TEST(PerfReport, RowAndSummary)
{
    qrv_perf_result_t r = sample_result();

    // With divisor 2.0, typical 3e-6 s prints as 1.500 usec and total 4e-6 s as 2.000; the total
    // message rate 9876543.6 prints rounded as 9876544.
    EXPECT_EQ("       1234567     1.500     1.000     2.000     100.00      50.50"
              "    12345678     9876544\n",
              printed([&](FILE *s) { perf_print_row(s, &r, 2.0, false); }));
    // The summary uses only total averages: with divisor 1.0, 4e-6 s prints as 4.000.
    EXPECT_EQ("latency(usec):   4.000\nbandwidth(MB/s): 50.50\nmsgrate(msg/s):  9876544\n",
              printed([&](FILE *s) { perf_print_summary(s, &r, 1.0, false); }));
}

TEST(PerfReport, EmptyResultPrintsZeros)
{
    qrv_perf_result_t r;

    memset(&r, 0, sizeof(r));
    // A zero result prints the same text whether thousands is false or true.
    for (bool thousands : {false, true}) {
        EXPECT_EQ("             0     0.000     0.000     0.000       0.00       0.00"
                  "           0           0\n",
                  printed([&](FILE *s) { perf_print_row(s, &r, 2.0, thousands); }));
        EXPECT_EQ("latency(usec):   0.000\nbandwidth(MB/s): 0.00\nmsgrate(msg/s):  0\n",
                  printed([&](FILE *s) { perf_print_summary(s, &r, 2.0, thousands); }));
    }
}

} // namespace
