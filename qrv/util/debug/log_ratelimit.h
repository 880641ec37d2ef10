/*
 * Log lines about input that arrives from outside (dropped packets): a peer
 * can send them at any rate, so the lines of one kind are written at most
 * once per interval, each telling how many were left out before it.
 */
#ifndef QRV_UTIL_DEBUG_LOG_RATELIMIT_H_
#define QRV_UTIL_DEBUG_LOG_RATELIMIT_H_

#include "qrv/util/debug/log.h"
#include "qrv/util/time/time.h"

QRV_BEGIN_C_DECLS

#define QRV_LOG_RATELIMIT_INTERVAL_SEC 1.0

/* Zero-initialised: the first line passes. */
typedef struct qrv_log_ratelimit {
    qrv_time_t last;        /* when the last line was written; 0: never */
    unsigned   suppressed;  /* lines left out since */
} qrv_log_ratelimit_t;

/* Whether a line may be written now; *suppressed_p: how many were left out
 * before it. */
static inline int qrv_log_ratelimit_pass(qrv_log_ratelimit_t *rl, unsigned *suppressed_p)
{
    qrv_time_t now = qrv_get_time();

    if ((rl->last != 0) &&
        (now - rl->last < qrv_time_from_sec(QRV_LOG_RATELIMIT_INTERVAL_SEC))) {
        ++rl->suppressed;
        return 0;
    }
    *suppressed_p  = rl->suppressed;
    rl->suppressed = 0;
    rl->last       = (now != 0) ? now : 1;
    return 1;
}

QRV_END_C_DECLS

#define qrv_log_ratelimited(_rl, _level, _fmt, ...) \
    do { \
        unsigned _suppressed; \
        if (qrv_log_is_enabled(_level) && qrv_log_ratelimit_pass((_rl), &_suppressed)) { \
            if (_suppressed != 0) { \
                __qrv_log(__FILE__, __LINE__, __func__, (qrv_log_level_t)(_level), \
                          _fmt " (%u similar lines left out)", ##__VA_ARGS__, _suppressed); \
            } else { \
                __qrv_log(__FILE__, __LINE__, __func__, (qrv_log_level_t)(_level), \
                          _fmt, ##__VA_ARGS__); \
            } \
        } \
    } while (0)

#endif
