/* The shared-memory transport inside one process, through a loopback channel
 * that writes into the endpoint's own FIFO: settings, delivery, the full
 * FIFO, held segments, buffer and record shortages, and elements that
 * another process wrote badly (the FIFO fuzzer has the rest). */
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/pattern.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/tl/shm/shm.h"
#include "shm_test_mss.h"

using qrv_test::Conn;
using qrv_test::LogCapture;
using qrv_test::Pattern;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SameBytes;
using qrv_test::SendOp;

using qrv_test::kMss;
using qrv_test::kMssSetting;

namespace {

std::string SegData(const qrv_proto_recv_seg_t *seg)
{
    return std::string(static_cast<const char *>(seg->data), seg->len);
}

class ShmTl : public ::testing::Test {
protected:
    /* Settings go in env_ before Open. */
    void Open()
    {
        env_.set("QRV_SHM_KCOPY_MODE", "off");
        env_.set("QRV_SHM_MSS", kMssSetting);
        ASSERT_EQ(QRV_OK, ep_.open());
        ASSERT_EQ(QRV_OK, ep_.create_tl(QRV_TL_SHM));
        conn_ = std::make_unique<Conn>(ep_, 0, ep_.uuid(0), "me");
        ASSERT_EQ(QRV_OK, conn_->open_channel(QRV_TL_SHM, nullptr));
    }

    qrv_shm_ep_t *shm_ep() { return qrv_shm_ep(ep_.tl_ep(QRV_TL_SHM)); }
    qrv_tl_channel_t *channel() { return conn_->channel(); }
    qrv_shm_channel_t *shm_channel() { return qrv_shm_channel(channel()); }
    bool Pending() { return shm_channel()->flags & QRV_SHM_CHANNEL_FLAG_IN_PENDING; }

    /* A message of the protocol's choice: inline up to the element's room. */
    SendOp *Send(const std::string &bytes)
    {
        ops_.push_back(
            std::make_unique<SendOp>(channel(), bytes, bytes.size() <= QRV_SHM_FIFO_ELEM_DATA));
        conn_->post(*ops_.back());
        return ops_.back().get();
    }

    bool ReceiveAll(size_t count)
    {
        return ep_.progress_until([&] { return proto_.packets.size() >= count; });
    }

    qrv_test::ScopedEnv env_;
    ProtoEp ep_;
    std::unique_ptr<Conn> conn_;
    std::deque<std::unique_ptr<SendOp>> ops_;
    ProtoStandIn proto_; /* gives its segments back before the endpoint goes */
};

TEST(ShmTlSettings, BadSettingsFailEndpointCreation)
{
    const struct {
        const char *name;
        const char *value;
    } cases[] = {
        {"QRV_SHM_FIFO_SIZE", "0"},
        {"QRV_SHM_FIFO_SIZE", "1"},
        {"QRV_SHM_FIFO_SIZE", "3"},
        {"QRV_SHM_RELEASE_FIFO_FACTOR", "1"},
        {"QRV_SHM_RELEASE_FIFO_FACTOR", "-0.1"},
        {"QRV_SHM_WRITE_RETRY_COUNT", "0"},
        {"QRV_SHM_READ_RETRY_COUNT", "0"},
        {"QRV_SHM_MSS", "512"}, /* below the protocol's smallest packet */
    };

    for (const auto &c : cases) {
        qrv_test::ScopedEnv env;
        ProtoEp ep;
        env.set(c.name, c.value);
        ASSERT_EQ(QRV_OK, ep.open());
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, ep.create_tl(QRV_TL_SHM)) << c.name << "=" << c.value;
        EXPECT_EQ(nullptr, ep.tl_ep(QRV_TL_SHM));
    }
}

/* How often the tail moves: every (mask + 1) reads. */
TEST(ShmTlSettings, ReleaseFactorGivesTheTailBatch)
{
    const struct {
        const char *factor;
        uint64_t mask;
    } cases[] = {{"0", 0}, {"0.5", 31}, {"0.99", 31}, {"0.2", 7}};

    for (const auto &c : cases) {
        qrv_test::ScopedEnv env;
        ProtoEp ep;
        env.set("QRV_SHM_RELEASE_FIFO_FACTOR", c.factor);
        ASSERT_EQ(QRV_OK, ep.open());
        ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_SHM));
        EXPECT_EQ(c.mask, qrv_shm_ep(ep.tl_ep(QRV_TL_SHM))->fifo_release_factor_mask)
            << "factor " << c.factor;
    }
}

TEST_F(ShmTl, ChannelLimitsWithoutKnem)
{
    Open();
    EXPECT_EQ(98u, channel()->max_inline);
    EXPECT_EQ(kMss, channel()->max_send);
    EXPECT_EQ(2u, channel()->max_send_sge);
    EXPECT_EQ(0u, shm_ep()->super.flags);
    EXPECT_EQ(0u, shm_ep()->super.max_zcopy_rdma);
    EXPECT_EQ(nullptr, shm_ep()->knem_status_array);
    EXPECT_NE(nullptr, shm_ep()->super.reg_mm);
}

/* The element's sender byte indexes the channel table: 256 channels, and the
 * next connection takes another transport. */
TEST_F(ShmTl, ChannelTableHolds256Channels)
{
    std::vector<std::unique_ptr<Conn>> conns;

    Open();
    for (unsigned i = 1; i < QRV_SHM_MAX_CHANNELS; ++i) {
        conns.push_back(std::make_unique<Conn>(ep_, 0, ep_.uuid(0), "more"));
        ASSERT_EQ(QRV_OK, conns.back()->create_channel(QRV_TL_SHM)) << i;
    }
    Conn one_too_many(ep_, 0, ep_.uuid(0), "one too many");
    EXPECT_EQ(QRV_ERR_UNREACHABLE, one_too_many.create_channel(QRV_TL_SHM));
    conns.pop_back();
    EXPECT_EQ(QRV_OK, one_too_many.create_channel(QRV_TL_SHM));
}

/* A peer's address comes from the network: one that names no FIFO, a
 * segment too small for one, or a channel index past the table fails the
 * connect and leaves nothing attached. */
TEST_F(ShmTl, BadPeerAddressesFailTheConnect)
{
    int small = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(small, 0);
    shmctl(small, IPC_RMID, nullptr); /* goes away with the process */
    void *attached = shmat(small, nullptr, 0);

    Open();
    const struct {
        const char *what;
        qrv_shm_channel_address_t address;
        qrv_error_t status;
    } cases[] = {
        {"negative segment id", {-1, 0}, QRV_ERR_INVALID_ADDR},
        {"channel index past the table", {shm_ep()->recv_fifo_shmid, 256}, QRV_ERR_INVALID_ADDR},
        {"no such segment", {0x7ffffff0, 0}, QRV_ERR_SHMEM_SEGMENT},
        {"segment smaller than a FIFO", {small, 0}, QRV_ERR_SHMEM_SEGMENT},
    };
    for (const auto &c : cases) {
        Conn conn(ep_, 0, ep_.uuid(0), "bad");
        ASSERT_EQ(QRV_OK, conn.create_channel(QRV_TL_SHM));
        EXPECT_EQ(c.status,
                  conn.connect_channel(
                      std::string(reinterpret_cast<const char *>(&c.address), sizeof(c.address))))
            << c.what;
        EXPECT_EQ(nullptr, conn.channel()) << c.what;
    }
    shmdt(attached);
}

/* Inline and medium packets, and a message of several packets, in order. */
TEST_F(ShmTl, LoopbackDeliversEverySizeClassInOrder)
{
    std::vector<size_t> sizes = {1, 97, 98, 99, 4096, kMss};
    std::string multi         = Pattern(3 * kMss + 5, 77);

    Open();
    for (size_t i = 0; i < sizes.size(); ++i) {
        Send(Pattern(sizes[i], (unsigned)i));
    }
    ops_.push_back(std::make_unique<SendOp>(channel(), multi));
    conn_->post(*ops_.back());

    ASSERT_TRUE(ReceiveAll(sizes.size() + 4));
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(SameBytes(Pattern(sizes[i], (unsigned)i), proto_.packets[i].data))
            << "size " << sizes[i];
    }
    std::string joined;
    for (size_t i = sizes.size(); i < sizes.size() + 4; ++i) {
        joined += proto_.packets[i].data;
    }
    EXPECT_TRUE(SameBytes(multi, joined));
    for (const auto &op : ops_) {
        EXPECT_EQ(1u, op->released);
        EXPECT_EQ(QRV_OK, op->status);
    }
}

/* With 64 elements the 65th packet waits on the pending list until the
 * receiver reads and the tail moves. */
TEST_F(ShmTl, FullFifoBlocksTheChannelUntilTheTailMoves)
{
    Open();
    for (unsigned i = 0; i < 65; ++i) {
        Send(Pattern(8, i));
    }
    for (unsigned i = 0; i < 64; ++i) {
        EXPECT_EQ(1u, ops_[i]->released) << i;
    }
    EXPECT_EQ(0u, ops_[64]->released);
    EXPECT_TRUE(Pending());

    ASSERT_TRUE(ReceiveAll(65));
    for (unsigned i = 0; i < 65; ++i) {
        EXPECT_TRUE(SameBytes(Pattern(8, i), proto_.packets[i].data)) << i;
    }
    EXPECT_EQ(1u, ops_[64]->released);
    EXPECT_FALSE(Pending());
}

/* Inline segments are copies of the element's data: a protocol that holds
 * many of them keeps valid segments while the FIFO goes round several
 * times, and the elements are free for senders at once. */
TEST_F(ShmTl, HeldInlineSegmentsStayValidWhileTheFifoGoesRound)
{
    std::vector<qrv_proto_recv_seg_t *> held;

    Open();
    proto_.hold       = true;
    proto_.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) { held.push_back(seg); };
    for (unsigned i = 0; i < 300; ++i) {
        Send(Pattern(60, i));
        ep_.progress();
    }
    ASSERT_TRUE(ReceiveAll(300));
    for (unsigned i = 0; i < 300; ++i) {
        EXPECT_TRUE(SameBytes(Pattern(60, i), SegData(held[i]))) << "held segment " << i;
    }
    proto_.release_held();
}

/*
 * The medium pool holds exactly one buffer per element. A buffer the
 * protocol keeps cannot be replaced, so its element stays busy: later
 * senders wait instead of writing into the held buffer, and go on once the
 * protocol gives buffers back.
 */
TEST_F(ShmTl, NoFreshMediumBufferKeepsTheElementOutOfUse)
{
    std::vector<qrv_proto_recv_seg_t *> held;
    const unsigned count = 100;

    env_.set("QRV_SHM_RX_MAX_MEDIUM_BUFFERS", "64");
    Open();
    proto_.hold       = true;
    proto_.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) { held.push_back(seg); };
    for (unsigned i = 0; i < count; ++i) {
        Send(Pattern(1000, i));
        ep_.progress();
    }
    ASSERT_TRUE(ReceiveAll(64));
    for (unsigned i = 0; i < 200; ++i) {
        ep_.progress();
    }
    EXPECT_EQ(64u, proto_.packets.size()) << "delivered into buffers the protocol holds";
    EXPECT_TRUE(Pending());
    for (unsigned i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(SameBytes(Pattern(1000, i), SegData(held[i])))
            << "held buffer " << i << " was overwritten";
    }

    proto_.hold = false;
    proto_.release_held();
    ASSERT_TRUE(ReceiveAll(count));
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_TRUE(SameBytes(Pattern(1000, i), proto_.packets[i].data)) << i;
    }
    EXPECT_EQ(0u, shm_ep()->num_starving);
}

/* With every receive record held, an inline element stays unread instead of
 * being dropped; it is read once records come back. */
TEST_F(ShmTl, NoReceiveRecordLeavesTheElementUnread)
{
    const unsigned count = 70;

    env_.set("QRV_SHM_RX_MAX_BUFFERS", "64");
    Open();
    proto_.hold = true;
    for (unsigned i = 0; i < count; ++i) {
        Send(Pattern(40, i));
        ep_.progress();
    }
    for (unsigned i = 0; i < 100; ++i) {
        ep_.progress();
    }
    EXPECT_EQ(64u, proto_.packets.size());

    proto_.hold = false;
    proto_.release_held();
    ASSERT_TRUE(ReceiveAll(count));
    ASSERT_EQ(count, proto_.packets.size());
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_TRUE(SameBytes(Pattern(40, i), proto_.packets[i].data)) << i;
    }
}

/* ---- elements written by another process ---- */

class ShmTlHostile : public ShmTl {
protected:
    void SetUp() override
    {
        Open();
        fifo_ = shmat(shm_ep()->recv_fifo_shmid, nullptr, 0);
        ASSERT_NE((void *)-1, fifo_);
        ctl_   = static_cast<qrv_shm_fifo_ctl_t *>(fifo_);
        elems_ = reinterpret_cast<qrv_shm_fifo_element_t *>(ctl_ + 1);
    }
    void TearDown() override { shmdt(fifo_); }

    /* The element a claim made now would get. */
    qrv_shm_fifo_element_t *NextElem(uint64_t *n)
    {
        *n = std::atomic_ref<uint64_t>(ctl_->head).load(std::memory_order_acquire);
        return &elems_[*n & shm_ep()->fifo_mask];
    }

    /* Claims and publishes an element as a sender would, with bad contents. */
    void Inject(uint8_t sender, uint64_t length, bool inline_packet)
    {
        uint64_t n;
        qrv_shm_fifo_element_t *elem = NextElem(&n);
        ASSERT_TRUE(std::atomic_ref<uint64_t>(ctl_->head).compare_exchange_strong(n, n + 1));
        qrv_shm_elem_write(elem, sender, sender);
        qrv_shm_elem_write(elem, length, length);
        memset(elem->data, 0x5a, sizeof(elem->data));
        qrv_shm_elem_publish(elem, qrv_shm_lap_owner(n, shm_ep()->fifo_shift) |
                                       (inline_packet ? QRV_SHM_FIFO_ELEM_FLAG_INLINE : 0));
    }

    uint8_t own_index() { return (uint8_t)shm_channel()->index; }

    /* Each case gets its own lines, however fast the cases follow. */
    void ResetLogLimits() { memset(&shm_ep()->log_limits, 0, sizeof(shm_ep()->log_limits)); }

    void *fifo_;
    qrv_shm_fifo_ctl_t *ctl_;
    qrv_shm_fifo_element_t *elems_;
};

/* Each bad element is dropped with a line; the legitimate packets around
 * them arrive intact and in order. */
TEST_F(ShmTlHostile, BadElementsAreDroppedWithALogLine)
{
    const struct {
        const char *what;
        uint8_t other_sender; /* added to the own index */
        uint64_t length;
        bool inline_packet;
        const char *line;
    } cases[] = {
        {"inline over the room", 0, 99, true, "inline length 99"},
        {"inline far over the room", 0, UINT64_MAX, true, "inline length"},
        {"medium over the buffer", 0, kMss + 1, false, "medium length 8193"},
        {"length 0", 0, 0, true, "has length 0"},
        {"medium length 0", 0, 0, false, "has length 0"},
        {"unknown sender", 7, 10, true, "can't find the channel"},
    };
    unsigned legit = 0;

    for (const auto &c : cases) {
        size_t before = proto_.packets.size();
        LogCapture log(QRV_LOG_LEVEL_TRACE);
        ResetLogLimits();
        Send(Pattern(50, legit++));
        Inject((uint8_t)(own_index() + c.other_sender), c.length, c.inline_packet);
        Send(Pattern(3000, legit++));
        ASSERT_TRUE(ReceiveAll(before + 2));
        for (unsigned i = 0; i < 50; ++i) {
            ep_.progress();
        }
        if (qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE) || (c.other_sender == 0)) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
        EXPECT_EQ(before + 2, proto_.packets.size()) << c.what;
    }
    ASSERT_EQ(legit, proto_.packets.size());
    for (unsigned i = 0; i < legit; ++i) {
        EXPECT_TRUE(SameBytes(Pattern((i % 2) ? 3000 : 50, i), proto_.packets[i].data)) << i;
    }
}

/* An element whose OWNER bit is still the last lap's is not taken, whatever
 * else it holds; the next claim overwrites it. */
TEST_F(ShmTlHostile, StaleOwnerBitIsNotTaken)
{
    uint64_t n;
    qrv_shm_fifo_element_t *elem = NextElem(&n);

    qrv_shm_elem_write(elem, sender, own_index());
    qrv_shm_elem_write(elem, length, (uint64_t)20);
    memset(elem->data, 'X', 20);
    qrv_shm_elem_publish(elem, (uint8_t)(qrv_shm_lap_owner(n, shm_ep()->fifo_shift) ^
                                         QRV_SHM_FIFO_ELEM_FLAG_OWNER) |
                                   QRV_SHM_FIFO_ELEM_FLAG_INLINE | QRV_SHM_FIFO_ELEM_FLAG_BUZY);
    qrv_shm_elem_write(elem, recv_seg, (uint64_t)0xdeadbeef);
    for (unsigned i = 0; i < 20; ++i) {
        ep_.progress();
    }
    EXPECT_EQ(0u, proto_.packets.size());

    Send(Pattern(20, 1));
    ASSERT_TRUE(ReceiveAll(1));
    EXPECT_TRUE(SameBytes(Pattern(20, 1), proto_.packets[0].data));
}

/*
 * The receiver's buffer fields are read by senders: a segment that does not
 * exist, a negative id, the FIFO itself, or an offset that leaves no room
 * for a packet inside the segment makes the sender spend the claim on an
 * empty packet (which the receiver drops, writing its fields again) and send
 * into the next element.
 */
TEST_F(ShmTlHostile, SenderNeverWritesOutsideTheNamedSegment)
{
    const struct {
        const char *what;
        int32_t shmid;       /* 0: keep the receiver's */
        int64_t offset_back; /* offset = segment size - offset_back; 0: keep */
        const char *line;
    } cases[] = {
        {"negative segment id", -5, 0, "names segment -5"},
        {"no such segment", 0x7ffffff0, 0, "Failed to attach to skb's shmid"},
        {"the FIFO itself", shm_ep()->recv_fifo_shmid, 0, "names segment"},
        {"offset too close to the end", 0, 100, "names offset"},
        {"offset past the end", 0, -4096, "names offset"},
    };
    unsigned legit = 0;

    for (const auto &c : cases) {
        uint64_t n;
        qrv_shm_fifo_element_t *elem = NextElem(&n);
        int32_t shmid                = qrv_shm_elem_read(elem, recv_skb_shmid);
        struct shmid_ds ds;
        size_t before = proto_.packets.size();
        LogCapture log(QRV_LOG_LEVEL_WARN);

        ResetLogLimits();
        ASSERT_EQ(0, shmctl(shmid, IPC_STAT, &ds));
        if (c.shmid != 0) {
            qrv_shm_elem_write(elem, recv_skb_shmid, c.shmid);
        }
        if (c.offset_back != 0) {
            qrv_shm_elem_write(elem, skb_offset, (uint64_t)((int64_t)ds.shm_segsz - c.offset_back));
        }
        Send(Pattern(kMss, legit++));
        ASSERT_TRUE(ReceiveAll(before + 1));
        EXPECT_TRUE(log.has(c.line)) << c.what;
        EXPECT_TRUE(log.has("has length 0")) << c.what;
        /* The receiver named its buffer again. */
        EXPECT_EQ(shmid, qrv_shm_elem_read(elem, recv_skb_shmid)) << c.what;
    }
    for (unsigned i = 0; i < legit; ++i) {
        EXPECT_TRUE(SameBytes(Pattern(kMss, i), proto_.packets[i].data)) << cases[i].what;
    }
}

/* A tail that another process moved anywhere neither stops the senders nor
 * sends the receiver round the FIFO: it keeps its own copy. */
TEST_F(ShmTlHostile, ForeignTailIsNotTrusted)
{
    for (uint64_t forged : {UINT64_MAX / 2, (uint64_t)1 << 40}) {
        size_t before = proto_.packets.size();
        std::atomic_ref<uint64_t>(ctl_->tail).store(forged);
        for (unsigned i = 0; i < 100; ++i) {
            Send(Pattern(30, i));
            ep_.progress();
        }
        ASSERT_TRUE(ReceiveAll(before + 100));
        EXPECT_LE(ctl_->tail, ctl_->head);
    }
}

/* Elements published out of turn, with no claim, are read; the tail never
 * passes the head, so senders are not locked out, and traffic goes on. */
TEST_F(ShmTlHostile, PublicationWithoutAClaimLocksNobodyOut)
{
    LogCapture log(QRV_LOG_LEVEL_WARN);
    uint64_t head = std::atomic_ref<uint64_t>(ctl_->head).load();

    for (uint64_t n = head; n < head + 32; ++n) {
        qrv_shm_fifo_element_t *elem = &elems_[n & shm_ep()->fifo_mask];
        qrv_shm_elem_write(elem, sender, own_index());
        qrv_shm_elem_write(elem, length, (uint64_t)0);
        qrv_shm_elem_publish(elem, qrv_shm_lap_owner(n, shm_ep()->fifo_shift) |
                                       QRV_SHM_FIFO_ELEM_FLAG_INLINE);
    }
    for (unsigned i = 0; i < 40; ++i) {
        ep_.progress();
    }
    EXPECT_TRUE(log.has("published without a claim"));
    EXPECT_LE(ctl_->tail, ctl_->head);

    /* The claims the forgeries took the place of are lost; the ones after
     * them arrive. */
    for (unsigned i = 0; i < 40; ++i) {
        Send(Pattern(30, i));
        ep_.progress();
    }
    ASSERT_TRUE(ep_.progress_until([&] {
        return !proto_.packets.empty() && (proto_.packets.back().data == Pattern(30, 39));
    }));
}

} // namespace
