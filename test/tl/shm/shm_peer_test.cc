/* The shared-memory transport between processes (the two-process fixture):
 * every packet size in order, eight senders into one small FIFO, peers
 * killed in the middle of a transfer, and what they leave behind. */
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fuzz_mutator.h"
#include "common/knem_preload.h"
#include "common/log_capture.h"
#include "common/pattern.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/shm/shm.h"
#include "shm_test_mss.h"

using qrv_test::Conn;
using qrv_test::LogCapture;
using qrv_test::Pattern;
using qrv_test::PeerLink;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::RdmaOp;
using qrv_test::SameBytes;
using qrv_test::SendOp;
using qrv_test::TwoProcess;

using qrv_test::kMss;
using qrv_test::kMssSetting;

namespace {

/* One process's end: an endpoint with the shared-memory transport, and its
 * connections to peers, each set up over a link as the handshake would. */
class ShmSide {
public:
    explicit ShmSide(std::initializer_list<std::pair<const char *, const char *>> settings = {})
    {
        env_.set("QRV_SHM_KCOPY_MODE", qrv_test::KnemPreloaded() ? "knem" : "off");
        env_.set("QRV_SHM_MSS", kMssSetting);
        for (const auto &setting : settings) {
            env_.set(setting.first, setting.second);
        }
        ok_ = (ep.open() == QRV_OK) && (ep.create_tl(QRV_TL_SHM) == QRV_OK);
        EXPECT_TRUE(ok_) << "no shared-memory endpoint";
        proto.record = false;
    }

    bool ok() const { return ok_; }

    Conn *Connect(PeerLink &link)
    {
        conns.push_back(std::make_unique<Conn>(ep, 0, ep.uuid(0), "peer"));
        Conn *conn = conns.back().get();
        EXPECT_EQ(QRV_OK, conn->create_channel(QRV_TL_SHM));
        std::string theirs = link.exchange(conn->address());
        EXPECT_EQ(QRV_OK, conn->connect_channel(theirs));
        return (conn->channel() != nullptr) ? conn : nullptr;
    }

    /* A loopback connection, for packets of this process behind a peer's. */
    Conn *ConnectToSelf()
    {
        conns.push_back(std::make_unique<Conn>(ep, 0, ep.uuid(0), "self"));
        EXPECT_EQ(QRV_OK, conns.back()->open_channel(QRV_TL_SHM, nullptr));
        return conns.back().get();
    }

    /* Sends count messages made by make(i), at most window unreleased at a
     * time; true once every one was released with QRV_OK. */
    bool SendAll(Conn *conn, size_t count, const std::function<std::string(size_t)> &make,
                 size_t window = 64)
    {
        std::deque<std::unique_ptr<SendOp>> ops;
        bool ok = true;

        for (size_t i = 0; (i <= count) && ok; ++i) {
            while (!ops.empty() && ((ops.size() >= window) || (i == count))) {
                if (ops.front()->released == 0) {
                    ep.progress();
                    sched_yield();
                    if (Expired()) {
                        ADD_FAILURE() << "messages not sent within the deadline";
                        Keep(ops);
                        return false;
                    }
                    continue;
                }
                ok = ok && (ops.front()->status == QRV_OK);
                ops.pop_front();
            }
            if (i < count) {
                std::string bytes = make(i);
                ops.push_back(std::make_unique<SendOp>(conn->channel(), bytes,
                                                       bytes.size() <= QRV_SHM_FIFO_ELEM_DATA));
                conn->post(*ops.back());
            }
        }
        Keep(ops);
        return ok;
    }

    /* Operations a failed send left queued on the channel, which releases
     * them when it goes: they must outlive it. */
    void Keep(std::deque<std::unique_ptr<SendOp>> &ops)
    {
        for (auto &op : ops) {
            unreleased_.push_back(std::move(op));
        }
        ops.clear();
    }

    bool Expired() const { return time(nullptr) > start_ + 60; }

    qrv_test::ScopedEnv env_;
    /* Declared before the endpoint: destroyed after its channels. */
    std::vector<std::unique_ptr<SendOp>> unreleased_;
    ProtoEp ep;
    std::vector<std::unique_ptr<Conn>> conns;
    ProtoStandIn proto;

private:
    bool ok_;
    time_t start_ = time(nullptr);
};

/* System V segments that a process created and that still exist. */
std::vector<int> SegmentsOf(pid_t pid)
{
    struct shm_info info;
    struct shmid_ds ds;
    std::vector<int> found;
    int max = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));

    for (int i = 0; i <= max; ++i) {
        int id = shmctl(i, SHM_STAT, &ds);
        if ((id >= 0) && (ds.shm_cpid == pid)) {
            found.push_back(id);
        }
    }
    return found;
}

uint32_t Checksum(const char *data, size_t length)
{
    return (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(data), (uInt)length);
}

/* Every size from one byte to the segment size, each its own packet (inline
 * up to the element's room), then a message of several packets: all arrive
 * once, in order and intact. */
TEST(ShmTlPeer, EveryPacketSizeArrivesInOrderAndIntact)
{
    const std::string multi = Pattern(3 * kMss + 7, 5);
    TwoProcess peers;

    peers.start([&](PeerLink &link) {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *conn = side.Connect(link);
        ASSERT_NE(nullptr, conn);
        EXPECT_TRUE(side.SendAll(conn, kMss, [](size_t i) { return Pattern(i + 1, (unsigned)i); }));
        SendOp last(conn->channel(), multi);
        conn->post(last);
        side.ep.progress_until([&] { return last.released > 0; });
        EXPECT_EQ(QRV_OK, last.status);
        link.exchange("sent");
    });

    ShmSide side;
    ASSERT_TRUE(side.ok());
    ASSERT_NE(nullptr, side.Connect(peers.link()));
    size_t received = 0;
    std::string joined;
    side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
        std::string data(static_cast<char *>(seg->data), seg->len);
        if (received < kMss) {
            EXPECT_TRUE(SameBytes(Pattern(received + 1, (unsigned)received), data))
                << "packet " << received;
        } else {
            joined += data;
        }
        ++received;
    };
    ASSERT_TRUE(side.ep.progress_until([&] { return received == kMss + 4; }));
    EXPECT_TRUE(SameBytes(multi, joined));
    EXPECT_EQ("sent", peers.link().exchange("received"));
    EXPECT_TRUE(peers.join());
}

/*
 * Eight senders into one receiver with a 64-element FIFO, as many medium
 * buffers and receive records as elements, and a receiver that holds some
 * segments for a while: every message arrives once, intact and in its
 * sender's order, and nobody hangs. QRV_TEST_SHM_STRESS_MESSAGES sets the
 * messages per sender for a longer run.
 */
TEST(ShmTlPeer, EightSendersIntoOneSmallFifo)
{
    const unsigned senders = 8;
    const char *setting    = getenv("QRV_TEST_SHM_STRESS_MESSAGES");
    const unsigned count   = setting ? (unsigned)atoi(setting) : 600;
    std::vector<std::unique_ptr<TwoProcess>> peers;
    std::vector<pid_t> pids;

    struct Header {
        uint32_t sender, seq, size, checksum;
    };
    auto message = [](unsigned sender, unsigned seq) {
        unsigned h    = (sender * 2654435761u) ^ (seq * 40503u);
        size_t size   = (seq % 2) ? 16 + h % 83 : 99 + h % (kMss - 99);
        std::string s = Pattern(size, h);
        Header header = {sender, seq, (uint32_t)size, 0};
        memcpy(s.data(), &header, sizeof(header));
        header.checksum = Checksum(s.data() + sizeof(header), size - sizeof(header));
        memcpy(s.data(), &header, sizeof(header));
        return s;
    };

    for (unsigned id = 0; id < senders; ++id) {
        peers.push_back(std::make_unique<TwoProcess>());
        peers.back()->start([&, id](PeerLink &link) {
            ShmSide side;
            ASSERT_TRUE(side.ok());
            Conn *conn = side.Connect(link);
            ASSERT_NE(nullptr, conn);
            EXPECT_TRUE(side.SendAll(conn, count, [&](size_t i) { return message(id, i); }));
            link.exchange("sent");
        });
        pids.push_back(peers.back()->pid());
    }

    {
        ShmSide side({{"QRV_SHM_FIFO_SIZE", "64"},
                      {"QRV_SHM_RX_MAX_MEDIUM_BUFFERS", "64"},
                      {"QRV_SHM_RX_MAX_BUFFERS", "64"}});
        ASSERT_TRUE(side.ok());
        for (auto &peer : peers) {
            ASSERT_NE(nullptr, side.Connect(peer->link()));
        }

        std::vector<unsigned> next(senders, 0);
        unsigned received = 0, held = 0;
        side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
            Header header;
            ASSERT_GE(seg->len, sizeof(header));
            memcpy(&header, seg->data, sizeof(header));
            ASSERT_LT(header.sender, senders);
            EXPECT_EQ(next[header.sender], header.seq) << "sender " << header.sender;
            EXPECT_EQ(header.size, seg->len);
            EXPECT_EQ(header.checksum, Checksum(static_cast<char *>(seg->data) + sizeof(header),
                                                seg->len - sizeof(header)))
                << "sender " << header.sender << " message " << header.seq;
            next[header.sender] = header.seq + 1;
            ++received;
            /* Hold one in five for a while, as unexpected messages are. */
            side.proto.hold = (received % 5) == 0;
            held += side.proto.hold;
        };
        /* Held segments go back now and then, as the application consumes
         * unexpected messages: an element waiting for a buffer stops the FIFO
         * until then. */
        unsigned passes = 0;
        ASSERT_TRUE(side.ep.progress_until([&] {
            if ((side.proto.held() >= 40) || ((++passes % 256) == 0)) {
                side.proto.release_held();
            }
            return received == senders * count;
        }));
        side.proto.release_held();
        EXPECT_GT(held, 0u);
        for (unsigned id = 0; id < senders; ++id) {
            EXPECT_EQ(count, next[id]) << "sender " << id;
            EXPECT_EQ("sent", peers[id]->link().exchange("received"));
        }
        for (auto &peer : peers) {
            EXPECT_TRUE(peer->join());
        }
    }
    for (pid_t pid : pids) {
        EXPECT_EQ(std::vector<int>{}, SegmentsOf(pid)) << "segments of sender " << pid;
    }
    EXPECT_EQ(std::vector<int>{}, SegmentsOf(getpid())) << "segments of the receiver";
}

/* After a peer is gone and this side's endpoint is destroyed, no System V
 * segment of either process is left. */
void ExpectNoSegmentsLeft(pid_t peer)
{
    EXPECT_EQ(std::vector<int>{}, SegmentsOf(peer)) << "segments of the peer";
    EXPECT_EQ(std::vector<int>{}, SegmentsOf(getpid())) << "segments of this process";
}

/* The receiver dies in the middle of a stream: the sender's FIFO to it fills,
 * and its sends fail with QRV_ERR_UNREACHABLE instead of waiting forever. */
TEST(ShmTlPeer, KilledReceiverFailsTheSends)
{
    TwoProcess peers;
    pid_t peer;

    peers.start([](PeerLink &link) {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.Connect(link));
        size_t received       = 0;
        side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *) { ++received; };
        side.ep.progress_until([&] { return received >= 100; });
        link.send("half way");
        pause(); /* killed here */
    });
    peer = peers.pid();
    {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *conn = side.Connect(peers.link());
        ASSERT_NE(nullptr, conn);
        std::deque<std::unique_ptr<SendOp>> ops;
        std::string message;
        LogCapture log(QRV_LOG_LEVEL_ERROR);

        for (unsigned i = 0; i < 100; ++i) {
            ops.push_back(std::make_unique<SendOp>(conn->channel(), Pattern(2000, i)));
            conn->post(*ops.back());
            side.ep.progress();
        }
        ASSERT_TRUE(side.ep.progress_until([&] { return ops.back()->released > 0; }));
        ASSERT_TRUE(peers.link().recv(&message));
        peers.kill_peer();

        for (unsigned i = 0; i < 200; ++i) {
            ops.push_back(std::make_unique<SendOp>(conn->channel(), Pattern(2000, i)));
            conn->post(*ops.back());
        }
        ASSERT_TRUE(side.ep.progress_until([&] { return ops.back()->released > 0; }));
        EXPECT_EQ(QRV_ERR_UNREACHABLE, ops.back()->status);
        for (const auto &op : ops) {
            EXPECT_EQ(1u, op->released);
        }
        EXPECT_TRUE(log.has("is gone"));
    }
    ExpectNoSegmentsLeft(peer);
}

/* The sender dies in the middle of a stream: the receiver keeps what it got,
 * and its own sends to the dead peer fail instead of waiting forever. */
TEST(ShmTlPeer, KilledSenderLeavesTheReceiverWorking)
{
    TwoProcess peers;
    pid_t peer;

    peers.start([](PeerLink &link) {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *conn = side.Connect(link);
        ASSERT_NE(nullptr, conn);
        side.SendAll(conn, 1000000, [](size_t i) { return Pattern(1500, (unsigned)i); });
    });
    peer = peers.pid();
    {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *conn = side.Connect(peers.link());
        ASSERT_NE(nullptr, conn);
        size_t received       = 0;
        side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
            EXPECT_TRUE(SameBytes(Pattern(1500, (unsigned)received),
                                  std::string(static_cast<char *>(seg->data), seg->len)));
            ++received;
        };
        ASSERT_TRUE(side.ep.progress_until([&] { return received >= 500; }));
        peers.kill_peer();
        for (unsigned i = 0; i < 1000; ++i) {
            side.ep.progress();
        }

        std::vector<std::unique_ptr<SendOp>> ops;
        for (unsigned i = 0; i < 100; ++i) {
            ops.push_back(std::make_unique<SendOp>(conn->channel(), Pattern(50, i), true));
            conn->post(*ops.back());
        }
        ASSERT_TRUE(side.ep.progress_until([&] { return ops.back()->released > 0; }));
        EXPECT_EQ(QRV_ERR_UNREACHABLE, ops.back()->status);
    }
    ExpectNoSegmentsLeft(peer);
}

/* A sender that dies between its claim and its write leaves a hole: once the
 * receiver finds the process gone it skips the element, and the packets
 * behind it (here from this process itself) arrive. */
TEST(ShmTlPeer, ClaimLeftUnwrittenByADeadProcessIsSkipped)
{
    TwoProcess peers;
    pid_t peer;

    peers.start([](PeerLink &link) {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *conn = side.Connect(link);
        ASSERT_NE(nullptr, conn);
        /* Claim the next element of the peer's FIFO and never write it. */
        qrv_shm_fifo_ctl_t *ctl = qrv_shm_channel(conn->channel())->fifo_ctl;
        std::atomic_ref<uint64_t>(ctl->head).fetch_add(1);
        link.send("claimed");
        pause(); /* killed here */
    });
    peer = peers.pid();
    {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.Connect(peers.link()));
        Conn *self = side.ConnectToSelf();
        std::string message;
        std::vector<std::string> got;
        std::vector<std::unique_ptr<SendOp>> ops;
        LogCapture log(QRV_LOG_LEVEL_WARN);

        side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
            got.emplace_back(static_cast<char *>(seg->data), (size_t)seg->len);
        };
        ASSERT_TRUE(peers.link().recv(&message));
        for (unsigned i = 0; i < 10; ++i) {
            ops.push_back(std::make_unique<SendOp>(self->channel(), Pattern(40, i), true));
            self->post(*ops.back());
        }
        for (unsigned i = 0; i < 1000; ++i) {
            side.ep.progress();
        }
        EXPECT_TRUE(got.empty()) << "a packet went past an element a live process claimed";

        peers.kill_peer();
        ASSERT_TRUE(side.ep.progress_until([&] { return got.size() == 10; }));
        for (unsigned i = 0; i < 10; ++i) {
            EXPECT_TRUE(SameBytes(Pattern(40, i), got[i])) << i;
        }
        EXPECT_TRUE(log.has("claimed by a process that died"));
    }
    ExpectNoSegmentsLeft(peer);
}

/* An element may name a segment of a third process, which senders to this
 * endpoint could attach: they refuse it, as none of the receiver's buffers
 * is there, and the packet goes into the next element. */
TEST(ShmTlPeer, SenderRefusesASegmentOfAnotherProcess)
{
    TwoProcess peers;
    int foreign = -1;

    peers.start([](PeerLink &link) {
        int id = shmget(IPC_PRIVATE, 4 * kMss, IPC_CREAT | 0600);
        EXPECT_LE(0, id);
        link.send_value(id);
    });
    ASSERT_TRUE(peers.link().recv_value(&foreign));
    ASSERT_LE(0, foreign);
    EXPECT_TRUE(peers.join());
    {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *self                   = side.ConnectToSelf();
        qrv_shm_ep_t *ep             = qrv_shm_ep(side.ep.tl_ep(QRV_TL_SHM));
        uint64_t head                = std::atomic_ref<uint64_t>(ep->recv_fifo_ctl->head).load();
        qrv_shm_fifo_element_t *elem = &ep->recv_fifo_elements[head & ep->fifo_mask];
        std::string bytes            = Pattern(kMss, 3);
        std::vector<std::string> got;
        side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
            got.emplace_back(static_cast<char *>(seg->data), (size_t)seg->len);
        };
        LogCapture log(QRV_LOG_LEVEL_WARN);

        qrv_shm_elem_write(elem, recv_skb_shmid, (int32_t)foreign);
        qrv_shm_elem_write(elem, skb_offset, (uint64_t)0);
        SendOp op(self->channel(), bytes);
        self->post(op);
        bool arrived             = side.ep.progress_until([&] { return got.size() == 1; });
        const std::string &lines = log.text();
        ASSERT_TRUE(arrived) << lines;
        EXPECT_EQ(QRV_OK, op.status);
        EXPECT_TRUE(SameBytes(bytes, got[0]));
        EXPECT_NE(std::string::npos, lines.find("of process")) << lines;
    }
    void *mapped = shmat(foreign, nullptr, 0);
    ASSERT_NE((void *)-1, mapped);
    EXPECT_EQ(std::string(4 * kMss, '\0'), std::string(static_cast<char *>(mapped), 4 * kMss))
        << "written into another process's segment";
    shmdt(mapped);
    shmctl(foreign, IPC_RMID, nullptr);
}

/*
 * Single copies between processes through the knem stand-in: one process
 * reads 4 MiB of the other's registered memory in 1 MiB fragments and writes
 * it back changed, with copies in the send hook and with a status array.
 */
TEST(ShmTlPeer, KnemCopiesBetweenProcesses)
{
    QRV_TEST_KNEM_ENTER();
    const size_t length = 4 << 20, fragment = 1 << 20;

    for (const char *slots : {"0", "8"}) {
        TwoProcess peers;

        peers.start([&](PeerLink &link) {
            ShmSide side({{"QRV_SHM_KNEM_MAX_SIMULTANEOUS", slots}});
            ASSERT_TRUE(side.ok());
            Conn *conn = side.Connect(link);
            ASSERT_NE(nullptr, conn);
            qrv_tl_rkey_t rkey;
            ASSERT_TRUE(link.recv_value(&rkey));
            std::string local(length, '\0');
            void *address = local.data();
            size_t size   = length;
            ASSERT_EQ(QRV_OK, qrv_mem_map(side.ep.context(), &address, &size, 0, nullptr, 0));

            RdmaOp read(false, local.data(), length, rkey, 0, fragment);
            conn->post(read);
            ASSERT_TRUE(side.ep.progress_until([&] { return read.released > 0; }));
            EXPECT_EQ(QRV_OK, read.status);
            EXPECT_TRUE(SameBytes(Pattern(length, 1), local)) << "slots " << slots;

            local = Pattern(length, 2);
            RdmaOp write(true, local.data(), length, rkey, 0, fragment);
            conn->post(write);
            ASSERT_TRUE(side.ep.progress_until([&] { return write.released > 0; }));
            EXPECT_EQ(QRV_OK, write.status);
            link.exchange("written");
            qrv_mem_unmap(side.ep.context(), local.data(), length, 0);
        });

        ShmSide side;
        ASSERT_TRUE(side.ok());
        ASSERT_NE(nullptr, side.Connect(peers.link()));
        std::string remote = Pattern(length, 1);
        void *address      = remote.data();
        size_t size        = length;
        ASSERT_EQ(QRV_OK, qrv_mem_map(side.ep.context(), &address, &size, 0, nullptr, 0));
        qrv_mem_region_t *region = qrv_mem_region_lookup(side.ep.context(), remote.data());
        ASSERT_NE(nullptr, region);
        ASSERT_TRUE(peers.link().send_value(qrv_tl_ep_get_rkey(side.ep.tl_ep(QRV_TL_SHM), region)));
        EXPECT_EQ("written", peers.link().exchange("done"));
        EXPECT_TRUE(SameBytes(Pattern(length, 2), remote)) << "slots " << slots;
        EXPECT_TRUE(peers.join());
        qrv_mem_unmap(side.ep.context(), remote.data(), length, 0);
    }
}

/*
 * Another thread writes random bytes over the receiver's FIFO elements while
 * a peer streams packets into it: any value into the sender's fields and
 * data, any flag but OWNER (whose loss leaves the stream waiting for an
 * element its sender never writes again), and buffer descriptors the sender
 * must refuse (a negative segment id, an offset past any segment; one that
 * names another buffer would only misdirect data, which the FIFO fuzzer
 * covers). The receiver drops what it cannot take with rate-limited lines,
 * hands up only records of its own memory within their bounds, and never
 * crashes or stops; once the writes end the stream goes on whole and in
 * order.
 */
TEST(ShmTlPeer, FifoCorruptedWhileTrafficFlowsNeverStopsTheReceiver)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the writer races with the receiver on purpose";
#endif
    const unsigned streamed = 4000, clean = 200;
    /* The writes end after max_writes even if the stream has not: on a
     * machine of few CPUs the writer could otherwise spoil every element
     * the stream is given and hold it up until the deadline. */
    const unsigned long min_writes = 200000, max_writes = 50 * min_writes;
    const char magic[4] = {'C', 'L', 'N', '!'};
    auto clean_message  = [&](unsigned seq) {
        std::string s = Pattern((seq % 3) ? 8 + seq % 90 : 99 + (seq * 37) % (kMss - 99), seq);
        memcpy(s.data(), magic, sizeof(magic));
        memcpy(s.data() + sizeof(magic), &seq, sizeof(seq));
        return s;
    };
    TwoProcess peers;

    peers.start([&](PeerLink &link) {
        ShmSide side;
        ASSERT_TRUE(side.ok());
        Conn *conn = side.Connect(link);
        ASSERT_NE(nullptr, conn);
        std::string message;
        EXPECT_TRUE(side.SendAll(conn, streamed, [](size_t i) {
            return Pattern(1 + (i * 7919) % kMss, (unsigned)i);
        }));
        link.send("sent");
        ASSERT_TRUE(link.recv(&message, [&] { side.ep.progress(); }));
        EXPECT_EQ("clean", message);
        EXPECT_TRUE(side.SendAll(conn, clean, [&](size_t i) { return clean_message(i); }));
        link.exchange("done");
    });

    ShmSide side;
    ASSERT_TRUE(side.ok());
    ASSERT_NE(nullptr, side.Connect(peers.link()));
    qrv_shm_ep_t *ep      = qrv_shm_ep(side.ep.tl_ep(QRV_TL_SHM));
    const char *fifo      = static_cast<const char *>(ep->recv_fifo);
    size_t fifo_bytes     = qrv_shm_fifo_bytes(ep->fifo_size);
    unsigned next_clean   = 0;
    unsigned long handed  = 0;
    side.proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
        const char *data = static_cast<const char *>(seg->data);
        unsigned seq;

        ++handed;
        ASSERT_LE(seg->len, kMss);
        EXPECT_EQ(nullptr, qrv_mem_region_lookup(side.ep.context(), seg))
            << "segment record in shared memory";
        EXPECT_TRUE((data + seg->len <= fifo) || (data >= fifo + fifo_bytes))
            << "segment data in the FIFO";
        if ((seg->len < sizeof(magic) + sizeof(seq)) || memcmp(data, magic, sizeof(magic))) {
            return; /* the stream under corruption: anything may arrive */
        }
        memcpy(&seq, data + sizeof(magic), sizeof(seq));
        EXPECT_EQ(next_clean, seq);
        EXPECT_TRUE(SameBytes(clean_message(seq), std::string(data, seg->len))) << seq;
        next_clean = seq + 1;
    };

    /* The writer has its own view of the segment, as another process would. */
    char *view = static_cast<char *>(shmat(ep->recv_fifo_shmid, nullptr, 0));
    ASSERT_NE((void *)-1, view);
    char *elements = view + sizeof(qrv_shm_fifo_ctl_t);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> writes{0};
    std::thread writer([&] {
        qrv_test::MutatorRandom rng(qrv_test::FuzzSeed());
        while (!stop.load(std::memory_order_relaxed) &&
               (writes.load(std::memory_order_relaxed) < max_writes)) {
            size_t at     = rng.below(fifo_bytes - sizeof(qrv_shm_fifo_ctl_t));
            size_t field  = at % QRV_SHM_FIFO_ELEM_SIZE;
            uint8_t value = (uint8_t)rng.below(256);
            std::atomic_ref<uint8_t> byte(*(uint8_t *)(elements + at));

            if (field == offsetof(qrv_shm_fifo_elem_hdr_t, flags)) {
                byte.fetch_xor(value & ~QRV_SHM_FIFO_ELEM_FLAG_OWNER, std::memory_order_relaxed);
            } else if (field >= offsetof(qrv_shm_fifo_elem_hdr_t, recv_skb_shmid) &&
                       (field < QRV_SHM_FIFO_ELEM_HDR_SIZE)) {
                /* The top byte of the id or the offset (host order). */
                size_t top = (field < offsetof(qrv_shm_fifo_elem_hdr_t, skb_offset))
                                 ? offsetof(qrv_shm_fifo_elem_hdr_t, skb_offset) - 1
                                 : QRV_SHM_FIFO_ELEM_HDR_SIZE - 1;
                std::atomic_ref<uint8_t>(*(uint8_t *)(elements + at - field + top))
                    .store(value | 0x80, std::memory_order_relaxed);
            } else {
                byte.store(value, std::memory_order_relaxed);
            }
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });

    LogCapture log(QRV_LOG_LEVEL_WARN);
    qrv_time_t start = qrv_get_time();
    std::string message;
    bool sent = peers.link().recv(&message, [&] { side.ep.progress(); });
    /* Enough writes however fast either side runs. */
    side.ep.progress_until([&] { return writes.load() >= min_writes; });
    stop = true;
    writer.join();
    shmdt(view);
    double seconds = qrv_time_to_sec(qrv_get_time() - start);
    ASSERT_TRUE(sent);
    EXPECT_EQ("sent", message);
    EXPECT_TRUE(peers.link().send("clean"));

    EXPECT_TRUE(side.ep.progress_until([&] { return next_clean == clean; }))
        << next_clean << " of " << clean << " clean messages";
    EXPECT_EQ("done", peers.link().exchange("done"));
    EXPECT_TRUE(peers.join());

    /* At most one line per kind and second, each telling what it left out. */
    const std::string &text = log.text();
    size_t lines            = 0;
    for (size_t at = text.find("dropping FIFO element"); at != std::string::npos;
         at        = text.find("dropping FIFO element", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines,
              sizeof(qrv_shm_log_limits_t) / sizeof(qrv_log_ratelimit_t) * (size_t)(seconds + 2))
        << text;
    printf("%lu writes into the FIFO over %.1f s: %lu packets handed up, %zu drop lines\n",
           writes.load(), seconds, handed, lines);
}

} // namespace
