/* Remote reads and writes through the knem stand-in: the endpoint's
 * capabilities, data movement in fragments, synchronous and asynchronous
 * copies, failures of any fragment, the status-slot window, teardown with
 * copies in flight, flags per endpoint, and which side of a rendezvous
 * copies. Every test runs again under the stand-in (common/knem_preload.h). */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/knem_preload.h"
#include "common/pattern.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/shm/shm.h"

using qrv_test::Conn;
using qrv_test::Pattern;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::RdmaOp;
using qrv_test::SameBytes;
using qrv_test::SendOp;

namespace {

constexpr size_t kFragment = 4096;

/* Application memory registered with the context: a knem region. */
class MappedBuffer {
public:
    MappedBuffer(ProtoEp &ep, size_t length) : context_(ep.context()), bytes_(length, '\0')
    {
        void *address = bytes_.data();
        size_t size   = length;
        EXPECT_EQ(QRV_OK, qrv_mem_map(context_, &address, &size, 0, nullptr, 0));
        region_ = qrv_mem_region_lookup(context_, bytes_.data());
    }
    ~MappedBuffer() { qrv_mem_unmap(context_, bytes_.data(), bytes_.size(), 0); }

    char *data() { return bytes_.data(); }
    std::string str() const { return bytes_; }
    void fill(const std::string &s) { bytes_.replace(0, s.size(), s); }
    qrv_tl_rkey_t rkey(qrv_tl_ep_t *tl_ep) const { return qrv_tl_ep_get_rkey(tl_ep, region_); }

private:
    qrv_h context_;
    std::string bytes_;
    qrv_mem_region_t *region_ = nullptr;
};

/* An endpoint with a loopback channel, made under the given settings. */
struct KnemLoop {
    explicit KnemLoop(std::initializer_list<std::pair<const char *, const char *>> settings)
    {
        for (const auto &setting : settings) {
            env.set(setting.first, setting.second);
        }
        ok = (ep.open() == QRV_OK) && (ep.create_tl(QRV_TL_SHM) == QRV_OK);
        if (ok) {
            conn = std::make_unique<Conn>(ep, 0, ep.uuid(0), "me");
            ok   = (conn->open_channel(QRV_TL_SHM, nullptr) == QRV_OK);
        }
        EXPECT_TRUE(ok) << "no shared-memory endpoint";
    }

    qrv_tl_ep_t *tl_ep() { return ep.tl_ep(QRV_TL_SHM); }
    qrv_shm_ep_t *shm_ep() { return qrv_shm_ep(tl_ep()); }

    qrv_test::ScopedEnv env;
    ProtoEp ep;
    bool ok = false;
    std::unique_ptr<Conn> conn;
    ProtoStandIn proto;
};

TEST(ShmTlKnem, EndpointOffersRemoteAccessByCookie)
{
    QRV_TEST_KNEM_ENTER();
    KnemLoop loop({{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", "4"}});
    ASSERT_TRUE(loop.ok);
    qrv_tl_ep_t *tl_ep = loop.tl_ep();

    EXPECT_EQ((unsigned)(QRV_TL_EP_FLAG_ZCOPY_RDMA | QRV_TL_EP_FLAG_RELATIVE_REMOTE_ADDR),
              tl_ep->flags);
    /* The remote key is the cookie inside the "shm" mapping object. */
    EXPECT_EQ(QRV_SHM_MM_KNEM_COOKIE_OFFSET, tl_ep->rkey_offset - tl_ep->lkey_offset);

    MappedBuffer buffer(loop.ep, 10000);
    EXPECT_NE(0u, buffer.rkey(tl_ep));
}

/* The copy mode and the largest fragment follow the settings and what the
 * device offers. */
TEST(ShmTlKnem, CopyModeFollowsTheSettingsAndTheDevice)
{
    QRV_TEST_KNEM_ENTER();
    const struct {
        const char *slots, *dma, *features;
        uint32_t flags;
        size_t max_zcopy;
        bool status_array;
    } cases[] = {
        {"0", "n", "0", 0, SIZE_MAX, false},
        {"4", "n", "0", KNEM_FLAG_MEMCPYTHREAD, SIZE_MAX, true},
        {"0", "y", "0", 0, SIZE_MAX, false}, /* DMA asked for, not offered */
        {"0", "y", "1", KNEM_FLAG_DMA, 64 << 20, false},
        {"4", "y", "1", KNEM_FLAG_DMA | KNEM_FLAG_ASYNCDMACOMPLETE, 16 << 20, true},
    };

    for (const auto &c : cases) {
        std::string what = std::string("slots ") + c.slots + " dma " + c.dma + " features " +
                           c.features;
        KnemLoop loop({{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", c.slots},
                       {"QRV_SHM_USE_KNEM_DMA", c.dma},
                       {"QRV_SOFTKNEM_FEATURES", c.features}});
        ASSERT_TRUE(loop.ok) << what;
        EXPECT_EQ(c.flags, loop.shm_ep()->knem_flags) << what;
        EXPECT_EQ(c.max_zcopy, loop.tl_ep()->max_zcopy_rdma) << what;
        EXPECT_EQ(c.status_array, loop.shm_ep()->knem_status_array != nullptr) << what;

        MappedBuffer local(loop.ep, kFragment), remote(loop.ep, kFragment);
        remote.fill(Pattern(kFragment, 4));
        RdmaOp read(false, local.data(), kFragment, remote.rkey(loop.tl_ep()), 0);
        loop.conn->post(read);
        ASSERT_TRUE(loop.ep.progress_until([&] { return read.released > 0; })) << what;
        EXPECT_EQ(QRV_OK, read.status) << what;
        EXPECT_TRUE(SameBytes(Pattern(kFragment, 4), local.str())) << what;
    }
}

/* Reads and writes of three fragments at an offset inside the remote region,
 * with copies done in the send hook and with a status array. */
TEST(ShmTlKnem, ReadsAndWritesMoveEveryFragment)
{
    QRV_TEST_KNEM_ENTER();
    const size_t length = 2 * kFragment + 100, offset = 512;

    for (const char *slots : {"0", "4"}) {
        for (bool write : {false, true}) {
            KnemLoop loop({{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", slots}});
            ASSERT_TRUE(loop.ok);
            MappedBuffer local(loop.ep, length), remote(loop.ep, offset + length);
            std::string data = Pattern(length, write);
            RdmaOp op(write, local.data(), length, remote.rkey(loop.tl_ep()), offset, kFragment);

            (write ? local : remote).fill(write ? data : std::string(offset, '\0') + data);
            loop.conn->post(op);
            ASSERT_TRUE(loop.ep.progress_until([&] { return op.released > 0; }));
            EXPECT_EQ(QRV_OK, op.status) << "slots " << slots << " write " << write;
            EXPECT_EQ(1u, op.released);
            EXPECT_EQ(3u, op.packets);
            EXPECT_TRUE(SameBytes(data, write ? remote.str().substr(offset) : local.str()))
                << "slots " << slots << " write " << write;
            EXPECT_EQ(0, loop.shm_ep()->knem_array_num_used);
        }
    }
}

/*
 * A copy that the device refuses, or that ends FAILED, in the first, a
 * middle or the last of three fragments fails the whole operation with
 * QRV_ERR_IO_ERROR; with a status array the operation is released only after
 * every slot it used is reaped, and no slot stays in use.
 */
TEST(ShmTlKnem, FailedFragmentFailsTheWholeOperation)
{
    QRV_TEST_KNEM_ENTER();

    for (const char *slots : {"0", "4"}) {
        for (const char *point : {"status", "copy"}) {
            for (int nth = 1; nth <= 3; ++nth) {
                std::string what = std::string("slots ") + slots + " " + point + "@" +
                                   std::to_string(nth);
                std::string fail = std::string(point) + "@" + std::to_string(nth);
                KnemLoop loop({{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", slots},
                               {"QRV_SOFTKNEM_FAIL", fail.c_str()},
                               {"QRV_SOFTKNEM_ASYNC_DELAY_US", "3000"}});
                ASSERT_TRUE(loop.ok) << what;
                qrv_shm_ep_t *shm = loop.shm_ep();
                MappedBuffer local(loop.ep, 3 * kFragment), remote(loop.ep, 3 * kFragment);
                RdmaOp op(false, local.data(), 3 * kFragment, remote.rkey(&shm->super), 0,
                          kFragment);
                int used_at_release = -1;

                op.on_release = [&](RdmaOp &) { used_at_release = shm->knem_array_num_used; };
                loop.conn->post(op);
                ASSERT_TRUE(loop.ep.progress_until([&] { return op.released > 0; })) << what;
                for (int i = 0; i < 10; ++i) {
                    loop.ep.progress();
                }
                EXPECT_EQ(1u, op.released) << what;
                EXPECT_EQ(QRV_ERR_IO_ERROR, op.status) << what;
                EXPECT_EQ(0, used_at_release) << what << ": released with copies in flight";
                EXPECT_EQ(0, shm->knem_array_num_used) << what;
                EXPECT_TRUE(queue_is_empty(&loop.conn->channel()->txq)) << what;
            }
        }
    }
}

/* Four status slots and five single-fragment reads: four go to the device,
 * the channel waits, the fifth goes once the oldest slot is reaped, and the
 * operations are released in submission order. */
TEST(ShmTlKnem, FullStatusArrayMakesTheChannelWait)
{
    QRV_TEST_KNEM_ENTER();
    KnemLoop loop(
        {{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", "4"}, {"QRV_SOFTKNEM_ASYNC_DELAY_US", "20000"}});
    ASSERT_TRUE(loop.ok);
    MappedBuffer local(loop.ep, 5 * kFragment), remote(loop.ep, 5 * kFragment);
    std::vector<std::unique_ptr<RdmaOp>> ops;
    std::vector<int> order;

    remote.fill(Pattern(5 * kFragment, 3));
    for (int i = 0; i < 5; ++i) {
        ops.push_back(std::make_unique<RdmaOp>(false, local.data() + i * kFragment, kFragment,
                                               remote.rkey(loop.tl_ep()), i * kFragment));
        ops.back()->on_release = [&order, i](RdmaOp &) { order.push_back(i); };
        loop.conn->post(*ops.back());
    }
    EXPECT_EQ(4, loop.shm_ep()->knem_array_num_used);
    EXPECT_EQ(0u, ops[4]->packets);
    EXPECT_TRUE(qrv_shm_channel(loop.conn->channel())->flags & QRV_SHM_CHANNEL_FLAG_IN_PENDING);

    ASSERT_TRUE(loop.ep.progress_until([&] { return order.size() == 5; }));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    for (const auto &op : ops) {
        EXPECT_EQ(QRV_OK, op->status);
    }
    EXPECT_TRUE(SameBytes(Pattern(5 * kFragment, 3), local.str()));
}

/* Destroying the endpoint with copies in flight waits for them: their
 * operations are released, with their data in place, before it returns. */
TEST(ShmTlKnem, TeardownDrainsCopiesInFlight)
{
    QRV_TEST_KNEM_ENTER();
    KnemLoop loop(
        {{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", "4"}, {"QRV_SOFTKNEM_ASYNC_DELAY_US", "30000"}});
    ASSERT_TRUE(loop.ok);
    MappedBuffer local(loop.ep, 3 * kFragment), remote(loop.ep, 3 * kFragment);
    RdmaOp op(false, local.data(), 3 * kFragment, remote.rkey(loop.tl_ep()), 0, kFragment);

    remote.fill(Pattern(3 * kFragment, 9));
    loop.conn->post(op);
    EXPECT_EQ(3, loop.shm_ep()->knem_array_num_used);
    EXPECT_EQ(0u, op.released);

    loop.conn->close_channel();
    loop.ep.destroy_tl(QRV_TL_SHM);
    EXPECT_EQ(1u, op.released);
    EXPECT_EQ(QRV_OK, op.status);
    EXPECT_TRUE(SameBytes(Pattern(3 * kFragment, 9), local.str()));
}

/*
 * Two endpoints of one context: the device maps one status array per
 * descriptor, so the second copies synchronously. Its flags are its own;
 * the first keeps copying asynchronously through its array.
 */
TEST(ShmTlKnem, KnemFlagsAreKeptPerEndpoint)
{
    QRV_TEST_KNEM_ENTER();
    KnemLoop loop({{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", "4"}});
    ASSERT_TRUE(loop.ok);
    ProtoEp second;
    ASSERT_EQ(QRV_OK, second.open(1, loop.ep.context()));
    ASSERT_EQ(QRV_OK, second.create_tl(QRV_TL_SHM));
    Conn second_conn(second, 0, second.uuid(0), "me too");
    ASSERT_EQ(QRV_OK, second_conn.open_channel(QRV_TL_SHM, nullptr));
    qrv_shm_ep_t *sync_ep = qrv_shm_ep(second.tl_ep(QRV_TL_SHM));

    EXPECT_NE(nullptr, loop.shm_ep()->knem_status_array);
    EXPECT_EQ((uint32_t)KNEM_FLAG_MEMCPYTHREAD, loop.shm_ep()->knem_flags);
    EXPECT_EQ(nullptr, sync_ep->knem_status_array);
    EXPECT_EQ(0u, sync_ep->knem_flags);

    MappedBuffer local(loop.ep, 2 * kFragment), remote(loop.ep, 2 * kFragment);
    remote.fill(Pattern(2 * kFragment, 5));
    RdmaOp by_sync(false, local.data(), kFragment, remote.rkey(loop.tl_ep()), 0);
    RdmaOp by_async(false, local.data() + kFragment, kFragment, remote.rkey(loop.tl_ep()),
                    kFragment);

    second_conn.post(by_sync);
    EXPECT_EQ(1u, by_sync.released) << "a synchronous copy ends in the send hook";
    loop.conn->post(by_async);
    ASSERT_TRUE(loop.ep.progress_until([&] { return by_async.released > 0; }));
    EXPECT_EQ(QRV_OK, by_sync.status);
    EXPECT_EQ(QRV_OK, by_async.status);
    EXPECT_TRUE(SameBytes(Pattern(2 * kFragment, 5), local.str()));
}

/*
 * Which side copies a rendezvous: a packet read right after another (the
 * FIFO was not found empty in between) makes the endpoint ask the protocol
 * for the sender's write, one that came to an empty FIFO for the receiver's
 * read; an explicit rendezvous mode, or no knem, stands fixed. Three packets
 * queued at once, then one more after the FIFO was found empty.
 */
TEST(ShmTlKnem, WaitingPacketsHandTheCopyToTheSender)
{
    QRV_TEST_KNEM_ENTER();
    const struct {
        const char *mode, *kcopy;
        std::vector<bool> write;
    } cases[] = {
        {"default", "knem", {false, true, true, false}},
        {"read", "knem", {false, false, false, false}},
        {"write", "knem", {true, true, true, true}},
        {"default", "off", {false, false, false, false}},
    };

    for (const auto &c : cases) {
        std::string what = std::string("mode ") + c.mode + " kcopy " + c.kcopy;
        KnemLoop loop({{"QRV_SHM_RNDV_MODE", c.mode}, {"QRV_SHM_KCOPY_MODE", c.kcopy}});
        ASSERT_TRUE(loop.ok) << what;
        std::vector<bool> write;
        loop.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *) {
            write.push_back(loop.tl_ep()->flags & QRV_TL_EP_FLAG_RNDV_RDMA_WRITE);
        };

        std::vector<std::unique_ptr<SendOp>> ops;
        for (unsigned i = 0; i < 3; ++i) {
            ops.push_back(std::make_unique<SendOp>(loop.conn->channel(), Pattern(40, i), true));
            loop.conn->post(*ops.back());
        }
        ASSERT_TRUE(loop.ep.progress_until([&] { return loop.proto.packets.size() >= 3; })) << what;
        qrv_shm_ep_poll_recv_queue(loop.shm_ep()); /* finds the FIFO empty */
        ops.push_back(std::make_unique<SendOp>(loop.conn->channel(), Pattern(40, 3), true));
        loop.conn->post(*ops.back());
        ASSERT_TRUE(loop.ep.progress_until([&] { return loop.proto.packets.size() >= 4; })) << what;
        EXPECT_EQ(c.write, write) << what;
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_TRUE(SameBytes(Pattern(40, i), loop.proto.packets.at(i).data)) << what;
        }
    }
}

} // namespace
