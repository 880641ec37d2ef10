/*
 * softdev UD datagrams in one process (two queue pairs of one context):
 * arming, Q_Key checks, length errors, two-entry receives with the routing
 * header, the SRQ limit event, flushes and the queue-pair state machine.
 */
#include "sd_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

using namespace sdtest;

namespace {

// Checks UD datagrams between queue pairs of one context. SetUp registers the two 8 KiB buffers
// once, and each test builds queue pairs with make_ud, which brings them to RTS on their own CQs.
// It then sends through an address handle aimed at the port's own LID, so sender and receiver
// share one device and one process. Every wait goes through poll_one or a deadline loop, so a lost
// completion fails the test instead of hanging it. A parameterised suite walks a fresh UD QP to a
// start state and checks one modify against a table of masks and expected results.
class SoftdevUd : public SoftdevFixture {
protected:
    // 8192 bytes leaves room for an MTU-plus-one send, which LengthErrors asserts before posting
    // it.
    char sbuf[8192] = {};
    char rbuf[8192] = {};
    ibv_mr *smr = nullptr, *rmr = nullptr;

    void SetUp() override
    {
        // Runs first: reg needs the protection domain that the base SetUp allocates.
        SoftdevFixture::SetUp();
        smr = reg(sbuf, sizeof(sbuf));
        rmr = reg(rbuf, sizeof(rbuf));
    }

    /* Any completion event queued on the channel? (non-blocking) */
    bool event_pending()
    {
        // A timeout of 0 makes poll return at once, and 1 means the fd is readable. The channel
        // must already exist, so only tests that called make_ud(true) may use this.
        pollfd p = {channel->fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

TEST_F(SoftdevUd, SolicitedOnlyArmFiresOnlyForASolicitedCompletion)
{
    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud(/*use_channel=*/true);
    ibv_ah *ah = ah_to_self();
    // Without O_NONBLOCK the ibv_get_cq_event below would block instead of failing with EAGAIN.
    ASSERT_EQ(fcntl(channel->fd, F_SETFL, fcntl(channel->fd, F_GETFL) | O_NONBLOCK), 0);
    for (int i = 0; i < 2; ++i) {
        // Receives 10 and 11 sit 1024 bytes apart, one for each of the two sends.
        ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf + 1024 * i, 1024, 10 + i), 0);
    }

    // Armed before any send, so only a completion that arrives later can fire it.
    ASSERT_EQ(ibv_req_notify_cq(rcv.cq, /*solicited_only=*/1), 0);
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, 16, 1), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    ASSERT_TRUE(poll_one(rcv.cq, &wc));
    EXPECT_EQ(wc.wr_id, 10u);
    EXPECT_FALSE(event_pending()) << "an unsolicited completion must not wake a solicited-only arm";
    ibv_cq *ev_cq;
    void *ev_ctx;
    // No event is queued, so the non-blocking channel fails the call with EAGAIN.
    EXPECT_EQ(ibv_get_cq_event(channel, &ev_cq, &ev_ctx), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, 16, 2,
                        IBV_SEND_SIGNALED | IBV_SEND_SOLICITED),
              0);
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    // The event arrives asynchronously, so this waits up to 10 s before the assert reads it.
    uint64_t end = now_ms() + 10000;
    while (!event_pending() && now_ms() < end) {
        usleep(100);
    }
    ASSERT_EQ(ibv_get_cq_event(channel, &ev_cq, &ev_ctx), 0);
    EXPECT_EQ(ev_cq, rcv.cq);
    ASSERT_TRUE(poll_one(rcv.cq, &wc));
    EXPECT_EQ(wc.wr_id, 11u);

    /* A CQ with an unacknowledged event refuses destruction instead of hanging. */
    EXPECT_EQ(ibv_destroy_cq(rcv.cq), EBUSY);
    // Acknowledging here lets TearDown destroy the CQ.
    ibv_ack_cq_events(rcv.cq, 1);
}

TEST_F(SoftdevUd, QkeyMismatchIsDroppedSilentlyAndCounted)
{
    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud();
    ibv_ah *ah = ah_to_self();
    ibv_port_attr before, after;
    ASSERT_EQ(ibv_query_port(ctx, 1, &before), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf + 1024 * i, 1024, 10 + i), 0);
    }
    sbuf[0] = 'x';
    // A Q_Key of kQkey - 1 differs from the kQkey that to_rts gave the receiver.
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, 1, 1, IBV_SEND_SIGNALED, kQkey - 1),
              0);
    sbuf[1] = 'y';
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf + 1, 1, 2), 0);
    ibv_wc wc;
    /* Both sends complete: the requester never learns of the drop. */
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    /* Datagrams of one pair arrive in order, so the first receive gets 'y'. */
    ASSERT_TRUE(poll_one(rcv.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.wr_id, 10u);
    // A UD receive reserves 40 bytes for the routing header first, so the 1-byte payload gives
    // byte_len 41 and lands at rbuf[40].
    EXPECT_EQ(wc.byte_len, 40u + 1);
    EXPECT_EQ(rbuf[40], 'y');
    // Receive 11 stays posted because the mismatched datagram never consumed it.
    EXPECT_EQ(ibv_poll_cq(rcv.cq, 1, &wc), 0);
    ASSERT_EQ(ibv_query_port(ctx, 1, &after), 0);
    // Exactly one violation is counted for the one dropped datagram.
    EXPECT_EQ(after.qkey_viol_cntr, before.qkey_viol_cntr + 1);
}

/* Receive too small and send over MTU both give LOC_LEN_ERR; the QP stays usable for UD receives. */
TEST_F(SoftdevUd, LengthErrors)
{
    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud();
    ibv_ah *ah = ah_to_self();
    // Each receive holds 40 header bytes plus 10 bytes of payload, 50 in all.
    ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf, 40 + 10, 1), 0);
    ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf + 1024, 40 + 10, 2), 0);
    // 11 bytes needs 51 > 50, so receive 1 fails. The send at 652 needs exactly 50 and fits.
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, 11, 1), 0);
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, 10, 2), 0);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(rcv.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_LOC_LEN_ERR) << ibv_wc_status_str(wc.status);
    EXPECT_EQ(wc.wr_id, 1u) << "the entry is consumed";
    ASSERT_TRUE(poll_one(rcv.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.wr_id, 2u);
    EXPECT_EQ(wc.byte_len, 50u);

    ibv_port_attr pa;
    ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
    // ibv_mtu numbers sizes from IBV_MTU_256 = 1, so 128 << 1 = 256 and IBV_MTU_1024 = 3 gives
    // 1024.
    uint32_t mtu = 128u << pa.active_mtu;
    ASSERT_LE(mtu + 1, sizeof(sbuf));
    // Drains the completions of sends 1 and 2, so the next poll sees send 3.
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    // The post itself succeeds; the oversize is reported only in the send completion.
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, mtu + 1, 3), 0);
    ASSERT_TRUE(poll_one(snd.cq, &wc));
    EXPECT_EQ(wc.status, IBV_WC_LOC_LEN_ERR) << ibv_wc_status_str(wc.status);
    EXPECT_EQ(wc.wr_id, 3u);
}

/* The rendezvous receive: a 40-byte routing-header scratch entry, then the data. */
TEST_F(SoftdevUd, TwoEntryReceivePlacesTheRoutingHeaderThenTheData)
{
    UdQp &snd = make_ud();
    // Two receive entries are needed for the header scratch plus the data.
    UdQp &rcv = make_ud(false, /*recv_sge=*/2);
    for (bool global : {false, true}) {
        SCOPED_TRACE(global ? "global" : "local");
        ibv_ah *ah = ah_to_self(global);
        char grh[40];
        // Clearing first lets the memcmp prove that the data is fresh in both passes.
        memset(rbuf, 0, 256);
        ibv_sge sge[2] = {{(uintptr_t)grh, 40, rmr->lkey}, {(uintptr_t)rbuf, 100, rmr->lkey}};
        // grh is a stack buffer outside rmr, so it gets its own registration, released in
        // TearDown, and its lkey replaces the placeholder.
        ibv_mr *gmr    = reg(grh, sizeof(grh));
        sge[0].lkey    = gmr->lkey;
        ibv_recv_wr wr = {}, *bad;
        wr.wr_id       = 7;
        wr.sg_list     = sge;
        wr.num_sge     = 2;
        ASSERT_EQ(ibv_post_recv(rcv.qp, &wr, &bad), 0);
        for (int i = 0; i < 100; ++i) {
            sbuf[i] = (char)i;
        }
        ibv_send_wr swr = {}, *sbad;
        ibv_sge ssge    = {(uintptr_t)sbuf, 100, smr->lkey};
        swr.sg_list     = &ssge;
        swr.num_sge     = 1;
        swr.opcode      = IBV_WR_SEND_WITH_IMM;
        swr.imm_data    = htonl(0xabcd);
        swr.send_flags  = IBV_SEND_SIGNALED | (1 << 12) | (1 << 16); /* library bits are ignored */
        swr.wr.ud.ah    = ah;
        swr.wr.ud.remote_qpn  = rcv.qp->qp_num;
        swr.wr.ud.remote_qkey = kQkey;
        ASSERT_EQ(ibv_post_send(snd.qp, &swr, &sbad), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(rcv.cq, &wc));
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
        // 40 + 100 = 140: the header area is counted even in the local pass, where no header is
        // present.
        EXPECT_EQ(wc.byte_len, 140u);
        EXPECT_TRUE(wc.wc_flags & IBV_WC_WITH_IMM);
        EXPECT_EQ(ntohl(wc.imm_data), 0xabcdu);
        EXPECT_EQ(wc.src_qp, snd.qp->qp_num);
        EXPECT_EQ(memcmp(rbuf, sbuf, 100), 0);
        // IBV_WC_GRH is set only when the address handle was global.
        EXPECT_EQ(!!(wc.wc_flags & IBV_WC_GRH), global);
        if (global) {
            union ibv_gid gid;
            ibv_query_gid(ctx, 1, 0, &gid);
            // In the routing header the source GID sits at byte 8 and the destination GID at byte
            // 24. Both equal GID 0 of port 1, since the datagram goes to self.
            EXPECT_EQ(memcmp(grh + 24, gid.raw, 16), 0) << "destination GID";
            EXPECT_EQ(memcmp(grh + 8, gid.raw, 16), 0) << "source GID";
        }
        // Drains this pass's send completion so the next pass polls only its own.
        ASSERT_TRUE(poll_one(snd.cq, &wc));
    }
}

TEST_F(SoftdevUd, SrqLimitEventFiresOnceAndRearms)
{
    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud(false, 1, /*srq wr=*/16);
    ibv_ah *ah = ah_to_self();
    // Non-blocking, so the loop in limit_events ends once the queue is empty.
    ASSERT_EQ(fcntl(ctx->async_fd, F_SETFL, fcntl(ctx->async_fd, F_GETFL) | O_NONBLOCK), 0);
    auto post_srq = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(post_srq_recv(rcv.srq, rmr, rbuf, 1024, 0), 0);
        }
    };
    auto exchange = [&](int n) {
        ibv_wc wc;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf, 8, i), 0);
            ASSERT_TRUE(poll_one(snd.cq, &wc));
            ASSERT_TRUE(poll_one(rcv.cq, &wc));
            ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
        }
    };
    auto limit_events = [&]() {
        int n = 0;
        ibv_async_event ev;
        while (ibv_get_async_event(ctx, &ev) == 0) {
            EXPECT_EQ(ev.event_type, IBV_EVENT_SRQ_LIMIT_REACHED);
            EXPECT_EQ(ev.element.srq, rcv.srq);
            ibv_ack_async_event(&ev);
            ++n;
        }
        return n;
    };
    ibv_srq_attr a = {};
    // max_wr is 16, so a limit of 17 is refused.
    a.srq_limit    = 17;
    EXPECT_EQ(ibv_modify_srq(rcv.srq, &a, IBV_SRQ_LIMIT), EINVAL) << "above max_wr";
    // Six receives are posted before arming with limit 4, so the first two exchanges stay at or
    // above it.
    post_srq(6);
    a.srq_limit = 4;
    ASSERT_EQ(ibv_modify_srq(rcv.srq, &a, IBV_SRQ_LIMIT), 0);
    exchange(2); /* 6 -> 4: not below */
    EXPECT_EQ(limit_events(), 0);
    exchange(1); /* 4 -> 3 */
    EXPECT_EQ(limit_events(), 1);
    exchange(2); /* disarmed: no second event */
    EXPECT_EQ(limit_events(), 0);
    ibv_srq_attr q;
    ASSERT_EQ(ibv_query_srq(rcv.srq, &q), 0);
    // Firing disarms the SRQ, which reports its limit as 0.
    EXPECT_EQ(q.srq_limit, 0u);
    post_srq(8); /* 1 + 8 = 9 */
    // Rearms with limit 4 again.
    ASSERT_EQ(ibv_modify_srq(rcv.srq, &a, IBV_SRQ_LIMIT), 0);
    exchange(5); /* 9 -> 4 */
    EXPECT_EQ(limit_events(), 0);
    // 4 -> 3 drops below the limit and fires once more.
    exchange(1);
    EXPECT_EQ(limit_events(), 1);
}

/* At error every posted receive flushes; of the sends of one post, the
 * signalled ones and the last. */
TEST_F(SoftdevUd, ErrorFlushesReceivesAndSignalledOrLastSends)
{
    UdQp &q    = make_ud();
    ibv_ah *ah = ah_to_self();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(post_recv(q.qp, rmr, rbuf + 64 * i, 64, 100 + i), 0);
    }
    ibv_qp_attr a = {};
    a.qp_state    = IBV_QPS_ERR;
    // The QP moves to ERR before the sends are posted, so every request flushes without reaching
    // the wire.
    ASSERT_EQ(ibv_modify_qp(q.qp, &a, IBV_QP_STATE), 0);
    ibv_sge sge       = {(uintptr_t)sbuf, 8, smr->lkey};
    ibv_send_wr wr[4] = {}, *bad;
    for (int i = 0; i < 4; ++i) {
        wr[i].wr_id             = 1 + i;
        wr[i].sg_list           = &sge;
        wr[i].num_sge           = 1;
        wr[i].opcode            = IBV_WR_SEND;
        // Only request 1 is signalled, and request 4 is the last of the post.
        wr[i].send_flags        = i == 0 ? IBV_SEND_SIGNALED : 0;
        wr[i].wr.ud.ah          = ah;
        // The destination QPN is never used, since the requests flush.
        wr[i].wr.ud.remote_qpn  = 1;
        wr[i].wr.ud.remote_qkey = kQkey;
        wr[i].next              = i < 3 ? &wr[i + 1] : nullptr;
    }
    ASSERT_EQ(ibv_post_send(q.qp, wr, &bad), 0);
    std::vector<uint64_t> recv_ids, send_ids;
    ibv_wc wc;
    // 3 receives plus sends 1 and 4 make 5. The count and poll_one's timeout both end the loop, so
    // a missing completion fails the test instead of hanging it.
    while (recv_ids.size() + send_ids.size() < 5 && poll_one(q.cq, &wc)) {
        EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR);
        (wc.opcode == IBV_WC_RECV ? recv_ids : send_ids).push_back(wc.wr_id);
    }
    EXPECT_EQ(recv_ids, (std::vector<uint64_t>{100, 101, 102}));
    EXPECT_EQ(send_ids, (std::vector<uint64_t>{1, 4}));
    // Sends 2 and 3 produced nothing.
    EXPECT_EQ(ibv_poll_cq(q.cq, 1, &wc), 0);

    /* Rendezvous queue pairs cycle ERR -> RESET -> RTS and work again. */
    a.qp_state = IBV_QPS_RESET;
    // Through RESET the QP can be brought back up with to_rts.
    ASSERT_EQ(ibv_modify_qp(q.qp, &a, IBV_QP_STATE), 0);
    ASSERT_EQ(to_rts(q.qp), 0);
    ASSERT_EQ(post_recv(q.qp, rmr, rbuf, 64, 9), 0);
    // The QP sends to its own number, so one send and one receive complete: wr_ids 8 and 9.
    ASSERT_EQ(post_send(q.qp, ah, q.qp->qp_num, smr, sbuf, 8, 8), 0);
    std::vector<uint64_t> ids;
    while (ids.size() < 2 && poll_one(q.cq, &wc)) {
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
        ids.push_back(wc.wr_id);
    }
    EXPECT_EQ(ids.size(), 2u);
}

// One table row: the start state, the target state, the mask passed to ibv_modify_qp, and its
// expected return (0 or an errno).
struct Transition {
    const char *what;
    ibv_qp_state from;
    ibv_qp_state to;
    int mask;
    int expected;
};

class SoftdevQpStates : public SoftdevFixture, public ::testing::WithParamInterface<Transition> {};

// Lets gtest print a row by its name.
[[maybe_unused]] void PrintTo(const Transition &t, std::ostream *os)
{
    *os << t.what;
}

/* UD transitions checked against the kernel's required and optional masks. */
TEST_P(SoftdevQpStates, UdTransitionMasks)
{
    const Transition &t = GetParam();
    ibv_cq *cq          = ibv_create_cq(ctx, 16, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    ibv_qp *qp = create_ud_qp(pd, cq, 4, 4);
    ASSERT_NE(qp, nullptr);
    ibv_qp_attr a    = {};
    a.port_num       = 1;
    a.qkey           = kQkey;
    /* Walk to the start state along the valid path. */
    const int path[] = {IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY, IBV_QP_STATE,
                        IBV_QP_STATE | IBV_QP_SQ_PSN};
    // path[s - 1] is the mask for the step into state s (INIT = 1, RTR = 2, RTS = 3). When the
    // start is RESET (0), the loop does nothing.
    for (int s = IBV_QPS_INIT; s <= t.from; ++s) {
        a.qp_state = (ibv_qp_state)s;
        ASSERT_EQ(ibv_modify_qp(qp, &a, path[s - 1]), 0);
    }
    a.qp_state     = t.to;
    // Read only when the mask has IBV_QP_CUR_STATE. It matches the start in
    // rtr_rts_cur_state_matches and differs in rts_rts_cur_state_differs.
    a.cur_qp_state = IBV_QPS_RTR;
    // Carries a value for the row that adds IBV_QP_PATH_MTU, which UD refuses.
    a.path_mtu     = IBV_MTU_1024;
    EXPECT_EQ(ibv_modify_qp(qp, &a, t.mask), t.expected);
    ibv_qp_attr q;
    ibv_qp_init_attr qi;
    ASSERT_EQ(ibv_query_qp(qp, &q, IBV_QP_STATE, &qi), 0);
    // A refused modify must leave the QP in its start state.
    EXPECT_EQ(q.qp_state, t.expected == 0 ? t.to : t.from);
    EXPECT_EQ(ibv_destroy_qp(qp), 0);
    EXPECT_EQ(ibv_destroy_cq(cq), 0);
}

// Shorthand that keeps the table rows short.
constexpr int S = IBV_QP_STATE;
// Each instance is named by the row's what string.
INSTANTIATE_TEST_SUITE_P(
    Table, SoftdevQpStates,
    ::testing::Values(
        Transition{"reset_init", IBV_QPS_RESET, IBV_QPS_INIT,
                   S | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY, 0},
        Transition{"reset_init_without_qkey", IBV_QPS_RESET, IBV_QPS_INIT,
                   S | IBV_QP_PKEY_INDEX | IBV_QP_PORT, EINVAL},
        Transition{"reset_init_with_path_mtu", IBV_QPS_RESET, IBV_QPS_INIT,
                   S | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY | IBV_QP_PATH_MTU, EINVAL},
        Transition{"reset_rtr", IBV_QPS_RESET, IBV_QPS_RTR, S, EINVAL},
        Transition{"init_rtr", IBV_QPS_INIT, IBV_QPS_RTR, S, 0},
        Transition{"init_rtr_with_qkey", IBV_QPS_INIT, IBV_QPS_RTR, S | IBV_QP_QKEY, 0},
        Transition{"rtr_rts_without_psn", IBV_QPS_RTR, IBV_QPS_RTS, S, EINVAL},
        Transition{"rtr_rts_cur_state_matches", IBV_QPS_RTR, IBV_QPS_RTS,
                   S | IBV_QP_SQ_PSN | IBV_QP_CUR_STATE, 0},
        Transition{"rts_rts_cur_state_differs", IBV_QPS_RTS, IBV_QPS_RTS, S | IBV_QP_CUR_STATE,
                   EINVAL},
        Transition{"rts_err", IBV_QPS_RTS, IBV_QPS_ERR, S, 0},
        Transition{"rts_reset", IBV_QPS_RTS, IBV_QPS_RESET, S, 0}),
    [](const ::testing::TestParamInfo<Transition> &i) { return std::string(i.param.what); });

} // namespace
