// The UD direct (trv5) driver's data path: send entries written straight
// into the adapter's ring with their doorbell and Rapidgate writes, and
// completion entries, compressed groups included, read in place.
#include <endian.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "qrv/tl/ud/ud.h"
#include "qrv/tl/ud/ud_tx.h"

// tx_poll credits this many blocks to hw_max_pi for each send completion, and post_db requests a
// completion only when a batch crosses a multiple of it.
#define QRV_UD_TRV5_SIGNAL_WQEBB 64
// sw_pi may run past hw_max_pi by at most this many blocks, since full() is checked before an
// entry is written and an entry can span several blocks; write_wqe and tx_poll assert the bound.
#define QRV_UD_TRV5_TX_SLACK     8

/* The adapter reads the ring once it sees the doorbell, and the register
 * write must not pass the doorbell record: stores before it are made
 * visible first. */
static inline void qrv_ud_trv5_store_fence()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_sfence();
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

static inline void qrv_ud_trv5_write_dbrec(volatile uint32_t *dbrec, unsigned index)
{
    // Only the low 16 bits of the index are stored, big-endian, with release order so the entries
    // written before are visible first; index 0x10005 is stored as 0x0005.
    std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(dbrec))
            .store(htobe32(index & 0xffff), std::memory_order_release);
}

static inline trv5_cqe64 *qrv_ud_trv5_cqe(const qrv_trv5_wq_t *wq, unsigned index)
{
    // The index keeps counting across laps and is masked to a slot, so cq_length must be a power
    // of two: with 256 entries, index 300 is slot 44.
    return (trv5_cqe64 *)(wq->cq_buf + (size_t)(index & (wq->cq_length - 1)) * TRV5_CQE_SIZE_DEFAULT);
}

/* The entry is the software's: its owner bit is the parity of the lap and
 * it is not invalid. The rest of the entry is read after this. */
static inline int qrv_ud_trv5_cqe_owned(const qrv_trv5_wq_t *wq, unsigned index,
                                        uint8_t *op_own_p)
{
    uint8_t op_own = std::atomic_ref<uint8_t>(qrv_ud_trv5_cqe(wq, index)->op_own)
                             .load(std::memory_order_acquire);

    *op_own_p = op_own;
    // The lap parity is the cq_length bit of the index: with 256 entries, index 300 has bit 256
    // set, so its entry is owned once its owner bit reads 1.
    return ((op_own & TRV5_CQE_OWNER_MASK) == !!(index & wq->cq_length)) &&
           ((op_own >> 4) != TRV5_CQE_INVALID);
}

static inline int qrv_ud_trv5_cqe_compressed(uint8_t op_own)
{
    return (op_own & TRV5_CQE_FORMAT_MASK) == TRV5_CQE_FORMAT_COMPRESSED;
}

/* Slots 1..count-1 of a consumed group would read as entries next lap. */
static void qrv_ud_trv5_invalidate(qrv_trv5_wq_t *wq, unsigned index, unsigned count)
{
    for (unsigned i = 1; i < count; ++i) {
        qrv_ud_trv5_cqe(wq, index + i)->op_own = TRV5_CQE_OP_OWN_INVALID;
    }
}

/* Copies into the send ring at a byte offset, continuing at its start. */
static inline void qrv_ud_trv5_ring_copy(qrv_trv5_wq_t *wq, size_t offset, const void *src,
                                         size_t length)
{
    size_t ring = (size_t)(wq->qp_buf_end - wq->qp_buf_start);
    size_t first;

    // With a 4096-byte ring, offset 4090 and length 16, six bytes go at the end and ten at the
    // start.
    offset %= ring;
    first   = qrv_min(length, ring - offset);
    memcpy(wq->qp_buf_start + offset, src, first);
    if (length > first) {
        memcpy(wq->qp_buf_start, (const char *)src + first, length - first);
    }
}

/* ---- transmit step ---- */

static void qrv_ud_trv5_write_av(qrv_ud_ep_t *ep, const qrv_ud_tx_elem_t *elem,
                                 struct trv5_wqe_av *av)
{
    const qrv_ud_channel_t *channel = elem->channel;
    const struct trv5_wqe_av *src   = &channel->trv5.av;
    uint8_t bits                    = ep->super.src_path.bits[qrv_ud_ep_next_path(ep)];

    /* The element's own key: a rendezvous fragment may be meant to miss. */
    av->base.key.qkey.qkey = htobe32(elem->wr.wr.ud.remote_qkey);
    // A nonzero rndv_qp sends to that queue pair with the extended address flag; otherwise the
    // channel's own destination is used.
    av->base.dqp_dct       = (elem->rndv_qp != 0) ?
                                     htobe32(elem->rndv_qp | TRV5_EXTENDED_UD_AV) :
                                     src->base.dqp_dct;
    av->base.stat_rate_sl  = src->base.stat_rate_sl;
    // The path bits chosen for this send are ORed into the fl_mlid byte and, big-endian, into the
    // remote LID.
    av->base.fl_mlid       = src->base.fl_mlid | bits;
    av->base.rlid          = src->base.rlid | htobe16(bits);
    av->grh.tclass         = src->grh.tclass;
    av->grh.hop_limit      = src->grh.hop_limit;
    av->grh.grh_gid_fl     = src->grh.grh_gid_fl;
    // rmac and rgid are copied only for a global channel; otherwise the slot's previous bytes
    // stay.
    if (channel->trv5.is_global) {
        memcpy(av->grh.rmac, src->grh.rmac, sizeof(av->grh.rmac));
        memcpy(av->grh.rgid, src->grh.rgid, sizeof(av->grh.rgid));
    }
}

/* One entry at the producer index, with its control, address and data
 * segments; the remaining bytes of the first block are left alone. */
static void qrv_ud_trv5_write_wqe(qrv_ud_ep_t *ep, const qrv_ud_tx_elem_t *elem)
{
    qrv_trv5_wq_t *wq = &ep->tx.trv5.wq;
    unsigned pi       = ep->tx.trv5.sw_pi;
    size_t offset     = (size_t)(pi & wq->qp_mask) * TRV5_SEND_WQE_BB;
    auto *ctrl        = (struct trv5_wqe_ctrl_seg *)(wq->qp_buf_start + offset);
    struct trv5_wqe_data_seg seg;
    uint32_t inline_hdr, length;
    unsigned ds;

    if (elem->wr.send_flags & IBV_SEND_INLINE) {
        length     = elem->sge[0].length;
        // ds counts 16-byte units: the control and address block, the 4-byte inline header and the
        // data, rounded up.
        ds         = (TRV5_SEND_WQE_BB + sizeof(inline_hdr) + length + 15) / 16;
        inline_hdr = htobe32(length | TRV5_INLINE_SEG);
        // Inline data goes through ring_copy because it can run past the ring end; the control
        // block starts block-aligned and stays inside.
        qrv_ud_trv5_ring_copy(wq, offset + TRV5_SEND_WQE_BB, &inline_hdr, sizeof(inline_hdr));
        qrv_ud_trv5_ring_copy(wq, offset + TRV5_SEND_WQE_BB + sizeof(inline_hdr),
                              (const void *)(uintptr_t)elem->sge[0].addr, length);
    } else {
        // Here ds is the first block's units plus one 16-byte segment per gather entry.
        ds = TRV5_SEND_WQE_BB / 16 + (unsigned)elem->wr.num_sge;
        for (int i = 0; i < elem->wr.num_sge; ++i) {
            qrv_assertv_always(elem->sge[i].length != 0, "sge[%d] is empty", i);
            seg.byte_count = htobe32(elem->sge[i].length);
            seg.lkey       = htobe32(elem->sge[i].lkey);
            seg.addr       = htobe64(elem->sge[i].addr);
            qrv_ud_trv5_ring_copy(wq, offset + TRV5_SEND_WQE_BB + 16 * (size_t)i, &seg,
                                  sizeof(seg));
        }
    }

    // The low 16 bits of pi go into the index field; a completion's wqe_counter reads them back,
    // as dump_tx_err does.
    ctrl->opmod_idx_opcode = htobe32(((pi & 0xffff) << 8) |
                                     ((elem->wr.opcode == IBV_WR_SEND_WITH_IMM) ?
                                              TRV5_OPCODE_SEND_IMM : TRV5_OPCODE_SEND));
    // ds sits in the low bits; dump_tx_err reads it back with mask 0x3f.
    ctrl->qpn_ds   = htobe32((ep->qp->qp_num << 8) | ds);
    // No completion is asked for here; post_db may set it on the last entry of a batch.
    ctrl->fm_ce_se = 0;
    ctrl->imm      = elem->wr.imm_data;
    qrv_ud_trv5_write_av(ep, elem, (struct trv5_wqe_av *)(ctrl + 1));

    // post_db uses this entry for the signal flag and for the single-line doorbell.
    ep->tx.trv5.last_wqe = (char *)ctrl;
    // sw_pi moves by whole blocks: a 20-byte inline payload with 64-byte blocks gives ds = (64 + 4
    // + 20 + 15) / 16 = 6, that is 96 bytes, so two blocks.
    ep->tx.trv5.sw_pi    = pi + (ds * 16 + TRV5_SEND_WQE_BB - 1) / TRV5_SEND_WQE_BB;
    // The signed difference keeps the check right when the indices wrap.
    qrv_assertv_always((int)(ep->tx.trv5.sw_pi - ep->tx.trv5.hw_max_pi) <= QRV_UD_TRV5_TX_SLACK,
                       "sw_pi=%u hw_max_pi=%u", ep->tx.trv5.sw_pi, ep->tx.trv5.hw_max_pi);
    qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_PACKETS, 1);
}

/* Copies count 64-byte lines of the ring, from entry index start, into the
 * current Rapidgate half, eight bytes at a time. */
static void qrv_trv5_rgate_copy(qrv_ud_ep_t *ep, unsigned start, unsigned count)
{
    qrv_trv5_wq_t *wq = &ep->tx.trv5.wq;
    auto *dst         = (volatile uint64_t *)ep->tx.trv5.rgate_reg;
    const uint64_t *src;

    for (unsigned line = 0; line < count; ++line) {
        // start + line is masked per line, so a batch that wraps the ring is copied in order.
        src = (const uint64_t *)(wq->qp_buf_start +
                                 (size_t)((start + line) & wq->qp_mask) * TRV5_SEND_WQE_BB);
        for (unsigned i = 0; i < TRV5_SEND_WQE_BB / sizeof(uint64_t); ++i) {
            *dst++ = src[i];
        }
    }
}

static void qrv_ud_trv5_ep_post_db(qrv_ud_ep_t *ep)
{
    const qrv_ib_ep_opts_t *opts = &qrv_ud_ep_opts(ep)->ib;
    qrv_trv5_wq_t *wq            = &ep->tx.trv5.wq;
    unsigned start               = wq->qp_pi;
    unsigned pi                  = ep->tx.trv5.sw_pi;
    // count is the batch in blocks. With start 60 and pi 70 the XOR below changes bit 64, so the
    // last entry asks for a completion; start 10 and pi 20 stay within one group of 64 and do not.
    unsigned count               = pi - start;
    unsigned last_index = (unsigned)((ep->tx.trv5.last_wqe - wq->qp_buf_start) / TRV5_SEND_WQE_BB);
    int free_count;

    /* Only a batch that crosses a multiple of 64 blocks asks for a
     * completion, which then frees 64 blocks. */
    if ((start ^ pi) & ~(unsigned)(QRV_UD_TRV5_SIGNAL_WQEBB - 1)) {
        ((struct trv5_wqe_ctrl_seg *)ep->tx.trv5.last_wqe)->fm_ce_se = TRV5_WQE_CTRL_CQ_UPDATE;
        qrv_ud_stat_add(ep->stats, QRV_UD_EP_STAT_TX_SIGNAL, 1);
    }

    // The record comes first and the fence follows it, before any register write below.
    qrv_ud_trv5_write_dbrec(wq->qp_dbrec, pi);
    qrv_ud_trv5_store_fence();

    if (ep->tx.trv5.rgate_reg != nullptr) {
        // A batch that fits goes whole through the register; otherwise, in write-combining
        // doorbell mode, only the last entry's first line; otherwise just its first eight bytes.
        if (count <= ep->tx.trv5.max_rgate_wqebb) {
            /* the whole batch, from its first entry */
            qrv_trv5_rgate_copy(ep, start, count);
            qrv_ud_stat_add(ep->drv_stats, QRV_UD_TRV5_EP_STAT_TX_RGATE, 1);
        } else if (opts->wc_mode & QRV_IB_DEV_WC_FOR_DB) {
            qrv_trv5_rgate_copy(ep, last_index, 1);
            qrv_ud_stat_add(ep->drv_stats, QRV_UD_TRV5_EP_STAT_TX_WC_DB, 1);
        } else {
            *(volatile uint64_t *)ep->tx.trv5.rgate_reg =
                    *(const uint64_t *)ep->tx.trv5.last_wqe;
            qrv_ud_stat_add(ep->drv_stats, QRV_UD_TRV5_EP_STAT_TX_UC_DB, 1);
        }
        // Each doorbell goes to the other half of the register area: XOR with rgate_size toggles
        // between the two.
        ep->tx.trv5.rgate_reg = (char *)((uintptr_t)ep->tx.trv5.rgate_reg ^
                                         ep->tx.trv5.rgate_size);
        // A further fence is needed when forced, or after the bare eight-byte store.
        if ((opts->wc_mode & QRV_IB_DEV_WC_FORCE_FLUSH) ||
            (count > ep->tx.trv5.max_rgate_wqebb && !(opts->wc_mode & QRV_IB_DEV_WC_FOR_DB))) {
            qrv_ud_trv5_store_fence();
        }
    }

    wq->qp_pi  = pi;
    // The signed difference goes negative when sw_pi has run into the slack.
    free_count = (int)(ep->tx.trv5.hw_max_pi - pi);
    if (free_count < 1) {
        ep->tx.stop_flags |= QRV_UD_EP_FLAG_NO_WQE;
        // With no free blocks, max_pi equals pi so full() is true at once, and NO_WQE stays set
        // until tx_poll clears it.
        ep->tx.trv5.max_pi = pi;
    } else {
        // Otherwise the next batch is capped: with hw_max_pi 200, pi 150 and max_batch_wqebb 32,
        // max_pi is 182.
        ep->tx.trv5.max_pi = pi + qrv_min((unsigned)free_count, ep->tx.trv5.max_batch_wqebb);
    }
    // A negative count shows as zero.
    qrv_ud_stat_set(ep->drv_stats, QRV_UD_TRV5_EP_STAT_TX_FREE_WQEBB,
                    (uint64_t)qrv_max(free_count, 0));
}

struct qrv_ud_trv5_tx {
    static void check(qrv_ud_ep_t *ep)
    {
        // A batch starts only with room left; sw_pi then restarts from the last posted index.
        qrv_assertv((int)(ep->tx.trv5.wq.qp_pi - ep->tx.trv5.max_pi) < 0, "qp_pi=%u max_pi=%u",
                    ep->tx.trv5.wq.qp_pi, ep->tx.trv5.max_pi);
        ep->tx.trv5.sw_pi = ep->tx.trv5.wq.qp_pi;
    }

    static void write(qrv_ud_ep_t *ep, qrv_ud_tx_elem_t *elem) { qrv_ud_trv5_write_wqe(ep, elem); }

    static bool full(qrv_ud_ep_t *ep, unsigned count)
    {
        // count is not used: the batch is full once sw_pi reaches max_pi, so the last entry may
        // start one block before it and end past it, within the slack.
        return (int)(ep->tx.trv5.sw_pi - ep->tx.trv5.max_pi) >= 0;
    }

    static void post(qrv_ud_ep_t *ep, unsigned count) { qrv_ud_trv5_ep_post_db(ep); }
};

void qrv_ud_trv5_channel_send(qrv_tl_channel_t *channel) noexcept
{
    qrv_ud_channel_send_common<qrv_ud_trv5_tx>(channel);
}

/* ---- send completions ---- */

#if QRV_DEBUG_BUILD
static const char *qrv_ud_trv5_syndrome_text(uint8_t syndrome, char *buf, size_t max)
{
    switch (syndrome) {
    case TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR:
        return "Local length";
    case TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR:
        return "Local QP operation";
    case TRV5_CQE_SYNDROME_LOCAL_PROT_ERR:
        return "Local protection";
    case TRV5_CQE_SYNDROME_LOCAL_ACCESS_ERR:
        return "Local access";
    case TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR:
        return "Invalid request";
    default:
        snprintf(buf, max, "0x%02x (unexpected)", syndrome);
        return buf;
    }
}
#endif

[[noreturn]] static void qrv_ud_trv5_ep_dump_tx_err(qrv_ud_ep_t *ep, const trv5_cqe64 *cqe)
{
#if QRV_DEBUG_BUILD
    qrv_trv5_wq_t *wq = &ep->tx.trv5.wq;
    // wqe_counter holds the low 16 bits of the failed entry's index, masked here to its slot.
    unsigned index    = be16toh(cqe->wqe_counter) & wq->qp_mask;
    size_t offset     = (size_t)index * TRV5_SEND_WQE_BB;
    auto *ctrl        = (const struct trv5_wqe_ctrl_seg *)(wq->qp_buf_start + offset);
    unsigned ds       = be32toh(ctrl->qpn_ds) & 0x3f;
    size_t ring       = (size_t)(wq->qp_buf_end - wq->qp_buf_start);
    const struct trv5_wqe_data_seg *seg;
    char text[32];

    seg = (const struct trv5_wqe_data_seg *)(wq->qp_buf_start +
                                             (offset + TRV5_SEND_WQE_BB) % ring);
    if (be32toh(seg->byte_count) & TRV5_INLINE_SEG) {
        qrv_error("wqe[%d]: inline, length: %d", (int)index,
                  (int)(be32toh(seg->byte_count) & ~TRV5_INLINE_SEG));
    } else {
        // The sge count is ds less the four units of the control and address block.
        qrv_error("wqe[%d], %d sge:", (int)index, (int)ds - 4);
        for (unsigned i = 0; i + 4 < ds; ++i) {
            seg = (const struct trv5_wqe_data_seg *)(wq->qp_buf_start +
                                                     (offset + TRV5_SEND_WQE_BB + 16 * i) % ring);
            qrv_error("sge[%d]: addr 0x%lx length %u lkey 0x%x", (int)i,
                      (unsigned long)be64toh(seg->addr), be32toh(seg->byte_count),
                      be32toh(seg->lkey));
        }
    }
    qrv_fatal("Send completion with error: %s",
              qrv_ud_trv5_syndrome_text(cqe->syndrome, text, sizeof(text)));
#else
    // Without the debug text, only the raw codes are printed.
    qrv_fatal("Send completion with error, syndrome: 0x%02x, vendor_err 0x%02x", cqe->syndrome,
              cqe->vendor_err_synd);
#endif
}

static void qrv_ud_trv5_ep_tx_poll(qrv_ud_ep_t *ep)
{
    qrv_trv5_wq_t *wq = &ep->tx.trv5.wq;
    unsigned ring     = wq->qp_mask + 1;
    trv5_cqe64 *cqe;
    unsigned count;
    uint8_t op_own;

    while (qrv_ud_trv5_cqe_owned(wq, wq->cq_ci, &op_own)) {
        cqe   = qrv_ud_trv5_cqe(wq, wq->cq_ci);
        count = 1;
        if (qrv_ud_trv5_cqe_compressed(op_own)) {
            // A compressed group reports its size in byte_cnt; its slots after the title are
            // cleared and all are consumed at once.
            count = be32toh(cqe->byte_cnt);
            qrv_ud_trv5_invalidate(wq, wq->cq_ci, count);
        }
        wq->cq_ci += count;

        if ((op_own >> 4) == TRV5_CQE_REQ_ERR) {
            // Flushed sends while QRV_UD_EP_FLAG_STOP is set are skipped; any other error is
            // fatal.
            if ((cqe->syndrome == TRV5_CQE_SYNDROME_WR_FLUSH_ERR) &&
                (ep->tx.stop_flags & QRV_UD_EP_FLAG_STOP)) {
                continue;
            }
            qrv_ud_trv5_ep_dump_tx_err(ep, cqe);
        }

        // Each completion in a group frees 64 blocks: a group of three adds 192.
        ep->tx.trv5.hw_max_pi += QRV_UD_TRV5_SIGNAL_WQEBB * count;
        // max_pi is capped at max_batch_wqebb blocks past the last doorbell.
        ep->tx.trv5.max_pi     = wq->qp_pi + qrv_min(ep->tx.trv5.max_batch_wqebb,
                                                     ep->tx.trv5.hw_max_pi - wq->qp_pi);
        if (!(ep->tx.stop_flags & QRV_UD_EP_FLAG_STOP)) {
            qrv_assertv(ep->tx.trv5.hw_max_pi + QRV_UD_TRV5_TX_SLACK - wq->qp_pi <= ring,
                        "hw_max_pi=%u qp_pi=%u", ep->tx.trv5.hw_max_pi, wq->qp_pi);
        }
        // Any completion frees room, so the NO_WQE stop is lifted.
        ep->tx.stop_flags &= ~QRV_UD_EP_FLAG_NO_WQE;
        qrv_ud_stat_set(ep->drv_stats, QRV_UD_TRV5_EP_STAT_TX_FREE_WQEBB,
                        ep->tx.trv5.hw_max_pi - wq->qp_pi);
        qrv_ud_ep_tm_update(ep);
    }
}

/* ---- receive ---- */

/* The oldest posted buffer, which the next completion fills. */
static inline qrv_ud_recv_skb_t *qrv_ud_trv5_ep_next_skb(qrv_ud_ep_t *ep)
{
    qrv_ud_recv_skb_t *skb = ep->rx.trv5.next_skb;

    qrv_assertv_always(skb != nullptr, "a receive completion with no buffer posted");
    /* The link is read before the buffer is handed up and overwritten. */
    ep->rx.trv5.next_skb = *qrv_ud_recv_skb_next_link(skb);
    if (ep->rx.trv5.next_skb != nullptr) {
        __builtin_prefetch(ep->rx.trv5.next_skb);
        __builtin_prefetch((char *)ep->rx.trv5.next_skb + QRV_UD_RECV_SKB_NETH_OFFSET);
    }
    return skb;
}

/* A compressed group at index: its completions fill the next posted
 * buffers in order; returns how many. */
static unsigned qrv_ud_trv5_ep_rx_compressed_cqe(qrv_ud_ep_t *ep, unsigned index,
                                                 const trv5_cqe64 *title, qrv_time_t now)
{
    qrv_trv5_wq_t *wq = &ep->rx.trv5.wq;
    unsigned count    = be32toh(title->byte_cnt);
    unsigned read     = 0;
    const struct trv5_mini_cqe8 *mini;
    qrv_ud_recv_skb_t *skb;

    /* Eight mini entries per slot: the first block right behind the
     * title, block k at slot index + 8k. */
    for (unsigned block = 0; read < count; ++block) {
        // With eight per slot and a group of 10, the first eight come from slot index + 1 and the
        // last two from slot index + 8.
        mini = (const struct trv5_mini_cqe8 *)qrv_ud_trv5_cqe(wq, index +
                                                               ((block == 0) ? 1 : 8 * block));
        for (unsigned j = 0; (j < TRV5_MINI_CQES_PER_SLOT) && (read < count); ++j, ++read) {
            skb          = qrv_ud_trv5_ep_next_skb(ep);
            skb->seg.len = be32toh(mini[j].byte_cnt);
            qrv_ud_ep_handle_rx(ep, skb, now);
        }
    }
    qrv_assertv_always(read == count, "read %u of %u compressed completions", read, count);
    // Cleared only after all members are read, since the mini entries sit in those slots.
    qrv_ud_trv5_invalidate(wq, index, count);
    return count;
}

static void qrv_ud_trv5_ep_rx_poll(qrv_ud_ep_t *ep, qrv_time_t now)
{
    qrv_trv5_wq_t *wq = &ep->rx.trv5.wq;
    unsigned index    = wq->cq_ci;
    unsigned taken    = 0;
    qrv_ud_recv_skb_t *skb;
    const trv5_cqe64 *cqe;
    uint32_t sop_drop_qpn;
    uint8_t op_own;

    // Each stall loop reads the clock once, delaying this poll; the stat adds the loop count.
    if (ep->rx.trv5.cq_stall_loops != 0) {
        for (unsigned i = 0; i < ep->rx.trv5.cq_stall_loops; ++i) {
            (void)qrv_get_time();
        }
        qrv_ud_stat_add(ep->drv_stats, QRV_UD_TRV5_EP_STAT_RX_CQ_STALL,
                        ep->rx.trv5.cq_stall_loops);
    }

    /* One cursor for ordinary entries and compressed groups alike. */
    while ((taken < ep->rx.poll_batch) && qrv_ud_trv5_cqe_owned(wq, index, &op_own)) {
        cqe = qrv_ud_trv5_cqe(wq, index);
        if (qrv_ud_trv5_cqe_compressed(op_own)) {
            taken += qrv_ud_trv5_ep_rx_compressed_cqe(ep, index, cqe, now);
            // The cursor skips all the group's slots.
            index += be32toh(cqe->byte_cnt);
            continue;
        }

        skb = qrv_ud_trv5_ep_next_skb(ep);
        // The slot two ahead is prefetched for the next rounds.
        __builtin_prefetch(qrv_ud_trv5_cqe(wq, index + 2));
        if ((op_own >> 4) == TRV5_CQE_RESP_ERR) {
            // Flush errors are silent and others logged; either way the buffer goes back to its
            // pool and the slot is consumed.
            if (cqe->syndrome != TRV5_CQE_SYNDROME_WR_FLUSH_ERR) {
                qrv_error("Receive completion with error, syndrome: %d", (int)cqe->syndrome);
            }
            qrv_mpool_put(skb);
        } else {
            sop_drop_qpn = be32toh(cqe->sop_drop_qpn);
            qrv_assertv_always((op_own >> 4) == TRV5_CQE_RESP_SEND, "op_own>>4=%d", op_own >> 4);
            // The low 24 bits name the queue pair and must be this endpoint's; the top byte counts
            // receives the adapter dropped, added to rx_wqe_drop.
            qrv_assertv_always((sop_drop_qpn & 0xffffff) == ep->qp->qp_num, "qpn 0x%x",
                               sop_drop_qpn & 0xffffff);
            if ((sop_drop_qpn >> 24) != 0) {
                qrv_ud_stat_add(ep->drv_stats, QRV_UD_TRV5_EP_STAT_RX_WQE_DROP,
                                sop_drop_qpn >> 24);
            }
            skb->seg.len = be32toh(cqe->byte_cnt);
            qrv_ud_ep_handle_rx(ep, skb, now);
        }
        ++index;
        ++taken;
    }

    // cq_ci and the outstanding count change once per poll, and qrv_ud_ep_rx_update_congestion
    // marks the endpoint with ECN when more than rx.low_wmark completions came in.
    if (taken != 0) {
        wq->cq_ci           = index;
        ep->rx.outstanding -= taken;
        qrv_ud_ep_rx_update_congestion(ep, taken);
    }
}

static void qrv_ud_trv5_ep_rx_post(qrv_ud_ep_t *ep)
{
    qrv_trv5_wq_t *wq = &ep->rx.trv5.wq;
    // Free receive slots: ring entries not yet handed to the adapter.
    unsigned room     = wq->qp_mask + 1 - ep->rx.outstanding;
    struct trv5_wqe_data_seg *entry;
    qrv_ud_recv_skb_t *skb;
    unsigned count;

    for (count = 0; count < room; ++count) {
        skb = (qrv_ud_recv_skb_t *)qrv_mpool_get(ep->rx.skb_mpool);
        if (skb == nullptr) {
            break;
        }
        entry = (struct trv5_wqe_data_seg *)(wq->qp_buf_start +
                                             (size_t)((wq->qp_pi + count) & wq->qp_mask) *
                                                     TRV5_RECV_WQE_SEG);
        entry->lkey = htobe32(skb->lkey);
        // The buffer address is the skb's GRH offset, so the datagram lands with its GRH first;
        // handle_rx subtracts QRV_UD_GRH_LEN from the length for that.
        entry->addr = htobe64((uintptr_t)skb + QRV_UD_RECV_SKB_GRH_OFFSET);
        /* Appended in post order; an empty chain starts at next_skb. */
        if (ep->rx.trv5.next_skb == nullptr) {
            ep->rx.trv5.next_skb = skb;
        } else {
            *ep->rx.trv5.p_tail_skb = skb;
        }
        ep->rx.trv5.p_tail_skb = qrv_ud_recv_skb_next_link(skb);
    }
    // An empty pool posts nothing and rings no doorbell.
    if (count == 0) {
        return;
    }

    *ep->rx.trv5.p_tail_skb = nullptr;
    // The producer index is advanced before its record is written, covering every entry of the
    // batch at once.
    wq->qp_pi += count;
    qrv_ud_trv5_write_dbrec(wq->qp_dbrec, wq->qp_pi);
    ep->rx.outstanding += count;
    qrv_ud_stat_add(ep->drv_stats, QRV_UD_TRV5_EP_STAT_RX_POST, 1);
    qrv_trace_data("posted %u receives (outstanding: %u thresh: %u)", count, ep->rx.outstanding,
                   ep->rx.thresh);
}

/* The transmit step's driver with the progress call's three functions. */
struct qrv_ud_trv5_driver : qrv_ud_trv5_tx {
    static void rx_poll(qrv_ud_ep_t *ep, qrv_time_t now) { qrv_ud_trv5_ep_rx_poll(ep, now); }
    static void tx_poll(qrv_ud_ep_t *ep) { qrv_ud_trv5_ep_tx_poll(ep); }
    static void rx_post(qrv_ud_ep_t *ep) { qrv_ud_trv5_ep_rx_post(ep); }
};

void qrv_ud_trv5_ep_progress(void *arg) noexcept
{
    // The progress template gets the receive and send polls and the receive posting through
    // qrv_ud_trv5_driver.
    qrv_ud_ep_progress_with<qrv_ud_trv5_driver>(static_cast<qrv_ud_ep_t *>(arg));
}
