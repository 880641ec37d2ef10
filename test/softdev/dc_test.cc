/*
 * softdev DC: an initiator that reaches two targets in turn keeps its order,
 * a target's receives carry its number and the sender's immediate, a target
 * refuses what follows a lost message, a wrong
 * access key looks like an unreachable target, injected connection NAKs
 * are reported per port, and the engine is left asleep for what polled CQs
 * take.
 */
#include "sd_test_util.h"

#include "common/scoped_env.h"

using namespace sdtest;

namespace {

constexpr uint64_t kKey = 0x5eed0dc0ffee;

class SoftdevDc : public SoftdevFixture {
protected:
    scoped_env env;
    Exp x;
    std::vector<ibv_exp_dct *> dcts;

    void SetUp() override
    {
        env.set("QRV_SOFTDEV_TIME_SCALE", "0.01");
        SoftdevFixture::SetUp();
    }

    void TearDown() override
    {
        for (ibv_exp_dct *d : dcts) {
            EXPECT_EQ(x.destroy_dct(d), 0);
        }
        SoftdevFixture::TearDown();
    }

    /* A target with its own CQ and SRQ. */
    ibv_exp_dct *make_dct(UdQp **q)
    {
        UdQp &t = make_rc(16); /* its CQ and SRQ; the RC QP goes unused */
        *q      = &t;
        return make_dct_on(t.cq, t.srq);
    }

    ibv_exp_dct *make_dct_on(ibv_cq *cq, ibv_srq *srq)
    {
        ibv_exp_dct_init_attr a = {};
        a.pd                    = pd;
        a.cq                    = cq;
        a.srq                   = srq;
        a.dc_key                = kKey;
        a.port                  = 1;
        a.access_flags          = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ |
                         IBV_ACCESS_REMOTE_ATOMIC;
        a.min_rnr_timer = 1;
        a.mtu           = IBV_MTU_1024;
        a.hop_limit     = 1;
        ibv_exp_dct *d  = x.create_dct(ctx, &a);
        EXPECT_NE(d, nullptr);
        if (d) {
            dcts.push_back(d);
        }
        return d;
    }

    /* An initiator in RTS. */
    ibv_qp *make_dci(ibv_cq **cq_out)
    {
        ibv_cq *cq = ibv_create_cq(ctx, 64, nullptr, nullptr, 0);
        EXPECT_NE(cq, nullptr);
        ibv_exp_qp_init_attr ia = {};
        ia.send_cq = ia.recv_cq = cq;
        ia.qp_type              = IBV_EXP_QPT_DC_INI;
        ia.cap.max_send_wr      = 16;
        ia.cap.max_send_sge     = 2;
        ia.cap.max_inline_data  = 64;
        ia.pd                   = pd;
        ia.comp_mask            = IBV_EXP_QP_INIT_ATTR_PD;
        ibv_qp *qp              = x.create_qp(ctx, &ia);
        EXPECT_NE(qp, nullptr);
        qps.push_back(UdQp{cq, qp, nullptr});
        to_rts(qp);
        *cq_out = cq;
        return qp;
    }

    /* RESET (a new life of the initiator) through to RTS. */
    void to_rts(ibv_qp *qp)
    {
        ibv_exp_qp_attr a = {};
        a.qp_state        = IBV_QPS_RESET;
        EXPECT_EQ(x.modify_qp(qp, &a, IBV_EXP_QP_STATE), 0);
        a.qp_state = IBV_QPS_INIT;
        a.port_num = 1;
        a.dct_key  = kKey;
        EXPECT_EQ(x.modify_qp(qp, &a,
                              IBV_EXP_QP_STATE | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT |
                                  IBV_EXP_QP_DC_KEY),
                  0);
        a.qp_state         = IBV_QPS_RTR;
        a.path_mtu         = IBV_MTU_1024;
        a.ah_attr.port_num = 1;
        EXPECT_EQ(x.modify_qp(qp, &a, IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU), 0);
        a.qp_state      = IBV_QPS_RTS;
        a.timeout       = 14;
        a.retry_cnt     = 7;
        a.rnr_retry     = 7;
        a.max_rd_atomic = 4;
        EXPECT_EQ(x.modify_qp(qp, &a,
                              IBV_EXP_QP_STATE | IBV_EXP_QP_TIMEOUT | IBV_EXP_QP_RETRY_CNT |
                                  IBV_EXP_QP_RNR_RETRY | IBV_EXP_QP_MAX_QP_RD_ATOMIC),
                  0);
    }

    int dc_post(ibv_qp *dci, ibv_exp_wr_opcode op, uint32_t dct, uint64_t key, ibv_sge *sge,
                uint64_t wr_id, uint32_t imm = 0, uint64_t raddr = 0, uint32_t rkey = 0,
                uint64_t flags = IBV_EXP_SEND_SIGNALED)
    {
        ibv_exp_send_wr wr     = {}, *bad;
        wr.wr_id               = wr_id;
        wr.sg_list             = sge;
        wr.num_sge             = sge ? 1 : 0;
        wr.exp_opcode          = op;
        wr.exp_send_flags      = flags;
        wr.ex.imm_data         = imm;
        wr.wr.rdma.remote_addr = raddr;
        wr.wr.rdma.rkey        = rkey;
        wr.dc.ah               = ah_to_self();
        wr.dc.dct_number       = dct;
        wr.dc.dct_access_key   = key;
        return x.post_send(dci, &wr, &bad);
    }
};

/*
 * The initiator's first message finds target A without a receive; its second,
 * to target B, must not overtake it: B receives nothing until A has a receive
 * and took the first. Then a write and a read through B.
 */
TEST_F(SoftdevDc, InitiatorReachesTwoTargetsInTurnAndKeepsItsOrder)
{
    UdQp *ta, *tb;
    ibv_exp_dct *a = make_dct(&ta), *b = make_dct(&tb);
    ASSERT_TRUE(a && b);
    ibv_cq *cq;
    ibv_qp *dci = make_dci(&cq);
    static char src[4096], da[4096], db[4096], win[4096], rd[4096];
    for (int i = 0; i < 4096; ++i) {
        src[i] = (char)(i * 3);
    }
    ibv_mr *smr = reg(src, sizeof(src)), *amr = reg(da, sizeof(da)), *bmr = reg(db, sizeof(db));
    ibv_mr *wmr = reg_remote(win, sizeof(win)), *rmr = reg(rd, sizeof(rd));
    ibv_sge s1 = {(uintptr_t)src, 3000, smr->lkey}, s2 = {(uintptr_t)src + 100, 20, smr->lkey};
    ASSERT_EQ(dc_post(dci, IBV_EXP_WR_SEND_WITH_IMM, a->dct_num, kKey, &s1, 1, 0x11), 0);
    ASSERT_EQ(dc_post(dci, IBV_EXP_WR_SEND_WITH_IMM, b->dct_num, kKey, &s2, 2, 0x22), 0);
    ASSERT_EQ(post_srq_recv(tb->srq, bmr, db, 4096, 20), 0);
    ibv_wc wc;
    EXPECT_FALSE(poll_one(tb->cq, &wc, 50)) << "the message to B overtook the one to A";
    EXPECT_FALSE(poll_one(cq, &wc, 1));
    ASSERT_EQ(post_srq_recv(ta->srq, amr, da, 4096, 10), 0);
    ASSERT_TRUE(poll_one(ta->cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.wr_id, 10u);
    EXPECT_EQ(wc.byte_len, 3000u);
    EXPECT_EQ(wc.qp_num, a->dct_num) << "a target's receive names the target";
    EXPECT_EQ(wc.src_qp, dci->qp_num);
    EXPECT_EQ(wc.imm_data, 0x11u);
    ASSERT_TRUE(poll_one(tb->cq, &wc));
    EXPECT_EQ(wc.wr_id, 20u);
    EXPECT_EQ(wc.qp_num, b->dct_num);
    EXPECT_EQ(wc.imm_data, 0x22u);
    EXPECT_EQ(memcmp(da, src, 3000), 0);
    EXPECT_EQ(memcmp(db, src + 100, 20), 0);

    ibv_sge ws = {(uintptr_t)src, 2500, smr->lkey}, rds = {(uintptr_t)rd, 2500, rmr->lkey};
    ASSERT_EQ(dc_post(dci, IBV_EXP_WR_RDMA_WRITE, b->dct_num, kKey, &ws, 3, 0, (uintptr_t)win,
                      wmr->rkey),
              0);
    ASSERT_EQ(dc_post(dci, IBV_EXP_WR_RDMA_READ, a->dct_num, kKey, &rds, 4, 0, (uintptr_t)win,
                      wmr->rkey),
              0);
    for (uint64_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(poll_one(cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
        EXPECT_EQ(wc.wr_id, id);
    }
    EXPECT_EQ(memcmp(rd, src, 2500), 0) << "the read through A saw the write through B";
}

struct UnreachableCase {
    const char *name;
    bool wrong_key; /* else: a target number nobody has */
};

[[maybe_unused]] void PrintTo(const UnreachableCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftdevDcUnreachable : public SoftdevDc,
                             public ::testing::WithParamInterface<UnreachableCase> {};

/* A wrong access key fails like a target that is not there: retry exceeded
 * after the scaled transport timeout, and the target never sees the message. */
TEST_P(SoftdevDcUnreachable, FailsWithRetryExceeded)
{
    UdQp *t;
    ibv_exp_dct *d = make_dct(&t);
    ASSERT_NE(d, nullptr);
    ibv_cq *cq;
    ibv_qp *dci = make_dci(&cq);
    static char buf[64];
    ibv_mr *mr = reg(buf, sizeof(buf));
    ASSERT_EQ(post_srq_recv(t->srq, mr, buf, 64, 0), 0);
    ibv_sge s    = {(uintptr_t)buf, 8, mr->lkey};
    uint32_t dct = GetParam().wrong_key ? d->dct_num : d->dct_num ^ 0x800;
    ASSERT_EQ(dc_post(dci, IBV_EXP_WR_SEND, dct, GetParam().wrong_key ? kKey + 1 : kKey, &s, 1), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_RETRY_EXC_ERR) << ibv_wc_status_str(wc.status);
    EXPECT_FALSE(poll_one(t->cq, &wc, 10));
}

INSTANTIATE_TEST_SUITE_P(Ways, SoftdevDcUnreachable,
                         ::testing::Values(UnreachableCase{"wrong_key", true},
                                           UnreachableCase{"no_such_target", false}),
                         [](const ::testing::TestParamInfo<UnreachableCase> &i) {
                             return std::string(i.param.name);
                         });

/*
 * The initiator's first message to the target is lost and the next ones
 * follow it: the target refuses them as out of sequence, the lost one fails
 * with retry exceeded and the rest flush; none is received. A new life of
 * the initiator connects afresh and is taken.
 */
TEST_F(SoftdevDc, TargetRefusesMessagesAfterALostOne)
{
    UdQp *t;
    ibv_exp_dct *d = make_dct(&t);
    ASSERT_NE(d, nullptr);
    ibv_cq *cq;
    ibv_qp *dci = make_dci(&cq);
    static char buf[64], dst[4][64];
    ibv_mr *mr = reg(buf, sizeof(buf)), *dmr = reg(dst, sizeof(dst));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(post_srq_recv(t->srq, dmr, dst[i], 64, 100 + i), 0);
    }
    long rule = ctl(("inject blackhole:dqpn=" + std::to_string(d->dct_num) + ",first=1").c_str());
    ASSERT_GE(rule, 0);
    ibv_sge s = {(uintptr_t)buf, 8, mr->lkey};
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(dc_post(dci, IBV_EXP_WR_SEND, d->dct_num, kKey, &s, id), 0);
    }
    ibv_wc wc;
    ASSERT_TRUE(poll_one(cq, &wc));
    EXPECT_EQ(wc.wr_id, 1u);
    EXPECT_EQ(wc.status, IBV_WC_RETRY_EXC_ERR) << ibv_wc_status_str(wc.status);
    for (uint64_t id = 2; id <= 3; ++id) {
        ASSERT_TRUE(poll_one(cq, &wc));
        EXPECT_EQ(wc.wr_id, id);
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR) << ibv_wc_status_str(wc.status);
    }
    EXPECT_FALSE(poll_one(t->cq, &wc, 10)) << "a message after the lost one was taken";
    EXPECT_EQ(ctl(("hits " + std::to_string(rule)).c_str()), 1);
    EXPECT_GE(ctl("count rc_lost"), 1);

    to_rts(dci);
    ASSERT_EQ(dc_post(dci, IBV_EXP_WR_SEND, d->dct_num, kKey, &s, 4), 0);
    ASSERT_TRUE(poll_one(cq, &wc));
    EXPECT_EQ(wc.wr_id, 4u);
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc.status);
    ASSERT_TRUE(poll_one(t->cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.wr_id, 100u);
    ctl("inject clear");
}

/* An injected connection NAK is reported on the initiator's port; the
 * message still arrives (the initiator connects again). */
TEST_F(SoftdevDc, ConnectionNakIsReportedOnThePort)
{
    UdQp *t;
    ibv_exp_dct *d = make_dct(&t);
    ASSERT_NE(d, nullptr);
    ibv_cq *cq;
    ibv_qp *dci = make_dci(&cq);
    ibv_exp_dc_info_ent ents[4];
    EXPECT_EQ(x.poll_dc_info(ctx, ents, 4, 1), 0);
    ASSERT_GE(ctl(("inject cnak:dqpn=" + std::to_string(d->dct_num) + ",first=1").c_str()), 0);
    static char buf[64];
    ibv_mr *mr = reg(buf, sizeof(buf));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(post_srq_recv(t->srq, mr, buf, 64, 0), 0);
    }
    ibv_sge s = {(uintptr_t)buf, 8, mr->lkey};
    for (uint64_t id = 1; id <= 2; ++id) {
        ASSERT_EQ(dc_post(dci, IBV_EXP_WR_SEND, d->dct_num, kKey, &s, id), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(cq, &wc));
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    }
    ASSERT_EQ(x.poll_dc_info(ctx, ents, 4, 1), 1) << "one NAK for the first message only";
    EXPECT_EQ(ents[0].type, IBV_EXP_DC_INFO_CNAK);
    EXPECT_EQ(ents[0].dct_num, d->dct_num);
    EXPECT_EQ(ents[0].qp_num, dci->qp_num);
    EXPECT_EQ(x.poll_dc_info(ctx, ents, 4, 1), 0);
    ctl("inject clear");
}

/*
 * A target whose shared receive queue's CQ is polled but kept armed for
 * solicited completions only: the engine is woken only for the solicited send.
 */
TEST_F(SoftdevDc, SolicitedOnlyArmWakesTheEngineOnlyForSolicitedSends)
{
    make_nonblocking_channel();
    ASSERT_FALSE(HasFatalFailure());
    UdQp &t = qps.emplace_back();
    t.cq    = ibv_create_cq(ctx, 64, nullptr, channel, 0);
    t.srq   = create_srq(pd, 16);
    ASSERT_TRUE(t.cq && t.srq);
    ibv_exp_dct *d = make_dct_on(t.cq, t.srq);
    ASSERT_NE(d, nullptr);
    ibv_cq *cq;
    ibv_qp *dci = make_dci(&cq);
    static char src[64], dst[16][64];
    ibv_mr *smr = reg(src, sizeof(src)), *dmr = reg(dst, sizeof(dst));
    ibv_sge s = {(uintptr_t)src, 16, smr->lkey};

    SolicitedOnlyPair pair;
    pair.send_cq   = cq;
    pair.recv_cq   = t.cq;
    pair.post_recv = [&](int i) { return post_srq_recv(t.srq, dmr, dst[i], 64, 100 + i); };
    pair.send      = [&](int i, bool solicited) {
        return dc_post(dci, IBV_EXP_WR_SEND_WITH_IMM, d->dct_num, kKey, &s, i, 0x40 + i, 0, 0,
                            IBV_EXP_SEND_SIGNALED | (solicited ? (uint64_t)IBV_EXP_SEND_SOLICITED : 0));
    };
    pair.check_recv = [&](const ibv_wc &wc, int i) {
        EXPECT_EQ(wc.wr_id, 100u + i);
        EXPECT_EQ(wc.qp_num, d->dct_num);
        EXPECT_EQ(wc.imm_data, 0x40u + i);
    };
    check_solicited_only_arm(pair);
}

} // namespace
