/*
 * softdev between processes: Debian's UD, RC and SRQ pingpong programs
 * (polled and event mode) as smoke tests, a killed peer that must not hang
 * its partner, and processes that exit or are killed leaving nothing in
 * /dev/shm (on the two-process fixture).
 */
#include "sd_test_util.h"

#include "common/two_process.h"

#include <dirent.h>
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
    int s             = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a     = {};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len     = sizeof(a);
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof(a)) != 0 ||
        getsockname(s, (sockaddr *)&a, &len) != 0) {
        if (s >= 0) {
            close(s);
        }
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

struct PingpongCase {
    const char *name;
    const char *tool; /* a program of Debian's ibverbs-utils */
    const char *opts;
};

[[maybe_unused]] void PrintTo(const PingpongCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftdevPingpong : public ::testing::TestWithParam<PingpongCase> {};

/* Debian's pingpong programs, unmodified, between two processes: UD, RC and
 * RC with a shared receive queue, polled and with events, up to 64 KiB. */
TEST_P(SoftdevPingpong, RunsBetweenTwoProcesses)
{
    const PingpongCase &c = GetParam();
    std::string path      = std::string("/usr/bin/") + c.tool;
    if (access(path.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "ibverbs-utils not installed";
    }
    std::string opts = std::string(" ") + c.opts + " -d softdev_0 -n 200 -p " +
                       std::to_string(free_port());
    std::string tool = tool_env() + " timeout 60 " + path + opts;
    std::string out;
    /* The server waits for its client; the client retries its connect for a while. */
    std::string cmd = tool + " > /dev/null 2>&1 & srv=$!; ok=1; for i in $(seq 50); do " + tool +
                      " 127.0.0.1 && { ok=0; break; }; sleep 0.2; done; wait $srv; srv_rc=$?;"
                      " exit $((ok | srv_rc))";
    int rc = run_cmd("bash -c '" + cmd + "'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("200 iters"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SoftdevPingpong,
    ::testing::Values(PingpongCase{"ud_polled", "ibv_ud_pingpong", ""},
                      PingpongCase{"ud_events", "ibv_ud_pingpong", "-e"},
                      PingpongCase{"rc_polled_checked", "ibv_rc_pingpong", "-s 1 -c"},
                      PingpongCase{"rc_polled_4KiB", "ibv_rc_pingpong", "-s 4096 -m 1024"},
                      PingpongCase{"rc_events_64KiB", "ibv_rc_pingpong", "-e -s 65536 -m 4096 -c"},
                      PingpongCase{"srq_polled", "ibv_srq_pingpong", "-s 4096"},
                      PingpongCase{"srq_events_64KiB", "ibv_srq_pingpong", "-e -s 65536 -m 2048"}),
    [](const ::testing::TestParamInfo<PingpongCase> &i) { return std::string(i.param.name); });

class SoftdevPeer : public SoftdevFixture {
protected:
    /* No device may be open across fork: the child's contexts would be dead. */
    void SetUp() override {}
};

TEST_F(SoftdevPeer, KilledPeerDoesNotHangItsPartner)
{
    qrv_test::TwoProcess peers;
    peers.start([this](qrv_test::PeerLink &link) {
        SoftdevFixture::SetUp();
        UdQp &q = make_ud();
        link.send_value(q.qp->qp_num);
        pause(); /* until killed */
    });
    SoftdevFixture::SetUp();
    uint32_t peer_qpn = 0;
    bool got          = peers.link().recv_value(&peer_qpn);
    peers.kill_peer();
    ASSERT_TRUE(got) << "peer did not report its QP";

    UdQp &q      = make_ud();
    ibv_ah *ah   = ah_to_self();
    char buf[64] = {};
    ibv_mr *mr   = reg(buf, sizeof(buf));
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
    UdQp &q         = make_ud();
    const int count = 20;
    static char rbuf[count * 128];
    ibv_mr *mr = reg(rbuf, sizeof(rbuf));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(post_recv(q.qp, mr, rbuf + 128 * i, 128, i), 0);
    }
    uint32_t qpn = q.qp->qp_num;
    /* The child needs its own contexts: it runs a fresh verbs program. */
    std::string out;
    std::string cmd =
        std::string("QRV_SD_SEND_QPN=") + std::to_string(qpn) +
        " QRV_SD_SEND_COUNT=" + std::to_string(count) + " /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=SoftdevPeerHelper.SendAndExit --gtest_also_run_disabled_tests";
    ASSERT_EQ(run_cmd(cmd, &out), 0) << out;
    for (int i = 0; i < count; ++i) {
        ibv_wc wc;
        ASSERT_TRUE(poll_one(q.cq, &wc)) << "datagram " << i << " was lost";
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
        EXPECT_EQ(rbuf[128 * wc.wr_id + 40], (char)i);
    }
}

/* Entries of /dev/shm that belong to fabric: its object, sysfs stand-in, rings. */
std::vector<std::string> shm_entries(const std::string &fabric)
{
    std::vector<std::string> names;
    DIR *d = opendir("/dev/shm");
    if (d == nullptr) {
        return names;
    }
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string n = e->d_name;
        if (n == fabric || n.rfind(fabric + ".", 0) == 0) {
            names.push_back(n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

/*
 * A process of fabric (run as a peer): opens the device with a UD queue pair,
 * sends its QPN over the link and learns its partner's, exchanges one
 * datagram with it (so that the rings exist) and says so; then it exits
 * without closing anything, or waits to be killed.
 */
void fabric_process(const std::string &fabric, qrv_test::PeerLink &link, bool exit_without_close)
{
    setenv("QRV_SOFTDEV_FABRIC", fabric.c_str(), 1);
    ibv_context *ctx = open_first_device();
    ASSERT_NE(ctx, nullptr);
    ibv_pd *pd = ibv_alloc_pd(ctx);
    ibv_cq *cq = ibv_create_cq(ctx, 16, nullptr, nullptr, 0);
    ibv_qp *qp = create_ud_qp(pd, cq, 4, 4);
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(SoftdevFixture::to_rts(qp), 0);
    static char buf[256];
    ibv_mr *mr = ibv_reg_mr(pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(mr, nullptr);
    ibv_port_attr pa;
    ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
    ibv_ah_attr aa = {};
    aa.port_num    = 1;
    aa.dlid        = pa.lid;
    ibv_ah *ah     = ibv_create_ah(pd, &aa);
    ASSERT_NE(ah, nullptr);
    /* The receive is posted before the partner can learn where to send. */
    ASSERT_EQ(SoftdevFixture::post_recv(qp, mr, buf, 128, 1), 0);
    uint32_t peer = 0;
    ASSERT_TRUE(link.send_value(qp->qp_num));
    ASSERT_TRUE(link.recv_value(&peer));
    ASSERT_EQ(SoftdevFixture::post_send(qp, ah, peer, mr, buf + 128, 8, 2), 0);
    ibv_wc wc;
    for (int got = 0; got < 2; ++got) {
        ASSERT_TRUE(poll_one(qp->send_cq, &wc, 20000));
        ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
    }
    link.send("exchanged");
    if (exit_without_close) {
        fflush(nullptr);
        exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    for (;;) {
        pause();
    }
}

struct ShmCase {
    const char *name;
    bool killed;           /* two processes killed, else one that exits without closing */
    bool same_fabric_next; /* killed: the next process attaches the same fabric (or another) */
};

[[maybe_unused]] void PrintTo(const ShmCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoftdevShm : public ::testing::TestWithParam<ShmCase> {};

/* Fabric objects, sysfs stand-ins and rings do not outlive their processes. */
TEST_P(SoftdevShm, ProcessesLeaveNothingInDevShm)
{
    const ShmCase &c   = GetParam();
    std::string fabric = "qrvtest-shm-" + std::to_string(getpid()) + "-" + c.name;
    int n              = c.killed ? 2 : 1;
    qrv_test::TwoProcess procs[2];
    for (int i = 0; i < n; ++i) {
        procs[i].start([&](qrv_test::PeerLink &link) { fabric_process(fabric, link, !c.killed); });
    }
    uint32_t qpn[2] = {0, 0};
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(procs[i].link().recv_value(&qpn[i])) << "process " << i << " did not start";
    }
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(procs[i].link().send_value(qpn[(i + 1) % n]));
    }
    std::string said;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(procs[i].link().recv(&said)) << "process " << i << " did not exchange";
    }
    if (!c.killed) {
        ASSERT_TRUE(procs[0].join());
        EXPECT_EQ(shm_entries(fabric), std::vector<std::string>{});
        return;
    }
    std::vector<std::string> live = shm_entries(fabric);
    EXPECT_EQ(live.size(), 4u) << "the fabric, its sysfs stand-in and a ring each way";
    for (int i = 0; i < n; ++i) {
        procs[i].kill_peer();
    }
    /* Whoever attaches next, to this fabric or to any other, removes them
     * (another test's process may be the first). */
    std::string next = c.same_fabric_next ? fabric : fabric + "-next";
    qrv_test::TwoProcess later;
    later.start([&](qrv_test::PeerLink &) {
        setenv("QRV_SOFTDEV_FABRIC", next.c_str(), 1);
        ibv_context *ctx = open_first_device();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ibv_close_device(ctx), 0);
    });
    ASSERT_TRUE(later.join());
    EXPECT_EQ(shm_entries(fabric), std::vector<std::string>{});
    EXPECT_EQ(shm_entries(next), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SoftdevShm,
    ::testing::Values(ShmCase{"exit_without_close", false, false},
                      ShmCase{"killed_then_the_fabric_is_attached", true, true},
                      ShmCase{"killed_then_another_fabric_is_attached", true, false}),
    [](const ::testing::TestParamInfo<ShmCase> &i) { return std::string(i.param.name); });

/* Run by the test above in a child process: sends, then leaves at once. */
TEST(SoftdevPeerHelper, SendAndExit)
{
    const char *q = getenv("QRV_SD_SEND_QPN");
    if (q == nullptr) {
        GTEST_SKIP() << "helper of DatagramsInFlightSurviveTheSenderExit";
    }
    int count        = atoi(getenv("QRV_SD_SEND_COUNT"));
    ibv_context *ctx = open_first_device();
    ASSERT_NE(ctx, nullptr);
    ibv_pd *pd = ibv_alloc_pd(ctx);
    ibv_cq *cq = ibv_create_cq(ctx, 64, nullptr, nullptr, 0);
    ibv_qp *qp = create_ud_qp(pd, cq, 64, 1);
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(SoftdevFixture::to_rts(qp), 0);
    ibv_port_attr pa;
    ibv_query_port(ctx, 1, &pa);
    ibv_ah_attr aa = {};
    aa.port_num    = 1;
    aa.dlid        = pa.lid;
    ibv_ah *ah     = ibv_create_ah(pd, &aa);
    static char buf[64];
    ibv_mr *mr = ibv_reg_mr(pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
    for (int i = 0; i < count; ++i) {
        buf[i] = (char)i;
        ASSERT_EQ(SoftdevFixture::post_send(qp, ah, (uint32_t)strtoul(q, nullptr, 0), mr, buf + i,
                                            1, i, i == count - 1 ? IBV_SEND_SIGNALED : 0),
                  0);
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
