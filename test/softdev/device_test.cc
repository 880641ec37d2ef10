/* softdev devices: the configurable device list, queries, registration checks
 * (mapped memory, rights, the locked-memory limit), fork. */
#include "common/scoped_env.h"
#include "sd_test_util.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using qrv_test::ScopedEnv;

using namespace sdtest;

namespace {

struct DeviceCount {
    const char *env;
    int expected;
};

[[maybe_unused]] void PrintTo(const DeviceCount &c, std::ostream *os)
{
    *os << c.env;
}

class SoftdevDeviceList : public ::testing::TestWithParam<DeviceCount> {};

TEST_P(SoftdevDeviceList, ListsOpensAndQueriesEveryDevice)
{
    int n = -1;
    ibv_device **list;
    {
        ScopedEnv env({{"QRV_SOFTDEV_DEVICES", GetParam().env}});
        list = ibv_get_device_list(&n);
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(n, GetParam().expected);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::string(ibv_get_device_name(list[i])), "softdev_" + std::to_string(i));
        ibv_context *ctx = ibv_open_device(list[i]);
        ASSERT_NE(ctx, nullptr);
        ibv_device_attr da;
        ASSERT_EQ(ibv_query_device(ctx, &da), 0);
        EXPECT_EQ(da.phys_port_cnt, 1);
        EXPECT_EQ(da.vendor_id, 0x1f3au);
        ibv_port_attr pa;
        ASSERT_EQ(ibv_query_port(ctx, 1, &pa), 0);
        EXPECT_EQ(pa.state, IBV_PORT_ACTIVE);
        EXPECT_EQ(pa.link_layer, IBV_LINK_LAYER_INFINIBAND);
        EXPECT_NE(pa.lid, 0);
        EXPECT_NE(ibv_query_port(ctx, 2, &pa), 0) << "port 2 does not exist";
        union ibv_gid gid0, gid1;
        ASSERT_EQ(ibv_query_gid(ctx, 1, 0, &gid0), 0);
        ASSERT_EQ(ibv_query_gid(ctx, 1, 1, &gid1), 0);
        EXPECT_NE(gid0.global.interface_id, 0u);
        EXPECT_EQ(gid1.global.interface_id, 0u) << "only index 0 holds an address";
        /* The adapter's local CPUs, where the library reads them. */
        std::string path = std::string(list[i]->ibdev_path) + "/device/local_cpus";
        FILE *f          = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr) << path;
        char buf[64] = {};
        EXPECT_NE(fgets(buf, sizeof(buf), f), nullptr);
        fclose(f);
        EXPECT_NE(strtoul(buf, nullptr, 16), 0ul);
        EXPECT_EQ(ibv_close_device(ctx), 0);
    }
    ibv_free_device_list(list);
}

INSTANTIATE_TEST_SUITE_P(Counts, SoftdevDeviceList,
                         ::testing::Values(DeviceCount{"1", 1}, DeviceCount{"2", 2},
                                           DeviceCount{"3", 3},
                                           DeviceCount{"4", 1} /* out of range: default */),
                         [](const ::testing::TestParamInfo<DeviceCount> &i) {
                             return std::string("devices_") + i.param.env;
                         });

/* A setting and what the device then reports: a value out of bounds, or a
 * word not in the setting's list, leaves the default. */
struct SettingCase {
    const char *label;
    const char *name;
    const char *value;
    long expected;
    long (*reported)(ibv_context *ctx);
};

[[maybe_unused]] void PrintTo(const SettingCase &c, std::ostream *os)
{
    *os << c.name << "='" << c.value << "'";
}

long reported_max_qp_wr(ibv_context *ctx)
{
    ibv_device_attr a;
    return ibv_query_device(ctx, &a) == 0 ? a.max_qp_wr : -1;
}
long reported_max_cqe(ibv_context *ctx)
{
    ibv_device_attr a;
    return ibv_query_device(ctx, &a) == 0 ? a.max_cqe : -1;
}
long reported_part_id(ibv_context *ctx)
{
    ibv_device_attr a;
    return ibv_query_device(ctx, &a) == 0 ? (long)a.vendor_part_id : -1;
}
long reported_comp_vectors(ibv_context *ctx)
{
    return ctx->num_comp_vectors;
}
long reported_mtu(ibv_context *ctx)
{
    ibv_port_attr a;
    return ibv_query_port(ctx, 1, &a) == 0 ? a.active_mtu : -1;
}
long reported_state(ibv_context *ctx)
{
    ibv_port_attr a;
    return ibv_query_port(ctx, 1, &a) == 0 ? a.state : -1;
}
long reported_link_layer(ibv_context *ctx)
{
    ibv_port_attr a;
    return ibv_query_port(ctx, 1, &a) == 0 ? a.link_layer : -1;
}

class SoftdevSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SoftdevSetting, IsTakenOrRefusedForItsDefault)
{
    const SettingCase &c = GetParam();
    ibv_device **list;
    {
        ScopedEnv env({{c.name, c.value}});
        list = ibv_get_device_list(nullptr);
    }
    ASSERT_NE(list, nullptr);
    ibv_context *ctx = ibv_open_device(list[0]);
    ibv_free_device_list(list);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(c.reported(ctx), c.expected);
    EXPECT_EQ(ibv_close_device(ctx), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SoftdevSetting,
    ::testing::Values(
        SettingCase{"qp_wr", "QRV_SOFTDEV_MAX_QP_WR", "100", 100, reported_max_qp_wr},
        SettingCase{"qp_wr_below", "QRV_SOFTDEV_MAX_QP_WR", "8", 16384, reported_max_qp_wr},
        SettingCase{"qp_wr_junk", "QRV_SOFTDEV_MAX_QP_WR", "100x", 16384, reported_max_qp_wr},
        SettingCase{"cqe_above", "QRV_SOFTDEV_MAX_CQE", "4194304", 4194303, reported_max_cqe},
        SettingCase{"vectors_hex", "QRV_SOFTDEV_COMP_VECTORS", "0x10", 16, reported_comp_vectors},
        SettingCase{"vectors_zero", "QRV_SOFTDEV_COMP_VECTORS", "0", 8, reported_comp_vectors},
        SettingCase{"mtu", "QRV_SOFTDEV_MTU", "1024", IBV_MTU_1024, reported_mtu},
        SettingCase{"mtu_not_ib", "QRV_SOFTDEV_MTU", "1000", IBV_MTU_4096, reported_mtu},
        SettingCase{"state_any_case", "QRV_SOFTDEV_PORT_STATE", "Down", IBV_PORT_DOWN,
                    reported_state},
        SettingCase{"state_unknown", "QRV_SOFTDEV_PORT_STATE", "sleepy", IBV_PORT_ACTIVE,
                    reported_state},
        SettingCase{"link_ethernet", "QRV_SOFTDEV_LINK_LAYER", "ethernet", IBV_LINK_LAYER_ETHERNET,
                    reported_link_layer},
        SettingCase{"link_unknown", "QRV_SOFTDEV_LINK_LAYER", "wifi", IBV_LINK_LAYER_INFINIBAND,
                    reported_link_layer},
        SettingCase{"generation", "QRV_SOFTDEV_GENERATION", "ib", 0x6401, reported_part_id},
        SettingCase{"generation_as_written", "QRV_SOFTDEV_GENERATION", "IB", 0x6601,
                    reported_part_id},
        SettingCase{"part_id", "QRV_SOFTDEV_PART_ID", "0x1234", 0x1234, reported_part_id},
        SettingCase{"part_id_above", "QRV_SOFTDEV_PART_ID", "0x10000", 0x6601, reported_part_id}),
    [](const ::testing::TestParamInfo<SettingCase> &i) { return std::string(i.param.label); });

class SoftdevDevice : public SoftdevFixture {};

TEST_F(SoftdevDevice, RegistrationNeedsMappedMemoryAndLocalWriteForRemoteAccess)
{
    long page = sysconf(_SC_PAGESIZE);
    char *p   = (char *)mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(munmap(p + page, page), 0); /* a hole in the middle */

    errno = 0;
    EXPECT_EQ(ibv_reg_mr(pd, p, 3 * page, IBV_ACCESS_LOCAL_WRITE), nullptr);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(ibv_reg_mr(pd, p, page, IBV_ACCESS_REMOTE_WRITE), nullptr);
    EXPECT_EQ(errno, EINVAL);

    ibv_mr *a = ibv_reg_mr(pd, p, page, IBV_ACCESS_LOCAL_WRITE);
    ibv_mr *b = ibv_reg_mr(pd, p + 2 * page, page, IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->lkey, b->lkey);
    uint32_t stale = a->lkey;
    EXPECT_EQ(ibv_dereg_mr(a), 0);
    ibv_mr *c = ibv_reg_mr(pd, p, page, IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->lkey, stale) << "a reused slot gets a fresh key";
    ibv_dereg_mr(b);
    ibv_dereg_mr(c);
    munmap(p, page);
    munmap(p + 2 * page, page);
}

/* With QRV_SOFTDEV_MEMLOCK=1 pinned pages count against RLIMIT_MEMLOCK, as the
 * kernel counts them: a registration beyond it fails with ENOMEM (the "ulimit
 * -l" case), one that fits after a deregistration works, on-demand ones are
 * not counted. */
TEST(SoftdevMemlock, RegistrationsCountAgainstTheLimit)
{
    setenv("QRV_SOFTDEV_MEMLOCK", "1", 1);
    ibv_device **list = ibv_get_device_list(nullptr);
    unsetenv("QRV_SOFTDEV_MEMLOCK");
    ASSERT_NE(list, nullptr);
    ibv_context *ctx = ibv_open_device(list[0]);
    ibv_free_device_list(list);
    ASSERT_NE(ctx, nullptr);
    ibv_pd *pd = ibv_alloc_pd(ctx);
    ASSERT_NE(pd, nullptr);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &old), 0);
    long page         = sysconf(_SC_PAGESIZE);
    struct rlimit low = {(rlim_t)(16 * page), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &low), 0);
    static char buf[64 * 4096] __attribute__((aligned(4096)));
    ibv_mr *a = ibv_reg_mr(pd, buf, 10 * page, IBV_ACCESS_LOCAL_WRITE);
    EXPECT_NE(a, nullptr);
    errno = 0;
    EXPECT_EQ(ibv_reg_mr(pd, buf, 10 * page, IBV_ACCESS_LOCAL_WRITE), nullptr)
        << "20 pinned pages do not fit 16";
    EXPECT_EQ(errno, ENOMEM);
    Exp x;
    ibv_exp_reg_mr_in in = {};
    in.pd                = pd;
    in.addr              = buf;
    in.length            = 32 * page;
    in.exp_access        = IBV_EXP_ACCESS_ON_DEMAND | IBV_EXP_ACCESS_LOCAL_WRITE;
    ibv_mr *odp          = x.reg_mr(&in);
    EXPECT_NE(odp, nullptr) << "on-demand pages are not pinned";
    ASSERT_EQ(ibv_dereg_mr(a), 0);
    ibv_mr *b = ibv_reg_mr(pd, buf, 16 * page, IBV_ACCESS_LOCAL_WRITE);
    EXPECT_NE(b, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &old), 0);
    if (b) {
        ibv_dereg_mr(b);
    }
    if (odp) {
        ibv_dereg_mr(odp);
    }
    ibv_dealloc_pd(pd);
    ibv_close_device(ctx);
}

TEST_F(SoftdevDevice, ForkedChildFindsItsContextsDead)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        errno     = 0;
        ibv_pd *p = ibv_alloc_pd(ctx);
        _exit(p == nullptr && errno == EIO ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ibv_pd *p = ibv_alloc_pd(ctx);
    EXPECT_NE(p, nullptr) << "the parent is unaffected";
    if (p) {
        ibv_dealloc_pd(p);
    }
}

/* A forked child that polls an inherited CQ takes nothing from the rings,
 * which it shares with its parent: a datagram still in flight at the fork
 * reaches the parent. */
TEST_F(SoftdevDevice, ForkedChildLeavesTheParentsArrivals)
{
    UdQp &q = make_ud();
    static char buf[256];
    ibv_mr *mr = reg(buf, sizeof(buf));
    ASSERT_EQ(post_recv(q.qp, mr, buf, 128, 7), 0);
    ibv_ah *ah = ah_to_self();
    ASSERT_EQ(post_send(q.qp, ah, q.qp->qp_num, mr, buf + 128, 8, 1, 0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ibv_wc wc;
        for (int i = 0; i < 1000; ++i) {
            ibv_poll_cq(q.cq, 1, &wc);
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ibv_wc wc;
    ASSERT_TRUE(poll_one(q.cq, &wc)) << "the datagram went to the child";
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.wr_id, 7u);
}

/* A context closed with queues still open takes them along; the engine goes on for the others. */
TEST(SoftdevClose, QueuesLeftOpenDieWithTheirContext)
{
    ibv_device **list = ibv_get_device_list(nullptr);
    ASSERT_NE(list, nullptr);
    ibv_context *a = ibv_open_device(list[0]);
    ibv_context *b = ibv_open_device(list[0]);
    ibv_free_device_list(list);
    ASSERT_TRUE(a && b);
    ibv_pd *pd = ibv_alloc_pd(a);
    ibv_cq *cq = ibv_create_cq(a, 8, nullptr, nullptr, 0);
    ibv_qp *qp = create_ud_qp(pd, cq, 4, 4);
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(SoftdevFixture::to_rts(qp), 0);
    EXPECT_EQ(ibv_close_device(a), 0);
    /* The other context still works. */
    ibv_pd *pd2 = ibv_alloc_pd(b);
    ibv_cq *cq2 = ibv_create_cq(b, 8, nullptr, nullptr, 0);
    EXPECT_NE(cq2, nullptr);
    ibv_destroy_cq(cq2);
    ibv_dealloc_pd(pd2);
    EXPECT_EQ(ibv_close_device(b), 0);
    /* Releasing them afterwards is harmless. */
    EXPECT_EQ(ibv_destroy_qp(qp), 0);
    EXPECT_EQ(ibv_destroy_cq(cq), 0);
    EXPECT_EQ(ibv_dealloc_pd(pd), 0);
}

/* Debian's verbs tools run unchanged against softdev; without it they find no device. */
TEST(SoftdevTools, DevicesAndDevinfoRunAndTheSystemLibraryFindsNothing)
{
    if (access("/usr/bin/ibv_devinfo", X_OK) != 0 || access("/usr/bin/ibv_devices", X_OK) != 0) {
        GTEST_SKIP() << "ibverbs-utils not installed";
    }
    std::string out;
    EXPECT_EQ(run_cmd(tool_env() + " /usr/bin/ibv_devinfo -v", &out), 0) << out;
    EXPECT_NE(out.find("softdev_0"), std::string::npos) << out;
    EXPECT_NE(out.find("PORT_ACTIVE"), std::string::npos) << out;
    EXPECT_EQ(run_cmd(tool_env() + " /usr/bin/ibv_devices", &out), 0) << out;
    EXPECT_NE(out.find("softdev_0"), std::string::npos) << out;

    run_cmd("env -u LD_LIBRARY_PATH -u LD_PRELOAD /usr/bin/ibv_devices", &out);
    EXPECT_EQ(out.find("softdev"), std::string::npos) << out;
}

/*
 * A program that loads the system's fabric library with softdev first on the
 * library path: its providers' libraries register with softdev (which takes
 * no provider) and then look softdev's devices and contexts up as their own
 * and as extended ones. Listing the providers must end without a crash.
 */
TEST(SoftdevTools, FabricLibraryProvidersLoadBesideSoftdev)
{
    if (access("/usr/bin/fi_info", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/fi_info absent (Debian's libfabric-bin)";
    }
    std::string out;
    int rc = run_cmd(tool_env() + " timeout -s KILL 120 /usr/bin/fi_info -l", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("signal"), std::string::npos) << out;
}

} // namespace

namespace {

/* The threads of this process whose CPU set is exactly {cpu}. */
int threads_on_only(int cpu)
{
    int count = 0;
    DIR *dir  = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        pid_t tid = (pid_t)atoi(e->d_name);
        cpu_set_t set;
        if ((tid > 0) && (sched_getaffinity(tid, sizeof(set), &set) == 0) &&
            (CPU_COUNT(&set) == 1) && CPU_ISSET(cpu, &set)) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

} // namespace

/* QRV_SOFTDEV_ENGINE_CPUS places the engine thread (an adapter is a
 * processor of its own); the application's threads stay where they were. */
TEST(SoftdevEngine, RunsOnTheCpusItIsGiven)
{
    cpu_set_t mine;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(mine), &mine));
    if (CPU_COUNT(&mine) < 2) {
        GTEST_SKIP() << "this process may use one CPU only";
    }
    int cpu = -1;
    for (int c = CPU_SETSIZE - 1; (c >= 0) && (cpu < 0); --c) {
        if (CPU_ISSET(c, &mine)) {
            cpu = c;
        }
    }
    ASSERT_EQ(0, threads_on_only(cpu));

    std::string list = std::to_string(cpu) + "-" + std::to_string(cpu);
    setenv("QRV_SOFTDEV_ENGINE_CPUS", list.c_str(), 1);
    ibv_device **devices = ibv_get_device_list(nullptr);
    unsetenv("QRV_SOFTDEV_ENGINE_CPUS");
    ASSERT_NE(devices, nullptr);
    ibv_context *ctx = ibv_open_device(devices[0]);
    ibv_free_device_list(devices);
    ASSERT_NE(ctx, nullptr);

    /* the engine places itself when it starts, before the open returns */
    EXPECT_EQ(1, threads_on_only(cpu));
    cpu_set_t after;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(after), &after));
    EXPECT_TRUE(CPU_EQUAL(&mine, &after)) << "the application's thread was moved";
    EXPECT_EQ(0, ibv_close_device(ctx));
}

namespace {

/* The threads of this process whose nice value is nice. */
int threads_with_nice(int nice)
{
    int count = 0;
    DIR *dir  = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        pid_t tid = (pid_t)atoi(e->d_name);
        if (tid <= 0) {
            continue;
        }
        errno     = 0;
        int value = getpriority(PRIO_PROCESS, (id_t)tid);
        if ((errno == 0) && (value == nice)) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

} // namespace

/* The engine asks the scheduler for a short slice, a call that also sets a
 * nice value: it keeps its opener's, so that a process run under nice does
 * not take the machine back through its adapter. */
TEST(SoftdevEngine, KeepsTheNiceValueOfItsOpener)
{
    errno     = 0;
    int nicer = getpriority(PRIO_PROCESS, 0) + 3;
    ASSERT_EQ(0, errno);
    if (nicer > 19) {
        GTEST_SKIP() << "already at the lowest priority";
    }
    /* Only the opening thread (the engine's creator) is made nicer: it
     * cannot be undone without privilege. */
    std::thread opener([&] {
        ASSERT_EQ(0, setpriority(PRIO_PROCESS, 0, nicer));
        ASSERT_EQ(1, threads_with_nice(nicer));
        ibv_device **devices = ibv_get_device_list(nullptr);
        ASSERT_NE(devices, nullptr);
        ibv_context *ctx = ibv_open_device(devices[0]);
        ibv_free_device_list(devices);
        ASSERT_NE(ctx, nullptr);
        /* the engine has set its scheduling attributes before the open returns */
        EXPECT_EQ(2, threads_with_nice(nicer)) << "the engine changed its nice value";
        EXPECT_EQ(0, ibv_close_device(ctx));
    });
    opener.join();
}
