/*
 * Timer queue: periodic callbacks swept by the context's timer. Owners embed
 * the callback object and add it once at creation, remove it at destruction.
 */
#ifndef QRV_UTIL_TIME_TIMERQ_H_
#define QRV_UTIL_TIME_TIMERQ_H_

#include <qrv/api/qrv_def.h>

#include "qrv/util/datatype/callback.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/time/time.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_timer {
    qrv_callback_t *cb;           /* owned by the caller; null once removed in a sweep */
    qrv_time_t     interval;
    qrv_time_t     expiration;    /* 0 when added: due at the next sweep */
    list_link_t    list;
} qrv_timer_t;

typedef struct qrv_timer_queue {
    qrv_time_t  expiration;       /* earliest due time; all ones when none can be due */
    list_link_t timers;           /* in order of addition */
    int         in_sweep;         /* removals during a sweep only mark the timer */
} qrv_timer_queue_t;

#define QRV_TIME_INFINITY ((qrv_time_t)-1)

QRV_API qrv_error_t qrv_timerq_init(qrv_timer_queue_t *timerq) QRV_NOEXCEPT;
QRV_API void qrv_timerq_cleanup(qrv_timer_queue_t *timerq) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_timer_add(qrv_timer_queue_t *timerq, qrv_callback_t *callback,
                                  qrv_time_t interval) QRV_NOEXCEPT;
QRV_API void qrv_timer_remove(qrv_timer_queue_t *timerq, qrv_callback_t *callback) QRV_NOEXCEPT;
QRV_API void qrv_timerq_sweep_internal(qrv_timer_queue_t *timerq,
                                       qrv_time_t current_time) QRV_NOEXCEPT;

/* An idle sweep costs one comparison. */
static inline void qrv_timerq_sweep(qrv_timer_queue_t *timerq, qrv_time_t current_time)
{
    if (current_time >= timerq->expiration) {
        qrv_timerq_sweep_internal(timerq, current_time);
    }
}

QRV_END_C_DECLS

#endif
