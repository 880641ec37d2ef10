// The UD endpoint: creation and destruction, its pools, transmit elements
// and control ring, the endpoint timer, arming of the completion queues and
// the completion-channel handler.
#include <string.h>

#include "qrv/core/config.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_zcopy.h"
#include "qrv/util/debug/memtrack.h"

/* The smallest UD MTU: a packet must carry a header and a protocol packet. */
#define QRV_UD_MIN_MTU               512
/* The advertised window is a 16-bit field. */
#define QRV_UD_MAX_WINDOW_SIZE       65535
// The channel pool grows by this many channels at a time.
#define QRV_UD_CHANNELS_PER_CHUNK    128
// This is an upper bound on the inline skb pool's chunk; create_pools takes the smaller of it and
// TX max_bufs.
#define QRV_UD_INLINE_SKBS_PER_CHUNK 8192
/* How long destruction waits for the flushed receives. */
#define QRV_UD_FLUSH_TIMEOUT_SEC     2.0

// Declared here because init_state stores it in timer_cb before its definition.
static void qrv_ud_ep_timer(qrv_callback_t *self);

// Checks the options before anything is allocated, so a rejected setting returns without
// unwinding. Only the channel array and the timing wheel are allocated here, and cleanup_state
// frees both.
qrv_error_t qrv_ud_ep_init_state(qrv_ud_ep_t *ep, const qrv_ud_ep_opts_t *opts,
                                 unsigned max_batch) noexcept
{
    qrv_time_t resolution;
    qrv_error_t status;

    // 0 is rejected along with anything over 65535, so every channel's window lies in 1..65535.
    if ((opts->window_size == 0) || (opts->window_size > QRV_UD_MAX_WINDOW_SIZE)) {
        qrv_error("UD WINDOW_SIZE %u is out of range (1..%d): the window travels in 16 bits",
                  opts->window_size, QRV_UD_MAX_WINDOW_SIZE);
        return QRV_ERR_INVALID_PARAM;
    }

    /* A silent peer is given up on only after at least one retransmission
     * has had its time: a shorter TIMEOUT ends the process on the first
     * packet that waits for its acknowledgement. */
    if (!(opts->ack_timeout > 0)) {
        qrv_error("UD ACK_TIMEOUT must be positive");
        return QRV_ERR_INVALID_PARAM;
    }
    // This is written as a negated comparison, so a NaN setting fails as well. For example, with
    // an ACK_TIMEOUT of 0.1 s, TIMEOUT must exceed 0.3 s, the rt_slow_to set below.
    if (!(opts->timeout > 3 * opts->ack_timeout)) {
        qrv_error("UD TIMEOUT (%.3f s) must be longer than three ACK_TIMEOUTs (%.3f s), the "
                  "wait for the first retransmission", opts->timeout, 3 * opts->ack_timeout);
        return QRV_ERR_INVALID_PARAM;
    }

    resolution = qrv_time_from_sec(opts->fast_timer_res);
    // A setting that converts to no time at all is rejected before the wheel is built with it.
    if (resolution == 0) {
        qrv_error("UD FAST_TIMER_RESOLUTION must be positive");
        return QRV_ERR_INVALID_PARAM;
    }

    ep->runqueue           = nullptr;
    // Both stop reasons start set: the run queue is empty, and the send skbs are allocated only
    // later in create.
    ep->tx.stop_flags      = QRV_UD_EP_FLAG_RUNQ_EMPTY | QRV_UD_EP_FLAG_SKB_POOL_EMPTY;
    ep->tx.max_batch       = max_batch;
    ep->rx.outstanding     = 0;
    ep->rx.thresh          = 0;
    ep->rx.urgent          = 0;
    ep->rx.senders         = 0;
    ep->rx.low_wmark       = (int)opts->ib.cq_wmark;
    ep->rx.congested       = 0;
    // The setting is clamped to 1..65535 to fit the 16-bit field: 0 becomes 1 and 100000 becomes
    // 65535.
    ep->rx.poll_batch      = (uint16_t)qrv_max(qrv_min(opts->ib.rx.poll_batch, 65535u), 1u);
    ep->window_size        = (int)opts->window_size;
    ep->ack_timeout        = qrv_time_from_sec(opts->ack_timeout);
    // Three ACK_TIMEOUTs, the same span that the TIMEOUT check above measures against.
    ep->rt_slow_to         = 3 * ep->ack_timeout;
    ep->rt_fast_to         = qrv_time_from_sec(opts->fast_ack_timeout);
    ep->ack_fast_to        = ep->rt_fast_to;
    ep->timeout            = qrv_time_from_sec(opts->timeout);
    ep->timer_cb.func      = qrv_ud_ep_timer;
    ep->rx_drop_rate       = opts->rx.drop_rate;
    ep->rand_seed          = (unsigned)qrv_get_time();
    ep->in_progress        = 0;
    ep->in_progress_sends  = 0;
    ep->tx_deferred        = 0;
    ep->cq_armed           = 0;
    ep->congested_channels = 0;
    // Starting from now makes check_arm_cq's first delay count from creation, not from zero.
    ep->last_progress_time = qrv_get_time();
    ep->last_path_index    = 0;
    ep->chk_max_size       = opts->chk_max_size;
    ep->rx_ooo             = opts->rx.ooo_pkts;
    ep->assert_send_time   = opts->assert_send_time;
    ep->ca                 = opts->ca;
    ep->ca_low_window      = opts->ca_low_window;
    ep->rx_drop_log        = {};
    ep->ctrl_skbs          = nullptr;
    qrv_ptr_array_init(&ep->channels, 0);

    status = qrv_twheel_init(&ep->hres_time, resolution);
    if (status != QRV_OK) {
        goto err_cleanup_channels;
    }

    /* The wheel rounds its resolution up to a power of two: the shortest
     * fast timeout must still be at least one step of it. */
    if (ep->rt_fast_to < ep->hres_time.res) {
        qrv_error("UD FAST_ACK_TIMEOUT (%.0f us) is below the fast timer's resolution (%.0f us)",
                  opts->fast_ack_timeout * 1e6, qrv_time_to_usec(ep->hres_time.res));
        status = QRV_ERR_INVALID_PARAM;
        goto err_cleanup_wheel;
    }
    return QRV_OK;

// Only the wheel and the channel array exist at this point; they are freed in reverse order.
err_cleanup_wheel:
    qrv_twheel_cleanup(&ep->hres_time);
err_cleanup_channels:
    qrv_ptr_array_cleanup(&ep->channels);
    return status;
}

// Frees what init_state allocated, in reverse order.
void qrv_ud_ep_cleanup_state(qrv_ud_ep_t *ep) noexcept
{
    qrv_twheel_cleanup(&ep->hres_time);
    qrv_ptr_array_cleanup(&ep->channels);
}

// Links the max_batch elements into one chain, and each element's WR points at its own scatter
// list. For example, with max_batch 4 the chain runs 0→1→2→3→null.
void qrv_ud_ep_init_tx_elems(qrv_ud_ep_t *ep) noexcept
{
    qrv_ud_tx_elem_t *elem;

    for (unsigned i = 0; i < ep->tx.max_batch; ++i) {
        elem = &ep->tx_elems[i];
        memset(elem, 0, sizeof(*elem));
        elem->wr.wr_id             = 0;
        elem->wr.opcode            = IBV_WR_SEND;
        elem->wr.imm_data          = 0;
        elem->wr.sg_list           = elem->sge;
        elem->wr.wr.ud.remote_qkey = qrv_ib_ud_qkey();
        /* The send path cuts the chain behind a batch's last element. */
        elem->wr.next = (i + 1 < ep->tx.max_batch) ? &ep->tx_elems[i + 1].wr : nullptr;
    }
}

// Builds a circular list of at least one send skb, so a count of 0 still yields one. For example,
// a count of 3 gives A→B→C→A.
qrv_error_t qrv_ud_ep_create_ctrl_ring(qrv_ud_ep_t *ep, unsigned count) noexcept
{
    qrv_ud_send_skb_t *skb, *first = nullptr, *last = nullptr;

    for (unsigned i = 0; i < qrv_max(count, 1u); ++i) {
        skb = (qrv_ud_send_skb_t *)qrv_mpool_get(ep->tx.sg_skb_mpool);
        if (skb == nullptr) {
            // On a failed get, the skbs taken so far are closed into a ring so destroy_ctrl_ring
            // can walk and free them. If even the first get fails, first is null and destroy
            // returns at once.
            ep->ctrl_skbs = first;
            if (last != nullptr) {
                last->queue.next = &first->queue;
            }
            qrv_ud_ep_destroy_ctrl_ring(ep);
            return QRV_ERR_NO_MEMORY;
        }
        skb->op    = nullptr;
        skb->flags = 0;
        if (first == nullptr) {
            first = skb;
        } else {
            last->queue.next = &skb->queue;
        }
        last = skb;
    }
    last->queue.next = &first->queue;
    ep->ctrl_skbs    = first;
    return QRV_OK;
}

// Walks the ring once from its first skb, reading the next pointer before the current skb goes
// back to the pool.
void qrv_ud_ep_destroy_ctrl_ring(qrv_ud_ep_t *ep) noexcept
{
    qrv_ud_send_skb_t *first = ep->ctrl_skbs, *skb, *next;

    if (first == nullptr) {
        return;
    }
    skb = first;
    do {
        next = qrv_container_of(skb->queue.next, qrv_ud_send_skb_t, queue);
        qrv_mpool_put(skb);
        skb = next;
    } while (skb != first);
    ep->ctrl_skbs = nullptr;
}

/* ---- progress, timer and arming ---- */

void qrv_ud_ep_progress(qrv_ud_ep_t *ep) noexcept
{
    // The driver's progress may move last_progress_time; restoring it means that the endpoint's
    // own calls (timer, async handler, flush) do not count as application progress in
    // check_arm_cq.
    qrv_time_t last_progress_time = ep->last_progress_time;

    qrv_ud_ep_driver(ep)->ep_progress(ep);
    ep->last_progress_time = last_progress_time;
}

/* Only an armed completion queue posts events: while none is, there is
 * nothing to read (the poll mode of the async engine runs the handler on
 * every progress call). */
static void qrv_ud_ep_drain_comp_channel(qrv_ud_ep_t *ep)
{
    // Events are read and acknowledged only while a queue is armed; the flag drops here, and
    // check_arm_cq raises it again.
    if (ep->cq_armed) {
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_CQ_EVENTS,
                        qrv_ib_ep_drain_comp_channel(&ep->super));
        ep->cq_armed = 0;
    }
    qrv_ud_ep_progress(ep);
}

/* Arms the completion queues when the application has not called progress
 * for INT_THRESH, so that arrivals wake the async engine. */
static int qrv_ud_ep_check_arm_cq(qrv_ud_ep_t *ep)
{
    // Returns 1 once it has armed the queues and 0 when interrupts are off or the application
    // polled recently.
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    qrv_time_t delay;

    if (opts->int_mode == 0) {
        return 0;
    }

    // The delay since the application's last progress call is recorded in nanoseconds before it is
    // compared.
    delay = qrv_get_time() - ep->last_progress_time;
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_ASYNC_DELAY, (uint64_t)qrv_time_to_nsec(delay));
    // The signed comparison keeps a delay below INT_THRESH from arming: with 0.001 s and a delay
    // of 0.0005 s it returns 0.
    if ((int64_t)delay < (int64_t)qrv_time_from_sec(opts->int_thresh)) {
        return 0;
    }

    qrv_trace_async("[ud:%s]: arming cqs [rx: %s, tx: %s]",
                    qrv_proto_ep_name(ep->super.super.proto_ep),
                    (opts->int_mode & QRV_INT_MODE_RX) ? "yes" : "no",
                    (opts->int_mode & QRV_INT_MODE_TX) ? "yes" : "no");
    // Pending events are drained and progress is run before arming, so completions that arrived
    // meanwhile are taken now rather than left unseen behind the armed queue.
    qrv_ud_ep_drain_comp_channel(ep);
    ep->cq_armed = 1;
    if (opts->int_mode & QRV_INT_MODE_RX) {
        // The second argument selects the queue: 1 for receive and 0 for send.
        qrv_ud_ep_driver(ep)->ep_arm_cq(ep, 1);
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_ARM_CQ, 1);
    }
    if (opts->int_mode & QRV_INT_MODE_TX) {
        qrv_ud_ep_driver(ep)->ep_arm_cq(ep, 0);
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_ARM_CQ, 1);
    }
    return 1;
}

// Runs progress and the arming check, then each channel's timer with one shared now; free slots in
// the array are skipped.
static void qrv_ud_ep_timer(qrv_callback_t *self)
{
    qrv_ud_ep_t *ep = qrv_container_of(self, qrv_ud_ep_t, timer_cb);
    qrv_time_t now;

    qrv_ud_ep_progress(ep);
    qrv_ud_ep_check_arm_cq(ep);

    now = qrv_get_time();
    for (unsigned i = 0; i < ep->channels.size; ++i) {
        if (!qrv_ptr_array_is_free(&ep->channels, i)) {
            qrv_ud_channel_timer((qrv_ud_channel_t *)(uintptr_t)ep->channels.start[i], now);
        }
    }
}

// When check_arm_cq did not arm the queues, this drains the channel itself; the drain also runs
// progress.
void qrv_ud_ep_async_event_handler(qrv_ib_ep_t *ib_ep) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_ep(&ib_ep->super);

    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_ASYNC_PROGRESS, 1);
    qrv_ud_ep_progress(ep);
    if (!qrv_ud_ep_check_arm_cq(ep)) {
        qrv_ud_ep_drain_comp_channel(ep);
    }
}

/* ---- pools ---- */

static void qrv_ud_ep_init_inline_skb(void *obj, void *chunk, void *mp_context, void *arg)
{
    // The inline skbs carry their data inside the skb and get no region key.
    static_cast<qrv_ud_send_skb_t *>(obj)->lkey = 0;
}

static void qrv_ud_ep_init_send_skb(qrv_tl_ep_t *tl_ep, void *obj, qrv_mem_region_t *region)
{
    // The send skb takes the local key of the memory region that its chunk was registered in.
    static_cast<qrv_ud_send_skb_t *>(obj)->lkey = qrv_tl_ep_get_lkey(tl_ep, region);
}

// Each pool is capped at the larger of the option and the driver's minimum from param. The inline
// pool holds the header plus max_inline bytes, and the send and receive pools hold the header plus
// port_mtu. A failure destroys the pools already made, in reverse order.
static qrv_error_t qrv_ud_ep_create_pools(qrv_ud_ep_t *ep, const qrv_ud_ep_init_param_t *param)
{
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    qrv_tl_ep_t *tl_ep           = &ep->super.super;
    unsigned tx_max              = qrv_max(opts->tx.max_bufs, param->min_tx_skbs);
    unsigned rx_max              = qrv_max(opts->rx.max_bufs, param->min_rx_skbs);
    qrv_error_t status;

    status = qrv_mpool_create("ud_inline_skb", sizeof(qrv_ud_send_skb_t) + ep->tx.max_inline,
                              sizeof(qrv_ud_send_skb_t), QRV_CACHELINE_SIZE,
                              qrv_min(opts->tx.max_bufs, (unsigned)QRV_UD_INLINE_SKBS_PER_CHUNK),
                              tx_max, nullptr, qrv_mpool_hugetlb_malloc, qrv_mpool_hugetlb_free,
                              qrv_ud_ep_init_inline_skb, nullptr, &ep->tx.inline_skb_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create inline skb pool");
        goto err;
    }

    status = qrv_tl_mpool_create(tl_ep, "ud_send_skb", sizeof(qrv_ud_send_skb_t) + ep->port_mtu,
                                 sizeof(qrv_ud_send_skb_t),
                                 qrv_ib_calc_min_pool_chunk(opts->tx.queue_len, opts->min_chunk,
                                                            tx_max),
                                 tx_max, qrv_ud_ep_init_send_skb, &ep->tx.sg_skb_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create send skb pool");
        goto err_destroy_inline;
    }

    status = qrv_tl_mpool_create(tl_ep, "ud_recv_skb",
                                 QRV_UD_RECV_SKB_NETH_OFFSET + ep->port_mtu,
                                 QRV_UD_RECV_SKB_NETH_OFFSET,
                                 qrv_ib_calc_min_pool_chunk(opts->rx.queue_len, opts->min_chunk,
                                                            rx_max),
                                 rx_max, qrv_ud_ep_init_recv_skb, &ep->rx.skb_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create recv skb pool");
        goto err_destroy_send;
    }
    return QRV_OK;

err_destroy_send:
    qrv_mpool_destroy(ep->tx.sg_skb_mpool);
err_destroy_inline:
    qrv_mpool_destroy(ep->tx.inline_skb_mpool);
err:
    return status;
}

/* ---- creation ---- */

static qrv_error_t qrv_ud_ep_init_mtu(qrv_ud_ep_t *ep)
{
    // With a port MTU of 4096 and an MSS of 2048, port_mtu becomes 2048. An MSS of 300 is refused
    // as a setting error, because the MSS is what limits. A port of 256 under a larger MSS fails
    // on the 512 check as the port's fault.
    unsigned port_mtu = qrv_ib_ep_get_mtu(&ep->super);
    size_t mss        = qrv_ud_ep_opts(ep)->ib.tl.mss;
    size_t min_mss    = qrv_max((size_t)QRV_UD_MIN_MTU, QRV_TL_MIN_MAX_SEND + QRV_UD_NETH_LEN);

    /* A setting below what a packet needs is the setting's fault, not the
     * port's. */
    if ((mss < port_mtu) && (mss < min_mss)) {
        qrv_error("UD MSS (or its alias MTU) of %zu bytes is below the %zu that a packet needs "
                  "(the protocol's largest packet behind the UD header)", mss, min_mss);
        return QRV_ERR_INVALID_PARAM;
    }

    ep->port_mtu = (unsigned)qrv_min((size_t)port_mtu, mss);
    if (ep->port_mtu < QRV_UD_MIN_MTU) {
        qrv_error("A minimal MTU of %d is required, but %s port %d has %d", QRV_UD_MIN_MTU,
                  qrv_ib_device_name(ep->super.ibdev), ep->super.port_num, (int)ep->port_mtu);
        return QRV_ERR_IO_ERROR;
    }
    // The transport endpoint advertises the same MTU that the channels compute max_send from.
    ep->super.super.mtu = ep->port_mtu;
    /* Between 512 and 782 bytes a channel could not carry the protocol's
     * largest packet. */
    return qrv_tl_check_max_send(&qrv_ud_tl, ep->port_mtu - QRV_UD_NETH_LEN);
}

/* The trv5 row first; a row that refuses with QRV_ERR_NO_PROGRESS yields
 * to the next. */
static qrv_error_t qrv_ud_ep_init_driver(qrv_ud_ep_t *ep, qrv_ud_ep_init_param_t *param)
{
    // dev_driver is set before each ep_init, so the row being tried sees itself as the endpoint's
    // driver. If every row refuses, QRV_ERR_NO_PROGRESS is returned and the last row stays set.
    qrv_error_t status = QRV_ERR_NO_PROGRESS;

    for (int row = QRV_IB_DRIVER_TRV5; row < QRV_IB_DRIVER_LAST; ++row) {
        ep->dev_driver = (qrv_ib_driver_type_t)row;
        status         = qrv_ud_driver[row].ep_init(ep, param);
        if (status != QRV_ERR_NO_PROGRESS) {
            break;
        }
    }
    return status;
}

qrv_error_t qrv_ud_ep_create(qrv_proto_ep_t *proto_ep, qrv_stats_node_t *stats_parent,
                             qrv_tl_ep_t **tl_ep_p) noexcept
{
    const qrv_ud_ep_opts_t *opts = &qrv_proto_ep_opts(proto_ep)->ud;
    // A batch of at least 1 keeps the tx_elems array and its chain non-empty.
    unsigned max_batch           = qrv_max(opts->ib.tx.max_batch, 1u);
    qrv_ud_ep_init_param_t param;
    unsigned posted;
    qrv_ud_ep_t *ep;
    qrv_error_t status;

    // The tx elements follow the endpoint in the same allocation, max_batch of them, and the
    // memset below zeroes both.
    ep = (qrv_ud_ep_t *)qrv_memalign(QRV_CACHELINE_SIZE,
                                     sizeof(*ep) + max_batch * sizeof(qrv_ud_tx_elem_t),
                                     "ud endpoint");
    if (ep == nullptr) {
        status = QRV_ERR_NO_MEMORY;
        goto err;
    }
    memset(ep, 0, sizeof(*ep) + max_batch * sizeof(qrv_ud_tx_elem_t));

    status = qrv_ib_ep_init(&ep->super, &opts->ib, proto_ep, &qrv_ud_tl,
                            qrv_ud_ep_async_event_handler, 0,
                            QRV_TL_EP_FLAG_ZCOPY_SEND | QRV_TL_EP_FLAG_NEED_LKEY |
                                    QRV_TL_EP_FLAG_ON_DEMAND_PAGING);
    if (status != QRV_OK) {
        goto err_free;
    }

    status = qrv_ud_ep_init_state(ep, opts, max_batch);
    if (status != QRV_OK) {
        goto err_cleanup_ib;
    }

    status = qrv_stats_node_alloc(&ep->stats, &qrv_ud_ep_stats_class, stats_parent, "%s", "");
    if (status != QRV_OK) {
        goto err_cleanup_state;
    }

    // UINT_MAX leaves the channel pool unbounded in count; it grows by QRV_UD_CHANNELS_PER_CHUNK.
    status = qrv_mpool_create("ud_channels", sizeof(qrv_ud_channel_t), 0, QRV_CACHELINE_SIZE,
                              QRV_UD_CHANNELS_PER_CHUNK, UINT_MAX, nullptr,
                              qrv_mpool_hugetlb_malloc, qrv_mpool_hugetlb_free, nullptr, nullptr,
                              &ep->channels_mp);
    if (status != QRV_OK) {
        goto err_free_stats;
    }

    // The MTU has to be settled before the driver and the pools, which size their buffers by
    // port_mtu.
    status = qrv_ud_ep_init_mtu(ep);
    if (status != QRV_OK) {
        goto err_destroy_channels_mp;
    }

    // The driver fills param, and create_pools and the control ring read it afterwards.
    status = qrv_ud_ep_init_driver(ep, &param);
    if (status != QRV_OK) {
        goto err_destroy_channels_mp;
    }

    status = qrv_ud_ep_prepare_rndv_struct(ep);
    if (status != QRV_OK) {
        goto err_cleanup_driver;
    }

    status = qrv_ud_ep_create_pools(ep, &param);
    if (status != QRV_OK) {
        goto err_cleanup_rndv;
    }

    qrv_ud_ep_init_tx_elems(ep);
    status = qrv_ud_ep_create_ctrl_ring(ep, param.ctrl_skb_count);
    if (status != QRV_OK) {
        goto err_destroy_pools;
    }
    // Runs after the control ring exists; its failure path below frees both.
    qrv_ud_ep_alloc_tx_skbs(ep);

    // The endpoint timer fires every ACK_TIMEOUT.
    status = qrv_timer_add(&qrv_ib_ep_context(&ep->super)->timerq, &ep->timer_cb,
                           ep->ack_timeout);
    if (status != QRV_OK) {
        goto err_free_tx_skbs;
    }

    /* Posts the first receives, the whole queue: a progress call posts one
     * batch, and a peer's first burst must not find most of it empty. */
    do {
        // The loop ends when a progress call posts no new receive. For example, a queue of 1024
        // posted in batches of 64 takes sixteen calls that post and one that does not.
        posted = ep->rx.outstanding;
        qrv_ud_ep_progress(ep);
    } while (ep->rx.outstanding > posted);

    *tl_ep_p = &ep->super.super;
    return QRV_OK;

// The control ring was created successfully by this point, so it is destroyed together with the tx
// skbs.
err_free_tx_skbs:
    qrv_ud_ep_free_tx_skbs(ep);
    qrv_ud_ep_destroy_ctrl_ring(ep);
err_destroy_pools:
    qrv_mpool_destroy(ep->rx.skb_mpool);
    qrv_mpool_destroy(ep->tx.sg_skb_mpool);
    qrv_mpool_destroy(ep->tx.inline_skb_mpool);
err_cleanup_rndv:
    qrv_ud_ep_cleanup_rndv_struct(ep);
err_cleanup_driver:
    // ep_cleanup is called through the driver row that succeeded, as init_driver left dev_driver
    // set to it.
    qrv_ud_ep_driver(ep)->ep_cleanup(ep);
err_destroy_channels_mp:
    qrv_mpool_destroy(ep->channels_mp);
err_free_stats:
    qrv_stats_node_free(ep->stats);
err_cleanup_state:
    qrv_ud_ep_cleanup_state(ep);
err_cleanup_ib:
    qrv_ib_ep_cleanup(&ep->super);
err_free:
    qrv_free(ep);
err:
    return status;
}

/* ---- destruction ---- */

/*
 * Moves the queue pair to error and takes back the flushed receives. Zero
 * when they did not all come back (the move failed, or the adapter did not
 * flush in time): the buffers may then still be the adapter's.
 */
static int qrv_ud_ep_flush(qrv_ud_ep_t *ep)
{
    // The deadline bounds the flush loop to QRV_UD_FLUSH_TIMEOUT_SEC.
    qrv_time_t deadline = qrv_get_time() + qrv_time_from_sec(QRV_UD_FLUSH_TIMEOUT_SEC);
    struct ibv_qp_attr attr;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_ERR;
    if (ibv_modify_qp(ep->qp, &attr, IBV_QP_STATE) != 0) {
        qrv_warn("Failed to modify QP to ERROR: %m");
        return 0;
    }

    ep->rx.thresh = 0;
    ep->rx.urgent = 0;
    while (ep->rx.outstanding > 0) {
        // The signed difference stays correct across a wraparound of the clock.
        if ((int64_t)(qrv_get_time() - deadline) > 0) {
            qrv_warn("ud ep %p: %u receives were not flushed", (void *)ep, ep->rx.outstanding);
            return 0;
        }
        // Each progress call collects flushed completions, and outstanding drops as they come
        // back.
        qrv_ud_ep_progress(ep);
    }
    return 1;
}

void qrv_ud_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_ep(tl_ep);
    int flushed;

    qrv_debug("destroying ep %p", (void *)ep);
    // The stop flag and the timer removal come first, so the timer cannot run progress on a
    // half-destroyed endpoint.
    ep->tx.stop_flags |= QRV_UD_EP_FLAG_STOP;
    qrv_timer_remove(&qrv_ib_ep_context(&ep->super)->timerq, &ep->timer_cb);

    flushed = qrv_ud_ep_flush(ep);
    /* Its queue pairs use the endpoint's send completion queue. */
    qrv_ud_ep_cleanup_rndv_struct(ep);
    qrv_ud_ep_free_tx_skbs(ep);
    qrv_ud_ep_destroy_ctrl_ring(ep);

    /* Events are acknowledged before their completion queues go. */
    qrv_ib_ep_drain_comp_channel(&ep->super);
    // An unflushed queue pair may still own receive buffers, so it is destroyed first, before the
    // receive pool.
    if (!flushed) {
        /* Without the queue pair nothing writes into the receive buffers
         * that never came back. */
        qrv_ud_ep_driver(ep)->ep_cleanup(ep);
        // The receive buffers never came back to the pool, so the unchecked variant is used.
        qrv_mpool_destroy_unchecked(ep->rx.skb_mpool);
    } else {
        qrv_mpool_destroy(ep->rx.skb_mpool);
    }
    qrv_mpool_destroy(ep->tx.sg_skb_mpool);
    qrv_mpool_destroy(ep->tx.inline_skb_mpool);
    // After a full flush, the queue pair and completion queues go only after all three pools are
    // destroyed.
    if (flushed) {
        qrv_ud_ep_driver(ep)->ep_cleanup(ep);
    }

    // Teardown ends in the reverse order of create: the channel pool, the stats, the state, the IB
    // endpoint, then the memory.
    qrv_mpool_destroy(ep->channels_mp);
    qrv_stats_node_free(ep->stats);
    qrv_ud_ep_cleanup_state(ep);
    qrv_ib_ep_cleanup(&ep->super);
    qrv_free(ep);
}
