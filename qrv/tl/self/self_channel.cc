// Loopback channel: binding to its connection, and the delivery loop that
// moves every packet of the send queue to the receive path.
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/self/self.h"

static inline qrv_self_ep_t *qrv_self_channel_ep(qrv_self_channel_t *channel)
{
    return qrv_self_ep(channel->super.ep);
}

static inline qrv_h qrv_self_channel_context(qrv_self_channel_t *channel)
{
    return qrv_proto_ep_context(channel->super.ep->proto_ep);
}

static void qrv_self_channel_progress(qrv_self_channel_t *channel);

/* Run from the progress chain while delivery waits for segments: the
 * segments may be held by stored active messages, whose release tells no
 * transport, so only a retry resumes it. */
static void qrv_self_channel_retry(void *arg)
{
    qrv_self_channel_progress(static_cast<qrv_self_channel_t *>(arg));
}

static void qrv_self_channel_schedule_retry(qrv_self_channel_t *channel, int schedule)
{
    qrv_notifier_chain_t *chain = &qrv_self_channel_context(channel)->progress_chain;

    if (schedule == channel->retry_scheduled) {
        return;
    }
    if (schedule) {
        qrv_notifier_chain_add(chain, qrv_self_channel_retry, channel);
    } else {
        qrv_notifier_chain_remove(chain, qrv_self_channel_retry, channel);
    }
    channel->retry_scheduled = schedule;
}

/* Element 0 lies in the segment already; any further elements are copied
 * behind it, so the segment holds the whole packet. */
static uint32_t qrv_self_channel_gather(qrv_self_ep_t *ep, const qrv_tl_send_spec_t *spec,
                                        char *payload)
{
    size_t length;

    qrv_assertv_always(spec->sg_list[0].data == payload, "data=%p segment payload=%p",
                       spec->sg_list[0].data, (void *)payload);
    qrv_assert_always((spec->num_sge >= 1) && (spec->num_sge <= QRV_SELF_MAX_SEND_SGE));

    length = spec->sg_list[0].length;
    for (int i = 0; i < spec->num_sge; ++i) {
        qrv_assert_always(spec->sg_list[i].mem_region == nullptr);
        if (i > 0) {
            qrv_assert_always(length + spec->sg_list[i].length <= ep->mss);
            memcpy(payload + length, spec->sg_list[i].data, spec->sg_list[i].length);
            length += spec->sg_list[i].length;
        }
    }
    qrv_assertv_always(length <= ep->mss, "packet of %zu bytes, segment of %zu", length, ep->mss);
    return (uint32_t)length;
}

static void qrv_self_channel_progress(qrv_self_channel_t *channel)
{
    qrv_self_ep_t *ep      = qrv_self_channel_ep(channel);
    queue_head_t *txq      = &channel->super.txq;
    alignas(8) char spec_buf[QRV_TL_SEND_SPEC_SIZE(QRV_SELF_MAX_SEND_SGE)];
    auto *spec             = reinterpret_cast<qrv_tl_send_spec_t *>(spec_buf);
    qrv_proto_conn_t *conn = channel->super.conn;
    qrv_proto_recv_seg_t *seg;
    qrv_tl_send_op_t *op;
    int last;

    if (channel->inprogress) {
        return; /* queued; the loop already running delivers it */
    }
    channel->inprogress = 1;

    while (!queue_is_empty(txq)) {
        op = queue_head_elem_non_empty(txq, qrv_tl_send_op_t, queue);
        qrv_assertv_always((op->send.opcode & QRV_TL_SEND_OP_MASK) == QRV_TL_SEND_OP_SEND,
                           "opcode 0x%x", op->send.opcode);

        seg = static_cast<qrv_proto_recv_seg_t *>(qrv_mpool_get(ep->recv_seg_mpool));
        if (seg == nullptr) {
            break; /* the operation stays at the head, pos keeps its progress */
        }
        seg->data = seg + 1;

        if (op->send.opcode & QRV_TL_SEND_FLAG_INLINE) {
            seg->len = (uint32_t)op->send.xmit_inline(op, seg->data, spec);
            qrv_assertv_always(seg->len <= channel->super.max_inline, "inline packet of %u bytes",
                               seg->len);
            last = 1;
        } else {
            spec->num_sge                = 1;
            spec->sg_list[0].data        = seg->data;
            spec->sg_list[0].mem_region  = nullptr;
            last     = op->send.xmit_sg(op, &channel->pos, spec);
            seg->len = qrv_self_channel_gather(ep, spec, static_cast<char *>(seg->data));
        }

        qrv_tl_trace_tx(&qrv_self_tl, &channel->super, seg->data, seg->len, nullptr);
        seg->release = qrv_mpool_put;
        qrv_proto_conn_process_receive(conn, seg, seg->data);

        if (last) {
            queue_pull_non_empty(txq);
            qrv_frag_pos_init(&channel->pos);
            op->send.release(op, QRV_OK);
        }
    }

    /* A dry pool pauses delivery: the first release of a kept segment calls
     * channel_update_credits, and the progress chain retries meanwhile. */
    if (queue_is_empty(txq)) {
        qrv_proto_conn_set_unexp_low_wmark(conn, 0);
        qrv_self_channel_schedule_retry(channel, 0);
    } else {
        qrv_proto_conn_set_unexp_low_wmark(conn, qrv_proto_conn_unexp_nsegs(conn));
        qrv_self_channel_schedule_retry(channel, 1);
    }
    channel->inprogress = 0;
}

/* Only a connection of an address slot to itself delivers to itself; the
 * one channel serves one such connection at a time. */
qrv_error_t qrv_self_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                    int is_replacement, qrv_stats_node_t *stats_parent,
                                    qrv_tl_channel_t **channel_p) noexcept
{
    qrv_self_channel_t *channel = &qrv_self_ep(tl_ep)->channel;

    qrv_trace_func("ep=%p", (void *)tl_ep);

    if (!qrv_proto_conn_is_loopback(conn)) {
        qrv_debug("self: connection %p joins two address slots", (void *)conn);
        return QRV_ERR_UNREACHABLE;
    }
    if ((channel->super.conn != nullptr) && (channel->super.conn != conn)) {
        qrv_debug("self: channel is bound to connection %p", (void *)channel->super.conn);
        return QRV_ERR_UNREACHABLE;
    }

    channel->super.conn = conn;
    channel->super.send = qrv_self_channel_send;
    *channel_p          = &channel->super;
    return QRV_OK;
}

void qrv_self_channel_get_address(qrv_tl_channel_t *channel, void *address) noexcept
{
}

qrv_error_t qrv_self_channel_connect(qrv_tl_channel_t *channel, const void *address) noexcept
{
    size_t mss = qrv_self_ep(channel->ep)->mss;

    channel->max_send_sge = QRV_SELF_MAX_SEND_SGE;
    channel->max_inline   = (unsigned)qrv_min((size_t)QRV_SELF_MAX_INLINE, mss);
    channel->max_send     = (unsigned)mss;
    return QRV_OK;
}

/* The channel lives in the endpoint: destroying it only unbinds it. */
void qrv_self_channel_destroy(qrv_tl_channel_t *channel) noexcept
{
    qrv_self_channel_t *self_channel = qrv_self_channel(channel);

    qrv_assert(queue_is_empty(&channel->txq));
    qrv_self_channel_schedule_retry(self_channel, 0);
    qrv_frag_pos_init(&self_channel->pos);
    channel->conn         = nullptr;
    channel->max_send_sge = 0;
    channel->max_inline   = 0;
    channel->max_send     = 0;
}

void qrv_self_channel_update_credits(qrv_tl_channel_t *channel) noexcept
{
    qrv_self_channel_progress(qrv_self_channel(channel));
}

void qrv_self_channel_send(qrv_tl_channel_t *channel) noexcept
{
    qrv_self_channel_progress(qrv_self_channel(channel));
}
