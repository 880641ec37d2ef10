/*
 * One process's side of a test between several processes (common/
 * two_process.h): an endpoint on the transports of QRV_TLS with its
 * connections, a message queue of context id 3, and the requests of a test
 * posted and awaited with a deadline. Messages are told apart by sender id
 * and sequence number, which give their tag, size and bytes:
 *
 *   qrv_test::PeerSide side;
 *   qrv_conn_h conn = side.ConnectOver(link, "connected", "posted");
 *   ASSERT_NE(nullptr, conn);
 *   std::string bytes = qrv_test::PeerMessage(id, seq);
 *   side.PostSend(req, conn, bytes, qrv_test::PeerTag(id, seq));
 *
 * Senders into one receiver share the traffic of each sender, the receiver
 * posting every receive before it tells the senders "posted":
 *
 *   const qrv_test::PeerTraffic traffic = {.messages = 24};
 *   ASSERT_NO_FATAL_FAILURE(qrv_test::SendAll(side, conn, id, traffic));  // sender id
 *   ASSERT_NO_FATAL_FAILURE(qrv_test::ReceivePosted(side, peers, traffic));  // receiver
 */
#ifndef TEST_PROTO_PROTO_PEER_SIDE_H_
#define TEST_PROTO_PROTO_PEER_SIDE_H_

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/mock_tl.h"
#include "common/two_process.h"
#include "common/wait_pace.h"
#include "proto/proto_fixture.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_conn.h"

namespace qrv_test {

/* The sizes of PeerMessage: eager, fragmented and rendezvous messages. */
inline constexpr size_t kPeerMessageSizes[] = {8, 100, 2000, 9000, 70000, 300000};
constexpr unsigned kPeerMessageKinds        = (unsigned)std::size(kPeerMessageSizes);

/* The size of message seq: the sizes cycle through the first kinds of
 * kPeerMessageSizes. */
inline size_t PeerMessageSize(unsigned seq, unsigned kinds = kPeerMessageKinds)
{
    return kPeerMessageSizes[seq % qrv_min(kinds, kPeerMessageKinds)];
}

/* Walks the bytes of message seq of sender id, eight at a time from a
 * sequence seeded by both: step(at, word, n) is given the n bytes (8 but at
 * the end) from offset at, and a step that returns false ends the walk.
 * Thousands of messages of up to 300 kB are made and checked by several
 * processes at once, in an unoptimised build under the sanitizers: a step
 * per byte, or a copy of the expected message for each check, took seconds
 * of a test's CPU time. */
template <typename Step> bool WalkPeerMessage(unsigned id, unsigned seq, size_t size, Step step)
{
    uint64_t state = (((uint64_t)id + 1) << 32) ^ ((uint64_t)seq * 40503u) ^ 0x2545f4914f6cdd1dull;

    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z          = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z          = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        if (!step(at, z, qrv_min(sizeof(z), size - at))) {
            return false;
        }
    }
    return true;
}

inline std::string PeerMessage(unsigned id, unsigned seq, unsigned kinds = kPeerMessageKinds)
{
    std::string bytes(PeerMessageSize(seq, kinds), '\0');
    char *p = bytes.data();

    WalkPeerMessage(id, seq, bytes.size(), [p](size_t at, uint64_t word, size_t n) {
        memcpy(p + at, &word, n);
        return true;
    });
    return bytes;
}

/* bytes are message seq of sender id, checked in place. */
inline bool IsPeerMessage(const std::string &bytes, unsigned id, unsigned seq,
                          unsigned kinds = kPeerMessageKinds)
{
    const char *p = bytes.data();

    return (bytes.size() == PeerMessageSize(seq, kinds)) &&
           WalkPeerMessage(id, seq, bytes.size(), [p](size_t at, uint64_t word, size_t n) {
               return memcmp(p + at, &word, n) == 0;
           });
}

inline qrv_tag_t PeerTag(unsigned id, unsigned seq)
{
    return ((qrv_tag_t)id << 16) | seq;
}

class PeerSide {
public:
    /* Every wait, for a loaded machine. */
    static constexpr time_t kWaitSec = 120;

    /* An endpoint of the given address slots on a context of its own. */
    explicit PeerSide(qrv_async_mode_t mode = QRV_ASYNC_MODE_POLL, unsigned slots = 1)
        : own_(std::make_unique<PollContext>(mode)), context_(own_->get())
    {
        Open(slots);
    }

    /* An endpoint on a context that outlives it. */
    explicit PeerSide(qrv_h context) : context_(context) { Open(1); }

    ~PeerSide() { Close(); }

    PeerSide(const PeerSide &)            = delete;
    PeerSide &operator=(const PeerSide &) = delete;

    void Close()
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
            mq_ = nullptr;
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
            ep_ = nullptr;
        }
    }

    bool ok() const { return mq_ != nullptr; }
    qrv_h context() const { return context_; }
    qrv_mq_h mq() const { return mq_; }
    const std::vector<qrv_conn_h> &conns() const { return conns_; }

    std::string Address(unsigned slot = 0)
    {
        char address[512];
        size_t length = sizeof(address);

        EXPECT_EQ(QRV_OK, qrv_ep_get_address_internal(ep_, slot, address, &length));
        return std::string(address, length);
    }

    qrv_conn_h Connect(const std::string &address, unsigned slot = 0)
    {
        qrv_conn_h conn = nullptr;

        EXPECT_EQ(QRV_OK, qrv_ep_connect_internal(ep_, slot, address.data(), &conn));
        if (conn != nullptr) {
            conns_.push_back(conn);
        }
        return conn;
    }

    /* Wires every connection up; true once all are established. */
    bool WireUp()
    {
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        WaitPace pace;
        for (time_t deadline = time(nullptr) + kWaitSec; time(nullptr) < deadline;) {
            if (AllEstablished()) {
                return true;
            }
            qrv_progress(context());
            pace.idle();
        }
        /* The library's thread is done with them or the test fails anyway. */
        for (qrv_conn_h conn : conns_) {
            EXPECT_TRUE(MockFabric::established(conn))
                << "connection to " << conn->peer_name << ": "
                << qrv_proto_conn_switch_status_str(conn);
        }
        return false;
    }

    /* The opening with one peer: addresses swapped over link, one
     * connection on slot, wired up. nullptr, with the failure reported,
     * where a step fails. */
    qrv_conn_h ConnectOver(PeerLink &link, unsigned slot = 0)
    {
        std::string theirs = link.exchange(Address(slot));

        if (theirs.empty()) {
            ADD_FAILURE() << "no address from the peer";
            return nullptr;
        }
        qrv_conn_h conn = Connect(theirs, slot);
        if ((conn == nullptr) || !WireUp()) {
            return nullptr;
        }
        return conn;
    }

    /* The same, then the notes that say both sides are wired up: mine for
     * the peer's, which must be theirs (a note may also say what its side
     * did before it, such as "posted" its receives). */
    qrv_conn_h ConnectOver(PeerLink &link, const std::string &mine, const std::string &theirs)
    {
        qrv_conn_h conn = ConnectOver(link);

        if (conn != nullptr) {
            EXPECT_EQ(theirs, Exchange(link, mine));
        }
        return conn;
    }

    /* The opening with every peer of peers: addresses swapped and a
     * connection made with each (on slot i for peer i where slot_per_peer),
     * all wired up together, then each peer's note awaited (this side
     * progressing, as the peer's wire-up may still need its answers). True
     * when all went. */
    bool ConnectAll(TwoProcess &peers, const std::string &note, bool slot_per_peer = false)
    {
        for (size_t id = 0; id < peers.size(); ++id) {
            unsigned slot = slot_per_peer ? (unsigned)id : 0;
            std::string theirs;
            /* A peer that has our address already asks for its connection:
             * left unanswered while the later peers start, its request
             * runs out of time on a loaded machine. */
            if (peers.link(id).send(Address(slot))) {
                peers.link(id).recv(&theirs, [this] { qrv_progress(context()); });
            }
            if (theirs.empty()) {
                ADD_FAILURE() << "no address from peer " << id;
                return false;
            }
            if (Connect(theirs, slot) == nullptr) {
                return false;
            }
        }
        if (!WireUp()) {
            return false;
        }
        for (size_t id = 0; id < peers.size(); ++id) {
            std::string got;
            EXPECT_TRUE(peers.link(id).recv(&got, [this] { qrv_progress(context()); }));
            EXPECT_EQ(note, got) << "peer " << id;
        }
        return true;
    }

    /* With sleep, this thread never progresses: the library's own thread
     * must. */
    bool Wait(const qrv_req_base_t &req, bool sleep = false)
    {
        WaitPace pace;
        for (time_t deadline = time(nullptr) + kWaitSec; time(nullptr) < deadline;) {
            /* Acquire: what the library wrote before completing (received
             * data, the error) is seen after, also when its own thread
             * completed the request. */
            if (std::atomic_ref<const qrv_req_state_t>(req.state).load(std::memory_order_acquire) ==
                QRV_REQ_COMPLETED) {
                return true;
            }
            if (sleep) {
                usleep(1000);
            } else {
                qrv_progress(context());
                pace.idle();
            }
        }
        ADD_FAILURE() << "request not completed within the deadline";
        return false;
    }

    void PostSend(qrv_send_req_t &req, qrv_conn_h conn, std::string &bytes, qrv_tag_t tag,
                  unsigned flags = 0)
    {
        req                         = qrv_send_req_t{};
        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = bytes.data();
        req.base.data.buffer.length = bytes.size();
        req.opcode                  = QRV_REQ_OP_SEND;
        req.flags                   = flags;
        req.op.send.tag             = tag;
        ASSERT_EQ(QRV_OK, qrv_req_send(&req));
    }

    void PostRecv(qrv_recv_req_t &req, std::string &bytes, qrv_tag_t tag, qrv_tag_t tag_mask = ~0u)
    {
        req                         = qrv_recv_req_t{};
        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = bytes.data();
        req.base.data.buffer.length = bytes.size();
        req.tag                     = tag;
        req.tag_mask                = tag_mask;
        ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
    }

    /* The other process answers only while it progresses too. */
    std::string Exchange(PeerLink &link, const std::string &mine)
    {
        std::string theirs;

        EXPECT_TRUE(link.send(mine));
        EXPECT_TRUE(link.recv(&theirs, [this] { qrv_progress(context()); }));
        return theirs;
    }

private:
    /* Under the async block: in thread mode the library's thread moves the
     * connections' state while this one looks. */
    bool AllEstablished()
    {
        bool all = true;

        qrv_async_block(&context()->async);
        for (qrv_conn_h conn : conns_) {
            all = all && MockFabric::established(conn);
        }
        qrv_async_unblock(&context()->async);
        return all;
    }

    void Open(unsigned slots)
    {
        qrv_ep_opts_t *opts;

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create_internal(context(), opts, slots, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ != nullptr) {
            EXPECT_EQ(QRV_OK, qrv_mq_create(context(), 3, &mq_));
        }
    }

    std::unique_ptr<PollContext> own_;
    qrv_h context_;
    qrv_ep_h ep_ = nullptr;
    qrv_mq_h mq_ = nullptr;
    std::vector<qrv_conn_h> conns_;
};

/* What every sender of a test sends: messages of the first size_kinds sizes
 * of PeerMessage, posted all at once or each awaited before the next. The
 * receiver takes the same record to know what comes. */
struct PeerTraffic {
    unsigned messages;
    unsigned size_kinds = kPeerMessageKinds;
    /* No sender has more than one send in flight. */
    bool one_at_a_time  = false;
};

/* Sender id's messages over conn, then the wait for all of them. */
inline void SendAll(PeerSide &side, qrv_conn_h conn, unsigned id, const PeerTraffic &traffic)
{
    std::vector<std::string> bytes(traffic.messages);
    std::vector<qrv_send_req_t> reqs(traffic.messages);

    for (unsigned seq = 0; seq < traffic.messages; ++seq) {
        bytes[seq] = PeerMessage(id, seq, traffic.size_kinds);
        side.PostSend(reqs[seq], conn, bytes[seq], PeerTag(id, seq));
        if (traffic.one_at_a_time) {
            ASSERT_TRUE(side.Wait(reqs[seq].base)) << "message " << seq;
        }
    }
    for (unsigned seq = 0; seq < traffic.messages; ++seq) {
        ASSERT_TRUE(side.Wait(reqs[seq].base)) << "message " << seq;
        EXPECT_EQ(QRV_OK, reqs[seq].base.error) << "message " << seq;
    }
}

/* Every message of every peer received intact, each receive posted before
 * the peers are told "posted", so no message waits unexpected in a receive
 * buffer. */
inline void ReceivePosted(PeerSide &side, TwoProcess &peers, const PeerTraffic &traffic)
{
    const unsigned senders  = (unsigned)peers.size();
    const unsigned messages = traffic.messages;
    std::vector<std::string> bytes(senders * messages);
    std::vector<qrv_recv_req_t> reqs(senders * messages);

    for (unsigned id = 0; id < senders; ++id) {
        for (unsigned seq = 0; seq < messages; ++seq) {
            unsigned i = id * messages + seq;
            bytes[i].assign(PeerMessageSize(seq, traffic.size_kinds), '\0');
            side.PostRecv(reqs[i], bytes[i], PeerTag(id, seq));
        }
    }
    for (unsigned id = 0; id < senders; ++id) {
        ASSERT_TRUE(peers.link(id).send(std::string("posted")));
    }
    for (unsigned id = 0; id < senders; ++id) {
        for (unsigned seq = 0; seq < messages; ++seq) {
            unsigned i = id * messages + seq;
            ASSERT_TRUE(side.Wait(reqs[i].base)) << "sender " << id << " message " << seq;
            EXPECT_EQ(QRV_OK, reqs[i].base.error);
            EXPECT_TRUE(IsPeerMessage(bytes[i], id, seq, traffic.size_kinds))
                << "sender " << id << " message " << seq;
        }
    }
}

} // namespace qrv_test

#endif
