/*
 * softdev RC queue pairs within one process: messages cut at the path MTU
 * and placed in order, completions in send-queue order, the atomics against
 * the CPU's own result, RNR parking and its retries, the errors the hardware
 * reports (remote access, length, retry exceeded on a blackhole or a link
 * down), flushes, a forced CQ overrun, on-demand keys that meet a bad
 * address, out-of-order placement of writes, and the engine left asleep for
 * what polled CQs take.
 */
#include "sd_test_util.h"

#include "common/scoped_env.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

using namespace sdtest;

namespace {

class SoftdevRc : public SoftdevFixture {
protected:
    scoped_env env;
    Exp x;

    void SetUp() override
    {
        /* Transport timeouts of tests: a hundredth of the hardware's. */
        env.set("QRV_SOFTDEV_TIME_SCALE", "0.01");
        extra_env();
        SoftdevFixture::SetUp();
    }
    virtual void extra_env() {}

    static ibv_qp_state state_of(ibv_qp *qp)
    {
        ibv_qp_attr a;
        ibv_qp_init_attr ia;
        ibv_query_qp(qp, &a, IBV_QP_STATE, &ia);
        return a.qp_state;
    }

    /* The next async event, or type -1 when none comes within a while. */
    ibv_async_event next_event(unsigned timeout_ms = 5000)
    {
        ibv_async_event ev = {};
        pollfd p           = {ctx->async_fd, POLLIN, 0};
        if (poll(&p, 1, (int)timeout_ms) != 1 || ibv_get_async_event(ctx, &ev) != 0) {
            ev.event_type = (ibv_event_type)-1;
        } else {
            ibv_ack_async_event(&ev);
        }
        return ev;
    }

    bool no_completion(ibv_cq *cq, unsigned ms)
    {
        ibv_wc wc;
        return !poll_one(cq, &wc, ms);
    }

    int post_nop(ibv_qp *qp, uint64_t wr_id)
    {
        ibv_exp_send_wr wr = {}, *bad;
        wr.wr_id           = wr_id;
        wr.exp_opcode      = IBV_EXP_WR_NOP;
        wr.exp_send_flags  = IBV_EXP_SEND_SIGNALED;
        return x.post_send(qp, &wr, &bad);
    }
};

/*
 * One of each request through a path MTU of 1 KiB, with one read or atomic in
 * flight at a time: data lands where it belongs, the receiver sees its
 * messages in order with their sizes and immediates, and the sender's
 * completions (only the signalled ones, a NOP after everything before it)
 * come in send-queue order.
 */
TEST_F(SoftdevRc, MessagesArePlacedInOrderAndCompleteInSendQueueOrder)
{
    RcAttrs a;
    a.rd_atomic = 1;
    auto [s, r] = make_rc_pair(a);
    static uint8_t src[16384], dst[16384], win[8192], rd[8192];
    for (size_t i = 0; i < sizeof(src); ++i) {
        src[i] = (uint8_t)(i * 13 + 1);
    }
    for (size_t i = 0; i < sizeof(win); ++i) {
        win[i] = (uint8_t)(i * 7 + 3);
    }
    ibv_mr *smr = reg(src, sizeof(src)), *dmr = reg(dst, sizeof(dst)), *rdmr = reg(rd, sizeof(rd));
    ibv_mr *wmr = reg_remote(win, sizeof(win));
    /* Receives of two scatter entries; the first fits a 5000-byte send exactly. */
    for (int i = 0; i < 3; ++i) {
        ibv_sge sge[2] = {{(uintptr_t)dst + 5000 * i, 1000, dmr->lkey},
                          {(uintptr_t)dst + 5000 * i + 1000, 4000, dmr->lkey}};
        ibv_recv_wr wr = {}, *bad;
        wr.wr_id       = 100 + i;
        wr.sg_list     = sge;
        wr.num_sge     = 2;
        ASSERT_EQ(ibv_post_recv(r->qp, &wr, &bad), 0);
    }
    const uint32_t imm = htonl(0xfeedbeef);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, src, 5000, smr->lkey, 0, 0, 1), 0);
    ibv_sge none  = {};
    ibv_send_wr w = {}, *bad;
    w.wr_id       = 2;
    w.sg_list     = &none;
    w.opcode      = IBV_WR_SEND_WITH_IMM;
    w.imm_data    = imm;
    ASSERT_EQ(ibv_post_send(s->qp, &w, &bad), 0); /* unsignalled */
    ASSERT_EQ(rc_post(s->qp, IBV_WR_RDMA_WRITE, src, 3000, smr->lkey, (uintptr_t)win + 100,
                      wmr->rkey, 3, 0),
              0);
    w.wr_id               = 4;
    ibv_sge sg            = {(uintptr_t)src, 100, smr->lkey};
    w.sg_list             = &sg;
    w.num_sge             = 1;
    w.opcode              = IBV_WR_RDMA_WRITE_WITH_IMM;
    w.send_flags          = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
    w.wr.rdma.remote_addr = (uintptr_t)win + 5000;
    w.wr.rdma.rkey        = wmr->rkey;
    ASSERT_EQ(ibv_post_send(s->qp, &w, &bad), 0);
    /* Reads see the writes before them (the responder keeps order). */
    ASSERT_EQ(rc_post(s->qp, IBV_WR_RDMA_READ, rd, 6000, rdmr->lkey, (uintptr_t)win, wmr->rkey, 5),
              0);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_RDMA_READ, rd + 6000, 100, rdmr->lkey, (uintptr_t)win + 5000,
                      wmr->rkey, 6, IBV_SEND_SIGNALED | IBV_SEND_FENCE),
              0);
    ASSERT_EQ(post_nop(s->qp, 7), 0);

    struct Want {
        uint64_t wr_id;
        int opcode;
    };
    const Want sends[] = {{1, IBV_WC_SEND},
                          {4, IBV_WC_RDMA_WRITE},
                          {5, IBV_WC_RDMA_READ},
                          {6, IBV_WC_RDMA_READ},
                          {7, IBV_WC_SEND}};
    for (const Want &want : sends) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(s->cq, &wc)) << "send " << want.wr_id;
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(wc.wr_id, want.wr_id);
        EXPECT_EQ(wc.opcode, want.opcode);
        EXPECT_EQ(wc.qp_num, s->qp->qp_num);
    }
    struct WantRecv {
        uint64_t wr_id;
        int opcode;
        uint32_t len;
        bool imm;
    };
    const WantRecv recvs[] = {{100, IBV_WC_RECV, 5000, false},
                              {101, IBV_WC_RECV, 0, true},
                              {102, IBV_WC_RECV_RDMA_WITH_IMM, 100, true}};
    for (const WantRecv &want : recvs) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(r->cq, &wc)) << "receive " << want.wr_id;
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(wc.wr_id, want.wr_id);
        EXPECT_EQ(wc.opcode, want.opcode);
        EXPECT_EQ(wc.byte_len, want.len);
        EXPECT_EQ(wc.qp_num, r->qp->qp_num);
        EXPECT_EQ(wc.src_qp, s->qp->qp_num);
        EXPECT_EQ(!!(wc.wc_flags & IBV_WC_WITH_IMM), want.imm);
        if (want.imm) {
            EXPECT_EQ(wc.imm_data, imm);
        }
    }
    EXPECT_EQ(memcmp(dst, src, 1000), 0);
    EXPECT_EQ(memcmp(dst + 1000, src + 1000, 4000), 0);
    EXPECT_EQ(memcmp(win + 100, src, 3000), 0);
    EXPECT_EQ(memcmp(win + 5000, src, 100), 0);
    EXPECT_EQ(memcmp(rd, win, 6000), 0);
    EXPECT_EQ(memcmp(rd + 6000, src, 100), 0);
    EXPECT_TRUE(no_completion(s->cq, 10));
    EXPECT_TRUE(no_completion(r->cq, 10));
}

/* ---- atomics ---------------------------------------------------------------- */

struct AtomicCase {
    const char *name;
    int opcode; /* ibv_exp_wr_opcode */
    unsigned size;
    uint64_t initial;
    uint64_t compare_add, swap;
    uint64_t compare_mask, swap_mask; /* masked CAS; masked FA: swap_mask is the field boundary */
    bool be_reply;
    bool misaligned;
};

[[maybe_unused]] void PrintTo(const AtomicCase &c, std::ostream *os)
{
    *os << c.name;
}

/* What the CPU makes of the same operation: its own atomic instructions for
 * the plain forms, field by field for the masked ones. */
uint64_t cpu_atomic(const AtomicCase &c, uint64_t *word)
{
    uint64_t width = c.size == 8 ? ~0ull : 0xffffffffull;
    uint64_t old   = *word & width;
    switch (c.opcode) {
    case IBV_EXP_WR_ATOMIC_FETCH_AND_ADD:
        return __atomic_fetch_add(word, c.compare_add, __ATOMIC_SEQ_CST);
    case IBV_EXP_WR_ATOMIC_CMP_AND_SWP: {
        uint64_t expected = c.compare_add;
        __atomic_compare_exchange_n(word, &expected, c.swap, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        return expected;
    }
    case IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP: {
        bool equal = true;
        for (unsigned b = 0; b < c.size * 8; ++b) {
            if ((c.compare_mask >> b & 1) && ((old ^ c.compare_add) >> b & 1)) {
                equal = false;
            }
        }
        uint64_t next = old;
        if (equal) {
            for (unsigned b = 0; b < c.size * 8; ++b) {
                if (c.swap_mask >> b & 1) {
                    next = (next & ~(1ull << b)) | (c.swap & (1ull << b));
                }
            }
        }
        *word = (*word & ~width) | next;
        return old;
    }
    default: {
        /* Fields end at the boundary bits (and at the top); no carry leaves a field. */
        uint64_t next = 0;
        unsigned lo = 0, bits = c.size * 8;
        for (unsigned b = 0; b < bits; ++b) {
            if (!((c.swap_mask >> b) & 1) && b != bits - 1) {
                continue;
            }
            uint64_t m = (b - lo == 63 ? ~0ull : ((2ull << (b - lo)) - 1)) << lo;
            next |= ((old & m) + (c.compare_add & m)) & m;
            lo = b + 1;
        }
        *word = (*word & ~width) | next;
        return old;
    }
    }
}

class SoftdevRcAtomic : public SoftdevRc, public ::testing::WithParamInterface<AtomicCase> {
protected:
    void extra_env() override
    {
        if (GetParam().be_reply) {
            env.set("QRV_SOFTDEV_CAPS", "+reply_be");
        }
    }
};

/* Every width, mask, byte order and the wrap of the value, against the CPU;
 * a misaligned target is an invalid request and changes nothing. */
TEST_P(SoftdevRcAtomic, ResultMatchesTheCpu)
{
    const AtomicCase &c = GetParam();
    ibv_cq *cq          = ibv_create_cq(ctx, 64, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    ibv_qp *qp[2];
    for (int i = 0; i < 2; ++i) {
        ibv_exp_qp_init_attr ia = {};
        ia.send_cq = ia.recv_cq = cq;
        ia.qp_type              = IBV_QPT_RC;
        ia.cap.max_send_wr = ia.cap.max_recv_wr = 8;
        ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
        ia.pd                                     = pd;
        ia.max_atomic_arg                         = 8;
        ia.exp_create_flags = c.be_reply ? IBV_EXP_QP_CREATE_ATOMIC_BE_REPLY : 0;
        ia.comp_mask        = IBV_EXP_QP_INIT_ATTR_PD | IBV_EXP_QP_INIT_ATTR_ATOMICS_ARG |
                       IBV_EXP_QP_INIT_ATTR_CREATE_FLAGS;
        qp[i] = x.create_qp(ctx, &ia);
        ASSERT_NE(qp[i], nullptr);
        qps.push_back(UdQp{i == 0 ? cq : nullptr, qp[i], nullptr});
    }
    ASSERT_EQ(rc_connect(qp[0], qp[1]->qp_num, lid), 0);
    ASSERT_EQ(rc_connect(qp[1], qp[0]->qp_num, lid), 0);

    alignas(16) static uint64_t target[4];
    alignas(16) static uint8_t result[16];
    ibv_mr *tmr = reg_remote(target, sizeof(target)), *rmr = reg(result, sizeof(result));
    /* A 4-byte word sits at offset 4, so only 4-byte alignment holds. */
    uint8_t *word = (uint8_t *)target + (c.size == 4 ? 4 : 8) + (c.misaligned ? 2 : 0);
    target[0] = target[1] = target[2] = target[3] = 0x5555555555555555ull;
    memcpy(word, &c.initial, c.size);
    memset(result, 0xee, sizeof(result));

    ibv_sge sge        = {(uintptr_t)result, c.size, rmr->lkey};
    ibv_exp_send_wr wr = {}, *bad;
    wr.wr_id           = 1;
    wr.sg_list         = &sge;
    wr.num_sge         = 1;
    wr.exp_opcode      = (ibv_exp_wr_opcode)c.opcode;
    wr.exp_send_flags  = IBV_EXP_SEND_SIGNALED;
    if (c.opcode == IBV_EXP_WR_ATOMIC_FETCH_AND_ADD || c.opcode == IBV_EXP_WR_ATOMIC_CMP_AND_SWP) {
        wr.wr.atomic.remote_addr = (uintptr_t)word;
        wr.wr.atomic.rkey        = tmr->rkey;
        wr.wr.atomic.compare_add = c.compare_add;
        wr.wr.atomic.swap        = c.swap;
    } else {
        auto &m = wr.ext_op.masked_atomics;
        wr.exp_send_flags |= IBV_EXP_SEND_EXT_ATOMIC_INLINE;
        m.log_arg_sz  = c.size == 8 ? 3 : 2;
        m.remote_addr = (uintptr_t)word;
        m.rkey        = tmr->rkey;
        if (c.opcode == IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP) {
            m.wr_data.cmp_swap.compare_val  = c.compare_add;
            m.wr_data.cmp_swap.compare_mask = c.compare_mask;
            m.wr_data.cmp_swap.swap_val     = c.swap;
            m.wr_data.cmp_swap.swap_mask    = c.swap_mask;
        } else {
            m.wr_data.fetch_add.add_val        = c.compare_add;
            m.wr_data.fetch_add.field_boundary = c.swap_mask;
        }
    }
    ASSERT_EQ(x.post_send(qp[0], &wr, &bad), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(cq, &wc));
    if (c.misaligned) {
        EXPECT_EQ(wc.status, IBV_WC_REM_INV_REQ_ERR) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(memcmp(word, &c.initial, c.size), 0);
        EXPECT_EQ(state_of(qp[1]), IBV_QPS_ERR) << "the responder reports the invalid request";
        EXPECT_EQ(next_event().event_type, IBV_EVENT_QP_REQ_ERR);
        return;
    }
    ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);

    uint64_t cpu_word = 0x5555555555555555ull;
    memcpy(&cpu_word, &c.initial, c.size);
    uint64_t before = cpu_atomic(c, &cpu_word);
    EXPECT_EQ(memcmp(word, &cpu_word, c.size), 0) << "target";
    /* The neighbours of the word are untouched. */
    for (uint8_t *b = (uint8_t *)target; b < (uint8_t *)(target + 4); ++b) {
        if (b < word || b >= word + c.size) {
            ASSERT_EQ(*b, 0x55) << "byte " << (b - (uint8_t *)target);
        }
    }
    uint64_t got = 0;
    if (c.size == 8) {
        memcpy(&got, result, 8);
        if (c.be_reply) {
            got = __builtin_bswap64(got);
        }
    } else {
        uint32_t v;
        memcpy(&v, result, 4);
        got = c.be_reply ? __builtin_bswap32(v) : v;
    }
    EXPECT_EQ(got, before & (c.size == 8 ? ~0ull : 0xffffffffull)) << "value fetched";
    EXPECT_EQ(result[c.size], 0xee) << "nothing beyond the operand";
}

constexpr int FA = IBV_EXP_WR_ATOMIC_FETCH_AND_ADD, CS = IBV_EXP_WR_ATOMIC_CMP_AND_SWP,
              MFA = IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD,
              MCS = IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP;
INSTANTIATE_TEST_SUITE_P(
    Table, SoftdevRcAtomic,
    ::testing::Values(
        AtomicCase{"fetch_add", FA, 8, 40, 2, 0, 0, 0, false, false},
        AtomicCase{"fetch_add_wraps", FA, 8, ~0ull, 3, 0, 0, 0, false, false},
        AtomicCase{"cmp_swap_equal", CS, 8, 7, 7, 99, 0, 0, false, false},
        AtomicCase{"cmp_swap_differs", CS, 8, 8, 7, 99, 0, 0, false, false},
        AtomicCase{"fetch_add_big_endian", FA, 8, 0x0102030405060708ull, 1, 0, 0, 0, true, false},
        /* The library's use: one field as wide as the operand. */
        AtomicCase{"masked_add_32_wraps", MFA, 4, 0xffffffffull, 2, 0, 0, 1ull << 31, false, false},
        AtomicCase{"masked_add_64", MFA, 8, 100, 23, 0, 0, 1ull << 63, false, false},
        AtomicCase{"masked_add_fields", MFA, 8, 0x00ff00ff00ff00ffull, 0x0001000100010001ull, 0, 0,
                   0x8000800080008000ull, false, false},
        AtomicCase{"masked_add_32_big_endian", MFA, 4, 0x11223344, 0x10, 0, 0, 1ull << 31, true,
                   false},
        AtomicCase{"masked_swap_32", MCS, 4, 0xaabbccdd, 0, 0x12345678, 0, 0xffffffff, false,
                   false},
        AtomicCase{"masked_cas_fields_equal", MCS, 8, 0x1111222233334444ull, 0x1111000000000000ull,
                   0x9999888877776666ull, 0xffff000000000000ull, 0x00000000ffff0000ull, false,
                   false},
        AtomicCase{"masked_cas_fields_differ", MCS, 8, 0x1111222233334444ull, 0x2222000000000000ull,
                   0x9999888877776666ull, 0xffff000000000000ull, 0x00000000ffff0000ull, false,
                   false},
        AtomicCase{"masked_cas_64_big_endian", MCS, 8, 5, 5, 6, ~0ull, ~0ull, true, false},
        AtomicCase{"misaligned_64", FA, 8, 1, 1, 0, 0, 0, false, true},
        AtomicCase{"misaligned_32", MFA, 4, 1, 1, 0, 0, 1ull << 31, false, true}),
    [](const ::testing::TestParamInfo<AtomicCase> &i) { return std::string(i.param.name); });

/* ---- RNR ------------------------------------------------------------------------ */

/* A send that finds no receive waits (with the one behind it) until one is
 * posted, then both arrive in order. */
TEST_F(SoftdevRc, RnrParksUntilALateReceive)
{
    auto [s, r] = make_rc_pair();
    static char src[8192], dst[8192];
    memset(src, 'a', 3000);
    memset(src + 3000, 'b', 10);
    ibv_mr *smr = reg(src, sizeof(src)), *dmr = reg(dst, sizeof(dst));
    long before = ctl("count rnr_nak");
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, src, 3000, smr->lkey, 0, 0, 1), 0);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, src + 3000, 10, smr->lkey, 0, 0, 2), 0);
    EXPECT_TRUE(no_completion(s->cq, 50)) << "nothing completes without a receive";
    EXPECT_TRUE(no_completion(r->cq, 1));
    EXPECT_GT(ctl("count rnr_nak"), before);
    ASSERT_EQ(post_recv(r->qp, dmr, dst, 4096, 11), 0);
    ASSERT_EQ(post_recv(r->qp, dmr, dst + 4096, 4096, 12), 0);
    for (uint64_t id : {11, 12}) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(r->cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
        EXPECT_EQ(wc.wr_id, id);
        EXPECT_EQ(wc.byte_len, id == 11 ? 3000u : 10u);
    }
    for (uint64_t id : {1, 2}) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(s->cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
        EXPECT_EQ(wc.wr_id, id);
    }
    EXPECT_EQ(memcmp(dst, src, 3000), 0);
    EXPECT_EQ(memcmp(dst + 4096, src + 3000, 10), 0);
}

/*
 * A receiver that polls its CQ but keeps it armed for solicited completions
 * only: the engine is woken only for the solicited send.
 */
TEST_F(SoftdevRc, SolicitedOnlyArmWakesTheEngineOnlyForSolicitedSends)
{
    make_nonblocking_channel();
    ASSERT_FALSE(HasFatalFailure());
    UdQp &r_send = qps.emplace_back();
    r_send.cq    = ibv_create_cq(ctx, 64, nullptr, nullptr, 0);
    UdQp &r      = qps.emplace_back();
    r.cq         = ibv_create_cq(ctx, 64, nullptr, channel, 0);
    ASSERT_TRUE(r_send.cq && r.cq);
    ibv_qp_init_attr ia = {};
    ia.send_cq          = r_send.cq;
    ia.recv_cq          = r.cq;
    ia.qp_type          = IBV_QPT_RC;
    ia.cap.max_send_wr = ia.cap.max_recv_wr = 16;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    r.qp                                      = ibv_create_qp(pd, &ia);
    ASSERT_NE(r.qp, nullptr);
    UdQp &s = make_rc();
    ASSERT_EQ(rc_connect(s.qp, r.qp->qp_num, lid), 0);
    ASSERT_EQ(rc_connect(r.qp, s.qp->qp_num, lid), 0);
    static char src[64], dst[16][64];
    ibv_mr *smr = reg(src, sizeof(src)), *dmr = reg(dst, sizeof(dst));

    SolicitedOnlyPair pair;
    pair.send_cq   = s.cq;
    pair.recv_cq   = r.cq;
    pair.post_recv = [&](int i) { return post_recv(r.qp, dmr, dst[i], 64, 100 + i); };
    pair.send      = [&](int i, bool solicited) {
        return rc_post(s.qp, IBV_WR_SEND, src, 16, smr->lkey, 0, 0, i,
                            IBV_SEND_SIGNALED | (solicited ? (int)IBV_SEND_SOLICITED : 0));
    };
    pair.check_recv = [](const ibv_wc &wc, int i) {
        EXPECT_EQ(wc.wr_id, 100u + i);
        EXPECT_FALSE(wc.wc_flags & IBV_WC_WITH_IMM);
    };
    check_solicited_only_arm(pair);
}

class SoftdevRcRnr : public SoftdevRc, public ::testing::WithParamInterface<int> {};

/* rnr_retry periods without a receive end in RNR_RETRY_EXC_ERR at the sender,
 * whose later entries flush; the receiver carries on. */
TEST_P(SoftdevRcRnr, RetriesRunOut)
{
    RcAttrs a;
    a.rnr_retry     = (uint8_t)GetParam();
    a.min_rnr_timer = 1;
    auto [s, r]     = make_rc_pair(a);
    static char buf[64];
    ibv_mr *mr = reg(buf, sizeof(buf));
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 1), 0);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 2), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(s->cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_RNR_RETRY_EXC_ERR) << ibv_wc_status_str(wc.status);
    EXPECT_EQ(wc.wr_id, 1u);
    ASSERT_TRUE(poll_one(s->cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
    EXPECT_EQ(wc.wr_id, 2u);
    EXPECT_EQ(state_of(s->qp), IBV_QPS_ERR);
    EXPECT_EQ(state_of(r->qp), IBV_QPS_RTS);
    /* A receive posted now finds nothing left of the message. */
    ASSERT_EQ(post_recv(r->qp, mr, buf, 64, 9), 0);
    EXPECT_TRUE(no_completion(r->cq, 20));
}

INSTANTIATE_TEST_SUITE_P(Counts, SoftdevRcRnr, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return "rnr_retry_" + std::to_string(i.param);
                         });

/* Waits until the RNR NAK counter reaches n; false after a generous while. */
static bool wait_rnr_naks(long n)
{
    uint64_t end = now_ms() + 30000;
    while (ctl("count rnr_nak") < n) {
        if (now_ms() >= end) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

struct RnrWaitCase {
    const char *name;
    bool srq;    /* the responder takes its receives from an SRQ */
    bool queued; /* every send is posted at once: each receive lets one go */
};

class SoftdevRcRnrWaits : public SoftdevRc, public ::testing::WithParamInterface<RnrWaitCase> {};

/*
 * The requester's RNR retries are counted per wait, not per queue pair:
 * kRnrRetry waits on one connection, each seeing one expiry of the RNR timer
 * (a second NAK) before its receive comes, add up to the rnr_retry limit,
 * yet every message arrives. A wait ends with the parked queue drained, or
 * (queued) with the message behind the one received parked anew. The timer's
 * period is long so that the receive, posted once the expiry is seen, comes
 * well before the limit on a loaded machine.
 */
TEST_P(SoftdevRcRnrWaits, RetriesStartAfreshForEachWait)
{
    constexpr int kRnrRetry = 6;
    const RnrWaitCase &c    = GetParam();
    RcAttrs a;
    a.rnr_retry     = kRnrRetry;
    a.min_rnr_timer = 30; /* 327.68 ms */
    auto [s, r]     = make_rc_pair(a, c.srq ? 16 : 0);
    static char src[kRnrRetry][64], dst[kRnrRetry][64];
    ibv_mr *smr = reg(src, sizeof(src)), *dmr = reg(dst, sizeof(dst));
    ibv_qp *sqp = s->qp; /* a lambda may not capture a structured binding */
    auto send   = [&](int i) {
        memset(src[i], 'a' + i, 64);
        return rc_post(sqp, IBV_WR_SEND, src[i], 64, smr->lkey, 0, 0, i);
    };
    long naks = ctl("count rnr_nak");
    for (int i = 0; c.queued && i < kRnrRetry; ++i) {
        ASSERT_EQ(send(i), 0);
    }
    for (int i = 0; i < kRnrRetry; ++i) {
        SCOPED_TRACE("wait " + std::to_string(i));
        if (!c.queued) {
            ASSERT_EQ(send(i), 0);
        }
        /* The first wait, and every one not queued, starts with a send parked:
         * one NAK, then one more for the expiry. */
        long want = naks + (i == 0 || !c.queued ? 2 : 1);
        ASSERT_TRUE(wait_rnr_naks(want)) << "no retry of the parked send was seen";
        ASSERT_EQ(c.srq ? post_srq_recv(r->srq, dmr, dst[i], 64, 100 + i)
                        : post_recv(r->qp, dmr, dst[i], 64, 100 + i),
                  0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(s->cq, &wc));
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(wc.wr_id, (uint64_t)i);
        ASSERT_TRUE(poll_one(r->cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(wc.wr_id, 100u + i);
        EXPECT_EQ(memcmp(dst[i], src[i], 64), 0);
        naks = ctl("count rnr_nak");
    }
    EXPECT_EQ(state_of(s->qp), IBV_QPS_RTS);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftdevRcRnrWaits,
                         ::testing::Values(RnrWaitCase{"drained_rq", false, false},
                                           RnrWaitCase{"drained_srq", true, false},
                                           RnrWaitCase{"queued_rq", false, true},
                                           RnrWaitCase{"queued_srq", true, true}),
                         [](const ::testing::TestParamInfo<RnrWaitCase> &i) {
                             return std::string(i.param.name);
                         });

/* ---- remote errors ---------------------------------------------------------------- */

struct RemoteErrorCase {
    const char *name;
    ibv_wr_opcode op;
    int mr_access;  /* of the target registration */
    int qp_access;  /* of the responder QP */
    int64_t offset; /* of the remote address from the region */
    uint32_t len;
    bool bad_key;
    ibv_wc_status requester;
    int responder_event;          /* -1: none */
    ibv_wc_status responder_recv; /* of a receive the message took (SEND) */
};

[[maybe_unused]] void PrintTo(const RemoteErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftdevRcRemoteError : public SoftdevRc,
                             public ::testing::WithParamInterface<RemoteErrorCase> {};

/* What the requester, the responder QP and its receive see, as on hardware;
 * the requester's later entries flush. */
TEST_P(SoftdevRcRemoteError, IsReportedAsTheHardwareReportsIt)
{
    const RemoteErrorCase &c = GetParam();
    RcAttrs a;
    UdQp &s = make_rc(), &r = make_rc();
    ASSERT_EQ(rc_connect(s.qp, r.qp->qp_num, lid, a), 0);
    a.access = c.qp_access;
    ASSERT_EQ(rc_connect(r.qp, s.qp->qp_num, lid, a), 0);
    static char src[8192], win[4096], dst[256];
    ibv_mr *smr = reg(src, sizeof(src)), *dmr = reg(dst, sizeof(dst));
    ibv_mr *wmr = ibv_reg_mr(pd, win, sizeof(win), c.mr_access);
    ASSERT_NE(wmr, nullptr);
    mrs.push_back(wmr);
    ASSERT_EQ(post_recv(r.qp, dmr, dst, sizeof(dst), 50), 0);
    ASSERT_EQ(post_recv(r.qp, dmr, dst, sizeof(dst), 51), 0);
    ASSERT_EQ(rc_post(s.qp, c.op, src, c.len, smr->lkey, (uintptr_t)win + c.offset,
                      c.bad_key ? wmr->rkey + 0x100 : wmr->rkey, 1),
              0);
    ASSERT_EQ(rc_post(s.qp, IBV_WR_SEND, src, 8, smr->lkey, 0, 0, 2), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(s.cq, &wc));
    EXPECT_EQ(wc.wr_id, 1u);
    EXPECT_EQ(wc.status, c.requester) << ibv_wc_status_str(wc.status);
    ASSERT_TRUE(poll_one(s.cq, &wc));
    EXPECT_EQ(wc.wr_id, 2u);
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
    EXPECT_EQ(state_of(s.qp), IBV_QPS_ERR);
    EXPECT_EQ(state_of(r.qp), IBV_QPS_ERR);
    if (c.responder_event >= 0) {
        ibv_async_event ev = next_event();
        EXPECT_EQ(ev.event_type, c.responder_event);
        EXPECT_EQ(ev.element.qp, r.qp);
    }
    /* The responder's receives: the one the message took, then the flushed one. */
    ASSERT_TRUE(poll_one(r.cq, &wc));
    EXPECT_EQ(wc.wr_id, 50u);
    EXPECT_EQ(wc.status, c.responder_recv) << ibv_wc_status_str(wc.status);
    ASSERT_TRUE(poll_one(r.cq, &wc));
    EXPECT_EQ(wc.wr_id, 51u);
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
}

constexpr int kAll = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                     IBV_ACCESS_REMOTE_ATOMIC;
INSTANTIATE_TEST_SUITE_P(
    Table, SoftdevRcRemoteError,
    ::testing::Values(
        RemoteErrorCase{"write_bad_rkey", IBV_WR_RDMA_WRITE, kAll, kAll, 0, 64, true,
                        IBV_WC_REM_ACCESS_ERR, IBV_EVENT_QP_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR},
        RemoteErrorCase{"write_past_the_region", IBV_WR_RDMA_WRITE, kAll, kAll, 4000, 200, false,
                        IBV_WC_REM_ACCESS_ERR, IBV_EVENT_QP_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR},
        RemoteErrorCase{"read_before_the_region", IBV_WR_RDMA_READ, kAll, kAll, -8, 64, false,
                        IBV_WC_REM_ACCESS_ERR, IBV_EVENT_QP_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR},
        RemoteErrorCase{"read_without_the_right", IBV_WR_RDMA_READ, IBV_ACCESS_LOCAL_WRITE, kAll, 0,
                        64, false, IBV_WC_REM_ACCESS_ERR, IBV_EVENT_QP_ACCESS_ERR,
                        IBV_WC_WR_FLUSH_ERR},
        RemoteErrorCase{"write_to_a_qp_without_the_right", IBV_WR_RDMA_WRITE, kAll,
                        IBV_ACCESS_LOCAL_WRITE, 0, 64, false, IBV_WC_REM_ACCESS_ERR,
                        IBV_EVENT_QP_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR},
        /* Longer than the receive: the responder's receive reports it. */
        RemoteErrorCase{"send_too_long", IBV_WR_SEND, kAll, kAll, 0, 5000, false,
                        IBV_WC_REM_INV_REQ_ERR, -1, IBV_WC_LOC_LEN_ERR}),
    [](const ::testing::TestParamInfo<RemoteErrorCase> &i) { return std::string(i.param.name); });

/* ---- retry exceeded --------------------------------------------------------------- */

/* Packets that go nowhere: RETRY_EXC_ERR after timeout x (retry + 1) (scaled),
 * then the flush; a blackhole and a link down alike. */
TEST_F(SoftdevRc, RetryExceededOnABlackholeAndALinkDown)
{
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link down" : "blackhole");
        RcAttrs a;
        a.timeout   = 14; /* 67 ms x 8 tries x 0.01 = 5.4 ms */
        auto [s, r] = make_rc_pair(a);
        static char buf[64];
        ibv_mr *mr = reg(buf, sizeof(buf));
        ASSERT_EQ(post_recv(r->qp, mr, buf, 64, 1), 0);
        long rule = -1;
        if (link) {
            ASSERT_EQ(ctl("link down 1"), 1);
            ibv_port_attr pa;
            ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
            EXPECT_EQ(pa.state, IBV_PORT_DOWN);
            EXPECT_EQ(next_event().event_type, IBV_EVENT_PORT_ERR);
        } else {
            rule = ctl(("inject blackhole:dqpn=" + std::to_string(r->qp->qp_num)).c_str());
            ASSERT_GE(rule, 0);
        }
        uint64_t t0 = now_ms();
        ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 10), 0);
        ASSERT_EQ(rc_post(s->qp, IBV_WR_RDMA_WRITE, buf, 8, mr->lkey, 0, 0, 11, 0), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(s->cq, &wc));
        EXPECT_GE(now_ms() - t0, 5u) << "not before the scaled timeout";
        EXPECT_EQ(wc.status, IBV_WC_RETRY_EXC_ERR) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(wc.wr_id, 10u);
        ASSERT_TRUE(poll_one(s->cq, &wc)) << "the last entry flushes, signalled or not";
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
        EXPECT_EQ(wc.wr_id, 11u);
        EXPECT_TRUE(no_completion(r->cq, 5)) << "nothing reached the receiver";
        if (link) {
            ASSERT_EQ(ctl("link up 1"), 1);
            EXPECT_EQ(next_event().event_type, IBV_EVENT_PORT_ACTIVE);
        } else {
            EXPECT_GE(ctl(("hits " + std::to_string(rule)).c_str()), 1);
            ctl("inject clear");
        }
    }
}

/* One lost message and two behind it: the responder refuses those as out of
 * sequence, and the lost one, not a later one, fails with retry exceeded. */
TEST_F(SoftdevRc, MessagesAfterALostOneAreRefused)
{
    auto [s, r] = make_rc_pair();
    static char buf[64], dst[3][64];
    ibv_mr *mr = reg(buf, sizeof(buf)), *dmr = reg(dst, sizeof(dst));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(post_recv(r->qp, dmr, dst[i], 64, 100 + i), 0);
    }
    long rule = ctl(
        ("inject blackhole:dqpn=" + std::to_string(r->qp->qp_num) + ",first=1").c_str());
    ASSERT_GE(rule, 0);
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, id), 0);
    }
    ibv_wc wc;
    ASSERT_TRUE(poll_one(s->cq, &wc));
    EXPECT_EQ(wc.wr_id, 1u);
    EXPECT_EQ(wc.status, IBV_WC_RETRY_EXC_ERR) << ibv_wc_status_str(wc.status);
    for (uint64_t id = 2; id <= 3; ++id) {
        ASSERT_TRUE(poll_one(s->cq, &wc));
        EXPECT_EQ(wc.wr_id, id);
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR) << ibv_wc_status_str(wc.status);
    }
    EXPECT_TRUE(no_completion(r->cq, 5)) << "a message after the lost one was taken";
    EXPECT_EQ(ctl(("hits " + std::to_string(rule)).c_str()), 1);
    ctl("inject clear");
}

/* ---- flushes and overruns ------------------------------------------------------------ */

/* A QP moved to error flushes what is in flight too: receives all, sends
 * those that asked for a completion and the last. */
TEST_F(SoftdevRc, ErrorFlushesEntriesInFlight)
{
    auto [s, r] = make_rc_pair();
    static char buf[64];
    ibv_mr *mr = reg(buf, sizeof(buf));
    /* No receive at the peer: the sends stay in flight (parked there). */
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 1), 0);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 2, 0), 0);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 3, 0), 0);
    ASSERT_EQ(post_recv(s->qp, mr, buf, 64, 4), 0);
    EXPECT_TRUE(no_completion(s->cq, 20));
    ibv_qp_attr a = {};
    a.qp_state    = IBV_QPS_ERR;
    ASSERT_EQ(ibv_modify_qp(s->qp, &a, IBV_QP_STATE), 0);
    std::vector<uint64_t> ids;
    ibv_wc wc;
    while (poll_one(s->cq, &wc, 200)) {
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
        ids.push_back(wc.wr_id);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{4, 1, 3}));
    /* The peer never sees the sends given up, receive or not. */
    ASSERT_EQ(post_recv(r->qp, mr, buf, 64, 5), 0);
    EXPECT_TRUE(no_completion(r->cq, 20));
}

/* An injected overrun: CQ_ERR for the CQ, QP_FATAL for its queue pairs. */
TEST_F(SoftdevRc, ForcedOverrunErrsTheQueuePairsWithFatalEvents)
{
    auto [s, r] = make_rc_pair();
    static char buf[64];
    ibv_mr *mr = reg(buf, sizeof(buf));
    ASSERT_EQ(post_recv(r->qp, mr, buf, 64, 1), 0);
    ASSERT_EQ(ctl(("overrun " + std::to_string(r->cq->handle)).c_str()), 1);
    ASSERT_EQ(rc_post(s->qp, IBV_WR_SEND, buf, 8, mr->lkey, 0, 0, 1), 0);
    ibv_async_event ev = next_event();
    EXPECT_EQ(ev.event_type, IBV_EVENT_CQ_ERR);
    EXPECT_EQ(ev.element.cq, r->cq);
    ev = next_event();
    EXPECT_EQ(ev.event_type, IBV_EVENT_QP_FATAL);
    EXPECT_EQ(ev.element.qp, r->qp);
    EXPECT_EQ(state_of(r->qp), IBV_QPS_ERR);
}

/* ---- memory ------------------------------------------------------------------------------ */

/* Through the implicit key of the whole address space, an address that cannot
 * be reached fails the request (remote: access error; local: protection
 * error) and the engine goes on; a good one works. */
TEST_F(SoftdevRc, ImplicitKeyTurnsABadAddressIntoAnErrorCompletion)
{
    ibv_exp_reg_mr_in in = {};
    in.pd                = pd;
    in.length            = SIZE_MAX;
    in.exp_access        = IBV_EXP_ACCESS_ON_DEMAND | IBV_EXP_ACCESS_LOCAL_WRITE |
                    IBV_EXP_ACCESS_REMOTE_WRITE | IBV_EXP_ACCESS_REMOTE_READ;
    ibv_mr *all = x.reg_mr(&in);
    ASSERT_NE(all, nullptr);
    mrs.push_back(all);
    long page  = sysconf(_SC_PAGESIZE);
    /* A page nobody may touch (unmapped, it could be mapped again meanwhile). */
    char *hole = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    ASSERT_EQ(mprotect(hole + page, page, PROT_NONE), 0);
    static char buf[256];
    for (int remote = 0; remote < 2; ++remote) {
        SCOPED_TRACE(remote ? "remote" : "local");
        auto [s, r]    = make_rc_pair();
        uint64_t raddr = remote ? (uintptr_t)hole + page - 8 : (uintptr_t)buf;
        char *laddr    = remote ? buf : hole + page - 8;
        ASSERT_EQ(rc_post(s->qp, IBV_WR_RDMA_WRITE, buf, 64, all->lkey, (uintptr_t)hole, all->rkey,
                          1),
                  0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(s->cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
        ASSERT_EQ(rc_post(s->qp, IBV_WR_RDMA_WRITE, laddr, 64, all->lkey, raddr, all->rkey, 2), 0);
        ASSERT_TRUE(poll_one(s->cq, &wc));
        EXPECT_EQ(wc.wr_id, 2u);
        EXPECT_EQ(wc.status, remote ? IBV_WC_REM_ACCESS_ERR : IBV_WC_LOC_PROT_ERR)
            << ibv_wc_status_str(wc.status);
    }
    /* Datagrams alike: sent from there, received into there. */
    UdQp &snd = make_ud(), &rcv = make_ud();
    ibv_ah *ah = ah_to_self();
    ASSERT_EQ(post_recv(rcv.qp, all, hole + page - 20, 200, 7), 0);
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, all, buf, 16, 1), 0);
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, all, hole + page - 8, 16, 2), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_LOC_PROT_ERR) << ibv_wc_status_str(wc.status);
    ASSERT_TRUE(poll_one(rcv.cq, &wc));
    EXPECT_EQ(wc.wr_id, 7u);
    EXPECT_EQ(wc.status, IBV_WC_LOC_PROT_ERR) << ibv_wc_status_str(wc.status);
    munmap(hole, 2 * page);
}

/* With out-of-order placement on, a write of many packets placed in a random
 * order still lands whole, and its completion waits for all of it. */
TEST_F(SoftdevRc, OutOfOrderPlacementDeliversTheWholeWrite)
{
    UdQp &s = make_rc(), &r = make_rc();
    ASSERT_EQ(rc_connect(r.qp, s.qp->qp_num, lid), 0);
    /* RTR through the extension with out-of-order placement. */
    ibv_exp_qp_attr a = {};
    a.qp_state        = IBV_QPS_INIT;
    a.port_num        = 1;
    a.qp_access_flags = kAll;
    ASSERT_EQ(x.modify_qp(s.qp, &a,
                          IBV_EXP_QP_STATE | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT |
                              IBV_EXP_QP_ACCESS_FLAGS),
              0);
    a.qp_state           = IBV_QPS_RTR;
    a.path_mtu           = IBV_MTU_1024;
    a.dest_qp_num        = r.qp->qp_num;
    a.max_dest_rd_atomic = 4;
    a.min_rnr_timer      = 1;
    a.ah_attr.port_num   = 1;
    a.ah_attr.dlid       = lid;
    ASSERT_EQ(x.modify_qp(s.qp, &a,
                          IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU |
                              IBV_EXP_QP_DEST_QPN | IBV_EXP_QP_RQ_PSN |
                              IBV_EXP_QP_MAX_DEST_RD_ATOMIC | IBV_EXP_QP_MIN_RNR_TIMER |
                              IBV_EXP_QP_OOO_RW_DATA_PLACEMENT),
              0);
    a.qp_state  = IBV_QPS_RTS;
    a.timeout   = 14;
    a.retry_cnt = a.rnr_retry = 7;
    a.max_rd_atomic           = 4;
    ASSERT_EQ(x.modify_qp(s.qp, &a,
                          IBV_EXP_QP_STATE | IBV_EXP_QP_TIMEOUT | IBV_EXP_QP_RETRY_CNT |
                              IBV_EXP_QP_RNR_RETRY | IBV_EXP_QP_SQ_PSN |
                              IBV_EXP_QP_MAX_QP_RD_ATOMIC),
              0);
    long rule = ctl(("inject ooo:sqpn=" + std::to_string(s.qp->qp_num) + ",seed=7").c_str());
    ASSERT_GE(rule, 0);
    static uint8_t src[40000], win[40000];
    for (size_t i = 0; i < sizeof(src); ++i) {
        src[i] = (uint8_t)(i % 251);
    }
    ibv_mr *smr = reg(src, sizeof(src)), *wmr = reg_remote(win, sizeof(win));
    static char rbuf[16];
    ibv_mr *rmr = reg(rbuf, sizeof(rbuf));
    ASSERT_EQ(post_recv(r.qp, rmr, rbuf, sizeof(rbuf), 5), 0);
    for (int round = 0; round < 3; ++round) {
        memset(win, 0, sizeof(win));
        ibv_sge sge           = {(uintptr_t)src, sizeof(src), smr->lkey};
        ibv_send_wr w         = {}, *bad;
        w.wr_id               = round;
        w.sg_list             = &sge;
        w.num_sge             = 1;
        w.opcode              = round == 2 ? IBV_WR_RDMA_WRITE_WITH_IMM : IBV_WR_RDMA_WRITE;
        w.send_flags          = IBV_SEND_SIGNALED;
        w.wr.rdma.remote_addr = (uintptr_t)win;
        w.wr.rdma.rkey        = wmr->rkey;
        ASSERT_EQ(ibv_post_send(s.qp, &w, &bad), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(s.cq, &wc));
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(memcmp(win, src, sizeof(src)), 0) << "round " << round;
    }
    ibv_wc wc;
    ASSERT_TRUE(poll_one(r.cq, &wc));
    EXPECT_EQ(wc.opcode, IBV_WC_RECV_RDMA_WITH_IMM);
    EXPECT_EQ(wc.byte_len, sizeof(src));
    EXPECT_EQ(ctl(("hits " + std::to_string(rule)).c_str()), 3);
    ctl("inject clear");
}

/* ---- states ------------------------------------------------------------------------------- */

struct RcTransition {
    const char *what;
    bool dci;
    ibv_qp_state from, to;
    uint64_t mask;
    ibv_mtu mtu;
    int expected;
};

[[maybe_unused]] void PrintTo(const RcTransition &t, std::ostream *os)
{
    *os << t.what;
}

class SoftdevRcStates : public SoftdevRc, public ::testing::WithParamInterface<RcTransition> {};

/* RC and DC initiator transitions against the kernel's masks and ranges. */
TEST_P(SoftdevRcStates, TransitionMasks)
{
    const RcTransition &t = GetParam();
    ibv_cq *cq            = ibv_create_cq(ctx, 16, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    ibv_exp_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = cq;
    ia.qp_type              = t.dci ? IBV_EXP_QPT_DC_INI : IBV_QPT_RC;
    ia.cap.max_send_wr      = 4;
    ia.cap.max_recv_wr      = t.dci ? 0 : 4;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    ia.pd                                     = pd;
    ia.comp_mask                              = IBV_EXP_QP_INIT_ATTR_PD;
    ibv_qp *qp                                = x.create_qp(ctx, &ia);
    ASSERT_NE(qp, nullptr);
    qps.push_back(UdQp{cq, qp, nullptr});
    ibv_exp_qp_attr a  = {};
    a.port_num         = 1;
    a.dct_key          = 0x1234;
    a.path_mtu         = IBV_MTU_1024;
    a.dest_qp_num      = qp->qp_num;
    a.ah_attr.dlid     = lid;
    a.ah_attr.port_num = 1;
    a.timeout          = 14;
    a.max_rd_atomic = a.max_dest_rd_atomic = 1;
    const uint64_t path_rc[]  = {IBV_EXP_QP_STATE | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT |
                                     IBV_EXP_QP_ACCESS_FLAGS,
                                 IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU |
                                     IBV_EXP_QP_DEST_QPN | IBV_EXP_QP_RQ_PSN |
                                     IBV_EXP_QP_MAX_DEST_RD_ATOMIC | IBV_EXP_QP_MIN_RNR_TIMER};
    const uint64_t path_dci[] = {IBV_EXP_QP_STATE | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT |
                                     IBV_EXP_QP_DC_KEY,
                                 IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU};
    for (int s = IBV_QPS_INIT; s <= t.from; ++s) {
        a.qp_state = (ibv_qp_state)s;
        ASSERT_EQ(x.modify_qp(qp, &a, (t.dci ? path_dci : path_rc)[s - 1]), 0);
    }
    a.qp_state = t.to;
    a.path_mtu = t.mtu;
    EXPECT_EQ(x.modify_qp(qp, &a, t.mask), t.expected);
    EXPECT_EQ(state_of(qp), t.expected == 0 ? t.to : t.from);
}

constexpr uint64_t ES     = IBV_EXP_QP_STATE;
constexpr uint64_t kRtsRc = ES | IBV_EXP_QP_TIMEOUT | IBV_EXP_QP_RETRY_CNT | IBV_EXP_QP_RNR_RETRY |
                            IBV_EXP_QP_SQ_PSN | IBV_EXP_QP_MAX_QP_RD_ATOMIC;
constexpr uint64_t kRtsDci = ES | IBV_EXP_QP_TIMEOUT | IBV_EXP_QP_RETRY_CNT | IBV_EXP_QP_RNR_RETRY |
                             IBV_EXP_QP_MAX_QP_RD_ATOMIC;
INSTANTIATE_TEST_SUITE_P(
    Table, SoftdevRcStates,
    ::testing::Values(
        RcTransition{"rc_init_without_access", false, IBV_QPS_RESET, IBV_QPS_INIT,
                     ES | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT, IBV_MTU_1024, EINVAL},
        RcTransition{"rc_rtr_without_dest", false, IBV_QPS_INIT, IBV_QPS_RTR,
                     ES | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU | IBV_EXP_QP_RQ_PSN |
                         IBV_EXP_QP_MAX_DEST_RD_ATOMIC | IBV_EXP_QP_MIN_RNR_TIMER,
                     IBV_MTU_1024, EINVAL},
        RcTransition{"rc_rtr_mtu_out_of_range", false, IBV_QPS_INIT, IBV_QPS_RTR,
                     ES | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU | IBV_EXP_QP_DEST_QPN |
                         IBV_EXP_QP_RQ_PSN | IBV_EXP_QP_MAX_DEST_RD_ATOMIC |
                         IBV_EXP_QP_MIN_RNR_TIMER,
                     (ibv_mtu)6, EINVAL},
        RcTransition{"rc_rts_without_psn", false, IBV_QPS_RTR, IBV_QPS_RTS,
                     kRtsRc & ~IBV_EXP_QP_SQ_PSN, IBV_MTU_1024, EINVAL},
        RcTransition{"rc_rts", false, IBV_QPS_RTR, IBV_QPS_RTS, kRtsRc, IBV_MTU_1024, 0},
        RcTransition{"dci_init_with_key", true, IBV_QPS_RESET, IBV_QPS_INIT,
                     ES | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT | IBV_EXP_QP_DC_KEY, IBV_MTU_1024,
                     0},
        RcTransition{"dci_rtr_av_and_mtu", true, IBV_QPS_INIT, IBV_QPS_RTR,
                     ES | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU, IBV_MTU_1024, 0},
        RcTransition{"dci_rtr_with_dest", true, IBV_QPS_INIT, IBV_QPS_RTR,
                     ES | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU | IBV_EXP_QP_DEST_QPN, IBV_MTU_1024,
                     EINVAL},
        RcTransition{"dci_rts_without_psn", true, IBV_QPS_RTR, IBV_QPS_RTS, kRtsDci, IBV_MTU_1024,
                     0}),
    [](const ::testing::TestParamInfo<RcTransition> &i) { return std::string(i.param.what); });

} // namespace
