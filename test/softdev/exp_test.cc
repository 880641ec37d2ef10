/*
 * softdev's vendor extension: the extended query with its capability
 * toggles, the per-device private environment, extended registration, the
 * self-connected UMR queue pair filling an indirect key, and the overrun
 * rule that IGNORE_OVERRUN lifts.
 */
#include "common/scoped_env.h"
#include "qrv/comp/ib/ib_exp.h"
#include "qrv/comp/ib/trv5/trv5_exp.h"
#include "sd_test_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using qrv_test::ScopedEnv;

using namespace sdtest;

namespace {

// Checks softdev's experimental verbs extension against the plain verbs API. A parameterised suite
// sets a capability string only while the device list is built, then opens the device and compares
// the extended and plain query results. The SoftdevExp tests use the fixture's context and
// protection domain to drive the per-device environment, extended registration and prefetch, a UMR
// fill of an indirect key checked by sends and atomics, and the CQ overrun rule. Each case checks
// both the accepted path and the refusal, through EINVAL or an error completion.
struct CapCase {
    const char *caps;
    // Every bit of present must be set and every bit of absent clear; general_odp and atomic_cap
    // are compared exactly.
    uint64_t present, absent;
    uint64_t general_odp;
    int atomic_cap; /* ibv_exp_atomic_cap */
};

[[maybe_unused]] void PrintTo(const CapCase &c, std::ostream *os)
{
    *os << c.caps;
}

class SoftdevExpCaps : public ::testing::TestWithParam<CapCase> {};

TEST_P(SoftdevExpCaps, QueryReportsTheConfiguredCapabilities)
{
    ibv_device **list;
    {
        // The variable is gone once the block ends, so the test relies on the string being taken
        // while ibv_get_device_list builds the list.
        ScopedEnv env({{"QRV_SOFTDEV_CAPS", GetParam().caps}});
        list = ibv_get_device_list(nullptr);
    }
    ASSERT_NE(list, nullptr);
    ibv_context *ctx = ibv_open_device(list[0]);
    ibv_free_device_list(list);
    ASSERT_NE(ctx, nullptr);
    Exp x;
    ASSERT_NE(x.query, nullptr);
    ibv_exp_device_attr a;
    memset(&a, 0, sizeof(a));
    // All ones asks for every attribute group; the reply must still report the cap-flags group.
    a.comp_mask = ~0u;
    ASSERT_EQ(x.query(ctx, &a), 0);
    EXPECT_EQ(a.exp_device_cap_flags & GetParam().present, GetParam().present);
    EXPECT_EQ(a.exp_device_cap_flags & GetParam().absent, 0u);
    EXPECT_EQ(a.odp_caps.general_odp_caps, GetParam().general_odp);
    EXPECT_EQ(a.exp_atomic_cap, GetParam().atomic_cap);
    EXPECT_TRUE(a.comp_mask & IBV_EXP_DEVICE_ATTR_EXP_CAP_FLAGS);
    /* The plain query agrees: atomics run against the CPU as well. */
    ibv_device_attr da;
    ASSERT_EQ(ibv_query_device(ctx, &da), 0);
    // Any extended atomic mode other than NONE, including HCA_REPLY_BE, shows up as GLOB in the
    // plain query.
    EXPECT_EQ(da.atomic_cap,
              GetParam().atomic_cap == IBV_EXP_ATOMIC_NONE ? IBV_ATOMIC_NONE : IBV_ATOMIC_GLOB);
    EXPECT_NE(da.device_cap_flags & IBV_DEVICE_RC_RNR_NAK_GEN, 0);
    EXPECT_EQ(a.phys_port_cnt, 1);
    EXPECT_GT(a.max_qp_wr, 0);
    EXPECT_GT(a.max_srq_wr, 0);
    EXPECT_GT(a.max_cqe, 0);
    /* The ids are in the project's tables; the default generation is the fifth. */
    const uint32_t vendors[] = QRV_IB_VENDOR_ID_TABLE;
    const struct {
        uint32_t part, type;
    } parts[] = QRV_IB_PART_ID_TABLE;
    EXPECT_NE(std::find(std::begin(vendors), std::end(vendors), a.vendor_id), std::end(vendors));
    uint32_t type = 0;
    for (auto &p : parts) {
        // The last matching part wins; with no match type stays 0 and the check below fails.
        if (p.part == a.vendor_part_id) {
            type = p.type;
        }
    }
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(std::size(vendors), 8u);
    EXPECT_EQ(std::size(parts), 20u);
    ibv_close_device(ctx);
}

// Names come from the row index (case0..case3). The last row expects the extended atomics flag to
// be absent although its string never names it, because removing atomics removes them too.
INSTANTIATE_TEST_SUITE_P(
    Toggles, SoftdevExpCaps,
    ::testing::Values(
        /* Everything is emulated and offered; big-endian replies only when asked for. */
        CapCase{"",
                IBV_EXP_DEVICE_UMR | IBV_EXP_DEVICE_MR_ALLOCATE | IBV_EXP_DEVICE_DC_TRANSPORT |
                    IBV_EXP_DEVICE_DC_INFO | IBV_EXP_DEVICE_EXT_ATOMICS,
                0, IBV_EXP_ODP_SUPPORT | IBV_EXP_ODP_SUPPORT_IMPLICIT, IBV_EXP_ATOMIC_GLOB},
        CapCase{"-umr,-dc,-ext_atomics", 0,
                IBV_EXP_DEVICE_UMR | IBV_EXP_DEVICE_DC_TRANSPORT | IBV_EXP_DEVICE_DC_INFO |
                    IBV_EXP_DEVICE_EXT_ATOMICS,
                IBV_EXP_ODP_SUPPORT | IBV_EXP_ODP_SUPPORT_IMPLICIT, IBV_EXP_ATOMIC_GLOB},
        CapCase{"+reply_be,-odp,-mr_allocate", IBV_EXP_DEVICE_UMR | IBV_EXP_DEVICE_EXT_ATOMICS,
                IBV_EXP_DEVICE_MR_ALLOCATE, 0, IBV_EXP_ATOMIC_HCA_REPLY_BE},
        /* Without atomics there are no extended ones either. */
        CapCase{"-atomics,+reply_be", IBV_EXP_DEVICE_UMR, IBV_EXP_DEVICE_EXT_ATOMICS,
                IBV_EXP_ODP_SUPPORT | IBV_EXP_ODP_SUPPORT_IMPLICIT, IBV_EXP_ATOMIC_NONE}),
    [](const ::testing::TestParamInfo<CapCase> &i) { return "case" + std::to_string(i.index); });

class SoftdevExp : public SoftdevFixture {
protected:
    Exp x;
};

TEST_F(SoftdevExp, PrivateEnvironmentSetsTheCqeSizeOfThatDeviceOnly)
{
    // The private environment has to be enabled on ctx first; the variable then only steers CQs
    // created on that context.
    ASSERT_EQ(x.use_priv_env(ctx), 0);
    ASSERT_EQ(x.setenv(ctx, "TRV5_CQE_SIZE", "128", 1), 0);
    EXPECT_EQ(getenv("TRV5_CQE_SIZE"), nullptr) << "the process environment is untouched";
    // A name containing '=' is refused through the return value, not errno.
    EXPECT_EQ(x.setenv(ctx, "BAD=NAME", "1", 1), EINVAL);
    ibv_cq *cq = ibv_create_cq(ctx, 8, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    ibv_trv5_cq_info info;
    ASSERT_EQ(x.cq_info(cq, &info), 0);
    EXPECT_EQ(info.cqe_size, 128u);
    EXPECT_EQ(ibv_destroy_cq(cq), 0);

    // A second context on the same device keeps the default 64-byte entries.
    ibv_context *other = open_first_device();
    ASSERT_NE(other, nullptr);
    cq = ibv_create_cq(other, 8, nullptr, nullptr, 0);
    ASSERT_EQ(x.cq_info(cq, &info), 0);
    EXPECT_EQ(info.cqe_size, 64u);
    ibv_destroy_cq(cq);
    ibv_close_device(other);
}

TEST_F(SoftdevExp, ExtendedRegistration)
{
    long page = sysconf(_SC_PAGESIZE);
    char *buf = (char *)mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    ASSERT_NE(buf, MAP_FAILED);
    ibv_exp_reg_mr_in in = {};
    in.pd                = pd;

    /* Adapter-allocated memory: NULL address in, usable memory out. */
    in.addr       = nullptr;
    in.length     = 5000;
    // With a null address and the allocate flag, the registration provides the memory. Its length
    // stays 5000 and is not rounded, and the memset checks that all of it is writable.
    in.exp_access = 0xf | IBV_EXP_ACCESS_ALLOCATE_MR;
    ibv_mr *alloc = x.reg_mr(&in);
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(alloc->addr, nullptr);
    memset(alloc->addr, 0x5a, 5000);
    EXPECT_EQ(alloc->length, 5000u);

    /* On demand: unpinned, prefetch inside the range only. */
    in.addr       = buf;
    in.length     = 4 * page;
    in.exp_access = 0xf | IBV_EXP_ACCESS_ON_DEMAND | IBV_EXP_ACCESS_RELAXED;
    ibv_mr *odp   = x.reg_mr(&in);
    ASSERT_NE(odp, nullptr);
    ibv_exp_prefetch_attr pf = {IBV_EXP_PREFETCH_WRITE_ACCESS, buf, (size_t)page, 0};
    // One page inside the 4-page registration is accepted; 5 pages run past it and give EINVAL.
    EXPECT_EQ(x.prefetch(odp, &pf), 0);
    pf.length = 5 * page;
    EXPECT_EQ(x.prefetch(odp, &pf), EINVAL);

    /* The implicit key of the whole address space. */
    in.addr          = nullptr;
    // A null address and SIZE_MAX length ask for the implicit key of the whole address space. pf
    // still points at buf, which this key covers.
    in.length        = SIZE_MAX;
    in.exp_access    = IBV_EXP_ACCESS_LOCAL_WRITE | IBV_EXP_ACCESS_ON_DEMAND;
    ibv_mr *implicit = x.reg_mr(&in);
    ASSERT_NE(implicit, nullptr);
    pf.length = page;
    EXPECT_EQ(x.prefetch(implicit, &pf), 0);
    EXPECT_EQ(x.prefetch(alloc, &pf), EINVAL) << "prefetch needs an on-demand registration";

    // Rows that must be refused: allocate together with on-demand, allocate with a caller's
    // address, an unknown bit 40, and remote write without local write.
    struct {
        uint64_t access;
        void *addr;
    } bad[] = {
        {0xf | IBV_EXP_ACCESS_ALLOCATE_MR | IBV_EXP_ACCESS_ON_DEMAND, nullptr},
        {0xf | IBV_EXP_ACCESS_ALLOCATE_MR, buf},
        {0xf | (1ull << 40), buf},
        {IBV_EXP_ACCESS_REMOTE_WRITE, buf},
    };
    for (auto &b : bad) {
        in.addr       = b.addr;
        in.length     = page;
        in.exp_access = b.access;
        // Cleared so that an EINVAL left over from an earlier call cannot satisfy the check.
        errno         = 0;
        EXPECT_EQ(x.reg_mr(&in), nullptr) << std::hex << b.access;
        EXPECT_EQ(errno, EINVAL);
    }
    // The registrations are dropped before the mapping they cover is unmapped.
    ibv_dereg_mr(implicit);
    ibv_dereg_mr(odp);
    ibv_dereg_mr(alloc);
    munmap(buf, 4 * page);
}

/* The component's UMR set-up: a self-connected RC queue pair fills an indirect
 * key that maps base + offset + x to base + x; a datagram sent through the new
 * key carries the bytes of the original buffer, and a remote atomic through it
 * lands on the original word. */
TEST_F(SoftdevExp, UmrQueuePairFillsAnIndirectKey)
{
    ibv_cq *ucq = ibv_create_cq(ctx, 1, nullptr, nullptr, 0);
    ASSERT_NE(ucq, nullptr);
    ibv_exp_qp_init_attr ia = {};
    ia.send_cq = ia.recv_cq = ucq;
    ia.qp_type              = IBV_QPT_RC;
    ia.cap.max_send_wr = ia.cap.max_recv_wr = 100;
    ia.cap.max_send_sge = ia.cap.max_recv_sge = 1;
    // The mask marks which of the extra fields (pd, create flags, inline KLM count) are filled in.
    ia.comp_mask = IBV_EXP_QP_INIT_ATTR_PD | IBV_EXP_QP_INIT_ATTR_CREATE_FLAGS |
                   IBV_EXP_QP_INIT_ATTR_MAX_INL_KLMS;
    ia.pd                = pd;
    ia.exp_create_flags  = IBV_EXP_QP_CREATE_UMR;
    ia.max_inl_send_klms = 1;
    ibv_qp *uqp          = x.create_qp(ctx, &ia);
    ASSERT_NE(uqp, nullptr);

    ibv_exp_qp_attr a = {};
    a.qp_state        = IBV_QPS_INIT;
    a.port_num        = 1;
    a.qp_access_flags = 0xf;
    ASSERT_EQ(x.modify_qp(uqp, &a,
                          IBV_EXP_QP_STATE | IBV_EXP_QP_PKEY_INDEX | IBV_EXP_QP_PORT |
                              IBV_EXP_QP_ACCESS_FLAGS),
              0);
    a.qp_state           = IBV_QPS_RTR;
    // The destination is the queue pair's own number, so it is connected to itself.
    a.dest_qp_num        = uqp->qp_num;
    a.ah_attr.dlid       = lid;
    a.ah_attr.port_num   = 1;
    a.path_mtu           = IBV_MTU_512;
    a.min_rnr_timer      = 7;
    a.max_dest_rd_atomic = 1;
    EXPECT_EQ(x.modify_qp(uqp, &a, IBV_EXP_QP_STATE | IBV_EXP_QP_AV), EINVAL)
        << "RC needs the full RTR mask";
    ASSERT_EQ(x.modify_qp(uqp, &a,
                          IBV_EXP_QP_STATE | IBV_EXP_QP_AV | IBV_EXP_QP_PATH_MTU |
                              IBV_EXP_QP_DEST_QPN | IBV_EXP_QP_RQ_PSN |
                              IBV_EXP_QP_MAX_DEST_RD_ATOMIC | IBV_EXP_QP_MIN_RNR_TIMER),
              0);
    a.qp_state = IBV_QPS_RTS;
    a.timeout = a.retry_cnt = a.rnr_retry = 7;
    a.max_rd_atomic                       = 1;
    ASSERT_EQ(x.modify_qp(uqp, &a,
                          IBV_EXP_QP_STATE | IBV_EXP_QP_TIMEOUT | IBV_EXP_QP_RETRY_CNT |
                              IBV_EXP_QP_RNR_RETRY | IBV_EXP_QP_SQ_PSN |
                              IBV_EXP_QP_MAX_QP_RD_ATOMIC),
              0);

    // Static and 8-byte aligned so that the atomic word at data + 8 is aligned. Byte i holds i*7,
    // so a shifted window shows up in the memcmp.
    alignas(8) static char data[4096];
    for (int i = 0; i < 4096; ++i) {
        data[i] = (char)(i * 7);
    }
    ibv_mr *mr                 = reg_remote(data, sizeof(data));
    ibv_exp_create_mr_in cin   = {};
    cin.pd                     = pd;
    cin.attr.max_klm_list_size = 1;
    // An indirect key with room for a single KLM entry, matching num_mrs = 1 below.
    cin.attr.create_flags      = IBV_EXP_MR_INDIRECT_KLMS;
    cin.attr.exp_access_flags  = 0xf;
    ibv_mr *ind                = x.create_mr(&cin);
    ASSERT_NE(ind, nullptr);

    const uint64_t offset               = 0x238;
    ibv_exp_mem_region mem              = {(uintptr_t)data, mr, sizeof(data)};
    ibv_exp_send_wr wr                  = {}, *bad;
    wr.exp_opcode                       = IBV_EXP_WR_UMR_FILL;
    // Inline matches max_inl_send_klms = 1 given at creation.
    wr.exp_send_flags                   = IBV_EXP_SEND_SIGNALED | IBV_EXP_SEND_INLINE;
    wr.ext_op.umr.umr_type              = IBV_EXP_UMR_MR_LIST;
    wr.ext_op.umr.mem_list.mem_reg_list = &mem;
    wr.ext_op.umr.exp_access            = 0xf;
    wr.ext_op.umr.modified_mr           = ind;
    wr.ext_op.umr.base_addr             = (uintptr_t)data + offset;
    wr.ext_op.umr.num_mrs               = 1;
    wr.wr_id                            = 77;
    ASSERT_EQ(x.post_send(uqp, &wr, &bad), 0);
    ibv_exp_wc wc;
    int n;
    uint64_t end = now_ms() + 10000;
    // Busy-polls the extended CQ for up to 10 s; the wc size is passed so that the call fills the
    // extended layout.
    while ((n = x.poll_cq(ucq, 1, &wc, sizeof(wc))) == 0 && now_ms() < end) {
        ;
    }
    ASSERT_EQ(n, 1);
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
    EXPECT_EQ(wc.exp_opcode, IBV_EXP_WC_UMR);
    EXPECT_EQ(wc.wr_id, 77u);

    UdQp &snd  = make_ud();
    UdQp &rcv  = make_ud();
    ibv_ah *ah = ah_to_self();
    static char rbuf[256];
    ibv_mr *rmr = reg(rbuf, sizeof(rbuf));
    ASSERT_EQ(post_recv(rcv.qp, rmr, rbuf, sizeof(rbuf), 1), 0);
    // 64 bytes are read through the indirect key at data + offset + 100, which maps to data + 100.
    // The receive places them after the 40-byte header.
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, ind, data + offset + 100, 64, 2), 0);
    ibv_wc w;
    ASSERT_TRUE(poll_one(rcv.cq, &w));
    ASSERT_EQ(w.status, IBV_WC_SUCCESS);
    EXPECT_EQ(memcmp(rbuf + 40, data + 100, 64), 0);
    ASSERT_TRUE(poll_one(snd.cq, &w));
    /* Outside the filled window the key is refused. */
    ASSERT_EQ(post_send(snd.qp, ah, rcv.qp->qp_num, ind, (void *)((uintptr_t)data + offset + 4090),
                        64, 3),
              0);
    ASSERT_TRUE(poll_one(snd.cq, &w));
    EXPECT_EQ(w.status, IBV_WC_LOC_PROT_ERR);

    /* A remote atomic through the key at base + offset + x reaches x: the
     * component's atomic_va_offset path. Outside the window it is refused. */
    auto [s, r] = make_rc_pair();
    alignas(8) static uint64_t fetched;
    ibv_mr *fmr = reg(&fetched, sizeof(fetched));
    uint64_t before;
    memcpy(&before, data + 8, 8);
    ibv_sge sge              = {(uintptr_t)&fetched, 8, fmr->lkey};
    ibv_send_wr aw           = {}, *abad;
    aw.sg_list               = &sge;
    aw.num_sge               = 1;
    aw.opcode                = IBV_WR_ATOMIC_FETCH_AND_ADD;
    aw.send_flags            = IBV_SEND_SIGNALED;
    // Through the key this is data + 8. Fetch-and-add 5 returns the old word into fetched and
    // leaves before + 5 in data.
    aw.wr.atomic.remote_addr = (uintptr_t)data + offset + 8;
    aw.wr.atomic.rkey        = ind->rkey;
    aw.wr.atomic.compare_add = 5;
    ASSERT_EQ(ibv_post_send(s->qp, &aw, &abad), 0);
    ASSERT_TRUE(poll_one(s->cq, &w));
    EXPECT_EQ(w.status, IBV_WC_SUCCESS) << ibv_wc_status_str(w.status);
    EXPECT_EQ(fetched, before);
    uint64_t after;
    memcpy(&after, data + 8, 8);
    EXPECT_EQ(after, before + 5);
    aw.wr.atomic.remote_addr = (uintptr_t)data + 8; /* below the window */
    ASSERT_EQ(ibv_post_send(s->qp, &aw, &abad), 0);
    ASSERT_TRUE(poll_one(s->cq, &w));
    // A refused remote atomic comes back to the requester as a remote access error.
    EXPECT_EQ(w.status, IBV_WC_REM_ACCESS_ERR) << ibv_wc_status_str(w.status);

    EXPECT_EQ(ibv_destroy_qp(uqp), 0);
    EXPECT_EQ(ibv_destroy_cq(ucq), 0);
    ibv_dereg_mr(ind);
}

/* A verbs CQ that overruns reports CQ_ERR and errors its queue pairs; IGNORE_OVERRUN lifts the rule. */
TEST_F(SoftdevExp, OverrunIsDetectedUnlessIgnored)
{
    // Each pass builds a fresh sender, CQ and queue pair, so the error state of the first pass
    // does not reach the second.
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignored" : "detected");
        UdQp &snd  = make_ud();
        ibv_cq *cq = ibv_create_cq(ctx, 3, nullptr, nullptr, 0); /* 4 entries */
        ASSERT_NE(cq, nullptr);
        if (ignore) {
            ibv_exp_cq_attr ca = {};
            ca.comp_mask       = IBV_EXP_CQ_ATTR_CQ_CAP_FLAGS;
            ca.cq_cap_flags    = IBV_EXP_CQ_IGNORE_OVERRUN;
            // The flag is set before any queue pair uses the CQ.
            ASSERT_EQ(x.modify_cq(cq, &ca, IBV_EXP_CQ_CAP_FLAGS), 0);
        }
        ibv_qp *qp = create_ud_qp(pd, cq, 1, 8);
        ASSERT_NE(qp, nullptr);
        qps.push_back(UdQp{cq, qp, nullptr});
        ASSERT_EQ(to_rts(qp), 0);
        ibv_ah *ah = ah_to_self();
        static char buf[8 * 64];
        ibv_mr *mr = reg(buf, sizeof(buf));
        // Six receive completions go into a 4-entry CQ that is never polled, so the CQ overruns by
        // 2.
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(post_recv(qp, mr, buf + 64 * i, 64, i), 0);
        }
        for (int i = 0; i < 6; ++i) {
            // Each send's own completion is drained from snd.cq, so only the target CQ fills.
            ASSERT_EQ(post_send(snd.qp, ah, qp->qp_num, mr, buf, 1, i), 0);
            ibv_wc wc;
            ASSERT_TRUE(poll_one(snd.cq, &wc));
        }
        ibv_qp_attr qa;
        ibv_qp_init_attr qi;
        uint64_t end = now_ms() + 2000;
        // Only the detected pass waits (up to 2 s) for the error state; the ignored pass queries
        // once and expects RTS.
        do {
            ASSERT_EQ(ibv_query_qp(qp, &qa, IBV_QP_STATE, &qi), 0);
        } while (!ignore && qa.qp_state != IBV_QPS_ERR && now_ms() < end);
        EXPECT_EQ(qa.qp_state, ignore ? IBV_QPS_RTS : IBV_QPS_ERR);
        if (!ignore) {
            ibv_async_event ev;
            // The overrun is reported as an async CQ_ERR naming this CQ. Every event taken has to
            // be acknowledged.
            ASSERT_EQ(ibv_get_async_event(ctx, &ev), 0);
            EXPECT_EQ(ev.event_type, IBV_EVENT_CQ_ERR);
            EXPECT_EQ(ev.element.cq, cq);
            ibv_ack_async_event(&ev);
        }
    }
}

} // namespace
