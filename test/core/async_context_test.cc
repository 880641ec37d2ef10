/* The context's timer queue is served by the engine of its async mode. */
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>

#include "qrv/core/qrv.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/timerq.h"

namespace {

struct ctx_timer {
    qrv_callback_t   cb;
    qrv_h            context;
    std::atomic<int> calls{0};
    std::atomic<int> in_async{0};
};

void ctx_timer_cb(qrv_callback_t *self)
{
    ctx_timer *t = qrv_container_of(self, ctx_timer, cb);

    t->in_async += t->context->async.in_async;
    ++t->calls;
}

void sleep_until(const std::atomic<int> &calls, int wanted, double seconds)
{
    struct timespec pause = {0, 1000 * 1000};

    for (int i = 0; (i < (int)(seconds * 1000)) && (calls < wanted); ++i) {
        nanosleep(&pause, nullptr);
    }
}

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
    qrv_h              context = nullptr;
    ctx_timer          timer;
    double             saved_interval;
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

INSTANTIATE_TEST_SUITE_P(modes, async_context_test,
                         testing::Values(QRV_ASYNC_MODE_THREAD, QRV_ASYNC_MODE_SIGNAL,
                                         QRV_ASYNC_MODE_POLL),
                         [](const auto &info) {
                             switch (info.param) {
                             case QRV_ASYNC_MODE_THREAD: return "thread";
                             case QRV_ASYNC_MODE_SIGNAL: return "signal";
                             default:                    return "poll";
                             }
                         });

} // namespace
