/*
 * softdev connected transports, the responder's side (RC queue pairs and DC
 * targets), run by whoever drains the responder's inbound rings. A SEND takes
 * a receive entry of the QP or its SRQ at its first packet and completes it
 * at its last; RDMA writes are placed with the remote key checked on every
 * packet, the last byte of a message stored last, after a store fence
 * (copies may use non-temporal stores, and a reader polls that byte); reads
 * and atomics queue an answer, at most max_dest_rd_atomic at a time; atomics
 * run here on the target word. Every message is acknowledged after its
 * placement; answers leave in request order, once per pass over the rings
 * (acknowledgements merge). A message whose first PSN is not the one
 * expected followed a lost one: it is refused, and the requester's oldest
 * unacknowledged entry fails with retry exceeded, where the hardware's
 * retries would end. A DC target expects the PSN of the initiator's connect
 * (the first message it sent with nothing outstanding).
 *
 * RNR: a request that finds no receive entry is parked (a copy), with every
 * later packet of that requester behind it, and retried when a receive is
 * posted or the RNR timer (the responder's min_rnr_timer) expires; after
 * rnr_retry expiries (7: forever) the requester gets RNR_RETRY_EXC_ERR.
 *
 * Errors as the hardware reports them: a bad key, range or right gives the
 * requester REM_ACCESS_ERR and takes an RC QP to error with QP_ACCESS_ERR; a
 * message too long for its receive completes that receive with LOC_LEN_ERR
 * and gives the requester REM_INV_REQ_ERR; a misaligned atomic or too many
 * reads give REM_INV_REQ_ERR and QP_REQ_ERR. A DC target keeps running; only
 * the requester fails. Packets that reach no QP ready to take them (or carry
 * a wrong DC key) are dropped, and the requester is told, so that its
 * transport timer can end the wait as the hardware would.
 */
#include "sd.h"
#include "sd_fabric.h"

#include <stdlib.h>
#include <string.h>

/* The RNR NAK timer field, in microseconds. */
static const uint32_t sd_rnr_timer_us[32] = {655360, 10,     20,     30,    40,    60,    80,
                                             120,    160,    240,    320,   480,   640,   960,
                                             1280,   1920,   2560,   3840,  5120,  7680,  10240,
                                             15360,  20480,  30720,  40960, 61440, 81920, 122880,
                                             163840, 245760, 327680, 491520};

static bool sd_resp_handle(sd_resp *r, const sd_rc_hdr *h, const uint8_t *payload);

static uint32_t sd_resp_mtu(const sd_resp *r)
{
    unsigned m = sd_mtu_bytes(r->qp->path_mtu);
    return m ? m : 4096;
}

static uint32_t sd_resp_npkts(const sd_resp *r, uint32_t total)
{
    uint32_t mtu = sd_resp_mtu(r);
    return total > mtu ? (total + mtu - 1) / mtu : 1;
}

static bool sd_resp_is_dct(const sd_resp *r)
{
    return (int)r->qp->super.qp_type == SD_QPT_DCT;
}

/* ---- answers ---------------------------------------------------------------- */

/* Notes that went nowhere for want of ring room; retried with the answers. */
static struct {
    int dst;
    sd_rc_hdr h;
} sd_lost_notes[64];
static unsigned sd_lost_count;

/* Tells a requester that its packet went nowhere (its timer takes it from there). */
static void sd_resp_lost(int src, const sd_rc_hdr *req, unsigned dev, unsigned port)
{
    sd_fabric_count(dev, port, SD_CNT_RC_LOST);
    sd_rc_hdr h;
    memset(&h, 0, sizeof(h));
    h.type  = SD_PKT_RC_LOST;
    h.dqpn  = req->sqpn;
    h.sqpn  = req->dqpn;
    h.msg   = req->msg;
    h.epoch = req->epoch;
    if (sd_ring_push(src, (const sd_pkt_hdr *)&h, nullptr) == EAGAIN && sd_lost_count < 64) {
        sd_lost_notes[sd_lost_count].dst = src;
        sd_lost_notes[sd_lost_count++].h = h;
    }
}

static sd_resp_item *sd_resp_push(sd_resp *r, sd_resp_kind kind, uint32_t msg)
{
    if (kind == SD_RESP_ACK && r->tail != r->head) {
        sd_resp_item *last = &r->items[(r->tail - 1) & (SD_RESP_ITEMS - 1)];
        if (last->kind == SD_RESP_ACK) {
            last->msg = msg;
            return last;
        }
    }
    if (r->tail - r->head == SD_RESP_ITEMS) {
        /* Reads and atomics are bounded by the depth and ACKs merge: not reached. */
        sd_error("qp 0x%x: answer queue full; answer to entry %u dropped", r->qp->super.qp_num,
                 msg & 0xffff);
        return nullptr;
    }
    sd_resp_item *it = &r->items[r->tail++ & (SD_RESP_ITEMS - 1)];
    memset(it, 0, sizeof(*it));
    it->kind = kind;
    it->msg  = msg;
    sd_proc.resp_q.add(r);
    return it;
}

static void sd_resp_clear_answers(sd_resp *r)
{
    r->head = r->tail = 0;
    r->rd_pending     = 0;
    sd_proc.resp_q.remove(r);
}

/* Sends the queued answers in order; false when a ring is full. */
bool sd_resp_flush(sd_resp *r)
{
    sd_rc_hdr h;
    memset(&h, 0, sizeof(h));
    h.dqpn       = r->src_qpn;
    h.sqpn       = r->qp->super.qp_num;
    h.epoch      = r->epoch;
    uint32_t mtu = sd_resp_mtu(r);
    while (r->head != r->tail) {
        sd_resp_item *it = &r->items[r->head & (SD_RESP_ITEMS - 1)];
        /* One packet per pass; a read takes as many as its length needs. */
        bool read        = it->kind == SD_RESP_READ;
        h.type           = it->kind == SD_RESP_ACK   ? SD_PKT_RC_ACK
                           : it->kind == SD_RESP_NAK ? SD_PKT_RC_NAK
                           : read                    ? SD_PKT_RC_READ_RESP
                                                     : SD_PKT_RC_ATOMIC_RESP;
        h.msg            = it->msg;
        h.opcode         = it->syndrome;
        h.log_size       = it->log_size;
        h.key            = read ? 0 : it->value;
        h.total          = read ? it->len : 0;
        h.offset         = read ? it->sent : 0;
        h.len            = read ? (it->len - it->sent < mtu ? it->len - it->sent : mtu) : 0;
        sd_ring_slot rs;
        int ret = sd_ring_reserve(r->src, h.len, &rs);
        if (ret == EAGAIN && sd_fabric_peer_alive(r->src)) {
            return false;
        }
        if (ret != 0) {
            /* The requester is gone: so are its answers. */
            sd_resp_clear_answers(r);
            return true;
        }
        if (h.len != 0 && !sd_mem_read(rs.payload, (const void *)(uintptr_t)(it->value + it->sent),
                                       h.len, it->paged)) {
            /* The memory went away under the read: it ends in an access error. */
            it->kind     = SD_RESP_NAK;
            it->syndrome = TRV5_CQE_SYNDROME_REMOTE_ACCESS_ERR;
            --r->rd_pending;
            continue; /* the reservation is dropped unpublished */
        }
        sd_ring_commit_rc(&rs, &h);
        if (read) {
            it->sent += h.len;
            if (it->sent < it->len) {
                continue;
            }
        }
        if (it->kind == SD_RESP_READ || it->kind == SD_RESP_ATOMIC) {
            --r->rd_pending;
        }
        ++r->head;
    }
    sd_proc.resp_q.remove(r);
    return true;
}

void sd_resp_flush_all()
{
    for (uint32_t i = sd_proc.resp_q.count; i-- > 0;) {
        if (i < sd_proc.resp_q.count) {
            sd_resp_flush(sd_proc.resp_q.item[i]);
        }
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < sd_lost_count; ++i) {
        int ret = sd_ring_push(sd_lost_notes[i].dst, (const sd_pkt_hdr *)&sd_lost_notes[i].h,
                               nullptr);
        if (ret == EAGAIN && sd_fabric_peer_alive(sd_lost_notes[i].dst)) {
            sd_lost_notes[kept++] = sd_lost_notes[i];
        }
    }
    sd_lost_count = kept;
    if (sd_proc.resp_q.count != 0 || sd_lost_count != 0) {
        sd_engine_kick(); /* a ring is full: the engine keeps trying */
    }
}

/* ---- receive entries -------------------------------------------------------- */

/* Takes a receive entry for the message; false when there is none (RNR). */
static bool sd_resp_take_recv(sd_resp *r)
{
    sd_qp *qp = r->qp;
    trv5_wqe_data_seg *segs;
    uint32_t nseg, idx;
    if (!sd_recv_take(qp, &segs, &nseg, &idx)) {
        return false;
    }
    if (nseg > r->rsegs_cap) {
        void *p = realloc(r->rsegs, nseg * sizeof(*segs));
        if (p == nullptr) {
            return false;
        }
        r->rsegs     = (trv5_wqe_data_seg *)p;
        r->rsegs_cap = nseg;
    }
    r->rnseg = 0;
    for (uint32_t i = 0; i < nseg && sd_be32(segs[i].lkey) != TRV5_INVALID_LKEY; ++i) {
        r->rsegs[r->rnseg++] = segs[i];
    }
    r->rwqe   = idx;
    r->rwr_id = sd_recv_wrid(qp, idx);
    sd_recv_consume(qp, idx);
    r->recv_held = true;
    return true;
}

/* Completes the receive the message holds. */
static void sd_resp_recv_done(sd_resp *r, const sd_rc_hdr *h, uint8_t syndrome, uint32_t byte_cnt)
{
    sd_qp *qp      = r->qp;
    sd_cqe_info in = {};
    in.qpn         = qp->super.qp_num;
    in.wqe_counter = (uint16_t)r->rwqe;
    in.wr_id       = r->rwr_id;
    r->recv_held   = false;
    if (syndrome != 0) {
        in.opcode   = TRV5_CQE_RESP_ERR;
        in.syndrome = syndrome;
    } else {
        bool imm     = h->flags & SD_PKT_F_IMM;
        in.opcode    = h->opcode == TRV5_OPCODE_RDMA_WRITE_IMM ? TRV5_CQE_RESP_WR_IMM
                       : imm                                   ? TRV5_CQE_RESP_SEND_IMM
                                                               : TRV5_CQE_RESP_SEND;
        in.byte_cnt  = byte_cnt;
        in.src_qp    = h->sqpn;
        in.slid      = h->slid;
        in.sl        = h->sl;
        in.imm       = h->imm;
        in.grh       = h->flags & SD_PKT_F_GRH;
        in.solicited = h->flags & SD_PKT_F_SOLICITED;
    }
    sd_cq_write(sd_cq_of(qp->super.recv_cq), &in);
}

/* Scatters a packet of a SEND at off into the receive held; 0 or a syndrome. */
static uint8_t sd_resp_scatter(sd_resp *r, uint32_t off, const uint8_t *src, uint32_t n)
{
    sd_pd *pd     = sd_pd_of(r->qp->super.pd);
    uint64_t room = 0;
    for (uint32_t i = 0; i < r->rnseg; ++i) {
        room += sd_be32(r->rsegs[i].byte_count);
    }
    if ((uint64_t)off + n > room) {
        return TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR;
    }
    /* Scattering only reads src. */
    if (!sd_segs_copy(pd, r->rsegs, r->rnseg, off, (uint8_t *)src, n, false)) {
        return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
    }
    return 0;
}

/* ---- errors ------------------------------------------------------------------- */

/* The message in progress is abandoned: a receive it holds is flushed. */
static void sd_resp_abort_msg(sd_resp *r, bool flush_recv)
{
    if (r->recv_held && flush_recv) {
        sd_rc_hdr none = {};
        sd_resp_recv_done(r, &none, TRV5_CQE_SYNDROME_WR_FLUSH_ERR, 0);
    }
    r->recv_held = false;
    r->in_msg    = false;
}

static void sd_resp_drop_parked(sd_resp *r)
{
    while (r->park_head != nullptr) {
        sd_parked *p = r->park_head;
        r->park_head = p->next;
        free(p);
    }
    r->park_tail = nullptr;
    r->rnr_count = 0;
    sd_timer_cancel(&r->rnr_timer);
    sd_proc.parked.remove(r);
}

/* No async event, and for sd_resp_fail: the responder QP stays as it is. */
enum {
    SD_RESP_NO_EVENT = -1,
    SD_RESP_KEEP_QP  = -2
};

/*
 * The request h failed at the responder: the requester gets a NAK with nak;
 * a receive the message holds completes with recv_syndrome; an RC QP goes to
 * error (with the async event when one is given) unless event says
 * SD_RESP_KEEP_QP (RNR retries exhausted). A DC target keeps going.
 */
static void sd_resp_fail(sd_resp *r, const sd_rc_hdr *h, uint8_t nak, uint8_t recv_syndrome,
                         int event)
{
    sd_qp *qp = r->qp;
    sd_debug("qp 0x%x: request %u of qp 0x%x refused (syndrome 0x%x)", qp->super.qp_num,
             h->msg & 0xffff, h->sqpn, nak);
    /* An RC QP is in error before its error completion is seen. */
    bool first = !sd_resp_is_dct(r) && event != SD_RESP_KEEP_QP && sd_qp_enter_error(qp);
    if (r->recv_held) {
        sd_resp_recv_done(r, h,
                          recv_syndrome ? recv_syndrome : (uint8_t)TRV5_CQE_SYNDROME_WR_FLUSH_ERR,
                          0);
    }
    r->in_msg        = false;
    sd_resp_item *it = sd_resp_push(r, SD_RESP_NAK, h->msg);
    if (it != nullptr) {
        it->syndrome = nak;
    }
    sd_resp_flush(r);
    sd_resp_drop_parked(r);
    if (first) {
        if (event >= 0) {
            sd_async_post(qp->ctx, (ibv_event_type)event, SD_OBJ_QP, qp->slot, qp->super.qp_num);
        }
        sd_qp_flush(qp);
    }
}

/* ---- RNR ---------------------------------------------------------------------- */

static void sd_resp_rnr_arm(sd_resp *r)
{
    uint32_t t = r->qp->min_rnr_timer & 31;
    sd_timer_arm(&r->rnr_timer, sd_now_ns() + (uint64_t)sd_rnr_timer_us[t] * 1000);
}

/* Parks a copy of a packet behind the ones parked already. */
static void sd_resp_park(sd_resp *r, int src, const sd_rc_hdr *h, const uint8_t *payload)
{
    sd_parked *p = (sd_parked *)malloc(sizeof(sd_parked) + SD_PKT_HDR_LEN + h->len);
    if (p == nullptr) {
        sd_error("qp 0x%x: no memory to park a request; it is lost", r->qp->super.qp_num);
        sd_resp_lost(r->src, h, r->qp->ctx->dev->index, r->qp->port ? r->qp->port : 1);
        return;
    }
    p->next = nullptr;
    p->src  = r->src;
    p->len  = h->len;
    memcpy(p->pkt, h, SD_PKT_HDR_LEN);
    memcpy(p->pkt + SD_PKT_HDR_LEN, payload, h->len);
    if (r->park_tail != nullptr) {
        r->park_tail->next = p;
        r->park_tail       = p;
        return;
    }
    r->park_head = r->park_tail = p;
    r->rnr_count                = 0;
    sd_fabric_count(r->qp->ctx->dev->index, r->qp->port ? r->qp->port : 1, SD_CNT_RNR_NAK);
    sd_debug("qp 0x%x: no receive for entry %u of qp 0x%x; parked (RNR)", r->qp->super.qp_num,
             h->msg & 0xffff, h->sqpn);
    if (h->rnr_retry == 0) {
        /* No retry allowed: the first RNR NAK ends it. */
        sd_resp_fail(r, h, TRV5_CQE_SYNDROME_RNR_RETRY_EXC_ERR, 0, SD_RESP_KEEP_QP);
        return;
    }
    sd_proc.parked.add(r);
    sd_resp_rnr_arm(r);
}

/* What a responder QP entering error drops: parked requests and the
 * message in progress (its receive is flushed). Answers queued still go. */
void sd_resp_quiesce(sd_resp *r)
{
    sd_resp_drop_parked(r);
    sd_resp_abort_msg(r, true);
}

/*
 * Retries the parked packets in order; timer: one RNR period went by. A
 * request that goes on is progress: one behind it that finds no receive
 * starts a wait of its own, with all its retries, as the requester's
 * counter starts again once a request is acknowledged.
 */
static void sd_resp_unpark(sd_resp *r, bool timer)
{
    int state = r->qp->state.load(std::memory_order_acquire);
    if (state != IBV_QPS_RTR && state != IBV_QPS_RTS && state != IBV_QPS_SQD) {
        sd_resp_quiesce(r);
        return;
    }
    if (timer) {
        ++r->rnr_count;
    }
    bool moved = false;
    while (r->park_head != nullptr) {
        sd_parked *p = r->park_head;
        sd_rc_hdr h;
        memcpy(&h, p->pkt, sizeof(h));
        r->src = p->src;
        if (!sd_resp_handle(r, &h, p->pkt + SD_PKT_HDR_LEN)) {
            /* A retry, or the request behind one that went, met no receive:
             * another RNR NAK. */
            bool nak = timer || moved;
            if (moved) {
                r->rnr_count = 0;
            }
            if (nak) {
                sd_fabric_count(r->qp->ctx->dev->index, r->qp->port ? r->qp->port : 1,
                                SD_CNT_RNR_NAK);
            }
            if (nak && h.rnr_retry != 7 && r->rnr_count >= h.rnr_retry) {
                sd_debug("qp 0x%x: RNR retries of qp 0x%x exhausted", r->qp->super.qp_num, h.sqpn);
                sd_resp_fail(r, &h, TRV5_CQE_SYNDROME_RNR_RETRY_EXC_ERR, 0, SD_RESP_KEEP_QP);
            } else if (nak) {
                sd_resp_rnr_arm(r);
            }
            return;
        }
        if (r->park_head != p) {
            return; /* it failed and the parked ones went with it */
        }
        r->park_head = p->next;
        free(p);
        moved = true;
    }
    r->park_tail = nullptr;
    r->rnr_count = 0;
    sd_timer_cancel(&r->rnr_timer);
    sd_proc.parked.remove(r);
}

static void sd_resp_rnr_fire(sd_timer *t)
{
    sd_resp *r = sd_container_of(t, sd_resp, rnr_timer);
    if (!sd_fabric_peer_alive(r->src)) {
        sd_resp_drop_parked(r);
        sd_resp_abort_msg(r, true);
        return;
    }
    sd_resp_unpark(r, true);
    sd_resp_flush_all();
}

/* A receive was posted to qp (or srq): requests parked for one go on. */
void sd_resp_recv_posted(sd_qp *qp, sd_srq *srq)
{
    bool any = false;
    for (uint32_t i = sd_proc.parked.count; i-- > 0;) {
        if (i >= sd_proc.parked.count) {
            continue;
        }
        sd_resp *r = sd_proc.parked.item[i];
        if ((qp != nullptr && r->qp == qp) || (srq != nullptr && r->qp->super.srq == &srq->super)) {
            sd_resp_unpark(r, false);
            any = true;
        }
    }
    if (any) {
        sd_resp_flush_all();
    }
}

/* ---- requests ----------------------------------------------------------------- */

/* Stores a packet of an RDMA write; the message's last byte goes last. */
static bool sd_resp_place(uint8_t *dst, const uint8_t *src, uint32_t n, bool paged, bool last)
{
    if (!last || n == 0) {
        return sd_mem_write(dst, src, n, paged);
    }
    if (!sd_mem_write(dst, src, n - 1, paged)) {
        return false;
    }
    __builtin_ia32_sfence();
    if (paged) {
        return sd_mem_write(dst + n - 1, src + n - 1, 1, true);
    }
    sd_dma_scope dma;
    __atomic_store_n(dst + n - 1, src[n - 1], __ATOMIC_RELEASE);
    return true;
}

/* The requested range of the target's memory, or null. */
static uint8_t *sd_resp_remote(sd_resp *r, const sd_rc_hdr *h, uint64_t addr, uint64_t len,
                               int need, bool *paged)
{
    if (!(r->qp->access & need)) {
        return nullptr;
    }
    return (uint8_t *)sd_mr_translate(sd_pd_of(r->qp->super.pd), h->rkey, addr, len, need, paged);
}

/* Ends a message: the PSN moves on and the requester hears of it. */
static void sd_resp_msg_done(sd_resp *r, const sd_rc_hdr *h, uint32_t npkts)
{
    r->in_msg = false;
    r->epsn   = (h->psn + npkts) & 0xffffff;
    sd_resp_push(r, SD_RESP_ACK, h->msg);
}

/* Handles one request packet; false when it needs a receive entry and none is there. */
static bool sd_resp_handle(sd_resp *r, const sd_rc_hdr *h, const uint8_t *payload)
{
    sd_qp *qp = r->qp;
    bool dct  = sd_resp_is_dct(r);
    if (h->opcode != TRV5_OPCODE_SEND && h->opcode != TRV5_OPCODE_SEND_IMM) {
        ++sd_proc.remote_count;
    }
    if (!r->in_msg || r->msg != h->msg) {
        if (r->in_msg) {
            sd_resp_abort_msg(r, true); /* the requester gave that one up */
        }
        if (dct && (h->flags & SD_PKT_F_DC_CONNECT)) {
            r->epsn      = h->psn;
            r->dc_synced = true;
        } else if (dct && !r->dc_synced && qp->dct->reused) {
            /* Its context may have gone to another initiator while it
             * was connected: its sequence is taken as it comes. */
            r->epsn      = h->psn;
            r->dc_synced = true;
        }
        if (h->psn != r->epsn) {
            /* Out of sequence: the requester would retry to no avail. */
            sd_debug("qp 0x%x: PSN 0x%x, expected 0x%x", qp->super.qp_num, h->psn, r->epsn);
            sd_resp_item *it = sd_resp_push(r, SD_RESP_NAK, h->msg);
            if (it != nullptr) {
                it->syndrome = TRV5_CQE_SYNDROME_TRANSPORT_RETRY_EXC_ERR;
            }
            return true;
        }
        r->in_msg    = true;
        r->msg       = h->msg;
        r->op        = h->opcode;
        r->got       = 0;
        r->recv_held = false;
    }
    switch (h->opcode) {
    case TRV5_OPCODE_SEND:
    case TRV5_OPCODE_SEND_IMM: {
        if (!r->recv_held && !sd_resp_take_recv(r)) {
            return false;
        }
        uint8_t syn = sd_resp_scatter(r, h->offset, payload, h->len);
        if (syn == TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR) {
            sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR, syn, SD_RESP_NO_EVENT);
            return true;
        }
        if (syn != 0) {
            sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_OP_ERR, syn, SD_RESP_NO_EVENT);
            return true;
        }
        r->got += h->len;
        if (r->got >= h->total) {
            sd_resp_recv_done(r, h, 0, h->total);
            sd_resp_msg_done(r, h, sd_resp_npkts(r, h->total));
        }
        return true;
    }
    case TRV5_OPCODE_RDMA_WRITE:
    case TRV5_OPCODE_RDMA_WRITE_IMM: {
        bool completes = r->got + h->len >= h->total;
        if (completes && h->opcode == TRV5_OPCODE_RDMA_WRITE_IMM && !r->recv_held &&
            !sd_resp_take_recv(r)) {
            return false; /* placed when it is retried */
        }
        if (h->total != 0) {
            bool paged;
            /* Checked on every packet: the key may be gone since the first. */
            uint8_t *dst = (h->offset <= h->total && h->len <= h->total - h->offset)
                               ? sd_resp_remote(r, h, h->raddr + h->offset, h->len ? h->len : 1,
                                                IBV_ACCESS_REMOTE_WRITE, &paged)
                               : nullptr;
            if (dst == nullptr ||
                !sd_resp_place(dst, payload, h->len, paged, h->offset + h->len == h->total)) {
                sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_ACCESS_ERR, 0, IBV_EVENT_QP_ACCESS_ERR);
                return true;
            }
        }
        r->got += h->len;
        if (r->got >= h->total) {
            if (h->opcode == TRV5_OPCODE_RDMA_WRITE_IMM) {
                sd_resp_recv_done(r, h, 0, h->total);
            }
            sd_resp_msg_done(r, h, sd_resp_npkts(r, h->total));
        }
        return true;
    }
    case TRV5_OPCODE_RDMA_READ: {
        if (r->rd_pending >= (qp->max_dest_rd_atomic ? qp->max_dest_rd_atomic : 1u)) {
            sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR, 0, IBV_EVENT_QP_REQ_ERR);
            return true;
        }
        bool paged   = false;
        uint8_t *src = h->total == 0 ? nullptr
                                     : sd_resp_remote(r, h, h->raddr, h->total,
                                                      IBV_ACCESS_REMOTE_READ, &paged);
        if (h->total != 0 && src == nullptr) {
            sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_ACCESS_ERR, 0, IBV_EVENT_QP_ACCESS_ERR);
            return true;
        }
        r->in_msg        = false;
        r->epsn          = (h->psn + sd_resp_npkts(r, h->total)) & 0xffffff;
        sd_resp_item *it = sd_resp_push(r, SD_RESP_READ, h->msg);
        if (it != nullptr) {
            it->value = (uintptr_t)src;
            it->len   = h->total;
            it->paged = paged;
            ++r->rd_pending;
        }
        return true;
    }
    case TRV5_OPCODE_ATOMIC_CS:
    case TRV5_OPCODE_ATOMIC_FA:
    case TRV5_OPCODE_ATOMIC_MASKED_CS:
    case TRV5_OPCODE_ATOMIC_MASKED_FA: {
        unsigned size = 1u << (h->log_size & 7);
        if (r->rd_pending >= (qp->max_dest_rd_atomic ? qp->max_dest_rd_atomic : 1u) ||
            (size != 4 && size != 8) || h->len != sizeof(sd_atomic_args) ||
            (h->raddr & (size - 1))) {
            sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR, 0, IBV_EVENT_QP_REQ_ERR);
            return true;
        }
        bool paged;
        uint8_t *word = sd_resp_remote(r, h, h->raddr, size, IBV_ACCESS_REMOTE_ATOMIC, &paged);
        /* An atomic needs the word itself: on-demand memory must be there. */
        uint64_t probe;
        if (word == nullptr || (paged && !sd_mem_read(&probe, word, size, true))) {
            sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_ACCESS_ERR, 0, IBV_EVENT_QP_ACCESS_ERR);
            return true;
        }
        sd_atomic_args a;
        memcpy(&a, payload, sizeof(a));
        uint64_t old     = sd_atomic_run(word, size, h->opcode, &a);
        r->in_msg        = false;
        r->epsn          = (h->psn + 1) & 0xffffff;
        sd_resp_item *it = sd_resp_push(r, SD_RESP_ATOMIC, h->msg);
        if (it != nullptr) {
            it->value    = old;
            it->log_size = (uint8_t)(h->log_size & 7);
            ++r->rd_pending;
        }
        return true;
    }
    default:
        sd_resp_fail(r, h, TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR, 0, IBV_EVENT_QP_REQ_ERR);
        return true;
    }
}

/* A request packet from process src. */
void sd_resp_request(int src, const sd_rc_hdr *h, const uint8_t *payload)
{
    sd_qp *qp    = sd_qp_by_num(h->dqpn);
    bool dc      = h->flags & SD_PKT_F_DC;
    unsigned dev = 0, port = 1;
    if (qp != nullptr) {
        dev  = qp->ctx->dev->index;
        port = qp->port ? qp->port : 1;
    }
    if (h->len > 4096 || (h->len != 0 && h->len > h->total && h->len != sizeof(sd_atomic_args))) {
        sd_warn("dropped a request of length %u (message %u) from qp 0x%x", h->len, h->total,
                h->sqpn);
        return;
    }
    int state = qp ? qp->state.load(std::memory_order_acquire) : IBV_QPS_RESET;
    if (qp == nullptr || (int)qp->super.qp_type != (dc ? (int)SD_QPT_DCT : (int)IBV_QPT_RC) ||
        (state != IBV_QPS_RTR && state != IBV_QPS_RTS && state != IBV_QPS_SQD) ||
        sd_link_is_down(sd_proc.slot, dev, port)) {
        sd_debug("request for qp 0x%x, which cannot take it; dropped", h->dqpn);
        sd_resp_lost(src, h, dev, port);
        return;
    }
    sd_resp *r;
    if (dc) {
        if (h->key != qp->dc_key) {
            sd_debug("DC target 0x%x: wrong access key from qp 0x%x; dropped", h->dqpn, h->sqpn);
            sd_resp_lost(src, h, dev, port);
            return;
        }
        r = sd_dct_conn(qp, src, h);
        if (r == nullptr) {
            sd_resp_lost(src, h, dev, port);
            return;
        }
    } else {
        r = qp->resp;
        if (h->sqpn != qp->dest_qpn || r == nullptr) {
            sd_debug("qp 0x%x: request from qp 0x%x, not its peer; dropped", h->dqpn, h->sqpn);
            sd_resp_lost(src, h, dev, port);
            return;
        }
        if (r->epoch != h->epoch || r->src != src) {
            /* The requester started a new life: what its old one left goes. */
            sd_resp_drop_parked(r);
            sd_resp_abort_msg(r, true);
            sd_resp_clear_answers(r);
            r->epoch   = h->epoch;
            r->src     = src;
            r->src_qpn = h->sqpn;
        }
    }
    if (r->park_head != nullptr) {
        sd_resp_park(r, src, h, payload); /* behind the parked ones, in order */
        return;
    }
    r->src = src;
    if (!sd_resp_handle(r, h, payload)) {
        sd_resp_park(r, src, h, payload);
    }
}

/*
 * The requester went to error with entries in flight: it retries nothing any
 * more, so what of it waits here (parked, or half received) is dropped, as the
 * hardware's responder never sees it again.
 */
void sd_resp_abort(int src, const sd_rc_hdr *h)
{
    sd_qp *qp  = sd_qp_by_num(h->dqpn);
    sd_resp *r = nullptr;
    if (qp == nullptr) {
        return;
    }
    if (qp->resp != nullptr && qp->dest_qpn == h->sqpn) {
        r = qp->resp;
    }
    for (uint32_t i = 0; qp->dct != nullptr && i < qp->dct->nconn; ++i) {
        if (qp->dct->conn[i]->src_qpn == h->sqpn && qp->dct->conn[i]->src == src) {
            r = qp->dct->conn[i];
        }
    }
    if (r == nullptr || r->epoch != h->epoch) {
        return;
    }
    sd_resp_drop_parked(r);
    sd_resp_abort_msg(r, true);
}

/* ---- contexts ------------------------------------------------------------------- */

sd_resp *sd_resp_new(sd_qp *qp)
{
    sd_resp *r = (sd_resp *)calloc(1, sizeof(*r));
    if (r == nullptr) {
        return nullptr;
    }
    r->qp             = qp;
    r->src            = -1;
    r->rnr_timer.fire = sd_resp_rnr_fire;
    return r;
}

/* A new life of the responder (RESET or error): everything in progress goes. */
void sd_resp_reset(sd_resp *r)
{
    sd_resp_drop_parked(r);
    sd_resp_abort_msg(r, false);
    sd_resp_clear_answers(r);
    r->epsn = r->qp->rq_psn;
}

void sd_resp_free(sd_resp *r)
{
    if (r == nullptr) {
        return;
    }
    sd_resp_reset(r);
    free(r->rsegs);
    free(r);
}

/* The context of the DC initiator that sent h to the target; a new life of
 * that initiator starts afresh. Idle contexts are reused beyond a few. */
sd_resp *sd_dct_conn(sd_qp *q, int src, const sd_rc_hdr *h)
{
    sd_dct *d     = q->dct;
    sd_resp *idle = nullptr;
    for (uint32_t i = 0; i < d->nconn; ++i) {
        sd_resp *c = d->conn[i];
        if (c->src_qpn == h->sqpn && c->src == src) {
            if (c->epoch != h->epoch) {
                sd_resp_drop_parked(c);
                sd_resp_abort_msg(c, true);
                sd_resp_clear_answers(c);
                c->epoch     = h->epoch;
                c->dc_synced = false;
            }
            return c;
        }
        if (idle == nullptr && c->head == c->tail && c->park_head == nullptr && !c->in_msg) {
            idle = c;
        }
    }
    if (idle != nullptr && d->nconn >= SD_MAX_DC_CONN) {
        idle->src       = src;
        idle->src_qpn   = h->sqpn;
        idle->epoch     = h->epoch;
        idle->dc_synced = false;
        d->reused       = true;
        return idle;
    }
    if (d->nconn == d->cap) {
        uint32_t cap = d->cap ? 2 * d->cap : 8;
        sd_resp **p  = (sd_resp **)realloc(d->conn, cap * sizeof(*p));
        if (p == nullptr) {
            return nullptr;
        }
        d->conn = p;
        d->cap  = cap;
    }
    sd_resp *c = sd_resp_new(q);
    if (c == nullptr) {
        return nullptr;
    }
    c->src              = src;
    c->src_qpn          = h->sqpn;
    c->epoch            = h->epoch;
    d->conn[d->nconn++] = c;
    return c;
}
