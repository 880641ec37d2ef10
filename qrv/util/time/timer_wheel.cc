/*
 * Runs one-shot timers on a ring of QRV_TWHEEL_NUM_SLOTS list heads. Init rounds the resolution up
 * to a power of two. Add files a timer a whole number of slots ahead of current. Sweep moves
 * current forward by the slots elapsed since the last sweep and fires each timer in the slots it
 * leaves behind. Init must come before add and sweep, and cleanup frees only the slot heads.
 */
#include "qrv/util/time/timer_wheel.h"

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

qrv_error_t qrv_twheel_init(qrv_twheel_t *twheel, qrv_time_t resolution) noexcept
{
    unsigned i;

    qrv_assertv_always((resolution) >= 1, "resolution=%lu", (unsigned long)resolution);

    /* Above 2^63 ticks no power of two is larger: stop there instead of
     * shifting past the word. */
    twheel->res_order = 0;
    // Resolution 1000 stops at res_order 10, giving res 1024.
    while ((twheel->res_order < 63) && (((qrv_time_t)1 << twheel->res_order) < resolution)) {
        ++twheel->res_order;
    }
    twheel->res       = (qrv_time_t)1 << twheel->res_order;
    twheel->num_slots = QRV_TWHEEL_NUM_SLOTS;
    twheel->current   = 0;
    twheel->now       = qrv_get_time();
    twheel->wheel     = (list_link_t*)qrv_malloc(sizeof(*twheel->wheel) * twheel->num_slots,
                                                 "timer wheel");
    if (twheel->wheel == nullptr) {
        qrv_error("failed to allocate timer wheel");
        return QRV_ERR_NO_MEMORY;
    }
    for (i = 0; i < twheel->num_slots; ++i) {
        list_head_init(&twheel->wheel[i]);
    }

    qrv_debug("high res timer created log=%d resolution=%lf usec wanted: %lf usec",
              twheel->res_order, qrv_time_to_usec(twheel->res), qrv_time_to_usec(resolution));
    return QRV_OK;
}

void qrv_twheel_cleanup(qrv_twheel_t *twheel) noexcept
{
    // Timers still linked are left as they are; they live in their owners.
    qrv_free(twheel->wheel);
    twheel->wheel = nullptr;
}

void __qrv_wtimer_add(qrv_twheel_t *twheel, qrv_wtimer_t *timer, qrv_time_t delta) noexcept
{
    uint64_t steps, slot;

    // A delta below res gives 0 steps, which is fatal rather than a timer firing at once.
    steps = delta >> twheel->res_order;
    if (qrv_unlikely(steps == 0)) {
        qrv_fatal("Timer resoltuion is too low. Min resolution %lf usec, wanted %lf usec",
                  qrv_time_to_usec(twheel->res), qrv_time_to_usec(delta));
    }

    timer->is_active = 1;
    steps = qrv_min(steps, (uint64_t)twheel->num_slots - 1);
    // Steps lies in 1..1023 here, so the slot is never current, the one a sweep drains first.
    slot  = (twheel->current + steps) % twheel->num_slots;
    qrv_assert(slot != twheel->current);
    list_insert_before(&twheel->wheel[slot], &timer->list);
}

void __qrv_twheel_sweep(qrv_twheel_t *twheel, qrv_time_t current_time) noexcept
{
    uint64_t steps, target;
    list_link_t *slot;
    qrv_wtimer_t *timer;

    if ((int64_t)(current_time - twheel->now) < 0) {
        return;
    }

    // Capped at 1023 slots, so one sweep walks less than one full turn of the ring however late it
    // runs.
    steps = qrv_min((current_time - twheel->now) >> twheel->res_order,
                    (uint64_t)twheel->num_slots - 1);
    twheel->now = current_time;
    target      = (twheel->current + steps) % twheel->num_slots;

    while (twheel->current != target) {
        slot = &twheel->wheel[twheel->current];
        /* Take from the head each time: a callback may remove other timers
         * of this slot or add itself again (never into this slot). */
        while (!list_is_empty(slot)) {
            timer = list_head_elem(slot, qrv_wtimer_t, list);
            list_del(&timer->list);
            timer->is_active = 0;
            qrv_invoke_callback(&timer->cb);
        }
        twheel->current = (twheel->current + 1) % twheel->num_slots;
    }
}
