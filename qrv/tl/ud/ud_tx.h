/*
 * The transmit step both drivers share: the run queue hands out channels
 * round robin, one packet per channel visit, into the transmit elements of
 * one batch; the driver addresses and posts the batch. A driver is a type
 * with four static functions, so the step compiles into each driver without
 * an indirect call per packet:
 *
 *   check(ep)            the batch invariants before a step
 *   write(ep, elem)      addressing of a filled element (the direct driver
 *                        also writes its queue entry)
 *   full(ep, count)      whether count elements fill the batch
 *   post(ep, count)      posts the batch
 *
 * A progress call (qrv_ud_ep_progress_with) takes three more:
 *
 *   rx_poll(ep, now)     hands received packets up
 *   tx_poll(ep)          reaps send completions
 *   rx_post(ep)          refills the receive queue
 */
#ifndef QRV_TL_UD_UD_TX_H_
#define QRV_TL_UD_UD_TX_H_

#include "qrv/tl/ud/ud.h"

static inline qrv_ud_channel_t *qrv_ud_channel_runq_next(qrv_ud_channel_t *channel)
{
    return list_entry(channel->list.next, qrv_ud_channel_t, list);
}

/* The element's local source path, round robin over the endpoint's paths. */
static inline unsigned qrv_ud_ep_next_path(qrv_ud_ep_t *ep)
{
    return ep->last_path_index++ % ep->super.src_path.count;
}

template <typename Driver>
static inline void qrv_ud_ep_tx_step(qrv_ud_ep_t *ep, qrv_time_t now)
{
    qrv_ud_channel_t *channel;
    qrv_ud_tx_elem_t *elem;
    unsigned count = 0;

    qrv_assert(ep->runqueue != nullptr);
    Driver::check(ep);

    for (;;) {
        channel       = ep->runqueue;
        ep->runqueue  = qrv_ud_channel_runq_next(channel);
        elem          = &ep->tx_elems[count];
        if (qrv_ud_channel_tx_fill(channel, elem, now)) {
            Driver::write(ep, elem);
            ++count;
        }

        if ((channel->send_flags & QRV_UD_CONN_FLAG_ON_RUNQ_SANITY) &&
            !qrv_ud_channel_has_work(channel)) {
            qrv_ud_channel_deschedule(channel);
        }
        if (ep->runqueue == nullptr) {
            if (count == 0) {
                return;
            }
            break;
        }
        if ((count == ep->tx.max_batch) || Driver::full(ep, count)) {
            break;
        }
    }

    Driver::post(ep, count);
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_BATCHES, 1);
    qrv_ud_ep_post_process_tx(ep, count);
}

/*
 * The channel's send hook: schedules its queued operations and transmits
 * while nothing stops the endpoint, so one call may send for every channel.
 * Inside post-processing (a release callback that sends) it only schedules:
 * the transmit loop that runs the post-processing, or the next progress
 * call, sends it.
 */
template <typename Driver>
static inline void qrv_ud_channel_send_common(qrv_tl_channel_t *tl_channel)
{
    qrv_ud_channel_t *channel = qrv_ud_channel(tl_channel);
    qrv_ud_ep_t *ep           = qrv_ud_channel_ep(channel);
    qrv_time_t now;

    qrv_assertv(qrv_ud_channel_is_connected(channel), "channel %p is not connected",
                (void *)channel);
    qrv_assert(!queue_is_empty(&tl_channel->txq));

    qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_SEND_OP);
    if (ep->in_progress_sends) {
        ep->tx_deferred = 1;
        return;
    }

    now = qrv_get_time();
    while (ep->tx.stop_flags == 0) {
        qrv_ud_ep_tx_step<Driver>(ep, now);
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_PROGRESS, 1);
    }
    if (ep->tx.stop_flags & QRV_UD_EP_FLAG_SKB_POOL_EMPTY) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_NO_SKB, 1);
    }
    if (ep->tx.stop_flags & QRV_UD_EP_FLAG_NO_WQE) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_NO_WQE, 1);
    }
}

static inline void qrv_ud_ep_count_tx_stop(qrv_ud_ep_t *ep);

/* The transmit part of a progress call: one step, and one more when a
 * release callback of that step sent, so that its packet does not wait
 * for the next progress call. */
template <typename Driver>
static inline void qrv_ud_ep_progress_tx(qrv_ud_ep_t *ep, qrv_time_t now)
{
    if (ep->tx.stop_flags != 0) {
        qrv_ud_ep_count_tx_stop(ep);
        return;
    }
    ep->tx_deferred = 0;
    qrv_ud_ep_tx_step<Driver>(ep, now);
    if (ep->tx_deferred && (ep->tx.stop_flags == 0)) {
        ep->tx_deferred = 0;
        qrv_ud_ep_tx_step<Driver>(ep, now);
    }
}

/*
 * One progress call of the endpoint: timers, receive and send completions,
 * the receive queue's refill below its threshold, then the transmit step.
 * Each driver's progress function is this shape compiled for it, and the
 * driver table picks that function once, when the endpoint is made.
 */
template <typename Driver>
static inline void qrv_ud_ep_progress_with(qrv_ud_ep_t *ep)
{
    qrv_time_t now;
    unsigned posted;

    qrv_assertv_always(ep->in_progress == 0, "%s called recursively", __func__);
    ++ep->in_progress;

    now = qrv_get_time();
    qrv_twheel_sweep(&ep->hres_time, now);
    ep->last_progress_time = now;

    posted = ep->rx.outstanding;
    Driver::rx_poll(ep, now);
    Driver::tx_poll(ep);
    /* A repost of a batch costs as much as several messages: after a pass
     * that delivered, whose caller likely answers now, it waits for a pass
     * that found nothing, unless the queue runs short. */
    if ((ep->rx.outstanding < ep->rx.urgent) ||
        ((ep->rx.outstanding < ep->rx.thresh) && (ep->rx.outstanding == posted))) {
        Driver::rx_post(ep);
    }
    qrv_ud_ep_progress_tx<Driver>(ep, now);

    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_PROGRESS, 1);
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_PROGRESS, 1);
    --ep->in_progress;
}

/* Counts why the transmit step did not run in a progress call. */
static inline void qrv_ud_ep_count_tx_stop(qrv_ud_ep_t *ep)
{
    unsigned flags = ep->tx.stop_flags;

    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_STOP, 1);
    if (flags & QRV_UD_EP_FLAG_RUNQ_EMPTY) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_RUNQ_EMPTY, 1);
    }
    if (ep->congested_channels != 0) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_HAS_CONGESTION, 1);
    }
    if (flags & QRV_UD_EP_FLAG_SKB_POOL_EMPTY) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_NO_SKB, 1);
    }
    if (flags & QRV_UD_EP_FLAG_NO_WQE) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_NO_WQE, 1);
    }
}

#endif
