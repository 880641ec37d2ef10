/*
 * One process's side of a test between processes over the fabric
 * transports: a poll-mode context (or one it is given), an endpoint on the
 * transports of QRV_TLS with a message queue of context id 3, connections,
 * posts, waits with deadlines, and exchanges over the peer link that keep
 * the context progressing. Message(id, seq) is the deterministic payload of
 * sender id's message seq, TagOf its tag.
 */
#ifndef TEST_PROTO_PEER_SIDE_H_
#define TEST_PROTO_PEER_SIDE_H_

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/mock_tl.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"

namespace qrv_test {

/* The sizes cycle through the first kinds of 8 B, 100 B, 2000 B, 9000 B,
 * 70000 B and 300000 B: eager, fragmented and rendezvous messages. */
inline std::string Message(unsigned id, unsigned seq, unsigned kinds = 6)
{
    static const size_t sizes[] = {8, 100, 2000, 9000, 70000, 300000};
    uint32_t h                  = (id + 1) * 2654435761u ^ (seq * 40503u);
    std::string bytes(sizes[seq % qrv_min(kinds, (unsigned)(sizeof(sizes) / sizeof(sizes[0])))],
                      '\0');

    for (char &c : bytes) {
        h = h * 1103515245u + 12345u;
        c = (char)(h >> 16);
    }
    return bytes;
}

inline qrv_tag_t TagOf(unsigned id, unsigned seq)
{
    return ((qrv_tag_t)id << 16) | seq;
}

/* One process's side: an endpoint on the transports of QRV_TLS. */
class Side {
public:
    explicit Side(qrv_async_mode_t mode = QRV_ASYNC_MODE_POLL)
        : own_(std::make_unique<PollContext>(mode)), context_(own_->get())
    {
        Open();
    }

    /* An endpoint on a context that outlives it. */
    explicit Side(qrv_h context) : context_(context) { Open(); }

    void Open()
    {
        qrv_ep_opts_t *opts;

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context(), opts, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ != nullptr) {
            EXPECT_EQ(QRV_OK, qrv_mq_create(context(), 3, &mq_));
        }
    }

    ~Side() { Close(); }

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

    std::string Address()
    {
        char address[512];
        size_t length = sizeof(address);

        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        return std::string(address, length);
    }

    qrv_conn_h Connect(const std::string &address)
    {
        qrv_conn_h conn = nullptr;

        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, address.data(), &conn));
        if (conn != nullptr) {
            conns_.push_back(conn);
        }
        return conn;
    }

    bool WireUp()
    {
        EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
        for (time_t deadline = time(nullptr) + 60; time(nullptr) < deadline;) {
            bool all = true;
            for (qrv_conn_h conn : conns_) {
                all = all && MockFabric::established(conn);
            }
            if (all) {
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

    /* With sleep, this thread never progresses: the library's own thread
     * must. */
    bool Wait(const qrv_req_base_t &req, bool sleep = false)
    {
        for (time_t deadline = time(nullptr) + 120; time(nullptr) < deadline;) {
            if (req.state == QRV_REQ_COMPLETED) {
                return true;
            }
            if (sleep) {
                usleep(1000);
            } else {
                qrv_progress(context());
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
    std::unique_ptr<PollContext> own_;
    qrv_h context_;
    qrv_ep_h ep_ = nullptr;
    qrv_mq_h mq_ = nullptr;
    std::vector<qrv_conn_h> conns_;
};

} // namespace qrv_test

#endif
