/*
 * softdev connected transports, the requester's side (RC queue pairs and DC
 * initiators). The head entry of the send queue is cut at the path MTU into
 * request packets that go, in order, into the ring to the responder's
 * process; an entry that meets a full ring resumes where it stopped. Entries
 * complete in send-queue order when their answers come back (an
 * acknowledgement, the data of a read, the value of an atomic); NOPs, UMR
 * fills and unsignalled entries complete after everything before them.
 * Reads and atomics in flight are bounded by max_rd_atomic; a fenced entry
 * waits for them; a DC initiator talks to one target at a time, so that its
 * entries stay in order.
 *
 * The wire loses nothing, so nothing is retransmitted: what the hardware
 * would end with is reported instead. A packet that goes nowhere (no such
 * queue pair, a wrong DC key, a dead peer, a link down, a blackhole rule)
 * marks the queue pair lost, and its transport timer then fails the oldest
 * entry with RETRY_EXC_ERR after timeout x (retry + 1) (scaled by
 * QRV_SOFTDEV_TIME_SCALE; at once with QRV_SOFTDEV_FAST_FAIL), then flushes
 * the rest. A live peer that merely takes its time is waited for.
 */
#include "qrv/comp/ib/ib_exp.h"
#include "sd.h"
#include "sd_fabric.h"

#include <stdlib.h>
#include <string.h>

enum : uint64_t {
    SD_RC_FAST_FAIL_NS = 10000000
}; /* liveness look with fast-fail */
enum : uint32_t {
    SD_RC_MAX_MSG = 1u << 30
}; /* the port's max_msg_sz */
/* RDMA writes up to this size may be placed by the requester itself
 * (sd_place.cc), one copy on this thread; longer ones stream through the
 * ring, whose two copies run on both sides at once. */
enum : uint32_t {
    SD_RC_PLACE_MAX = 4096
};

/* A clock of about half a microsecond a tick, for the answer times of the
 * peer: an answer within SD_RC_PROMPT ticks of the request (a peer that
 * drains its rings itself) keeps writes to it on the ring. */
static inline uint32_t sd_rc_clock()
{
    return (uint32_t)(__builtin_ia32_rdtsc() >> 10);
}
enum : uint32_t {
    SD_RC_PROMPT = 6
};

/* A send entry of a connected QP, as the engine reads it back from the ring. */
struct sd_rc_entry {
    uint8_t opcode;
    uint8_t log_size;
    uint64_t raddr;
    uint32_t rkey;
    sd_atomic_args atomic;
    trv5_wqe_av av; /* DC: target, key and address */
    bool inl;
    uint32_t len; /* message length */
    uint32_t nseg;
    trv5_wqe_data_seg seg[SD_MAX_SGE];
};

static uint32_t sd_gcd(uint32_t a, uint32_t b)
{
    while (b != 0) {
        uint32_t t = a % b;
        a          = b;
        b          = t;
    }
    return a;
}

static bool sd_rc_is_read(uint8_t op)
{
    return op == TRV5_OPCODE_RDMA_READ || op == TRV5_OPCODE_ATOMIC_CS ||
           op == TRV5_OPCODE_ATOMIC_FA || op == TRV5_OPCODE_ATOMIC_MASKED_CS ||
           op == TRV5_OPCODE_ATOMIC_MASKED_FA;
}

static bool sd_rc_is_atomic(uint8_t op)
{
    return op == TRV5_OPCODE_ATOMIC_CS || op == TRV5_OPCODE_ATOMIC_FA ||
           op == TRV5_OPCODE_ATOMIC_MASKED_CS || op == TRV5_OPCODE_ATOMIC_MASKED_FA;
}

uint64_t sd_rc_timeout_ns(const sd_qp *qp)
{
    if (qp->timeout == 0) {
        return 0; /* IB: wait forever */
    }
    double ns = 4096.0 * (double)(1ull << qp->timeout) * (qp->retry_cnt + 1) * sd_cfg.time_scale;
    return ns < 1000.0 ? 1000 : (uint64_t)ns;
}

/* Reads the entry at idx back; false (with why) when it is malformed. */
static bool sd_rc_decode(sd_qp *qp, uint32_t idx, uint32_t ds, uint8_t opcode, uint32_t oic,
                         sd_rc_entry *e, const char **why)
{
    e->opcode   = opcode;
    e->log_size = (uint8_t)(oic >> 24);
    if ((int)qp->super.qp_type == SD_QPT_DCI) {
        sd_sq_read(qp, idx, 16, &e->av, sizeof(e->av));
    }
    trv5_wqe_raddr_seg ra;
    sd_sq_read(qp, idx, qp->raddr_off, &ra, sizeof(ra));
    e->raddr = sd_be64(ra.raddr);
    e->rkey  = sd_be32(ra.rkey);
    uint64_t at[4];
    sd_sq_read(qp, idx, qp->raddr_off + 16, at, sizeof(at));
    e->atomic.swap_add     = sd_be64(at[0]);
    e->atomic.compare      = sd_be64(at[1]);
    e->atomic.swap_mask    = sd_be64(at[2]);
    e->atomic.compare_mask = sd_be64(at[3]);
    e->inl                 = false;
    e->len                 = 0;
    e->nseg                = 0;
    if (ds * 16 <= qp->data_off) {
        return true;
    }
    uint32_t first;
    sd_sq_read(qp, idx, qp->data_off, &first, 4);
    first = sd_be32(first);
    if (first & TRV5_INLINE_SEG) {
        e->inl = true;
        e->len = first & ~TRV5_INLINE_SEG;
        if (qp->data_off + 4 + e->len > ds * 16) {
            *why = "inline size does not match ds";
            return false;
        }
        return true;
    }
    e->nseg = (ds * 16 - qp->data_off) / 16;
    if (e->nseg > SD_MAX_SGE) {
        *why = "too many data segments";
        return false;
    }
    sd_sq_read(qp, idx, qp->data_off, e->seg, e->nseg * 16);
    uint64_t total = 0;
    for (uint32_t i = 0; i < e->nseg; ++i) {
        uint32_t n = sd_be32(e->seg[i].byte_count);
        if (n == 0 || (n & TRV5_INLINE_SEG)) {
            *why = "zero or inline-flagged data length";
            return false;
        }
        total += n;
    }
    e->len = total > SD_RC_MAX_MSG ? SD_RC_MAX_MSG + 1 : (uint32_t)total;
    return true;
}

/* Checks the local segments for an access; 0 or a syndrome. */
static uint8_t sd_rc_check_local(sd_qp *qp, const sd_rc_entry *e, int need)
{
    sd_pd *pd = sd_pd_of(qp->super.pd);
    for (uint32_t i = 0; i < e->nseg; ++i) {
        bool paged;
        if (sd_mr_translate(pd, sd_be32(e->seg[i].lkey), sd_be64(e->seg[i].addr),
                            sd_be32(e->seg[i].byte_count), need, &paged) == nullptr) {
            return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
        }
    }
    return 0;
}

/* Moves bytes [off, off + n) of the message between dst and the local
 * segments (out: gathers from them; else scatters into them). */
static bool sd_rc_local_copy(sd_qp *qp, uint32_t idx, const sd_rc_entry *e, uint32_t off,
                             uint8_t *buf, uint32_t n, bool out)
{
    if (e->inl) {
        sd_sq_read(qp, idx, qp->data_off + 4 + off, buf, n);
        return true;
    }
    return sd_segs_copy(sd_pd_of(qp->super.pd), e->seg, e->nseg, off, buf, n, out);
}

/* The process behind a destination, or -1 when packets to it go nowhere. */
static int sd_rc_route(sd_qp *qp, uint32_t dqpn, uint16_t dlid, bool global, const uint8_t *dgid)
{
    unsigned dev, port, rdev, rport;
    uint8_t bits;
    int owner = sd_fabric_qpn_owner(dqpn, &dev, &port);
    if (owner < 0) {
        return -1;
    }
    if (sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET && !global) {
        return -1;
    }
    bool routed = global ? sd_gid_lookup(dgid, &rdev, &rport)
                         : sd_lid_lookup(dlid, &rdev, &rport, &bits);
    if (!routed || rdev != dev || rport != port) {
        return -1;
    }
    if (sd_link_is_down(sd_proc.slot, qp->ctx->dev->index, qp->port) ||
        sd_link_is_down(owner, dev, port) || !sd_fabric_peer_alive(owner)) {
        return -1;
    }
    return owner;
}

/* Is the peer of the entries in flight still there to answer? */
static bool sd_rc_peer_alive(sd_qp *qp)
{
    uint32_t dqpn = (int)qp->super.qp_type == SD_QPT_DCI ? qp->dc_dct : qp->dest_qpn;
    unsigned dev, port;
    int owner = sd_fabric_qpn_owner(dqpn, &dev, &port);
    return owner >= 0 && sd_fabric_peer_alive(owner) && !sd_link_is_down(owner, dev, port) &&
           !sd_link_is_down(sd_proc.slot, qp->ctx->dev->index, qp->port);
}

static void sd_rc_arm(sd_qp *qp, uint64_t now)
{
    uint64_t t = sd_rc_timeout_ns(qp), due = 0;
    if (t != 0) {
        due = qp->progress_ns + t > now ? qp->progress_ns + t : now + t;
    }
    if (sd_cfg.fast_fail && (due == 0 || due > now + SD_RC_FAST_FAIL_NS)) {
        due = now + SD_RC_FAST_FAIL_NS;
    }
    if (due != 0) {
        sd_timer_arm(&qp->tx_timer, due);
    }
}

/* Transport timer: fails the oldest entry when its peer cannot answer. */
static void sd_rc_timer_fire(sd_timer *t)
{
    sd_qp *qp = sd_container_of(t, sd_qp, tx_timer);
    int state = qp->state.load(std::memory_order_relaxed);
    if (qp->wire_out == 0 || (state != IBV_QPS_RTS && state != IBV_QPS_SQD)) {
        return;
    }
    uint64_t now = sd_now_ns(), limit = sd_rc_timeout_ns(qp);
    bool gone = qp->lost || !sd_rc_peer_alive(qp);
    if (gone && (sd_cfg.fast_fail || (limit != 0 && now >= qp->progress_ns + limit))) {
        sd_debug("qp 0x%x: no answer from %s; retry count exceeded", qp->super.qp_num,
                 qp->lost ? "a destination that is not there" : "a dead peer");
        sd_rc_fail(qp, qp->sq_cmpl, qp->sq_wr[qp->sq_cmpl & (qp->sq_blocks - 1)].blocks,
                   TRV5_CQE_SYNDROME_TRANSPORT_RETRY_EXC_ERR);
        return;
    }
    if (!gone) {
        qp->progress_ns = qp->progress_ns + limit > now ? qp->progress_ns : now;
    }
    sd_rc_arm(qp, now);
}

/* Completes, in order, what is answered or local at the front of the queue. */
static void sd_rc_complete(sd_qp *qp)
{
    while (qp->sq_cmpl != qp->sq_ci.load(std::memory_order_relaxed)) {
        const sd_sq_slot *s = &qp->sq_wr[qp->sq_cmpl & (qp->sq_blocks - 1)];
        if (s->wire) {
            if ((int32_t)(qp->sq_cmpl - qp->acked_end) >= 0) {
                break;
            }
            --qp->wire_out;
        }
        if (s->signaled) {
            sd_sq_complete(qp, qp->sq_cmpl, 0);
        }
        qp->sq_cmpl += s->blocks;
    }
}

/* Flushes [from, to): the entries that asked for a completion. */
static void sd_rc_flush_range(sd_qp *qp, uint32_t from, uint32_t to)
{
    sd_cqe_info in = {};
    in.qpn         = qp->super.qp_num;
    in.syndrome    = TRV5_CQE_SYNDROME_WR_FLUSH_ERR;
    in.opcode      = TRV5_CQE_REQ_ERR;
    while ((int32_t)(to - from) > 0) {
        const sd_sq_slot *s = &qp->sq_wr[from & (qp->sq_blocks - 1)];
        if (s->signaled) {
            in.wqe_counter = (uint16_t)from;
            in.wr_id       = s->wr_id;
            in.wc_opcode   = s->opcode;
            sd_cq_write(sd_cq_of(qp->super.send_cq), &in);
        }
        from += s->blocks ? s->blocks : 1;
    }
}

/*
 * The entry at idx failed: what was answered before it completes, the rest
 * before it flushes, it completes with the syndrome, the QP goes to error and
 * everything after it flushes.
 */
void sd_rc_fail(sd_qp *qp, uint32_t idx, uint32_t blocks, uint8_t syndrome)
{
    sd_rc_complete(qp);
    if (!sd_qp_enter_error(qp)) {
        return;
    }
    sd_rc_flush_range(qp, qp->sq_cmpl, idx);
    sd_sq_complete(qp, idx, syndrome);
    qp->sq_cmpl = idx + blocks;
    qp->sq_ci.store(idx + blocks, std::memory_order_release);
    sd_qp_flush(qp);
}

/* Tells the responder of the entries in flight that they are given up. */
static void sd_rc_abort_peer(sd_qp *qp)
{
    if (qp->wire_out == 0) {
        return;
    }
    bool dci      = (int)qp->super.qp_type == SD_QPT_DCI;
    uint32_t dqpn = dci ? qp->dc_dct : qp->dest_qpn;
    unsigned dev, port;
    int owner = sd_fabric_qpn_owner(dqpn, &dev, &port);
    if (owner < 0) {
        return;
    }
    sd_rc_hdr h;
    memset(&h, 0, sizeof(h));
    h.type  = SD_PKT_RC_ABORT;
    h.dqpn  = dqpn;
    h.sqpn  = qp->super.qp_num;
    h.epoch = qp->epoch;
    sd_ring_push(owner, (const sd_pkt_hdr *)&h, nullptr);
}

/* The requester's state of a new life (RESET) or after a flush. */
void sd_rc_reset(sd_qp *qp)
{
    if (qp->wire_out != 0) {
        qp->ring_behind = true;
    }
    sd_rc_abort_peer(qp);
    sd_timer_cancel(&qp->tx_timer);
    qp->tx_timer.fire = sd_rc_timer_fire;
    qp->sq_cmpl       = qp->sq_ci.load(std::memory_order_relaxed);
    qp->acked_end     = qp->sq_cmpl;
    qp->tx_pkt        = 0;
    qp->wire_out      = 0;
    qp->rd_out        = 0;
    qp->lost          = false;
    qp->waiting       = false;
}

/*
 * Places a small RDMA write (without immediate) of an RC QP in the target's
 * memory on this thread, as the adapter would without the target's CPU; it
 * then completes at once, as acknowledged. Only with nothing of the QP ahead
 * of it in the ring (RC order) and no injection rule that could apply; any
 * doubt leaves it to the ring and the responder's checks. It takes no PSN,
 * so the responder expects the next one where it was.
 */
static bool sd_rc_place(sd_qp *qp, uint32_t idx, const sd_rc_entry *e, uint32_t dqpn)
{
    if ((int)qp->super.qp_type == SD_QPT_DCI || qp->tx_owner < 0 || qp->wire_out != 0 ||
        qp->ring_behind || qp->peer_prompt || e->len == 0 || e->len > SD_RC_PLACE_MAX ||
        sd_inj_active.load(std::memory_order_relaxed) != 0 ||
        !sd_place_may(qp, qp->tx_owner, dqpn)) {
        return false;
    }
    uint8_t buf[SD_RC_PLACE_MAX];
    if (!sd_rc_local_copy(qp, idx, e, 0, buf, e->len, true)) {
        return false; /* the ring reports the local fault */
    }
    return sd_place_write(qp, qp->tx_owner, dqpn, e->rkey, e->raddr, buf, e->len);
}

/* An entry that completes at once, without a packet (in order, behind the
 * entries ahead of it). */
static sd_sq_result sd_rc_done_at_once(sd_qp *qp, uint32_t idx, uint32_t blocks)
{
    qp->sq_wr[idx & (qp->sq_blocks - 1)].wire = 0;
    qp->sq_ci.store(idx + blocks, std::memory_order_release);
    sd_rc_complete(qp);
    return SD_SQ_DONE;
}

/* A NOP, or a UMR fill of an RC QP: it runs here. */
static sd_sq_result sd_rc_run_local(sd_qp *qp, uint32_t idx, uint32_t ds, uint32_t blocks,
                                    uint8_t opcode)
{
    uint8_t syn = opcode == TRV5_OPCODE_UMR ? sd_umr_execute(qp, idx, ds) : 0;
    if (syn) {
        sd_rc_fail(qp, idx, blocks, syn);
        return SD_SQ_FAILED;
    }
    return sd_rc_done_at_once(qp, idx, blocks);
}

/* Decodes the entry at idx into e. An entry that this QP cannot send fails,
 * with a dump of it (false). */
static bool sd_rc_decode_entry(sd_qp *qp, uint32_t idx, uint32_t ds, uint32_t blocks,
                               uint8_t opcode, const trv5_wqe_ctrl_seg *ctrl, sd_rc_entry *e)
{
    bool known = opcode == TRV5_OPCODE_SEND || opcode == TRV5_OPCODE_SEND_IMM ||
                 opcode == TRV5_OPCODE_RDMA_WRITE || opcode == TRV5_OPCODE_RDMA_WRITE_IMM ||
                 sd_rc_is_read(opcode);
    const char *why = "opcode not valid for this QP";
    if (!known || ds * 16 < qp->data_off ||
        !sd_rc_decode(qp, idx, ds, opcode, sd_be32(ctrl->opmod_idx_opcode), e, &why) ||
        (sd_rc_is_atomic(opcode) &&
         (e->inl || e->len != (1u << e->log_size) || (e->log_size != 2 && e->log_size != 3))) ||
        (opcode == TRV5_OPCODE_RDMA_READ && e->inl)) {
        sd_sq_dump(qp, idx, known ? why : "opcode not valid for this QP");
        sd_rc_fail(qp, idx, blocks, TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR);
        return false;
    }
    return true;
}

/* Must a new message wait for answers: behind a fence, at the read depth,
 * or (DC) while another target has entries in flight? */
static bool sd_rc_message_waits(const sd_qp *qp, const trv5_wqe_ctrl_seg *ctrl, uint8_t opcode,
                                uint32_t dqpn)
{
    bool dci = (int)qp->super.qp_type == SD_QPT_DCI;
    return ((ctrl->fm_ce_se & TRV5_WQE_CTRL_FENCE) && qp->rd_out != 0) ||
           (sd_rc_is_read(opcode) && qp->rd_out >= (qp->max_rd_atomic ? qp->max_rd_atomic : 1u)) ||
           (dci && qp->wire_out != 0 && dqpn != qp->dc_dct);
}

/* Where a new message goes (tx_owner, -1 for nowhere) and in how many
 * packets, sent in order. */
static void sd_rc_route_message(sd_qp *qp, const sd_rc_entry *e, uint8_t opcode, uint32_t dqpn,
                                uint32_t mtu)
{
    if ((int)qp->super.qp_type == SD_QPT_DCI) {
        uint32_t gfl = sd_be32(e->av.grh.grh_gid_fl);
        qp->tx_owner = sd_rc_route(qp, dqpn, sd_be16(e->av.base.rlid), gfl & TRV5_AV_GRH,
                                   e->av.grh.rgid);
        qp->dc_dct   = dqpn;
    } else {
        qp->tx_owner = sd_rc_route(qp, dqpn, qp->dlid, qp->is_global, qp->dgid);
    }
    qp->tx_total  = e->len;
    qp->tx_npkt   = (opcode == TRV5_OPCODE_SEND || opcode == TRV5_OPCODE_SEND_IMM ||
                   opcode == TRV5_OPCODE_RDMA_WRITE || opcode == TRV5_OPCODE_RDMA_WRITE_IMM) &&
                          e->len > mtu
                        ? (e->len + mtu - 1) / mtu
                        : 1;
    qp->tx_perm_a = 1;
    qp->tx_perm_b = 0;
}

/* What the injection rules do to a new message: a black hole, a connection
 * NAK (DC), or its packets out of order. */
static void sd_rc_inject_message(sd_qp *qp, uint8_t opcode, uint32_t dqpn)
{
    bool dci      = (int)qp->super.qp_type == SD_QPT_DCI;
    uint64_t seed = 0;
    unsigned inj  = sd_inject_rc(dqpn, qp->super.qp_num, opcode, &seed);
    unsigned dev  = qp->ctx->dev->index;
    if (inj & SD_INJ_RC_BLACKHOLE) {
        sd_fabric_count(dev, qp->port, SD_CNT_BLACKHOLE);
        qp->tx_owner = -1;
    }
    if ((inj & SD_INJ_RC_CNAK) && dci) {
        sd_fabric_count(dev, qp->port, SD_CNT_CNAK);
        sd_dc_info_push(qp->ctx, qp->port, dqpn, qp->super.qp_num);
    }
    /* Out-of-order placement: packet k of n goes as (a k + b) mod n, gcd(a, n) = 1. */
    if ((inj & SD_INJ_RC_OOO) && qp->ooo && qp->tx_npkt > 2 &&
        (opcode == TRV5_OPCODE_RDMA_WRITE || opcode == TRV5_OPCODE_RDMA_WRITE_IMM)) {
        uint32_t n = qp->tx_npkt, a = 1 + (uint32_t)(seed % (n - 1));
        while (sd_gcd(a, n) != 1) {
            a = a % (n - 1) + 1;
        }
        qp->tx_perm_a = a;
        qp->tx_perm_b = (uint32_t)((seed >> 32) % n);
    }
}

/*
 * A new message: what it waits for, its checks, its destination. False when
 * the entry goes no further now, with what sd_rc_exec returns in *r: it
 * waits, it failed, or it was placed in the target's memory and is done.
 */
static bool sd_rc_start_message(sd_qp *qp, uint32_t idx, uint32_t blocks, uint8_t opcode,
                                const trv5_wqe_ctrl_seg *ctrl, const sd_rc_entry *e, uint32_t dqpn,
                                uint32_t mtu, sd_sq_result *r)
{
    if (sd_rc_message_waits(qp, ctrl, opcode, dqpn)) {
        qp->waiting = true;
        *r          = SD_SQ_WAIT;
        return false;
    }
    uint8_t syn = e->len > SD_RC_MAX_MSG
                      ? (uint8_t)TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR
                      : sd_rc_check_local(qp, e,
                                          sd_rc_is_read(opcode) ? IBV_ACCESS_LOCAL_WRITE : 0);
    if (syn != 0) {
        sd_debug("qp 0x%x: entry %u failed locally with syndrome %u", qp->super.qp_num,
                 idx & 0xffff, syn);
        sd_rc_fail(qp, idx, blocks, syn);
        *r = SD_SQ_FAILED;
        return false;
    }
    sd_rc_route_message(qp, e, opcode, dqpn, mtu);
    if (sd_inj_active.load(std::memory_order_relaxed) != 0 && qp->tx_owner >= 0) {
        sd_rc_inject_message(qp, opcode, dqpn);
    }
    if (qp->tx_owner < 0) {
        sd_fabric_count(qp->ctx->dev->index, qp->port, SD_CNT_RC_LOST);
    }
    if (opcode == TRV5_OPCODE_RDMA_WRITE && sd_rc_place(qp, idx, e, dqpn)) {
        *r = sd_rc_done_at_once(qp, idx, blocks);
        return false;
    }
    return true;
}

/* The request header that every packet of the message carries (the packets
 * differ in offset and length). */
static void sd_rc_request_header(const sd_qp *qp, uint32_t idx, uint8_t opcode,
                                 const trv5_wqe_ctrl_seg *ctrl, const sd_rc_entry *e, uint32_t dqpn,
                                 sd_rc_hdr *h)
{
    bool dci = (int)qp->super.qp_type == SD_QPT_DCI;
    memset(h, 0, sizeof(*h));
    h->type  = SD_PKT_RC_REQ;
    h->flags = (opcode == TRV5_OPCODE_SEND_IMM || opcode == TRV5_OPCODE_RDMA_WRITE_IMM
                    ? SD_PKT_F_IMM
                    : 0) |
               ((ctrl->fm_ce_se & TRV5_WQE_CTRL_SOLICITED) ? SD_PKT_F_SOLICITED : 0) |
               (dci ? SD_PKT_F_DC : 0) |
               /* Nothing outstanding: a new connection to the target. */
               (dci && qp->wire_out == 0 ? SD_PKT_F_DC_CONNECT : 0);
    h->opcode    = opcode;
    h->rnr_retry = qp->rnr_retry;
    h->dqpn      = dqpn;
    h->sqpn      = qp->super.qp_num;
    h->psn       = qp->sq_psn;
    h->msg       = idx;
    h->imm       = ctrl->imm;
    h->total     = e->len;
    h->rkey      = e->rkey;
    h->raddr     = e->raddr;
    h->log_size  = e->log_size;
    h->epoch     = qp->epoch;
    h->sl        = dci ? (e->av.base.stat_rate_sl & 0xf) : qp->sl;
    uint8_t bits = dci ? (e->av.base.fl_mlid & TRV5_AV_FL_MLID_MASK) : qp->src_path_bits;
    h->slid      = (uint16_t)(sd_port_lid(qp->ctx->dev->index, qp->port) |
                         (bits & ((1u << sd_cfg.lmc) - 1)));
    if (dci) {
        h->key = sd_be64(e->av.base.key.dc_key);
        if (sd_be32(e->av.grh.grh_gid_fl) & TRV5_AV_GRH) {
            h->flags |= SD_PKT_F_GRH;
        }
    } else if (qp->is_global) {
        h->flags |= SD_PKT_F_GRH;
    }
}

/*
 * Pushes the packets of the message that are not in the ring yet: SD_SQ_DONE
 * once all went (or the peer is gone: tx_owner is then -1), SD_SQ_BLOCKED on
 * a full ring (it resumes at the next packet), SD_SQ_FAILED when the local
 * memory went away under the message.
 */
static sd_sq_result sd_rc_send_packets(sd_qp *qp, uint32_t idx, uint32_t blocks, uint8_t opcode,
                                       const sd_rc_entry *e, uint32_t mtu, sd_rc_hdr *h)
{
    for (; qp->tx_owner >= 0 && qp->tx_pkt < qp->tx_npkt; ++qp->tx_pkt) {
        uint32_t k = (uint32_t)(((uint64_t)qp->tx_perm_a * qp->tx_pkt + qp->tx_perm_b) %
                                qp->tx_npkt);
        h->offset  = k * mtu;
        h->len     = sd_rc_is_atomic(opcode) ? (uint32_t)sizeof(sd_atomic_args)
                     : opcode == TRV5_OPCODE_RDMA_READ
                         ? 0
                         : (e->len - h->offset < mtu ? e->len - h->offset : mtu);
        sd_ring_slot rs;
        int r = sd_ring_reserve(qp->tx_owner, h->len, &rs);
        if (r == EAGAIN && sd_fabric_peer_alive(qp->tx_owner)) {
            return SD_SQ_BLOCKED; /* resumes here once the ring drains */
        }
        if (r != 0) {
            qp->tx_owner = -1; /* the peer went away meanwhile */
            break;
        }
        if (sd_rc_is_atomic(opcode)) {
            memcpy(rs.payload, &e->atomic, sizeof(e->atomic));
        } else if (h->len != 0 &&
                   !sd_rc_local_copy(qp, idx, e, h->offset, rs.payload, h->len, true)) {
            /* The registration went away under a message in progress. */
            sd_rc_fail(qp, idx, blocks, TRV5_CQE_SYNDROME_LOCAL_PROT_ERR);
            return SD_SQ_FAILED;
        }
        sd_ring_commit_rc(&rs, h);
    }
    return SD_SQ_DONE;
}

/* Sent (or gone nowhere): it completes at its answer, or its timer fails it. */
static sd_sq_result sd_rc_message_sent(sd_qp *qp, uint32_t idx, uint32_t blocks, uint8_t opcode,
                                       const sd_rc_entry *e, uint32_t mtu)
{
    qp->ring_sent = sd_rc_clock();
    qp->sq_psn    = (qp->sq_psn + (opcode == TRV5_OPCODE_RDMA_READ
                                       ? (e->len + mtu - 1) / mtu + (e->len == 0)
                                       : qp->tx_npkt)) &
                 0xffffff;
    qp->tx_pkt                                = 0;
    qp->sq_wr[idx & (qp->sq_blocks - 1)].wire = 1;
    uint64_t now                              = 0;
    if (qp->wire_out++ == 0) {
        now             = sd_now_ns();
        qp->progress_ns = now;
    }
    if (sd_rc_is_read(opcode)) {
        ++qp->rd_out;
    }
    if (qp->tx_owner < 0) {
        qp->lost = true;
        if (sd_cfg.fast_fail) {
            qp->sq_ci.store(idx + blocks, std::memory_order_release);
            sd_rc_fail(qp, qp->sq_cmpl, qp->sq_wr[qp->sq_cmpl & (qp->sq_blocks - 1)].blocks,
                       TRV5_CQE_SYNDROME_TRANSPORT_RETRY_EXC_ERR);
            return SD_SQ_FAILED;
        }
    }
    if (qp->tx_timer.heap_pos == 0) {
        sd_rc_arm(qp, now ? now : sd_now_ns());
    }
    qp->sq_ci.store(idx + blocks, std::memory_order_release);
    return SD_SQ_DONE;
}

/*
 * Executes the head entry at idx: sends its packets (resuming after a full
 * ring) or runs it locally. SD_SQ_WAIT when it must wait for answers.
 */
sd_sq_result sd_rc_exec(sd_qp *qp, uint32_t idx, uint32_t ds, uint32_t blocks, uint8_t opcode,
                        const trv5_wqe_ctrl_seg *ctrl)
{
    bool dci = (int)qp->super.qp_type == SD_QPT_DCI;
    if (opcode == TRV5_OPCODE_NOP || (opcode == TRV5_OPCODE_UMR && !dci)) {
        return sd_rc_run_local(qp, idx, ds, blocks, opcode);
    }
    sd_rc_entry e;
    if (!sd_rc_decode_entry(qp, idx, ds, blocks, opcode, ctrl, &e)) {
        return SD_SQ_FAILED;
    }
    uint32_t dqpn = dci ? sd_be32(e.av.base.dqp_dct) & 0xffffff : qp->dest_qpn;
    uint32_t mtu  = sd_mtu_bytes(qp->path_mtu);
    if (mtu == 0) {
        mtu = 4096;
    }
    sd_sq_result r;
    if (qp->tx_pkt == 0 && !sd_rc_start_message(qp, idx, blocks, opcode, ctrl, &e, dqpn, mtu, &r)) {
        return r;
    }
    sd_rc_hdr h;
    sd_rc_request_header(qp, idx, opcode, ctrl, &e, dqpn, &h);
    r = sd_rc_send_packets(qp, idx, blocks, opcode, &e, mtu, &h);
    if (r != SD_SQ_DONE) {
        return r;
    }
    return sd_rc_message_sent(qp, idx, blocks, opcode, &e, mtu);
}

/* An answer of the responder to one of our entries. */
void sd_rc_answer(const sd_rc_hdr *h, const uint8_t *payload)
{
    if (h->type < SD_PKT_RC_ACK || h->type > SD_PKT_RC_LOST || h->len > 4096) {
        sd_warn("dropped a packet of unknown type %u or length %u", h->type, h->len);
        return;
    }
    sd_qp *qp = sd_qp_by_num(h->dqpn);
    if (qp == nullptr || !sd_qp_connected(qp) || h->epoch != qp->epoch) {
        sd_debug("answer of type %u to qp 0x%x of another life; dropped", h->type, h->dqpn);
        return;
    }
    int state    = qp->state.load(std::memory_order_relaxed);
    uint32_t idx = h->msg;
    if ((state != IBV_QPS_RTS && state != IBV_QPS_SQD) ||
        idx - qp->sq_cmpl >= qp->sq_ci.load(std::memory_order_relaxed) - qp->sq_cmpl) {
        return; /* flushed meanwhile */
    }
    sd_sq_slot *slot = &qp->sq_wr[idx & (qp->sq_blocks - 1)];
    if (!slot->wire) {
        return;
    }
    /* The peer took a request of this life: the older ones are out of the ring. */
    qp->ring_behind = false;
    qp->progress_ns = sd_now_ns();
    uint32_t end    = idx + slot->blocks;
    bool answered   = false;
    switch (h->type) {
    case SD_PKT_RC_ACK:
        answered        = true;
        qp->peer_prompt = sd_rc_clock() - qp->ring_sent <= SD_RC_PROMPT;
        break;
    case SD_PKT_RC_READ_RESP:
    case SD_PKT_RC_ATOMIC_RESP: {
        trv5_wqe_ctrl_seg ctrl;
        sd_sq_read(qp, idx, 0, &ctrl, sizeof(ctrl));
        uint32_t oic = sd_be32(ctrl.opmod_idx_opcode);
        uint32_t ds  = sd_be32(ctrl.qpn_ds) & 0x3f;
        sd_rc_entry e;
        const char *why;
        if (!sd_rc_decode(qp, idx, ds, (uint8_t)oic, oic, &e, &why)) {
            return;
        }
        bool ok;
        if (h->type == SD_PKT_RC_READ_RESP) {
            ok = h->offset <= e.len && h->len <= e.len - h->offset &&
                 sd_rc_local_copy(qp, idx, &e, h->offset, (uint8_t *)payload, h->len, false);
            answered = h->offset + h->len >= e.len;
        } else {
            /* The value fetched, in the byte order the QP asked for. */
            uint8_t v[8];
            unsigned size = 1u << e.log_size;
            if (size == 4) {
                uint32_t x = qp->be_reply ? sd_be32((uint32_t)h->key) : (uint32_t)h->key;
                memcpy(v, &x, 4);
            } else {
                uint64_t x = qp->be_reply ? sd_be64(h->key) : h->key;
                memcpy(v, &x, 8);
            }
            ok       = sd_rc_local_copy(qp, idx, &e, 0, v, size, false);
            answered = true;
        }
        if (!ok) {
            sd_rc_fail(qp, idx, slot->blocks, TRV5_CQE_SYNDROME_LOCAL_PROT_ERR);
            return;
        }
        if (answered && qp->rd_out != 0) {
            --qp->rd_out;
        }
        break;
    }
    case SD_PKT_RC_NAK:
        if (h->opcode == TRV5_CQE_SYNDROME_TRANSPORT_RETRY_EXC_ERR) {
            /* Out of sequence: a message before it never arrived, and retries
             * would not bring it. The oldest one not acknowledged fails. */
            sd_rc_complete(qp);
            sd_rc_fail(qp, qp->sq_cmpl, qp->sq_wr[qp->sq_cmpl & (qp->sq_blocks - 1)].blocks,
                       h->opcode);
            return;
        }
        /* Everything before it was accepted. */
        if ((int32_t)(idx - qp->acked_end) > 0) {
            qp->acked_end = idx;
        }
        sd_rc_fail(qp, idx, slot->blocks, h->opcode);
        return;
    case SD_PKT_RC_LOST:
        qp->lost = true;
        if (sd_cfg.fast_fail) {
            sd_rc_timer_fire(&qp->tx_timer);
            return;
        }
        if (qp->tx_timer.heap_pos == 0) {
            sd_rc_arm(qp, qp->progress_ns);
        }
        return;
    default:
        return;
    }
    if (answered && (int32_t)(end - qp->acked_end) > 0) {
        qp->acked_end = end;
    }
    sd_rc_complete(qp);
    if (qp->waiting) {
        qp->waiting     = false;
        sd_sq_status st = sd_sq_process(qp);
        if (st == SD_SQ_STALLED || st == SD_SQ_MORE) {
            sd_proc.kicked_qps.add(qp);
            sd_engine_kick();
        }
    }
}

/* Timers and lists of a queue pair that goes away. */
void sd_rc_forget(sd_qp *qp)
{
    sd_timer_cancel(&qp->tx_timer);
    if (qp->resp != nullptr) {
        sd_resp_free(qp->resp);
        qp->resp = nullptr;
    }
    if (qp->dct != nullptr) {
        for (uint32_t i = 0; i < qp->dct->nconn; ++i) {
            sd_resp_free(qp->dct->conn[i]);
        }
        free(qp->dct->conn);
        qp->dct->conn  = nullptr;
        qp->dct->nconn = qp->dct->cap = 0;
    }
}
