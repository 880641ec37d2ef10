/* The code every transport shares: the transport table, the endpoint base,
 * pools of transport buffers, and the channel's log lines and traces. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/proto_stand_in.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/tl/tl.h"

using qrv_test::LogCapture;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;

namespace {

// Checks each table slot: a filled one must carry its own id and an endpoint constructor, while
// empty slots are skipped.
TEST(TlTable, DescriptorsSitAtTheirIds)
{
    for (int id = QRV_TL_FIRST; id < QRV_TL_LAST; ++id) {
        if (qrv_tls[id] != nullptr) {
            EXPECT_EQ(id, qrv_tls[id]->tl_id) << qrv_tl_names[id];
            EXPECT_NE(nullptr, qrv_tls[id]->ep_create) << qrv_tl_names[id];
        }
    }
    // Both arrays have one more entry past the last id, and the test requires that entry to be
    // null.
    EXPECT_EQ(nullptr, qrv_tls[QRV_TL_LAST]);
    EXPECT_EQ(nullptr, qrv_tl_names[QRV_TL_LAST]);
    EXPECT_STREQ("oob", qrv_tl_names[QRV_TL_OOB]);
}

// The expected table is true exactly when p >= r in the order NONE, FABRIC, MACHINE, SELF. For
// example, r=1 (FABRIC) with p=0 (NONE) must be false, and r=0 reaches every peer.
TEST(TlProximity, ReachabilityAgainstProximity)
{
    static const qrv_tl_proximity_t all[] = {QRV_TL_PROXIMITY_NONE, QRV_TL_PROXIMITY_FABRIC,
                                             QRV_TL_PROXIMITY_MACHINE, QRV_TL_PROXIMITY_SELF};
    /* reaches[r][p]: a transport of reachability all[r] serves a peer at all[p] */
    static const bool reaches[4][4]       = {
              {true, true, true, true},
              {false, true, true, true},
              {false, false, true, true},
              {false, false, false, true},
    };

    // All 16 pairs are checked, and the indices are printed on a failure.
    for (int r = 0; r < 4; ++r) {
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(reaches[r][p], qrv_tl_proximity_reaches(all[r], all[p])) << r << "/" << p;
        }
    }
}

// Opens a protocol endpoint before each test. tl_ is a zeroed transport descriptor passed as the
// endpoint's transport.
class TlEp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QRV_OK, proto_ep_.open()); }

    // Copies the endpoint's own transport options, so each case differs only in rndv_mode.
    qrv_tl_ep_opts_t opts(qrv_rndv_mode_t mode)
    {
        qrv_tl_ep_opts_t o = proto_ep_.get()->opts.self.tl;
        o.rndv_mode        = mode;
        return o;
    }

    ProtoEp proto_ep_;
    qrv_tl_t tl_ = {};
};

// In the cases, READ clears RNDV_RDMA_WRITE from the asked flags, WRITE adds it, and DEFAULT keeps
// the asked flags. ATOMIC passes through unchanged each time.
TEST_F(TlEp, RendezvousModeDecidesTheWriteFlag)
{
    static const struct {
        qrv_rndv_mode_t mode;
        unsigned asked;
        unsigned result;
    } cases[] = {
        {QRV_RNDV_MODE_READ, QRV_TL_EP_FLAG_RNDV_RDMA_WRITE | QRV_TL_EP_FLAG_ATOMIC,
         QRV_TL_EP_FLAG_ATOMIC},
        {QRV_RNDV_MODE_WRITE, QRV_TL_EP_FLAG_ATOMIC,
         QRV_TL_EP_FLAG_RNDV_RDMA_WRITE | QRV_TL_EP_FLAG_ATOMIC},
        {QRV_RNDV_MODE_DEFAULT, QRV_TL_EP_FLAG_RNDV_RDMA_WRITE, QRV_TL_EP_FLAG_RNDV_RDMA_WRITE},
        {QRV_RNDV_MODE_DEFAULT, 0, 0},
    };

    for (const auto &c : cases) {
        qrv_tl_ep_t ep;
        qrv_tl_ep_opts_t o = opts(c.mode);
        // Filling the endpoint with 0xff means ep.flags equals the expected value only if init
        // overwrites the whole field.
        memset(&ep, 0xff, sizeof(ep));
        qrv_tl_ep_init(&ep, &o, proto_ep_.get(), &tl_, nullptr, 0, 0, c.asked);
        EXPECT_EQ(c.result, ep.flags) << c.mode << "/" << c.asked;
    }
}

// Without a manager, the key offsets are stored as given and the thresholds come from the options.
// The three sizes and the MTU are summed to check they are all zero.
TEST_F(TlEp, BaseWithoutAndWithAMemoryManager)
{
    qrv_tl_ep_opts_t o = opts(QRV_RNDV_MODE_DEFAULT);
    qrv_tl_ep_t ep;

    qrv_tl_ep_init(&ep, &o, proto_ep_.get(), &tl_, nullptr, 12, 20, 0);
    EXPECT_EQ(nullptr, ep.reg_mm);
    EXPECT_EQ(12u, ep.lkey_offset);
    EXPECT_EQ(20u, ep.rkey_offset);
    EXPECT_EQ(o.zcopy_thresh, ep.zcopy_thresh);
    EXPECT_EQ(o.rndv_thresh, ep.rndv_thresh);
    EXPECT_EQ(1u, ep.alignment);
    EXPECT_EQ(0u, ep.max_bcopy_rdma + ep.max_zcopy_rdma + ep.max_odp_size + ep.mtu);

    // With a manager, each key offset is shifted by the region header plus the manager's mapping
    // offset, so 12 becomes mapping + 12.
    qrv_tl_ep_init(&ep, &o, proto_ep_.get(), &tl_, &qrv_ib_mm, 12, 20, QRV_TL_EP_FLAG_ZCOPY_SEND);
    ASSERT_NE(nullptr, ep.reg_mm);
    size_t mapping = sizeof(qrv_mem_region_t) + ep.reg_mm->map_obj_offset;
    EXPECT_EQ(mapping + 12, ep.lkey_offset);
    EXPECT_EQ(mapping + 20, ep.rkey_offset);
}

// Zero-copy flags with no manager must hit the assertion. The pattern escapes the asserted
// expression with NULL expanded to ((void *)0).
TEST_F(TlEp, ZeroCopyWithoutAMemoryManagerIsABrokenInvariant)
{
    qrv_tl_ep_opts_t o = opts(QRV_RNDV_MODE_DEFAULT);
    qrv_tl_ep_t ep;

    EXPECT_DEATH(qrv_tl_ep_init(&ep, &o, proto_ep_.get(), &tl_, nullptr, 0, 0,
                                QRV_TL_EP_FLAG_ZCOPY_RDMA),
                 "Assertion `!\\(\\(ep->flags & \\(QRV_TL_EP_FLAG_ZCOPY_SEND\\|"
                 "QRV_TL_EP_FLAG_ZCOPY_RDMA\\)\\) && \\(ep->reg_mm == \\(\\(void \\*\\)0\\)\\)\\)' "
                 "failed");
}

// Collects each object and region handed to the pool's init callback.
struct InitRecord {
    std::vector<void *> objects;
    std::vector<qrv_mem_region_t *> regions;
};
// A global, because the callback is a captureless lambda passed as a plain function pointer and
// cannot capture the record.
InitRecord *init_record;

/* Transport buffers live in regions of the transport's manager: each has the
 * region that holds it, and the keys of that region. */
TEST_F(TlEp, BufferPoolInRegisteredMemory)
{
    qrv_tl_ep_opts_t o = opts(QRV_RNDV_MODE_DEFAULT);
    qrv_h context      = proto_ep_.context();
    qrv_tl_ep_t ep;
    qrv_mpool_h mp;
    InitRecord record;

    tl_.tl_id = QRV_TL_UD;
    // Key offsets point at the lkeys and rkeys arrays of the IB mapping, so the lkey and rkey
    // getters below read element 0 of each.
    qrv_tl_ep_init(&ep, &o, proto_ep_.get(), &tl_, &qrv_ib_mm, offsetof(qrv_ib_mm_mapping_t, lkeys),
                   offsetof(qrv_ib_mm_mapping_t, rkeys), 0);
    init_record      = &record;
    // Taken before the pool exists: creating the first chunk must add exactly one region, and
    // destroying the pool must remove it.
    unsigned regions = context->mem.regs_count;
    ASSERT_EQ(QRV_OK, qrv_tl_mpool_create(
                          &ep, "test buffers", 2048, 0, 8, 64,
                          [](qrv_tl_ep_t *, void *obj, qrv_mem_region_t *region) {
                              init_record->objects.push_back(obj);
                              init_record->regions.push_back(region);
                          },
                          &mp));
    // The first get carves a chunk. The init callback runs once per object of that chunk, and the
    // test expects 8 objects, 64-byte aligned.
    void *obj = qrv_mpool_get(mp);
    ASSERT_NE(nullptr, obj);
    ASSERT_EQ(8u, record.objects.size()) << "one chunk of 8 carved";
    EXPECT_EQ(regions + 1, context->mem.regs_count);
    qrv_mem_region_t *region = qrv_mem_region_lookup(context, obj);
    ASSERT_NE(nullptr, region);
    // Every carved object must report the same region that the lookup finds for obj.
    for (size_t i = 0; i < record.objects.size(); ++i) {
        EXPECT_EQ(region, record.regions[i]);
    }
    EXPECT_EQ(0u, (uintptr_t)obj % 64);
    auto *mapping = reinterpret_cast<qrv_ib_mm_mapping_t *>(
        qrv_get_region_mapping(ep.reg_mm, region));
    EXPECT_EQ(mapping->lkeys[0], qrv_tl_ep_get_lkey(&ep, region));
    EXPECT_EQ(mapping->rkeys[0], qrv_tl_ep_get_rkey(&ep, region));

    qrv_mpool_put(obj);
    qrv_mpool_destroy(mp);
    EXPECT_EQ(regions, context->mem.regs_count) << "the chunk's region is freed";
}

/* ---- log lines and packet traces ---- */

/* A header of 3 bytes "H<n>" where n = 0 says that no packet follows. */
void fake_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max)
{
    // Writes "HDR" plus the second byte. A '0' there sets data to null, so nothing after the
    // header is dumped; otherwise the 3 header bytes are skipped.
    const char *data = static_cast<const char *>(*data_p);

    // Uses max + 1 because max excludes the terminator; callers pass sizeof(buf) - 1.
    snprintf(buf, max + 1, "HDR%c", data[1]);
    if (data[1] == '0') {
        *data_p = nullptr;
        return;
    }
    *data_p = data + 3;
    *size_p -= 3;
}

// The text is the header, a blank, then the protocol's dump of the rest. max counts characters
// without the terminator, so 8 gives "HDR1 pro" and 4 gives only "HDR1".
TEST(TlLog, PacketText)
{
    qrv_tl_t tl = {};
    ProtoStandIn proto;
    char buf[64];

    tl.dump_header = fake_dump_header;
    proto.dump     = [](const void *data, size_t size) {
        return "proto " + std::string(static_cast<const char *>(data), size);
    };

    __qrv_tl_packet_to_str(&tl, nullptr, "H1-abc", 6, buf, sizeof(buf) - 1);
    EXPECT_STREQ("HDR1 proto abc", buf);
    /* an acknowledgement: the header's text alone, no blank */
    __qrv_tl_packet_to_str(&tl, nullptr, "H0-", 3, buf, sizeof(buf) - 1);
    EXPECT_STREQ("HDR0", buf);
    /* cut at max, always terminated */
    __qrv_tl_packet_to_str(&tl, nullptr, "H1-abcdef", 9, buf, 8);
    EXPECT_STREQ("HDR1 pro", buf);
    __qrv_tl_packet_to_str(&tl, nullptr, "H1-abcdef", 9, buf, 4);
    EXPECT_STREQ("HDR1", buf);
}

TEST(TlLog, ChannelPrefixAndTraces)
{
    // Skipped where data-level traces are compiled out, since nothing would be logged.
    if (!qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE_DATA)) {
        GTEST_SKIP() << "data traces are not built into this configuration";
    }
    ProtoEp proto_ep;
    ASSERT_EQ(QRV_OK, proto_ep.open());
    qrv_test::Conn conn(proto_ep, 0, 77, "far-away-peer");
    qrv_tl_t tl         = {};
    qrv_tl_ep_t ep      = {};
    qrv_tl_channel_t ch = {};
    ProtoStandIn proto;

    tl.tl_id       = QRV_TL_UD;
    tl.dump_header = fake_dump_header;
    ep.tl          = &tl;
    // The channel prefix "[ud:far-away-peer]" is built from the transport name and the
    // connection's peer name.
    qrv_tl_channel_init(&ch, &ep, conn.get());

    LogCapture log(QRV_LOG_LEVEL_TRACE_DATA);
    // The 4 bytes after the 3-byte header give "packet of 4". The RX trace has no channel, so its
    // line has no prefix, and its extra format is appended in parentheses.
    qrv_tl_trace_tx(&tl, &ch, "H1-abcd", 7, nullptr);
    qrv_tl_trace_rx(&tl, nullptr, "H0-", 3, "retry: %u", 3u);
    qrv_tl_channel_log(QRV_LOG_LEVEL_WARN, &ch, "odd %d", 5);
    EXPECT_TRUE(log.has("CONN DATA  [ud:far-away-peer] TX: HDR1 packet of 4\n")) << log.text();
    EXPECT_TRUE(log.has("CONN DATA  RX: HDR0 (retry: 3)\n")) << log.text();
    EXPECT_TRUE(log.has("CONN WARN  [ud:far-away-peer] odd 5\n")) << log.text();
}

TEST(TlLog, LargestPacketBelowTheMinimumIsRefused)
{
    LogCapture log(QRV_LOG_LEVEL_ERROR);

    // The self transport's largest packet is checked against a minimum of 768. One byte below is
    // refused, and the log line names the transport and both numbers.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_tl_check_max_send(&qrv_self_tl, 767));
    EXPECT_EQ(QRV_OK, qrv_tl_check_max_send(&qrv_self_tl, 768));
    EXPECT_TRUE(log.has("self: the largest packet (767 bytes) is below the protocol's minimum "
                        "of 768 bytes"))
        << log.text();
}

} // namespace
