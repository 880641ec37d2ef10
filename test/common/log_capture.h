/* The library's log lines while the object lives: the log writes to standard
 * output (before qrv_log_init and by default after it), which is captured,
 * optionally with the log level raised for the time. text() ends the
 * capture and restores the level. */
#ifndef QRV_TEST_COMMON_LOG_CAPTURE_H_
#define QRV_TEST_COMMON_LOG_CAPTURE_H_

#include <stdio.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qrv/core/global_opts.h"
#include "qrv_build_config.h"

class LogCapture {
public:
    /* Lines of the build's debug level exist only where it compiles them in. */
    static constexpr bool kDebugLogged = QRV_MAX_LOG_LEVEL >= QRV_LOG_LEVEL_DEBUG;

    LogCapture() { start(); }
    explicit LogCapture(qrv_log_level_t level) : saved_level_(qrv_global_opts.log_level)
    {
        qrv_global_opts.log_level = level;
        start();
    }
    LogCapture(const LogCapture &)            = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture() { text(); }

    const std::string &text()
    {
        if (capturing_) {
            fflush(stdout);
            text_      = testing::internal::GetCapturedStdout();
            capturing_ = false;
            if (saved_level_) {
                qrv_global_opts.log_level = *saved_level_;
            }
        }
        return text_;
    }
    bool has(const std::string &piece) { return text().find(piece) != std::string::npos; }
    /* A debug-level line: present where the build logs at that level. */
    bool has_debug(const std::string &piece) { return !kDebugLogged || has(piece); }

private:
    void start()
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
        capturing_ = true;
    }

    std::optional<qrv_log_level_t> saved_level_;
    std::string                    text_;
    bool                           capturing_ = false;
};

#endif
