/* Contexts on the software adapter: which adapters and ports IB_PORTS opens,
 * port addresses, the atomic offset, adapter events, and running without an
 * adapter library at all. */
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/proto_stand_in.h"
#include "ib_test_util.h"
#include "qrv/comp/ib/ib_ep.h"
#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/comp/ib/trv5/trv5_av.h"
#include "qrv/core/qrv.h"
#include "qrv/util/sys/config_parser.h"

using ibtest::LogCapture;
using ibtest::ScopedEnv;

using ibtest::ANY;
using ibtest::AUTO;
using ibtest::IbContext;
using ibtest::Spec;

// Each case gives softdev an adapter count, a port count per adapter, a port state and a vendor
// id. It then opens with the given specs and checks the status, the adapters opened, and each
// opened adapter's port map. In a port map bit 0 stands for port 1 and bit 1 for port 2.
TEST(IbComponent, PortSpecs)
{
    static const struct {
        const char *devices;
        const char *ports;
        const char *state;
        const char *vendor;
        std::vector<Spec> specs;
        qrv_error_t status;
        std::vector<std::string> opened;
        std::vector<unsigned> maps;
        const char *line;
    } cases[] = {
        {"2",
         "1",
         "active",
         nullptr,
         {{"?", AUTO}},
         QRV_OK,
         {"softdev_0"},
         {0x1},
         "added device softdev_0"},
        {"2", "2", "active", nullptr, {{"?", AUTO}}, QRV_OK, {"softdev_0"}, {0x1}, nullptr},
        /* the first adapter has no active port: only the second opens */
        {"2",
         "2",
         "down0",
         nullptr,
         {{"?", AUTO}},
         QRV_OK,
         {"softdev_1"},
         {0x1},
         "No suitable active ports were found on IB device 'softdev_0'."},
        {"2",
         "2",
         "active",
         nullptr,
         {{"softdev_1", ANY}},
         QRV_OK,
         {"softdev_1"},
         {0x3},
         "Skipping IB device 'softdev_0' - device not in user-defined list"},
        {"3",
         "1",
         "active",
         nullptr,
         {{"*", ANY}},
         QRV_OK,
         {"softdev_0", "softdev_1"},
         {0x1, 0x1},
         "Skipping IB device 'softdev_2' - up to 2 devices are supported"},
        {"1",
         "1",
         "active",
         nullptr,
         {{"softdev_0", 2}},
         QRV_ERR_NO_DEVICE,
         {},
         {},
         "Skipping IB device 'softdev_0' - user-defined port does not exist"},
        {"1",
         "1",
         "active",
         nullptr,
         {{"softdev_0", 0}},
         QRV_ERR_NO_DEVICE,
         {},
         {},
         "user-defined port does not exist"},
        /* a third port is never queried into the two-port attribute table */
        {"1",
         "3",
         "active",
         nullptr,
         {{"*", ANY}},
         QRV_OK,
         {"softdev_0"},
         {0x3},
         "IB device 'softdev_0' has 3 ports: only ports 1 and 2 are used"},
        {"1",
         "3",
         "active",
         nullptr,
         {{"softdev_0", 3}},
         QRV_ERR_NO_DEVICE,
         {},
         {},
         "There are no Tarvenn cards detected."},
        {"1",
         "1",
         "down",
         nullptr,
         {{"?", AUTO}},
         QRV_ERR_NO_DEVICE,
         {},
         {},
         "No suitable active ports were found on IB device 'softdev_0'."},
        {"1",
         "1",
         "active",
         "0x1234",
         {{"?", AUTO}},
         QRV_ERR_NO_DEVICE,
         {},
         {},
         "skipping device softdev_0 (vendor_id/part_id = 0x1234/0x6601) - not a Tarvenn device"},
        /* the first matching spec decides */
        {"2",
         "2",
         "active",
         nullptr,
         {{"softdev_1", 2}, {"*", ANY}},
         QRV_OK,
         {"softdev_0", "softdev_1"},
         {0x3, 0x2},
         nullptr},
    };

    for (const auto &c : cases) {
        // "down0" is not passed to softdev as a state. It becomes an active port state plus
        // QRV_SOFTDEV_DOWN_DEVICE=0, which the case's comment reads as the first adapter alone
        // having no active port.
        bool down0 = !strcmp(c.state, "down0");
        ScopedEnv env({{"QRV_SOFTDEV_DEVICES", c.devices},
                       {"QRV_SOFTDEV_PORTS", c.ports},
                       {"QRV_SOFTDEV_PORT_STATE", down0 ? "active" : c.state},
                       {"QRV_SOFTDEV_DOWN_DEVICE", down0 ? "0" : ""},
                       {"QRV_SOFTDEV_VENDOR_ID", c.vendor ? c.vendor : "0x1f3a"}});
        IbContext ctx;
        LogCapture log;
        // Only the first spec appears in the label, which is enough to tell the cases apart.
        std::string where = std::string(c.devices) + " devices, " + c.ports + " ports, " + c.state +
                            ", spec " + c.specs[0].device;

        ASSERT_EQ(c.status, ctx.open(c.specs)) << where << "\n" << log.text();
        // The expected debug line is checked even when the open fails, because for the failing
        // cases the log is the only sign of which rule refused the adapter.
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has_debug(c.line)) << where << "\n" << log.text();
        }
        if (c.status != QRV_OK) {
            continue;
        }
        EXPECT_EQ(c.opened, ctx.devices()) << where;
        // port_maps holds one map per opened adapter, num_devices long. In the last case,
        // softdev_0 fails the first spec and matches "*" with both ports, giving 0x3. softdev_1
        // matches {"softdev_1", 2} first and gets port 2 alone, giving 0x2.
        EXPECT_EQ(c.maps, std::vector<unsigned>(ctx.ib()->port_maps,
                                                ctx.ib()->port_maps + ctx.ib()->num_devices))
            << where;
    }
}

TEST(IbComponent, AutoSpecNamesTheChosenAdapter)
{
    ScopedEnv env({{"QRV_SOFTDEV_DEVICES", "2"}});
    IbContext ctx;

    // Each "?" spec takes one adapter, and the second skips the adapter the first has already
    // taken.
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}, {"?", AUTO}}));
    /* the second "?" no longer sees the first adapter: it takes the next */
    EXPECT_EQ((std::vector<std::string>{"softdev_0", "softdev_1"}), ctx.devices());
    // The context's stored options are checked, not only the adapters opened: each AUTO spec now
    // carries the name of the adapter it chose.
    const qrv_ib_port_configs_t &ports = ctx.context_->opts.ib.ports;
    ASSERT_EQ(2u, ports.count);
    EXPECT_STREQ("softdev_0", ports.specs[0].device_name);
    EXPECT_STREQ("softdev_1", ports.specs[1].device_name);
}

// Whether a port address is global depends on the link layer and on use_grh. On eth it is global
// unless use_grh is QRV_NO. On ib it is global only with QRV_YES.
TEST(IbComponent, PortAddresses)
{
    static const struct {
        const char *link_layer;
        qrv_ternary_value_t use_grh;
        int is_global;
    } cases[] = {
        {"eth", QRV_TRY, 1}, {"eth", QRV_YES, 1}, {"eth", QRV_NO, 0},
        {"ib", QRV_TRY, 0},  {"ib", QRV_YES, 1},  {"ib", QRV_NO, 0},
    };

    for (const auto &c : cases) {
        ScopedEnv env({{"QRV_SOFTDEV_LINK_LAYER", c.link_layer}});
        IbContext ctx;
        qrv_ib_addr_t addr;
        char text[64];

        ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}})) << c.link_layer;
        qrv_ib_dev_t *ibdev = &ctx.ib()->devices[0];
        // The arguments are port 1, GID index 0 and the case's use_grh.
        ASSERT_EQ(QRV_OK, qrv_ib_port_get_addr(ibdev, 1, 0, c.use_grh, &addr));
        EXPECT_EQ(c.is_global, addr.is_global) << c.link_layer << " use_grh " << c.use_grh;
        // ports_attrs[0] holds port 1's attributes, so the address carries that port's lid.
        EXPECT_EQ(ibdev->ports_attrs[0].lid, addr.lid);
        qrv_ib_addr_to_str(&addr, text, sizeof(text));
        // On these adapters the printed address contains "mac " exactly when it is global.
        EXPECT_EQ(c.is_global, strstr(text, "mac ") != nullptr) << text;
        if (c.is_global) {
            uint8_t zero[16] = {};
            EXPECT_NE(0, memcmp(addr.gid, zero, sizeof(zero)));
        }
    }

    /* an index past the GID table gives no address */
    IbContext ctx;
    qrv_ib_addr_t addr;
    LogCapture log;
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
    // GID index 100000 lies past the GID table, so no address is produced.
    EXPECT_NE(QRV_OK, qrv_ib_port_get_addr(&ctx.ib()->devices[0], 1, 100000, QRV_YES, &addr));
}

// Each case sets softdev's UMR capability and passes an algorithm number as open()'s second
// argument. A UMR queue pair exists only with "+umr", and the atomic offset is only non-zero with
// UMR and algorithm 1.
TEST(IbComponent, AtomicOffsetNeedsUmr)
{
    static const struct {
        const char *caps;
        int algo;
        bool umr;
        bool offset;
    } cases[] = {
        {"+umr", 1, true, true},
        {"+umr", 0, true, false},
        {"-umr", 1, false, false},
    };

    for (const auto &c : cases) {
        ScopedEnv env({{"QRV_SOFTDEV_CAPS", c.caps}});
        IbContext ctx;
        LogCapture log;

        ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}, c.algo)) << c.caps;
        qrv_ib_dev_t *ibdev = &ctx.ib()->devices[0];
        EXPECT_EQ(c.umr, ibdev->umr_qp != nullptr) << c.caps;
        if (c.offset) {
            /* random, 8-byte aligned, inside a page; 0 only by a 1/512 chance */
            EXPECT_EQ(0u, ibdev->atomic_va_offset & 7);
            EXPECT_LT(ibdev->atomic_va_offset, (uint64_t)sysconf(_SC_PAGESIZE));
        } else {
            // Without UMR, or with algorithm 0, the offset stays 0.
            EXPECT_EQ(0u, ibdev->atomic_va_offset) << c.caps << " algo " << c.algo;
        }
        if (!c.umr) {
            // Without UMR the adapter still opens, and the log line shows why it has no UMR queue
            // pair.
            EXPECT_TRUE(log.has_debug("softdev_0: UMR is unsupported")) << log.text();
        }
    }
}

TEST(IbComponent, WithoutTheExtensionTheAdapterIsSkipped)
{
    IbContext ctx;
    LogCapture log;

    // Binding first makes the saved pointer the bound function, so the value restored below is the
    // one later tests expect.
    qrv_ib_exp_bind();
    auto saved                      = qrv_ib_exp.ibv_exp_query_device;
    // With the query entry null, the adapter query reports -1 with ENOSYS, and the only adapter is
    // skipped, so no device is found.
    qrv_ib_exp.ibv_exp_query_device = nullptr;
    EXPECT_EQ(QRV_ERR_NO_DEVICE, ctx.open({{"?", AUTO}}));
    // The pointer is restored before the log checks. EXPECT_* does not return early, so the
    // restore always runs.
    qrv_ib_exp.ibv_exp_query_device = saved;

    EXPECT_TRUE(log.has("ibv_query_device() returned -1: Function not implemented")) << log.text();
    EXPECT_TRUE(log.has("There are no Tarvenn cards detected."));
}

namespace {

// srq_events counts SRQ events delivered through the device's notifier chain.
int srq_events;

void count_srq_event(void *arg)
{
    ++srq_events;
}

/* A signalled datagram of eight inline bytes from qp to remote_qpn behind ah;
 * 0 or the post's error. */
int post_inline_datagram(struct ibv_qp *qp, struct ibv_ah *ah, uint32_t remote_qpn)
{
    // Eight bytes: an "x" followed by zeros. The data is sent inline, so a stack buffer is enough
    // for the post.
    char payload[8]       = "x";
    struct ibv_sge sge    = {(uintptr_t)payload, sizeof(payload), 0};
    struct ibv_send_wr wr = {}, *bad;
    wr.sg_list            = &sge;
    wr.num_sge            = 1;
    wr.opcode             = IBV_WR_SEND;
    wr.send_flags         = IBV_SEND_INLINE | IBV_SEND_SIGNALED;
    wr.wr.ud.ah           = ah;
    wr.wr.ud.remote_qpn   = remote_qpn;
    // The qkey must match the one a UD bring-up sets on the receiving queue pair;
    // UdBringUpErrorsAreNotLibraryCodes checks that value.
    wr.wr.ud.remote_qkey  = qrv_ib_ud_qkey();
    return ibv_post_send(qp, &wr, &bad);
}

} // namespace

/* Two adapter events that arrive before the handler runs: the descriptor
 * is watched edge-triggered, so one call must take both. */
TEST(IbComponent, EventsPendingTogetherAreAllHandled)
{
    IbContext ctx;
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
    qrv_ib_dev_t *ibdev  = &ctx.ib()->devices[0];
    const size_t buf_len = 4096;
    // Four receive buffers of 4096 bytes each. SRQ i uses buffers 2i and 2i + 1, so SRQ 0 gets
    // buffers 0 and 1 and SRQ 1 gets buffers 2 and 3.
    std::vector<char> buf(4 * buf_len);
    struct ibv_mr *mr;
    struct ibv_cq *cq;
    struct ibv_srq *srq[2];
    struct ibv_qp *qp[2];
    struct ibv_ah *ah;

    srq_events = 0;
    // The counter is registered on the device's SRQ chain before anything is created. It is
    // removed at the end so no later test calls into it.
    ASSERT_TRUE(qrv_notifier_chain_add(&ibdev->srq_event_handlers, count_srq_event, nullptr));

    mr = ibv_reg_mr(ibdev->pd, buf.data(), buf.size(), IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(nullptr, mr);
    cq = qrv_ib_create_recv_cq(ibdev, 64, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, cq);

    for (int i = 0; i < 2; ++i) {
        struct ibv_srq_init_attr srq_attr = {};
        srq_attr.attr.max_wr              = 16;
        srq_attr.attr.max_sge             = 1;
        srq[i]                            = ibv_create_srq(ibdev->pd, &srq_attr);
        ASSERT_NE(nullptr, srq[i]);

        /* two receives, limit two: the first arrival fires the event */
        for (int j = 0; j < 2; ++j) {
            struct ibv_sge sge    = {(uintptr_t)&buf[(2 * i + j) * buf_len], (uint32_t)buf_len,
                                     mr->lkey};
            struct ibv_recv_wr wr = {}, *bad;
            wr.sg_list            = &sge;
            wr.num_sge            = 1;
            ASSERT_EQ(0, ibv_post_srq_recv(srq[i], &wr, &bad));
        }
        struct ibv_srq_attr limit = {};
        // With two receives posted and a limit of two, the one datagram each SRQ receives brings
        // it below its limit, so each SRQ raises exactly one limit event.
        limit.srq_limit           = 2;
        ASSERT_EQ(0, ibv_modify_srq(srq[i], &limit, IBV_SRQ_LIMIT));

        struct ibv_qp_init_attr qp_attr = {};
        qp_attr.send_cq                 = cq;
        qp_attr.recv_cq                 = cq;
        qp_attr.srq                     = srq[i];
        // Both queue pairs share one completion queue, so sends and receives are counted together
        // below.
        qp_attr.qp_type                 = IBV_QPT_UD;
        qp_attr.cap.max_send_wr         = 4;
        qp_attr.cap.max_send_sge        = 1;
        qp_attr.cap.max_inline_data     = 64;
        qp[i]                           = ibv_create_qp(ibdev->pd, &qp_attr);
        ASSERT_NE(nullptr, qp[i]);
        ASSERT_EQ(QRV_OK, qrv_ib_ud_qp_to_rts_status(qp[i], 1));
    }

    struct ibv_ah_attr ah_attr = {};
    // Both queue pairs are on port 1, so an address handle to that port's own lid serves both
    // directions through this adapter.
    ah_attr.dlid               = ibdev->ports_attrs[0].lid;
    ah_attr.port_num           = 1;
    ah                         = ibv_create_ah(ibdev->pd, &ah_attr);
    ASSERT_NE(nullptr, ah);

    /* each queue pair sends one datagram to the other */
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, post_inline_datagram(qp[i], ah, qp[1 - i]->qp_num));
    }

    /* two sends and two receives complete */
    unsigned done = 0;
    // Polling is bounded at 10000 passes, with a 1 ms nap only on empty passes, so a lost
    // completion fails the test after about 10 s instead of hanging.
    for (int spin = 0; (done < 4) && (spin < 10000); ++spin) {
        struct ibv_wc wc[4];
        int n = ibv_poll_cq(cq, 4, wc);
        ASSERT_GE(n, 0);
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(IBV_WC_SUCCESS, wc[k].status) << ibv_wc_status_str(wc[k].status);
        }
        done += n;
        if (n == 0) {
            usleep(1000);
        }
    }
    // Four completions are expected: two sends and two receives.
    ASSERT_EQ(4u, done);

    struct pollfd pfd = {ibdev->ibv_context->async_fd, POLLIN, 0};
    // Both SRQ events must be waiting on the async descriptor before the handler is called once.
    ASSERT_EQ(1, poll(&pfd, 1, 5000));

    qrv_ib_dev_async_event_handler(ibdev);
    // A count of 2 means the one call handled the events of both SRQs.
    EXPECT_EQ(2, srq_events);

    // Queue pairs are destroyed before the SRQs and the completion queue they use, and the memory
    // region goes last.
    ibv_destroy_ah(ah);
    for (int i = 0; i < 2; ++i) {
        ibv_destroy_qp(qp[i]);
        ibv_destroy_srq(srq[i]);
    }
    ibv_destroy_cq(cq);
    ibv_dereg_mr(mr);
    qrv_notifier_chain_remove(&ibdev->srq_event_handlers, count_srq_event, nullptr);
}

/* Run in a child whose library path holds no software adapter. */
TEST(IbNoAdapter, Child)
{
    // The test runs only in the process that SystemVerbsLibraryHasNoDevice starts, which sets this
    // variable.
    if (getenv("QRV_IB_TEST_NO_ADAPTER_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of SystemVerbsLibraryHasNoDevice";
    }
    qrv_context_opts_t opts = {};
    qrv_h context           = nullptr;

    // Debug level lets the parent find the library's device-list message in this output.
    qrv_global_opts.log_level = QRV_LOG_LEVEL_DEBUG;
    opts.async_mode           = QRV_ASYNC_MODE_POLL;
    qrv_error_t status        = qrv_init(&opts, &context);
    // The status goes to stdout, which is the parent's pipe, and the parent matches this printed
    // number.
    printf("status %d\n", (int)status);
    // stdout is a pipe here and therefore fully buffered, so it is flushed at once.
    fflush(stdout);
    EXPECT_EQ(QRV_ERR_NO_DEVICE, status);
}

TEST(IbNoAdapter, SystemVerbsLibraryHasNoDevice)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's stdout becomes the pipe's write end, so the parent reads the child's output.
        dup2(fds[1], 1);
        close(fds[0]);
        setenv("QRV_IB_TEST_NO_ADAPTER_CHILD", "1", 1);
        // An empty library path makes the loader use the system's verbs library, which has no
        // software adapter.
        setenv("LD_LIBRARY_PATH", "", 1);
        // The child re-runs this same test binary filtered to IbNoAdapter.Child.
        execl("/proc/self/exe", "ib_no_adapter", "--gtest_filter=IbNoAdapter.Child", nullptr);
        // _exit is called only when exec fails, with 127, and it skips the exit handlers of the
        // forked copy of the parent.
        _exit(127);
    }
    // The parent closes its write end so that read returns end-of-file once the child exits.
    close(fds[1]);

    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int wstatus;
    ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
    ASSERT_TRUE(WIFEXITED(wstatus));
    // Exit status 0 means the child's own test passed, and its output is shown if it did not.
    EXPECT_EQ(0, WEXITSTATUS(wstatus)) << out;
    EXPECT_NE(std::string::npos, out.find("status 14")) << out;
    // The library's debug line is looked for only when ibtest::kDebugLogged is set.
    if (ibtest::kDebugLogged) {
        EXPECT_NE(std::string::npos,
                  out.find("failed to get IB device list, assuming no devices are present"))
            << out;
    }
}

/* A UD queue pair of four entries each way on one completion queue. */
static struct ibv_qp *create_small_ud_qp(qrv_ib_dev_t *ibdev, struct ibv_cq *cq,
                                         uint32_t max_inline = 0)
{
    // One completion queue serves both directions. max_inline defaults to 0, so these queue pairs
    // take no inline sends unless a caller asks for them.
    struct ibv_qp_init_attr attr = {};

    attr.send_cq             = cq;
    attr.recv_cq             = cq;
    attr.qp_type             = IBV_QPT_UD;
    attr.cap.max_send_wr     = 4;
    attr.cap.max_recv_wr     = 4;
    attr.cap.max_send_sge    = 1;
    attr.cap.max_recv_sge    = 1;
    attr.cap.max_inline_data = max_inline;
    return ibv_create_qp(ibdev->pd, &attr);
}

TEST(IbComponent, UdBringUpErrorsAreNotLibraryCodes)
{
    IbContext ctx;
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
    qrv_ib_dev_t *ibdev = &ctx.ib()->devices[0];
    struct ibv_cq *cq   = qrv_ib_create_recv_cq(ibdev, 16, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, cq);
    struct ibv_qp *qp = create_small_ud_qp(ibdev, cq);
    ASSERT_NE(nullptr, qp);

    // qrv_ib_ud_qp_to_rts returns 0 on success, and the query confirms both the RTS state and the
    // shared UD qkey.
    ASSERT_EQ(0, qrv_ib_ud_qp_to_rts(qp, 1));
    struct ibv_qp_attr qp_attr;
    struct ibv_qp_init_attr init_attr;
    ASSERT_EQ(0, ibv_query_qp(qp, &qp_attr, IBV_QP_STATE | IBV_QP_QKEY, &init_attr));
    EXPECT_EQ(IBV_QPS_RTS, qp_attr.qp_state);
    EXPECT_EQ(qrv_ib_ud_qkey(), qp_attr.qkey);

    /* a second bring-up from RTS is refused with an errno value (EINVAL
     * would read as QRV_ERR_UNSUPPORTED): callers get an I/O error */
    LogCapture log;
    int ret = qrv_ib_ud_qp_to_rts(qp, 1);
    EXPECT_NE(0, ret);
    EXPECT_EQ(QRV_ERR_IO_ERROR, qrv_ib_ud_qp_to_rts_status(qp, 1));
    // The failure is logged at the first transition, to INIT, which a queue pair already in RTS
    // cannot take.
    EXPECT_TRUE(log.has("Failed to modify UD QP to INIT")) << log.text();

    ibv_destroy_qp(qp);
    ibv_destroy_cq(cq);
}

// This is the bound, in seconds, on waiting for a UMR fill; the test shortens it below so the
// abandoned fill gives up quickly.
extern double qrv_ib_umr_timeout_sec;

TEST(IbComponent, UmrFillWaitIsBounded)
{
    IbContext ctx;
    // Algorithm 1 gives the adapter a UMR queue pair, as AtomicOffsetNeedsUmr shows.
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}, 1));
    qrv_ib_dev_t *ibdev = &ctx.ib()->devices[0];
    ASSERT_NE(nullptr, ibdev->umr_qp);
    std::vector<char> buf(4096);
    struct ibv_mr *mr = ibv_reg_mr(ibdev->pd, buf.data(), buf.size(),
                                   IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                       IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC);
    ASSERT_NE(nullptr, mr);

    /* a working fill */
    struct ibv_mr *umr = qrv_ib_create_offset_umr(ibdev, mr, 64);
    ASSERT_NE(nullptr, umr);
    ibv_dereg_mr(umr);

    /* an adapter that never completes the fill */
    auto saved_poll            = qrv_ib_exp.ibv_exp_poll_cq;
    double saved_sec           = qrv_ib_umr_timeout_sec;
    // The replacement poll always reports no completion, so the fill can only end through the
    // timeout. A lambda with no captures converts to the function pointer the table holds.
    qrv_ib_exp.ibv_exp_poll_cq = [](struct ibv_cq *, int, struct ibv_exp_wc *, uint32_t) {
        return 0;
    };
    // A 50 ms bound keeps the abandoned fill short.
    qrv_ib_umr_timeout_sec = 0.05;
    {
        LogCapture log;
        EXPECT_EQ(nullptr, qrv_ib_create_offset_umr(ibdev, mr, 64));
        EXPECT_TRUE(log.has("UMR_FILL did not complete")) << log.text();
    }
    // Polling and the timeout are put back before the next fill, so the real completion of the
    // abandoned fill can arrive.
    qrv_ib_exp.ibv_exp_poll_cq = saved_poll;
    qrv_ib_umr_timeout_sec     = saved_sec;

    /* The abandoned fill completes late: the next fill must not take that
     * completion for its own, nor leave its own behind. */
    umr = qrv_ib_create_offset_umr(ibdev, mr, 128);
    ASSERT_NE(nullptr, umr);
    ibv_dereg_mr(umr);
    struct ibv_exp_wc wc;
    // The 20 ms nap gives the late completion time to arrive. An empty poll then shows that
    // neither the late completion nor the new fill's own completion was left on umr_cq.
    usleep(20000);
    EXPECT_EQ(0, qrv_ib_exp.ibv_exp_poll_cq(ibdev->umr_cq, 1, &wc, sizeof(wc)));
    ibv_dereg_mr(mr);
}

TEST(IbComponent, AddressVectorOnlyAfterDirectAccess)
{
    IbContext ctx;
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
    qrv_ib_dev_t *ibdev        = &ctx.ib()->devices[0];
    struct ibv_ah_attr ah_attr = {};
    struct trv5_wqe_av av;

    // 0x21 is a lid chosen to be recognisable in the address vector below.
    ah_attr.dlid      = 0x21;
    ah_attr.port_num  = 1;
    struct ibv_ah *ah = ibv_create_ah(ibdev->pd, &ah_attr);
    ASSERT_NE(nullptr, ah);

    /* nothing is known of what follows the handle yet */
    EXPECT_EQ(QRV_ERR_UNSUPPORTED, qrv_trv5_exp_get_av(ibdev, ah, &av));

    struct ibv_cq *cq = qrv_ib_create_recv_cq(ibdev, 16, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, cq);
    struct ibv_qp *qp = create_small_ud_qp(ibdev, cq);
    ASSERT_NE(nullptr, qp);
    struct ibv_trv5_qp_info info;
    // Reading the queue pair's direct-access layout is what allows the address vector behind an
    // address handle to be read.
    ASSERT_EQ(QRV_OK, qrv_ib_trv5_get_qp_info(ibdev, qp, &info));

    ASSERT_EQ(QRV_OK, qrv_trv5_exp_get_av(ibdev, ah, &av));
    // The address vector stores the lid big-endian.
    EXPECT_EQ(0x21, be16toh(av.base.rlid));

    ibv_destroy_qp(qp);
    ibv_destroy_cq(cq);
    ibv_destroy_ah(ah);
}

TEST(IbComponent, ForkInitOncePerProcess)
{
    ScopedEnv env;
    // With the variable unset, only the library's own setting can explain its value at the end.
    env.unset("RDMAV_HUGEPAGES_SAFE");
    for (int i = 0; i < 2; ++i) {
        qrv_context_opts_t opts = {};
        qrv_h context           = nullptr;
        LogCapture log;

        opts.async_mode      = QRV_ASYNC_MODE_POLL;
        opts.ib.fork_safe    = 1;
        opts.ib.hugetlb_safe = 1;
        ASSERT_EQ(QRV_OK, qrv_init(&opts, &context));
        if (ibtest::kDebugLogged) {
            // Only the first context in the process sets RDMAV_HUGEPAGES_SAFE for ibv_fork_init();
            // the second context logs no such step.
            EXPECT_EQ(i == 0, log.has("setting RDMAV_HUGEPAGES_SAFE=1 for ibv_fork_init()"))
                << "context " << i;
        }
        EXPECT_FALSE(log.has("ibv_fork_init() failed")) << log.text();
        qrv_cleanup(context);
    }
    // The variable stays set after both contexts are cleaned up.
    EXPECT_STREQ("1", getenv("RDMAV_HUGEPAGES_SAFE"));
}

namespace {

qrv_ib_ep_opts_t default_ep_opts()
{
    qrv_ib_ep_opts_t opts = {};
    // first_sl -1 leaves the service level to the endpoint, and
    // InitUsesThePortAndWatchesTheChannel expects level 0 from it.
    opts.map_mode         = QRV_IB_MAP_FIRST;
    opts.first_sl         = -1;
    opts.num_sls          = 1;
    opts.gid_index        = 0;
    opts.use_grh          = QRV_TRY;
    opts.max_path_bits    = 18;
    return opts;
}

int ep_async_calls;

/* A descriptor of the given transport, for the endpoint base. */
qrv_tl_t fake_tl(qrv_tl_id_t id)
{
    // Only the transport id is set; the endpoint base keeps this pointer as its transport.
    qrv_tl_t tl = {};
    tl.tl_id    = id;
    return tl;
}

// The handler drains the completion channel, so a drain after the handler has run finds nothing.
void ep_async_handler(qrv_ib_ep_t *ep)
{
    ++ep_async_calls;
    qrv_ib_ep_drain_comp_channel(ep);
}

} // namespace

TEST(IbEndpoint, InitUsesThePortAndWatchesTheChannel)
{
    // LMC 2 gives the port 2^2 = 4 lids, which the source path bits 0 to 3 below reflect.
    ScopedEnv env({{"QRV_SOFTDEV_LMC", "2"}});
    IbContext ctx;
    qrv_test::ProtoEp proto;
    qrv_ib_ep_opts_t opts = default_ep_opts();
    qrv_ib_ep_t ep        = {};
    qrv_tl_t ud_tl        = fake_tl(QRV_TL_UD);

    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
    ASSERT_EQ(QRV_OK, proto.open(1, ctx.context_));
    proto.get()->uuids[0] = 5;
    ASSERT_EQ(QRV_OK, qrv_ib_ep_init(&ep, &opts, proto.get(), &ud_tl, ep_async_handler,
                                     QRV_IB_PORT_FLAG_LINK_IB,
                                     QRV_TL_EP_FLAG_ATOMIC | QRV_TL_EP_FLAG_ON_DEMAND_PAGING | 1));
    unsigned flags = ep.super.flags;
    EXPECT_EQ(&ctx.ib()->devices[0], ep.ibdev);
    EXPECT_EQ(1, ep.port_num);
    EXPECT_EQ(0, ep.sl);
    EXPECT_EQ(ep.ibdev->ports_attrs[0].lid, ep.port_addr.lid);
    EXPECT_EQ(0, ep.port_addr.is_global);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3}),
              std::vector<uint8_t>(ep.src_path.bits, ep.src_path.bits + ep.src_path.count));
    // The software adapter's port reports an MTU of 4096.
    EXPECT_EQ(4096u, qrv_ib_ep_get_mtu(&ep));
    /* paging asked for without the context's on-demand key: dropped */
    EXPECT_FALSE(flags & QRV_TL_EP_FLAG_ON_DEMAND_PAGING);
    EXPECT_EQ(0u, ep.super.max_odp_size);
    EXPECT_EQ(qrv_ib_dev_atomic_map(ep.ibdev) != 0, !!(flags & QRV_TL_EP_FLAG_ATOMIC));
    // The bits of the flags from bit 8 up carry the adapter's atomic map. ATOMIC stays set only
    // when that map is non-zero.
    EXPECT_EQ(qrv_ib_dev_atomic_map(ep.ibdev), flags >> 8);
    EXPECT_EQ(offsetof(qrv_ib_mm_mapping_t, lkeys), qrv_ib_ep_lkey_offset(&ep));
    EXPECT_EQ(offsetof(qrv_ib_mm_mapping_t, rkeys), qrv_ib_ep_rkey_offset(&ep));
    /* the base: keys of the "ib" mapping object behind the region record */
    EXPECT_EQ(proto.get(), ep.super.proto_ep);
    EXPECT_EQ(&ud_tl, ep.super.tl);
    ASSERT_NE(nullptr, ep.super.reg_mm);
    EXPECT_STREQ("ib", ep.super.reg_mm->mm->name);
    // A memory region record is followed by the mapping objects. The "ib" mapping starts
    // map_obj_offset past the record, and the base's key offsets add the lkeys and rkeys offsets
    // within that mapping.
    size_t mapping = sizeof(qrv_mem_region_t) + ep.super.reg_mm->map_obj_offset;
    EXPECT_EQ(mapping + qrv_ib_ep_lkey_offset(&ep), ep.super.lkey_offset);
    EXPECT_EQ(mapping + qrv_ib_ep_rkey_offset(&ep), ep.super.rkey_offset);
    // The endpoint base asks for 64-byte alignment.
    EXPECT_EQ(64u, ep.super.alignment);

    /* a completion on a queue of the channel is an event the drain takes */
    struct ibv_cq *cq = qrv_ib_create_recv_cq(ep.ibdev, 16, ep.comp_channel, 0, nullptr);
    ASSERT_NE(nullptr, cq);
    // Arming the queue makes its next completion an event on the endpoint's channel, which is what
    // readies the descriptor polled below.
    ASSERT_EQ(QRV_OK, qrv_ib_arm_cq(cq, 0));
    struct ibv_qp *qp = create_small_ud_qp(ep.ibdev, cq, 64);
    ASSERT_NE(nullptr, qp);
    ASSERT_EQ(QRV_OK, qrv_ib_ud_qp_to_rts_status(qp, ep.port_num));
    struct ibv_ah *ah = nullptr;
    // The handle points at the endpoint's own address with path bits src_path.bits[1], which is 1
    // here.
    ASSERT_EQ(QRV_OK, qrv_ib_ep_create_ah(&ep, &ep.port_addr, &ah, ep.src_path.bits[1]));

    /* To nobody: the send completes, the datagram is lost. */
    ASSERT_EQ(0, post_inline_datagram(qp, ah, 0xffff00));

    struct pollfd pfd = {ep.comp_channel->fd, POLLIN, 0};
    // The channel becomes readable within 5 s once the send completes.
    ASSERT_EQ(1, poll(&pfd, 1, 5000));
    ep_async_calls = 0;
    qrv_progress(ctx.context_);
    // qrv_progress runs the endpoint's async handler exactly once for the event on its channel.
    EXPECT_EQ(1, ep_async_calls);
    EXPECT_EQ(0u, qrv_ib_ep_drain_comp_channel(&ep)); /* the handler took it */

    struct ibv_wc wc;
    // Draining the channel takes only the event; the send's completion itself is still waiting on
    // the queue.
    EXPECT_EQ(1, ibv_poll_cq(cq, 1, &wc));
    /* queues first, as a transport destroys its endpoint */
    ibv_destroy_ah(ah);
    ibv_destroy_qp(qp);
    ibv_destroy_cq(cq);
    qrv_ib_ep_cleanup(&ep);
}

TEST(IbEndpoint, ConfigurationErrors)
{
    static const struct {
        const char *what;
        unsigned gid_index;
        unsigned num_sls;
        unsigned port_flags;
        const char *caps;
        qrv_error_t status;
    } cases[] = {
        {"gid index", 100000, 1, 0, "+dc", QRV_ERR_INVALID_PARAM},
        {"service levels", 0, 0, 0, "+dc", QRV_ERR_INVALID_PARAM},
        {"no DC", 0, 1, QRV_IB_PORT_FLAG_SUPPORTS_DC, "-dc", QRV_ERR_UNSUPPORTED},
        {"DC", 0, 1, QRV_IB_PORT_FLAG_SUPPORTS_DC, "+dc", QRV_OK},
    };

    // Each case changes one option or capability and expects init on a DC transport to accept or
    // refuse it. A GID index past the table or zero service levels is an invalid parameter. DC
    // asked for on an adapter without DC is unsupported.
    for (const auto &c : cases) {
        ScopedEnv env({{"QRV_SOFTDEV_CAPS", c.caps}});
        IbContext ctx;
        qrv_test::ProtoEp proto;
        qrv_ib_ep_opts_t opts = default_ep_opts();
        qrv_ib_ep_t ep        = {};
        qrv_tl_t dc_tl        = fake_tl(QRV_TL_DC);
        LogCapture log;

        opts.gid_index = c.gid_index;
        opts.num_sls   = c.num_sls;
        ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
        ASSERT_EQ(QRV_OK, proto.open(1, ctx.context_));
        EXPECT_EQ(c.status, qrv_ib_ep_init(&ep, &opts, proto.get(), &dc_tl, ep_async_handler,
                                           c.port_flags, 0))
            << c.what;
        if (c.status == QRV_OK) {
            // A DC endpoint that has just been made has no CNAKs waiting.
            EXPECT_EQ(0u, qrv_ib_ep_poll_dc_cnaks(&ep));
            qrv_ib_ep_cleanup(&ep);
        } else {
            /* nothing of the endpoint is left */
            EXPECT_EQ(nullptr, ep.comp_channel) << c.what;
            EXPECT_EQ(nullptr, ep.src_path.bits) << c.what;
        }
    }
}
