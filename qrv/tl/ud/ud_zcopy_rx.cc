// The receiver of the UD zero-copy rendezvous: windows of receives posted
// into the user's buffer, fragment arrivals on the rendezvous completion
// queue, validation of a window by cycle sort through the spare slot, the
// reset of a window with a hole, and the sender's window check.
#include <string.h>

#include "qrv/tl/ud/ud_zcopy.h"

/* Receive work requests of one post call. */
#define QRV_UD_RNDV_POST_CHAIN 64
/* Completions of one poll call. */
#define QRV_UD_RNDV_POLL_MAX   16

static inline unsigned qrv_ud_rndv_win_frags(const qrv_ud_ep_t *ep,
                                             const qrv_ud_rndv_recv_t *handle)
{
    return qrv_ud_rndv_frags(handle->recv_win.num_bytes, ep->port_mtu);
}

/* ---- posting ---- */

/* Posts the window's slots from next_index to its end. */
static void qrv_ud_post_rndv_zcopy_window_buffs(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle,
                                                unsigned count)
{
    struct ibv_recv_wr wrs[QRV_UD_RNDV_POST_CHAIN], *bad_wr;
    struct ibv_sge sges[QRV_UD_RNDV_POST_CHAIN][2];
    unsigned slot = handle->super.next_index;
    unsigned mtu  = ep->port_mtu;
    qrv_ud_rndv_window_buff_t *buff;
    unsigned chain, i;
    size_t remaining, expected;
    int ret;

    qrv_assertv_always((count > 0) && (slot + count <= ep->rndv.win_size),
                       "rndv window post of %u from slot %u", count, slot);
    for (i = slot; i < slot + count; ++i) {
        handle->recv_win.indexes[i]     = -1;
        handle->recv_win.buffs[i].index = -1;
    }
    handle->recv_win.buffs[ep->rndv.win_size].index = -1;

    while (count > 0) {
        chain = qrv_min(count, (unsigned)QRV_UD_RNDV_POST_CHAIN);
        for (i = 0; i < chain; ++i, ++slot) {
            remaining = handle->buff.length - handle->buff.offset;
            expected  = qrv_min(remaining, (size_t)mtu);
            buff      = &handle->recv_win.buffs[slot];

            sges[i][0].addr   = (uintptr_t)ep->rndv.grh_buff;
            sges[i][0].length = QRV_UD_GRH_LEN;
            sges[i][0].lkey   = ep->rndv.grh_mr->lkey;
            if (remaining >= mtu) {
                buff->addr      = handle->buff.address + handle->buff.offset;
                sges[i][1].lkey = handle->buff.lkey;
            } else {
                /* The short last fragment lands in the scratch: a whole
                 * MTU past the buffer's end is not ours to receive into. */
                buff->addr      = handle->recv_win.tmp.buff;
                sges[i][1].lkey = handle->recv_win.tmp.mr->lkey;
            }
            sges[i][1].addr   = (uintptr_t)buff->addr;
            sges[i][1].length = mtu;
            buff->len         = expected;
            handle->buff.offset += expected;

            wrs[i].wr_id   = (uintptr_t)handle->channel;
            wrs[i].sg_list = sges[i];
            wrs[i].num_sge = 2;
            wrs[i].next    = (i + 1 < chain) ? &wrs[i + 1] : nullptr;
        }
        ret = ibv_post_recv(handle->qp, wrs, &bad_wr);
        if (ret != 0) {
            errno = ret;
            qrv_fatal("ibv_post_recv() returned %d: %m", ret);
        }
        handle->num_posted += chain;
        count              -= chain;
    }
}

void qrv_ud_post_rndv_zcopy_window(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) noexcept
{
    size_t max_bytes = (size_t)ep->rndv.win_size * ep->port_mtu;
    unsigned n;

    handle->recv_win.offset    = handle->buff.offset;
    handle->recv_win.num_bytes = qrv_min(handle->buff.length - handle->buff.offset, max_bytes);
    n                          = qrv_ud_rndv_win_frags(ep, handle);
    handle->recv_win.start     = handle->recv_win.base_sn;
    handle->recv_win.end       = handle->recv_win.base_sn + n - 1;
    qrv_ud_post_rndv_zcopy_window_buffs(ep, handle, n);
}

/* ---- responses ---- */

void qrv_ud_rndv_recv_drop_response(qrv_ud_rndv_recv_t *handle) noexcept
{
    if (handle->flags & QRV_RNDV_FLAG_WIN_RESPONSE_MASK) {
        list_del(&handle->list);
        list_head_init(&handle->list);
        handle->flags &= ~QRV_RNDV_FLAG_WIN_RESPONSE_MASK;
    }
}

static void qrv_ud_rndv_queue_response(qrv_ud_rndv_recv_t *handle, uint32_t response)
{
    qrv_ud_channel_t *channel = handle->channel;

    /* A queue pair taken back from a channel that went answers nobody. */
    if ((channel == nullptr) || (handle->flags & QRV_RNDV_FLAG_RECLAIM)) {
        return;
    }
    if (handle->flags & QRV_RNDV_FLAG_WIN_RESPONSE_MASK) {
        handle->flags &= ~QRV_RNDV_FLAG_WIN_RESPONSE_MASK;
    } else {
        list_insert_before(&channel->rndv.resp_list, &handle->list);
    }
    handle->flags |= response;
    qrv_ud_channel_add_send_flags(channel, QRV_UD_CONN_FLAG_RNDV_CTRL);
}

/* ---- validation and reset ---- */

static void qrv_ud_rndv_count_copy(qrv_ud_rndv_recv_t *handle)
{
    if (handle->channel != nullptr) {
        qrv_ud_stat_add(handle->channel->rx_stats, QRV_UD_CONN_STAT_RX_RNDV_MEMCOPY, 1);
    }
}

/* Moves the record and the bytes of slot from into slot to. */
static void qrv_ud_rndv_move_slot(qrv_ud_rndv_recv_t *handle, unsigned from, unsigned to)
{
    qrv_ud_rndv_window_buff_t *src = &handle->recv_win.buffs[from];
    qrv_ud_rndv_window_buff_t *dst = &handle->recv_win.buffs[to];

    memcpy(dst->addr, src->addr, src->len);
    dst->len   = src->len;
    dst->index = src->index;
    handle->recv_win.indexes[src->index] = (int)to;
    src->index = -1;
    qrv_ud_rndv_count_copy(handle);
}

unsigned qrv_ud_rndv_validate_window_buffers(qrv_ud_ep_t *ep,
                                             qrv_ud_rndv_recv_t *handle) noexcept
{
    unsigned spare = ep->rndv.win_size;
    unsigned first = handle->recv_win.start - handle->recv_win.base_sn;
    unsigned last  = handle->recv_win.end - handle->recv_win.base_sn;
    unsigned i;
    int j;
    qrv_ud_rndv_window_buff_t *buff;

    qrv_assertv_always(first < ep->rndv.win_size, "rndv window start %u", first);
    for (i = first; i <= last; ++i) {
        j = handle->recv_win.indexes[i];
        if (j < 0) {
            break;
        }
        if ((unsigned)j == i) {
            continue;
        }
        /* Slot i holds a later fragment: it waits in the spare. Every
         * slot is an MTU, so any fragment fits any slot. */
        if (handle->recv_win.buffs[i].index >= 0) {
            qrv_ud_rndv_move_slot(handle, i, spare);
        }
        qrv_ud_rndv_move_slot(handle, (unsigned)j, i);
        /* The slot just emptied is the next spare. */
        spare = (unsigned)j;
    }

    /* The short last fragment came into the scratch: its place is the end
     * of the buffer. Only the buffer's last fragment can be short, since
     * every fragment was accepted only at the length of its place. */
    if (i > 0) {
        buff = &handle->recv_win.buffs[i - 1];
        if ((buff->len < ep->port_mtu) && (buff->addr == handle->recv_win.tmp.buff)) {
            memcpy(handle->buff.address + handle->buff.length - buff->len, buff->addr,
                   buff->len);
            qrv_ud_rndv_count_copy(handle);
        }
    }
    return i;
}

void qrv_ud_rndv_recv_flush(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle) noexcept
{
    struct ibv_qp_attr attr;

    handle->num_to_flush = handle->num_posted;
    if (handle->num_to_flush == 0) {
        handle->flags |= QRV_RNDV_FLAG_WIN_FLUSHED;
        return;
    }
    handle->flags |= QRV_RNDV_FLAG_WIN_UNDER_FLUSH;
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_ERR;
    if (ibv_modify_qp(handle->qp, &attr, IBV_QP_STATE) != 0) {
        qrv_fatal("Cannot move rndv QP to error state: %m");
    }
}

/* Cuts the window at its v valid fragments; the rest is posted again with
 * the NACK, after the receives still posted have drained. */
static void qrv_ud_channel_reset_rndv_win(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle,
                                          unsigned valid)
{
    unsigned mtu = ep->port_mtu;

    handle->flags                |= QRV_RNDV_FLAG_WIN_REPOST;
    handle->ack_sn                = handle->recv_win.base_sn + valid - 1;
    handle->recv_win.start        = handle->recv_win.base_sn + valid;
    handle->super.next_index      = valid;
    handle->buff.offset          -= handle->recv_win.num_bytes - (size_t)valid * mtu;
    qrv_ud_rndv_recv_flush(ep, handle);
}

/* The rest of the window, from slot next_index, with the NACK. */
static void qrv_ud_rndv_repost(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle)
{
    size_t covered = (size_t)handle->super.next_index * ep->port_mtu;

    handle->flags &= ~QRV_RNDV_FLAG_WIN_REPOST;
    if (handle->recv_win.num_bytes > covered) {
        qrv_ud_post_rndv_zcopy_window_buffs(
                ep, handle, qrv_ud_rndv_frags(handle->recv_win.num_bytes - covered, ep->port_mtu));
    }
}

/* ---- arrivals ---- */

static void qrv_ud_rndv_flush_done(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle)
{
    struct ibv_qp_attr attr;

    handle->flags &= ~QRV_RNDV_FLAG_WIN_UNDER_FLUSH;
    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_RESET;
    if ((ibv_modify_qp(handle->qp, &attr, IBV_QP_STATE) != 0) ||
        (qrv_ib_ud_qp_to_rts(handle->qp, ep->super.port_num) != 0)) {
        qrv_fatal("Cannot move rndv QP to RTS state.");
    }

    if (handle->flags & QRV_RNDV_FLAG_RECLAIM) {
        qrv_ud_rndv_recv_put(ep, handle);
        return;
    }
    if (handle->flags & QRV_RNDV_FLAG_WIN_HAS_REQ) {
        handle->flags &= ~QRV_RNDV_FLAG_WIN_HAS_REQ;
        qrv_ud_rndv_queue_response(handle, QRV_RNDV_FLAG_WIN_NACK);
    } else {
        handle->flags |= QRV_RNDV_FLAG_WIN_FLUSHED;
    }
}

/* Records fragment sn in the slot the completion consumed. A fragment that
 * is ignored still consumed that slot's receive: the caller advances
 * next_index in every case, or every later fragment of the window would be
 * taken for the one before it. */
static void qrv_ud_rndv_recv_fragment(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle,
                                      uint32_t sn, uint32_t byte_len)
{
    unsigned slot = handle->super.next_index;
    qrv_ud_rndv_window_buff_t *buff = &handle->recv_win.buffs[slot];
    qrv_stats_node_t *rx_stats = (handle->channel != nullptr) ? handle->channel->rx_stats :
                                                                nullptr;
    unsigned f;
    size_t len, expected;

    if ((ep->rndv.frag_unexpected_rate != 0) &&
        ((unsigned)rand_r(&ep->rand_seed) % ep->rndv.frag_unexpected_rate == 0)) {
        qrv_log(QRV_LOG_LEVEL_TRACE_DATA,
                "rejecting a RNDV fragment to simulate network fault psn=%u", sn);
        return;
    }
    if (qrv_ud_psn_before(sn, handle->recv_win.start) ||
        qrv_ud_psn_after(sn, handle->recv_win.end)) {
        qrv_ud_stat_add(rx_stats, QRV_UD_CONN_STAT_RX_RNDV_UNEXPECTED, 1);
        return;
    }

    /* Only a fragment of exactly the length its place expects is taken:
     * a short one in the middle of the buffer would otherwise be copied to
     * the buffer's end, and a long one cannot have fit its slot. */
    f        = sn - handle->recv_win.base_sn;
    len      = (byte_len >= QRV_UD_GRH_LEN) ? byte_len - QRV_UD_GRH_LEN : SIZE_MAX;
    expected = qrv_min(handle->buff.length - handle->recv_win.offset - (size_t)f * ep->port_mtu,
                       (size_t)ep->port_mtu);
    if (len != expected) {
        qrv_ud_stat_add(rx_stats, QRV_UD_CONN_STAT_RX_RNDV_UNEXPECTED, 1);
        return;
    }
    if (handle->recv_win.indexes[f] >= 0) {
        /* A duplicate: the first copy stays. */
        qrv_ud_stat_add(rx_stats, QRV_UD_CONN_STAT_RX_RNDV_UNEXPECTED, 1);
        return;
    }

    buff->index                  = (int)f;
    buff->len                    = len;
    handle->recv_win.indexes[f]  = (int)slot;
    if (f != slot) {
        qrv_ud_stat_add(rx_stats, QRV_UD_CONN_STAT_RX_RNDV_OOO, 1);
    }
}

/* The window's receives have all completed. */
static void qrv_ud_rndv_window_complete(qrv_ud_ep_t *ep, qrv_ud_rndv_recv_t *handle)
{
    unsigned n     = qrv_ud_rndv_win_frags(ep, handle);
    unsigned valid = qrv_ud_rndv_validate_window_buffers(ep, handle);

    if (valid != n) {
        qrv_ud_channel_reset_rndv_win(ep, handle, valid);
        return;
    }

    handle->ack_sn            = handle->recv_win.base_sn + n - 1;
    handle->super.next_index  = 0;
    handle->recv_win.base_sn += n;
    qrv_ud_rndv_queue_response(handle, QRV_RNDV_FLAG_WIN_ACK);
    if ((handle->buff.offset < handle->buff.length) &&
        !(handle->flags & QRV_RNDV_FLAG_RECLAIM)) {
        qrv_ud_post_rndv_zcopy_window(ep, handle);
    } else {
        qrv_ud_ep_rndv_progress_unref(ep, handle);
    }
}

void qrv_ud_ep_rndv_recv_handle(qrv_ud_ep_t *ep, const struct ibv_wc *wc) noexcept
{
    qrv_ud_rndv_recv_t *handle;

    handle = (qrv_ud_rndv_recv_t *)qrv_ud_rndv_hash_find(ep, wc->qp_num,
                                                         QRV_UD_RNDV_RECV_CHANNEL_ID);
    if ((handle == nullptr) || (handle->num_posted == 0)) {
        qrv_ud_ep_rndv_ignored(ep, "RNDV data fagment for unknown rndv transaction with id",
                               wc->qp_num);
        return;
    }
    --handle->num_posted;

    if (handle->flags & QRV_RNDV_FLAG_WIN_UNDER_FLUSH) {
        if (--handle->num_to_flush == 0) {
            qrv_ud_rndv_flush_done(ep, handle);
        }
        return;
    }

    if (wc->status == IBV_WC_SUCCESS) {
        qrv_ud_rndv_recv_fragment(ep, handle, be32toh(wc->imm_data), wc->byte_len);
    } else {
        /* A datagram longer than its slot (or any other error a peer can
         * cause) is a lost fragment: the window check repairs it. */
        qrv_ud_ep_rndv_ignored(ep, "receive completion with error", (uint32_t)wc->status);
    }

    if (++handle->super.next_index < qrv_ud_rndv_win_frags(ep, handle)) {
        return;
    }
    qrv_ud_rndv_window_complete(ep, handle);
}

void qrv_ud_ep_rndv_zcopy_progress(void *arg) noexcept
{
    qrv_ud_ep_t *ep = static_cast<qrv_ud_ep_t *>(arg);
    struct ibv_wc wc[QRV_UD_RNDV_POLL_MAX];
    unsigned taken = 0;
    int count;

    while (taken < ep->rx.poll_batch) {
        count = ibv_poll_cq(ep->rndv.cq, QRV_UD_RNDV_POLL_MAX, wc);
        if (count < 0) {
            qrv_fatal("error polling rndv CQ: %m");
        }
        if (count == 0) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            qrv_ud_ep_rndv_recv_handle(ep, &wc[i]);
        }
        taken += (unsigned)count;
    }
}

/* ---- the sender's check ---- */

void qrv_ud_channel_handle_rndv_win_check(qrv_ud_channel_t *channel,
                                          const qrv_ud_rndv_ctrl_t *ctrl) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_rndv_recv_t *handle;
    unsigned valid;

    handle = (qrv_ud_rndv_recv_t *)qrv_ud_rndv_hash_find(ep, ctrl->qp_num,
                                                         QRV_UD_RNDV_RECV_CHANNEL_ID);
    if ((handle == nullptr) || (handle->flags & QRV_RNDV_FLAG_WIN_RESPONSE_MASK)) {
        return;
    }
    if (handle->channel != channel) {
        qrv_ud_ep_rndv_ignored(ep, "window check for a queue pair lent elsewhere",
                               ctrl->qp_num);
        return;
    }

    if (ctrl->sn == handle->ack_sn) {
        /* Confirmed, and the ACK was lost. */
        qrv_ud_rndv_queue_response(handle, QRV_RNDV_FLAG_WIN_ACK);
        return;
    }
    if (ctrl->sn != handle->recv_win.end) {
        return;
    }
    if (ctrl->transaction == (uint8_t)(handle->super.transaction - 1)) {
        /* A repeated check after the NACK was decided. */
        if (!(handle->flags & QRV_RNDV_FLAG_WIN_REPOST)) {
            qrv_ud_rndv_queue_response(handle, QRV_RNDV_FLAG_WIN_NACK);
        }
        return;
    }
    if (ctrl->transaction != handle->super.transaction) {
        return;
    }

    ++handle->super.transaction;
    if (handle->flags & QRV_RNDV_FLAG_WIN_UNDER_FLUSH) {
        handle->flags |= QRV_RNDV_FLAG_WIN_HAS_REQ;
    } else if (handle->flags & QRV_RNDV_FLAG_WIN_FLUSHED) {
        handle->flags &= ~QRV_RNDV_FLAG_WIN_FLUSHED;
        qrv_ud_rndv_queue_response(handle, QRV_RNDV_FLAG_WIN_NACK);
    } else {
        handle->flags |= QRV_RNDV_FLAG_WIN_HAS_REQ;
        valid = qrv_ud_rndv_validate_window_buffers(ep, handle);
        qrv_ud_channel_reset_rndv_win(ep, handle, valid);
        if (handle->flags & QRV_RNDV_FLAG_WIN_FLUSHED) {
            /* Nothing was posted any more: the NACK goes now. */
            handle->flags &= ~(QRV_RNDV_FLAG_WIN_FLUSHED | QRV_RNDV_FLAG_WIN_HAS_REQ);
            qrv_ud_rndv_queue_response(handle, QRV_RNDV_FLAG_WIN_NACK);
        }
    }
}

/* ---- the response packet ---- */

/* Fills ctrl with the answer of the first window on the response list. */
int qrv_ud_channel_rndv_fill_response(qrv_ud_channel_t *channel, qrv_ud_rndv_ctrl_t *ctrl,
                                      unsigned *type_p) noexcept
{
    qrv_ud_ep_t *ep = qrv_ud_channel_ep(channel);
    qrv_ud_rndv_recv_t *handle;

    if (list_is_empty(&channel->rndv.resp_list)) {
        return 0;
    }
    handle = list_head_elem(&channel->rndv.resp_list, qrv_ud_rndv_recv_t, list);
    qrv_assertv_always(handle->flags & QRV_RNDV_FLAG_WIN_RESPONSE_MASK,
                       "RNDV handle in response list without any reason: flags %u",
                       handle->flags);

    ctrl->qp_num = handle->super.qp_num;
    ctrl->sn     = handle->ack_sn;
    if (handle->flags & QRV_RNDV_FLAG_WIN_ACK) {
        *type_p           = QRV_UD_PACKET_RNDV_WIN_ACK;
        ctrl->transaction = handle->super.transaction;
    } else {
        *type_p           = QRV_UD_PACKET_RNDV_WIN_NACK;
        ctrl->transaction = (uint8_t)(handle->super.transaction - 1);
        if (handle->flags & QRV_RNDV_FLAG_WIN_REPOST) {
            qrv_ud_rndv_repost(ep, handle);
        }
    }
    qrv_ud_rndv_recv_drop_response(handle);
    return 1;
}
