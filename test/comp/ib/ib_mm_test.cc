/* The "ib" memory manager on the software adapter: key slices with one and
 * two adapters, offset keys, on-demand paging limits, driver-allocated pages. */
#include <sys/mman.h>

#include "common/proto_stand_in.h"
#include "ib_test_util.h"
#include "qrv/comp/ib/ib_ep.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/util/debug/memtrack.h"

using ibtest::ANY;
using ibtest::AUTO;
using ibtest::IbContext;
using ibtest::LogCapture;
using ibtest::ScopedEnv;

namespace {

/* A mapping object as a region holds it: zeroed, 64 bytes. */
struct Mapping {
    // alignas(8) lets both pointer casts below read the buffer aligned; zero filling leaves the
    // mrs and atomic_umrs slots null, which the failure checks depend on.
    alignas(8) unsigned char bytes[QRV_IB_MM_MAP_OBJ_SIZE] = {};
    qrv_mm_mapping_t *mapping() { return (qrv_mm_mapping_t *)bytes; }
    qrv_ib_mm_mapping_t *ib() { return (qrv_ib_mm_mapping_t *)bytes; }
};

// All-ones key value that marks a slice holding no key.
constexpr uint32_t NONE = 0xffffffffu;

} // namespace

TEST(IbMm, KeySlices)
{
    // The environment sets the number of soft adapters, and the second column is passed to the
    // context as the hardware atomic algorithm; with 0 the test expects no atomic offset and so no
    // offset keys.
    static const struct {
        const char *devices;
        int hw_atomic_algo;
        unsigned num_devices;
    } cases[] = {
        {"1", 1, 1},
        {"1", 0, 1},
        {"2", 1, 2},
        {"2", 0, 2},
    };
    std::vector<char> buf(8192);

    for (const auto &c : cases) {
        ScopedEnv env({{"QRV_SOFTDEV_DEVICES", c.devices}});
        IbContext ctx;
        Mapping m;
        qrv_ib_mem_key_t key;
        std::string where = std::string(c.devices) + " adapters, algo " +
                            std::to_string(c.hw_atomic_algo);

        ASSERT_EQ(QRV_OK, ctx.open({{"*", ANY}}, c.hw_atomic_algo)) << where;
        ASSERT_EQ(c.num_devices, ctx.ib()->num_devices);

        ASSERT_EQ(QRV_OK,
                  qrv_ib_mm.map_local(ctx.context_, buf.data(), buf.size(), m.mapping(), 0, 1))
            << where;
        // get_mkey fills slices only for a mapping marked valid, as the use_count = 0 step further
        // down shows.
        m.mapping()->use_count = QRV_MM_MAPPING_VALID;
        // Filling with 0x5a means a field the call leaves unwritten cannot pass as NONE.
        memset(&key, 0x5a, sizeof(key));
        qrv_ib_mm.get_mkey(ctx.context_, m.mapping(), &key);

        // Every slot up to QRV_IB_MAX_DEVICES is checked, so slices past the open adapters must
        // read NONE.
        for (unsigned i = 0; i < QRV_IB_MAX_DEVICES; ++i) {
            if (i < c.num_devices) {
                ASSERT_NE(nullptr, m.ib()->mrs[i]);
                EXPECT_EQ(m.ib()->mrs[i]->rkey, key.rkeys[i]) << where;
                EXPECT_EQ(m.ib()->mrs[i]->handle, key.mr_handles[i]) << where;
                EXPECT_EQ(m.ib()->mrs[i]->lkey, m.ib()->lkeys[i]) << where;
                /* offset keys exist only with an atomic offset */
                qrv_ib_dev_t *ibdev = &ctx.ib()->devices[i];
                if (ibdev->atomic_va_offset != 0) {
                    ASSERT_NE(nullptr, m.ib()->atomic_umrs[i]) << where;
                    EXPECT_EQ(m.ib()->atomic_umrs[i]->rkey, key.atomic_rkeys[i]) << where;
                } else {
                    EXPECT_EQ(NONE, key.atomic_rkeys[i]) << where;
                }
                if (c.hw_atomic_algo == 0) {
                    EXPECT_EQ(0u, ibdev->atomic_va_offset);
                }
            } else {
                /* an absent adapter: all ones in its three fields */
                EXPECT_EQ(NONE, key.rkeys[i]) << where;
                EXPECT_EQ(NONE, key.mr_handles[i]) << where;
                EXPECT_EQ(NONE, key.atomic_rkeys[i]) << where;
            }
        }

        char text[256];
        // The description starts with the first adapter's name and a colon, and adds ",softdev_1:"
        // only when a second adapter is open.
        qrv_ib_mm.mapping_desc(ctx.context_, m.mapping(), text, sizeof(text));
        EXPECT_EQ(0, strncmp(text, "softdev_0:", 10)) << text;
        EXPECT_EQ(c.num_devices == 2, strstr(text, ",softdev_1:") != nullptr) << text;

        /* a mapping that is not valid holds no registration to describe */
        m.mapping()->use_count = 0;
        qrv_ib_mm.get_mkey(ctx.context_, m.mapping(), &key);
        for (unsigned i = 0; i < QRV_IB_MAX_DEVICES; ++i) {
            EXPECT_EQ(NONE, key.rkeys[i]);
            EXPECT_EQ(NONE, key.atomic_rkeys[i]);
        }

        // Unmap must clear both the region and the offset-key pointers in every slot.
        qrv_ib_mm.unmap(ctx.context_, m.mapping());
        for (unsigned i = 0; i < QRV_IB_MAX_DEVICES; ++i) {
            EXPECT_EQ(nullptr, m.ib()->mrs[i]);
            EXPECT_EQ(nullptr, m.ib()->atomic_umrs[i]);
        }
    }
}

TEST(IbMm, FailedRegistrationUndoesEverything)
{
    ScopedEnv env({{"QRV_SOFTDEV_DEVICES", "2"}});
    IbContext ctx;
    Mapping m;
    LogCapture log;

    ASSERT_EQ(QRV_OK, ctx.open({{"*", ANY}}));
    /* an unmapped range: the adapter refuses it */
    void *hole = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, hole);
    munmap(hole, 8192);

    EXPECT_EQ(QRV_ERR_IO_ERROR, qrv_ib_mm.map_local(ctx.context_, hole, 8192, m.mapping(), 0, 1));
    // Both slots stay null, so whatever registration happened before the failure has been released
    // again.
    EXPECT_EQ(nullptr, m.ib()->mrs[0]);
    EXPECT_EQ(nullptr, m.ib()->mrs[1]);
    EXPECT_TRUE(log.has("ibv_exp_reg_mr(address=")) << log.text();
}

TEST(IbMm, OnDemandPagingLimit)
{
    const size_t mib = 1024 * 1024;
    static const struct {
        size_t length;
        qrv_error_t status;
    } cases[] = {
        {256 * mib, QRV_OK},
        {257 * mib, QRV_ERR_INVALID_PARAM},
    };
    IbContext ctx;

    // The assert below checks that this context gives the adapter a global registration, the
    // precondition for the paging limit.
    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}, 1, 1));
    qrv_ib_dev_t *ibdev = &ctx.ib()->devices[0];
    ASSERT_NE(nullptr, ibdev->global_mr) << "the adapter offers on-demand paging";

    /* reserved, never touched */
    void *area = mmap(nullptr, 257 * mib, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(MAP_FAILED, area);

    for (const auto &c : cases) {
        Mapping m;
        LogCapture log;
        // With paging requested 256 MiB passes and 257 MiB is refused with QRV_ERR_INVALID_PARAM
        // and no region left behind.
        EXPECT_EQ(c.status, qrv_ib_mem_register(ctx.ib(), area, c.length, m.ib(), 0, 1, 0))
            << c.length / mib << " MiB";
        if (c.status == QRV_OK) {
            ASSERT_NE(nullptr, m.ib()->mrs[0]);
            // The successful registration is released so the next row starts from an empty
            // mapping.
            __dereg_mrs(ctx.ib(), m.ib());
        } else {
            EXPECT_EQ(nullptr, m.ib()->mrs[0]);
        }
    }

    /* without paging the same length registers normally */
    Mapping m;
    EXPECT_EQ(QRV_OK, qrv_ib_mem_register(ctx.ib(), area, 257 * mib, m.ib(), 0, 0, 0));
    __dereg_mrs(ctx.ib(), m.ib());
    munmap(area, 257 * mib);
}

TEST(IbMm, OnDemandRegionOfAnEndpoint)
{
    IbContext ctx;
    qrv_test::ProtoEp proto;
    qrv_ib_ep_opts_t opts = {};
    qrv_ib_ep_t ep        = {};
    qrv_tl_t rc_tl        = {};

    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}, 1, 1));
    ASSERT_EQ(QRV_OK, proto.open(1, ctx.context_));
    unsigned regions = ctx.context_->mem.regs_count;

    opts.map_mode      = QRV_IB_MAP_FIRST;
    opts.first_sl      = -1;
    opts.num_sls       = 1;
    opts.use_grh       = QRV_TRY;
    opts.max_path_bits = 1;
    rc_tl.tl_id        = QRV_TL_RC;
    // Asking for on-demand paging on RC makes init create a global region in the context, counted
    // by regs_count; the empty callback is passed as init's callback argument.
    ASSERT_EQ(QRV_OK, qrv_ib_ep_init(
                          &ep, &opts, proto.get(), &rc_tl, [](qrv_ib_ep_t *) {}, 0,
                          QRV_TL_EP_FLAG_ON_DEMAND_PAGING));
    ASSERT_NE(nullptr, ep.global_region);
    EXPECT_TRUE(ep.global_region->flags & QRV_MEM_REGION_GLOBAL);
    EXPECT_TRUE(ep.super.flags & QRV_TL_EP_FLAG_ON_DEMAND_PAGING);
    EXPECT_EQ(QRV_IB_EP_MAX_ODP_SIZE, ep.super.max_odp_size);
    EXPECT_EQ(regions + 1, ctx.context_->mem.regs_count);

    std::vector<char> data(1 << 20);
    /* up to 128 MiB the global region serves, above it the caller registers */
    EXPECT_EQ(ep.global_region,
              qrv_ib_mm.map_odp_region(ctx.context_, &ep.super, data.data(), data.size()));
    EXPECT_EQ(nullptr, qrv_ib_mm.map_odp_region(ctx.context_, &ep.super, data.data(),
                                                QRV_IB_ODP_MAX_REGION + 1));

    /* the region record goes back through the region calls; the adapter's
     * global registration stays the context's */
    struct ibv_mr *global_mr = ep.ibdev->global_mr;
    // Clean-up returns the region count to its value before init and leaves the adapter's
    // global_mr as it was.
    qrv_ib_ep_cleanup(&ep);
    EXPECT_EQ(nullptr, ep.global_region);
    EXPECT_EQ(regions, ctx.context_->mem.regs_count);
    EXPECT_EQ(global_mr, ep.ibdev->global_mr);
}

TEST(IbMm, DriverAllocatedPages)
{
    static const struct {
        const char *caps;
        qrv_error_t status;
    } cases[] = {{"+mr_allocate", QRV_OK}, {"-mr_allocate", QRV_ERR_UNSUPPORTED}};

    for (const auto &c : cases) {
        ScopedEnv env({{"QRV_SOFTDEV_CAPS", c.caps}});
        IbContext ctx;
        Mapping m;
        size_t length = 4096;
        void *address = nullptr;

        ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
        // The SysV allocator is refused whatever the capabilities; only driver-allocated pages
        // depend on the mr_allocate capability.
        EXPECT_EQ(QRV_ERR_UNSUPPORTED, qrv_ib_mm.alloc(ctx.context_, QRV_ALLOCATOR_SYSV, &length,
                                                       &address, m.mapping(), "test", __LINE__));
        ASSERT_EQ(c.status, qrv_ib_mm.alloc(ctx.context_, QRV_ALLOCATOR_CPAGES, &length, &address,
                                            m.mapping(), "test cpages", __LINE__))
            << c.caps;
        if (c.status != QRV_OK) {
            continue;
        }
        struct ibv_mr *mr = m.ib()->mrs[0];
        ASSERT_NE(nullptr, mr);
        // With memory tracking a 32-byte header precedes the caller's pointer, so the pointer is
        // mr->addr + 32 and the length is mr->length - 32.
        if (qrv_memtrack_is_enabled()) {
            /* the tracking header sits in front of what the caller gets */
            EXPECT_EQ((char *)mr->addr + 32, (char *)address);
            EXPECT_EQ(mr->length - 32, length);
        } else {
            EXPECT_EQ(mr->addr, address);
        }
        EXPECT_GE(length, 4096u);
        // Writing the first 4096 bytes checks that the pages handed back can be written.
        memset(address, 0xab, 4096);
        qrv_ib_mm.free(ctx.context_, QRV_ALLOCATOR_CPAGES, address, m.mapping());
        EXPECT_EQ(nullptr, m.ib()->mrs[0]);
    }
}

TEST(IbMm, FailedManagerRegistrationFailsTheComponent)
{
    // A manager named "ib" registered first takes the name, so the component's own registration
    // must fail.
    static const qrv_mm_t impostor = {.name = "ib", .map_obj_size = 8, .mem_key_size = 0};
    IbContext ctx;
    LogCapture log;

    ASSERT_EQ(QRV_OK, ctx.open({{"?", AUTO}}));
    // The component is torn down first so that its init can be run again against the taken name.
    qrv_ib_comp_cleanup(ctx.context_);
    ASSERT_EQ(QRV_OK, qrv_register_mm(ctx.context_, &impostor));

    /* the name is taken: the component fails and leaves no adapter open */
    EXPECT_NE(QRV_OK, qrv_ib_comp_init(ctx.context_));
    EXPECT_EQ(0u, ctx.ib()->num_devices);
    EXPECT_TRUE(log.has("failed to register the ib memory manager")) << log.text();

    /* the context's clean-up finds nothing of the component left */
    qrv_unregister_mm(ctx.context_, &impostor);
}
