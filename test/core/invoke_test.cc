/*
 * Tests __qrv_invoke, which queues a call with up to eight word arguments so that qrv_progress
 * runs it later through a dispatcher entry in the progress chain. Callbacks append to a global log
 * so each test can check the order of calls within and across passes. The dispatcher is expected
 * to leave the chain once nothing is queued. The fixture publishes its context in a global because
 * the callbacks receive no context argument.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context_fixture.h"

namespace {

std::vector<std::string> log_;
qrv_h ctx;

// The digits are joined without separators, so "12300000" means arguments 1, 2 and 3 followed by
// zeros. This is only readable for single-digit values.
std::string args_text(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                      unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7)
{
    std::string s;
    for (unsigned long a : {a0, a1, a2, a3, a4, a5, a6, a7}) {
        s += std::to_string(a);
    }
    return s;
}

void record(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
            unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7)
{
    log_.push_back("call " + args_text(a0, a1, a2, a3, a4, a5, a6, a7));
}

/* Queues one more call from inside a deferred call. */
void record_and_queue(unsigned long a0, unsigned long, unsigned long, unsigned long, unsigned long,
                      unsigned long, unsigned long, unsigned long)
{
    log_.push_back("outer " + std::to_string(a0));
    // This call is queued while the dispatcher is running. The test expects it to run after this
    // function returns, within the same loop.
    __qrv_invoke(ctx, record, 1, 9UL);
    log_.push_back("outer returned");
}

void pass_marker(void *)
{
    log_.push_back("pass");
}

/* A progress callback that queues a call on its first run. */
void queue_once(void *)
{
    // The static flag makes only the first run queue a call, and it stays set for the rest of the
    // process.
    static bool done;
    log_.push_back("queue_once");
    if (!done) {
        done = true;
        __qrv_invoke(ctx, record, 2, 1UL, 2UL);
        log_.push_back("queued");
    }
}

class Invoke : public PollContext {
protected:
    void SetUp() override
    {
        PollContext::SetUp();
        ctx = context_;
        log_.clear();
    }

    bool dispatcher_in_chain() const
    {
        for (unsigned i = 0; i < chain_length(); ++i) {
            // Scans the progress chain for the dispatcher, which should be gone once the queue has
            // emptied.
            if (slot(i).func == qrv_invoke_dispatcher) {
                return true;
            }
        }
        return false;
    }
};

using Log = std::vector<std::string>;

} // namespace

TEST_F(Invoke, CallsRunFromProgressInQueueOrderWithUnusedWordsZero)
{
    __qrv_invoke(context_, record, 0);
    __qrv_invoke(context_, record, 3, 1UL, 2UL, 3UL);
    __qrv_invoke(context_, record, 8, 1UL, 2UL, 3UL, 4UL, 5UL, 6UL, 7UL, 8UL);

    /* Nothing runs inside the caller; one chain entry holds three references. */
    EXPECT_TRUE(log_.empty());
    ASSERT_EQ(1u, chain_length());
    // The three queued calls share one chain entry, which holds one reference for each call.
    EXPECT_EQ(3u, slot(0).refcount);

    qrv_progress(context_);
    EXPECT_EQ((Log{"call 00000000", "call 12300000", "call 12345678"}), log_);
    EXPECT_FALSE(dispatcher_in_chain());

    // The second pass runs nothing, since the first pass removed the dispatcher.
    qrv_progress(context_);
    EXPECT_EQ(3u, log_.size());
}

TEST_F(Invoke, CallQueuedByADeferredCallRunsInTheSameLoop)
{
    __qrv_invoke(context_, record_and_queue, 1, 7UL);
    qrv_progress(context_);
    EXPECT_EQ((Log{"outer 7", "outer returned", "call 90000000"}), log_);
    EXPECT_FALSE(dispatcher_in_chain());
}

TEST_F(Invoke, CallQueuedByAProgressCallbackRunsLaterInTheSamePass)
{
    qrv_progress_register(context_, queue_once, nullptr);
    qrv_progress_register(context_, pass_marker, nullptr);

    qrv_progress(context_);
    EXPECT_EQ((Log{"queue_once", "queued", "pass", "call 12000000"}), log_);
    EXPECT_FALSE(dispatcher_in_chain());
}

namespace {

struct ReadyReq {
    qrv_proto_mq_t mq;
    qrv_req_base_t req;
};

void queue_from_completion(void *)
{
    log_.push_back("completion");
    __qrv_invoke(ctx, record, 1, 5UL);
}

} // namespace

TEST_F(Invoke, CallQueuedAfterTheChainRanWaitsForTheNextPass)
{
    /* Completion callbacks run after the progress chain of the pass. */
    ReadyReq r;
    // The zeroed request sits on ready_q, so the pass runs its completed_cb only after the
    // progress chain.
    memset(&r, 0, sizeof(r));
    r.mq.context       = context_;
    r.req.mq           = &r.mq;
    r.req.state        = QRV_REQ_READY;
    r.req.completed_cb = queue_from_completion;
    queue_push(&context_->ready_q, &qrv_req_priv(&r.req)->queue);
    qrv_progress_register(context_, pass_marker, nullptr);

    qrv_progress(context_);
    EXPECT_EQ((Log{"pass", "completion"}), log_);
    // The call queued from the completion came after the chain ran, so the dispatcher stays
    // registered for the next pass.
    EXPECT_TRUE(dispatcher_in_chain());

    qrv_progress(context_);
    EXPECT_EQ((Log{"pass", "completion", "pass", "call 50000000"}), log_);
    EXPECT_FALSE(dispatcher_in_chain());
}

#if QRV_ENABLE_FAULT_INJECTION
namespace {

qrv_error_t fail_closure(const char *step, int undo)
{
    // Only the allocation of the closure fails. Undos and every other step succeed.
    return (!undo && (strcmp(step, "invoke closure") == 0)) ? QRV_ERR_NO_MEMORY : QRV_OK;
}

} // namespace

TEST_F(Invoke, ClosureThatCannotBeAllocatedIsFatalNotLost)
{
    // The hook is set inside the death statement, so only the child that is expected to die runs
    // with it.
    EXPECT_DEATH(
        {
            qrv_context_fault_hook = fail_closure;
            __qrv_invoke(context_, record, 0);
        },
        "Fatal: failed to allocate a deferred call of ");
}
#endif
