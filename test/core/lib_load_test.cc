/*
 * Runs the helper program through popen and collects its output lines. It checks that the program
 * exits with status 0. It also checks that the load steps, each replaced by the program with one
 * that prints its name, ran in the listed order: set-up steps before main and clean-ups after it.
 */
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(LibraryLoad, StepsRunInOrderThroughTheDynamicLinker)
{
    FILE *out = popen(QRV_LIB_LOAD_PROG, "r");
    ASSERT_NE(nullptr, out);

    std::vector<std::string> lines;
    char buf[256];
    // Each printed line is a short step name, well within the 256-byte buffer, so one fgets reads
    // one whole line.
    while (fgets(buf, sizeof(buf), out) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    // pclose returns the wait status of the shell, which the WIF macros decode.
    int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    const std::vector<std::string> expected = {
        "qrv_log_early_init",
        "qrv_config_global_opts_init",
        "qrv_log_init",
        "qrv_get_cpu_clocks_per_sec",
        "qrv_stats_init",
        "qrv_memtrack_init",
        "qrv_debug_init",
        "qrv_instrument_init",
        "qrv_async_global_init",
        "qrv_tune_init",
        "main",
        "qrv_tune_cleanup",
        "qrv_async_global_cleanup",
        "qrv_instrument_cleanup",
        "qrv_debug_cleanup",
        "qrv_memtrack_cleanup",
        "qrv_stats_cleanup",
        "qrv_log_cleanup",
    };
    EXPECT_EQ(expected, lines);
}
