/* One receiver endpoint and several sender processes over shared memory:
 * every sender connects to the receiver (to a slot of its own, or all to
 * one slot), the handshakes cross, and every tagged message arrives once
 * and intact. */
#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"

using qrv_test::MockFabric;
using qrv_test::PeerLink;
using qrv_test::PollContext;
using qrv_test::TwoProcess;

namespace {

constexpr unsigned kMessages = 24;

/* Message seq of sender id: its size and bytes follow from both. */
std::string Message(unsigned id, unsigned seq)
{
    static const size_t sizes[] = {8, 100, 2000, 9000, 70000, 300000};
    uint32_t h = (id + 1) * 2654435761u ^ (seq * 40503u);
    std::string bytes(sizes[seq % (sizeof(sizes) / sizeof(sizes[0]))], '\0');

    for (char &c : bytes) {
        h = h * 1103515245u + 12345u;
        c = (char)(h >> 16);
    }
    return bytes;
}

qrv_tag_t TagOf(unsigned id, unsigned seq) { return ((qrv_tag_t)id << 16) | seq; }

/* One process's side: a shared-memory endpoint with the given slots. */
class Side {
public:
    explicit Side(unsigned slots)
    {
        qrv_ep_opts_t *opts;

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        opts->tl_bitmap = 1u << QRV_TL_SHM;
        EXPECT_EQ(QRV_OK, qrv_ep_create_internal(context(), opts, slots, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ != nullptr) {
            EXPECT_EQ(QRV_OK, qrv_mq_create(context(), 3, &mq_));
        }
    }

    ~Side()
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
    }

    bool ok() const { return mq_ != nullptr; }
    qrv_h context() const { return context_.get(); }

    std::string Address(unsigned slot)
    {
        char address[512];
        size_t length = sizeof(address);

        EXPECT_EQ(QRV_OK, qrv_ep_get_address_internal(ep_, slot, address, &length));
        return std::string(address, length);
    }

    qrv_conn_h Connect(unsigned slot, const std::string &address)
    {
        qrv_conn_h conn = nullptr;

        EXPECT_EQ(QRV_OK, qrv_ep_connect_internal(ep_, slot, address.data(), &conn));
        if (conn != nullptr) {
            conns_.push_back(conn);
        }
        return conn;
    }

    /* Wires every connection up; true once all run over shared memory. */
    bool WireUp()
    {
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        for (time_t deadline = time(nullptr) + 60; time(nullptr) < deadline;) {
            bool all = true;
            for (qrv_conn_h conn : conns_) {
                all = all && MockFabric::established(conn);
            }
            if (all) {
                for (qrv_conn_h conn : conns_) {
                    EXPECT_EQ(QRV_TL_SHM, MockFabric::tl_of(conn));
                }
                return true;
            }
            qrv_progress(context());
        }
        for (qrv_conn_h conn : conns_) {
            EXPECT_TRUE(MockFabric::established(conn))
                    << "connection to " << conn->peer_name << ": "
                    << qrv_proto_conn_switch_status_str(conn);
        }
        return false;
    }

    bool Wait(const qrv_req_base_t &req)
    {
        for (time_t deadline = time(nullptr) + 60; time(nullptr) < deadline;) {
            if (req.state == QRV_REQ_COMPLETED) {
                EXPECT_EQ(QRV_OK, req.error);
                return req.error == QRV_OK;
            }
            qrv_progress(context());
        }
        ADD_FAILURE() << "request not completed within the deadline";
        return false;
    }

    void Send(qrv_conn_h conn, std::string &bytes, qrv_tag_t tag)
    {
        qrv_send_req_t req{};

        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = bytes.data();
        req.base.data.buffer.length = bytes.size();
        req.opcode                  = QRV_REQ_OP_SEND;
        req.op.send.tag             = tag;
        ASSERT_EQ(QRV_OK, qrv_req_send(&req));
        Wait(req.base);
    }

    void Recv(std::string &bytes, qrv_tag_t tag)
    {
        qrv_recv_req_t req{};

        req.base.state              = QRV_REQ_NEW;
        req.base.mq                 = mq_;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = bytes.data();
        req.base.data.buffer.length = bytes.size();
        req.tag                     = tag;
        req.tag_mask                = ~0u;
        ASSERT_EQ(QRV_OK, qrv_req_recv(&req));
        Wait(req.base);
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
    PollContext context_;
    qrv_ep_h ep_ = nullptr;
    qrv_mq_h mq_ = nullptr;
    std::vector<qrv_conn_h> conns_;
};

struct Layout {
    const char *name;
    unsigned senders;
    bool slot_per_sender; /* else all senders connect to slot 0 */
};

void PrintTo(const Layout &layout, std::ostream *os) { *os << layout.name; }

class ProtoMultiPeer : public ::testing::TestWithParam<Layout> {};

TEST_P(ProtoMultiPeer, SendersIntoOneReceiverOverShm)
{
    const Layout layout = GetParam();
    /* Large messages are read in place by the receiver. */
    qrv_test::ScopedEnv env{{"QRV_MEM_ON_DEMAND_MAP", "y"}};
    TwoProcess peers(120);

    for (unsigned id = 0; id < layout.senders; ++id) {
        peers.start([id](PeerLink &link) {
            Side side(1);
            ASSERT_TRUE(side.ok());
            std::string receiver = link.exchange(side.Address(0));
            ASSERT_FALSE(receiver.empty());
            qrv_conn_h conn = side.Connect(0, receiver);
            ASSERT_NE(nullptr, conn);
            ASSERT_TRUE(side.WireUp());
            for (unsigned seq = 0; seq < kMessages; ++seq) {
                std::string bytes = Message(id, seq);
                side.Send(conn, bytes, TagOf(id, seq));
            }
            EXPECT_EQ("received", side.Exchange(link, "sent"));
        });
    }

    /* The endpoint goes before the join: the senders' endpoints disconnect
     * through it, which needs its progress. */
    {
        Side side(layout.slot_per_sender ? layout.senders : 1);
        ASSERT_TRUE(side.ok());
        for (unsigned id = 0; id < layout.senders; ++id) {
            unsigned slot = layout.slot_per_sender ? id : 0;
            std::string sender = peers.link(id).exchange(side.Address(slot));
            ASSERT_FALSE(sender.empty());
            ASSERT_NE(nullptr, side.Connect(slot, sender));
        }
        ASSERT_TRUE(side.WireUp());

        /* Sender by sender: the others' messages wait as unexpected ones. */
        for (unsigned id = 0; id < layout.senders; ++id) {
            for (unsigned seq = 0; seq < kMessages; ++seq) {
                std::string expected = Message(id, seq);
                std::string bytes(expected.size(), '\0');
                side.Recv(bytes, TagOf(id, seq));
                EXPECT_TRUE(bytes == expected) << "sender " << id << " message " << seq;
            }
        }
        for (unsigned id = 0; id < layout.senders; ++id) {
            EXPECT_EQ("sent", side.Exchange(peers.link(id), "received"));
        }
    }
    EXPECT_TRUE(peers.join());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProtoMultiPeer,
                         ::testing::Values(Layout{"TwoSendersSlotEach", 2, true},
                                           Layout{"ThreeSendersOneSlot", 3, false},
                                           Layout{"EightSendersSlotEach", 8, true}),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
