/*
 * The FIFO element parser under fuzzing: elements written into a live
 * endpoint's FIFO as another process could write them (valid inline and
 * medium elements, mutated in their flags, OWNER bit, sender byte, length,
 * buffer descriptor and bytes), and real packets of a loopback channel sent
 * into elements whose buffer descriptor was mutated. The receiver takes an
 * element exactly when its OWNER bit is the lap's, delivers exactly the
 * well-formed ones, from records in its own memory and within their bounds,
 * drops the rest, and keeps going; the sender never writes outside the
 * segment a descriptor names.
 *
 * QRV_TEST_SHM_FIFO_FUZZ_INPUTS (or QRV_TEST_FUZZ_INPUTS) sets the number of
 * inputs (20000 by default), QRV_TEST_FUZZ_SEED the generator's seed.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/shm.h>

#include <memory>
#include <string>
#include <vector>

#include "common/fuzz_mutator.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/core/global_opts.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/tl/shm/shm.h"
#include "shm_test_mss.h"

using qrv_test::Conn;
using qrv_test::Mutator;
using qrv_test::MutatorRandom;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;

using qrv_test::kMss;
using qrv_test::kMssSetting;

namespace {

/* In an input, the OWNER bit means "this lap's parity"; written, it becomes
 * the claim's own parity or the other one. */
constexpr uint8_t kFresh = QRV_SHM_FIFO_ELEM_FLAG_OWNER;

class ShmFifoFuzz : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("QRV_SHM_KCOPY_MODE", "off");
        env_.set("QRV_SHM_MSS", kMssSetting);
        ASSERT_EQ(QRV_OK, ep_.open());
        ASSERT_EQ(QRV_OK, ep_.create_tl(QRV_TL_SHM));
        loop_ = std::make_unique<Conn>(ep_, 0, ep_.uuid(0), "me");
        ASSERT_EQ(QRV_OK, loop_->open_channel(QRV_TL_SHM, nullptr));
        /* A second channel: elements may name it too. */
        other_ = std::make_unique<Conn>(ep_, 0, ep_.uuid(0), "other");
        ASSERT_EQ(QRV_OK, other_->open_channel(QRV_TL_SHM, nullptr));

        /* An id that names no segment any more. */
        gone_shmid_ = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        ASSERT_LE(0, gone_shmid_);
        ASSERT_EQ(0, shmctl(gone_shmid_, IPC_RMID, nullptr));

        fifo_ = shmat(shm_ep()->recv_fifo_shmid, nullptr, 0);
        ASSERT_NE((void *)-1, fifo_);
        ctl_   = static_cast<qrv_shm_fifo_ctl_t *>(fifo_);
        elems_ = reinterpret_cast<qrv_shm_fifo_element_t *>(ctl_ + 1);

        proto_.record     = false;
        proto_.on_receive = [this](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
            Delivered(seg);
        };
        /* A line per dropped element otherwise. */
        saved_level_              = qrv_global_opts.log_level;
        qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL;
    }

    void TearDown() override
    {
        qrv_global_opts.log_level = saved_level_;
        if (fifo_ != nullptr) {
            shmdt(fifo_);
        }
    }

    qrv_shm_ep_t *shm_ep() { return qrv_shm_ep(ep_.tl_ep(QRV_TL_SHM)); }
    uint8_t own_index() { return (uint8_t)qrv_shm_channel(loop_->channel())->index; }
    uint8_t other_index() { return (uint8_t)qrv_shm_channel(other_->channel())->index; }

    /* What a segment handed up must be: a record in this process's memory
     * (no registered, shared region holds it), data outside the FIFO, and
     * no longer than where it lies. */
    void Delivered(qrv_proto_recv_seg_t *seg)
    {
        const char *fifo = static_cast<const char *>(shm_ep()->recv_fifo);
        const char *data = static_cast<const char *>(seg->data);

        ++delivered_;
        last_.assign(data, seg->len);
        EXPECT_EQ(nullptr, qrv_mem_region_lookup(ep_.context(), seg))
            << "segment record in shared memory";
        EXPECT_TRUE((data + seg->len <= fifo) ||
                    (data >= fifo + qrv_shm_fifo_bytes(shm_ep()->fifo_size)))
            << "segment data in the FIFO";
        EXPECT_LE(seg->len, kMss);
    }

    /* A well-formed element from our own channel; the receiver's buffer
     * fields as it wrote them. */
    std::string SeedElement(uint64_t n)
    {
        qrv_shm_fifo_element_t elem;
        bool inline_packet = rng_.below(2);

        memcpy(&elem, &elems_[n & shm_ep()->fifo_mask], sizeof(elem));
        elem.hdr.flags   = kFresh | (inline_packet ? QRV_SHM_FIFO_ELEM_FLAG_INLINE : 0);
        elem.hdr.sender  = own_index();
        elem.hdr.length  = 1 + rng_.below(inline_packet ? QRV_SHM_FIFO_ELEM_DATA : kMss);
        std::string data = rng_.bytes(QRV_SHM_FIFO_ELEM_DATA);
        memcpy(elem.data, data.data(), sizeof(elem.data));
        return std::string(reinterpret_cast<const char *>(&elem), sizeof(elem));
    }

    /* Claims the next element and writes image into it as a sender would:
     * everything, then the flags with release order. */
    uint64_t Publish(const std::string &image)
    {
        uint64_t n                   = std::atomic_ref<uint64_t>(ctl_->head).fetch_add(1);
        qrv_shm_fifo_element_t *elem = &elems_[n & shm_ep()->fifo_mask];
        uint8_t flags                = (uint8_t)image[0];
        uint8_t owner                = qrv_shm_lap_owner(n, shm_ep()->fifo_shift);

        memcpy((char *)elem + 1, image.data() + 1, image.size() - 1);
        qrv_shm_elem_publish(elem, (uint8_t)((flags & ~kFresh) |
                                             ((flags & kFresh) ? owner : (owner ^ 1))));
        return n;
    }

    /* Writes the receiver's own buffer fields into the element of claim n. */
    void NameOwnBuffer(uint64_t n)
    {
        unsigned index                 = (unsigned)(n & shm_ep()->fifo_mask);
        qrv_shm_recv_medium_skb_t *skb = shm_ep()->fifo_slots[index].skb;

        ASSERT_NE(nullptr, skb);
        qrv_shm_elem_write(&elems_[index], recv_skb_shmid, skb->mkey.shmid);
        qrv_shm_elem_write(&elems_[index], skb_offset,
                           (uint64_t)((uintptr_t)skb->payload - skb->mkey.base_address));
    }

    /* Whether the receiver must hand up an element of this header. */
    bool WellFormed(const qrv_shm_fifo_elem_hdr_t &hdr)
    {
        size_t room = (hdr.flags & QRV_SHM_FIFO_ELEM_FLAG_INLINE) ? QRV_SHM_FIFO_ELEM_DATA : kMss;
        return ((hdr.flags & ~QRV_SHM_FIFO_ELEM_FLAGS_SENT) == 0) &&
               ((hdr.sender == own_index()) || (hdr.sender == other_index())) && (hdr.length > 0) &&
               (hdr.length <= room);
    }

    /* One mutated element: taken or not by its OWNER bit, handed up or
     * dropped by the rest. A stale one is left unread, and overwritten
     * afterwards as the sender of that claim would. */
    void FuzzElement(const std::string &image, unsigned long input)
    {
        qrv_shm_fifo_elem_hdr_t hdr;
        uint64_t read_before           = shm_ep()->read_index;
        unsigned long delivered_before = delivered_;
        uint64_t n;

        memcpy(&hdr, image.data(), sizeof(hdr));
        n = Publish(image);
        ASSERT_EQ(read_before, n) << "input " << input << ": the fuzzer lost its place";
        if (!(hdr.flags & kFresh)) {
            EXPECT_EQ(0, qrv_shm_ep_poll_recv_queue(shm_ep())) << "input " << input;
            ASSERT_EQ(read_before, shm_ep()->read_index) << "input " << input << ": stale taken";
            /* The claim's owner writes it at last. */
            qrv_shm_fifo_element_t *elem = &elems_[n & shm_ep()->fifo_mask];
            qrv_shm_elem_publish(elem, qrv_shm_lap_owner(n, shm_ep()->fifo_shift));
            EXPECT_EQ(1, qrv_shm_ep_poll_recv_queue(shm_ep())) << "input " << input;
            return;
        }

        EXPECT_EQ(1, qrv_shm_ep_poll_recv_queue(shm_ep())) << "input " << input;
        ASSERT_EQ(read_before + 1, shm_ep()->read_index) << "input " << input;
        if (!WellFormed(hdr)) {
            EXPECT_EQ(delivered_before, delivered_)
                << "input " << input << ": flags 0x" << std::hex << (unsigned)hdr.flags << std::dec
                << " sender " << (unsigned)hdr.sender << " length " << hdr.length << " handed up";
            return;
        }
        ASSERT_EQ(delivered_before + 1, delivered_)
            << "input " << input << ": well-formed element dropped, flags 0x" << std::hex
            << (unsigned)hdr.flags << std::dec << " length " << hdr.length;
        EXPECT_EQ(hdr.length, last_.size()) << "input " << input;
        if (hdr.flags & QRV_SHM_FIFO_ELEM_FLAG_INLINE) {
            EXPECT_EQ(image.substr(QRV_SHM_FIFO_ELEM_HDR_SIZE, hdr.length), last_)
                << "input " << input;
        }
    }

    /* A packet of the loopback channel into an element whose buffer
     * descriptor another process changed: a refused descriptor (a negative
     * id, a segment that is gone, the FIFO itself, an offset that leaves no
     * room for a packet) costs the sender that element (an empty packet the
     * receiver drops) and the packet arrives whole in the next; one that
     * names another buffer of the same segment puts it there (delivered,
     * not intact). */
    void FuzzDescriptor(unsigned long input)
    {
        uint64_t n                   = std::atomic_ref<uint64_t>(ctl_->head).load();
        qrv_shm_fifo_element_t *elem = &elems_[n & shm_ep()->fifo_mask];
        int32_t shmid;
        uint64_t offset;
        struct shmid_ds ds;
        bool refused      = true;
        bool inline_op    = rng_.below(4) == 0;
        std::string bytes = rng_.bytes(inline_op ? 1 + rng_.below(QRV_SHM_FIFO_ELEM_DATA)
                                                 : QRV_SHM_FIFO_ELEM_DATA + 1 +
                                                       rng_.below(kMss - QRV_SHM_FIFO_ELEM_DATA));
        unsigned long delivered_before = delivered_;

        /* Earlier inputs may have left any descriptor in these two: the
         * case is about this one change. */
        NameOwnBuffer(n);
        NameOwnBuffer(n + 1);
        shmid  = qrv_shm_elem_read(elem, recv_skb_shmid);
        offset = qrv_shm_elem_read(elem, skb_offset);
        ASSERT_EQ(0, shmctl(shmid, IPC_STAT, &ds)) << "input " << input;
        switch (rng_.below(6)) {
        case 0:
            qrv_shm_elem_write(elem, recv_skb_shmid, (int32_t)-1 - (int32_t)rng_.below(1000));
            break;
        case 1:
            qrv_shm_elem_write(elem, recv_skb_shmid,
                               rng_.below(2) ? gone_shmid_ : shm_ep()->recv_fifo_shmid);
            break;
        case 2:
            qrv_shm_elem_write(elem, skb_offset, ds.shm_segsz - kMss + 1 + rng_.below(kMss));
            break;
        case 3:
            qrv_shm_elem_write(elem, skb_offset, ~(uint64_t)0 - rng_.below(kMss));
            break;
        case 4:
            qrv_shm_elem_write(elem, skb_offset, (uint64_t)1 << (32 + rng_.below(31)));
            break;
        default:
            /* Another payload of the same segment, still inside it. */
            qrv_shm_elem_write(elem, skb_offset,
                               (offset + 64 * (1 + rng_.below(16))) % (ds.shm_segsz - kMss + 1));
            refused = false;
            break;
        }

        SendOp op(loop_->channel(), bytes, inline_op);
        loop_->post(op);
        ASSERT_TRUE(ep_.progress_until([&] {
            return (op.released > 0) && (delivered_ > delivered_before);
        })) << "input "
            << input;
        EXPECT_EQ(QRV_OK, op.status) << "input " << input;
        if (refused || inline_op) {
            EXPECT_EQ(bytes, last_) << "input " << input;
        }
    }

    qrv_test::ScopedEnv env_;
    ProtoEp ep_;
    std::unique_ptr<Conn> loop_;
    std::unique_ptr<Conn> other_;
    ProtoStandIn proto_;
    int gone_shmid_                = -1;
    void *fifo_                    = nullptr;
    qrv_shm_fifo_ctl_t *ctl_       = nullptr;
    qrv_shm_fifo_element_t *elems_ = nullptr;
    MutatorRandom rng_;
    unsigned long delivered_ = 0;
    std::string last_;
    qrv_log_level_t saved_level_ = QRV_LOG_LEVEL_WARN;
};

TEST_F(ShmFifoFuzz, MutatedElementsAreTakenByOwnerAndDeliveredOnlyWhenWellFormed)
{
    using H              = qrv_shm_fifo_elem_hdr_t;
    unsigned long inputs = qrv_test::FuzzInputs("QRV_TEST_SHM_FIFO_FUZZ_INPUTS");
    unsigned long seed   = qrv_test::FuzzSeed();
    const Mutator mutate({
        Mutator::SetByte(offsetof(H, flags)),
        Mutator::FlipBits(offsetof(H, flags), QRV_SHM_FIFO_ELEM_FLAG_OWNER),
        Mutator::FlipBits(offsetof(H, flags), QRV_SHM_FIFO_ELEM_FLAG_INLINE),
        Mutator::FlipBits(offsetof(H, flags), QRV_SHM_FIFO_ELEM_FLAG_BUZY),
        Mutator::SetFieldFrom(offsetof(H, sender), 1,
                              {own_index(), other_index(), (uint8_t)(other_index() + 1), 255}),
        Mutator::SetFieldFrom(offsetof(H, length), 8,
                              {0, 1, QRV_SHM_FIFO_ELEM_DATA - 1, QRV_SHM_FIFO_ELEM_DATA,
                               QRV_SHM_FIFO_ELEM_DATA + 1, kMss - 1, kMss, kMss + 1, UINT32_MAX,
                               (uint64_t)UINT32_MAX + 1, INT64_MAX, UINT64_MAX}),
        Mutator::SetFieldFrom(offsetof(H, recv_seg), 8, {0, 0xdeadbeef}),
        Mutator::SetFieldFrom(offsetof(H, recv_skb_shmid), 4, {0, (uint64_t)-1}),
        Mutator::SetFieldFrom(offsetof(H, skb_offset), 8, {0, UINT64_MAX}),
        Mutator::AnyByte(),
    });

    rng_.seed(seed);
    for (unsigned long i = 0; i < inputs; ++i) {
        if (rng_.below(16) == 0) {
            FuzzDescriptor(i);
        } else {
            uint64_t n = std::atomic_ref<uint64_t>(ctl_->head).load();
            FuzzElement(mutate(SeedElement(n), rng_), i);
        }
        if (::testing::Test::HasFatalFailure() ||
            (::testing::Test::HasFailure() && (i % 1024 == 0))) {
            FAIL() << "stopped at input " << i << " (seed " << seed << ")";
        }
    }
    RecordProperty("inputs", std::to_string(inputs));
    printf("fuzzed %lu FIFO elements (seed %lu), %lu handed up\n", inputs, seed, delivered_);
}

} // namespace
