/*
 * softdev fault injection: rules set through the control call act on the
 * datagrams that match them, in the configured pattern. The last datagram of
 * each case is sent with an immediate (op=send rules leave it alone); since
 * one pair's datagrams arrive in order, it marks the end of what arrives.
 */
#include "sd_test_util.h"

#include <fcntl.h>

using namespace sdtest;

namespace {

// One parameterized case: the rule text that follows "inject ", how many one-byte datagrams to
// send (their payloads are the bytes 1 to sends), and the payload bytes expected at the receiver.
struct InjectCase {
    const char *name;
    const char *rule;
    int sends;
    std::vector<int> expected; /* payload bytes in arrival order */
};

// Makes gtest print a failing case by its name instead of dumping the struct's bytes.
[[maybe_unused]] void PrintTo(const InjectCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftdevInject : public SoftdevFixture, public ::testing::WithParamInterface<InjectCase> {
protected:
    // Clears the rules before the base teardown, so that a rule left by this case, even a failed
    // one, cannot act on a later test's traffic.
    void TearDown() override
    {
        ctl("inject clear");
        SoftdevFixture::TearDown();
    }
};

TEST_P(SoftdevInject, RuleActsAsConfigured)
{
    const InjectCase &c = GetParam();
    UdQp &snd           = make_ud();
    UdQp &rcv           = make_ud();
    ibv_ah *ah          = ah_to_self();
    static char sbuf[64], rbuf[64 * 64];
    ibv_mr *smr = reg(sbuf, sizeof(sbuf));
    ibv_mr *rmr = reg(rbuf, sizeof(rbuf));
    // Posts 32 receives before any rule exists. That covers the largest case: 6 sends, or 3 sends
    // plus a duplicate, and then the terminator.
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf + 64 * i, 64, i), 0);
    }
    // ctl returns the new rule's index, or a negative value when it refuses the rule. The index is
    // used again at the end to read the rule's hit count.
    long idx = ctl((std::string("inject ") + c.rule).c_str());
    ASSERT_GE(idx, 0) << c.rule;

    for (int i = 1; i <= c.sends; ++i) {
        // Each datagram carries its own sequence number as its only byte, at sbuf[i]. The
        // terminator is sent from sbuf[0].
        sbuf[i] = (char)i;
        ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, smr, sbuf + i, 1, i, 0), 0);
    }
    // The terminator is built here because it needs IBV_WR_SEND_WITH_IMM. The op=send rules leave
    // that opcode alone, so it always arrives.
    ibv_sge sge          = {(uintptr_t)sbuf, 1, smr->lkey};
    ibv_send_wr wr       = {}, *bad;
    wr.sg_list           = &sge;
    wr.num_sge           = 1;
    wr.opcode            = IBV_WR_SEND_WITH_IMM;
    wr.send_flags        = IBV_SEND_SIGNALED;
    wr.wr.ud.ah          = ah;
    wr.wr.ud.remote_qpn  = rcv.qp->qp_num;
    wr.wr.ud.remote_qkey = kQkey;
    ASSERT_EQ(ibv_post_send(snd.qp, &wr, &bad), 0);

    std::vector<int> got;
    bool end = false;
    ibv_wc wc;
    // Polling goes on after the terminator until the expected count is reached, or until poll_one
    // returns false. Example, delay_first: 2 and 3 arrive, then the terminator; got holds only 2
    // of 3 entries, so the loop keeps polling until the delayed 1 arrives.
    while ((!end || got.size() < c.expected.size()) && poll_one(rcv.cq, &wc)) {
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
        if (wc.wc_flags & IBV_WC_WITH_IMM) {
            end = true;
        } else {
            // A UD receive starts with a 40-byte global routing header, so the single payload byte
            // sits at offset 40 of the 64-byte slot that wr_id names.
            got.push_back(rbuf[64 * wc.wr_id + 40]);
        }
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(got, c.expected);
    // A nonzero hit count shows that the rule matched, and the outcome did not come from loss by
    // chance.
    EXPECT_GT(ctl(("hits " + std::to_string(idx)).c_str()), 0);
}

// Example, drop_every_second: every=2 drops datagrams 2, 4 and 6 and leaves {1, 3, 5}. A prob of
// 1000000 is the largest value accepted (2000000 is refused below), and at that value every
// datagram is dropped.
INSTANTIATE_TEST_SUITE_P(
    Rules, SoftdevInject,
    ::testing::Values(
        InjectCase{"drop_every_second", "drop:op=send,every=2", 6, {1, 3, 5}},
        InjectCase{"drop_first_two", "drop:op=send,first=2", 4, {3, 4}},
        InjectCase{"drop_by_payload_byte", "drop:op=send,off=0,byte=4", 6, {1, 2, 3, 5, 6}},
        InjectCase{"dup_first", "dup:op=send,first=1", 3, {1, 1, 2, 3}},
        InjectCase{"reorder_first", "reorder:op=send,first=1", 3, {2, 1, 3}},
        InjectCase{"delay_first", "delay:op=send,first=1,us=20000", 3, {2, 3, 1}},
        InjectCase{"drop_all_by_probability", "drop:op=send,prob=1000000,seed=5", 3, {}}),
    [](const ::testing::TestParamInfo<InjectCase> &i) { return std::string(i.param.name); });

TEST(SoftdevInjectCtl, MalformedRulesAreRefused)
{
    for (const char *bad :
         {"inject explode", "inject drop:every", "inject drop:off=99999",
          "inject drop:prob=2000000", "inject drop:first=x", "bogus", "inject refuse:first=1",
          "inject refuse:call=open_device", "inject refuse:call=create_qp,state=rtr",
          "inject refuse:call=modify_qp,state=sqd", "inject refuse:call=create_qp,type=xrc",
          "inject refuse:call=create_qp,err=0", "inject drop:call=create_qp"}) {
        EXPECT_LT(ctl(bad), 0) << bad;
    }
}

class SoftdevRefuse : public SoftdevFixture {
protected:
    void TearDown() override
    {
        ctl("inject clear");
        SoftdevFixture::TearDown();
    }
};

/* A refused creation fails with the rule's error number; queue pairs of
 * another type, and the one after the rule's count, are created. */
TEST_F(SoftdevRefuse, QueuePairCreationFailsAsTold)
{
    ibv_cq *cq = ibv_create_cq(ctx, 64, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    qps.push_back(UdQp{cq, nullptr, nullptr});
    long idx = ctl("inject refuse:call=create_qp,type=rc,first=1,err=12");
    ASSERT_GE(idx, 0);

    UdQp &ud = make_ud();
    EXPECT_NE(ud.qp, nullptr) << "a UD queue pair met a rule of RC";
    ibv_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = cq;
    ia.qp_type              = IBV_QPT_RC;
    ia.cap.max_send_wr = ia.cap.max_recv_wr = 16;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    // errno is cleared so that the check below reflects only the refused call.
    errno                                     = 0;
    EXPECT_EQ(ibv_create_qp(pd, &ia), nullptr);
    EXPECT_EQ(ENOMEM, errno);
    ibv_qp *qp = ibv_create_qp(pd, &ia);
    EXPECT_NE(qp, nullptr) << "the rule refused more than its first";
    qps.push_back(UdQp{nullptr, qp, nullptr});
    // Exactly one hit: neither the UD creation nor the second RC creation counted against the
    // rule.
    EXPECT_EQ(1, ctl(("hits " + std::to_string(idx)).c_str()));
}

/* A refused move leaves the queue pair where it was; the move is made when
 * it is asked again. */
TEST_F(SoftdevRefuse, StateMoveFailsAsTold)
{
    UdQp &x = make_rc(), &y = make_rc();
    ASSERT_NE(x.qp, nullptr);
    ASSERT_NE(y.qp, nullptr);
    ASSERT_GE(ctl("inject refuse:call=modify_qp,type=rc,state=rtr,first=1"), 0);

    // This rule gives no err=, and rc_connect then fails with EINVAL when the move to RTR is
    // refused.
    EXPECT_EQ(EINVAL, rc_connect(x.qp, y.qp->qp_num, lid));
    ibv_qp_attr attr;
    ibv_qp_init_attr init;
    ASSERT_EQ(0, ibv_query_qp(x.qp, &attr, IBV_QP_STATE, &init));
    EXPECT_EQ(IBV_QPS_INIT, attr.qp_state);
    EXPECT_EQ(0, rc_connect(x.qp, y.qp->qp_num, lid));
    ASSERT_EQ(0, ibv_query_qp(x.qp, &attr, IBV_QP_STATE, &init));
    EXPECT_EQ(IBV_QPS_RTS, attr.qp_state);
}

} // namespace

namespace {

class SoftdevEvents : public SoftdevFixture {};

/* Port, device and unknown events reach the async descriptor as the adapter would send them. */
TEST_F(SoftdevEvents, InjectedAsyncEventsArrive)
{
    // Non-blocking, so the final read after all events returns -1 with EAGAIN instead of hanging.
    ASSERT_EQ(fcntl(ctx->async_fd, F_SETFL, fcntl(ctx->async_fd, F_GETFL) | O_NONBLOCK), 0);
    struct {
        int type;
        bool port;
    } cases[] = {{IBV_EVENT_PORT_ERR, true},
                 {IBV_EVENT_PORT_ACTIVE, true},
                 {IBV_EVENT_DEVICE_FATAL, false},
                 {18, false},
                 {30, false}};
    for (auto &c : cases) {
        // ctl returns 1 for each event it queued. Cases marked port must report port 1 as their
        // element.
        ASSERT_EQ(ctl(("event " + std::to_string(c.type)).c_str()), 1);
        ibv_async_event ev;
        ASSERT_EQ(ibv_get_async_event(ctx, &ev), 0);
        EXPECT_EQ((int)ev.event_type, c.type);
        if (c.port) {
            EXPECT_EQ(ev.element.port_num, 1);
        }
        ibv_ack_async_event(&ev);
    }
    ibv_async_event ev;
    EXPECT_EQ(ibv_get_async_event(ctx, &ev), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The second argument names a port that the device lacks, so the event is refused.
    EXPECT_LT(ctl("event 3 9"), 0) << "no such port";
    EXPECT_LT(ctl("event 42"), 0) << "beyond what the event type can hold";
}

} // namespace
