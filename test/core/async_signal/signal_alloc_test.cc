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
#include "common/msg_two_process.h"
#include "common/two_process.h"
#include "qrv/core/global_opts.h"
#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>

using qrv_test::PeerLink;
using qrv_test::TwoProcess;

namespace {

constexpr double kDeadlineSec = 120;
constexpr int kMessages       = 24;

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
    double end           = now_sec() + 0.001;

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

/* The shortest tick, so that as many signals come as the engine allows;
 * the library's handler wrapped as soon as the context has installed it. */
qrv_test::MsgEndSetup SignalSetup()
{
    qrv_test::MsgEndSetup setup;

    qrv_global_opts.async_interval = 0.002;
    setup.async_mode               = QRV_ASYNC_MODE_SIGNAL;
    setup.on_context               = [](qrv_h) {
        qrv_test::alloc_hook_wrap_handler((int)qrv_global_opts.async_signo);
    };
    /* The handshake runs over the out-of-band transport while ticks come. */
    setup.wire_up = false;
    return setup;
}

/* One process's end: a signal-mode context, a UD endpoint connected to the
 * peer's, a message queue (common/msg_two_process.h). */
class SignalEnd {
public:
    explicit SignalEnd(PeerLink &link)
        : link_(link), end_(link, false, {{"QRV_TLS", "ud"}}, SignalSetup())
    {
        context_ = end_.context();
        conn_    = end_.conn();
        mq_      = end_.mq();
    }

    bool ok() const { return end_.opened(); }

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
    qrv_test::MsgEnd end_;
    qrv_h context_;
    qrv_conn_h conn_;
    qrv_mq_h mq_;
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
