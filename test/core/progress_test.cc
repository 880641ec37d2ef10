/*
 * Tests the progress chain of a poll-mode context, the ready queue that a progress pass drains,
 * and qrv_wait. Callbacks append their letter and argument to a shared list. chain_of renders the
 * occupied slots as text so that slot order, arguments and reference counts can be compared
 * directly. ReadyQueue sets up a request whose message queue points at the fixture's context and
 * counts its completion callbacks. The final test runs the library's own progress thread, holds
 * the async block, and checks that a wait on an already finished request replays a missed timer in
 * the foreground without running a pass.
 */
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context_fixture.h"
#include "qrv/core/global_opts.h"
#include "qrv/util/time/timerq.h"
#include <qrv/api/qrv_wait.h>

namespace {

// Shared by all callbacks; each test that checks it must clear it first.
std::vector<std::string> calls;

void record(char name, void *arg)
{
    // Example: 'a' with argument 2 records "a2".
    calls.push_back(name + std::to_string((long)arg));
}
void cb_a(void *arg)
{
    record('a', arg);
}
void cb_b(void *arg)
{
    record('b', arg);
}
void cb_c(void *arg)
{
    record('c', arg);
}

void *arg(long n)
{
    return reinterpret_cast<void *>(n);
}

using ProgressChain = PollContext;

/* (function, argument, references) of every occupied slot, as text. */
std::vector<std::string> chain_of(const qrv_notifier_chain_t &chain)
{
    std::vector<std::string> out;
    // Occupied slots are contiguous from the start, so the first empty function ends the chain.
    // Any function other than cb_a or cb_b is shown as "c".
    for (const auto &e : chain.elems) {
        if (e.func == nullptr) {
            break;
        }
        std::string name = (e.func == cb_a) ? "a" : (e.func == cb_b) ? "b" : "c";
        out.push_back(name + std::to_string((long)e.arg) + "x" + std::to_string(e.refcount));
    }
    return out;
}

} // namespace

TEST_F(ProgressChain, RegisterCountsReferencesAndUnregisterTakesTheFirstEntryOfAFunction)
{
    using Chain = std::vector<std::string>;

    EXPECT_EQ(QRV_OK, qrv_progress_register(context_, cb_a, arg(1)));
    EXPECT_EQ(QRV_OK, qrv_progress_register(context_, cb_b, arg(1)));
    EXPECT_EQ(QRV_OK, qrv_progress_register(context_, cb_a, arg(1)));
    EXPECT_EQ(QRV_OK, qrv_progress_register(context_, cb_c, arg(1)));
    EXPECT_EQ(QRV_OK, qrv_progress_register(context_, cb_b, arg(2)));
    // Registering cb_a again with the same argument adds a reference to its slot ("a1x2"). cb_b
    // with a new argument takes a new slot.
    EXPECT_EQ((Chain{"a1x2", "b1x1", "c1x1", "b2x1"}), chain_of(context_->progress_chain));

    /* Two references: the entry stays. */
    EXPECT_EQ(QRV_OK, qrv_progress_unregister(context_, cb_a));
    EXPECT_EQ((Chain{"a1x1", "b1x1", "c1x1", "b2x1"}), chain_of(context_->progress_chain));

    /* Whatever the argument, the lower slot goes; the last slot fills it. */
    EXPECT_EQ(QRV_OK, qrv_progress_unregister(context_, cb_b));
    // The first slot holding cb_b, b1, is freed. b2 is moved from the last slot into the gap.
    EXPECT_EQ((Chain{"a1x1", "b2x1", "c1x1"}), chain_of(context_->progress_chain));

    EXPECT_EQ(QRV_OK, qrv_progress_unregister(context_, cb_a));
    // Freeing slot 0 moves the last entry, c1, into it, which is why the order changes.
    EXPECT_EQ((Chain{"c1x1", "b2x1"}), chain_of(context_->progress_chain));

    EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_progress_unregister(context_, cb_a));
    EXPECT_EQ((Chain{"c1x1", "b2x1"}), chain_of(context_->progress_chain));
}

TEST_F(ProgressChain, EachPassCallsEveryEntryOnceInSlotOrder)
{
    calls.clear();
    qrv_progress_register(context_, cb_b, arg(1));
    qrv_progress_register(context_, cb_a, arg(2));
    // The second registration only raises b1's reference count; a pass still calls each slot once.
    qrv_progress_register(context_, cb_b, arg(1));

    EXPECT_EQ(QRV_OK, qrv_progress(context_));
    EXPECT_EQ(QRV_OK, qrv_progress(context_));
    EXPECT_EQ((std::vector<std::string>{"b1", "a2", "b1", "a2"}), calls);
}

TEST_F(ProgressChain, SixteenEntriesFitAndTheSeventeenthIsFatal)
{
    for (long i = 0; i < QRV_NOTIFIER_CHAIN_MAX; ++i) {
        // Each argument is distinct, so every call takes a new slot until the chain is full.
        qrv_progress_register(context_, cb_a, arg(i));
    }
    EXPECT_EQ(unsigned(QRV_NOTIFIER_CHAIN_MAX), chain_length());
    EXPECT_DEATH(qrv_progress_register(context_, cb_a, arg(99)), "overflow in progress chain");
}

namespace {

qrv_h recursing_context;

void progress_again(void *)
{
    qrv_progress(recursing_context);
}

} // namespace

TEST_F(ProgressChain, ProgressFromInsideAProgressCallbackIsFatal)
{
    recursing_context = context_;
    qrv_progress_register(context_, progress_again, nullptr);
    // qrv_progress asserts that it is not already inside a pass.
    EXPECT_DEATH(qrv_progress(context_), "in_progress == 0.*called recursively");
}

namespace {

/* A request whose message queue names the fixture's context. */
struct TestReq {
    qrv_proto_mq_t mq;
    qrv_req_base_t req;
    // Counts completion callbacks; the request's context points back at this struct so the
    // callback can find it.
    int completions = 0;
    qrv_h context   = nullptr;
};

void count_completion(void *arg)
{
    auto *t = static_cast<TestReq *>(arg);
    // By the time the callback runs, the pass has already marked the request completed.
    EXPECT_EQ(QRV_REQ_COMPLETED, t->req.state);
    ++t->completions;
}

class ReadyQueue : public PollContext {
protected:
    void SetUp() override
    {
        PollContext::SetUp();
        memset(&t_.req, 0, sizeof(t_.req));
        t_.mq.context       = context_;
        t_.mq.ctxid         = 1;
        t_.context          = context_;
        t_.req.mq           = &t_.mq;
        t_.req.state        = QRV_REQ_INPROGRESS;
        t_.req.context      = &t_;
        t_.req.completed_cb = count_completion;
    }

    /* What the protocol layer does with a finished request whose callback
     * must not run at once. */
    void make_ready(qrv_req_base_t *req)
    {
        req->state = QRV_REQ_READY;
        // The request is linked through its private queue link, which is the link the pass drains.
        queue_push(&context_->ready_q, &qrv_req_priv(req)->queue);
    }

    TestReq t_;
};

int passes;
TestReq *finish_after;

/* Completes the request on the third pass of the chain. */
void finish_on_third_pass(void *)
{
    if (++passes == 3) {
        finish_after->req.state = QRV_REQ_COMPLETED;
    }
}

int between_passes;
void count_between(void *)
{
    ++between_passes;
}

} // namespace

TEST_F(ReadyQueue, PassMarksReadyRequestsCompletedAndRunsTheirCallbacks)
{
    make_ready(&t_.req);
    EXPECT_EQ(0, t_.completions);
    qrv_progress(context_);
    EXPECT_EQ(1, t_.completions);
    EXPECT_EQ(QRV_REQ_COMPLETED, t_.req.state);
    qrv_progress(context_);
    // The first pass dequeued the request, so the second pass does not call its callback again.
    EXPECT_EQ(1, t_.completions);
}

TEST_F(ReadyQueue, RequestOnTheReadyQueueThatIsNotReadyIsFatal)
{
    // The request is queued while still in progress, which the pass's assertion rejects.
    queue_push(&context_->ready_q, &qrv_req_priv(&t_.req)->queue);
    EXPECT_DEATH(qrv_progress(context_), "Assertion `req->state == QRV_REQ_READY' failed");
}

TEST_F(ReadyQueue, WaitRunsPassesUntilAWantedStateAndTheCallbackBetweenThem)
{
    passes         = 0;
    between_passes = 0;
    finish_after   = &t_;
    qrv_progress_register(context_, finish_on_third_pass, nullptr);

    // Fields, in order: the request, the state to wait for, a callback run between passes, and
    // that callback's argument.
    qrv_wait_t wait = {&t_.req, QRV_REQ_COMPLETED, count_between, nullptr};
    qrv_wait(&wait);
    EXPECT_EQ(3, passes);
    // The callback runs between passes, not after the last one, so three passes give two calls.
    EXPECT_EQ(2, between_passes);

    /* Already in the wanted state: no pass at all. */
    qrv_wait(&wait);
    EXPECT_EQ(3, passes);
    EXPECT_EQ(2, between_passes);
}

TEST_F(ReadyQueue, WaitForCompletionDeliversTheReadyCallback)
{
    make_ready(&t_.req);
    qrv_wait_t wait = {&t_.req, QRV_REQ_COMPLETED, nullptr, nullptr};
    qrv_wait(&wait);
    EXPECT_EQ(QRV_REQ_COMPLETED, t_.req.state);
    EXPECT_EQ(1, t_.completions);
}

namespace {

// Holds a timer callback; count_foreground gets back to this struct from the embedded cb.
struct CountingTimer {
    qrv_callback_t cb;
    qrv_h context;
    int foreground_calls = 0; /* written only under the context's block */
};

void count_foreground(qrv_callback_t *self)
{
    auto *t = qrv_container_of(self, CountingTimer, cb);
    // Calls made on the async thread are ignored, so only foreground replays are counted.
    if (!t->context->async.in_async) {
        ++t->foreground_calls;
    }
}

int chain_calls;
void count_chain(void *)
{
    ++chain_calls;
}

// Polls about every millisecond for roughly ten seconds, then checks one last time.
bool poll_until(const std::function<bool()> &pred)
{
    for (int i = 0; i < 10000; ++i) {
        if (pred()) {
            return true;
        }
        usleep(1000);
    }
    return pred();
}

} // namespace

TEST(Wait, RequestAlreadyDoneReplaysMissedEventsWithoutAPass)
{
    double saved_interval          = qrv_global_opts.async_interval;
    // A short async interval lets the progress thread tick, and so record a miss, soon after the
    // timer is added.
    qrv_global_opts.async_interval = 0.002;

    qrv_context_opts_t opts;
    memset(&opts, 0, sizeof(opts));
    opts.async_mode = QRV_ASYNC_MODE_THREAD;
    qrv_h context;
    ASSERT_EQ(QRV_OK, qrv_init(&opts, &context));

    CountingTimer timer;
    timer.cb.func = count_foreground;
    timer.context = context;
    chain_calls   = 0;
    qrv_progress_register(context, count_chain, nullptr);

    qrv_proto_mq_t mq = {context, 0};
    qrv_req_base_t req;
    memset(&req, 0, sizeof(req));
    req.mq    = &mq;
    req.state = QRV_REQ_COMPLETED;

    /* Held across the wait, so the progress thread can only record misses. */
    qrv_async_block(&context->async);
    ASSERT_EQ(QRV_OK, qrv_timer_add(&context->timerq, &timer.cb, 1));
    /* The timer's own miss, not just the miss count: a miss recorded before
     * the block whose timer a later tick then ran leaves the count changed
     * and the timer flag clear, and its replay runs no timer. */
    ASSERT_TRUE(poll_until([&] {
        // The flag is written by the progress thread, so it is read through an atomic acquire
        // load.
        return std::atomic_ref<int>(context->async.miss.timer).load(std::memory_order_acquire) != 0;
    }));

    qrv_wait_t wait = {&req, QRV_REQ_COMPLETED, nullptr, nullptr};
    qrv_wait(&wait);
    EXPECT_GE(timer.foreground_calls, 1);
    // The request is already complete, so the wait runs no pass. The timer still ran because the
    // missed events were replayed.
    EXPECT_EQ(0, chain_calls);

    // Teardown runs in reverse order of setup. The timer is removed while the block is still held,
    // and the global interval is restored last.
    qrv_timer_remove(&context->timerq, &timer.cb);
    qrv_async_unblock(&context->async);
    qrv_progress_unregister(context, count_chain);
    qrv_cleanup(context);
    qrv_global_opts.async_interval = saved_interval;
}
