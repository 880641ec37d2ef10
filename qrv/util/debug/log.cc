// Minimal log writer; the full log (destinations, host block, thread
// numbers, buffer size, valgrind) replaces it.
#include "qrv/util/debug/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *qrv_log_level_names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE",
                                     "REQ",   "DATA",  "ASYNC", "FUNC", "POLL", nullptr};
const char *qrv_log_category_names[] = {"QRV", "", "CONN", nullptr};

void qrv_log_early_init(void) noexcept {}
void qrv_log_init(void) noexcept {}
void qrv_log_cleanup(void) noexcept { fflush(stdout); }
void qrv_log_flush(void) noexcept { fflush(stdout); }
int get_thread_num(void) noexcept { return 0; }

void __qrv_vlog(const char *file, unsigned line, const char *function, int category,
                qrv_log_level_t level, const char *prefix, const char *format,
                va_list ap) noexcept
{
    char buf[1024];
    const char *base = strrchr(file, '/');

    vsnprintf(buf, sizeof(buf), format, ap);
    printf("%13s:%-4u %-4s %-5s %s%s\n", base ? base + 1 : file, line,
           qrv_log_category_names[category], qrv_log_level_names[level], prefix, buf);
}

void __qrv_log(const char *file, unsigned line, const char *function, qrv_log_level_t level,
               const char *format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    __qrv_vlog(file, line, function, QRV_LOG_CATEGORY_QRV, level, "", format, ap);
    va_end(ap);
}

void __qrv_abort(const char *file, unsigned line, const char *function, const char *format,
                 ...) noexcept
{
    va_list ap;
    char buf[1024];

    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    fprintf(stderr, "%13s:%-4u %s\n", file, line, buf);
    fflush(stdout);
    abort();
}
