/*
 * softdev send-queue execution and UD datagrams. Every send entry is
 * validated as the adapter would (index equals position, QP number, size,
 * extended address bit, lengths, the advance within what was posted); a
 * violation completes with syndrome 2 after a decoded dump, and the QP goes
 * to error. Entries of connected QPs go on to sd_rc.cc. Datagrams are routed by LID or GID plus QPN; an unknown QPN, a QP
 * not ready to receive, a Q_Key mismatch or an empty receive queue drop the
 * datagram silently and count it.
 */
#include "sd.h"

#include <stdio.h>
#include <string.h>

// SD_SQ_BUDGET caps the entries that one sd_sq_process call runs. SD_MAX_PAYLOAD bounds a
// datagram's gathered payload, the bounce and stack buffers, and what delivery accepts.
enum {
    SD_SQ_BUDGET   = 64,
    SD_MAX_PAYLOAD = 4096
};

// The wr_id and opcode come from the side-table slot of the entry's first block. The CQE counter
// is the low 16 bits of idx, and a nonzero syndrome makes it an error completion.
void sd_sq_complete(sd_qp *qp, uint32_t idx, uint8_t syndrome)
{
    const sd_sq_slot *slot = &qp->sq_wr[idx & (qp->sq_blocks - 1)];
    sd_cqe_info in         = {};
    in.qpn                 = qp->super.qp_num;
    in.wqe_counter         = (uint16_t)idx;
    in.wr_id               = slot->wr_id;
    in.wc_opcode           = slot->opcode;
    if (syndrome) {
        in.opcode   = TRV5_CQE_REQ_ERR;
        in.syndrome = syndrome;
    } else {
        in.opcode = TRV5_CQE_REQ;
    }
    sd_cq_write(sd_cq_of(qp->super.send_cq), &in);
}

/* Reads len bytes of the send ring from a byte offset of the entry at idx. */
void sd_sq_read(sd_qp *qp, uint32_t idx, uint32_t off, void *dst, uint32_t len)
{
    // The ring is sq_blocks blocks of 64 bytes, and a read that runs past its end wraps to the
    // start. With 4 blocks (256 bytes), idx 3, off 16 and len 64 copy 48 bytes from offset 208 and
    // then 16 from offset 0.
    size_t ring = (size_t)qp->sq_blocks * 64;
    size_t pos  = ((size_t)(idx & (qp->sq_blocks - 1)) * 64 + off) % ring;
    uint8_t *d  = (uint8_t *)dst;
    while (len) {
        size_t n = ring - pos < len ? ring - pos : len;
        memcpy(d, qp->sq_buf + pos, n);
        d += n;
        len -= n;
        pos = 0;
    }
}

void sd_sq_dump(sd_qp *qp, uint32_t idx, const char *why)
{
    uint32_t w[4];
    sd_sq_read(qp, idx, 0, w, 16);
    sd_error("qp 0x%x: bad send entry at %u (%s): opmod_idx_opcode 0x%08x qpn_ds 0x%08x "
             "fm_ce_se 0x%02x",
             qp->super.qp_num, idx & 0xffff, why, sd_be32(w[0]), sd_be32(w[1]), ((uint8_t *)w)[11]);
    // ds is the 6-bit count of 16-byte units in qpn_ds; the segments from the fifth unit up to ds
    // are logged, and the loop also stops at 64.
    uint32_t ds = sd_be32(w[1]) & 0x3f;
    for (uint32_t i = 4; i < ds && i < 64; ++i) {
        uint32_t seg[4];
        sd_sq_read(qp, idx, i * 16, seg, 16);
        sd_error("  seg[%u]: %08x %08x %08x %08x", i, sd_be32(seg[0]), sd_be32(seg[1]),
                 sd_be32(seg[2]), sd_be32(seg[3]));
    }
}

/* The QP goes to error, then its error completion, then the flush of what
 * follows. */
static void sd_sq_fail(sd_qp *qp, uint32_t idx, uint32_t blocks, uint8_t syndrome)
{
    // Connected QPs have their own failure path.
    if (sd_qp_connected(qp)) {
        sd_rc_fail(qp, idx, blocks, syndrome);
        return;
    }
    // first is set only by the call that moves the QP into error, so the flush runs once. sq_ci
    // moves past the failed entry before its completion is written.
    bool first = sd_qp_enter_error(qp);
    qp->sq_ci.store(idx + blocks, std::memory_order_release);
    sd_sq_complete(qp, idx, syndrome);
    if (first) {
        sd_qp_flush(qp);
    }
}

/* Where a datagram's payload comes from: inline bytes in the send ring, or
 * gather entries already checked against their registrations. On-demand
 * memory is read at once into a bounce buffer, through the kernel: a bad
 * address there fails the entry instead of the engine. */
struct sd_gather {
    // len is the total payload size. inl selects inline bytes in the send ring over the nseg
    // source pointers and lengths. bounce holds copies of paged segments at their payload offsets.
    uint32_t len;
    bool inl;
    uint32_t nseg;
    const void *src[64];
    uint32_t seg_len[64];
    uint8_t bounce[SD_MAX_PAYLOAD];
};

/* Sizes and checks the payload of a datagram entry; returns 0 or a syndrome. */
static uint8_t sd_ud_gather_plan(sd_qp *qp, uint32_t idx, uint32_t ds, sd_gather *g,
                                 const char **why)
{
    g->len  = 0;
    g->inl  = false;
    g->nseg = 0;
    // ds 4 covers only the control segment and the address vector read at offset 16, so the entry
    // carries no payload.
    if (ds == 4) {
        return 0;
    }
    uint32_t first;
    sd_sq_read(qp, idx, 64, &first, 4);
    first = sd_be32(first);
    if (first & TRV5_INLINE_SEG) {
        uint32_t n = first & ~TRV5_INLINE_SEG;
        // Inline data starts with a 4-byte header at offset 64, followed by the bytes at 68. ds
        // must cover exactly the header plus the data, rounded up to 16 bytes: 20 bytes need 4 +
        // (20 + 4 + 15) / 16 = 6 units.
        if (4 + (n + 4 + 15) / 16 != ds) {
            *why = "inline size does not match ds";
            return TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR;
        }
        g->inl = true;
        g->len = n;
        // inl and len are set before the length error is returned, so the caller's debug line
        // reports the full size.
        return n > SD_MAX_PAYLOAD ? TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR : 0;
    }
    sd_pd *pd = sd_pd_of(qp->super.pd);
    for (uint32_t i = 4; i < ds; ++i) {
        trv5_wqe_data_seg d;
        sd_sq_read(qp, idx, i * 16, &d, 16);
        uint32_t n = sd_be32(d.byte_count);
        // Every unit after the fourth is one gather entry. A zero length or an inline-flagged
        // length is a format error.
        if (n == 0 || (n & TRV5_INLINE_SEG)) {
            *why = "zero or inline-flagged gather length";
            return TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR;
        }
        // len includes the overflowing segment before returning; for example, 4000 then 200 bytes
        // report 4200.
        if (g->len + n > SD_MAX_PAYLOAD) {
            g->len += n;
            return TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR;
        }
        bool paged;
        const void *src = sd_mr_translate(pd, sd_be32(d.lkey), sd_be64(d.addr), n,
                                          SD_ACC_LOCAL_READ, &paged);
        // Paged memory is copied now into bounce at this segment's payload offset, which the
        // length check above keeps inside the buffer. The source then points at that copy.
        if (src != nullptr && paged) {
            src = sd_mem_read(g->bounce + g->len, src, n, true) ? g->bounce + g->len : nullptr;
        }
        if (src == nullptr) {
            *why = "local protection";
            return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
        }
        g->src[g->nseg]       = src;
        g->seg_len[g->nseg++] = n;
        g->len += n;
    }
    return 0;
}

// Writes g->len bytes contiguously to dst, either from the inline area at offset 68 or segment by
// segment from the planned sources. dst must hold g->len bytes.
static void sd_ud_gather_copy(sd_qp *qp, uint32_t idx, const sd_gather *g, uint8_t *dst)
{
    if (g->inl) {
        sd_sq_read(qp, idx, 68, dst, g->len);
        return;
    }
    sd_dma_scope dma;
    for (uint32_t i = 0; i < g->nseg; ++i) {
        memcpy(dst, g->src[i], g->seg_len[i]);
        dst += g->seg_len[i];
    }
}

/* With injection rules in force, a datagram is gathered first and judged. */
static bool sd_ud_push_checked(sd_qp *qp, uint32_t idx, const sd_gather *g, int owner,
                               const sd_pkt_hdr *h)
{
    unsigned sdev = qp->ctx->dev->index;
    uint8_t payload[SD_MAX_PAYLOAD];
    // The rule check runs on a full copy of the payload on the stack, so it sees exactly the bytes
    // that would be delivered.
    sd_ud_gather_copy(qp, idx, g, payload);
    uint64_t delay = 0;
    // DROP counts the datagram and completes the entry. DELAY hands it to sd_inject_hold and falls
    // back to a normal push if that returns false. DUP pushes an extra copy before the normal one.
    // EAGAIN at either push returns false, so the entry stays at the head.
    switch (sd_inject_check(h, payload, &delay)) {
    case SD_INJ_DROP:
        sd_fabric_count(sdev, qp->port, SD_CNT_DROP_INJECT);
        return true;
    case SD_INJ_DELAY:
        if (sd_inject_hold(owner, h, payload, delay)) {
            return true;
        }
        break;
    case SD_INJ_DUP:
        sd_fabric_count(sdev, qp->port, SD_CNT_DUP_INJECT);
        if (sd_ring_push(owner, h, payload) == EAGAIN) {
            return false;
        }
        break;
    default:
        break;
    }
    int r = sd_ring_push(owner, h, payload);
    if (r == EAGAIN) {
        return false;
    }
    sd_inject_after_push(owner);
    // A push error other than EAGAIN is counted as a dead-peer drop, and the entry still
    // completes.
    if (r != 0) {
        sd_fabric_count(sdev, qp->port, SD_CNT_DROP_DEAD);
    }
    return true;
}

/* Routes one datagram and copies it into the owner's ring; false when that
 * ring is full (the entry then stays at the head of the send queue). */
static bool sd_ud_route(sd_qp *qp, uint32_t idx, const sd_gather *g, const sd_pkt_hdr *h)
{
    unsigned dev, port;
    // A negative owner means no QP with that number exists anywhere. The datagram is counted and
    // dropped, and the entry still completes.
    int owner     = sd_fabric_qpn_owner(h->dqpn, &dev, &port);
    unsigned sdev = qp->ctx->dev->index;
    if (owner < 0) {
        sd_fabric_count(sdev, qp->port, SD_CNT_DROP_NO_QP);
        sd_trace("qp 0x%x: no QP 0x%x; datagram dropped", qp->super.qp_num, h->dqpn);
        return true;
    }
    unsigned rdev, rport;
    uint8_t bits;
    // The address must resolve, by GID when a routing header is present or by LID otherwise, to
    // the same device and port that own the QPN.
    bool routed = (h->flags & SD_PKT_F_GRH) ? sd_gid_lookup(h->dgid, &rdev, &rport)
                                            : sd_lid_lookup(h->dlid, &rdev, &rport, &bits);
    if (!routed || rdev != dev || rport != port) {
        sd_fabric_count(sdev, qp->port, SD_CNT_DROP_ROUTE);
        sd_trace("qp 0x%x: QP 0x%x is not behind lid %u; datagram dropped", qp->super.qp_num,
                 h->dqpn, h->dlid);
        return true;
    }
    if (!sd_fabric_peer_alive(owner)) {
        sd_fabric_count(sdev, qp->port, SD_CNT_DROP_DEAD);
        return true;
    }
    // Any active injection rule sends the datagram through the copy-and-judge path.
    if (sd_inj_active.load(std::memory_order_relaxed) != 0) {
        return sd_ud_push_checked(qp, idx, g, owner, h);
    }
    sd_ring_slot rs;
    // Reserves g->len bytes in the owner's ring, gathers straight into it and commits with the
    // header. EAGAIN leaves the entry queued; other errors count a dead-peer drop.
    int r = sd_ring_reserve(owner, g->len, &rs);
    if (r == EAGAIN) {
        return false;
    }
    if (r != 0) {
        sd_fabric_count(sdev, qp->port, SD_CNT_DROP_DEAD);
        return true;
    }
    sd_ud_gather_copy(qp, idx, g, rs.payload);
    sd_ring_commit(&rs, h);
    return true;
}

// Returns SD_SQ_BLOCKED without moving sq_ci when the target ring is full, so the same entry is
// tried again on a later pass.
static sd_sq_result sd_ud_send(sd_qp *qp, uint32_t idx, uint32_t ds, uint32_t blocks,
                               uint8_t opcode, const trv5_wqe_ctrl_seg *ctrl)
{
    trv5_wqe_av av;
    sd_sq_read(qp, idx, 16, &av, sizeof(av));
    const char *why = "";
    uint32_t dqp    = sd_be32(av.base.dqp_dct);
    // Only the extended address vector form is accepted.
    if (!(dqp & TRV5_EXTENDED_UD_AV)) {
        sd_sq_dump(qp, idx, "extended address vector bit clear");
        sd_sq_fail(qp, idx, blocks, TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR);
        return SD_SQ_FAILED;
    }
    sd_gather g;
    uint8_t syn  = sd_ud_gather_plan(qp, idx, ds, &g, &why);
    unsigned mtu = sd_mtu_bytes(sd_cfg.mtu);
    // A payload within SD_MAX_PAYLOAD may still exceed the configured MTU, which is also a length
    // error.
    if (syn == 0 && g.len > mtu) {
        syn = TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR;
    }
    if (syn != 0) {
        // Format errors get a dump; length and protection errors get only a debug line.
        if (syn == TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR) {
            sd_sq_dump(qp, idx, why);
        } else {
            sd_debug("qp 0x%x: send of %u bytes failed with syndrome %u", qp->super.qp_num, g.len,
                     syn);
        }
        sd_sq_fail(qp, idx, blocks, syn);
        return SD_SQ_FAILED;
    }

    sd_pkt_hdr h;
    memset(&h, 0, sizeof(h));
    unsigned dev = qp->ctx->dev->index;
    uint32_t gfl = sd_be32(av.grh.grh_gid_fl);
    h.type       = SD_PKT_UD_SEND;
    h.flags      = (opcode == TRV5_OPCODE_SEND_IMM ? SD_PKT_F_IMM : 0) |
              ((ctrl->fm_ce_se & TRV5_WQE_CTRL_SOLICITED) ? SD_PKT_F_SOLICITED : 0) |
              ((gfl & TRV5_AV_GRH) ? SD_PKT_F_GRH : 0);
    h.sl          = av.base.stat_rate_sl & 0xf;
    h.hop_limit   = av.grh.hop_limit;
    // The source LID is the port's LID ORed with path bits from fl_mlid masked by the LMC. With
    // lmc 2 the mask is 3, so fl_mlid 6 adds 2.
    h.slid        = (uint16_t)(sd_port_lid(dev, qp->port) |
                        ((av.base.fl_mlid & TRV5_AV_FL_MLID_MASK) & ((1u << sd_cfg.lmc) - 1)));
    h.dlid        = sd_be16(av.base.rlid);
    h.dqpn        = dqp & 0xffffff;
    h.sqpn        = qp->super.qp_num;
    uint32_t qkey = sd_be32(av.base.key.qkey.qkey);
    /* A controlled Q_Key (bit 31) means the sending QP's own key. */
    h.qkey        = (qkey & 0x80000000u) ? qp->qkey : qkey;
    h.imm         = ctrl->imm;
    h.len         = g.len;
    // The traffic class sits above the 20-bit flow label taken from grh_gid_fl.
    h.tclass_flow = (uint32_t)av.grh.tclass << 20 | (gfl & 0xfffff);
    if (h.flags & SD_PKT_F_GRH) {
        sd_port_gid(dev, qp->port, h.sgid);
        memcpy(h.dgid, av.grh.rgid, 16);
    }
    // On an Ethernet link layer, a datagram without a routing header is counted as a route drop,
    // and the entry still completes.
    if (sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET && !(h.flags & SD_PKT_F_GRH)) {
        sd_fabric_count(dev, qp->port, SD_CNT_DROP_ROUTE);
    } else if (!sd_ud_route(qp, idx, &g, &h)) {
        return SD_SQ_BLOCKED;
    }
    // The entry is consumed once it has been routed or dropped. A completion is written only if
    // the control segment asked for one.
    qp->sq_ci.store(idx + blocks, std::memory_order_release);
    if (ctrl->fm_ce_se & TRV5_WQE_CTRL_CQ_UPDATE) {
        sd_sq_complete(qp, idx, 0);
    }
    return SD_SQ_DONE;
}

/*
 * Executes what was posted on one QP's send queue, at most a budget of
 * entries: SD_SQ_IDLE when nothing was waiting, SD_SQ_WORKED when all of it
 * ran, SD_SQ_MORE when the budget ran out, SD_SQ_STALLED when the entry at
 * the head waits for room in a full ring.
 */
sd_sq_status sd_sq_process(sd_qp *qp)
{
    // An errored QP runs no entries. If a doorbell is ahead of its consumer index in 16 bits, the
    // queues are flushed and WORKED is returned; the receive side is ignored when an SRQ serves
    // it.
    int state = qp->state.load(std::memory_order_acquire);
    if (state == IBV_QPS_ERR) {
        uint16_t sdb = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[1], __ATOMIC_ACQUIRE));
        uint16_t rdb = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[0], __ATOMIC_ACQUIRE));
        bool pending = sdb != (uint16_t)qp->sq_ci.load(std::memory_order_relaxed) ||
                       (qp->super.srq == nullptr &&
                        rdb != (uint16_t)qp->rq_ci.load(std::memory_order_relaxed));
        if (pending) {
            sd_qp_flush(qp);
        }
        return pending ? SD_SQ_WORKED : SD_SQ_IDLE;
    }
    if (state != IBV_QPS_RTS && state != IBV_QPS_SQD) {
        return SD_SQ_IDLE;
    }
    sd_sq_status st = SD_SQ_IDLE;
    for (int n = 0; n < SD_SQ_BUDGET; ++n) {
        uint16_t db     = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[1], __ATOMIC_ACQUIRE));
        uint32_t idx    = qp->sq_ci.load(std::memory_order_relaxed);
        // posted is the doorbell's distance from sq_ci modulo 65536, so db 2 with sq_ci 65534
        // gives 4 blocks.
        uint16_t posted = (uint16_t)(db - (uint16_t)idx);
        if (posted == 0) {
            return st;
        }
        trv5_wqe_ctrl_seg ctrl;
        sd_sq_read(qp, idx, 0, &ctrl, sizeof(ctrl));
        uint32_t oic    = sd_be32(ctrl.opmod_idx_opcode);
        uint32_t qds    = sd_be32(ctrl.qpn_ds);
        uint32_t ds     = qds & 0x3f;
        uint8_t opcode  = oic & 0xff;
        uint32_t blocks = sd_wqe_blocks(ds);
        const char *why = nullptr;
        // The checks run in order: the 16-bit index must match the position, the QPN must be this
        // QP's, ds must be at least 4 for UD (1 otherwise) and fit the ring, and the blocks must
        // not pass the doorbell.
        if (((oic >> 8) & 0xffff) != (idx & 0xffff)) {
            why = "index does not equal position";
        } else if ((qds >> 8) != qp->super.qp_num) {
            why = "qpn_ds names another QP";
        } else if (ds < (qp->super.qp_type == IBV_QPT_UD ? 4u : 1u) ||
                   (size_t)ds * 16 > (size_t)qp->sq_blocks * 64) {
            why = "ds out of range";
        } else if (blocks > posted) {
            why = "entry advances past the doorbell";
        }
        if (why != nullptr) {
            sd_sq_dump(qp, idx, why);
            // An entry that runs past the doorbell is failed by the posted blocks only, so sq_ci
            // does not pass the doorbell.
            sd_sq_fail(qp, idx, blocks > posted ? posted : blocks,
                       TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR);
            return SD_SQ_WORKED;
        }
        sd_sq_result r;
        // UD runs only SEND and SEND_IMM itself. Every opcode on a connected QP goes to
        // sd_rc_exec, and the rest fail.
        if (qp->super.qp_type == IBV_QPT_UD &&
            (opcode == TRV5_OPCODE_SEND || opcode == TRV5_OPCODE_SEND_IMM)) {
            r = sd_ud_send(qp, idx, ds, blocks, opcode, &ctrl);
        } else if (sd_qp_connected(qp)) {
            r = sd_rc_exec(qp, idx, ds, blocks, opcode, &ctrl);
        } else {
            sd_sq_dump(qp, idx, "opcode not valid for this QP");
            sd_sq_fail(qp, idx, blocks, TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR);
            r = SD_SQ_FAILED;
        }
        if (r == SD_SQ_BLOCKED) {
            return SD_SQ_STALLED; /* stays at the head; inbound rings keep draining */
        }
        if (r == SD_SQ_WAIT) {
            return SD_SQ_WAITING; /* answers restart it */
        }
        // A failed entry ends this pass with WORKED.
        if (r == SD_SQ_FAILED) {
            return SD_SQ_WORKED;
        }
        st = SD_SQ_WORKED;
    }
    // Once the budget is spent, the result is MORE if the doorbell is still ahead; otherwise it is
    // the status so far.
    uint16_t db = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[1], __ATOMIC_ACQUIRE));
    return db != (uint16_t)qp->sq_ci.load(std::memory_order_relaxed) ? SD_SQ_MORE : st;
}

/* Takes the next receive entry of the QP (or its SRQ); false when there is none. */
bool sd_recv_take(sd_qp *qp, trv5_wqe_data_seg **segs, uint32_t *nseg, uint32_t *idx)
{
    // With an SRQ, the oldest unconsumed slot is taken, and its full width is offered as nseg.
    if (qp->super.srq) {
        sd_srq *srq = sd_srq_of(qp->super.srq);
        uint32_t ci = srq->ci.load(std::memory_order_relaxed);
        if (ci == __atomic_load_n(&srq->pi, __ATOMIC_ACQUIRE)) {
            return false;
        }
        *segs = (trv5_wqe_data_seg *)(srq->buf + (size_t)(ci & (srq->cnt - 1)) * srq->stride);
        *nseg = srq->max_sge;
        *idx  = ci;
        return true;
    }
    uint16_t db = (uint16_t)sd_be32(__atomic_load_n(&qp->dbrec[0], __ATOMIC_ACQUIRE));
    uint32_t ci = qp->rq_ci.load(std::memory_order_relaxed);
    // The receive doorbell record's 16-bit count is compared against rq_ci. rq_cnt 0 means the QP
    // has no receive ring.
    if ((uint16_t)ci == db || qp->rq_cnt == 0) {
        return false;
    }
    *segs = (trv5_wqe_data_seg *)(qp->rq_buf + (size_t)(ci & (qp->rq_cnt - 1)) * qp->rq_stride);
    *nseg = qp->rq_max_sge;
    *idx  = ci;
    return true;
}

uint64_t sd_recv_wrid(sd_qp *qp, uint32_t idx)
{
    if (qp->super.srq) {
        sd_srq *srq = sd_srq_of(qp->super.srq);
        return srq->wrid[idx & (srq->cnt - 1)];
    }
    return qp->rq_wrid[idx & (qp->rq_cnt - 1)];
}

// The release store of ci frees the slot for posting. For an SRQ, the limit is then checked
// against the new count.
void sd_recv_consume(sd_qp *qp, uint32_t idx)
{
    if (qp->super.srq) {
        sd_srq *srq = sd_srq_of(qp->super.srq);
        srq->ci.store(idx + 1, std::memory_order_release);
        sd_srq_check_limit(srq);
    } else {
        qp->rq_ci.store(idx + 1, std::memory_order_release);
    }
}

/* Scatters src over the entry's segments; returns 0 or a syndrome. */
static uint8_t sd_recv_scatter(sd_qp *qp, trv5_wqe_data_seg *segs, uint32_t nseg,
                               const uint8_t *grh, const uint8_t *payload, uint32_t len)
{
    sd_pd *pd     = sd_container_of(qp->super.pd, sd_pd, super);
    // Room is the sum of segment lengths up to the first invalid lkey. It must hold the 40-byte
    // header plus the payload, or the receive fails before anything is written.
    uint64_t room = 0;
    uint32_t used = 0;
    for (; used < nseg; ++used) {
        if (sd_be32(segs[used].lkey) == TRV5_INVALID_LKEY) {
            break;
        }
        room += sd_be32(segs[used].byte_count);
    }
    if (room < SD_GRH_LEN + (uint64_t)len) {
        return TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR;
    }
    uint32_t total = SD_GRH_LEN + len, done = 0;
    // Segments are filled in order. With segments of 64 and 4096 bytes and a 100-byte payload, the
    // first gets the 40 header bytes and 24 payload bytes, and the second gets the remaining 76.
    for (uint32_t i = 0; i < used && done < total; ++i) {
        uint32_t n = sd_be32(segs[i].byte_count);
        if (n > total - done) {
            n = total - done;
        }
        if (n == 0) {
            continue;
        }
        bool paged;
        uint8_t *dst = (uint8_t *)sd_mr_translate(pd, sd_be32(segs[i].lkey), sd_be64(segs[i].addr),
                                                  n, SD_ACC_LOCAL_WRITE, &paged);
        if (dst == nullptr) {
            return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
        }
        /* The first 40 bytes placed are the routing header, the rest payload. */
        uint32_t k = 0;
        if (done < SD_GRH_LEN) {
            k = n < SD_GRH_LEN - done ? n : SD_GRH_LEN - done;
            if (!sd_mem_write(dst, grh + done, k, paged)) {
                return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
            }
        }
        // The payload offset is done + k minus the header length, which is zero when the header
        // ended within this segment.
        if (k < n && !sd_mem_write(dst + k, payload + (done + k - SD_GRH_LEN), n - k, paged)) {
            return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
        }
        done += n;
    }
    return 0;
}

/* Fills the 40-byte routing header that precedes received datagram data. */
static void sd_make_grh(const sd_pkt_hdr *h, uint8_t grh[SD_GRH_LEN])
{
    // Without a GRH the 40 bytes are still placed, so the payload always starts at the same
    // offset.
    if (!(h->flags & SD_PKT_F_GRH)) {
#if QRV_ENABLE_ASSERT
        memset(grh, 0xbd, SD_GRH_LEN); /* poison: not global, nothing to read */
#else
        memset(grh, 0, SD_GRH_LEN);
#endif
        return;
    }
    uint32_t w0   = sd_be32(6u << 28 | (h->tclass_flow & 0x0fffffff));
    uint16_t plen = sd_be16((uint16_t)(h->len + 8));
    memcpy(grh, &w0, 4);
    memcpy(grh + 4, &plen, 2);
    grh[6] = 0x1b;
    grh[7] = h->hop_limit;
    memcpy(grh + 8, h->sgid, 16);
    memcpy(grh + 24, h->dgid, 16);
}

/* Receiving engine: delivers one datagram to its QP. */
void sd_ud_deliver(const sd_pkt_hdr *h, const uint8_t *payload)
{
    // Rejects anything but a UD send, and any length above the largest payload a sender gathers.
    if (h->type != SD_PKT_UD_SEND || h->len > SD_MAX_PAYLOAD) {
        sd_warn("dropped a packet of unknown type %u or length %u", h->type, h->len);
        return;
    }
    sd_qp *qp    = sd_qp_by_num(h->dqpn);
    unsigned dev = 0, port = 1;
    // For counting the drop, the device and port come from the QPN's owner if there is one;
    // otherwise device 0, port 1 are used.
    if (qp == nullptr || qp->super.qp_type != IBV_QPT_UD) {
        unsigned odev, oport;
        if (sd_fabric_qpn_owner(h->dqpn, &odev, &oport) >= 0) {
            dev = odev, port = oport ? oport : 1;
        }
        sd_fabric_count(dev, port, SD_CNT_DROP_NO_QP);
        sd_debug("no UD QP 0x%x here; datagram dropped", h->dqpn);
        return;
    }
    dev       = qp->ctx->dev->index;
    port      = qp->port ? qp->port : 1;
    int state = qp->state.load(std::memory_order_acquire);
    // Only RTR, RTS and SQD accept datagrams.
    if (state != IBV_QPS_RTR && state != IBV_QPS_RTS && state != IBV_QPS_SQD) {
        sd_fabric_count(dev, port, SD_CNT_DROP_STATE);
        sd_debug("qp 0x%x: not ready to receive (state %d); datagram dropped", qp->super.qp_num,
                 state);
        return;
    }
    if (h->qkey != qp->qkey) {
        sd_fabric_count(dev, port, SD_CNT_QKEY_VIOL);
        sd_trace("qp 0x%x: Q_Key 0x%x does not match 0x%x; dropped", qp->super.qp_num, h->qkey,
                 qp->qkey);
        return;
    }
    trv5_wqe_data_seg *segs;
    uint32_t nseg, idx;
    if (!sd_recv_take(qp, &segs, &nseg, &idx)) {
        sd_fabric_count(dev, port, SD_CNT_DROP_NO_RQ);
        sd_debug("qp 0x%x: receive queue empty; datagram dropped", qp->super.qp_num);
        return;
    }
    uint8_t grh[SD_GRH_LEN];
    sd_make_grh(h, grh);
    uint8_t syn    = sd_recv_scatter(qp, segs, nseg, grh, payload, h->len);
    sd_cq *cq      = sd_cq_of(qp->super.recv_cq);
    sd_cqe_info in = {};
    in.qpn         = qp->super.qp_num;
    in.wqe_counter = (uint16_t)idx;
    /* Taken now: an SRQ slot may be posted again before the poll. */
    in.wr_id       = sd_recv_wrid(qp, idx);
    sd_recv_consume(qp, idx);
    if (syn != 0) {
        // A length error completes with an error but leaves the QP running. Any other scatter
        // error also moves the QP to error, and only the first such move flushes.
        bool first  = syn != TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR && sd_qp_enter_error(qp);
        in.opcode   = TRV5_CQE_RESP_ERR;
        in.syndrome = syn;
        sd_cq_write(cq, &in);
        if (first) {
            sd_qp_flush(qp);
        }
        return;
    }
    bool imm    = h->flags & SD_PKT_F_IMM;
    bool sol    = h->flags & SD_PKT_F_SOLICITED;
    // byte_cnt includes the 40 header bytes.
    in.byte_cnt = SD_GRH_LEN + h->len;
    // A plain send to a QP with its own receive ring, on a direct CQ with compression enabled,
    // goes to sd_cq_add_compressible with only its receive index and byte count.
    if (cq->direct && (sd_cfg.caps & SD_CAP_COMPRESS) && !imm && !sol && qp->super.srq == nullptr) {
        sd_cq_add_compressible(cq, qp, (uint16_t)idx, in.byte_cnt);
        return;
    }
    in.opcode    = imm ? TRV5_CQE_RESP_SEND_IMM : TRV5_CQE_RESP_SEND;
    in.src_qp    = h->sqpn;
    in.slid      = h->slid;
    in.sl        = h->sl;
    // The path bits are the destination LID's low LMC bits; with lmc 1, dlid 5 gives 1.
    in.path_bits = (uint8_t)(h->dlid & ((1u << sd_cfg.lmc) - 1));
    in.imm       = h->imm;
    in.grh       = h->flags & SD_PKT_F_GRH;
    in.solicited = sol;
    sd_cq_write(cq, &in);
}
