// Under the shared policies the channels of several peers post on one
// initiator. When one request fails (its peer is gone), the initiator goes
// to error and the adapter flushes everything queued behind it, the other
// channels' requests too. Those requests never reached their targets: an
// initiator talks to one target at a time, and the failed request held it.
// So they are kept, in posting order, and posted again as they were (same
// bytes, sequence numbers, ring slots and credits) once the initiator is
// reset; their channels post nothing else meanwhile, which keeps every
// channel's order. Only the failed request's channel fails.
//
// To post a request again its work request is needed, and the engine's
// are reused at once: every post is copied into a ring as long as the
// initiator's queue, which still holds any request that can be flushed.
// Every request is signalled on DC, so each flush reports exactly one.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/dc/dc.h"
#include "qrv/util/debug/memtrack.h"

qrv_error_t qrv_dc_tx_copies_init(qrv_dc_channel_tx_t *tx, unsigned wrs_num) noexcept
{
    tx->posted_wrs = (qrv_dc_wr_copy_t *)qrv_calloc(wrs_num, sizeof(*tx->posted_wrs),
                                                    "dc posted requests");
    tx->kept_wrs   = (qrv_dc_wr_copy_t *)qrv_calloc(wrs_num, sizeof(*tx->kept_wrs),
                                                    "dc kept requests");
    if ((tx->posted_wrs == nullptr) || (tx->kept_wrs == nullptr)) {
        qrv_free(tx->posted_wrs);
        qrv_free(tx->kept_wrs);
        tx->posted_wrs = nullptr;
        tx->kept_wrs   = nullptr;
        return QRV_ERR_NO_MEMORY;
    }
    tx->wrs_num     = wrs_num;
    tx->posted_next = 0;
    tx->kept_num    = 0;
    return QRV_OK;
}

static void qrv_dc_wr_copy(qrv_dc_wr_copy_t *copy, const struct ibv_exp_send_wr *wr)
{
    int num_sge = wr->num_sge;

    copy->wr      = *wr;
    copy->wr.next = nullptr;
    if ((num_sge < 0) || (num_sge > QRV_WYN_MAX_SGE)) {
        /* Never found again: such a request is not kept. */
        copy->wr.wr_id = 0;
        return;
    }
    if (num_sge > 0) {
        memcpy(copy->sge, wr->sg_list, sizeof(copy->sge[0]) * (size_t)num_sge);
    }
    copy->wr.sg_list = copy->sge;
}

void qrv_dc_tx_copy_posted(qrv_dc_channel_tx_t *tx, const struct ibv_exp_send_wr *wr,
                           const struct ibv_exp_send_wr *bad_wr) noexcept
{
    for (; (wr != nullptr) && (wr != bad_wr); wr = wr->next) {
        qrv_dc_wr_copy(&tx->posted_wrs[tx->posted_next], wr);
        if (++tx->posted_next == tx->wrs_num) {
            tx->posted_next = 0;
        }
    }
}

int qrv_dc_post_send_copied(struct ibv_qp *qp, struct ibv_exp_send_wr *wr,
                            struct ibv_exp_send_wr **bad_wr) noexcept
{
    int ret = qrv_wyn_post_send_verbs(qp, wr, bad_wr);

    qrv_dc_tx_copy_posted((qrv_dc_channel_tx_t *)qp->qp_context, wr,
                          (ret == 0) ? nullptr : *bad_wr);
    return ret;
}

/* The newest copy of the buffer's request: a buffer is posted again only
 * after its last post completed, and no more requests than the ring holds
 * are posted while it is in flight. */
static qrv_dc_wr_copy_t *qrv_dc_find_posted(qrv_dc_channel_tx_t *tx, const qrv_wyn_send_skb_t *skb)
{
    unsigned index = tx->posted_next;

    for (unsigned i = 0; i < tx->wrs_num; ++i) {
        index = (index == 0) ? tx->wrs_num - 1 : index - 1;
        if (tx->posted_wrs[index].wr.wr_id == (uintptr_t)skb) {
            return &tx->posted_wrs[index];
        }
    }
    return nullptr;
}

int qrv_dc_keep_flushed(qrv_wyn_channel_tx_t *wyn_tx, qrv_wyn_send_skb_t *skb) noexcept
{
    qrv_dc_channel_tx_t *tx    = qrv_dc_tx(wyn_tx);
    qrv_wyn_channel_t *channel = qrv_wyn_ep_find_channel(&tx->ep->super, skb->channel_key);
    qrv_dc_wr_copy_t *copy, *kept;

    /* A flush shows the initiator in error, even before (or without) the
     * completion of the request that failed: it is reset once drained. */
    wyn_tx->qp_failed = 1;
    /* The failed channel's requests end with it; a channel gone has no
     * one to deliver them to. */
    if ((channel == nullptr) || (channel->flags & QRV_WYN_CHANNEL_FAILED)) {
        return 0;
    }
    copy = qrv_dc_find_posted(tx, skb);
    if ((copy == nullptr) || !(copy->wr.exp_send_flags & IBV_EXP_SEND_SIGNALED) ||
        (skb->completions != 1) || (channel->tx != wyn_tx) || (tx->kept_num == tx->wrs_num)) {
        /* It cannot go again as it was: rather than lose it silently, the
         * connection fails. */
        qrv_tl_channel_log(QRV_LOG_LEVEL_ERROR, &channel->super,
                           "a request flushed by the initiator's error cannot be posted again");
        qrv_wyn_channel_fail(channel, QRV_ERR_IO_ERROR);
        return 0;
    }
    kept             = &tx->kept_wrs[tx->kept_num++];
    *kept            = *copy;
    kept->wr.sg_list = kept->sge;
    ++qrv_dc_channel(&channel->super)->kept;
    return 1;
}

/* Releases the run of dropped requests (after the caller is done with the
 * kept list: a release may send, or end a connection). */
static void qrv_dc_release_dropped(qrv_dc_ep_t *ep, qrv_wyn_send_skb_t *dropped, qrv_error_t status)
{
    qrv_wyn_send_skb_t *next;

    for (; dropped != nullptr; dropped = next) {
        next = dropped->next;
        qrv_wyn_tx_drop_kept(&ep->super, dropped, status);
    }
}

void qrv_dc_tx_repost_kept(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx) noexcept
{
    qrv_error_t status          = tx->super.qp_failed ? QRV_ERR_IO_ERROR : QRV_OK;
    qrv_wyn_send_skb_t *dropped = nullptr, **dropped_tail = &dropped;
    qrv_wyn_channel_t *channel;
    qrv_dc_channel_t *dc_channel;
    qrv_wyn_send_skb_t *skb;

    for (unsigned i = 0; i < tx->kept_num; ++i) {
        skb     = (qrv_wyn_send_skb_t *)(uintptr_t)tx->kept_wrs[i].wr.wr_id;
        channel = qrv_wyn_ep_find_channel(&ep->super, skb->channel_key);
        if (channel == nullptr) {
            /* A channel that goes takes its own: none should be left. */
            skb->next     = nullptr;
            *dropped_tail = skb;
            dropped_tail  = &skb->next;
            continue;
        }
        dc_channel = qrv_dc_channel(&channel->super);
        if (status == QRV_OK) {
            /* Once one cannot go, none after it may: they would pass it. */
            status = qrv_wyn_tx_post_kept(&ep->super, &tx->super, &tx->kept_wrs[i].wr);
        }
        --dc_channel->kept;
        if (status == QRV_OK) {
            ++ep->reposted;
            if (dc_channel->kept == 0) {
                /* What it posts next goes behind these: only a NOP
                 * posted from now on frees it to move. */
                dc_channel->nops_count = tx->nops_completed + tx->nops_outstanded;
            }
            continue;
        }
        qrv_wyn_channel_fail(channel, status);
        skb->next     = nullptr;
        *dropped_tail = skb;
        dropped_tail  = &skb->next;
    }
    if (tx->kept_num > 0) {
        qrv_debug("DCI QPN #%i: %u flushed requests posted again", (int)tx->super.qp->qp_num,
                  tx->kept_num);
    }
    tx->kept_num = 0;
    qrv_dc_release_dropped(ep, dropped, (status != QRV_OK) ? status : QRV_ERR_CANCELED);
}

/* Takes the requests of key (every one when key is null) out of the kept
 * list, keeping the others in order; the run of those taken. */
static qrv_wyn_send_skb_t *qrv_dc_tx_take_kept(qrv_dc_channel_tx_t *tx, const uint32_t *key)
{
    qrv_wyn_send_skb_t *taken = nullptr, **taken_tail = &taken;
    qrv_wyn_send_skb_t *skb;
    unsigned left = 0;

    for (unsigned i = 0; i < tx->kept_num; ++i) {
        skb = (qrv_wyn_send_skb_t *)(uintptr_t)tx->kept_wrs[i].wr.wr_id;
        if ((key != nullptr) && (skb->channel_key != *key)) {
            if (left != i) {
                tx->kept_wrs[left]            = tx->kept_wrs[i];
                tx->kept_wrs[left].wr.sg_list = tx->kept_wrs[left].sge;
            }
            ++left;
            continue;
        }
        skb->next   = nullptr;
        *taken_tail = skb;
        taken_tail  = &skb->next;
    }
    tx->kept_num = left;
    return taken;
}

void qrv_dc_channel_drop_kept(qrv_dc_channel_t *channel) noexcept
{
    qrv_dc_ep_t *ep             = qrv_dc_channel_ep(channel);
    qrv_wyn_send_skb_t *dropped = nullptr, **dropped_tail = &dropped;
    qrv_dc_channel_tx_t *txs[2] = {ep->txs, ep->rdma_txs};
    unsigned nums[2]            = {ep->txs_num, ep->rdma_txs_num};

    if (channel->kept == 0) {
        return;
    }
    for (unsigned pool = 0; pool < 2; ++pool) {
        for (unsigned i = 0; (txs[pool] != nullptr) && (i < nums[pool]); ++i) {
            if (txs[pool][i].kept_num == 0) {
                continue;
            }
            *dropped_tail = qrv_dc_tx_take_kept(&txs[pool][i], &channel->super.hash_index);
            while (*dropped_tail != nullptr) {
                dropped_tail = &(*dropped_tail)->next;
            }
        }
    }
    channel->kept = 0;
    qrv_dc_release_dropped(ep, dropped, QRV_ERR_CANCELED);
}

void qrv_dc_tx_copies_cleanup(qrv_dc_ep_t *ep, qrv_dc_channel_tx_t *tx) noexcept
{
    if (tx->kept_wrs != nullptr) {
        qrv_dc_release_dropped(ep, qrv_dc_tx_take_kept(tx, nullptr), QRV_ERR_CANCELED);
    }
    qrv_free(tx->posted_wrs);
    qrv_free(tx->kept_wrs);
    tx->posted_wrs = nullptr;
    tx->kept_wrs   = nullptr;
    tx->wrs_num    = 0;
}
