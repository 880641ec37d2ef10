/*
 * Nothing that runs inside the signal handler of a signal-mode context
 * allocates: the signal may interrupt the application inside the
 * allocator, whose lock the handler would then wait for without end. Two
 * processes in signal mode connect over UD (the out-of-band handshake
 * first) and exchange eager, synchronous and rendezvous messages while each
 * spends most of its time allocating and freeing outside the library, with
 * a signal tick every 2 ms; this program's allocator entry points count
 * every call made while the library's handler runs (alloc_hook.h).
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>
#include "qrv/core/global_opts.h"

using qrv_test::PeerLink;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 120;
constexpr int kMessages       = 24;
constexpr qrv_ctxid_t kCtxId  = 7;

double now_sec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

/* The application's own work: a millisecond of allocations and frees, so
 * that many ticks land inside the allocator. */
void compute()
{
    static unsigned seed = 1;
    double end = now_sec() + 0.001;

    while (now_sec() < end) {
        size_t size = 16 + (size_t)(rand_r(&seed) % 4096);
        auto *p     = static_cast<char *>(malloc(size));
        ASSERT_NE(nullptr, p);
        memset(p, 1, size);
        free(p);
    }
}

size_t message_size(int i)
{
    /* eager, a few packets, and rendezvous */
    const size_t sizes[] = {8, 1000, 9000, 300000};
    return sizes[(size_t)i % 4];
}

/* One process's end: a signal-mode context, a UD endpoint connected to the
 * peer's, a message queue. */
class SignalEnd {
public:
    explicit SignalEnd(PeerLink &link) : link_(link)
    {
        qrv_test::ScopedEnv env{{"QRV_TLS", "ud"}};
        qrv_context_opts_t *copts;
        qrv_ep_opts_t *eopts;
        char address[512];
        size_t length = sizeof(address);

        /* The shortest tick: as many signals as the engine allows. */
        qrv_global_opts.async_interval = 0.002;
        EXPECT_EQ(QRV_OK, qrv_config_read_context_opts(&copts));
        copts->async_mode = QRV_ASYNC_MODE_SIGNAL;
        EXPECT_EQ(QRV_OK, qrv_init(copts, &context_));
        qrv_config_free_context_opts(copts);
        if (context_ == nullptr) {
            return;
        }
        qrv_test::alloc_hook_wrap_handler((int)qrv_global_opts.async_signo);

        EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&eopts));
        EXPECT_EQ(QRV_OK, qrv_ep_create(context_, eopts, &ep_));
        qrv_config_free_ep_opts(eopts);
        if (ep_ == nullptr) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
        std::string theirs = link_.exchange(std::string(address, length));
        if (theirs.empty()) {
            return;
        }
        EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, theirs.data(), &conn_));
        EXPECT_EQ(QRV_OK, qrv_mq_create(context_, kCtxId, &mq_));
    }

    ~SignalEnd()
    {
        if (mq_ != nullptr) {
            qrv_mq_destroy(mq_);
        }
        if (ep_ != nullptr) {
            qrv_ep_destroy(ep_);
        }
        if (context_ != nullptr) {
            qrv_cleanup(context_);
        }
    }

    bool ok() const { return mq_ != nullptr; }

    /* Computes and progresses in turn until done() holds; false at the
     * deadline. */
    template <typename F> bool run_until(F done)
    {
        double end = now_sec() + kDeadlineSec;
        while (!done()) {
            if (now_sec() > end) {
                return false;
            }
            compute();
            qrv_progress(context_);
        }
        return true;
    }

    /* Both ends reach this point; each keeps answering meanwhile. */
    void meet(const std::string &what)
    {
        std::string message;
        link_.send(what);
        EXPECT_TRUE(link_.recv(&message, [this] {
            compute();
            qrv_progress(context_);
        }));
        EXPECT_EQ(what, message);
    }

    void send_all()
    {
        std::vector<qrv_send_req_t> reqs(kMessages);
        std::vector<std::string> data(kMessages);

        for (int i = 0; i < kMessages; ++i) {
            data[(size_t)i].assign(message_size(i), (char)('a' + i));
            qrv_send_req_t &r = reqs[(size_t)i];
            memset(&r, 0, sizeof(r));
            r.base.state              = QRV_REQ_NEW;
            r.base.mq                 = mq_;
            r.base.conn               = conn_;
            r.base.data_type          = QRV_REQ_DATA_BUFFER;
            r.base.data.buffer.ptr    = data[(size_t)i].data();
            r.base.data.buffer.length = data[(size_t)i].size();
            r.opcode                  = (i % 3 == 1) ? QRV_REQ_OP_SEND_SYNC : QRV_REQ_OP_SEND;
            r.op.send.tag             = (qrv_tag_t)i;
            ASSERT_EQ(QRV_OK, qrv_req_send(&r)) << "message " << i;
            compute();
        }
        EXPECT_TRUE(run_until([&] {
            for (const auto &r : reqs) {
                if (r.base.state != QRV_REQ_COMPLETED) {
                    return false;
                }
            }
            return true;
        })) << "sends did not complete";
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(QRV_OK, reqs[(size_t)i].base.error) << "message " << i;
        }
    }

    void receive_all()
    {
        std::vector<qrv_recv_req_t> reqs(kMessages);
        std::vector<std::string> data(kMessages);

        for (int i = 0; i < kMessages; ++i) {
            data[(size_t)i].assign(message_size(i), '\0');
            qrv_recv_req_t &r = reqs[(size_t)i];
            memset(&r, 0, sizeof(r));
            r.base.state              = QRV_REQ_NEW;
            r.base.mq                 = mq_;
            r.base.data_type          = QRV_REQ_DATA_BUFFER;
            r.base.data.buffer.ptr    = data[(size_t)i].data();
            r.base.data.buffer.length = data[(size_t)i].size();
            r.tag                     = (qrv_tag_t)i;
            r.tag_mask                = ~(qrv_tag_t)0;
            ASSERT_EQ(QRV_OK, qrv_req_recv(&r)) << "message " << i;
        }
        EXPECT_TRUE(run_until([&] {
            for (const auto &r : reqs) {
                if (r.base.state != QRV_REQ_COMPLETED) {
                    return false;
                }
            }
            return true;
        })) << "receives did not complete";
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(QRV_OK, reqs[(size_t)i].base.error) << "message " << i;
            EXPECT_EQ(std::string(message_size(i), (char)('a' + i)), data[(size_t)i])
                    << "message " << i;
        }
    }

private:
    PeerLink &link_;
    qrv_h context_    = nullptr;
    qrv_ep_h ep_      = nullptr;
    qrv_conn_h conn_  = nullptr;
    qrv_mq_h mq_      = nullptr;
};

/* Both ends send and receive; at the end each has run its signal handler
 * many times and allocated nothing inside it. */
void exchange_both_ways(PeerLink &link, bool first)
{
    {
        SignalEnd end(link);
        ASSERT_TRUE(end.ok());
        if (first) {
            end.send_all();
            end.receive_all();
        } else {
            end.receive_all();
            end.send_all();
        }
        end.meet("done");
    }
    EXPECT_LT(0u, qrv_test::alloc_hook_handler_runs()) << "no signal reached the handler";
    EXPECT_EQ(0u, qrv_test::alloc_hook_calls_in_handler())
            << "allocator calls inside the signal handler";
}

TEST(SignalMode, HandlerAllocatesNothingOverUdAndOutOfBand)
{
    TwoProcess peers(kDeadlineSec * 3);

    peers.start([](PeerLink &link) { exchange_both_ways(link, false); });
    exchange_both_ways(peers.link(), true);
    EXPECT_TRUE(peers.join());
}

} // namespace
