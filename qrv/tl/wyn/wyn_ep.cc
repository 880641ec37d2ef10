// The connected engine's endpoint: queue sizes and their clamps, the
// completion queues, the shared receive queue and its limit event, the
// buffer pools and send-buffer caches, the endpoint timer, and teardown.
#include <errno.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/wyn/wyn.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

/* The name a user sets the endpoint's options under. */
static const char *qrv_wyn_ep_opts_prefix(const qrv_wyn_ep_t *ep)
{
    return (ep->super.super.tl->tl_id == QRV_TL_DC) ? "DC" : "RC";
}

enum ibv_mtu qrv_wyn_ep_get_path_mtu(qrv_wyn_ep_t *ep, qrv_ib_mtu_t option) noexcept
{
    struct ibv_port_attr *port_attr = qrv_ib_ep_port_attr(&ep->super);
    qrv_ib_dev_type_t type          = ep->super.ibdev->dev_type;

    if (option != QRV_IB_MTU_DEFAULT) {
        return (enum ibv_mtu)(option + 1);
    }
    /* Zentrix-3 adapters run RC faster at 2048 than at their 4096. */
    if (((type == QRV_IB_DEV_TYPE_ZENTRIX3) || (type == QRV_IB_DEV_TYPE_ZENTRIX3_PRO)) &&
        (port_attr->active_mtu == IBV_MTU_4096)) {
        qrv_debug("Limiting QP path MTU to 2048 bytes on Zentrix-3 device");
        return IBV_MTU_2048;
    }
    return port_attr->active_mtu;
}

void qrv_wyn_ep_qp_init_attr(const qrv_wyn_ep_t *ep,
                             struct ibv_exp_qp_init_attr *init_attr) noexcept
{
    memset(init_attr, 0, sizeof(*init_attr));
    init_attr->cap.max_send_wr     = ep->tx.queue_len;
    init_attr->cap.max_recv_wr     = 0;
    init_attr->cap.max_send_sge    = ep->tx.num_sge;
    init_attr->cap.max_recv_sge    = 0;
    init_attr->cap.max_inline_data = ep->tx.max_inline;
    init_attr->qp_type             = (ep->super.super.tl->tl_id == QRV_TL_DC) ? IBV_EXP_QPT_DC_INI
                                                                             : IBV_QPT_RC;
    init_attr->sq_sig_all          = 0;
}

int qrv_wyn_ep_ooo_placement(const qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts) noexcept
{
    const struct ibv_exp_device_attr *attr = &ep->super.ibdev->dev_attr;
    uint32_t caps;

    if (!opts->ooo_rw || !(attr->comp_mask & IBV_EXP_DEVICE_ATTR_OOO_CAPS)) {
        return 0;
    }
    caps = (ep->super.super.tl->tl_id == QRV_TL_DC) ? attr->ooo_caps.dc_caps
                                                    : attr->ooo_caps.rc_caps;
    return !!(caps & IBV_EXP_OOO_SUPPORT_RW_DATA_PLACEMENT);
}

void qrv_wyn_ep_set_srq_limit(qrv_wyn_ep_t *ep) noexcept
{
    struct ibv_srq_attr attr;

    if (ep->rx.srq_limit == 0) {
        return;
    }
    qrv_debug("srq_fill_size is %u RX queue_len is %u", ep->rx.srq_fill_size, ep->rx.queue_len);
    memset(&attr, 0, sizeof(attr));
    attr.srq_limit = ep->rx.srq_limit;
    if (ibv_modify_srq(ep->srq, &attr, IBV_SRQ_LIMIT) != 0) {
        qrv_fatal("Failed to request limit event for srq: %m");
    }
}

void qrv_wyn_ep_srq_event_handler(void *arg) noexcept
{
    qrv_wyn_ep_t *ep = static_cast<qrv_wyn_ep_t *>(arg);

    ep->rx.srq_need_resize.store(1, std::memory_order_relaxed);
}

void qrv_wyn_ep_qp_error_handler(void *arg) noexcept
{
    qrv_wyn_ep_t *ep = static_cast<qrv_wyn_ep_t *>(arg);
    unsigned head    = ep->qp_errors.head.load(std::memory_order_relaxed);

    if (head - ep->qp_errors.tail >= QRV_WYN_QP_ERRORS_MAX) {
        /* Its flushes fail the channel all the same, a little later. */
        qrv_debug("ep %p: too many queue-pair errors at once", (void *)ep);
        return;
    }
    ep->qp_errors.qp_num[head % QRV_WYN_QP_ERRORS_MAX].store(ep->super.ibdev->qp_error_num,
                                                            std::memory_order_relaxed);
    ep->qp_errors.head.store(head + 1, std::memory_order_release);
}

static void qrv_wyn_ep_timer(qrv_callback_t *self)
{
    qrv_wyn_ep_t *ep = qrv_container_of(self, qrv_wyn_ep_t, timer_cb);

    qrv_wyn_ep_progress(ep);
    /* Progress polls sends only while a signalled one is out, but a failed
     * unsignalled request reports itself too: the timer looks for it. */
    if (ep->tx.total_sig_outstand == 0) {
        qrv_wyn_ep_poll_tx(ep);
    }
    qrv_wyn_rdma_poll_channels(ep);
    qrv_wyn_ep_probe_awaited_peers(ep, qrv_get_time());
}

void qrv_wyn_ep_async_event_handler(qrv_ib_ep_t *ib_ep) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_ep(&ib_ep->super);

    qrv_wyn_ep_progress(ep);
    qrv_wyn_rdma_poll_channels(ep);
    qrv_ib_ep_drain_comp_channel(&ep->super);
    qrv_wyn_ep_progress(ep);
    (void)qrv_ib_arm_cq(ep->recv_cq, 1);
}

/* ---- pools and caches ---- */

static void qrv_wyn_ep_init_send_skb(qrv_tl_ep_t *tl_ep, void *obj, qrv_mem_region_t *region)
{
    qrv_wyn_send_skb_t *skb = static_cast<qrv_wyn_send_skb_t *>(obj);

    skb->lkey    = qrv_tl_ep_get_lkey(tl_ep, region);
    skb->release = qrv_ep_release_send;
}

static void qrv_wyn_ep_init_atomic_skb(qrv_tl_ep_t *tl_ep, void *obj, qrv_mem_region_t *region)
{
    static_cast<qrv_wyn_send_skb_t *>(obj)->lkey = qrv_tl_ep_get_lkey(tl_ep, region);
}

static void qrv_wyn_ep_init_recv_skb(qrv_tl_ep_t *tl_ep, void *obj, qrv_mem_region_t *region)
{
    qrv_wyn_recv_skb_t *skb = static_cast<qrv_wyn_recv_skb_t *>(obj);

    skb->lkey        = qrv_tl_ep_get_lkey(tl_ep, region);
    skb->seg.release = qrv_mpool_put;
}

static void qrv_wyn_ep_init_inline_skb(void *obj, void *chunk, void *mp_context, void *arg)
{
    qrv_wyn_send_skb_t *skb = static_cast<qrv_wyn_send_skb_t *>(obj);

    skb->lkey    = 0;
    skb->release = qrv_ep_release_send;
}

static void qrv_wyn_ep_init_nop_skb(void *obj, void *chunk, void *mp_context, void *arg)
{
    qrv_wyn_ep_t *ep        = static_cast<qrv_wyn_ep_t *>(arg);
    qrv_wyn_send_skb_t *skb = static_cast<qrv_wyn_send_skb_t *>(obj);

    qrv_assert_always(nullptr != ep->ops->release_nop);
    skb->lkey    = 0;
    skb->release = ep->ops->release_nop;
}

qrv_error_t qrv_wyn_ep_skb_pools_create(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts) noexcept
{
    const qrv_ib_ep_opts_t *ib = &opts->ib;
    qrv_tl_ep_t *tl_ep         = &ep->super.super;
    size_t send_size = qrv_max(qrv_max(ep->seg_size, opts->eager_rdma.buff_size), (size_t)256);
    qrv_error_t status;

    status = qrv_tl_mpool_create(tl_ep, "wyn_send_skb", sizeof(qrv_wyn_send_skb_t) + send_size,
                                 sizeof(qrv_wyn_send_skb_t),
                                 qrv_ib_calc_min_pool_chunk(ep->tx.queue_len, ib->min_chunk,
                                                            ib->tx.max_bufs),
                                 ib->tx.max_bufs, qrv_wyn_ep_init_send_skb, &ep->tx.sg_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create send skb pool");
        goto err;
    }

    status = qrv_tl_mpool_create(tl_ep, "wyn_atomic_skb", sizeof(qrv_wyn_send_skb_t) + 8,
                                 sizeof(qrv_wyn_send_skb_t), qrv_min(128u, ib->tx.max_bufs),
                                 ib->tx.max_bufs, qrv_wyn_ep_init_atomic_skb,
                                 &ep->tx.atomic_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create atomic send skb pool");
        goto err_destroy_send;
    }

    status = qrv_tl_mpool_create(tl_ep, "wyn_recv_skb",
                                 sizeof(qrv_wyn_recv_skb_t) + ep->seg_size +
                                         sizeof(qrv_wyn_net_header_t),
                                 sizeof(qrv_wyn_recv_skb_t),
                                 qrv_ib_calc_min_pool_chunk(ep->rx.queue_len, ib->min_chunk,
                                                            ib->rx.max_bufs),
                                 ib->rx.max_bufs, qrv_wyn_ep_init_recv_skb, &ep->rx.skb_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create recv skb pool");
        goto err_destroy_atomic;
    }

    /* Room for the header and a ring footer behind the largest inline
     * packet a queue pair is asked for; channels never fill more. */
    ep->tx.inline_room = ep->tx.max_inline + sizeof(qrv_wyn_net_header_t) +
                         sizeof(qrv_wyn_rdma_footer_t);
    status = qrv_mpool_create("wyn_inline_skb", sizeof(qrv_wyn_send_skb_t) + ep->tx.inline_room,
                              sizeof(qrv_wyn_send_skb_t), QRV_CACHELINE_SIZE,
                              qrv_ib_calc_min_pool_chunk(ep->tx.queue_len, ib->min_chunk,
                                                         ib->tx.max_bufs),
                              ib->tx.max_bufs, nullptr, qrv_mpool_hugetlb_malloc,
                              qrv_mpool_hugetlb_free, qrv_wyn_ep_init_inline_skb, nullptr,
                              &ep->tx.inline_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create inline skb pool");
        goto err_destroy_recv;
    }

    status = qrv_mpool_create("wyn_ctrl", sizeof(qrv_wyn_send_ctrl_t), 0, QRV_CACHELINE_SIZE, 64,
                              UINT_MAX, nullptr, qrv_mpool_hugetlb_malloc, qrv_mpool_hugetlb_free,
                              nullptr, nullptr, &ep->tx.ctrl_mpool);
    if (status != QRV_OK) {
        qrv_error("failed to create ctrls pool");
        goto err_destroy_inline;
    }

    ep->tx.nop_mpool = nullptr;
    if (ep->ops->release_nop != nullptr) {
        status = qrv_mpool_create("wyn_nops", sizeof(qrv_wyn_send_skb_t), 0, QRV_CACHELINE_SIZE,
                                  64, UINT_MAX, nullptr, qrv_mpool_hugetlb_malloc,
                                  qrv_mpool_hugetlb_free, qrv_wyn_ep_init_nop_skb, ep,
                                  &ep->tx.nop_mpool);
        if (status != QRV_OK) {
            qrv_error("failed to create nops pool");
            goto err_destroy_ctrl;
        }
    }
    return QRV_OK;

err_destroy_ctrl:
    qrv_mpool_destroy(ep->tx.ctrl_mpool);
err_destroy_inline:
    qrv_mpool_destroy(ep->tx.inline_mpool);
err_destroy_recv:
    qrv_mpool_destroy(ep->rx.skb_mpool);
err_destroy_atomic:
    qrv_mpool_destroy(ep->tx.atomic_mpool);
err_destroy_send:
    qrv_mpool_destroy(ep->tx.sg_mpool);
err:
    return status;
}

void qrv_wyn_ep_skb_pools_destroy(qrv_wyn_ep_t *ep) noexcept
{
    qrv_mpool_destroy(ep->tx.sg_mpool);
    qrv_mpool_destroy(ep->tx.atomic_mpool);
    /* Receive buffers may still be posted to a queue that is gone. */
    qrv_mpool_destroy_unchecked(ep->rx.skb_mpool);
    qrv_mpool_destroy(ep->tx.inline_mpool);
    qrv_mpool_destroy(ep->tx.ctrl_mpool);
    if (ep->tx.nop_mpool != nullptr) {
        qrv_mpool_destroy(ep->tx.nop_mpool);
    }
}

/* 0 when the pool ran out first (the cache keeps what it got). */
static int qrv_wyn_ep_fill_cache(qrv_mpool_h mp, qrv_wyn_send_skb_t **cache, unsigned *count,
                                 unsigned want)
{
    qrv_wyn_send_skb_t *skb;

    while (*count < want) {
        skb = static_cast<qrv_wyn_send_skb_t *>(qrv_mpool_get(mp));
        if (skb == nullptr) {
            return 0;
        }
        skb->next = *cache;
        *cache    = skb;
        ++*count;
    }
    return 1;
}

static int qrv_wyn_ep_fill_caches(qrv_wyn_ep_t *ep)
{
    return qrv_wyn_ep_fill_cache(ep->tx.sg_mpool, &ep->tx.send_skbs, &ep->tx.send_skbs_count,
                                 ep->tx.max_batch) &&
           qrv_wyn_ep_fill_cache(ep->tx.inline_mpool, &ep->tx.inline_skbs,
                                 &ep->tx.inline_skbs_count, ep->tx.max_batch) &&
           qrv_wyn_ep_fill_cache(ep->tx.atomic_mpool, &ep->tx.atomic_skbs,
                                 &ep->tx.atomic_skbs_count, ep->tx.max_batch);
}

void qrv_wyn_ep_prepare_skbs(qrv_wyn_ep_t *ep) noexcept
{
    /* The send pool was sized for all that can be held at once. */
    int filled = qrv_wyn_ep_fill_caches(ep);

    qrv_assert_always(filled);
}

/* The first fill of the receive queue and the send caches. A pool that
 * cannot give its first buffers (its chunk could not be allocated or
 * registered) fails the creation instead of leaving an endpoint that
 * ends the process at its first send or drops every packet. */
static qrv_error_t qrv_wyn_ep_first_fill(qrv_wyn_ep_t *ep)
{
    ep->tx.send_skbs = ep->tx.inline_skbs = ep->tx.atomic_skbs = nullptr;
    ep->tx.send_skbs_count = ep->tx.inline_skbs_count = ep->tx.atomic_skbs_count = 0;

    qrv_wyn_ep_post_receives(ep);
    if (ep->rx.outstanding == 0) {
        qrv_error("%s: no receive buffer could be posted (see above)",
                  qrv_wyn_ep_opts_prefix(ep));
        return QRV_ERR_NO_MEMORY;
    }
    if (!qrv_wyn_ep_fill_caches(ep)) {
        qrv_error("%s: the send buffer pools could not fill their caches of %u (see above)",
                  qrv_wyn_ep_opts_prefix(ep), ep->tx.max_batch);
        return QRV_ERR_NO_MEMORY;
    }
    return QRV_OK;
}

static void qrv_wyn_ep_empty_cache(qrv_wyn_send_skb_t **cache, unsigned *count)
{
    qrv_wyn_send_skb_t *skb;

    while (*cache != nullptr) {
        skb    = *cache;
        *cache = skb->next;
        qrv_mpool_put(skb);
    }
    *count = 0;
}

static void qrv_wyn_ep_free_skbs(qrv_wyn_ep_t *ep)
{
    qrv_wyn_ep_empty_cache(&ep->tx.send_skbs, &ep->tx.send_skbs_count);
    qrv_wyn_ep_empty_cache(&ep->tx.inline_skbs, &ep->tx.inline_skbs_count);
    qrv_wyn_ep_empty_cache(&ep->tx.atomic_skbs, &ep->tx.atomic_skbs_count);
}

/* ---- clamps ---- */

/* A queue is never asked of the adapter beyond its largest: the buffer
 * pools are sized by the bounded length, so a wild setting costs no more
 * memory than the adapter can use. The same for the other limits that the
 * adapter states: a queue pair asked for more is not created. */
static unsigned qrv_wyn_ep_bound_queue(const qrv_wyn_ep_t *ep, const char *option,
                                       unsigned value, int adapter_max, const char *what)
{
    unsigned max = (adapter_max > 0) ? (unsigned)adapter_max : 0;

    if (value <= max) {
        return value;
    }
    qrv_warn("%s %s %u exceeds the adapter's %u %s, using %u", qrv_wyn_ep_opts_prefix(ep),
             option, value, max, what, max);
    return max;
}

/* The line that follows a clamp's own warning, whose text names no option a
 * user could set: the option as the transport's table knows it. */
static void qrv_wyn_ep_name_clamp(const qrv_wyn_ep_t *ep, const char *option, unsigned value,
                                  unsigned used)
{
    qrv_warn("%s %s %u: using %u", qrv_wyn_ep_opts_prefix(ep), option, value, used);
}

/*
 * A send pool with a limit must hold, in each of its three kinds, all that
 * the send path may keep at once: the cache it refills after every batch,
 * the prepared controls' buffers, and a buffer for every request posted and
 * not yet reported, on every queue pair. An adapter may grant a queue pair
 * up to twice the entries asked (a power of two), and unsignalled requests
 * keep their buffers until a later signalled one is reported. Below that the
 * refill after a batch would find the pool empty.
 */
static qrv_error_t qrv_wyn_ep_check_send_pool(const qrv_wyn_ep_t *ep,
                                              const qrv_wyn_ep_opts_t *opts)
{
    const struct ibv_exp_device_attr *dev_attr = &ep->super.ibdev->dev_attr;
    unsigned max_bufs = opts->ib.tx.max_bufs;
    int qp_limit      = (int)opts->qp_limit;
    uint64_t per_qp, need;
    unsigned qps;

    if (max_bufs == UINT_MAX) {
        return QRV_OK;
    }
    if (qp_limit < 1) {
        qrv_error("%s TX_MAX_BUFS %u needs a bounded %s QP_LIMIT (it is %d): every queue pair "
                  "keeps send buffers; set TX_MAX_BUFS=-1 (no limit) or a QP_LIMIT",
                  qrv_wyn_ep_opts_prefix(ep), max_bufs, qrv_wyn_ep_opts_prefix(ep), qp_limit);
        return QRV_ERR_INVALID_PARAM;
    }
    qps    = ((dev_attr->max_qp > 0) && (qp_limit > dev_attr->max_qp)) ? (unsigned)dev_attr->max_qp
                                                                       : (unsigned)qp_limit;
    per_qp = qrv_min(2 * (uint64_t)ep->tx.queue_len,
                     (uint64_t)qrv_max(dev_attr->max_qp_wr, (int)ep->tx.queue_len));
    need   = ep->tx.max_batch + QRV_WYN_EP_CONTROL_LAST + qps * per_qp;
    if (max_bufs < need) {
        qrv_error("%s TX_MAX_BUFS %u is below the %llu send buffers that the cache and %u queue "
                  "pairs (QP_LIMIT) of up to %llu posted requests may hold at once; raise it, "
                  "lower QP_LIMIT or TX_QUEUE_LEN, or set -1 (no limit)",
                  qrv_wyn_ep_opts_prefix(ep), max_bufs, (unsigned long long)need, qps,
                  (unsigned long long)per_qp);
        return QRV_ERR_INVALID_PARAM;
    }
    return QRV_OK;
}

/* The sizes of the endpoint's queue pairs, within what the adapter states. */
static void qrv_wyn_ep_clamp_qp_sizes(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts)
{
    const struct ibv_exp_device_attr *dev_attr = &ep->super.ibdev->dev_attr;

    ep->tx.queue_len = qrv_wyn_ep_bound_queue(ep, "TX_QUEUE_LEN", opts->ib.tx.queue_len,
                                              dev_attr->max_qp_wr, "send-queue entries");
    if (ep->tx.queue_len == 0) {
        qrv_warn("The min value for WYN_TX_QUEUE_LEN is %d.", 1);
        qrv_wyn_ep_name_clamp(ep, "TX_QUEUE_LEN", 0, 1);
        ep->tx.queue_len = 1;
    }
    /* Two at least: a send's header and its data. */
    ep->tx.num_sge = qrv_wyn_ep_bound_queue(ep, "UD_TX_NUM_SGE", opts->ib.tx.num_sge,
                                            dev_attr->max_sge,
                                            "gather entries per send request");
    ep->tx.num_sge = qrv_max(ep->tx.num_sge, 2u);
    /* The adapter states no inline limit: creation tries it. */
    ep->tx.max_inline = (unsigned)qrv_min(qrv_max(opts->ib.tx.max_inline, (size_t)64),
                                          (size_t)UINT32_MAX);
}

static int qrv_wyn_ep_qp_fits(qrv_wyn_ep_t *ep, struct ibv_cq *cq, unsigned queue_len,
                              unsigned max_inline, int *err)
{
    struct ibv_exp_qp_init_attr init_attr;
    struct ibv_qp *qp;

    qrv_wyn_ep_qp_init_attr(ep, &init_attr);
    init_attr.send_cq             = cq;
    init_attr.recv_cq             = cq;
    init_attr.cap.max_send_wr     = queue_len;
    init_attr.cap.max_inline_data = max_inline;
    qp = qrv_ib_try_create_atomic_qp(ep->super.ibdev, &init_attr);
    if (qp == nullptr) {
        *err = errno;
        return 0;
    }
    if (ibv_destroy_qp(qp) != 0) {
        qrv_warn("failed to destroy a queue pair of tried sizes: %m");
    }
    return 1;
}

/*
 * An adapter may refuse a queue pair within every limit it states: inline
 * room past what its send requests hold, or a queue of many large requests
 * (its send queue is bounded in bytes, not only in requests). Found at the
 * first connection, the refusal fails that connection, and every later one
 * alike, far from the setting that caused it. So one queue pair of the
 * endpoint's sizes is created now and destroyed at once; what the adapter
 * refuses is lowered to the largest it creates (the inline room first, at a
 * queue of one request; then the queue at that room), with a warning that
 * names the option. The queue pair is tried on a completion queue of its
 * own and without the shared receive queue, which do not bear on the send
 * queue's size.
 */
static qrv_error_t qrv_wyn_ep_fit_qp(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts)
{
    const char *prefix = qrv_wyn_ep_opts_prefix(ep);
    unsigned lo, hi, mid;
    qrv_error_t status = QRV_OK;
    struct ibv_cq *cq;
    int err            = 0;

    cq = ibv_create_cq(ep->super.ibdev->ibv_context, 1, nullptr, nullptr, 0);
    if (cq == nullptr) {
        qrv_error("%s: failed to create a completion queue to try the queue pair sizes: %m",
                  prefix);
        return QRV_ERR_IO_ERROR;
    }
    if (qrv_wyn_ep_qp_fits(ep, cq, ep->tx.queue_len, ep->tx.max_inline, &err)) {
        goto out;
    }

    if (!qrv_wyn_ep_qp_fits(ep, cq, 1, ep->tx.max_inline, &err)) {
        if (!qrv_wyn_ep_qp_fits(ep, cq, 1, 64, &err)) {
            qrv_error("%s: the adapter creates no queue pair for the endpoint: %s", prefix,
                      strerror(err));
            status = QRV_ERR_IO_ERROR;
            goto out;
        }
        for (lo = 64, hi = ep->tx.max_inline - 1; lo < hi;) {
            mid = lo + (hi - lo + 1) / 2;
            if (qrv_wyn_ep_qp_fits(ep, cq, 1, mid, &err)) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        qrv_warn("%s TX_MAX_INLINE %zu is more than the adapter takes in a send request, "
                 "using %u", prefix, opts->ib.tx.max_inline, lo);
        ep->tx.max_inline = lo;
        if (qrv_wyn_ep_qp_fits(ep, cq, ep->tx.queue_len, ep->tx.max_inline, &err)) {
            goto out;
        }
    }

    for (lo = 1, hi = ep->tx.queue_len - 1; lo < hi;) {
        mid = lo + (hi - lo + 1) / 2;
        if (qrv_wyn_ep_qp_fits(ep, cq, mid, ep->tx.max_inline, &err)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    qrv_warn("%s TX_QUEUE_LEN %u is more than the adapter creates with send requests of %u "
             "inline bytes, using %u", prefix, ep->tx.queue_len, ep->tx.max_inline, lo);
    ep->tx.queue_len = lo;

out:
    if (ibv_destroy_cq(cq) != 0) {
        qrv_warn("failed to destroy the completion queue of tried sizes: %m");
    }
    return status;
}

/* Every other option the endpoint takes as it is or corrects with a
 * warning. */
static void qrv_wyn_ep_clamp_opts(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts)
{
    const struct ibv_exp_device_attr *dev_attr = &ep->super.ibdev->dev_attr;
    double factor;

    ep->tx.elem_signaled = opts->ib.tx.cq_moderation;
    if (ep->tx.elem_signaled > ep->tx.queue_len) {
        qrv_warn("The ELEM_SIGNALED value (= %d) cannot be greater than TX length: %d, "
                 "QRV will use %d", (int)ep->tx.elem_signaled, (int)ep->tx.queue_len,
                 (int)((ep->tx.queue_len + 1) >> 1));
        qrv_wyn_ep_name_clamp(ep, "CQ_MODERATION", ep->tx.elem_signaled,
                              (ep->tx.queue_len + 1) >> 1);
        ep->tx.elem_signaled = (ep->tx.queue_len + 1) >> 1;
    }
    /* 0 would never match the count: nothing would report completions. */
    if (ep->tx.elem_signaled == 0) {
        qrv_warn("The min value for CQ_MODERATION is %d.", 1);
        qrv_wyn_ep_name_clamp(ep, "CQ_MODERATION", 0, 1);
        ep->tx.elem_signaled = 1;
    }
    if (ep->ops->signal_all) {
        /* The transport's own rule, not a setting: no warning. */
        ep->tx.elem_signaled = 1;
    }

    /* A factor below 1 would shrink the queue, one at or below 0 would
     * leave no receives posted at all. */
    factor = opts->rx.srq_resize_factor;
    if (!(factor >= 1.0)) {
        qrv_warn("The min value for WYN_RX_SRQ_RESIZE_FACTOR is %.1f.", 1.0);
        qrv_warn("%s RX_SRQ_RESIZE_FACTOR %g: using %.1f", qrv_wyn_ep_opts_prefix(ep), factor,
                 1.0);
        factor = 1.0;
    }
    ep->rx.srq_resize_factor = factor;

    ep->rx.srq_fill_size = opts->rx.srq_fill_size;
    if (ep->rx.srq_fill_size < QRV_WYN_MIN_SRQ_FILL) {
        qrv_warn("The min value for WYN_RX_SRQ_FILL_SIZE is %d.", QRV_WYN_MIN_SRQ_FILL);
        qrv_wyn_ep_name_clamp(ep, "RX_SRQ_FILL_SIZE", ep->rx.srq_fill_size,
                              QRV_WYN_MIN_SRQ_FILL);
        ep->rx.srq_fill_size = QRV_WYN_MIN_SRQ_FILL;
    }
    /* Raising the queue length to the fill size below must not take it past
     * the adapter either: the queue would not be created, and with it the
     * whole endpoint, other transports included. */
    ep->rx.srq_fill_size = qrv_wyn_ep_bound_queue(ep, "RX_SRQ_FILL_SIZE", ep->rx.srq_fill_size,
                                                  dev_attr->max_srq_wr,
                                                  "shared receive queue entries");

    ep->rx.queue_len = qrv_wyn_ep_bound_queue(ep, "RX_QUEUE_LEN", opts->ib.rx.queue_len,
                                              dev_attr->max_srq_wr,
                                              "shared receive queue entries");
    if (ep->rx.queue_len < ep->rx.srq_fill_size) {
        qrv_warn("The min value for WYN_RX_QUEUE_LEN is %d.", (int)ep->rx.srq_fill_size);
        qrv_wyn_ep_name_clamp(ep, "RX_QUEUE_LEN", ep->rx.queue_len, ep->rx.srq_fill_size);
        ep->rx.queue_len = ep->rx.srq_fill_size;
    }

    ep->rx.outstanding = 0;
    ep->rx.srq_need_resize.store(0, std::memory_order_relaxed);
    ep->rx.srq_limit = qrv_wyn_srq_limit(ep->rx.srq_fill_size);
    ep->rx.thresh    = ep->rx.srq_fill_size >> 1;

    ep->config.min_rnr_timer = opts->min_rnr_timer;
    if (ep->config.min_rnr_timer > 31) {
        qrv_warn("min_rnr_timer value should be between 0 and 31.");
        qrv_wyn_ep_name_clamp(ep, "MIN_RNR_TIMER", ep->config.min_rnr_timer, 16);
        ep->config.min_rnr_timer = 16;
    }
    ep->config.timeout = opts->timeout;
    if (ep->config.timeout > 31) {
        qrv_warn("timeout value should be between 0 and 31.");
        qrv_wyn_ep_name_clamp(ep, "TIMEOUT", ep->config.timeout, 31);
        ep->config.timeout = 31;
    }
    ep->config.retry_count = opts->retry_count;
    if (ep->config.retry_count > 7) {
        qrv_warn("retry_count value should be between 0 and 7.");
        qrv_wyn_ep_name_clamp(ep, "RETRY_COUNT", ep->config.retry_count, 7);
        ep->config.retry_count = 7;
    }
    ep->config.rnr_retry = opts->rnr_retry;
    if (ep->config.rnr_retry > 7) {
        qrv_warn("rnr_retry value should be between 0 and 7.");
        qrv_wyn_ep_name_clamp(ep, "RNR_RETRY", ep->config.rnr_retry, 7);
        ep->config.rnr_retry = 7;
    }
    /* Both ends of every queue pair take it: as the target of reads and
     * atomics, and as their initiator. */
    ep->config.max_rdma_dst_ops = qrv_wyn_ep_bound_queue(
            ep, "MAX_RDMA_DST_OPS", opts->max_rdma_dst_ops,
            qrv_min(dev_attr->max_qp_rd_atom, dev_attr->max_qp_init_rd_atom),
            "RDMA reads and atomics in flight per queue pair");

    ep->tx.max_batch      = qrv_max(opts->ib.tx.max_batch, 1u);
    ep->tx.progress_count = opts->tx.progress_count;
    if (ep->tx.progress_count == 0) {
        qrv_warn("The min value for WYN_TX_PROGRESS_COUNT is %d.", 1);
        qrv_wyn_ep_name_clamp(ep, "TX_PROGRESS_COUNT", 0, 1);
        ep->tx.progress_count = 1;
    }
    ep->rx.poll_batch = qrv_min(opts->ib.rx.poll_batch, (unsigned)QRV_WYN_POLL_MAX);
    if (ep->rx.poll_batch == 0) {
        qrv_warn("The min value for IB_RX_POLL_BATCH is %d.", 1);
        qrv_wyn_ep_name_clamp(ep, "RX_POLL_BATCH", 0, 1);
        ep->rx.poll_batch = 1;
    }
}

/* ---- prepared requests ---- */

static qrv_error_t qrv_wyn_ep_alloc_send_wrs(qrv_wyn_ep_t *ep)
{
    unsigned n = ep->tx.max_batch;

    ep->tx.sge_array = (struct ibv_sge *)qrv_calloc(n * QRV_WYN_MAX_SGE, sizeof(struct ibv_sge),
                                                    "wyn sge array");
    if (ep->tx.sge_array == nullptr) {
        qrv_error("failed to allocate memory for sge array");
        return QRV_ERR_NO_MEMORY;
    }
    ep->tx.send_wr = (struct ibv_exp_send_wr *)qrv_calloc(n, sizeof(struct ibv_exp_send_wr),
                                                          "wyn send wrs");
    ep->tx.batch_skbs = (qrv_wyn_send_skb_t **)qrv_calloc(n, sizeof(qrv_wyn_send_skb_t *),
                                                          "wyn batch buffers");
    if ((ep->tx.send_wr == nullptr) || (ep->tx.batch_skbs == nullptr)) {
        qrv_error("failed to allocate memory for send WRs array");
        qrv_free(ep->tx.batch_skbs);
        qrv_free(ep->tx.send_wr);
        qrv_free(ep->tx.sge_array);
        ep->tx.batch_skbs = nullptr;
        ep->tx.send_wr    = nullptr;
        ep->tx.sge_array  = nullptr;
        return QRV_ERR_NO_MEMORY;
    }
    for (unsigned i = 0; i < n; ++i) {
        ep->tx.send_wr[i].ex.imm_data = 0;
        ep->tx.send_wr[i].sg_list     = &ep->tx.sge_array[i * QRV_WYN_MAX_SGE];
        if (i > 0) {
            ep->tx.send_wr[i - 1].next = &ep->tx.send_wr[i];
        }
    }
    return QRV_OK;
}

static void qrv_wyn_ep_free_send_wrs(qrv_wyn_ep_t *ep)
{
    qrv_free(ep->tx.batch_skbs);
    qrv_free(ep->tx.send_wr);
    qrv_free(ep->tx.sge_array);
    ep->tx.batch_skbs = nullptr;
    ep->tx.send_wr    = nullptr;
    ep->tx.sge_array  = nullptr;
}

static void qrv_wyn_ep_prepare_recv_wrs(qrv_wyn_ep_t *ep)
{
    for (unsigned i = 0; i < QRV_WYN_RECV_PORTION; ++i) {
        ep->rx.sge[i].length      = (uint32_t)(ep->seg_size + sizeof(qrv_wyn_net_header_t));
        ep->rx.recv_wr[i].sg_list = &ep->rx.sge[i];
        ep->rx.recv_wr[i].num_sge = 1;
        ep->rx.recv_wr[i].next    = (i + 1 < QRV_WYN_RECV_PORTION) ? &ep->rx.recv_wr[i + 1]
                                                                   : nullptr;
    }
}

/* The queue of received packets in posting order, and the prepared
 * receive requests. */
static qrv_error_t qrv_wyn_ep_alloc_dataq(qrv_wyn_ep_t *ep)
{
    ep->rx.dataq = (void **)qrv_calloc(ep->rx.queue_len, sizeof(void *), "wyn rx data queue");
    if (ep->rx.dataq == nullptr) {
        qrv_error("failed to allocate rx data queue");
        return QRV_ERR_NO_MEMORY;
    }
    ep->rx.dataq_head = ep->rx.dataq_tail = 0;
    qrv_wyn_ep_prepare_recv_wrs(ep);
    return QRV_OK;
}

void qrv_wyn_no_dispense(qrv_wyn_channel_t *channel, int opcode) noexcept
{
    /* The channel's send queue is its own. */
}

void qrv_wyn_no_release_tx(qrv_wyn_channel_tx_t *tx) noexcept
{
    /* Nobody waits for an idle send queue. */
}

int qrv_wyn_no_keep_flushed(qrv_wyn_channel_tx_t *tx, qrv_wyn_send_skb_t *skb) noexcept
{
    /* A flushed request is released: nothing posts it again. */
    return 0;
}

int qrv_wyn_post_send_verbs(struct ibv_qp *qp, struct ibv_exp_send_wr *wr,
                            struct ibv_exp_send_wr **bad_wr) noexcept
{
    return QRV_IB_EXP_CALL(ibv_exp_post_send, qp, wr, bad_wr);
}

/* ---- completion queues and the shared receive queue ---- */

static qrv_error_t qrv_wyn_ep_create_queues(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts)
{
    qrv_ib_dev_t *ibdev = ep->super.ibdev;
    struct ibv_srq_init_attr srq_attr;
    qrv_error_t status;

    ep->tx.sd_credits = qrv_min(opts->tx.cq_size, (unsigned)ibdev->dev_attr.max_cqe);
    ep->send_cq       = ibv_create_cq(ibdev->ibv_context, (int)ep->tx.sd_credits, nullptr,
                                      nullptr, 0);
    if (ep->send_cq == nullptr) {
        qrv_error("failed to create send cq: %m");
        status = QRV_ERR_IO_ERROR;
        goto err;
    }

    ep->recv_cq = qrv_ib_create_recv_cq(ibdev, (int)ep->rx.queue_len, ep->super.comp_channel,
                                        qrv_ib_ep_comp_vector(&ep->super),
                                        (opts->ib.rx.max_inline != 0) ? "128" : nullptr);
    if (ep->recv_cq == nullptr) {
        qrv_error("failed to create recv cq: %m");
        status = QRV_ERR_IO_ERROR;
        goto err_destroy_send_cq;
    }

    /* Only packets that ask to wake the peer wake it. */
    status = qrv_ib_arm_cq(ep->recv_cq, 1);
    if (status != QRV_OK) {
        goto err_destroy_recv_cq;
    }

    memset(&srq_attr, 0, sizeof(srq_attr));
    srq_attr.attr.max_wr  = ep->rx.queue_len;
    srq_attr.attr.max_sge = 1;
    ep->srq               = ibv_create_srq(ibdev->pd, &srq_attr);
    if (ep->srq == nullptr) {
        qrv_error("failed to create srq: %m");
        status = QRV_ERR_IO_ERROR;
        goto err_destroy_recv_cq;
    }
    return QRV_OK;

err_destroy_recv_cq:
    ibv_destroy_cq(ep->recv_cq);
err_destroy_send_cq:
    ibv_destroy_cq(ep->send_cq);
err:
    return status;
}

static void qrv_wyn_ep_destroy_queues(qrv_wyn_ep_t *ep)
{
    if (ibv_destroy_srq(ep->srq) != 0) {
        qrv_warn("failed to destroy srq: %m");
    }
    if (ibv_destroy_cq(ep->recv_cq) != 0) {
        qrv_warn("failed to destroy recv cq: %m");
    }
    if (ibv_destroy_cq(ep->send_cq) != 0) {
        qrv_warn("failed to destroy send cq: %m");
    }
}

/* ---- creation and destruction ---- */

qrv_error_t qrv_wyn_ep_init(qrv_wyn_ep_t *ep, const qrv_wyn_ep_opts_t *opts,
                            qrv_proto_ep_t *proto_ep, const qrv_tl_t *tl, unsigned port_flags,
                            unsigned ep_flags, const qrv_wyn_ops_t *ops,
                            qrv_stats_node_t *stats_parent) noexcept
{
    unsigned flags = ep_flags | QRV_TL_EP_FLAG_ZCOPY_SEND | QRV_TL_EP_FLAG_BCOPY_RDMA |
                     QRV_TL_EP_FLAG_ZCOPY_RDMA | QRV_TL_EP_FLAG_NEED_LKEY;
    struct ibv_port_attr *port_attr;
    qrv_error_t status;

    qrv_trace_func("context=%p ibctx=%p", (void *)qrv_proto_ep_context(proto_ep), (void *)ep);
    if (opts->use_hw_atomics) {
        flags |= QRV_TL_EP_FLAG_ATOMIC;
    }

    status = qrv_ib_ep_init(&ep->super, &opts->ib, proto_ep, tl, qrv_wyn_ep_async_event_handler,
                            port_flags, flags);
    if (status != QRV_OK) {
        return status;
    }

    port_attr   = qrv_ib_ep_port_attr(&ep->super);
    ep->opts    = opts;
    ep->seg_size = qrv_max((size_t)QRV_WYN_MIN_SEG_SIZE,
                           qrv_min(opts->ib.tl.mss, (size_t)port_attr->max_msg_sz));
    ep->super.super.max_bcopy_rdma = ep->seg_size;
    ep->super.super.max_zcopy_rdma = port_attr->max_msg_sz;
    ep->super.super.alignment      = 64;

    ep->path_mtu             = qrv_wyn_ep_get_path_mtu(ep, opts->path_mtu);
    ep->super.super.mtu      = qrv_ib_mtu_to_size(ep->path_mtu);
    ep->num_channels         = 0;
    ep->ops                  = ops;
    ep->tx.total_sig_outstand = 0;
    ep->tx.errors            = 0;
    ep->rx.unknown_key       = 0;
    ep->rx.stale_psn         = 0;
    ep->rx.pool_dry          = 0;
    ep->timer_added          = 0;
    ep->probe_time           = 0;
    ep->srq_handler_added    = 0;
    qrv_wyn_ep_pending_init(&ep->tx.pending);
    list_head_init(&ep->tx.tm_channels);
    memset(ep->channels, 0, sizeof(ep->channels));

    qrv_wyn_ep_clamp_qp_sizes(ep, opts);
    status = qrv_wyn_ep_fit_qp(ep, opts);
    if (status != QRV_OK) {
        goto err_cleanup_ib;
    }
    qrv_wyn_ep_clamp_opts(ep, opts);

    status = qrv_tl_check_max_send(tl, ep->seg_size - sizeof(qrv_wyn_net_header_t));
    if (status != QRV_OK) {
        goto err_cleanup_ib;
    }
    status = qrv_wyn_ep_check_send_pool(ep, opts);
    if (status != QRV_OK) {
        goto err_cleanup_ib;
    }
    status = qrv_wyn_ep_alloc_send_wrs(ep);
    if (status != QRV_OK) {
        goto err_cleanup_ib;
    }
    /* The pools come before the queues so that the receives posted to the
     * shared receive queue go with it, before their pool. */
    status = qrv_wyn_ep_skb_pools_create(ep, opts);
    if (status != QRV_OK) {
        goto err_free_send_wrs;
    }
    status = qrv_wyn_ep_create_queues(ep, opts);
    if (status != QRV_OK) {
        goto err_destroy_pools;
    }
    status = qrv_wyn_ep_alloc_dataq(ep);
    if (status != QRV_OK) {
        goto err_destroy_queues;
    }
    status = qrv_wyn_ep_first_fill(ep);
    if (status != QRV_OK) {
        goto err_free_skbs;
    }
    qrv_wyn_ep_prepare_ctrls(ep);
    qrv_assert_always(nullptr != ep->tx.send_skbs);
    qrv_assert_always(nullptr != ep->tx.inline_skbs);

    if (ep->rx.srq_fill_size < ep->rx.queue_len) {
        qrv_wyn_ep_set_srq_limit(ep);
    }
    qrv_assert_always(ep->rx.srq_fill_size <= ep->rx.queue_len);

    status = qrv_wyn_rdma_prepare_channels(ep, opts);
    if (status != QRV_OK) {
        qrv_error("Failed to prepare RDMA channels.");
        goto err_release_ctrls;
    }
    ep->timer_cb.func = qrv_wyn_ep_timer;
    status = qrv_timer_add(&qrv_wyn_ep_context(ep)->timerq, &ep->timer_cb,
                           qrv_time_from_sec(opts->ib.tl.timer));
    if (status != QRV_OK) {
        goto err_destroy_rdma;
    }
    ep->timer_added = 1;

    qrv_notifier_chain_add(&ep->super.ibdev->srq_event_handlers, qrv_wyn_ep_srq_event_handler,
                           ep);
    ep->srq_handler_added = 1;
    qrv_notifier_chain_add(&ep->super.ibdev->qp_error_handlers, qrv_wyn_ep_qp_error_handler, ep);
    ep->qp_handler_added = 1;
    return QRV_OK;

err_destroy_rdma:
    qrv_wyn_rdma_destroy_channels(ep);
err_release_ctrls:
    qrv_wyn_ep_release_ctrls(ep);
err_free_skbs:
    qrv_wyn_ep_free_skbs(ep);
    qrv_free(ep->rx.dataq);
err_destroy_queues:
    qrv_wyn_ep_destroy_queues(ep);
err_destroy_pools:
    qrv_wyn_ep_skb_pools_destroy(ep);
err_free_send_wrs:
    qrv_wyn_ep_free_send_wrs(ep);
err_cleanup_ib:
    qrv_ib_ep_cleanup(&ep->super);
    return status;
}

/* Creation read backwards, from the handlers on. */
void qrv_wyn_ep_destroy(qrv_tl_ep_t *tl_ep) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_ep(tl_ep);

    qrv_trace_func("ep=%p", (void *)ep);
    if (ep->qp_handler_added) {
        qrv_notifier_chain_remove(&ep->super.ibdev->qp_error_handlers,
                                  qrv_wyn_ep_qp_error_handler, ep);
    }
    if (ep->srq_handler_added) {
        qrv_notifier_chain_remove(&ep->super.ibdev->srq_event_handlers,
                                  qrv_wyn_ep_srq_event_handler, ep);
    }
    if (ep->timer_added) {
        qrv_timer_remove(&qrv_wyn_ep_context(ep)->timerq, &ep->timer_cb);
    }
    qrv_wyn_rdma_destroy_channels(ep);
    /* The channels drained their queue pairs; what is left are the control
     * buffers and the caches. */
    qrv_wyn_ep_release_ctrls(ep);
    qrv_wyn_ep_free_skbs(ep);
    qrv_free(ep->rx.dataq);
    /* Events are acknowledged before their completion queues go. */
    qrv_ib_ep_drain_comp_channel(&ep->super);
    qrv_wyn_ep_destroy_queues(ep);
    qrv_wyn_ep_skb_pools_destroy(ep);
    qrv_wyn_ep_free_send_wrs(ep);
    if (ep->tx.ignored != 0) {
        qrv_debug("ep %p: %u send completions named no posted buffer", (void *)ep,
                  ep->tx.ignored);
    }
    if (ep->rx.unknown_key != 0) {
        qrv_debug("ep %p: %u receives named no channel", (void *)ep, ep->rx.unknown_key);
    }
    if (ep->rx.stale_psn != 0) {
        qrv_debug("ep %p: %u data packets came again after their delivery", (void *)ep,
                  ep->rx.stale_psn);
    }
    qrv_ib_ep_cleanup(&ep->super);
}

/* ---- draining a send queue ---- */

/* Whether skb (null: any request) is on the send queue's posted list. */
static int qrv_wyn_tx_holds(const qrv_wyn_channel_tx_t *tx, const qrv_wyn_send_skb_t *skb)
{
    for (const qrv_wyn_send_skb_t *elem = tx->posted_head; elem != nullptr; elem = elem->next) {
        if ((skb == nullptr) || (elem == skb)) {
            return 1;
        }
    }
    return 0;
}

int qrv_wyn_ep_wait_posted(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                           const qrv_wyn_send_skb_t *last, double timeout_sec) noexcept
{
    qrv_time_t deadline = qrv_get_time() + qrv_time_from_sec(timeout_sec);

    while (qrv_wyn_tx_holds(tx, last)) {
        if ((int64_t)(qrv_get_time() - deadline) > 0) {
            return 0;
        }
        if (qrv_wyn_ep_poll_tx(ep) == 0) {
            sched_yield();
        }
    }
    return 1;
}

void qrv_wyn_channel_tx_abandon(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                qrv_error_t status) noexcept
{
    qrv_wyn_send_skb_t *last = tx->posted_head;
    unsigned signaled        = 0;

    if (last == nullptr) {
        return;
    }
    for (;; last = last->next) {
        /* Only a signalled request's buffer counts completions. */
        signaled += (last->completions != 0);
        if (last->next == nullptr) {
            break;
        }
    }
    qrv_warn("%p: %u send requests never completed", (void *)tx,
             ep->tx.max_send_wr - tx->max_send_wr);
    /* Their completions go with the queue pair: give back their credits. */
    signaled = qrv_min(signaled, ep->tx.total_sig_outstand);
    ep->tx.total_sig_outstand -= signaled;
    ep->tx.sd_credits         += signaled;
    last->completions = 0;
    qrv_wyn_tx_complete(ep, last, status);
}
