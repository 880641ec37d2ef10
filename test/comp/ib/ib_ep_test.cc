/* The endpoint base on fake adapters: port choice, service levels, path
 * bits, the atomic map, the paging decision and the completion vector. */
#include <sched.h>

#include <algorithm>

#include "ib_test_util.h"
#include "qrv/comp/ib/ib_ep.h"

using ibtest::fake_dev;
using ibtest::LogCapture;
using ibtest::ScopedEnv;

// Map-mode values passed as the third argument of qrv_ib_ep_select_port; the tests below use the
// first, round-robin and nearest modes.
enum {
    MAP_FIRST    = 0,
    MAP_AFFINITY = 1,
    MAP_NEAREST  = 2,
    MAP_RR       = 3
};

TEST(IbEp, ServiceLevels)
{
    // Each row gives first_sl, num_sls and a slot id, then the status, service level or log text
    // expected; on success sl is first_sl plus slot_id modulo num_sls, e.g. 2 + 4 % 3 = 3, while a
    // first_sl of -1 acts as base 0 (6 % 4 = 2) and -2 is rejected.
    static const struct {
        int first_sl;
        unsigned num_sls;
        uint64_t slot_id;
        qrv_error_t status;
        uint8_t sl;
        const char *error;
    } cases[] = {
        {15, 1, 7, QRV_OK, 15, nullptr}, /* sum 16 is allowed */
        {15, 2, 0, QRV_ERR_INVALID_PARAM, 0, "FIRST_SL+NUM_SLS must be < 16 (got: 15, 2)"},
        {-1, 4, 6, QRV_OK, 2, nullptr}, /* slot id modulo NUM_SLS */
        {-1, 4, 0x1000000000000003ull, QRV_OK, 3, nullptr},
        {2, 3, 4, QRV_OK, 3, nullptr},
        {0, 16, 31, QRV_OK, 15, nullptr},
        {0, 0, 0, QRV_ERR_INVALID_PARAM, 0, "NUM_SLS must be between 1 and 16 (got: 0)"},
        {0, 17, 0, QRV_ERR_INVALID_PARAM, 0, "NUM_SLS must be between 1 and 16 (got: 17)"},
        {-2, 1, 0, QRV_ERR_INVALID_PARAM, 0, "FIRST_SL+NUM_SLS must be < 16 (got: -2, 1)"},
    };

    for (const auto &c : cases) {
        // A fresh capture per row means each error text is looked for only in that row's own log.
        LogCapture log;
        // 0xff equals no expected level, so a success that never writes sl fails the comparison.
        uint8_t sl = 0xff;
        EXPECT_EQ(c.status, qrv_ib_ep_calc_sl(c.first_sl, c.num_sls, c.slot_id, &sl))
            << c.first_sl << "/" << c.num_sls;
        if (c.status == QRV_OK) {
            EXPECT_EQ(c.sl, sl) << c.first_sl << "/" << c.num_sls << "/" << c.slot_id;
        } else {
            EXPECT_TRUE(log.has(c.error)) << log.text();
        }
    }
}

TEST(IbEp, PathBits)
{
    // User path-bit lists: {0} and {3, 1} fit an LMC of 2, whose 2^2 = 4 paths allow the values 0
    // to 3, while {4} does not.
    static const unsigned user_0[]  = {0};
    static const unsigned user_31[] = {3, 1};
    static const unsigned user_4[]  = {4};
    // Without a user list an LMC of 2 yields bits 0 to 3, cut to the first max_path_bits of them
    // but never below one; LID 0x11 has its low LMC bits (01) set and fails on InfiniBand, yet on
    // Ethernet it gets four zero bits.
    static const struct {
        uint8_t lmc;
        uint16_t lid;
        uint8_t link_layer;
        const unsigned *user;
        unsigned user_count;
        unsigned max_path_bits;
        qrv_error_t status;
        std::vector<uint8_t> bits;
        const char *error;
    } cases[] = {
        {2, 0x10, IBV_LINK_LAYER_INFINIBAND, nullptr, 0, 18, QRV_OK, {0, 1, 2, 3}, nullptr},
        {2, 0x10, IBV_LINK_LAYER_INFINIBAND, nullptr, 0, 2, QRV_OK, {0, 1}, nullptr},
        {0, 0x11, IBV_LINK_LAYER_INFINIBAND, nullptr, 0, 18, QRV_OK, {0}, nullptr},
        {2, 0x10, IBV_LINK_LAYER_INFINIBAND, user_0, 1, 18, QRV_OK, {0}, nullptr},
        {2, 0x10, IBV_LINK_LAYER_INFINIBAND, user_31, 2, 18, QRV_OK, {3, 1}, nullptr},
        {2,
         0x10,
         IBV_LINK_LAYER_INFINIBAND,
         user_4,
         1,
         18,
         QRV_ERR_INVALID_PARAM,
         {},
         "QRV_IB_LID_PATH_BITS (4) exceeds 2^LMC (LMC = 2)"},
        /* a base LID with bits below the LMC set cannot carry path bits */
        {2,
         0x11,
         IBV_LINK_LAYER_INFINIBAND,
         nullptr,
         0,
         18,
         QRV_ERR_INVALID_PARAM,
         {},
         "has bits below LMC 2 set"},
        {8,
         0x100,
         IBV_LINK_LAYER_INFINIBAND,
         nullptr,
         0,
         18,
         QRV_ERR_INVALID_PARAM,
         {},
         "Invalid fabric LMC value 8 (cannot be more than 7)"},
        /* one path at least, whatever MAX_PATH_BITS says */
        {2, 0x10, IBV_LINK_LAYER_INFINIBAND, nullptr, 0, 0, QRV_OK, {0}, nullptr},
        /* on Ethernet the bits stay 0 */
        {2, 0x11, IBV_LINK_LAYER_ETHERNET, nullptr, 0, 18, QRV_OK, {0, 0, 0, 0}, nullptr},
    };

    for (const auto &c : cases) {
        qrv_ib_dev_t dev;
        qrv_ib_ep_t ep = {};
        LogCapture log;

        // The fake adapter carries the row's link layer, LID and LMC; the endpoint must point at
        // it and name port 1 before path bits are computed.
        fake_dev(&dev, 0, 1, c.link_layer, c.lid, c.lmc);
        ep.ibdev    = &dev;
        ep.port_num = 1;
        EXPECT_EQ(c.status, qrv_ib_ep_init_path_bits(&ep, c.user, c.user_count, c.max_path_bits))
            << "lmc " << (int)c.lmc << " lid " << c.lid;
        if (c.status == QRV_OK) {
            EXPECT_EQ(c.bits,
                      std::vector<uint8_t>(ep.src_path.bits, ep.src_path.bits + ep.src_path.count));
        } else {
            // A failed call leaves no bits array, and clean-up then runs on that null array as
            // well as on successful ones.
            EXPECT_EQ(nullptr, ep.src_path.bits);
            EXPECT_TRUE(log.has(c.error)) << log.text();
        }
        qrv_ib_ep_cleanup_path_bits(&ep);
    }
}

TEST(IbEp, AtomicMap)
{
    // The low byte of the map holds operand sizes and the rest holds operations; with extended
    // atomics the sizes from the plain and masked masks are merged, e.g. 0x4 and 0x8 give 0x0c,
    // and 0x3c keeps only 0x0c.
    static const struct {
        ibv_exp_atomic_cap cap;
        uint64_t flags;
        uint64_t ext_sizes;
        uint64_t masked_sizes;
        unsigned map;
    } cases[] = {
        {IBV_EXP_ATOMIC_NONE, 0, 0, 0, 0},
        /* no extended atomics: 8-byte add, fetch-and-add, compare-and-swap */
        {IBV_EXP_ATOMIC_HCA, 0, 0, 0, 0xb08},
        {IBV_EXP_ATOMIC_HCA_REPLY_BE, 0, 0, 0, 0xb08},
        {IBV_EXP_ATOMIC_HCA, IBV_EXP_DEVICE_EXT_ATOMICS, 0x8, 0x0, 0xf08},
        {IBV_EXP_ATOMIC_HCA, IBV_EXP_DEVICE_EXT_ATOMICS, 0x4, 0x8, 0xf0c},
        {IBV_EXP_ATOMIC_NONE, IBV_EXP_DEVICE_EXT_ATOMICS, 0x3c, 0x0, 0xf0c},
    };

    for (const auto &c : cases) {
        qrv_ib_dev_t dev;

        fake_dev(&dev, 0, 1);
        dev.dev_attr.exp_atomic_cap                            = c.cap;
        dev.dev_attr.exp_device_cap_flags                      = c.flags;
        dev.dev_attr.ext_atom.log_atomic_arg_sizes             = c.ext_sizes;
        dev.dev_attr.masked_atomic.masked_log_atomic_arg_sizes = c.masked_sizes;
        EXPECT_EQ(c.map, qrv_ib_dev_atomic_map(&dev)) << c.cap << "/" << c.flags;

        // Bit 1 stands for an unrelated flag that must pass through; the atomic flag is dropped
        // when the map is empty, otherwise the map is placed from bit 8 up, e.g. 0xb08 becomes
        // 0xb0800.
        unsigned flags = qrv_ib_ep_atomic_flags(&dev, QRV_TL_EP_FLAG_ATOMIC | 1);
        if (c.map == 0) {
            EXPECT_EQ(1u, flags);
        } else {
            EXPECT_EQ(QRV_TL_EP_FLAG_ATOMIC | 1 | (c.map << 8), flags);
        }
        /* a transport that asks for no atomics gets no map */
        EXPECT_EQ(1u, qrv_ib_ep_atomic_flags(&dev, 1));
    }
}

TEST(IbEp, BigEndianAtomicReplies)
{
    /* bit n of the size masks stands for 2^n-byte operands: the size bit of
     * the mask (4 or 8) is the test, not 1 << size */
    static const struct {
        uint64_t be_mask;
        unsigned size;
        int be;
    } cases[] = {
        {0x8, 8, 1}, {0x8, 4, 0},   {0x4, 4, 1},   {0x4, 8, 0},
        {0xc, 4, 1}, {0x110, 4, 0}, {0x110, 8, 0},
    };

    for (const auto &c : cases) {
        qrv_ib_dev_t dev;

        fake_dev(&dev, 0, 1);
        dev.dev_attr.masked_atomic.masked_log_atomic_arg_sizes_network_endianness = c.be_mask;
        EXPECT_EQ(c.be, qrv_ib_dev_atomic_be_reply(&dev, c.size, 1))
            << std::hex << c.be_mask << " size " << std::dec << c.size;
    }

    // With the last argument 0 the masks are not consulted and the answer comes from
    // exp_atomic_cap alone: the big-endian reply capability gives 1, plain adapter atomics give 0.
    qrv_ib_dev_t dev;
    fake_dev(&dev, 0, 1);
    dev.dev_attr.exp_atomic_cap = IBV_EXP_ATOMIC_HCA_REPLY_BE;
    EXPECT_EQ(1, qrv_ib_dev_atomic_be_reply(&dev, 8, 0));
    EXPECT_EQ(2, __dev_atomic_support(&dev));
    dev.dev_attr.exp_atomic_cap = IBV_EXP_ATOMIC_HCA;
    EXPECT_EQ(0, qrv_ib_dev_atomic_be_reply(&dev, 8, 0));
    EXPECT_EQ(1, __dev_atomic_support(&dev));
}

TEST(IbEp, OnDemandPagingDecision)
{
    enum {
        ODP = QRV_TL_EP_FLAG_ON_DEMAND_PAGING
    };
    struct ibv_mr fake_mr = {};
    /* caps: send 1, receive 2, write 4, read 8, atomic 16, SRQ receive 32 */
    static const struct {
        // A row keeps the paging flag only with a global registration and the transport's
        // capability bits, e.g. UD keeps it with 0x03 but not 0x01; RC loses it at 0x1f (no SRQ
        // receive) and 0x2f (no atomic); DC loses it at 0x3e (no send).
        bool global_mr;
        unsigned tl_id;
        uint32_t caps;
        bool kept;
    } cases[] = {
        {false, QRV_TL_UD, 0x3f, false},
        {true, QRV_TL_UD, 0x03, true},
        {true, QRV_TL_UD, 0x01, false},
        {true, QRV_TL_RC, 0x3f, true},
        {true, QRV_TL_RC, 0x1f, false}, /* no SRQ receive */
        {true, QRV_TL_RC, 0x2f, false},
        {true, QRV_TL_DC, 0x3f, true},
        {true, QRV_TL_DC, 0x1f, false},
        {true, QRV_TL_DC, 0x3e, false},
        {true, 5, 0, true}, /* unknown transport: kept with a warning */
    };

    for (const auto &c : cases) {
        qrv_ib_dev_t dev;
        LogCapture log;

        fake_dev(&dev, 0, 1);
        dev.global_mr                                        = c.global_mr ? &fake_mr : nullptr;
        // All three transports get the same capability word, so the row's tl_id alone decides
        // which of them is checked.
        dev.dev_attr.odp_caps.per_transport_caps.ud_odp_caps = c.caps;
        dev.dev_attr.odp_caps.per_transport_caps.rc_odp_caps = c.caps;
        dev.dev_attr.odp_caps.per_transport_caps.dc_odp_caps = c.caps;
        EXPECT_EQ(c.kept ? (unsigned)(ODP | 1) : 1u, qrv_ib_ep_odp_flags(&dev, c.tl_id, ODP | 1))
            << c.tl_id << " caps 0x" << std::hex << c.caps;
        // The warning is checked on every row, so a known transport must never log it.
        EXPECT_EQ(c.tl_id == 5, log.has("Unknown TL id: 5"));
    }
}

class IbEpPorts : public ::testing::Test {
protected:
    // Two fake adapters with one port each and a port map of 0x1 on both, so both ports can be
    // chosen; the memset leaves every field the fake does not set at zero.
    void SetUp() override
    {
        memset(&ibctx_, 0, sizeof(ibctx_));
        ibctx_.num_devices = 2;
        fake_dev(&ibctx_.devices[0], 0, 1);
        fake_dev(&ibctx_.devices[1], 1, 1);
        ibctx_.port_maps[0] = 0x1;
        ibctx_.port_maps[1] = 0x1;
    }

    qrv_ib_context_t ibctx_;
};

TEST_F(IbEpPorts, FirstAndRoundRobin)
{
    qrv_ib_ep_t ep = {};

    ASSERT_EQ(QRV_OK, qrv_ib_ep_select_port(&ep, &ibctx_, MAP_FIRST, 0));
    EXPECT_EQ(&ibctx_.devices[0], ep.ibdev);
    EXPECT_EQ(1, ep.port_num);

    {
        // Round robin picks by the local rank taken from the environment: with two ports, rank 1
        // lands on devices[1] and rank 2 wraps back to devices[0].
        ScopedEnv env({{"OMPI_COMM_WORLD_LOCAL_RANK", "1"}});
        ASSERT_EQ(QRV_OK, qrv_ib_ep_select_port(&ep, &ibctx_, MAP_RR, 0));
        EXPECT_EQ(&ibctx_.devices[1], ep.ibdev);
    }
    {
        ScopedEnv env({{"OMPI_COMM_WORLD_LOCAL_RANK", "2"}});
        ASSERT_EQ(QRV_OK, qrv_ib_ep_select_port(&ep, &ibctx_, MAP_RR, 0));
        EXPECT_EQ(&ibctx_.devices[0], ep.ibdev);
    }

    /* nearest: the adapter local to our CPUs wins */
    cpu_set_t mask;
    // devices[1] gets exactly this thread's affinity mask, which makes it the nearest adapter.
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(mask), &mask));
    ibctx_.devices[1].cpu_mask = mask;
    ASSERT_EQ(QRV_OK, qrv_ib_ep_select_port(&ep, &ibctx_, MAP_NEAREST, 0));
    EXPECT_EQ(&ibctx_.devices[1], ep.ibdev);
}

TEST_F(IbEpPorts, TransportNeeds)
{
    qrv_ib_ep_t ep = {};
    LogCapture log;

    /* DC on adapters without DC: no port, the transport is skipped */
    EXPECT_EQ(0u, qrv_ib_num_ports(&ibctx_, QRV_IB_PORT_FLAG_SUPPORTS_DC));
    // A required flag that no port has gives QRV_ERR_UNSUPPORTED with only a debug message, so a
    // caller can skip the transport.
    EXPECT_EQ(QRV_ERR_UNSUPPORTED,
              qrv_ib_ep_select_port(&ep, &ibctx_, MAP_FIRST, QRV_IB_PORT_FLAG_SUPPORTS_DC));
    EXPECT_TRUE(log.has_debug("did not find suitable IB port"));

    // Once devices[1] reports DC, first-fit skips devices[0], which lacks it.
    ibctx_.devices[1].dev_attr.exp_device_cap_flags = IBV_EXP_DEVICE_DC_TRANSPORT;
    ASSERT_EQ(QRV_OK, qrv_ib_ep_select_port(&ep, &ibctx_, MAP_FIRST, QRV_IB_PORT_FLAG_SUPPORTS_DC));
    EXPECT_EQ(&ibctx_.devices[1], ep.ibdev);

    /* an Ethernet port serves no transport that needs InfiniBand */
    ibctx_.devices[0].ports_attrs[0].link_layer = IBV_LINK_LAYER_ETHERNET;
    // Of the two ports only one is InfiniBand now, while the count with no required flag still
    // sees both.
    EXPECT_EQ(1u, qrv_ib_num_ports(&ibctx_, QRV_IB_PORT_FLAG_LINK_IB));
    EXPECT_EQ(2u, qrv_ib_num_ports(&ibctx_, 0));

    /* a port outside the map, or past the two kept, is never used */
    ibctx_.devices[0].dev_attr.phys_port_cnt = 3;
    ibctx_.port_maps[0]                      = 0x2;
    EXPECT_EQ(2u, qrv_ib_num_ports(&ibctx_, 0));
}

/* Completion queues take the vector of the first CPU the thread may run on,
 * wrapped into the adapter's count of vectors (one at least). */
TEST(IbEp, CompletionVectorFollowsTheFirstCpu)
{
    // A count of 0 checks that the vector count is raised to one, so the modulo never divides by
    // zero.
    static const int vector_counts[] = {0, 1, 3, 8, 64};
    cpu_set_t saved, one;
    int cpu = -1;

    ASSERT_EQ(0, sched_getaffinity(0, sizeof(saved), &saved));
    // The last allowed CPU is kept so that with several vectors the expected vector is usually not
    // 0.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &saved)) {
            cpu = c; /* the last one: a vector other than 0 where there are several */
        }
    }
    ASSERT_GE(cpu, 0);
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Pinning the thread to that single CPU makes it the first allowed CPU; e.g. CPU 5 with 3
    // vectors gives 5 % 3 = 2, and with 0 vectors 5 % 1 = 0.
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));

    for (int count : vector_counts) {
        struct ibv_context verbs_context = {};
        qrv_ib_dev_t dev;
        qrv_ib_ep_t ep = {};

        fake_dev(&dev, 0, 1);
        verbs_context.num_comp_vectors = count;
        dev.ibv_context                = &verbs_context;
        ep.ibdev                       = &dev;
        EXPECT_EQ(cpu % std::max(count, 1), qrv_ib_ep_comp_vector(&ep))
            << "cpu " << cpu << ", " << count << " vectors";
    }
    // The affinity saved at the start is put back so later tests run with the thread's original
    // CPUs.
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(saved), &saved));
}
