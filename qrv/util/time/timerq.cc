#include "qrv/util/time/timerq.h"

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

qrv_error_t qrv_timerq_init(qrv_timer_queue_t *timerq) noexcept
{
    qrv_trace_func("timerq=%p", timerq);
    list_head_init(&timerq->timers);
    timerq->expiration = QRV_TIME_INFINITY;
    timerq->in_sweep   = 0;
    return QRV_OK;
}

void qrv_timerq_cleanup(qrv_timer_queue_t *timerq) noexcept
{
    qrv_timer_t *timer, *tmp;

    qrv_trace_func("timerq=%p", timerq);
    list_for_each_safe(timer, tmp, &timerq->timers, list) {
        if (timer->cb != nullptr) {
            qrv_warn("removing timer cb=%p", timer->cb);
        }
        list_del(&timer->list);
        qrv_free(timer);
    }
}

qrv_error_t qrv_timer_add(qrv_timer_queue_t *timerq, qrv_callback_t *callback,
                          qrv_time_t interval) noexcept
{
    qrv_timer_t *timer;

    timer = (qrv_timer_t*)qrv_malloc(sizeof(*timer), "timer");
    if (timer == nullptr) {
        qrv_error("failed to allocate timer");
        return QRV_ERR_NO_MEMORY;
    }

    timer->cb         = callback;
    timer->interval   = interval;
    timer->expiration = 0;
    list_insert_before(&timerq->timers, &timer->list);
    timerq->expiration = 0;
    return QRV_OK;
}

void qrv_timer_remove(qrv_timer_queue_t *timerq, qrv_callback_t *callback) noexcept
{
    qrv_timer_t *timer, *tmp;

    list_for_each_safe(timer, tmp, &timerq->timers, list) {
        if (timer->cb != callback) {
            continue;
        }
        if (timerq->in_sweep) {
            /* The sweep holds a pointer to this timer or its neighbour: it
             * unlinks and frees it when the walk is over. */
            timer->cb = nullptr;
        } else {
            list_del(&timer->list);
            qrv_free(timer);
        }
    }
}

void qrv_timerq_sweep_internal(qrv_timer_queue_t *timerq, qrv_time_t current_time) noexcept
{
    list_link_t *link, *last;
    qrv_timer_t *timer, *tmp;
    qrv_time_t min_expiration;

    if (list_is_empty(&timerq->timers)) {
        timerq->expiration = QRV_TIME_INFINITY;
        return;
    }

    /* Timers added by a callback stay due (expiration 0) for the next sweep;
     * stopping at the last timer present now keeps a callback that adds
     * timers from extending this walk without end. */
    ++timerq->in_sweep;
    last = timerq->timers.prev;
    link = timerq->timers.next;
    for (;;) {
        timer = list_entry(link, qrv_timer_t, list);
        if ((timer->cb != nullptr) && (timer->expiration <= current_time)) {
            /* The period counts from this sweep, so a late sweep causes no
             * burst; set before the call, which may remove the timer. */
            timer->expiration = (timer->interval < QRV_TIME_INFINITY - current_time) ?
                                (current_time + timer->interval) : QRV_TIME_INFINITY;
            qrv_invoke_callback(timer->cb);
        }
        if (link == last) {
            break;
        }
        link = link->next;
    }
    --timerq->in_sweep;

    min_expiration = QRV_TIME_INFINITY;
    list_for_each_safe(timer, tmp, &timerq->timers, list) {
        if (timer->cb == nullptr) {
            if (!timerq->in_sweep) {
                list_del(&timer->list);
                qrv_free(timer);
            }
            continue;
        }
        min_expiration = qrv_min(min_expiration, timer->expiration);
    }
    timerq->expiration = min_expiration;
}
