/*
 * Timer wheel: one-shot timers with a fixed resolution (a power of two of
 * ticks) and constant-time add and remove, swept from a progress path. A
 * sweep touches only the slots that time has passed.
 */
#ifndef QRV_UTIL_TIME_TIMER_WHEEL_H_
#define QRV_UTIL_TIME_TIMER_WHEEL_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>

#include "qrv/util/datatype/callback.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/time/time.h"

QRV_BEGIN_C_DECLS

#define QRV_TWHEEL_NUM_SLOTS 1024

/* Embedded in its owner; the callback receives the address of `cb`, which is
 * also the address of the timer. */
typedef struct qrv_wtimer {
    qrv_callback_t cb;
    list_link_t    list;          /* link in one wheel slot */
    int            is_active;     /* 1 while in a slot */
} qrv_wtimer_t;

typedef struct qrv_timer_wheel {
    qrv_time_t  res;              /* resolution in ticks, a power of two */
    qrv_time_t  now;              /* time of the last sweep */
    uint64_t    current;          /* index of the current slot */
    list_link_t *wheel;           /* num_slots list heads */
    uint32_t    res_order;        /* log2(res) */
    uint32_t    num_slots;
} qrv_twheel_t;

QRV_API qrv_error_t qrv_twheel_init(qrv_twheel_t *twheel, qrv_time_t resolution) QRV_NOEXCEPT;
QRV_API void qrv_twheel_cleanup(qrv_twheel_t *twheel) QRV_NOEXCEPT;
QRV_API void __qrv_wtimer_add(qrv_twheel_t *twheel, qrv_wtimer_t *timer,
                              qrv_time_t delta) QRV_NOEXCEPT;
QRV_API void __qrv_twheel_sweep(qrv_twheel_t *twheel, qrv_time_t current_time) QRV_NOEXCEPT;

static inline void qrv_wtimer_init(qrv_wtimer_t *timer, qrv_callback_func_t func)
{
    timer->cb.func   = func;
    timer->is_active = 0;
}

/* QRV_ERR_BUSY when the timer is already pending: it keeps its slot. */
static inline qrv_error_t qrv_wtimer_add(qrv_twheel_t *twheel, qrv_wtimer_t *timer,
                                         qrv_time_t delta)
{
    if (timer->is_active) {
        return QRV_ERR_BUSY;
    }
    __qrv_wtimer_add(twheel, timer, delta);
    return QRV_OK;
}

static inline void qrv_wtimer_remove(qrv_wtimer_t *timer)
{
    if (timer->is_active) {
        list_del(&timer->list);
        timer->is_active = 0;
    }
}

/* A time stamp older than the last sweep (taken earlier by the caller, or
 * on another core) means no time has passed, not nearly 2^64 ticks. */
static inline void qrv_twheel_sweep(qrv_twheel_t *twheel, qrv_time_t current_time)
{
    if ((int64_t)(current_time - twheel->now) >= (int64_t)twheel->res) {
        __qrv_twheel_sweep(twheel, current_time);
    }
}

QRV_END_C_DECLS

#endif
