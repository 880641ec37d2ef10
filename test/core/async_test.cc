#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/two_process.h"
#include "qrv/core/async.h"
#include "qrv/core/async_int.h"
#include "qrv/util/sys/compiler.h"

namespace {

/* A context as the engine sees it: its async part and its timer. */
struct test_ctx {
    qrv_async_context_t async;
    qrv_callback_t timer_cb;
    std::atomic<int> timer_calls{0};
    std::atomic<int> timer_in_async{0};
    std::atomic<pthread_t> timer_thread{0};
    std::atomic<pid_t> timer_tid{0};

    /* Fields the engine writes under the context's block. */
    int in_async()
    {
        qrv_async_block(&async);
        int value = async.in_async;
        qrv_async_unblock(&async);
        return value;
    }

    /* Reads the timer's two counters with the background held off, so that
     * a call between the two reads cannot make them differ. */
    std::pair<int, int> timer_counts()
    {
        qrv_async_block(&async);
        std::pair<int, int> counts(timer_in_async.load(), timer_calls.load());
        qrv_async_unblock(&async);
        return counts;
    }

    bool timer_missed() { return std::atomic_ref<int>(async.miss.timer).load() != 0; }

    unsigned fds_missed() { return std::atomic_ref<unsigned>(async.miss.fds_count).load(); }
};

void test_timer(qrv_callback_t *self)
{
    test_ctx *ctx = qrv_container_of(self, test_ctx, timer_cb);

    ctx->timer_in_async += ctx->async.in_async;
    ctx->timer_thread = pthread_self();
    ctx->timer_tid    = gettid();
    ++ctx->timer_calls;
}

/* A pipe whose read end has a handler that drains it. Only async-signal-safe
 * calls in the handler: it runs inside the signal handler in signal mode. */
struct test_fd {
    int fds[2]                 = {-1, -1};
    qrv_async_context_t *async = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> in_async_calls{0};
    std::atomic<long> bytes{0};

    test_fd() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }

    ~test_fd()
    {
        qrv_async_fd_handler_t *handler = qrv_async_handler_get(fds[0]);
        if ((handler != nullptr) && (handler->async == async)) {
            qrv_async_remove_fd_handler(async, fds[0]);
        }
        close(fds[0]);
        close(fds[1]);
    }

    void write_byte() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

void test_fd_handler(void *arg)
{
    test_fd *t = (test_fd *)arg;
    char buf[256];
    ssize_t n;

    t->in_async_calls += t->async->in_async;
    ++t->calls;
    while ((n = read(t->fds[0], buf, sizeof(buf))) > 0) {
        t->bytes += n;
    }
}

/* Deadlines are generous: CI runs on a loaded machine, where a background
 * pass may come late. Only a condition that never comes costs the time. */
template <typename Pred> bool wait_for(Pred pred, double seconds = 60.0)
{
    struct timespec pause = {0, 1000 * 1000};
    struct timespec start, now;

    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (pred()) {
            return true;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) * 1e-9 >
            seconds) {
            return pred();
        }
        nanosleep(&pause, nullptr); /* a signal may cut it short */
    }
}

void sleep_sec(double seconds)
{
    wait_for([] { return false; }, seconds);
}

bool thread_exists(pid_t tid)
{
    char path[64];

    snprintf(path, sizeof(path), "/proc/self/task/%d", (int)tid);
    return access(path, F_OK) == 0;
}

class async_test : public testing::Test {
protected:
    static constexpr double INTERVAL = 0.005;

    void SetUp() override
    {
        saved_interval                 = qrv_global_opts.async_interval;
        qrv_global_opts.async_interval = INTERVAL;
        qrv_async_global_init();
    }

    void TearDown() override
    {
        for (test_ctx *ctx : ctxs) {
            qrv_async_cleanup(&ctx->async);
            delete ctx;
        }
        qrv_global_opts.async_interval = saved_interval;
    }

    test_ctx *create(qrv_async_mode_t mode)
    {
        test_ctx *ctx = new test_ctx;

        ctx->timer_cb.func = test_timer;
        EXPECT_EQ(qrv_async_init(&ctx->async, &ctx->timer_cb, mode), QRV_OK);
        ctxs.push_back(ctx);
        return ctx;
    }

    void destroy(test_ctx *ctx)
    {
        qrv_async_cleanup(&ctx->async);
        std::erase(ctxs, ctx);
        delete ctx;
    }

    void add_handler(test_ctx *ctx, test_fd *t)
    {
        t->async = &ctx->async;
        ASSERT_EQ(qrv_async_set_fd_handler(&ctx->async, t->fds[0], EPOLLIN, test_fd_handler, t),
                  QRV_OK);
    }

    std::vector<test_ctx *> ctxs;
    double saved_interval;
};

class async_bg_test : public async_test, public testing::WithParamInterface<qrv_async_mode_t> {};

TEST_P(async_bg_test, timer_runs_while_application_sleeps)
{
    test_ctx *ctx = create(GetParam());

    EXPECT_TRUE(wait_for([&] { return ctx->timer_calls >= 5; }));
    auto [in_async, calls] = ctx->timer_counts();
    EXPECT_EQ(in_async, calls);
    EXPECT_EQ(ctx->in_async(), 0);
    if (GetParam() == QRV_ASYNC_MODE_THREAD) {
        EXPECT_FALSE(pthread_equal(ctx->timer_thread, pthread_self()));
    } else {
        EXPECT_TRUE(pthread_equal(ctx->timer_thread, pthread_self()));
    }
}

TEST_P(async_bg_test, fd_handler_runs_on_readiness)
{
    test_ctx *ctx = create(GetParam());
    test_fd t;

    add_handler(ctx, &t);
    for (int i = 1; i <= 3; ++i) {
        t.write_byte();
        EXPECT_TRUE(wait_for([&] { return t.bytes == i; }));
    }
    qrv_async_block(&ctx->async);
    EXPECT_EQ(t.in_async_calls, t.calls);
    qrv_async_unblock(&ctx->async);
    EXPECT_EQ(ctx->in_async(), 0);
    qrv_async_remove_fd_handler(&ctx->async, t.fds[0]);

    /* Removed: readiness runs nothing. */
    t.write_byte();
    sleep_sec(INTERVAL * 4);
    EXPECT_EQ(t.bytes, 3);
}

TEST_P(async_bg_test, blocked_events_are_replayed_by_progress)
{
    test_ctx *ctx = create(GetParam());
    test_fd t;
    int timer_calls, timer_in_async;

    add_handler(ctx, &t);

    /* The timer may have run in the background before the block; from here
     * on it may not. */
    qrv_async_block(&ctx->async);
    timer_calls    = ctx->timer_calls;
    timer_in_async = ctx->timer_in_async;
    t.write_byte();
    EXPECT_TRUE(wait_for([&] {
        return qrv_async_is_missed(&ctx->async) && ctx->timer_missed() && (ctx->fds_missed() > 0);
    }));
    EXPECT_EQ(t.calls, 0);
    EXPECT_EQ(ctx->timer_calls, timer_calls);

    /* The next progress pass runs both, on this thread, not as background work. */
    EXPECT_EQ(qrv_async_check_miss(&ctx->async), 1);
    EXPECT_EQ(t.bytes, 1);
    EXPECT_EQ(t.in_async_calls, 0);
    EXPECT_GT(ctx->timer_calls, timer_calls);
    EXPECT_EQ(ctx->timer_in_async, timer_in_async);
    qrv_async_unblock(&ctx->async);

    /* Background service goes on after the block. */
    EXPECT_TRUE(wait_for([&] { return ctx->timer_in_async > timer_in_async; }));
}

/* A forked child has no progress thread and no timer, and shares the epoll
 * set with its parent: what it inherited stays the parent's, and a context
 * it creates is served by an engine of its own. */
TEST_P(async_bg_test, ForkedChildRunsAnEngineOfItsOwn)
{
#ifdef __SANITIZE_THREAD__
    if (GetParam() == QRV_ASYNC_MODE_THREAD) {
        GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded process";
    }
#endif
    test_ctx *inherited = create(GetParam());
    test_fd t;

    add_handler(inherited, &t);
    /* Fork once the engine is at work: a thread caught allocating at the
     * fork leaves the allocator locked in the child. */
    ASSERT_TRUE(wait_for([&] { return inherited->timer_calls > 0; }));
    qrv_test::TwoProcess child;
    child.start([&](qrv_test::PeerLink &) {
        qrv_async_cleanup(&inherited->async);

        test_ctx own;
        own.timer_cb.func = test_timer;
        ASSERT_EQ(QRV_OK, qrv_async_init(&own.async, &own.timer_cb, GetParam()));
        EXPECT_TRUE(wait_for([&] { return own.timer_calls >= 3; }, 30.0))
            << "the child's engine did not serve its own context";
        qrv_async_cleanup(&own.async);
    });
    EXPECT_TRUE(child.join());

    /* The parent's context is served as before. */
    t.write_byte();
    EXPECT_TRUE(wait_for([&] { return t.bytes == 1; }));
}

INSTANTIATE_TEST_SUITE_P(modes, async_bg_test,
                         testing::Values(QRV_ASYNC_MODE_THREAD, QRV_ASYNC_MODE_SIGNAL),
                         [](const auto &info) {
                             return info.param == QRV_ASYNC_MODE_THREAD ? "thread" : "signal";
                         });

TEST_F(async_test, thread_mode_shares_one_thread)
{
    test_ctx *a = create(QRV_ASYNC_MODE_THREAD);
    test_ctx *b = create(QRV_ASYNC_MODE_THREAD);
    pid_t tid;
    int calls;

    EXPECT_TRUE(wait_for([&] { return (a->timer_calls > 2) && (b->timer_calls > 2); }));
    tid = a->timer_tid;
    EXPECT_EQ(b->timer_tid, tid);
    EXPECT_NE(tid, gettid());

    /* The thread serves the context left. */
    destroy(a);
    calls = b->timer_calls;
    EXPECT_TRUE(wait_for([&] { return b->timer_calls > calls + 2; }));
    EXPECT_EQ(b->timer_tid, tid);
    EXPECT_TRUE(thread_exists(tid));

    destroy(b);
    /* The join returns when the thread is done, a little before the kernel
     * releases its task entry. */
    EXPECT_TRUE(wait_for([&] { return !thread_exists(tid); }));
    EXPECT_EQ(qrv_async_global_context.thread.epfd, -1);
}

TEST_F(async_test, thread_start_and_stop_do_not_race)
{
    /* Contexts come and go on two threads, so that the last one's cleanup
     * (join, close) meets the next one's set-up. */
    auto churn = [] {
        for (int i = 0; i < 30; ++i) {
            test_ctx ctx;
            ctx.timer_cb.func = test_timer;
            ASSERT_EQ(qrv_async_init(&ctx.async, &ctx.timer_cb, QRV_ASYNC_MODE_THREAD), QRV_OK);
            if (i % 3 == 0) {
                sleep_sec(INTERVAL);
            }
            qrv_async_cleanup(&ctx.async);
        }
    };
    std::thread t1(churn), t2(churn);

    t1.join();
    t2.join();
    EXPECT_TRUE(list_is_empty(&qrv_async_global_context.thread.async_list));
    EXPECT_EQ(qrv_async_global_context.thread.epfd, -1);
}

TEST_F(async_test, replay_keeps_up_with_new_events)
{
    /* The progress thread records misses while this thread replays them: a
     * lost event leaves bytes in the pipe that no later edge reports. */
    const int count = 2000;
    test_ctx *ctx   = create(QRV_ASYNC_MODE_THREAD);
    std::atomic<bool> done{false};
    test_fd t;

    add_handler(ctx, &t);
    std::thread writer([&] {
        struct timespec pause = {0, 20 * 1000};
        for (int i = 0; i < count; ++i) {
            t.write_byte();
            nanosleep(&pause, nullptr);
        }
        done = true;
    });

    while (!done) {
        qrv_async_block(&ctx->async);
        qrv_async_check_miss(&ctx->async);
        qrv_async_unblock(&ctx->async);
    }
    writer.join();
    EXPECT_TRUE(wait_for([&] {
        qrv_async_block(&ctx->async);
        qrv_async_check_miss(&ctx->async);
        qrv_async_unblock(&ctx->async);
        return t.bytes == count;
    }));
}

TEST_F(async_test, poll_mode_runs_only_from_progress)
{
    test_ctx *poll_ctx   = create(QRV_ASYNC_MODE_POLL);
    test_ctx *thread_ctx = create(QRV_ASYNC_MODE_THREAD);
    test_fd poll_fd, thread_fd;

    add_handler(poll_ctx, &poll_fd);
    add_handler(thread_ctx, &thread_fd);

    poll_fd.write_byte();
    sleep_sec(INTERVAL * 5);
    EXPECT_EQ(poll_ctx->timer_calls, 0);
    EXPECT_EQ(poll_fd.calls, 0);
    EXPECT_FALSE(qrv_async_is_missed(&poll_ctx->async));

    /* A pass runs the timer and every handler of this context, whether its
     * descriptor is ready or not, and none of the other context's. */
    EXPECT_EQ(qrv_async_check_miss(&poll_ctx->async), 1);
    EXPECT_EQ(poll_ctx->timer_calls, 1);
    EXPECT_EQ(poll_fd.bytes, 1);
    EXPECT_EQ(qrv_async_check_miss(&poll_ctx->async), 1);
    EXPECT_EQ(poll_fd.calls, 2);
    EXPECT_EQ(poll_fd.in_async_calls, 0);
    EXPECT_EQ(thread_fd.calls, 0);
}

TEST_F(async_test, replay_runs_own_handlers_only)
{
    /* Misses recorded directly, as the background side records them. */
    test_ctx *a = create(QRV_ASYNC_MODE_POLL);
    test_ctx *b = create(QRV_ASYNC_MODE_POLL);
    test_fd fa, fb;

    add_handler(a, &fa);
    add_handler(b, &fb);

    for (int i = 0; i < 3; ++i) {
        qrv_async_miss_fd(&a->async, fa.fds[0]);
    }
    qrv_async_miss_fd(&a->async, fb.fds[0]); /* b's descriptor */
    qrv_async_miss_fd(&a->async, 100000);    /* no handler */
    qrv_async_miss_timer(&a->async);
    EXPECT_TRUE(qrv_async_is_missed(&a->async));

    EXPECT_EQ(qrv_async_check_miss(&a->async), 1);
    EXPECT_EQ(fa.calls, 3);
    EXPECT_EQ(fb.calls, 0);
    EXPECT_EQ(a->timer_calls, 1);
    EXPECT_FALSE(qrv_async_is_missed(&a->async));
    EXPECT_EQ(a->fds_missed(), 0u);

    /* A full queue drops no event: every handler of the context runs. */
    a->async.miss.fds_size = 2;
    for (int i = 0; i < 5; ++i) {
        qrv_async_miss_fd(&a->async, fb.fds[0]);
    }
    EXPECT_EQ(qrv_async_check_miss(&a->async), 1);
    EXPECT_EQ(fa.calls, 4);
    EXPECT_EQ(fb.calls, 0);
}

TEST_F(async_test, handler_table)
{
    test_ctx *a = create(QRV_ASYNC_MODE_POLL);
    test_ctx *b = create(QRV_ASYNC_MODE_POLL);
    test_fd t, other;
    int max_fds = (int)qrv_async_global_context.sys_max_fds;

    add_handler(a, &t);
    struct {
        test_ctx *ctx;
        int fd;
        qrv_error_t status;
    } cases[] = {
        {a, t.fds[0], QRV_ERR_ALREADY_EXISTS}, {b, t.fds[0], QRV_ERR_ALREADY_EXISTS},
        {a, -1, QRV_ERR_OUT_OF_RANGE},         {a, max_fds, QRV_ERR_OUT_OF_RANGE},
        {a, INT32_MAX, QRV_ERR_OUT_OF_RANGE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qrv_async_set_fd_handler(&c.ctx->async, c.fd, EPOLLIN, test_fd_handler, &other),
                  c.status)
            << c.fd;
    }

    /* Neither a failed add nor another context's removal touches the entry. */
    qrv_async_remove_fd_handler(&b->async, t.fds[0]);
    qrv_async_remove_fd_handler(&a->async, other.fds[0]);
    qrv_async_check_miss(&a->async);
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(other.calls, 0);
}

TEST_F(async_test, fd_table_size)
{
    struct {
        rlim_t limit;
        unsigned size;
    } cases[] = {
        {RLIM_INFINITY, QRV_ASYNC_MAX_FDS_LIMIT},
        {(rlim_t)1 << 40, QRV_ASYNC_MAX_FDS_LIMIT},
        {0, 1},
        {1024, 1024},
        {65536, 65536},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(qrv_async_fd_table_size(c.limit), c.size) << c.limit;
    }
}

TEST_F(async_test, signal_mode_queued_signals)
{
    test_ctx *ctx = create(QRV_ASYNC_MODE_SIGNAL);
    int signo     = (int)qrv_global_opts.async_signo;
    test_fd t;
    pid_t pid;
    int status;

    add_handler(ctx, &t);

    /* From this process, with a registered descriptor: runs. */
    ASSERT_EQ(sigqueue(getpid(), signo, sigval{.sival_int = t.fds[0]}), 0);
    EXPECT_TRUE(wait_for([&] { return t.calls == 1; }));

    /* Descriptors out of the table, and any descriptor sent by another
     * process: ignored. */
    for (int fd : {-5, -1, (int)qrv_async_global_context.sys_max_fds, INT32_MAX}) {
        ASSERT_EQ(sigqueue(getpid(), signo, sigval{.sival_int = fd}), 0);
    }
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigqueue(getppid(), signo, sigval{.sival_int = t.fds[0]});
        _exit(0);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    sleep_sec(INTERVAL * 4);
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(ctx->fds_missed(), 0u);
}

/* Signal mode's block is a plain counter of the owning thread, and another
 * thread's calls count apart: either kind of holder, nested or not, keeps
 * the timer out of the owner's signal handler until the last unblock. */
TEST_F(async_test, SignalBlockHeldByAnyThreadDefersTheTimer)
{
    test_ctx *ctx = create(QRV_ASYNC_MODE_SIGNAL);

    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "held by another thread" : "held by the owner, nested");
        std::atomic<int> stage{0};
        std::thread holder;
        int timer_calls;

        auto block_twice = [&] {
            qrv_async_block(&ctx->async);
            EXPECT_EQ(qrv_async_try_block(&ctx->async), 1);
            qrv_async_unblock(&ctx->async); /* still held once */
        };
        if (foreign) {
            holder = std::thread([&] {
                block_twice();
                stage = 1;
                while (stage != 2) {
                    sched_yield();
                }
                qrv_async_unblock(&ctx->async);
                stage = 3;
            });
            ASSERT_TRUE(wait_for([&] { return stage == 1; }));
        } else {
            block_twice();
        }

        timer_calls = ctx->timer_calls;
        EXPECT_TRUE(wait_for([&] { return ctx->timer_missed(); })) << "no tick was missed";
        EXPECT_EQ(ctx->timer_calls, timer_calls);

        if (foreign) {
            stage = 2;
            holder.join();
        } else {
            qrv_async_unblock(&ctx->async);
        }
        EXPECT_EQ(ctx->async.signal.block_count, 0);
        EXPECT_EQ(ctx->async.signal.foreign_count, 0);

        /* Unblocked, the replay and the next ticks run it again. */
        qrv_async_block(&ctx->async);
        EXPECT_EQ(qrv_async_check_miss(&ctx->async), 1);
        qrv_async_unblock(&ctx->async);
        EXPECT_GT(ctx->timer_calls, timer_calls);
        timer_calls = ctx->timer_calls;
        EXPECT_TRUE(
            wait_for([&] { return ctx->timer_in_async > 0 && ctx->timer_calls > timer_calls; }));
    }
}

/* Readiness and the timer share ASYNC_SIGNO, which does not queue: a
 * descriptor's signal that comes while a tick is pending is merged into it,
 * and the descriptor does not signal again until new data comes. Its
 * handler must run all the same. */
TEST_F(async_test, ReadinessMergedIntoAPendingTickIsNotLost)
{
    test_ctx *ctx = create(QRV_ASYNC_MODE_SIGNAL);
    int signo     = (int)qrv_global_opts.async_signo;
    sigset_t set, oldset;
    test_fd t;

    add_handler(ctx, &t);
    sigemptyset(&set);
    sigaddset(&set, signo);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &oldset));
    EXPECT_TRUE(wait_for([&] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, signo) == 1;
    })) << "no tick came";
    t.write_byte();
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &oldset, nullptr));

    EXPECT_TRUE(wait_for([&] { return t.bytes == 1; }));
    EXPECT_EQ(0, ctx->in_async());
}

TEST_F(async_test, signal_mode_serves_one_thread)
{
    create(QRV_ASYNC_MODE_SIGNAL);

    std::thread other([] {
        test_ctx ctx;
        ctx.timer_cb.func = test_timer;
        EXPECT_EQ(qrv_async_init(&ctx.async, &ctx.timer_cb, QRV_ASYNC_MODE_SIGNAL),
                  QRV_ERR_INVALID_PARAM);
    });
    other.join();

    /* The first context is still served. */
    int calls = ctxs[0]->timer_calls;
    EXPECT_TRUE(wait_for([&] { return ctxs[0]->timer_calls > calls + 2; }));
}

TEST_F(async_test, signal_timer_period_is_bounded)
{
    /* A tick shorter than the handler's run would starve the application
     * thread; a huge one must still arm a timer. */
    struct {
        double interval;
        time_t sec;
        long nsec;
    } cases[] = {
        {0.0, 0, 2000000},   {1e-9, 0, 2000000},   {1e-5, 0, 2000000},
        {0.002, 0, 2000000}, {0.25, 0, 250000000}, {1e30, 1000000000, 0},
    };

    for (const auto &c : cases) {
        struct itimerspec its;

        qrv_global_opts.async_interval = c.interval;
        test_ctx *ctx                  = create(QRV_ASYNC_MODE_SIGNAL);
        ASSERT_EQ(timer_gettime(qrv_async_global_context.signal.timer_id, &its), 0);
        EXPECT_EQ(its.it_interval.tv_sec, c.sec) << c.interval;
        EXPECT_EQ(its.it_interval.tv_nsec, c.nsec) << c.interval;
        destroy(ctx);
    }
}

/* A callback that, once entered, stays until the remover has started and
 * a little longer; only atomics and nanosleep: it runs in the handler. */
struct slow_call {
    std::atomic<int> entered{0}, remover_started{0}, done{0};

    void run()
    {
        struct timespec pause = {0, 20 * 1000 * 1000};

        if (entered.exchange(1) != 0) {
            return;
        }
        while (!remover_started) {
        }
        nanosleep(&pause, nullptr);
        done = 1;
    }

    /* Lets a remover whose call can never come finish at once. */
    void release()
    {
        entered = 1;
        done    = 1;
    }

    /* On another thread: waits for the call to be in progress, then runs
     * the removal, which may return only once the call is over. */
    std::thread remover(std::function<void()> remove)
    {
        return std::thread([this, remove] {
            bool in_progress = wait_for([this] { return entered == 1; }, 30.0);

            EXPECT_TRUE(in_progress);
            if (done == 1) {
                return; /* released: nothing to remove */
            }
            remover_started = 1;
            remove();
            if (in_progress) {
                EXPECT_EQ(done, 1);
            }
        });
    }
};

struct slow_timer_ctx {
    qrv_async_context_t async;
    qrv_callback_t timer_cb;
    slow_call call;
};

TEST_F(async_test, signal_mode_removal_waits_for_the_running_call)
{
    /* A descriptor handler removed from another thread. */
    {
        test_ctx *ctx = create(QRV_ASYNC_MODE_SIGNAL);
        slow_call call;
        test_fd t;

        t.async           = &ctx->async;
        /* The remover exists before the handler can run: the call waits for
         * it inside the signal handler. */
        std::thread other = call.remover(
            [&] { qrv_async_remove_fd_handler(&ctx->async, t.fds[0]); });
        qrv_error_t status = qrv_async_set_fd_handler(
            &ctx->async, t.fds[0], EPOLLIN, [](void *arg) { ((slow_call *)arg)->run(); }, &call);
        if (status != QRV_OK) {
            call.release();
            other.join();
            FAIL() << "set_fd_handler: " << status;
        }
        t.write_byte();
        EXPECT_TRUE(wait_for([&] { return call.done == 1; }, 30.0));
        other.join();
    }

    /* A context cleaned up from another thread while its timer runs. */
    {
        slow_timer_ctx *ctx = new slow_timer_ctx;

        ctx->timer_cb.func = [](qrv_callback_t *self) {
            qrv_container_of(self, slow_timer_ctx, timer_cb)->call.run();
        };
        std::thread other  = ctx->call.remover([&] { qrv_async_cleanup(&ctx->async); });
        qrv_error_t status = qrv_async_init(&ctx->async, &ctx->timer_cb, QRV_ASYNC_MODE_SIGNAL);
        if (status != QRV_OK) {
            ctx->call.release();
            other.join();
            delete ctx;
            FAIL() << "async_init: " << status;
        }
        EXPECT_TRUE(wait_for([&] { return ctx->call.done == 1; }, 30.0));
        other.join();
        delete ctx;
    }
}

} // namespace
