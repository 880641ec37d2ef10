/*
 * One process's end of a test between two processes (common/two_process.h)
 * over one transport: an endpoint of QRV_TLS connected to the other
 * process's, a message queue, and a mapped target for the other's one-sided
 * requests, whose key and address travel with the endpoint's address. And
 * the transports that carry messages between processes, one row each.
 */
#ifndef TEST_PROTO_PROTO_PROCESS_END_H_
#define TEST_PROTO_PROTO_PROCESS_END_H_

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <ostream>
#include <string>

#include "common/mock_tl.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_conn.h"

namespace qrv_test {

struct Transport {
    const char *name;
    const char *tls;
    bool finds_dead_peer; /* its own check finds a killed peer */
};

/* Shared memory looks at the peer's process; UD learns of a killed peer only
 * from its silence, for its TIMEOUT; RC and DC from the adapter, which gives
 * up on an unanswered request after its retries (all shortened by the tests). */
inline const Transport kTransports[] = {
    {"Shm", "shm", true},
    {"Ud", "ud", true},
    {"Rc", "rc", true},
    {"Dc", "dc", true},
};

inline void PrintTo(const Transport &tl, std::ostream *os)
{
    *os << tl.name;
}

/* One process's end: an endpoint of one transport connected to the other
 * process's, and a mapped target for the other's one-sided requests. */
class End {
public:
    /* Every wait, for a loaded machine. */
    static constexpr double kWaitSec    = 120;
    static constexpr size_t kTargetSize = 4096;
    static constexpr qrv_tag_t kTag     = 77;

    /* Connected, and established unless wire_up is false: then the first
     * request starts the handshake. */
    End(PeerLink &link, const char *tls, bool wire_up = true) : link_(link)
    {
        qrv_test::ScopedEnv env{{"QRV_TLS", tls}};
        qrv_ep_opts_t *opts;
        char address[512];
        size_t length = sizeof(address);

        context_ = std::make_unique<PollContext>();
        /* Options that could not be read are no options to create with. */
        if (qrv_config_read_ep_opts(&opts) != QRV_OK) {
            ADD_FAILURE() << "the endpoint options could not be read";
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_create(context(), opts, &ep_));
        qrv_config_free_ep_opts(opts);
        if (ep_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_mq_create(context(), 3, &mq_));
        EXPECT_EQ(QRV_OK, qrv_mem_map(context(), &target_, &length_, 0, nullptr, 0));
        EXPECT_EQ(QRV_OK, qrv_mem_get_key(context(), target_, &key_));

        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        std::string mine(address, length);
        mine.append((const char *)&key_, sizeof(key_));
        uint64_t target = (uintptr_t)target_;
        mine.append((const char *)&target, sizeof(target));
        std::string theirs = link_.exchange(mine);
        /* The peer's address may be longer or shorter than ours: its key
         * and target are the record's last bytes. */
        if (theirs.size() <= sizeof(key_) + sizeof(target)) {
            ADD_FAILURE() << "short address record";
            return;
        }
        const size_t theirs_length = theirs.size() - sizeof(key_) - sizeof(target);
        memcpy(&peer_key_, theirs.data() + theirs_length, sizeof(peer_key_));
        memcpy(&peer_target_, theirs.data() + theirs_length + sizeof(peer_key_),
               sizeof(peer_target_));
        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, theirs.data(), &conn_));
        if (wire_up) {
            EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
            for (time_t deadline = time(nullptr) + 60; !ready() && (time(nullptr) < deadline);) {
                qrv_progress(context());
            }
        }
        exchange("connected");
    }

    ~End() { destroy(); }

    /* The teardown returns whatever the peer does. The endpoint goes
     * first: sends still held name the message queue. */
    void destroy()
    {
        destroy_endpoint();
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
            mq_ = nullptr;
        }
        if (target_ != nullptr) {
            qrv_mem_unmap(context(), target_, length_, 0);
            target_ = nullptr;
        }
        context_.reset();
    }

    /* The endpoint alone: the context, and what the test mapped in it,
     * stay for its checks. */
    void destroy_endpoint()
    {
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
            ep_ = nullptr;
        }
    }

    void disconnect()
    {
        EXPECT_EQ(QRV_OK, qrv_ep_disconnect(conn_));
        conn_ = nullptr;
    }

    bool ready() const { return (conn_ != nullptr) && MockFabric::established(conn_); }
    qrv_h context() { return context_->get(); }

    std::string exchange(const std::string &mine)
    {
        std::string theirs;

        EXPECT_TRUE(link_.send(mine));
        EXPECT_TRUE(link_.recv(&theirs, [this] { progress(); }));
        return theirs;
    }

    void progress()
    {
        if (context_ != nullptr) {
            qrv_progress(context());
        }
    }

    /* Progressing until the request is completed; false past the deadline. */
    bool wait(const qrv_req_base_t &req)
    {
        for (time_t deadline = time(nullptr) + (time_t)kWaitSec; time(nullptr) < deadline;) {
            if (req.state == QRV_REQ_COMPLETED) {
                return true;
            }
            qrv_progress(context());
        }
        return false;
    }

    /* One-sided requests reach the peer's target at offset (past its end:
     * a request the peer's memory refuses). */
    void post_send(qrv_send_req_t *req, qrv_req_opcode_t opcode, std::string &bytes,
                   uint64_t offset = 0)
    {
        post_send(req, opcode, bytes.data(), bytes.size(), offset);
    }

    void post_send(qrv_send_req_t *req, qrv_req_opcode_t opcode, void *data, size_t length,
                   uint64_t offset = 0)
    {
        req->base.state              = QRV_REQ_NEW;
        req->base.mq                 = mq_;
        req->base.conn               = conn_;
        req->base.data_type          = QRV_REQ_DATA_BUFFER;
        req->base.data.buffer.ptr    = data;
        req->base.data.buffer.length = length;
        req->opcode                  = opcode;
        switch (opcode) {
        case QRV_REQ_OP_GET:
        case QRV_REQ_OP_PUT:
        case QRV_REQ_OP_PUT_SYNC:
            req->op.mem.remote_vaddr = peer_target_ + offset;
            req->op.mem.remote_mkey  = &peer_key_;
            break;
        case QRV_REQ_OP_ATOMIC_FADD:
            req->op.atomic.remote_vaddr = peer_target_;
            req->op.atomic.remote_mkey  = &peer_key_;
            req->op.atomic.order        = 3;
            req->op.atomic.value        = 1;
            break;
        default:
            req->op.send.tag = kTag;
            break;
        }
        ASSERT_EQ(QRV_OK, qrv_req_send(req));
    }

    void post_recv(qrv_recv_req_t *req, std::string &bytes)
    {
        req->base.state              = QRV_REQ_NEW;
        req->base.mq                 = mq_;
        req->base.conn               = conn_;
        req->base.data_type          = QRV_REQ_DATA_BUFFER;
        req->base.data.buffer.ptr    = bytes.data();
        req->base.data.buffer.length = bytes.size();
        req->tag                     = kTag;
        req->tag_mask                = ~0u;
        ASSERT_EQ(QRV_OK, qrv_req_recv(req));
    }

    qrv_conn_h conn() const { return conn_; }

private:
    PeerLink &link_;
    std::unique_ptr<PollContext> context_;
    qrv_ep_h ep_     = nullptr;
    qrv_conn_h conn_ = nullptr;
    qrv_mq_h mq_     = nullptr;
    void *target_    = nullptr;
    size_t length_   = kTargetSize;
    qrv_mem_key_t key_{}, peer_key_{};
    uint64_t peer_target_ = 0;
};

} // namespace qrv_test

#endif
