/*
 * Tests the creation and clean-up of a library context through qrv_init and qrv_cleanup. With
 * fault injection built in, a hook records each set-up step as it finishes and each undo, and
 * fails one chosen step. The tests then check that the finished steps are undone in a fixed order
 * and that no handle or global list entry is left behind. The other tests cover the external init
 * hook run through the shell, the warning for an unlimited stack, the names and global list of
 * live contexts, and the context's own copy of its options.
 */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "core/context_fixture.h"
#include "qrv/core/global_opts.h"
#include "qrv/core/qrv.h"

using qrv_test::LogCapture;

namespace {

qrv_context_opts_t poll_opts()
{
    qrv_context_opts_t opts;
    // Zeroing the whole struct leaves every option except the async mode at its zero value, such
    // as no init hook.
    memset(&opts, 0, sizeof(opts));
    opts.async_mode = QRV_ASYNC_MODE_POLL;
    return opts;
}

/* Creates a context with the log (at the given level) captured; returns the
 * log text. */
std::string init_captured(qrv_log_level_t level, const qrv_context_opts_t &opts,
                          qrv_error_t *status, qrv_h *context)
{
    // The capture lives only for the qrv_init call, so the returned text holds just what creation
    // logged, filtered by the given level.
    LogCapture log(level);
    *status = qrv_init(&opts, context);
    return log.text();
}

size_t context_list_length()
{
    // The context list is global and shared by every context, so its length is only read while
    // holding its lock.
    pthread_mutex_lock(&qrv_context_list_lock);
    size_t n = list_length(&qrv_context_list);
    pthread_mutex_unlock(&qrv_context_list_lock);
    return n;
}

} // namespace

#if QRV_ENABLE_FAULT_INJECTION

namespace {

// fail_step names the one set-up step that returns fail_status instead of finishing. done and
// undone collect step names in the order the library reports them.
struct StepRecorder {
    std::string fail_step;
    qrv_error_t fail_status = QRV_OK;
    std::vector<std::string> done;
    std::vector<std::string> undone;
};

// This pointer is global because the fault hook is a plain function pointer with no user argument.
// SetUp points it at the fixture's recorder.
StepRecorder *recorder;

// The library calls this for each step, with undo 0 on set-up and nonzero on undo. Undos are
// always recorded and succeed. A set-up of fail_step returns fail_status and is not recorded as
// done. For example, with fail_step "opts", done holds "alloc" and "stats" when "opts" returns
// QRV_ERR_BUSY.
qrv_error_t record_step(const char *step, int undo)
{
    if (undo) {
        recorder->undone.push_back(step);
        return QRV_OK;
    }
    if (recorder->fail_step == step) {
        return recorder->fail_status;
    }
    recorder->done.push_back(step);
    return QRV_OK;
}

class ContextSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder               = &rec_;
        qrv_context_fault_hook = record_step;
    }
    void TearDown() override
    {
        // Clearing the hook keeps later tests in the same binary from running with fault
        // injection.
        qrv_context_fault_hook = nullptr;
        recorder               = nullptr;
    }

    StepRecorder rec_;
};

using Steps = std::vector<std::string>;

/* Everything set up, undone by the tear-down: components in registration
 * order, everything else in reverse order of set-up. */
const Steps kFullTeardown = {"mem",   "comp:ib", "comp:self", "comp:shm", "proto",
                             "async", "timerq",  "opts",      "stats"};

} // namespace

TEST_F(ContextSteps, FailureOfEveryStepUndoesTheFinishedOnesInReverseOrder)
{
    struct Case {
        const char *step;
        Steps undone;
    };
    // Each case lists the undos expected when that step fails: the earlier steps in reverse, with
    // components in registration order and "alloc" never undone. A failing "rlimit", the last
    // step, undoes everything.
    const Case cases[] = {
        {"alloc", {}},
        {"stats", {}},
        {"opts", {"stats"}},
        {"timerq", {"opts", "stats"}},
        {"async", {"timerq", "opts", "stats"}},
        {"proto", {"async", "timerq", "opts", "stats"}},
        {"comp:ib", {"proto", "async", "timerq", "opts", "stats"}},
        {"comp:self", {"comp:ib", "proto", "async", "timerq", "opts", "stats"}},
        {"comp:shm", {"comp:ib", "comp:self", "proto", "async", "timerq", "opts", "stats"}},
        {"mem", {"comp:ib", "comp:self", "comp:shm", "proto", "async", "timerq", "opts", "stats"}},
        {"rlimit", kFullTeardown},
    };
    qrv_context_opts_t opts = poll_opts();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        // A fresh recorder per case keeps the done and undone lists of earlier cases out of this
        // one.
        rec_ = StepRecorder{c.step, QRV_ERR_BUSY, {}, {}};

        // Starting from a recognisable non-null value shows that a failing qrv_init leaves the
        // caller's handle unwritten.
        qrv_h sentinel = reinterpret_cast<qrv_h>(0x1234);
        qrv_h context  = sentinel;
        EXPECT_EQ(QRV_ERR_BUSY, qrv_init(&opts, &context));
        /* Even a failure after the last set-up step leaves no handle that a
         * caller could clean up a second time. */
        EXPECT_EQ(sentinel, context);
        EXPECT_EQ(c.undone, rec_.undone);
        // An empty list shows the failed context was not left registered.
        EXPECT_EQ(0u, context_list_length());
    }
}

TEST_F(ContextSteps, CleanupUndoesEveryStepInTheSameOrderAsAFailure)
{
    qrv_context_opts_t opts = poll_opts();
    qrv_h context;

    ASSERT_EQ(QRV_OK, qrv_init(&opts, &context));
    // The done list gives the set-up order. Clean-up must then match kFullTeardown, which is the
    // same order as the undo after a failure at the last step.
    EXPECT_EQ((Steps{"alloc", "stats", "opts", "timerq", "async", "proto", "comp:ib", "comp:self",
                     "comp:shm", "mem", "rlimit"}),
              rec_.done);
    EXPECT_TRUE(rec_.undone.empty());

    qrv_cleanup(context);
    EXPECT_EQ(kFullTeardown, rec_.undone);
}

TEST_F(ContextSteps, UnreadableStackLimitFailsWithItsMessage)
{
    qrv_context_opts_t opts = poll_opts();
    qrv_error_t status;
    qrv_h context = nullptr;

    rec_.fail_step   = "rlimit";
    // The rlimit step reports QRV_ERR_IO_ERROR here, and the error log must carry both parts of
    // the getrlimit message.
    rec_.fail_status = QRV_ERR_IO_ERROR;
    std::string log  = init_captured(QRV_LOG_LEVEL_ERROR, opts, &status, &context);
    EXPECT_EQ(QRV_ERR_IO_ERROR, status);
    EXPECT_EQ(nullptr, context);
    EXPECT_NE(std::string::npos, log.find("getrlimit() failed: ")) << log;
    EXPECT_NE(std::string::npos, log.find(". Unable to read system limits")) << log;
}

#endif /* QRV_ENABLE_FAULT_INJECTION */

TEST(Context, InitHookRunsThroughTheShellAndItsStatusIsOnlyReported)
{
    // The marker file is named by pid, so concurrent runs of the test do not share it.
    std::string marker       = "/tmp/qrv-init-hook-" + std::to_string(getpid());
    std::string write_marker = "echo ran > " + marker;

    struct Case {
        std::string hook;
        const char *expected; /* null: no hook runs */
    };
    // An empty hook means none runs. Each other hook writes the marker, then exits with a status
    // or kills its own shell with signal 9.
    const Case cases[] = {
        {"", nullptr},
        {write_marker + "; exit 3", "completed with status 3"},
        {write_marker + "; exit 0", "completed with status 0"},
        {write_marker + "; kill -9 $$", "was terminated by signal 9"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.hook);
        // Removing a marker left by an earlier case makes its presence proof that this case's hook
        // ran.
        unlink(marker.c_str());

        qrv_context_opts_t opts = poll_opts();
        opts.init_hook          = const_cast<char *>(c.hook.c_str());
        qrv_error_t status;
        qrv_h context   = nullptr;
        std::string log = init_captured(QRV_LOG_LEVEL_INFO, opts, &status, &context);

        // Init succeeds whatever the hook's exit status or signal, which is only logged.
        ASSERT_EQ(QRV_OK, status);
        qrv_cleanup(context);
        if (c.expected == nullptr) {
            EXPECT_EQ(std::string::npos, log.find("Running external init hook")) << log;
            EXPECT_NE(0, access(marker.c_str(), F_OK));
        } else {
            EXPECT_NE(std::string::npos, log.find("Running external init hook " + c.hook)) << log;
            EXPECT_NE(std::string::npos, log.find("Command " + c.hook + " " + c.expected)) << log;
            /* The hook ended before qrv_init returned. */
            EXPECT_EQ(0, access(marker.c_str(), F_OK));
        }
    }
    unlink(marker.c_str());
}

TEST(Context, UnlimitedStackOnlyWarns)
{
    struct rlimit saved, unlimited;

    ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &saved));
    // The soft limit can only be raised to infinity when the hard limit already is infinite.
    if (saved.rlim_max != RLIM_INFINITY) {
        GTEST_SKIP() << "the hard stack limit is finite here";
    }
    unlimited          = saved;
    unlimited.rlim_cur = RLIM_INFINITY;
    ASSERT_EQ(0, setrlimit(RLIMIT_STACK, &unlimited));

    qrv_context_opts_t opts = poll_opts();
    qrv_error_t status;
    qrv_h context   = nullptr;
    std::string log = init_captured(QRV_LOG_LEVEL_WARN, opts, &status, &context);
    // The limit is restored right after init, before any check, so the rest of the process keeps
    // its original stack limit.
    setrlimit(RLIMIT_STACK, &saved);

    EXPECT_EQ(QRV_OK, status);
    EXPECT_NE(std::string::npos,
              log.find("The 'ulimit -s' on the system is set to 'unlimited'. This may have "
                       "negative performance implications. Please set the stack size to the "
                       "default value (10240) "))
        << log;
    qrv_cleanup(context);
}

TEST(Context, LiveContextsAreListedUnderDistinctNamesWithoutColons)
{
    qrv_context_opts_t opts = poll_opts();
    qrv_h first, second;

    ASSERT_EQ(QRV_OK, qrv_init(&opts, &first));
    ASSERT_EQ(QRV_OK, qrv_init(&opts, &second));
    EXPECT_EQ(2u, context_list_length());

    // Each name must start with "qrv-<pid>-".
    std::string prefix = "qrv-" + std::to_string(getpid()) + "-";
    for (qrv_h context : {first, second}) {
        EXPECT_EQ(0, strncmp(context->name, prefix.c_str(), prefix.size())) << context->name;
        EXPECT_EQ(nullptr, strchr(context->name, ':')) << context->name;
    }
    EXPECT_STRNE(first->name, second->name);

    qrv_cleanup(first);
    pthread_mutex_lock(&qrv_context_list_lock);
    ASSERT_EQ(1u, list_length(&qrv_context_list));
    // After the first context is removed, the list head's next link is the second context's entry.
    EXPECT_EQ(&second->ctx_list, qrv_context_list.next);
    pthread_mutex_unlock(&qrv_context_list_lock);

    qrv_cleanup(second);
    EXPECT_EQ(0u, context_list_length());
}

TEST(Context, KeepsItsOwnCopyOfTheOptions)
{
    char hook[]             = "true";
    qrv_context_opts_t opts = poll_opts();
    qrv_h context;

    opts.init_hook = hook;
    ASSERT_EQ(QRV_OK, qrv_init(&opts, &context));
    // Changing the caller's buffer after init must not reach the context, which holds its own
    // string at a different address.
    hook[0] = 'X';
    EXPECT_NE(hook, context->opts.init_hook);
    EXPECT_STREQ("true", context->opts.init_hook);
    EXPECT_EQ(QRV_ASYNC_MODE_POLL, context->opts.async_mode);
    qrv_cleanup(context);
}
