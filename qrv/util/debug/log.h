/*
 * The library's leveled log and its fatal path.
 *
 * Every statement tests its level at the call site, so a disabled statement
 * costs one comparison and evaluates none of its arguments; levels above
 * QRV_MAX_LOG_LEVEL are not compiled in at all.
 */
#ifndef QRV_UTIL_DEBUG_LOG_H_
#define QRV_UTIL_DEBUG_LOG_H_

#include <stdarg.h>
#include <stddef.h>

#include <qrv/api/qrv_def.h>
#include "qrv/core/global_opts.h"
#include "qrv_build_config.h"

/* Range of the LOG_BUFFER option (bytes of one message, kept on the stack). */
#define QRV_LOG_BUFFER_MIN 16
#define QRV_LOG_BUFFER_MAX 65536
/* Bytes that warnings, errors and fatal lines get at least, whatever
 * LOG_BUFFER says: a small buffer may cut tracing, never the message that
 * tells the user what went wrong (a fatal line's host block and source
 * location alone take some 50 bytes). */
#define QRV_LOG_BUFFER_SEVERE_MIN 1024

QRV_BEGIN_C_DECLS

QRV_API void __qrv_log(const char *file, unsigned line, const char *function,
                       qrv_log_level_t level, const char *format, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 5, 6)));
void __qrv_vlog(const char *file, unsigned line, const char *function, int category,
                qrv_log_level_t level, const char *prefix, const char *format,
                va_list ap) QRV_NOEXCEPT;
QRV_API void __qrv_abort(const char *file, unsigned line, const char *function,
                         const char *format, ...) QRV_NOEXCEPT
    __attribute__((noreturn, format(printf, 4, 5)));

void qrv_log_early_init(void) QRV_NOEXCEPT;
void qrv_log_init(void) QRV_NOEXCEPT;
void qrv_log_cleanup(void) QRV_NOEXCEPT;
void qrv_log_flush(void) QRV_NOEXCEPT;
void qrv_log_fatal_error(const char *format, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 1, 2)));
QRV_API int get_thread_num(void) QRV_NOEXCEPT;
/* LOG_BUFFER clamped to [QRV_LOG_BUFFER_MIN..QRV_LOG_BUFFER_MAX], warning once
 * about a value out of range. Lines of level WARN and above are written with
 * at least QRV_LOG_BUFFER_SEVERE_MIN bytes. */
size_t qrv_log_buffer_size(void) QRV_NOEXCEPT;

const char *qrv_log_bitmap_to_str(unsigned start, const uint8_t *bitmap, size_t length) QRV_NOEXCEPT;
char *qrv_log_dump_hex(const void *data, size_t length, char *buf, size_t max) QRV_NOEXCEPT;

/* Checks the arguments of an assertion compiled out, and uses them, so that a
 * variable read only by an assertion message is not unused in release. */
static inline void __attribute__((format(printf, 1, 2)))
qrv_log_discard_args(const char *format, ...)
{
}

QRV_END_C_DECLS

#define qrv_log_is_enabled(_level) \
    (((_level) <= QRV_MAX_LOG_LEVEL) && ((int)(_level) <= (int)qrv_global_opts.log_level))

#define qrv_log(_level, _fmt, ...) \
    do { \
        if (qrv_log_is_enabled(_level)) { \
            __qrv_log(__FILE__, __LINE__, __func__, (qrv_log_level_t)(_level), \
                      _fmt, ##__VA_ARGS__); \
        } \
    } while (0)

#define qrv_error(_fmt, ...)       qrv_log(QRV_LOG_LEVEL_ERROR, _fmt, ##__VA_ARGS__)
#define qrv_warn(_fmt, ...)        qrv_log(QRV_LOG_LEVEL_WARN, _fmt, ##__VA_ARGS__)
#define qrv_info(_fmt, ...)        qrv_log(QRV_LOG_LEVEL_INFO, _fmt, ##__VA_ARGS__)
#define qrv_debug(_fmt, ...)       qrv_log(QRV_LOG_LEVEL_DEBUG, _fmt, ##__VA_ARGS__)
#define qrv_trace(_fmt, ...)       qrv_log(QRV_LOG_LEVEL_TRACE, _fmt, ##__VA_ARGS__)
#define qrv_trace_req(_fmt, ...)   qrv_log(QRV_LOG_LEVEL_TRACE_REQ, _fmt, ##__VA_ARGS__)
#define qrv_trace_data(_fmt, ...)  qrv_log(QRV_LOG_LEVEL_TRACE_DATA, _fmt, ##__VA_ARGS__)
#define qrv_trace_async(_fmt, ...) qrv_log(QRV_LOG_LEVEL_TRACE_ASYNC, _fmt, ##__VA_ARGS__)
#define qrv_trace_func(_fmt, ...)  qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(" _fmt ")", __func__, ##__VA_ARGS__)
#define qrv_trace_poll(_fmt, ...)  qrv_log(QRV_LOG_LEVEL_TRACE_POLL, _fmt, ##__VA_ARGS__)

/* An unrecoverable condition: the message must begin "Fatal: ". */
#define qrv_fatal(_fmt, ...) \
    __qrv_abort(__FILE__, __LINE__, __func__, "Fatal: " _fmt, ##__VA_ARGS__)

/* Invariants that hold in every configuration. */
#define qrv_assert_always(_expr) \
    do { \
        if (__builtin_expect(!(_expr), 0)) { \
            __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed", #_expr); \
        } \
    } while (0)

#define qrv_assertv_always(_expr, _fmt, ...) \
    do { \
        if (__builtin_expect(!(_expr), 0)) { \
            __qrv_abort(__FILE__, __LINE__, __func__, "Assertion `%s' failed: " _fmt, \
                        #_expr, ##__VA_ARGS__); \
        } \
    } while (0)

/* Debug-configuration invariants; compiled out of release. */
#if QRV_ENABLE_ASSERT
#define qrv_assert(_expr)                  qrv_assert_always(_expr)
#define qrv_assertv(_expr, _fmt, ...)      qrv_assertv_always(_expr, _fmt, ##__VA_ARGS__)
#else
#define qrv_assert(_expr)                  do { (void)sizeof(!(_expr)); } while (0)
#define qrv_assertv(_expr, _fmt, ...) \
    do { \
        (void)sizeof(!(_expr)); \
        if (0) { \
            qrv_log_discard_args(_fmt, ##__VA_ARGS__); \
        } \
    } while (0)
#endif

#endif
