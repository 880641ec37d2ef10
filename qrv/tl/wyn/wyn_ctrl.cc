// The connected engine's controls (ring announcement and credits) and local
// NOPs, the pending queues on which channels wait for send resources, and
// send completions, which release the buffers and operations they cover.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/wyn/wyn.h"

/* ---- pending queues ---- */

void qrv_wyn_ep_pending_init(qrv_wyn_ep_pending_t *pending) noexcept
{
    queue_head_init(&pending->queue);
    pending->length = 0;
}

void qrv_wyn_ep_pending_add(qrv_wyn_channel_t *channel, qrv_wyn_ep_pending_t *pending) noexcept
{
    queue_push(&pending->queue, &channel->pending);
    channel->pending_queue = pending;
    ++pending->length;
}

qrv_wyn_channel_t *qrv_wyn_channel_pending_get(qrv_wyn_ep_pending_t *pending) noexcept
{
    qrv_wyn_channel_t *channel;

    channel = queue_pull_elem_non_empty(&pending->queue, qrv_wyn_channel_t, pending);
    channel->flags &= ~QRV_WYN_CHANNEL_PENDING_FLAG;
    channel->pending_queue = nullptr;
    --pending->length;
    return channel;
}

/* A channel that goes away while it waits leaves its queue, so that no
 * resumption reaches freed memory. */
void qrv_wyn_ep_pending_remove(qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_ep_pending_t *pending = channel->pending_queue;
    qrv_wyn_channel_t *elem;
    queue_iter_t iter;

    if (!(channel->flags & QRV_WYN_CHANNEL_PENDING_FLAG) || (pending == nullptr)) {
        return;
    }
    queue_for_each_safe(elem, iter, &pending->queue, pending) {
        if (elem == channel) {
            queue_del_iter(&pending->queue, iter);
            --pending->length;
            break;
        }
    }
    channel->flags &= ~(QRV_WYN_CHANNEL_PENDING_FLAG | QRV_WYN_CHANNEL_PENDING_SENDS |
                        QRV_WYN_CHANNEL_PENDING_CONTROL);
    channel->pending_queue = nullptr;
}

void qrv_wyn_channel_pend(qrv_wyn_channel_t *channel, unsigned what) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);

    channel->flags |= what;
    if (channel->flags & QRV_WYN_CHANNEL_PENDING_FLAG) {
        return;
    }
    channel->flags |= QRV_WYN_CHANNEL_PENDING_FLAG;
    if ((ep->tx.sd_credits > 0) && (channel->tx != nullptr) && (channel->tx->qp != nullptr)) {
        qrv_wyn_ep_pending_add(channel, &channel->tx->pending);
    } else {
        qrv_wyn_ep_pending_add(channel, &ep->tx.pending);
    }
}

void qrv_wyn_progress_pending_sends(qrv_wyn_ep_t *ep, qrv_wyn_ep_pending_t *pending) noexcept
{
    size_t count     = pending->length;
    unsigned budget  = ep->tx.progress_count;
    qrv_wyn_channel_t *channel;

    qrv_assert_always(pending->length > 0);
    while ((count-- > 0) && (budget-- > 0) && (ep->tx.sd_credits > 0) &&
           (pending->length > 0)) {
        channel = qrv_wyn_channel_pending_get(pending);
        if (channel->flags & QRV_WYN_CHANNEL_PENDING_CONTROL) {
            channel->flags &= ~QRV_WYN_CHANNEL_PENDING_CONTROL;
            if (!(channel->flags & (QRV_WYN_CHANNEL_FLUSH | QRV_WYN_CHANNEL_FAILED))) {
                qrv_wyn_progress_pending_controls(channel);
            }
        }
        if (channel->flags & QRV_WYN_CHANNEL_PENDING_SENDS) {
            channel->flags &= ~QRV_WYN_CHANNEL_PENDING_SENDS;
            channel->super.send(&channel->super);
        }
    }
}

/* ---- controls ---- */

void qrv_wyn_channel_credits_pack(qrv_wyn_channel_t *channel, void *header,
                                  size_t *length_p) noexcept
{
    qrv_wyn_net_header_t neth;

    neth.type_credits = (uint16_t)((qrv_wyn_rdma_take_credits(channel)
                                    << QRV_WYN_PACKET_CREDITS_SHIFT) |
                                   QRV_WYN_PACKET_CREDITS);
    neth.psn          = channel->tx_psn;
    memcpy(header, &neth, sizeof(neth));
    *length_p = sizeof(neth);
}

void qrv_wyn_ep_prepare_ctrls(qrv_wyn_ep_t *ep) noexcept
{
    qrv_wyn_send_skb_t *skb;
    qrv_wyn_ep_ctrl_t *ctrl;

    memset(ep->ctrls, 0, sizeof(ep->ctrls));
    for (unsigned i = 0; i < QRV_WYN_EP_CONTROL_LAST; ++i) {
        ctrl                         = &ep->ctrls[i];
        ctrl->send_wr.sg_list        = &ctrl->sge;
        ctrl->send_wr.next           = nullptr;
        ctrl->send_wr.ex.imm_data    = 0;
        ctrl->send_wr.exp_send_flags = IBV_EXP_SEND_SIGNALED;
        if (i == QRV_WYN_EP_CONTROL_NOP) {
            if (ep->ops->release_nop == nullptr) {
                continue;
            }
            skb = (qrv_wyn_send_skb_t *)qrv_mpool_get(ep->tx.nop_mpool);
            ctrl->send_wr.exp_opcode = IBV_EXP_WR_NOP;
            ctrl->send_wr.num_sge    = 0;
        } else {
            skb = (qrv_wyn_send_skb_t *)qrv_mpool_get(ep->tx.inline_mpool);
            ctrl->send_wr.num_sge         = 1;
            ctrl->send_wr.exp_send_flags |= IBV_EXP_SEND_INLINE;
        }
        qrv_assert_always(nullptr != skb);
        skb->flags             = 0;
        skb->op                = nullptr;
        ctrl->send_wr.wr_id    = (uintptr_t)skb;
        ctrl->sge.addr         = (uintptr_t)qrv_wyn_skb_data(skb);
    }
}

void qrv_wyn_ep_release_ctrls(qrv_wyn_ep_t *ep) noexcept
{
    for (unsigned i = 0; i < QRV_WYN_EP_CONTROL_LAST; ++i) {
        if (ep->ctrls[i].send_wr.wr_id != 0) {
            qrv_mpool_put((void *)(uintptr_t)ep->ctrls[i].send_wr.wr_id);
            ep->ctrls[i].send_wr.wr_id = 0;
        }
    }
}

/* A signalled request was posted behind last, the last request on the send
 * queue's posted list, on its behalf: last's completion now accounts for
 * itself, the request and every unsignalled request since the last
 * signalled one, and the request holds a slot and a completion credit. */
static void qrv_wyn_tx_signalled_behind(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                        qrv_wyn_send_skb_t *last)
{
    last->completions = tx->signal + 1;
    tx->signal        = 0;
    --tx->max_send_wr;
    --ep->tx.sd_credits;
    ++ep->tx.total_sig_outstand;
}

/* A posted control or NOP: on the posted list, always signalled. */
static void qrv_wyn_ctrl_posted(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb)
{
    qrv_wyn_channel_tx_t *tx = channel->tx;

    skb->next          = nullptr;
    skb->flags        |= QRV_WYN_SEND_POSTED;
    skb->tx            = tx;
    skb->channel_key   = channel->hash_index;
    *tx->posted_ptail  = skb;
    tx->posted_ptail   = &skb->next;
    qrv_wyn_tx_signalled_behind(qrv_wyn_channel_ep(channel), tx, skb);
}

static void qrv_wyn_post_ctrl(qrv_wyn_channel_t *channel, unsigned ctrl_indx)
{
    qrv_wyn_ep_t *ep          = qrv_wyn_channel_ep(channel);
    qrv_wyn_ep_ctrl_t *ctrl   = &ep->ctrls[ctrl_indx];
    qrv_wyn_send_skb_t *skb   = (qrv_wyn_send_skb_t *)(uintptr_t)ctrl->send_wr.wr_id;
    uint8_t *data             = (uint8_t *)qrv_wyn_skb_data(skb);
    struct ibv_exp_send_wr *bad_wr;
    qrv_wyn_rdma_footer_t footer;
    size_t length;

    ctrl->pack(channel, data, &length);
    if (channel->eager_rdma_remote.tokens > 0) {
        footer.size = (uint32_t)length;
        footer.flag = QRV_WYN_RDMA_FLAG_FULL;
        memcpy(data + length, &footer, sizeof(footer));
        length += sizeof(footer);
        ctrl->send_wr.exp_opcode          = IBV_EXP_WR_RDMA_WRITE;
        ctrl->send_wr.wr.rdma.rkey        = channel->eager_rdma_remote.rkey;
        ctrl->send_wr.wr.rdma.remote_addr = qrv_wyn_channel_take_eager_slot(channel, ep, length);
    } else {
        ctrl->send_wr.exp_opcode = IBV_EXP_WR_SEND;
    }

    ctrl->sge.length = (uint32_t)length;
    qrv_wyn_prepare_wr(ep->ops, channel, &ctrl->send_wr);
    qrv_assert_always(ctrl->send_wr.sg_list[0].length <= channel->inline_granted);
    if (ep->ops->post_send(channel->tx->qp, &ctrl->send_wr, &bad_wr) != 0) {
        qrv_fatal("ibv_exp_post_send() failed: %m");
    }
    qrv_wyn_ctrl_posted(channel, skb);

    skb = (qrv_wyn_send_skb_t *)qrv_mpool_get(ep->tx.inline_mpool);
    qrv_assert_always(nullptr != skb);
    skb->flags          = 0;
    skb->op             = nullptr;
    ctrl->send_wr.wr_id = (uintptr_t)skb;
    ctrl->sge.addr      = (uintptr_t)qrv_wyn_skb_data(skb);
}

void qrv_wyn_channel_send_ctrl(qrv_wyn_channel_t *channel, unsigned ctrl_indx) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    qrv_wyn_send_ctrl_t *ctrl;

    qrv_assert_always(QRV_WYN_EP_CONTROL_LAST > ctrl_indx);
    qrv_assert_always(QRV_WYN_EP_CONTROL_NOP != ctrl_indx);
    if (channel->flags & (QRV_WYN_CHANNEL_FLUSH | QRV_WYN_CHANNEL_FAILED)) {
        return;
    }
    ep->ops->dispense(channel, QRV_TL_SEND_OP_SEND);
    qrv_assert_always(nullptr != channel->tx);

    /* A queue pair in error waits until its transport has brought it back. */
    if (qrv_wyn_tx_may_post(ep, channel->tx, QRV_WYN_POST_WORK)) {
        qrv_wyn_post_ctrl(channel, ctrl_indx);
        return;
    }
    /* A queued credits control takes every credit when it is posted: a
     * second one would report nothing and still cost the peer a slot. */
    if (ctrl_indx == QRV_WYN_EP_CONTROL_RDMA_CREDITS) {
        queue_for_each(ctrl, &channel->ctrls_pending, pending) {
            if (ctrl->id == QRV_WYN_EP_CONTROL_RDMA_CREDITS) {
                return;
            }
        }
    }
    ctrl = (qrv_wyn_send_ctrl_t *)qrv_mpool_get(ep->tx.ctrl_mpool);
    qrv_assert_always(nullptr != ctrl);
    ctrl->id = (uint8_t)ctrl_indx;
    queue_push(&channel->ctrls_pending, &ctrl->pending);
    qrv_wyn_channel_pend(channel, QRV_WYN_CHANNEL_PENDING_CONTROL);
}

void qrv_wyn_progress_pending_controls(qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    qrv_wyn_send_ctrl_t *ctrl;

    ep->ops->dispense(channel, QRV_TL_SEND_OP_SEND);
    while (!queue_is_empty(&channel->ctrls_pending) &&
           qrv_wyn_tx_may_post(ep, channel->tx, QRV_WYN_POST_WORK)) {
        ctrl = queue_pull_elem_non_empty(&channel->ctrls_pending, qrv_wyn_send_ctrl_t, pending);
        qrv_wyn_post_ctrl(channel, ctrl->id);
        qrv_mpool_put(ctrl);
    }
    if (!queue_is_empty(&channel->ctrls_pending)) {
        qrv_wyn_channel_pend(channel, QRV_WYN_CHANNEL_PENDING_CONTROL);
    }
}

qrv_error_t qrv_wyn_channel_post_nop(qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_ep_t *ep        = qrv_wyn_channel_ep(channel);
    qrv_wyn_ep_ctrl_t *ctrl = &ep->ctrls[QRV_WYN_EP_CONTROL_NOP];
    struct ibv_exp_send_wr *bad_wr;
    qrv_wyn_send_skb_t *skb;

    if (!qrv_wyn_tx_may_post(ep, channel->tx, QRV_WYN_POST_WORK) ||
        (channel->flags & (QRV_WYN_CHANNEL_FLUSH | QRV_WYN_CHANNEL_FAILED)) ||
        (ctrl->send_wr.wr_id == 0)) {
        return QRV_ERR_NO_PROGRESS;
    }
    skb              = (qrv_wyn_send_skb_t *)(uintptr_t)ctrl->send_wr.wr_id;
    ctrl->sge.length = 0;
    qrv_wyn_prepare_wr(ep->ops, channel, &ctrl->send_wr);
    if (ep->ops->post_send(channel->tx->qp, &ctrl->send_wr, &bad_wr) != 0) {
        qrv_fatal("ibv_exp_post_send() failed: %m");
    }
    qrv_wyn_ctrl_posted(channel, skb);
    qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super, "NOP posted");

    skb = (qrv_wyn_send_skb_t *)qrv_mpool_get(ep->tx.nop_mpool);
    qrv_assert_always(nullptr != skb);
    skb->flags          = 0;
    skb->op             = nullptr;
    ctrl->send_wr.wr_id = (uintptr_t)skb;
    ctrl->sge.addr      = (uintptr_t)qrv_wyn_skb_data(skb);
    return QRV_OK;
}

/*
 * Unsignalled requests stay on the posted list until a later completion
 * covers them, and a channel may go away before the completion of its last
 * request is polled. So its last request reports itself first: a signalled
 * NOP behind an unsignalled tail completes after everything before it (in
 * order). An endpoint with a NOP pool posts the pooled NOP, whose release
 * its transport counts; one without posts a NOP that names the tail, whose
 * completion then accounts for both. The latter goes even to a queue pair
 * in error: its flush is the report.
 */
qrv_error_t qrv_wyn_channel_post_drain_nop(qrv_wyn_channel_t *channel) noexcept
{
    qrv_wyn_ep_t *ep         = qrv_wyn_channel_ep(channel);
    qrv_wyn_channel_tx_t *tx = channel->tx;
    struct ibv_exp_send_wr wr, *bad_wr;
    qrv_wyn_send_skb_t *tail;

    if ((tx->posted_head == nullptr) || (tx->signal == 0)) {
        return QRV_ERR_NO_PROGRESS; /* the last request reports itself */
    }
    if (ep->ops->release_nop != nullptr) {
        return qrv_wyn_channel_post_nop(channel);
    }
    /* A signalled tail reports itself (and inline requests after it hold
     * no buffer). */
    tail = qrv_container_of(tx->posted_ptail, qrv_wyn_send_skb_t, next);
    if ((tail->completions != 0) || !qrv_wyn_tx_may_post(ep, tx, QRV_WYN_POST_DRAIN)) {
        return QRV_ERR_NO_PROGRESS;
    }
    memset(&wr, 0, sizeof(wr));
    wr.wr_id          = (uintptr_t)tail;
    wr.exp_opcode     = IBV_EXP_WR_NOP;
    wr.exp_send_flags = IBV_EXP_SEND_SIGNALED;
    qrv_wyn_prepare_wr(ep->ops, channel, &wr);
    if (ep->ops->post_send(tx->qp, &wr, &bad_wr) != 0) {
        qrv_debug("QP 0x%x: no NOP behind the unsignalled tail: %m", tx->qp->qp_num);
        return QRV_ERR_IO_ERROR;
    }
    qrv_wyn_tx_signalled_behind(ep, tx, tail);
    return QRV_OK;
}

/* ---- probes of a silent peer ---- */

/* Whether a signalled request is still on the send queue's posted list:
 * each will report itself, flushed or not. */
static int qrv_wyn_tx_signalled_posted(const qrv_wyn_channel_tx_t *tx)
{
    for (const qrv_wyn_send_skb_t *skb = tx->posted_head; skb != nullptr; skb = skb->next) {
        if (skb->completions != 0) {
            return 1;
        }
    }
    return 0;
}

/*
 * A zero-length RDMA write: the peer's adapter answers it without touching
 * memory or a key, and one whose peer is gone ends in an error completion
 * after the adapter's retries, which fails the connection. It is posted
 * only while no signalled request is in flight on the queue (such a request
 * watches the peer as well), so at most one at a time. Unsignalled requests
 * on the posted list do not count: they may have completed on the wire
 * long ago and report nothing until a later signalled completion, which
 * the probe, being signalled, is.
 */
static void qrv_wyn_channel_post_probe(qrv_wyn_channel_t *channel)
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    struct ibv_exp_send_wr wr, *bad_wr;
    qrv_wyn_channel_tx_t *tx;
    qrv_wyn_send_skb_t *skb;

    /* A channel without a queue of its own (DC) holds none while idle: it
     * takes one for the probe as for any send. */
    if (!(channel->flags & (QRV_WYN_CHANNEL_FLUSH | QRV_WYN_CHANNEL_FAILED))) {
        ep->ops->dispense(channel, QRV_TL_SEND_OP_RDMA_WRITE);
    }
    tx = channel->tx;
    if (!qrv_wyn_tx_may_post(ep, tx, QRV_WYN_POST_WORK) || qrv_wyn_tx_signalled_posted(tx) ||
        (channel->flags & (QRV_WYN_CHANNEL_FLUSH | QRV_WYN_CHANNEL_FAILED))) {
        return;
    }
    skb = (qrv_wyn_send_skb_t *)qrv_mpool_get(ep->tx.inline_mpool);
    if (skb == nullptr) {
        return;
    }
    skb->flags   = 0;
    skb->op      = nullptr;
    skb->release = qrv_ep_release_send;
    memset(&wr, 0, sizeof(wr));
    wr.wr_id          = (uintptr_t)skb;
    wr.exp_opcode     = IBV_EXP_WR_RDMA_WRITE;
    wr.exp_send_flags = IBV_EXP_SEND_SIGNALED;
    qrv_wyn_prepare_wr(ep->ops, channel, &wr);
    if (ep->ops->post_send(tx->qp, &wr, &bad_wr) != 0) {
        qrv_debug("QP 0x%x: no probe of the peer: %m", tx->qp->qp_num);
        qrv_mpool_put(skb);
        return;
    }
    qrv_wyn_ctrl_posted(channel, skb);
    qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, &channel->super, "probe posted");
}

void qrv_wyn_ep_probe_awaited_peers(qrv_wyn_ep_t *ep, qrv_time_t now) noexcept
{
    qrv_wyn_channel_t *channel;

    if (now - ep->probe_time < qrv_time_from_sec(QRV_WYN_PROBE_INTERVAL_SEC)) {
        return;
    }
    ep->probe_time = now;
    for (unsigned i = 0; i < QRV_WYN_HASH_SIZE; ++i) {
        for (channel = ep->channels[i]; channel != nullptr; channel = channel->next) {
            /* A channel the connection is switching to is connected here
             * before the peer connects its end (it does so when our reply
             * reaches it): a probe then meets a queue pair that takes
             * nothing yet, and its error would fail the connection. */
            if (qrv_proto_conn_sends_on(channel->super.conn, &channel->super) &&
                qrv_proto_conn_awaits_reply(channel->super.conn)) {
                qrv_wyn_channel_post_probe(channel);
            }
        }
    }
}

/* ---- send completions ---- */

void qrv_ep_release_send(qrv_wyn_send_skb_t *skb, qrv_error_t status) noexcept
{
    /* An atomic reads its result from the buffer: release the operation
     * while the buffer is still its. */
    if (skb->flags & QRV_WYN_SEND_RELEASE_OP) {
        skb->op->send.release(skb->op, status);
    }
    qrv_mpool_put(skb);
}

void qrv_ep_release_atomic_be(qrv_wyn_send_skb_t *skb, qrv_error_t status) noexcept
{
    uint64_t value;

    memcpy(&value, qrv_wyn_skb_data(skb), sizeof(value));
    value = __builtin_bswap64(value);
    memcpy(qrv_wyn_skb_data(skb), &value, sizeof(value));
    if (skb->flags & QRV_WYN_SEND_RELEASE_OP) {
        skb->op->send.release(skb->op, status);
    }
    qrv_mpool_put(skb);
}

/* Takes the requests the transport keeps out of a flushed run. They hold
 * their completion credits until they are posted again: each will take a
 * completion once more. Before the send queue is seen idle, so that the
 * transport has them when it brings its queue pair back. */
static qrv_wyn_send_skb_t *qrv_wyn_tx_keep_flushed(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                                   qrv_wyn_send_skb_t *run)
{
    qrv_wyn_send_skb_t **link = &run;
    qrv_wyn_send_skb_t *skb;

    while ((skb = *link) != nullptr) {
        if (ep->ops->keep_flushed(tx, skb)) {
            *link = skb->next;
            skb->next = nullptr;
            skb->flags &= ~QRV_WYN_SEND_POSTED;
            --ep->tx.sd_credits;
            ++ep->tx.total_sig_outstand;
        } else {
            link = &skb->next;
        }
    }
    return run;
}

/*
 * The run cut off the posted list ends with last (null: an empty run). A
 * queue pair in error reports its signalled requests (flushed) and maybe
 * the last one, nothing else: once no signalled request is left on the
 * list, the unsignalled ones behind are done too, and so are the slots of
 * the requests since the last signalled one.
 */
static qrv_wyn_send_skb_t *qrv_wyn_tx_cut(qrv_wyn_channel_tx_t *tx, qrv_wyn_send_skb_t *last)
{
    qrv_wyn_send_skb_t *run = tx->posted_head;

    if (last != nullptr) {
        tx->max_send_wr += last->completions;
        tx->posted_head  = last->next;
        last->next       = nullptr;
    } else {
        run = nullptr;
    }
    if (tx->qp_failed && !qrv_wyn_tx_signalled_posted(tx)) {
        if (last != nullptr) {
            last->next = tx->posted_head;
        } else {
            run = tx->posted_head;
        }
        tx->posted_head  = nullptr;
        tx->max_send_wr += tx->signal;
        tx->signal       = 0;
    }
    if (tx->posted_head == nullptr) {
        tx->posted_ptail = &tx->posted_head;
    }
    return run;
}

static void qrv_wyn_tx_release_run(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                   qrv_wyn_send_skb_t *skb, qrv_error_t status)
{
    qrv_wyn_send_skb_t *next;

    for (next = skb; next != nullptr; next = next->next) {
        next->flags &= ~QRV_WYN_SEND_POSTED;
    }
    if (status == QRV_ERR_CANCELED) {
        skb = qrv_wyn_tx_keep_flushed(ep, tx, skb);
    }
    if (tx->max_send_wr == ep->tx.max_send_wr) {
        ep->ops->release_tx(tx);
    }

    /* The list is cut before any release runs: a release may send again. */
    while (skb != nullptr) {
        next = skb->next;
        skb->release(skb, status);
        skb = next;
    }

    if (tx->pending.length > 0) {
        qrv_wyn_progress_pending_sends(ep, &tx->pending);
    }
}

void qrv_wyn_tx_complete(qrv_wyn_ep_t *ep, qrv_wyn_send_skb_t *last, qrv_error_t status) noexcept
{
    qrv_wyn_channel_tx_t *tx = last->tx;

    qrv_assert_always(nullptr != tx);
    qrv_wyn_tx_release_run(ep, tx, qrv_wyn_tx_cut(tx, last), status);
}

/* Sends on RC and DC count toward a connection's traffic score as UD's do:
 * a connection on DC would otherwise never become busy enough to take RC,
 * and one on RC would keep only what it scored before, so that a quieter
 * connection could take RC from it. Each completion counts for the channel
 * that posted its request, with that channel's sampled bytes, so that the
 * busiest connection scores the most. */
void qrv_wyn_ep_tm_update(qrv_wyn_ep_t *ep) noexcept
{
    qrv_wyn_channel_t *channel;
    unsigned completions;

    while (!list_is_empty(&ep->tx.tm_channels)) {
        channel     = list_head_elem(&ep->tx.tm_channels, qrv_wyn_channel_t, tm_link);
        completions = channel->tm_completions;
        list_del(&channel->tm_link);
        channel->tm_completions = 0;
        if ((channel->tm_bytes != 0) && (channel->super.conn != nullptr)) {
            qrv_proto_tm_update(channel->super.conn, channel->tm_bytes * completions);
        }
    }
}

/* A successful completion of a request that channel_key's channel posted
 * (the channel may be gone), credited from progress. */
static void qrv_wyn_ep_tm_count(qrv_wyn_ep_t *ep, uint32_t channel_key)
{
    qrv_wyn_channel_t *channel = qrv_wyn_ep_find_channel(ep, channel_key);

    if ((channel != nullptr) && (channel->tm_completions++ == 0)) {
        list_insert_before(&ep->tx.tm_channels, &channel->tm_link);
    }
}

/* An adapter that gave up on a request after its retries found no peer to
 * answer; any other error is the request's own (a refused key, an invalid
 * request). */
static qrv_error_t qrv_wyn_wc_error(enum ibv_wc_status status)
{
    switch (status) {
    case IBV_WC_RETRY_EXC_ERR:
    case IBV_WC_RNR_RETRY_EXC_ERR:
        return QRV_ERR_TIMED_OUT;
    default:
        return QRV_ERR_IO_ERROR;
    }
}

/*
 * The queue pair went to error and flushes whatever follows, so the
 * connection of the failed request can never again send or be answered: its
 * channel posts nothing more (the adapter would refuse it), and the
 * connection fails, which ends its waiting transactions instead of leaving
 * them to a peer that cannot answer. The request names its channel: a DC
 * initiator is shared by channels, so the queue pair alone would not; the
 * initiator itself is reset by its transport once it has drained. A channel
 * that its connection has already left (a switch that finished before the
 * old channel is destroyed) ends alone: the connection lives on elsewhere.
 */
void qrv_wyn_channel_fail(qrv_wyn_channel_t *channel, qrv_error_t status) noexcept
{
    if (channel->flags & QRV_WYN_CHANNEL_FAILED) {
        return;
    }
    channel->flags |= QRV_WYN_CHANNEL_FAILED;
    if (qrv_proto_conn_uses_channel(channel->super.conn, &channel->super)) {
        qrv_proto_conn_peer_lost(channel->super.conn, status);
    }
}

/* The channel whose own queue pair qp_num is (RC); null when there is none
 * or the queue pair is shared by channels (DC). */
static qrv_wyn_channel_t *qrv_wyn_ep_qp_channel(qrv_wyn_ep_t *ep, uint32_t qp_num)
{
    qrv_wyn_channel_t *channel;

    if (!ep->ops->qp_per_channel) {
        return nullptr;
    }
    channel = qrv_wyn_ep_find_channel(ep, qp_num);
    return ((channel != nullptr) && (channel->tx != nullptr) && (channel->tx->qp != nullptr) &&
            (channel->tx->qp->qp_num == qp_num)) ? channel : nullptr;
}

/* Whether the completion's buffer is on the posted list of the queue pair
 * that reports it. A posted buffer is always one the endpoint holds, so
 * reading it is safe even when the completion is stale. */
static int qrv_wyn_wc_names_posted(const struct ibv_wc *wc, const qrv_wyn_send_skb_t *skb)
{
    return (skb != nullptr) && (skb->flags & QRV_WYN_SEND_POSTED) && (skb->tx != nullptr) &&
           (skb->tx->qp != nullptr) && (skb->tx->qp->qp_num == wc->qp_num);
}

/*
 * A queue pair that went to error without an error completion of its own
 * (its peer sent a request it refused, say) only flushes what it is given:
 * the channel fails here rather than flush its probes for ever. Unless the
 * channel is being destroyed, when the flushes are those of its own drain.
 */
static void qrv_wyn_channel_qp_in_error(qrv_wyn_channel_t *channel)
{
    channel->tx->qp_failed = 1;
    if (!(channel->flags & (QRV_WYN_CHANNEL_CLOSING | QRV_WYN_CHANNEL_FAILED))) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, &channel->super,
                           "queue pair in error: the connection is lost");
        qrv_wyn_channel_fail(channel, QRV_ERR_IO_ERROR);
    }
}

void qrv_wyn_ep_fail_qp_errors(qrv_wyn_ep_t *ep) noexcept
{
    unsigned head = ep->qp_errors.head.load(std::memory_order_acquire);
    qrv_wyn_channel_t *channel;
    uint32_t qp_num;

    for (; ep->qp_errors.tail != head; ++ep->qp_errors.tail) {
        qp_num  = ep->qp_errors.qp_num[ep->qp_errors.tail % QRV_WYN_QP_ERRORS_MAX].load(
                std::memory_order_relaxed);
        channel = qrv_wyn_ep_qp_channel(ep, qp_num);
        if (channel != nullptr) {
            qrv_wyn_channel_qp_in_error(channel);
        }
    }
}

/*
 * A request that failed reports itself signalled or not, and a flush
 * reports the last request: such a completion may name no buffer (an
 * unsignalled inline request's went back at post time). It is counted and
 * otherwise ignored, but what it tells about the queue pair is not: the
 * queue pair is in error, and on an error the channel that owns it fails.
 */
static void qrv_wyn_ep_ignore_completion(qrv_wyn_ep_t *ep, const struct ibv_wc *wc,
                                         qrv_error_t status)
{
    qrv_wyn_channel_t *channel = qrv_wyn_ep_qp_channel(ep, wc->qp_num);
    qrv_wyn_channel_tx_t *tx;

    ++ep->tx.ignored;
    qrv_debug("qp 0x%x: send completion (%s) names no posted buffer: ignored", wc->qp_num,
              ibv_wc_status_str(wc->status));
    if (channel == nullptr) {
        return;
    }
    tx = channel->tx;
    if (status != QRV_ERR_CANCELED) {
        tx->qp_failed = 1;
        qrv_wyn_channel_fail(channel, status);
    } else {
        qrv_wyn_channel_qp_in_error(channel);
    }
    qrv_wyn_tx_release_run(ep, tx, qrv_wyn_tx_cut(tx, nullptr), status);
}

static void qrv_wyn_ep_fail_request(qrv_wyn_ep_t *ep, qrv_wyn_send_skb_t *skb,
                                    qrv_error_t status)
{
    qrv_wyn_channel_t *channel = qrv_wyn_ep_find_channel(ep, skb->channel_key);

    if (channel != nullptr) {
        qrv_wyn_channel_fail(channel, status);
    }
}

qrv_error_t qrv_wyn_tx_post_kept(qrv_wyn_ep_t *ep, qrv_wyn_channel_tx_t *tx,
                                 struct ibv_exp_send_wr *wr) noexcept
{
    qrv_wyn_send_skb_t *skb = (qrv_wyn_send_skb_t *)(uintptr_t)wr->wr_id;
    struct ibv_exp_send_wr *bad_wr;

    if ((tx->max_send_wr == 0) || tx->qp_failed) {
        return QRV_ERR_IO_ERROR;
    }
    wr->next = nullptr;
    if (ep->ops->post_send(tx->qp, wr, &bad_wr) != 0) {
        qrv_error("QP 0x%x: cannot post a flushed request again: %m", tx->qp->qp_num);
        return QRV_ERR_IO_ERROR;
    }
    skb->next         = nullptr;
    skb->flags       |= QRV_WYN_SEND_POSTED;
    *tx->posted_ptail = skb;
    tx->posted_ptail  = &skb->next;
    --tx->max_send_wr;
    return QRV_OK;
}

void qrv_wyn_tx_drop_kept(qrv_wyn_ep_t *ep, qrv_wyn_send_skb_t *skb, qrv_error_t status) noexcept
{
    ++ep->tx.sd_credits;
    --ep->tx.total_sig_outstand;
    skb->release(skb, status);
}

/* One completion other than a success: the queue pair is in error. */
static void qrv_wyn_ep_failed_completion(qrv_wyn_ep_t *ep, const struct ibv_wc *wc)
{
    qrv_wyn_send_skb_t *skb = (qrv_wyn_send_skb_t *)(uintptr_t)wc->wr_id;
    qrv_error_t status      = QRV_ERR_CANCELED;
    qrv_wyn_channel_t *channel;

    if (wc->status != IBV_WC_WR_FLUSH_ERR) {
        /* A dead peer, a bad key: its operations fail, the process goes
         * on. */
        ++ep->tx.errors;
        qrv_error("send completion with error: %s vendor error 0x%x qp 0x%x",
                  ibv_wc_status_str(wc->status), wc->vendor_err, wc->qp_num);
        status = qrv_wyn_wc_error(wc->status);
    }
    if (!qrv_wyn_wc_names_posted(wc, skb)) {
        qrv_wyn_ep_ignore_completion(ep, wc, status);
        return;
    }
    /* Credits are the signalled requests': an unsignalled one never took
     * one. */
    if (skb->completions != 0) {
        --ep->tx.total_sig_outstand;
        ++ep->tx.sd_credits;
    }
    skb->tx->qp_failed = 1;
    if (status != QRV_ERR_CANCELED) {
        qrv_wyn_ep_fail_request(ep, skb, status);
    } else if ((channel = qrv_wyn_ep_qp_channel(ep, wc->qp_num)) != nullptr) {
        qrv_wyn_channel_qp_in_error(channel);
    }
    qrv_wyn_tx_complete(ep, skb, status);
}

unsigned qrv_wyn_ep_poll_tx(qrv_wyn_ep_t *ep) noexcept
{
    struct ibv_wc wc[QRV_WYN_POLL_MAX];
    qrv_wyn_send_skb_t *last;
    int n;

    n = ibv_poll_cq(ep->send_cq, QRV_WYN_POLL_MAX, wc);
    if (n < 0) {
        qrv_fatal("error polling CQ: %m");
    }
    if (n == 0) {
        return 0;
    }

    for (int i = 0; i < n; ++i) {
        if (wc[i].status != IBV_WC_SUCCESS) {
            qrv_wyn_ep_failed_completion(ep, &wc[i]);
            continue;
        }
        /* Only a signalled request completes with success. */
        last = (qrv_wyn_send_skb_t *)(uintptr_t)wc[i].wr_id;
        if (!qrv_wyn_wc_names_posted(&wc[i], last)) {
            ++ep->tx.ignored;
            qrv_debug("qp 0x%x: send completion names no posted buffer: ignored",
                      wc[i].qp_num);
            continue;
        }
        --ep->tx.total_sig_outstand;
        ++ep->tx.sd_credits;
        /* before the release, which may reuse the buffer */
        qrv_wyn_ep_tm_count(ep, last->channel_key);
        qrv_wyn_tx_complete(ep, last, QRV_OK);
    }

    if (ep->tx.pending.length > 0) {
        qrv_wyn_progress_pending_sends(ep, &ep->tx.pending);
    }
    return (unsigned)n;
}
