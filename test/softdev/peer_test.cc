/*
 * softdev between processes: Debian's UD pingpong (polled and event mode) as
 * a smoke test, and a killed peer that must not hang its partner. The peer is
 * forked; addresses travel over a socketpair; every wait has a deadline.
 */
#include "sd_test_util.h"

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

/* Reads exactly len bytes or fails after a deadline. */
bool read_full(int fd, void *buf, size_t len, unsigned timeout_ms = 20000)
{
    size_t got = 0;
    uint64_t end = now_ms() + timeout_ms;
    while (got < len) {
        pollfd p = {fd, POLLIN, 0};
        if (now_ms() > end || poll(&p, 1, 100) < 0)
            return false;
        if (p.revents & POLLIN) {
            ssize_t n = read(fd, (char *)buf + got, len - got);
            if (n <= 0)
                return false;
            got += n;
        }
    }
    return true;
}

class SoftdevPeer : public SoftdevFixture {
protected:
    /* No device may be open across fork: the child's contexts would be dead. */
    void SetUp() override {}
};

TEST_F(SoftdevPeer, KilledPeerDoesNotHangItsPartner)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[0]);
        SoftdevFixture::SetUp();
        UdQp &q = make_ud();
        uint32_t qpn = q.qp->qp_num;
        if (write(sv[1], &qpn, sizeof(qpn)) != sizeof(qpn))
            _exit(1);
        pause(); /* until killed */
        _exit(0);
    }
    close(sv[1]);
    SoftdevFixture::SetUp();
    uint32_t peer_qpn = 0;
    bool got = read_full(sv[0], &peer_qpn, sizeof(peer_qpn));
    kill(pid, SIGKILL);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    close(sv[0]);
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

/* Entries of /dev/shm that belong to fabric: its object, sysfs stand-in, rings. */
std::vector<std::string> shm_entries(const std::string &fabric)
{
    std::vector<std::string> names;
    DIR *d = opendir("/dev/shm");
    if (d == nullptr)
        return names;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string n = e->d_name;
        if (n == fabric || n.rfind(fabric + ".", 0) == 0)
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

/* Children that are killed and reaped whatever happens to the test. */
struct Children {
    std::vector<pid_t> pids;
    ~Children() { kill_all(); }
    void kill_all()
    {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        pids.clear();
    }
};

/*
 * A process of fabric: opens the device, makes a UD queue pair, sends its QPN
 * over fd and reads its peer's, exchanges one datagram with it (so that the
 * rings exist), writes 'R', then either exits without closing anything or
 * waits to be killed. Exit status 0 when all went well.
 */
[[noreturn]] void fabric_process(const std::string &fabric, int fd, bool exit_without_close)
{
    setenv("QRV_SOFTDEV_FABRIC", fabric.c_str(), 1);
    ibv_device **list = ibv_get_device_list(nullptr);
    ibv_context *ctx = list ? ibv_open_device(list[0]) : nullptr;
    if (ctx == nullptr)
        _exit(2);
    ibv_pd *pd = ibv_alloc_pd(ctx);
    ibv_cq *cq = ibv_create_cq(ctx, 16, nullptr, nullptr, 0);
    ibv_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = cq;
    ia.qp_type = IBV_QPT_UD;
    ia.cap.max_send_wr = ia.cap.max_recv_wr = 4;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    ibv_qp *qp = ibv_create_qp(pd, &ia);
    ibv_port_attr pa;
    static char buf[256];
    ibv_mr *mr = ibv_reg_mr(pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
    if (qp == nullptr || mr == nullptr || SoftdevFixture::to_rts(qp) != 0 || ibv_query_port(ctx, 1, &pa))
        _exit(3);
    ibv_ah_attr aa = {};
    aa.port_num = 1;
    aa.dlid = pa.lid;
    ibv_ah *ah = ibv_create_ah(pd, &aa);
    /* The receive is posted before the peer can learn where to send. */
    uint32_t qpn = qp->qp_num, peer = 0;
    if (ah == nullptr || SoftdevFixture::post_recv(qp, mr, buf, 128, 1) != 0)
        _exit(4);
    if (write(fd, &qpn, 4) != 4 || !read_full(fd, &peer, 4))
        _exit(5);
    ibv_wc wc;
    if (SoftdevFixture::post_send(qp, ah, peer, mr, buf + 128, 8, 2) != 0)
        _exit(5);
    for (int got = 0; got < 2; ++got)
        if (!poll_one(cq, &wc, 20000) || wc.status != IBV_WC_SUCCESS)
            _exit(6);
    char r = 'R';
    if (write(fd, &r, 1) != 1)
        _exit(7);
    if (exit_without_close)
        exit(0);
    for (;;)
        pause();
}

pid_t spawn(Children &kids, const std::string &fabric, bool exit_without_close, int *fd)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        fabric_process(fabric, sv[1], exit_without_close);
    }
    close(sv[1]);
    if (pid > 0)
        kids.pids.push_back(pid);
    *fd = sv[0];
    return pid;
}

/* Runs a process that opens a device of fabric and closes it; true on success. */
bool open_and_close(const std::string &fabric)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QRV_SOFTDEV_FABRIC", fabric.c_str(), 1);
        ibv_device **list = ibv_get_device_list(nullptr);
        ibv_context *ctx = list ? ibv_open_device(list[0]) : nullptr;
        _exit(ctx != nullptr && ibv_close_device(ctx) == 0 ? 0 : 1);
    }
    int st = -1;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct ShmCase {
    const char *name;
    bool killed;              /* two processes killed, else one that exits without closing */
    const char *next_attach;  /* killed: who attaches next ("same" or "other" fabric) */
};

[[maybe_unused]] void PrintTo(const ShmCase &c, std::ostream *os) { *os << c.name; }

class SoftdevShm : public ::testing::TestWithParam<ShmCase> {};

/* Fabric objects, sysfs stand-ins and rings do not outlive their processes. */
TEST_P(SoftdevShm, ProcessesLeaveNothingInDevShm)
{
    const ShmCase &c = GetParam();
    std::string fabric = "qrvtest-shm-" + std::to_string(getpid()) + "-" + c.name;
    Children kids;
    int fd[2] = {-1, -1};
    int n = c.killed ? 2 : 1;
    for (int i = 0; i < n; ++i)
        ASSERT_GT(spawn(kids, fabric, !c.killed, &fd[i]), 0);
    uint32_t qpn[2] = {0, 0};
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(read_full(fd[i], &qpn[i], 4)) << "process " << i << " did not start";
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(write(fd[i], &qpn[(i + 1) % n], 4), 4);
    for (int i = 0; i < n; ++i) {
        char r = 0;
        ASSERT_TRUE(read_full(fd[i], &r, 1)) << "process " << i << " did not exchange";
        close(fd[i]);
    }
    if (!c.killed) {
        int st = -1;
        ASSERT_EQ(waitpid(kids.pids[0], &st, 0), kids.pids[0]);
        kids.pids.clear();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(shm_entries(fabric), std::vector<std::string>{});
        return;
    }
    std::vector<std::string> live = shm_entries(fabric);
    EXPECT_EQ(live.size(), 4u) << "the fabric, its sysfs stand-in and a ring each way";
    kids.kill_all();
    EXPECT_EQ(shm_entries(fabric), live) << "nobody is left to remove them";
    std::string next = strcmp(c.next_attach, "same") == 0 ? fabric : fabric + "-next";
    ASSERT_TRUE(open_and_close(next));
    EXPECT_EQ(shm_entries(fabric), std::vector<std::string>{});
    EXPECT_EQ(shm_entries(next), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SoftdevShm,
    ::testing::Values(ShmCase{"exit_without_close", false, ""},
                      ShmCase{"killed_then_the_fabric_is_reused", true, "same"},
                      ShmCase{"killed_then_any_fabric_is_attached", true, "other"}),
    [](const ::testing::TestParamInfo<ShmCase> &i) { return std::string(i.param.name); });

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
