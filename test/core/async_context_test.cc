/* The context's timer queue and descriptors are served by the engine of its
 * async mode, from the context's creation to its clean-up. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/two_process.h"
#include "qrv/core/qrv.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/timerq.h"

namespace {

struct ctx_timer {
    qrv_callback_t cb;
    qrv_h context;
    std::atomic<int> calls{0};
    std::atomic<int> in_async{0};
};

void ctx_timer_cb(qrv_callback_t *self)
{
    ctx_timer *t = qrv_container_of(self, ctx_timer, cb);

    t->in_async += t->context->async.in_async;
    ++t->calls;
}

template <typename Pred> bool wait_until(Pred pred, double seconds = 60.0)
{
    struct timespec pause = {0, 1000 * 1000};

    for (int i = 0; (i < (int)(seconds * 1000)) && !pred(); ++i) {
        nanosleep(&pause, nullptr); /* a signal may cut it short */
    }
    return pred();
}

void sleep_until(const std::atomic<int> &calls, int wanted, double seconds)
{
    wait_until([&] { return calls >= wanted; }, seconds);
}

/* A pipe whose read end has a handler that drains it (in signal mode it
 * runs inside the signal handler: only async-signal-safe calls). */
struct drained_pipe {
    int fds[2] = {-1, -1};
    std::atomic<int> bytes{0};

    drained_pipe() { EXPECT_EQ(0, pipe2(fds, O_NONBLOCK)); }
    ~drained_pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }

    static void handler(void *arg)
    {
        drained_pipe *p = (drained_pipe *)arg;
        char buf[64];
        ssize_t n;

        while ((n = read(p->fds[0], buf, sizeof(buf))) > 0) {
            p->bytes += (int)n;
        }
    }
};

class async_context_test : public testing::TestWithParam<qrv_async_mode_t> {
protected:
    void SetUp() override
    {
        saved_interval                 = qrv_global_opts.async_interval;
        qrv_global_opts.async_interval = 0.005;
        memset(&opts, 0, sizeof(opts));
        opts.async_mode = GetParam();
        ASSERT_EQ(qrv_init(&opts, &context), QRV_OK);

        timer.cb.func = ctx_timer_cb;
        timer.context = context;
        qrv_async_block(&context->async);
        ASSERT_EQ(qrv_timer_add(&context->timerq, &timer.cb, qrv_time_from_sec(0.005)), QRV_OK);
        qrv_async_unblock(&context->async);
    }

    void TearDown() override
    {
        /* qrv_init failed: its assertion has already said why */
        if (context == nullptr) {
            return;
        }
        qrv_async_block(&context->async);
        qrv_timer_remove(&context->timerq, &timer.cb);
        qrv_async_unblock(&context->async);
        qrv_cleanup(context);
        qrv_global_opts.async_interval = saved_interval;
    }

    qrv_context_opts_t opts;
    qrv_h context = nullptr;
    ctx_timer timer;
    double saved_interval;
};

TEST_P(async_context_test, timer_queue_is_swept)
{
    if (GetParam() == QRV_ASYNC_MODE_POLL) {
        sleep_until(timer.calls, 1, 0.05);
        /* Nothing in the background: only progress sweeps. */
        EXPECT_EQ(timer.calls, 0);
        EXPECT_EQ(qrv_progress(context), QRV_OK);
        EXPECT_EQ(timer.calls, 1);
        EXPECT_EQ(timer.in_async, 0);
    } else if (GetParam() == QRV_ASYNC_MODE_SIGNAL) {
        /* The tick may have interrupted the allocator: the handler leaves
         * the sweep to the next progress pass, which runs it outside. */
        ASSERT_TRUE(wait_until([&] { return qrv_async_is_missed(&context->async); }));
        EXPECT_EQ(timer.calls, 0);
        EXPECT_EQ(qrv_progress(context), QRV_OK);
        EXPECT_EQ(timer.calls, 1);
        EXPECT_EQ(timer.in_async, 0);
    } else {
        /* Generous: a loaded machine may serve the background late. */
        sleep_until(timer.calls, 3, 60.0);
        EXPECT_GE(timer.calls, 3);
        /* Both counters read with the background held off, so that no call
         * falls between the two reads. */
        qrv_async_block(&context->async);
        EXPECT_EQ(timer.in_async, timer.calls);
        qrv_async_unblock(&context->async);
    }
}

/* A forked child holds a copy of the context: its clean-up there must leave
 * the parent's descriptors registered (the epoll set, and the descriptors'
 * flags and owners, are shared across fork), and must not wait for a
 * progress thread that the child does not have. */
TEST_P(async_context_test, ForkedChildCleanupLeavesTheParentServed)
{
    if (GetParam() == QRV_ASYNC_MODE_POLL) {
        GTEST_SKIP() << "nothing runs in the background";
    }
    drained_pipe p;
    qrv_async_block(&context->async);
    ASSERT_EQ(QRV_OK, qrv_async_set_fd_handler(&context->async, p.fds[0], EPOLLIN,
                                               drained_pipe::handler, &p));
    qrv_async_unblock(&context->async);

    /* Fork once the engine is at work: a thread caught allocating at the
     * fork leaves the allocator locked in the child. (In signal mode a tick
     * is recorded for the next progress pass.) */
    ASSERT_TRUE(
        wait_until([&] { return (timer.calls > 0) || qrv_async_is_missed(&context->async); }));
    qrv_test::TwoProcess child;
    child.start([&](qrv_test::PeerLink &) { qrv_cleanup(context); });
    EXPECT_TRUE(child.join()) << "the child's clean-up failed or hung";

    EXPECT_EQ(1, write(p.fds[1], "x", 1));
    EXPECT_TRUE(wait_until([&] { return p.bytes == 1; }));

    qrv_async_block(&context->async);
    qrv_async_remove_fd_handler(&context->async, p.fds[0]);
    qrv_async_unblock(&context->async);
}

INSTANTIATE_TEST_SUITE_P(modes, async_context_test,
                         testing::Values(QRV_ASYNC_MODE_THREAD, QRV_ASYNC_MODE_SIGNAL,
                                         QRV_ASYNC_MODE_POLL),
                         [](const auto &info) {
                             switch (info.param) {
                             case QRV_ASYNC_MODE_THREAD:
                                 return "thread";
                             case QRV_ASYNC_MODE_SIGNAL:
                                 return "signal";
                             default:
                                 return "poll";
                             }
                         });

#if QRV_ENABLE_FAULT_INJECTION

/* Probes qrv_init just before its last set-up step: by then the engine runs
 * and the context is not whole yet. */
struct init_probe {
    qrv_async_mode_t mode;
    ctx_timer timer;
    bool probed       = false;
    bool timer_missed = false;
};

init_probe *probe;

qrv_error_t probe_step(const char *step, int undo)
{
    if (undo || (strcmp(step, "mem") != 0)) {
        return QRV_OK;
    }

    /* The context being created is the newest of its mode. */
    list_link_t *list = (probe->mode == QRV_ASYNC_MODE_THREAD)
                            ? &qrv_async_global_context.thread.async_list
                            : &qrv_async_global_context.signal.async_list;
    qrv_h context     = (qrv_h)list_tail_elem(list, qrv_async_context_t, list);

    probe->timer.cb.func = ctx_timer_cb;
    probe->timer.context = context;
    qrv_async_block(&context->async);
    EXPECT_EQ(QRV_OK, qrv_timer_add(&context->timerq, &probe->timer.cb, qrv_time_from_sec(0.001)));
    qrv_async_unblock(&context->async);

    /* The engine's next tick either runs the context timer, which sweeps
     * the queue, or finds the context blocked and records the tick. */
    EXPECT_TRUE(wait_until([&] {
        return (probe->timer.calls > 0) ||
               std::atomic_ref<int>(context->async.miss.timer).load() != 0;
    }));
    probe->timer_missed = std::atomic_ref<int>(context->async.miss.timer).load() != 0;

    qrv_async_block(&context->async);
    qrv_timer_remove(&context->timerq, &probe->timer.cb);
    qrv_async_unblock(&context->async);
    probe->probed = true;
    return QRV_OK;
}

TEST(AsyncContextInit, EngineWaitsUntilTheContextIsWhole)
{
    double saved_interval          = qrv_global_opts.async_interval;
    qrv_global_opts.async_interval = 0.005;

    for (qrv_async_mode_t mode : {QRV_ASYNC_MODE_THREAD, QRV_ASYNC_MODE_SIGNAL}) {
        SCOPED_TRACE(mode);
        init_probe p;
        qrv_context_opts_t opts;
        qrv_h context = nullptr;

        p.mode                 = mode;
        probe                  = &p;
        qrv_context_fault_hook = probe_step;
        memset(&opts, 0, sizeof(opts));
        opts.async_mode        = mode;
        qrv_error_t status     = qrv_init(&opts, &context);
        qrv_context_fault_hook = nullptr;
        probe                  = nullptr;

        ASSERT_EQ(QRV_OK, status);
        EXPECT_TRUE(p.probed);
        EXPECT_EQ(0, p.timer.calls);
        EXPECT_TRUE(p.timer_missed);
        qrv_cleanup(context);
    }
    qrv_global_opts.async_interval = saved_interval;
}

#endif /* QRV_ENABLE_FAULT_INJECTION */

} // namespace
