/*
 * softdev benchmark: what the software adapter adds to every UD figure.
 *
 *   sd_bench CPU_A CPU_B [test...]
 *
 * Tests (all by default):
 *   lat_verbs, lat_direct   one-way latency of an 8-byte UD ping-pong between
 *                           two processes pinned to CPU_A and CPU_B, posted and
 *                           polled through verbs or written and read in the
 *                           queues themselves (the direct driver's way);
 *   lat_verbs_progress      the verbs ping-pong polled as a messaging
 *                           library's progress pass polls (not run by default):
 *                           a batch of receive completions, then one send
 *                           completion, the receive queue refilled in one post
 *                           after a pass that found nothing; each process
 *                           also holds a connected queue pair whose CQ is
 *                           armed, as the library's out-of-band channel,
 *                           which trades one message before the run;
 *   bw_verbs, bw_direct     4 KiB UD streaming with receiver credits;
 *   rate_verbs, rate_direct 8-byte UD streaming, in messages per second;
 *   idle, idle_direct       CPU share of an idle process with a device open
 *                           (and a queue pair handed to the direct driver);
 *   load_verbs, load_direct the ping-pong with two busy-looping processes
 *                           pinned to the same CPUs, as a ratio to idle.
 *
 * Prints "name value unit" lines. Compare them with the machine's limits
 * measured in the same run and on the same CPUs (softdev/bench/run-bench).
 * Each process pins itself before it opens the device, so the adapter's
 * engine thread shares its CPU; SD_BENCH_ENGINE_CPUS=c,d gives the engines
 * CPUs c and d, as QRV_SOFTDEV_ENGINE_CPUS does in the library's run.
 */
#include "qrv/comp/ib/ib_exp.h"
#include "qrv/comp/ib/trv5/trv5_exp.h"

#include <infiniband/verbs.h>

#include <dirent.h>
#include <dlfcn.h>
#include <endian.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "softdev/bench/sd_bench_run.h"

using sd_bench::die;
using sd_bench::now_s;
using sd_bench::pin;
using sd_bench::xfer;

namespace {

constexpr uint32_t kQkey        = 0x1ee7;
constexpr uint32_t kSlot        = 8192; /* receive slot: 40-byte GRH + up to 4 KiB */
constexpr uint32_t kRecvSlots   = 256;
constexpr uint32_t kSqDepth     = 256;
constexpr uint32_t kSignalEvery = 32;
constexpr uint32_t kInline      = 64;
constexpr uint32_t kCreditEvery = 32;
constexpr int kPollBatch        = 16; /* receive completions a progress pass asks for */

struct Peer {
    uint32_t qpn;
    uint16_t lid;
    uint32_t side_qpn; /* the side channel's, or 0 */
};

/* One completion ring read in place, as the direct driver reads it. */
struct CqView {
    ibv_trv5_cq_info info = {};
    uint32_t ci           = 0;

    trv5_cqe64 *entry(uint32_t i)
    {
        uint8_t *e = (uint8_t *)info.buf + (size_t)(i & (info.cqe_cnt - 1)) * info.cqe_size;
        return (trv5_cqe64 *)(e + info.cqe_size - 64);
    }
    /* Number of completions at ci (a compressed group counts all of them), or 0. */
    uint32_t ready(trv5_cqe64 **out)
    {
        trv5_cqe64 *e  = entry(ci);
        uint8_t op_own = __atomic_load_n(&e->op_own, __ATOMIC_ACQUIRE);
        if ((op_own & TRV5_CQE_OWNER_MASK) != !!(ci & info.cqe_cnt) ||
            (op_own >> 4) == TRV5_CQE_INVALID) {
            return 0;
        }
        *out = e;
        if ((op_own & TRV5_CQE_FORMAT_MASK) == TRV5_CQE_FORMAT_COMPRESSED) {
            return be32toh(e->byte_cnt);
        }
        return 1;
    }
    void consume(uint32_t n)
    {
        for (uint32_t j = 1; j < n; ++j) {
            entry(ci + j)->op_own = TRV5_CQE_OP_OWN_INVALID;
        }
        ci += n;
    }
};

/* One UD endpoint of a benchmark process. */
class Endpoint {
public:
    bool direct      = false;
    ibv_context *ctx = nullptr;
    ibv_pd *pd       = nullptr;
    ibv_cq *rcq = nullptr, *scq = nullptr;
    ibv_qp *qp    = nullptr;
    ibv_ah *ah    = nullptr;
    ibv_mr *mr    = nullptr;
    uint8_t *rbuf = nullptr, *sbuf = nullptr;
    uint16_t lid                   = 0;
    uint32_t dqpn                  = 0;
    /* Verbs polled in progress passes (lat_verbs_progress). */
    bool progress                  = false;
    /* The library's out-of-band channel beside its UD endpoint, in progress
     * mode: a connected queue pair with an armed CQ, idle during the run. */
    ibv_comp_channel *side_channel = nullptr;
    ibv_cq *side_cq                = nullptr;
    ibv_qp *side_qp                = nullptr;

    void open(bool use_direct)
    {
        direct = use_direct;
        ctx    = sd_bench::open_first_device();
        pd     = ibv_alloc_pd(ctx);
        rcq    = ibv_create_cq(ctx, kRecvSlots * 2, nullptr, nullptr, 0);
        scq    = ibv_create_cq(ctx, kSqDepth * 2, nullptr, nullptr, 0);
        if (pd == nullptr || rcq == nullptr || scq == nullptr) {
            die("pd/cq");
        }
        ibv_qp_init_attr ia    = {};
        ia.send_cq             = scq;
        ia.recv_cq             = rcq;
        ia.qp_type             = IBV_QPT_UD;
        ia.cap.max_send_wr     = kSqDepth;
        ia.cap.max_recv_wr     = kRecvSlots;
        ia.cap.max_send_sge    = 1;
        ia.cap.max_recv_sge    = 1;
        ia.cap.max_inline_data = kInline;
        qp                     = ibv_create_qp(pd, &ia);
        if (qp == nullptr) {
            die("create_qp");
        }
        ibv_qp_attr a = {};
        a.qp_state    = IBV_QPS_INIT;
        a.port_num    = 1;
        a.qkey        = kQkey;
        if (ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY)) {
            die("init");
        }
        a.qp_state = IBV_QPS_RTR;
        if (ibv_modify_qp(qp, &a, IBV_QP_STATE)) {
            die("rtr");
        }
        a.qp_state = IBV_QPS_RTS;
        if (ibv_modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_SQ_PSN)) {
            die("rts");
        }
        ibv_port_attr pa;
        if (ibv_query_port(ctx, 1, &pa)) {
            die("query_port");
        }
        lid        = pa.lid;
        size_t len = (size_t)kRecvSlots * kSlot + kSlot;
        rbuf       = (uint8_t *)aligned_alloc(4096, len);
        memset(rbuf, 0, len);
        sbuf = rbuf + (size_t)kRecvSlots * kSlot;
        mr   = ibv_reg_mr(pd, rbuf, len, IBV_ACCESS_LOCAL_WRITE);
        if (mr == nullptr) {
            die("reg_mr");
        }
        if (direct) {
            open_direct();
        }
        if (progress) {
            open_side_channel();
        }
        for (uint32_t i = 0; i < kRecvSlots; ++i) {
            post_recv();
        }
    }

    /*
     * What the library's process has beside its UD queue pair: the
     * connected queue pair of its out-of-band channel, its CQ armed for
     * events. The adapter's engine waits and wakes differently in a process
     * with a connected queue pair (it naps in short ticks, and the verbs
     * polls tell it that the application drains): without one, the raw
     * ping-pong's engines slept and woke otherwise than the library's, and
     * on a busy machine the raw figure came out several times the library's.
     */
    void open_side_channel()
    {
        side_channel = ibv_create_comp_channel(ctx);
        side_cq      = side_channel ? ibv_create_cq(ctx, 16, nullptr, side_channel, 0) : nullptr;
        ibv_qp_init_attr ia = {};
        ia.send_cq          = side_cq;
        ia.recv_cq          = side_cq;
        ia.qp_type          = IBV_QPT_RC;
        ia.cap.max_send_wr  = 4;
        ia.cap.max_recv_wr  = 4;
        ia.cap.max_send_sge = 1;
        ia.cap.max_recv_sge = 1;
        side_qp             = side_cq ? ibv_create_qp(pd, &ia) : nullptr;
        if (side_qp == nullptr || ibv_req_notify_cq(side_cq, 0)) {
            die("side channel");
        }
    }

    Peer address() const { return Peer{qp->qp_num, lid, side_qp ? side_qp->qp_num : 0}; }

    void connect(const Peer &p)
    {
        ibv_ah_attr aa = {};
        aa.port_num    = 1;
        aa.dlid        = p.lid;
        ah             = ibv_create_ah(pd, &aa);
        if (ah == nullptr) {
            die("create_ah");
        }
        dqpn = p.qpn;
        if (side_qp != nullptr) {
            connect_side_channel(p);
        }
    }

    /* The side channel connected to the peer's, a receive posted. */
    void connect_side_channel(const Peer &p)
    {
        sd_bench::rc_connect(side_qp, IBV_ACCESS_LOCAL_WRITE, 0, p.side_qpn, p.lid, "side");
        ibv_sge sge    = {(uintptr_t)(sbuf + kSlot / 2), 64, mr->lkey};
        ibv_recv_wr wr = {}, *bad;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        if (ibv_post_recv(side_qp, &wr, &bad)) {
            die("side post_recv");
        }
    }

    /*
     * One message each way over the side channel before the clock starts,
     * as the library's processes trade theirs over the out-of-band channel:
     * its event, taken and acknowledged, and the CQ armed again, idle
     * through the run. The arrival at an armed CQ wakes the peer's engine
     * from the sleep without end that it may have begun before there were
     * queue pairs to look after.
     */
    void side_exchange()
    {
        ibv_sge sge    = {(uintptr_t)(sbuf + kSlot / 2 + 64), 8, mr->lkey};
        ibv_send_wr wr = {}, *bad;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        wr.opcode      = IBV_WR_SEND;
        wr.send_flags  = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
        if (int r = ibv_post_send(side_qp, &wr, &bad)) {
            errno = r, die("side post_send");
        }
        ibv_wc wc[2];
        for (int done = 0; done < 2;) {
            done += sd_bench::poll_completions(side_cq, 2 - done, wc, "side channel");
        }
        ibv_cq *cq;
        void *cq_context;
        if (ibv_get_cq_event(side_channel, &cq, &cq_context)) {
            die("side event");
        }
        ibv_ack_cq_events(cq, 1);
        if (ibv_req_notify_cq(side_cq, 0)) {
            die("side arm");
        }
    }

    void close()
    {
        if (ah != nullptr) {
            ibv_destroy_ah(ah);
        }
        ibv_destroy_qp(qp);
        if (side_qp != nullptr) {
            ibv_destroy_qp(side_qp);
            ibv_destroy_cq(side_cq);
            ibv_destroy_comp_channel(side_channel);
        }
        ibv_destroy_cq(rcq);
        ibv_destroy_cq(scq);
        ibv_dereg_mr(mr);
        ibv_dealloc_pd(pd);
        ibv_close_device(ctx);
        free(rbuf);
    }

    /* Sends len bytes of the send buffer (inline when small). */
    void send(uint32_t len)
    {
        while (sq_pi - sq_tail + kMaxBlocks > sq_blocks() || sends - freed >= kSqDepth - 1) {
            reap_sends();
        }
        bool signaled = ++sends % kSignalEvery == 0;
        if (direct) {
            send_direct(len, signaled);
        } else {
            send_verbs(len, signaled);
        }
    }

    /* Takes one received datagram if there is one; returns its payload length or -1. */
    int recv()
    {
        if (progress) {
            return recv_progress();
        }
        int len = direct ? recv_direct() : recv_verbs();
        if (len >= 0) {
            post_recv();
        }
        return len;
    }

    uint8_t *recv_data(uint32_t slot) { return rbuf + (size_t)slot * kSlot + 40; }
    uint32_t last_slot = 0;

private:
    static constexpr uint32_t kMaxBlocks = 3;
    /* direct driver state */
    ibv_trv5_qp_info qi                  = {};
    CqView rcv, scv;
    uint32_t sq_pi = 0, sq_tail = 0, rq_pi = 0, rq_ci = 0;
    std::vector<uint8_t> blocks_at;
    std::vector<uint64_t> count_at;
    unsigned rgate_half = 0;
    /* both */
    uint64_t sends = 0, freed = 0;
    uint32_t recv_posted = 0, recv_taken = 0;
    /* progress passes: what the last receive poll found and not yet taken */
    ibv_wc found[kPollBatch];
    int found_count = 0, found_next = 0;

    uint32_t sq_blocks() const { return direct ? qi.sq.wqe_cnt : 1u << 30; }

    void open_direct()
    {
        void *h            = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_NOLOAD);
        auto qinfo         = (ibv_trv5_exp_get_qp_info_func_t)dlsym(h, "ibv_trv5_exp_get_qp_info");
        auto cinfo         = (ibv_trv5_exp_get_cq_info_func_t)dlsym(h, "ibv_trv5_exp_get_cq_info");
        auto modcq         = (ibv_exp_modify_cq_func_t)dlsym(h, "ibv_exp_modify_cq");
        /* The consumer index lives in this process only: the CQs ignore overrun. */
        ibv_exp_cq_attr ca = {};
        ca.cq_cap_flags    = IBV_EXP_CQ_IGNORE_OVERRUN;
        if (qinfo == nullptr || cinfo == nullptr || modcq == nullptr || qinfo(qp, &qi) ||
            cinfo(rcq, &rcv.info) || cinfo(scq, &scv.info) ||
            modcq(rcq, &ca, IBV_EXP_CQ_CAP_FLAGS) || modcq(scq, &ca, IBV_EXP_CQ_CAP_FLAGS)) {
            die("direct access");
        }
        blocks_at.assign(qi.sq.wqe_cnt, 1);
        count_at.assign(qi.sq.wqe_cnt, 0);
    }

    void post_recv()
    {
        uint32_t slot = recv_posted++ % kRecvSlots;
        uint8_t *addr = rbuf + (size_t)slot * kSlot;
        if (direct) {
            auto *d       = (trv5_wqe_data_seg *)((uint8_t *)qi.rq.buf +
                                            (size_t)(rq_pi & (qi.rq.wqe_cnt - 1)) * qi.rq.stride);
            d->byte_count = htobe32(kSlot);
            d->lkey       = htobe32(mr->lkey);
            d->addr       = htobe64((uintptr_t)addr);
            ++rq_pi;
            __atomic_store_n(&qi.dbrec[0], htobe32(rq_pi & 0xffff), __ATOMIC_RELEASE);
            return;
        }
        ibv_sge sge    = {(uintptr_t)addr, kSlot, mr->lkey};
        ibv_recv_wr wr = {}, *bad;
        wr.wr_id       = slot;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        if (ibv_post_recv(qp, &wr, &bad)) {
            die("post_recv");
        }
    }

    void send_verbs(uint32_t len, bool signaled)
    {
        ibv_sge sge    = {(uintptr_t)sbuf, len, mr->lkey};
        ibv_send_wr wr = {}, *bad;
        wr.wr_id       = sends;
        wr.sg_list     = &sge;
        wr.num_sge     = 1;
        wr.opcode      = IBV_WR_SEND;
        wr.send_flags = (signaled ? IBV_SEND_SIGNALED : 0) | (len <= kInline ? IBV_SEND_INLINE : 0);
        wr.wr.ud.ah   = ah;
        wr.wr.ud.remote_qpn  = dqpn;
        wr.wr.ud.remote_qkey = kQkey;
        int r                = ibv_post_send(qp, &wr, &bad);
        if (r) {
            errno = r, die("post_send");
        }
    }

    void copy_sq(uint32_t pos, const uint8_t *src, uint32_t len)
    {
        uint32_t ring  = qi.sq.wqe_cnt * 64;
        uint8_t *buf   = (uint8_t *)qi.sq.buf;
        uint32_t first = ring - pos < len ? ring - pos : len;
        memcpy(buf + pos, src, first);
        if (first < len) {
            memcpy(buf, src + first, len - first);
        }
    }

    void send_direct(uint32_t len, bool signaled)
    {
        alignas(64) uint8_t e[192] = {};
        bool inl                   = len <= kInline;
        uint32_t ds                = inl ? 4 + (4 + len + 15) / 16 : 5;
        auto *ctrl                 = (trv5_wqe_ctrl_seg *)e;
        ctrl->opmod_idx_opcode     = htobe32(((sq_pi & 0xffff) << 8) | TRV5_OPCODE_SEND);
        ctrl->qpn_ds               = htobe32(qp->qp_num << 8 | ds);
        ctrl->fm_ce_se             = signaled ? TRV5_WQE_CTRL_CQ_UPDATE : 0;
        auto *av                   = (trv5_wqe_av *)(e + 16);
        memcpy(av, ah + 1, sizeof(*av));
        av->base.key.qkey.qkey = htobe32(kQkey);
        av->base.dqp_dct       = htobe32(dqpn | TRV5_EXTENDED_UD_AV);
        if (inl) {
            uint32_t h = htobe32(len | TRV5_INLINE_SEG);
            memcpy(e + 64, &h, 4);
            memcpy(e + 68, sbuf, len);
        } else {
            trv5_wqe_data_seg d = {htobe32(len), htobe32(mr->lkey), htobe64((uintptr_t)sbuf)};
            memcpy(e + 64, &d, 16);
        }
        uint32_t blocks = (ds * 16 + 63) / 64;
        copy_sq((sq_pi & (qi.sq.wqe_cnt - 1)) * 64, e, blocks * 64);
        blocks_at[sq_pi & (qi.sq.wqe_cnt - 1)] = (uint8_t)blocks;
        count_at[sq_pi & (qi.sq.wqe_cnt - 1)]  = sends;
        sq_pi += blocks;
        /* The doorbell record, then the entry through the Rapidgate register. */
        __atomic_store_n(&qi.dbrec[1], htobe32(sq_pi & 0xffff), __ATOMIC_SEQ_CST);
        if (qi.bf.size) {
            uint8_t *reg = (uint8_t *)qi.bf.reg + rgate_half;
            memcpy(reg, e, 64);
            rgate_half ^= qi.bf.size;
        }
    }

    void reap_sends()
    {
        if (direct) {
            trv5_cqe64 *e;
            while (scv.ready(&e)) {
                uint16_t w   = be16toh(e->wqe_counter);
                uint32_t idx = (sq_tail & ~0xffffu) | w;
                if (idx < sq_tail) {
                    idx += 0x10000;
                }
                sq_tail = idx + blocks_at[idx & (qi.sq.wqe_cnt - 1)];
                freed   = count_at[idx & (qi.sq.wqe_cnt - 1)];
                scv.consume(1);
            }
            return;
        }
        ibv_wc wc[16];
        int n = sd_bench::poll_completions(scq, 16, wc, "send");
        for (int i = 0; i < n; ++i) {
            freed = wc[i].wr_id;
        }
    }

    int recv_verbs()
    {
        ibv_wc wc;
        if (sd_bench::poll_completions(rcq, 1, &wc, "receive") <= 0) {
            return -1;
        }
        last_slot = (uint32_t)wc.wr_id;
        ++recv_taken;
        return (int)wc.byte_len - 40;
    }

    /*
     * The next receive a progress pass found. When none waits, one pass: a
     * batch of receive completions, then one send completion; the receives
     * taken are posted again in one call after a pass that found nothing
     * (the caller of a pass that delivered likely answers first), or when
     * half of them are out.
     */
    int recv_progress()
    {
        if (found_next == found_count) {
            found_next  = 0;
            found_count = sd_bench::poll_completions(rcq, kPollBatch, found, "receive");
            ibv_wc wc;
            if (sd_bench::poll_completions(scq, 1, &wc, "send") > 0) {
                freed = wc.wr_id;
            }
            if (found_count == 0 || recv_posted - recv_taken < kRecvSlots / 2) {
                post_recvs(kRecvSlots - (recv_posted - recv_taken));
            }
            if (found_count == 0) {
                return -1;
            }
        }
        const ibv_wc &wc = found[found_next++];
        last_slot        = (uint32_t)wc.wr_id;
        ++recv_taken;
        return (int)wc.byte_len - 40;
    }

    /* Posts count receives in one verbs call. */
    void post_recvs(uint32_t count)
    {
        ibv_sge sges[kRecvSlots];
        ibv_recv_wr wrs[kRecvSlots], *bad;
        if (count == 0) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t slot  = recv_posted++ % kRecvSlots;
            sges[i]        = {(uintptr_t)(rbuf + (size_t)slot * kSlot), kSlot, mr->lkey};
            wrs[i]         = {};
            wrs[i].wr_id   = slot;
            wrs[i].sg_list = &sges[i];
            wrs[i].num_sge = 1;
            wrs[i].next    = i + 1 < count ? &wrs[i + 1] : nullptr;
        }
        if (ibv_post_recv(qp, wrs, &bad)) {
            die("post_recv");
        }
    }

    int recv_direct()
    {
        trv5_cqe64 *e;
        uint32_t n = rcv.ready(&e);
        if (n == 0) {
            return -1;
        }
        int len;
        if ((e->op_own & TRV5_CQE_FORMAT_MASK) == TRV5_CQE_FORMAT_COMPRESSED) {
            len = (int)unfold_group(n, e) - 40;
        } else {
            if ((e->op_own >> 4) != TRV5_CQE_RESP_SEND) {
                fprintf(stderr, "receive completion opcode %u syndrome %u\n", e->op_own >> 4,
                        e->syndrome);
                _exit(2);
            }
            len = (int)be32toh(e->byte_cnt) - 40;
            rcv.consume(1);
        }
        last_slot = rq_ci++ % kRecvSlots;
        ++recv_taken;
        return len;
    }

    /* Takes the first completion of a compressed group and rewrites the rest as
     * plain entries, so that recv() stays simple; returns the first byte count. */
    uint32_t unfold_group(uint32_t n, trv5_cqe64 *title)
    {
        std::vector<uint32_t> lens;
        for (uint32_t k = 0; k * 8 < n; ++k) {
            auto *mini = (trv5_mini_cqe8 *)rcv.entry(rcv.ci + (k == 0 ? 1 : 8 * k));
            for (uint32_t j = 0; j < 8 && k * 8 + j < n; ++j) {
                lens.push_back(be32toh(mini[j].byte_cnt));
            }
        }
        trv5_cqe64 t = *title;
        rcv.consume(1);
        /* Entries ci .. ci + n - 2 become plain completions of the next receives. */
        for (uint32_t j = 1; j < n; ++j) {
            trv5_cqe64 *e = rcv.entry(rcv.ci + j - 1);
            *e            = t;
            e->byte_cnt   = htobe32(lens[j]);
            e->op_own     = (uint8_t)(TRV5_CQE_RESP_SEND << 4) |
                        !!((rcv.ci + j - 1) & rcv.info.cqe_cnt);
        }
        return lens[0];
    }
};

/* ---- processes --------------------------------------------------------- */

/* Runs body(endpoint, is_first, fd) in two processes with a UD endpoint
 * each, of the driver asked for. */
template <typename Body>
std::string two_processes(int cpu_a, int cpu_b, bool direct, Body body, bool progress = false)
{
    return sd_bench::two_processes<Endpoint>(
        cpu_a, cpu_b,
        [direct, progress](Endpoint &ep, int index) {
            ep.progress = progress;
            ep.open(direct);
        },
        body);
}

/* Ping-pong: returns the mean one-way time in ns. */
std::string pingpong(Endpoint &ep, bool first, uint32_t warmup, uint32_t iters, double max_s)
{
    if (ep.side_qp != nullptr) {
        ep.side_exchange();
    }
    uint32_t total = warmup + iters;
    double t0      = 0;
    uint32_t done  = 0;
    for (uint32_t i = 0; i < total; ++i) {
        if (i == warmup) {
            t0 = now_s();
        }
        /* The first byte says whether another round follows. */
        bool last = i + 1 == total || (i >= warmup && now_s() - t0 > max_s);
        if (first) {
            ep.sbuf[0] = last;
            ep.send(8);
            while (ep.recv() < 0) {
                ;
            }
        } else {
            while (ep.recv() < 0) {
                ;
            }
            last       = ep.recv_data(ep.last_slot)[0] != 0;
            ep.sbuf[0] = 0;
            ep.send(8);
        }
        done = i + 1;
        if (last) {
            break;
        }
    }
    double t = now_s() - t0;
    char line[128];
    snprintf(line, sizeof(line), "%.1f", t / (done > warmup ? done - warmup : 1) / 2 * 1e9);
    return line;
}

/* Streaming of len-byte datagrams with credits from the receiver; returns
 * GB/s, or with rate messages per second. */
std::string stream(Endpoint &ep, bool first, uint32_t count, uint32_t len = 4096, bool rate = false)
{
    const uint32_t window = kRecvSlots - kCreditEvery;
    if (first) {
        uint32_t sent = 0, credits = window;
        double t0 = now_s();
        while (sent < count) {
            while (credits > 0 && sent < count) {
                ep.send(len);
                ++sent;
                --credits;
            }
            int r;
            while ((r = ep.recv()) < 0) {
                ;
            }
            credits += *(uint32_t *)ep.recv_data(ep.last_slot);
        }
        /* The final credit says everything arrived. */
        while (credits < window) {
            while (ep.recv() < 0) {
                ;
            }
            credits += *(uint32_t *)ep.recv_data(ep.last_slot);
        }
        double t = now_s() - t0;
        char line[64];
        if (rate) {
            snprintf(line, sizeof(line), "%.0f", (double)count / t);
        } else {
            snprintf(line, sizeof(line), "%.3f", (double)count * len / t / 1e9);
        }
        return line;
    }
    uint32_t got = 0, owed = 0;
    while (got < count) {
        int r = ep.recv();
        if (r < 0) {
            continue;
        }
        ++got;
        if (++owed == kCreditEvery || got == count) {
            memcpy(ep.sbuf, &owed, 4);
            ep.send(8);
            owed = 0;
        }
    }
    return "";
}

/* CPU time of every thread of this process in ns, from the scheduler's own
 * accounting (getrusage samples at ticks and misses short wake-ups). */
double process_cpu_ns()
{
    double total = 0;
    DIR *d       = opendir("/proc/self/task");
    if (d == nullptr) {
        return 0;
    }
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') {
            continue;
        }
        /* room for any directory entry name: a cut one would read another file */
        char path[sizeof("/proc/self/task//schedstat") + sizeof(e->d_name)];
        snprintf(path, sizeof(path), "/proc/self/task/%s/schedstat", e->d_name);
        FILE *f                = fopen(path, "r");
        unsigned long long run = 0;
        if (f != nullptr) {
            if (fscanf(f, "%llu", &run) == 1) {
                total += (double)run;
            }
            fclose(f);
        }
    }
    closedir(d);
    return total;
}

/* CPU share of a process that only has a device open (and maybe a direct QP). */
std::string idle_share(int cpu, bool direct, double secs)
{
    int res[2];
    if (pipe(res)) {
        die("pipe");
    }
    pid_t p = fork();
    if (p == 0) {
        pin(cpu);
        Endpoint ep;
        ep.open(direct);
        /* Let start-up work settle, then measure. */
        usleep(200000);
        double c0 = process_cpu_ns(), t0 = now_s();
        struct timespec ts = {(time_t)secs, (long)((secs - (time_t)secs) * 1e9)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            ;
        }
        double c1 = process_cpu_ns(), t = now_s() - t0;
        char line[64];
        snprintf(line, sizeof(line), "%.3f", (c1 - c0) / 1e9 / t * 100);
        xfer(res[1], line, strlen(line), true);
        ep.close();
        _exit(0);
    }
    close(res[1]);
    char buf[64] = "";
    ssize_t n    = read(res[0], buf, sizeof(buf) - 1);
    close(res[0]);
    int st = -1;
    waitpid(p, &st, 0);
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return n > 0 && ok ? std::string(buf, (size_t)n) : std::string();
}

pid_t busy_loop(int cpu)
{
    pid_t p = fork();
    if (p == 0) {
        pin(cpu);
        alarm(300);
        for (;;) {
            __asm__ volatile("" ::: "memory");
        }
    }
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    int a, b;
    std::vector<std::string> tests;
    if (!sd_bench::parse_args(argc, argv,
                              {"lat_verbs", "lat_direct", "bw_verbs", "bw_direct", "idle",
                               "idle_direct", "load_verbs", "load_direct"},
                              "sdbench-", &a, &b, &tests)) {
        return 2;
    }

    double lat[2]           = {0, 0};
    /* Engines on CPUs of their own are named in the figures. The device is
     * told, as in the library's run: an engine placed there spins while
     * traffic flows, where one merely moved would nap as on a shared CPU. */
    const char *engine_cpus = getenv("SD_BENCH_ENGINE_CPUS");
    const char *apart       = "";
    if (engine_cpus != nullptr && *engine_cpus != '\0') {
        setenv("QRV_SOFTDEV_ENGINE_CPUS", engine_cpus, 1);
        apart = "_engines_apart";
    }
    for (const std::string &t : tests) {
        bool direct          = t.find("direct") != std::string::npos;
        bool progress        = t == "lat_verbs_progress";
        std::string drv_name = std::string(direct     ? "direct"
                                           : progress ? "verbs_progress"
                                                      : "verbs");
        const char *drv      = drv_name.c_str();
        std::string r;
        if (t.rfind("lat_", 0) == 0) {
            r = two_processes(
                a, b, direct,
                [](Endpoint &ep, bool first, int) {
                    return pingpong(ep, first, 2000, 200000, 2.0);
                },
                progress);
            if (!r.empty() && !progress) {
                lat[direct] = atof(r.c_str());
            }
            sd_bench::report(std::string("ud_") + drv + "_one_way" + apart, r, "ns");
        } else if (t.rfind("bw_", 0) == 0) {
            r = two_processes(a, b, direct, [](Endpoint &ep, bool first, int) {
                return stream(ep, first, 200000);
            });
            sd_bench::report(std::string("ud_") + drv + "_4KiB_stream" + apart, r, "GB/s");
        } else if (t.rfind("rate_", 0) == 0) {
            r = two_processes(a, b, direct, [](Endpoint &ep, bool first, int) {
                return stream(ep, first, 1000000, 8, true);
            });
            sd_bench::report(std::string("ud_") + drv + "_8B_rate" + apart, r, "msg/s");
        } else if (t.rfind("idle", 0) == 0) {
            r = idle_share(a, direct, 3.0);
            sd_bench::report(direct ? "idle_direct_qp_cpu" : "idle_device_open_cpu", r, "%");
        } else if (t.rfind("load_", 0) == 0) {
            pid_t l1 = busy_loop(a), l2 = busy_loop(b);
            r = two_processes(a, b, direct, [](Endpoint &ep, bool first, int) {
                return pingpong(ep, first, 100, 20000, 3.0);
            });
            kill(l1, SIGKILL);
            kill(l2, SIGKILL);
            waitpid(l1, nullptr, 0);
            waitpid(l2, nullptr, 0);
            sd_bench::report(std::string("ud_") + drv + "_one_way_loaded" + apart, r, "ns");
            if (!r.empty() && lat[direct] > 0) {
                printf("ud_%s_load_slowdown%s %.2f x\n", drv, apart, atof(r.c_str()) / lat[direct]);
            }
        } else {
            fprintf(stderr, "unknown test '%s'\n", t.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
