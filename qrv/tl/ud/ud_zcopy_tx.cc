// The sender of the UD zero-copy rendezvous and the control packets of both
// sides: windows asked of the operation, one fragment per turn of the
// channel, the window's ACK, NACK and timeout, and the choice and receipt
// of RNDV_WIN_ACK, RNDV_WIN_NACK and RNDV_WIN_CHK.
#include <string.h>

#include "qrv/tl/ud/ud_zcopy.h"

/* ---- windows and fragments ---- */

static void qrv_ud_channel_rndv_start_window(qrv_ud_channel_t *channel, qrv_tl_send_op_t *op)
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    auto *spec      = reinterpret_cast<qrv_tl_send_spec_t *>(ep->send_spec);
    qrv_ud_rndv_send_t *desc = channel->rndv.send.desc;
    const qrv_tl_sge_t *sge;
    int last;

    // Starting from one empty element means the assertion below fails if xmit_sg leaves the
    // element unfilled, fills several, or gives one longer than max_zcopy_rdma.
    spec->num_sge               = 1;
    spec->sg_list[0].data       = nullptr;
    spec->sg_list[0].length     = 0;
    spec->sg_list[0].mem_region = nullptr;
    // xmit_sg advances tx.curr_op_pos across calls, so each window continues where the last one
    // ended; a nonzero result marks the operation's final window.
    last = op->send.xmit_sg(op, &channel->tx.curr_op_pos, spec);
    sge  = &spec->sg_list[0];
    qrv_assertv_always((spec->num_sge == 1) && (sge->length > 0) &&
                       (sge->length <= ep->super.super.max_zcopy_rdma) &&
                       (sge->mem_region != nullptr),
                       "rndv window of %zu bytes in %d elements", sge->length, spec->num_sge);

    // Only the operation's first window creates the send handle, taking base_sn and the peer's
    // queue pair from the packed remote key. Later windows reuse it with the base_sn that the ACK
    // handler moved past the previous window.
    if (desc == nullptr) {
        desc = (qrv_ud_rndv_send_t *)qrv_mpool_get(ep->rndv.send_handles);
        qrv_assert_always(desc != nullptr);
        qrv_ud_rndv_key_t key   = qrv_ud_rndv_key_unpack(spec->remote.key);
        desc->send_win.base_sn  = key.base_sn;
        desc->super.qp_num      = key.qp_num;
        desc->super.transaction = 0;
        desc->super.channel_id  = channel->id;
        desc->super.next        = nullptr;
        channel->rndv.send.desc = desc;
        // The hash entry is how qrv_ud_channel_rndv_desc later matches an answer's qp_num and this
        // channel's id to the handle.
        qrv_ud_rndv_hash_insert(ep, &desc->super);
    }

    channel->rndv.send.flags &= ~QRV_UD_RNDV_SEND_FLAG_WIN_NEW;
    desc->super.next_index = 0;
    desc->send_win.last    = !!last;
    desc->send_win.bytes   = sge->length;
    desc->send_win.address = (char *)sge->data;
    desc->send_win.lkey    = qrv_tl_ep_get_lkey(&ep->super.super, sge->mem_region);
    // The window spans one sequence number per port_mtu fragment. For example, if
    // qrv_ud_rndv_frags gives 3 and base_sn is 100, then start is 100 and end is 102.
    desc->send_win.start   = desc->send_win.base_sn;
    desc->send_win.end     = desc->send_win.base_sn +
                             qrv_ud_rndv_frags(sge->length, ep->port_mtu) - 1;
}

void qrv_ud_channel_tx_rndv(qrv_ud_channel_t *channel, qrv_ud_tx_elem_t *elem,
                            qrv_tl_send_op_t *op, qrv_time_t now) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_rndv_send_t *desc;
    size_t offset, length;
    uint32_t sn;

    qrv_assertv_always(qrv_ud_rndv_enabled(ep), "rendezvous write without RNDV_ZCOPY");
    if (channel->rndv.send.flags & QRV_UD_RNDV_SEND_FLAG_WIN_NEW) {
        qrv_ud_channel_rndv_start_window(channel, op);
    }

    desc   = channel->rndv.send.desc;
    // next_index counts the fragments already sent, so only the last fragment is short. With 10000
    // bytes, an mtu of 4096 and next_index 2, the offset is 8192, the length is 1808 and sn is
    // base_sn + 2.
    offset = (size_t)desc->super.next_index * ep->port_mtu;
    length = qrv_min(desc->send_win.bytes - offset, (size_t)ep->port_mtu);
    sn     = desc->send_win.base_sn + desc->super.next_index;

    elem->rndv_qp        = desc->super.qp_num;
    elem->sge[0].addr    = (uintptr_t)(desc->send_win.address + offset);
    elem->sge[0].length  = (uint32_t)length;
    elem->sge[0].lkey    = desc->send_win.lkey;
    elem->wr.num_sge     = 1;
    elem->wr.opcode      = IBV_WR_SEND_WITH_IMM;
    // The immediate carries sn in big-endian order, so the receiver can place the fragment within
    // the window.
    elem->wr.imm_data    = htobe32(sn);
    /* Neither kept nor released: the window's answer confirms it. */
    elem->wr.send_flags  = 0;

    // With a nonzero frag_drop_rate, about one fragment in frag_drop_rate gets a wrong Q_Key and
    // is lost. This exercises the NACK and timeout paths.
    if ((ep->rndv.frag_drop_rate != 0) &&
        ((unsigned)rand_r(&ep->rand_seed) % ep->rndv.frag_drop_rate == 0)) {
        /* The receiver's queue pair discards a datagram of another Q_Key. */
        elem->wr.wr.ud.remote_qkey = qrv_ib_ud_qkey() - 1;
        qrv_log(QRV_LOG_LEVEL_TRACE_DATA, "fail a RNDV fragment to simulate network loss psn=%u",
                sn);
    }

    // After the window's last fragment, sending stops until an ACK or NACK arrives. win_time
    // starts the clock that qrv_ud_channel_rndv_timer compares with rndv.timeout.
    if (sn == desc->send_win.end) {
        /* No data of this or any later operation before the answer. */
        channel->rndv.send.flags    |= QRV_UD_RNDV_SEND_FLAG_WIN_WAIT;
        channel->rndv.send.win_time  = now;
        channel->send_mask          &= ~QRV_UD_CONN_FLAG_SEND_OP;
    }
    // A NACK rewinds next_index, so fragments from the point of loss go out again with their
    // original sequence numbers.
    ++desc->super.next_index;
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_BYTES_ZCOPY, length);
}

/* ---- answers to the sender ---- */

void qrv_ud_channel_rndv_ctrl_done(qrv_ud_channel_t *channel) noexcept
{
    // RNDV_CTRL is kept while a response to the peer is queued or a window check is due, so that
    // qrv_ud_channel_rndv_ctrl_message is called again.
    if (list_is_empty(&channel->rndv.resp_list) &&
        !(channel->rndv.send.flags & QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT)) {
        qrv_ud_channel_remove_send_flags(channel, QRV_UD_CONN_FLAG_RNDV_CTRL);
    }
}

/* The channel's send handle when the answer names it, else NULL. */
static qrv_ud_rndv_send_t *qrv_ud_channel_rndv_desc(qrv_ud_channel_t *channel,
                                                    const qrv_ud_rndv_ctrl_t *ctrl)
{
    qrv_ud_rndv_send_t *desc = channel->rndv.send.desc;

    // The lookup must return exactly this channel's handle. An answer naming another queue pair,
    // or arriving when no window is in flight, yields NULL.
    if ((desc == nullptr) ||
        (qrv_ud_rndv_hash_find(qrv_ud_channel_ep(channel), ctrl->qp_num, channel->id) !=
         &desc->super)) {
        return nullptr;
    }
    return desc;
}

void qrv_ud_channel_handle_rndv_win_ack(qrv_ud_channel_t *channel,
                                        const qrv_ud_rndv_ctrl_t *ctrl) noexcept
{
    qrv_ud_ep_t *ep          = qrv_ud_channel_ep(channel);
    qrv_ud_rndv_send_t *desc = qrv_ud_channel_rndv_desc(channel, ctrl);
    queue_head_t *txq        = &channel->super.txq;
    qrv_tl_send_op_t *op;

    /* Stale answers (an earlier attempt, a window already confirmed) and
     * answers to nothing are ignored. */
    if ((desc == nullptr) || (ctrl->sn != desc->send_win.end) ||
        qrv_ud_psn_after(desc->send_win.base_sn, ctrl->sn) ||
        (ctrl->transaction != desc->super.transaction)) {
        return;
    }

    // The next window starts right after this one. With end 102, base_sn becomes 103, and the
    // start_window call triggered by WIN_NEW sets start to 103.
    desc->send_win.base_sn   = ctrl->sn + 1;
    // Assigning the flags wholesale also clears WAIT and TIMEOUT, so the timer stops and no check
    // goes out for the confirmed window.
    channel->rndv.send.flags = QRV_UD_RNDV_SEND_FLAG_WIN_NEW;
    qrv_ud_channel_rndv_ctrl_done(channel);
    // Further windows of the same operation keep the handle and its hash entry, and only reopen
    // sending.
    if (!desc->send_win.last) {
        qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_SEND_OP);
        return;
    }

    // On the final window, the operation at the head of txq is the one just sent. It leaves the
    // queue and the fragment position is reset for the next operation.
    op = queue_head_elem_non_empty(txq, qrv_tl_send_op_t, queue);
    queue_pull_non_empty(txq);
    if (queue_is_empty(txq)) {
        qrv_ud_channel_remove_send_flags(channel, QRV_UD_CONN_FLAG_SEND_OP);
    }
    qrv_frag_pos_init(&channel->tx.curr_op_pos);
    qrv_ud_rndv_hash_remove(ep, &desc->super);
    channel->rndv.send.desc = nullptr;
    qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_SEND_OP);
    /* Last: the release may send on this channel at once. */
    op->send.release(op, QRV_OK);
    // The handle goes back to the pool only after the release, since nothing refers to it once it
    // has left the hash.
    qrv_mpool_put(desc);
}

void qrv_ud_channel_handle_rndv_win_nack(qrv_ud_channel_t *channel,
                                         const qrv_ud_rndv_ctrl_t *ctrl) noexcept
{
    qrv_ud_rndv_send_t *desc = qrv_ud_channel_rndv_desc(channel, ctrl);

    // sn is the last fragment the peer has in order, from start - 1 (nothing of this attempt) up
    // to end. Any other value, or another transaction, is stale.
    if ((desc == nullptr) || qrv_ud_psn_before(ctrl->sn, desc->send_win.start - 1) ||
        qrv_ud_psn_after(ctrl->sn, desc->send_win.end) ||
        (ctrl->transaction != desc->super.transaction)) {
        return;
    }
    /* A NACK is only ever the answer to a check, which goes out while the
     * window waits: one in any other state is a confused peer's. */
    if (!(channel->rndv.send.flags & QRV_UD_RNDV_SEND_FLAG_WIN_WAIT)) {
        qrv_ud_ep_rndv_ignored(qrv_ud_channel_ep(channel), "NACK while no window waits",
                               ctrl->sn);
        return;
    }

    // A new transaction makes answers to the earlier attempt fail the transaction test. For
    // example, with base_sn 100, end 102 and a NACK of sn 100, start becomes 101 and next_index
    // becomes 1, so 2 fragments are resent.
    ++desc->super.transaction;
    desc->send_win.start   = ctrl->sn + 1;
    desc->super.next_index = desc->send_win.start - desc->send_win.base_sn;
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_RNDV_RESEND, 1);
    qrv_ud_stat_add(channel->tx_stats, QRV_UD_CONN_STAT_TX_RNDV_RESEND_FRAGS,
                    desc->send_win.end - desc->send_win.start + 1);
    // Clearing WAIT lets qrv_ud_channel_tx_rndv resend, and the fragment with sn == end sets WAIT
    // again.
    channel->rndv.send.flags &= ~(QRV_UD_RNDV_SEND_FLAG_WIN_WAIT |
                                  QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT);
    qrv_ud_channel_rndv_ctrl_done(channel);
    qrv_ud_channel_expand_send_mask(channel, QRV_UD_CONN_FLAG_SEND_OP);
}

void qrv_ud_channel_rndv_timer(qrv_ud_channel_t *channel, qrv_time_t now) noexcept
{
    uint32_t flags = channel->rndv.send.flags;

    // WAIT stays set after a timeout, and ctrl_message resets win_time when it sends the check. So
    // another check follows every further timeout without an answer.
    if ((flags & QRV_UD_RNDV_SEND_FLAG_WIN_WAIT) &&
        ((int64_t)(now - channel->rndv.send.win_time) >=
         (int64_t)qrv_ud_channel_ep(channel)->rndv.timeout)) {
        channel->rndv.send.flags |= QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT;
        qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_RNDV_CTRL);
    }
}

/* ---- control packets ---- */

static void qrv_ud_channel_rndv_fill_ctrl(qrv_ud_channel_t *channel, qrv_ud_send_skb_t *skb,
                                          qrv_ud_rndv_ctrl_t *ctrl, unsigned type)
{
    // The packet is the whole control record, stamped with the channel's current psn.
    qrv_ud_channel_fill_neth(channel, &ctrl->hdr, type, channel->tx.psn, 0);
    memcpy(qrv_ud_send_skb_neth(skb), ctrl, sizeof(*ctrl));
    skb->len = sizeof(*ctrl);
}

int qrv_ud_channel_rndv_ctrl_message(qrv_ud_channel_t *channel, qrv_ud_send_skb_t *skb,
                                     qrv_time_t now) noexcept
{
    qrv_ud_rndv_send_t *desc = channel->rndv.send.desc;
    qrv_ud_rndv_ctrl_t ctrl;
    unsigned type;

    memset(&ctrl, 0, sizeof(ctrl));
    // A queued response to the peer goes before this side's own check, and each call fills a
    // single packet; returning 1 means skb holds one.
    if (qrv_ud_channel_rndv_fill_response(channel, &ctrl, &type)) {
        qrv_ud_channel_rndv_fill_ctrl(channel, skb, &ctrl, type);
        qrv_ud_channel_rndv_ctrl_done(channel);
        return 1;
    }

    // The check names the window's end and the current transaction, so an answer to it passes the
    // tests of the ACK and NACK handlers.
    if ((channel->rndv.send.flags & QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT) && (desc != nullptr)) {
        ctrl.qp_num       = desc->super.qp_num;
        ctrl.sn           = desc->send_win.end;
        ctrl.transaction  = desc->super.transaction;
        channel->rndv.send.flags    &= ~QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT;
        channel->rndv.send.win_time  = now;
        qrv_ud_channel_rndv_fill_ctrl(channel, skb, &ctrl, QRV_UD_PACKET_RNDV_WIN_CHK);
        qrv_ud_channel_rndv_ctrl_done(channel);
        return 1;
    }

    // With nothing left to send, both requests are cleared so that no further call is made.
    channel->rndv.send.flags &= ~QRV_UD_RNDV_SEND_FLAG_WIN_TIMEOUT;
    channel->send_flags      &= ~QRV_UD_CONN_FLAG_RNDV_CTRL;
    return 0;
}

void qrv_ud_channel_handle_rndv_ctrl(qrv_ud_channel_t *channel, qrv_ud_recv_skb_t *skb,
                                     unsigned length) noexcept
{
    qrv_ud_rndv_ctrl_t ctrl;

    // A packet shorter than the record is dropped. Otherwise the record is copied out before the
    // buffer goes back to the pool, so the handlers read only the copy.
    if (length < sizeof(ctrl)) {
        qrv_ud_ep_drop_rx(qrv_ud_channel_ep(channel), skb,
                          "rendezvous control packet shorter than its record");
        return;
    }
    memcpy(&ctrl, qrv_ud_recv_skb_neth(skb), sizeof(ctrl));
    qrv_mpool_put(skb);

    switch (ctrl.hdr.type_flags & QRV_UD_PACKET_TYPE_MASK) {
    case QRV_UD_PACKET_RNDV_WIN_ACK:
        qrv_ud_channel_handle_rndv_win_ack(channel, &ctrl);
        break;
    case QRV_UD_PACKET_RNDV_WIN_NACK:
        qrv_ud_channel_handle_rndv_win_nack(channel, &ctrl);
        break;
    // WIN_CHK and any unrecognised type both go to the receiving side's check handler.
    default:
        qrv_ud_channel_handle_rndv_win_check(channel, &ctrl);
        break;
    }
}
