/*
 * The library's log lines of one stretch of a test: standard output (where
 * the log writes before qrv_log_init and, by default, after it) is captured
 * and the log level set while the object lives. text() ends the capture and
 * puts the level back.
 */
#ifndef TEST_COMMON_LOG_CAPTURE_H_
#define TEST_COMMON_LOG_CAPTURE_H_

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "qrv/core/global_opts.h"
#include "qrv_build_config.h"

namespace qrv_test {

/* Whether lines of a level exist in this build. */
constexpr bool LogLevelBuilt(qrv_log_level_t level)
{
    return (int)level <= QRV_MAX_LOG_LEVEL;
}

class LogCapture {
public:
    explicit LogCapture(qrv_log_level_t level = QRV_LOG_LEVEL_DEBUG)
        : saved_(qrv_global_opts.log_level)
    {
        qrv_global_opts.log_level = level;
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    LogCapture(const LogCapture &)            = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture() { text(); }

    const std::string &text()
    {
        if (!done_) {
            fflush(stdout);
            text_                     = testing::internal::GetCapturedStdout();
            qrv_global_opts.log_level = saved_;
            done_                     = true;
        }
        return text_;
    }
    bool has(const std::string &part) { return text().find(part) != std::string::npos; }
    /* A debug line: expected only where the build has that level. */
    bool has_debug(const std::string &part)
    {
        return !LogLevelBuilt(QRV_LOG_LEVEL_DEBUG) || has(part);
    }

private:
    qrv_log_level_t saved_;
    std::string text_;
    bool done_ = false;
};

} // namespace qrv_test

#endif
