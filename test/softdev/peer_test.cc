/*
 * softdev between processes: Debian's UD pingpong (polled and event mode) as
 * a smoke test, and a killed peer that must not hang its partner (on the
 * two-process fixture).
 */
#include "sd_test_util.h"

#include "common/two_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sdtest;

namespace {

/* A TCP port nobody listens on right now (the kernel's choice). */
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(s, (sockaddr *)&a, &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

class SoftdevPingpong : public ::testing::TestWithParam<bool> {};

TEST_P(SoftdevPingpong, UdPingpongRunsBetweenTwoProcesses)
{
    if (access("/usr/bin/ibv_ud_pingpong", X_OK) != 0)
        GTEST_SKIP() << "ibverbs-utils not installed";
    bool events = GetParam();
    std::string opts = std::string(events ? " -e" : "") + " -d softdev_0 -n 200 -p " +
                       std::to_string(free_port());
    std::string tool = tool_env() + " timeout 60 /usr/bin/ibv_ud_pingpong" + opts;
    std::string out;
    /* The server waits for its client; the client retries its connect for a while. */
    std::string cmd = tool + " > /dev/null 2>&1 & srv=$!; ok=1; for i in $(seq 50); do " + tool +
                      " 127.0.0.1 && { ok=0; break; }; sleep 0.2; done; wait $srv; srv_rc=$?;"
                      " exit $((ok | srv_rc))";
    int rc = run_cmd("bash -c '" + cmd + "'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("200 iters"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, SoftdevPingpong, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "events" : "polled";
                         });

class SoftdevPeer : public SoftdevFixture {
protected:
    /* No device may be open across fork: the child's contexts would be dead. */
    void SetUp() override {}
};

TEST_F(SoftdevPeer, KilledPeerDoesNotHangItsPartner)
{
    qrv_test::TwoProcess peers(20);
    peers.start([this](qrv_test::PeerLink &link) {
        SoftdevFixture::SetUp();
        UdQp &q = make_ud();
        link.send_value(q.qp->qp_num);
        pause(); /* until killed */
    });
    SoftdevFixture::SetUp();
    uint32_t peer_qpn = 0;
    bool got = peers.link().recv_value(&peer_qpn);
    peers.kill_peer();
    ASSERT_TRUE(got) << "peer did not report its QP";

    UdQp &q = make_ud();
    ibv_ah *ah = ah_to_self();
    char buf[64] = {};
    ibv_mr *mr = reg(buf, sizeof(buf));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(post_send(q.qp, ah, peer_qpn, mr, buf, 8, i), 0);
        ibv_wc wc;
        ASSERT_TRUE(poll_one(q.cq, &wc)) << "send to a dead peer must still complete";
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    }
    /* The dead peer was found and its queue pairs released. */
    EXPECT_GE(ctl("count drop_dead") + ctl("count drop_no_qp"), 3);
    /* TearDown closes the device: it must not hang either. */
}

/* Datagrams still in the ring when their sender exits are delivered all the same. */
TEST_F(SoftdevPeer, DatagramsInFlightSurviveTheSenderExit)
{
    SoftdevFixture::SetUp();
    UdQp &q = make_ud();
    const int count = 20;
    static char rbuf[count * 128];
    ibv_mr *mr = reg(rbuf, sizeof(rbuf));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(post_recv(q.qp, mr, rbuf + 128 * i, 128, i), 0);
    uint32_t qpn = q.qp->qp_num;
    /* The child needs its own contexts: it runs a fresh verbs program. */
    std::string out;
    std::string cmd = std::string("QRV_SD_SEND_QPN=") + std::to_string(qpn) + " QRV_SD_SEND_COUNT=" +
                      std::to_string(count) + " /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=SoftdevPeerHelper.SendAndExit --gtest_also_run_disabled_tests";
    ASSERT_EQ(run_cmd(cmd, &out), 0) << out;
    for (int i = 0; i < count; ++i) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(q.cq, &wc)) << "datagram " << i << " was lost";
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
        EXPECT_EQ(rbuf[128 * wc.wr_id + 40], (char)i);
    }
}

/* Run by the test above in a child process: sends, then leaves at once. */
TEST(SoftdevPeerHelper, SendAndExit)
{
    const char *q = getenv("QRV_SD_SEND_QPN");
    if (q == nullptr)
        GTEST_SKIP() << "helper of DatagramsInFlightSurviveTheSenderExit";
    int count = atoi(getenv("QRV_SD_SEND_COUNT"));
    ibv_device **list = ibv_get_device_list(nullptr);
    ASSERT_NE(list, nullptr);
    ibv_context *ctx = ibv_open_device(list[0]);
    ibv_free_device_list(list);
    ibv_pd *pd = ibv_alloc_pd(ctx);
    ibv_cq *cq = ibv_create_cq(ctx, 64, nullptr, nullptr, 0);
    ibv_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = cq;
    ia.qp_type = IBV_QPT_UD;
    ia.cap.max_send_wr = 64;
    ia.cap.max_recv_wr = 1;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    ibv_qp *qp = ibv_create_qp(pd, &ia);
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(SoftdevFixture::to_rts(qp), 0);
    ibv_port_attr pa;
    ibv_query_port(ctx, 1, &pa);
    ibv_ah_attr aa = {};
    aa.port_num = 1;
    aa.dlid = pa.lid;
    ibv_ah *ah = ibv_create_ah(pd, &aa);
    static char buf[64];
    ibv_mr *mr = ibv_reg_mr(pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
    for (int i = 0; i < count; ++i) {
        buf[i] = (char)i;
        ASSERT_EQ(SoftdevFixture::post_send(qp, ah, (uint32_t)strtoul(q, nullptr, 0), mr, buf + i, 1, i,
                                            i == count - 1 ? IBV_SEND_SIGNALED : 0), 0);
    }
    ibv_wc wc;
    ASSERT_TRUE(poll_one(cq, &wc));
    /* Leave at once: whatever the receiver has not read yet is in flight. */
    ibv_destroy_qp(qp);
    ibv_destroy_ah(ah);
    ibv_dereg_mr(mr);
    ibv_destroy_cq(cq);
    ibv_dealloc_pd(pd);
    ibv_close_device(ctx);
}

} // namespace
