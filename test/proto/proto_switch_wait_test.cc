/* A transport switch (to RC or DC) whose peer stops taking part after it has
 * answered: the end that waits for the peer's next step (CSTART_ACK after its
 * CSTART, or CSTART after its CREP) holds its sends back meanwhile. When the peer's
 * new channel fails there, the peer's connection fails and nothing more of
 * the switch comes; the waiting end's sends end with an error when the
 * peer's close notice arrives, or at the latest once it has waited out the
 * out-of-band TIMEOUT (short here). */
#include <gtest/gtest.h>

#include <time.h>

#include <ostream>
#include <string>

#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_peer_side.h"
#include "qrv/proto/proto_conn_int.h"

using qrv_test::PeerLink;
using qrv_test::PeerMessage;
using qrv_test::PeerSide;
using qrv_test::TwoProcess;

namespace {

constexpr double kSwitchDeadlineSec = 120;

/* Which end's new channel fails: that end's adapter gives up on the
 * channel's messages, its connection fails, and it sends nothing more of
 * the switch. The other end is left waiting: the asker for CSTART_ACK
 * after its CSTART, or the answerer for CSTART after its CREP. */
struct StallCase {
    const char *name;
    bool answerer_fails; /* else the asker's channel fails */
    const char *tl;      /* "rc" or "dc" */
    const char *timeout; /* the transport's TIMEOUT and RETRY_COUNT */
    const char *retry_count;
};

constexpr const char *kRcTimeout = "QRV_RC_TIMEOUT", *kRcRetries = "QRV_RC_RETRY_COUNT";
constexpr const char *kDcTimeout = "QRV_DC_TIMEOUT", *kDcRetries = "QRV_DC_RETRY_COUNT";

void PrintTo(const StallCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnansweredSwitch : public ::testing::TestWithParam<StallCase> {};

/* Every message of this process's connected queue pairs goes nowhere. */
void FailNewChannels(qrv_test::ScopedEnv &env)
{
    env.set("QRV_SOFTDEV_INJECT", "blackhole");
}

/* Progress until the connection has answered a CREQ: its CREP is out and
 * its sends are held back until the peer's CSTART. One progress call may
 * also take that CSTART (the peer answers while this side waits for a CPU
 * between its polls) and end the switch on the new transport. */
bool AnswerCreq(PeerSide &side, qrv_conn_h conn)
{
    auto answered = [conn] {
        return (conn->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED) ||
               ((conn->next_channel == nullptr) && !qrv_proto_conn_on_oob(conn));
    };

    for (time_t deadline = time(nullptr) + PeerSide::kWaitSec; time(nullptr) < deadline;) {
        if (answered()) {
            return true;
        }
        qrv_progress(side.context());
    }
    ADD_FAILURE() << "no CREQ answered: " << qrv_proto_conn_switch_status_str(conn);
    return false;
}

/* An eager and a rendezvous send, posted before the switch holds sends
 * back or while it does; both must end with an error, neither may wait for
 * ever, and the connection is left failed. */
void SendsEndWithAnError(PeerSide &side, qrv_conn_h conn)
{
    std::string eager = PeerMessage(0, 0), rndv = PeerMessage(0, 5);
    qrv_send_req_t reqs[2];

    side.PostSend(reqs[0], conn, eager, 1);
    side.PostSend(reqs[1], conn, rndv, 2);
    for (qrv_send_req_t &req : reqs) {
        ASSERT_TRUE(side.Wait(req.base)) << qrv_proto_conn_switch_status_str(conn);
        EXPECT_NE(QRV_OK, req.base.error) << "tag " << req.op.send.tag;
    }
    EXPECT_NE(QRV_OK, conn->failed) << qrv_proto_conn_switch_status_str(conn);
    EXPECT_EQ(nullptr, conn->next_channel) << qrv_proto_conn_switch_status_str(conn);
}

TEST_P(UnansweredSwitch, HeldSendsEndWithAnError)
{
    const StallCase &c = GetParam();
    qrv_test::ScopedEnv env{{"QRV_TLS", c.tl},
                            {"QRV_OOB_TIMEOUT", "3s"},
                            {c.timeout, "8"},
                            {c.retry_count, "2"}};
    TwoProcess peers(kSwitchDeadlineSec);

    /* The peer answers the switch that this process asks for. */
    peers.start([&c](PeerLink &link) {
        qrv_test::ScopedEnv inject;
        if (c.answerer_fails) {
            FailNewChannels(inject);
        }
        PeerSide side;
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.Connect(link.exchange(side.Address()));
        ASSERT_NE(nullptr, conn);
        ASSERT_TRUE(AnswerCreq(side, conn));
        if (!c.answerer_fails) {
            SendsEndWithAnError(side, conn);
        }
        /* Its own channel's failure ends the switch here. */
        for (time_t deadline = time(nullptr) + PeerSide::kWaitSec;
             (conn->next_channel != nullptr) && (time(nullptr) < deadline);) {
            qrv_progress(side.context());
        }
        EXPECT_EQ(nullptr, conn->next_channel) << qrv_proto_conn_switch_status_str(conn);
        EXPECT_EQ("done", side.Exchange(link, "done"));
    });

    {
        qrv_test::ScopedEnv inject;
        if (!c.answerer_fails) {
            FailNewChannels(inject);
        }
        PeerSide side;
        ASSERT_TRUE(side.ok());
        qrv_conn_h conn = side.Connect(peers.link().exchange(side.Address()));
        ASSERT_NE(nullptr, conn);
        SendsEndWithAnError(side, conn);
        /* Whatever the peer still sends of the switch is taken and
         * ignored meanwhile. */
        EXPECT_EQ("done", side.Exchange(peers.link(), "done"));
        EXPECT_NE(QRV_OK, conn->failed);
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UnansweredSwitch,
    ::testing::Values(StallCase{"AnsweringPeersChannelFails", true, "rc", kRcTimeout, kRcRetries},
                      StallCase{"AskingPeersChannelFails", false, "rc", kRcTimeout, kRcRetries},
                      StallCase{"DcAnsweringPeersChannelFails", true, "dc", kDcTimeout, kDcRetries},
                      StallCase{"DcAskingPeersChannelFails", false, "dc", kDcTimeout, kDcRetries}),
    [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

} // namespace
