/*
 * The machine's own cost of waking a sleeping thread of another process:
 * the floor under every figure where a side blocks rather than polls (a
 * completion event, an engine that sleeps until a sender wakes it).
 *
 *   sd_wake_bench CPU_A CPU_B [test...]
 *
 * Tests (all by default), between two processes pinned to CPU_A and CPU_B:
 *   futex        one-way latency of a ping-pong where each side sleeps in
 *                FUTEX_WAIT on a word the other bumps and wakes;
 *   pipe         the same through two pipes, each side blocking in read
 *                (the way a completion channel delivers its events).
 *
 * Prints "name value unit" lines, as the other softdev benchmarks do
 * (softdev/bench/run-bench sets the event latency beside them).
 */
#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "softdev/bench/sd_bench_run.h"

using sd_bench::die;
using sd_bench::fmt;
using sd_bench::now_s;

namespace {

constexpr uint32_t kWarmup = 1000;
constexpr uint32_t kIters  = 20000;

/* One word per direction, each on a line of its own. */
struct alignas(64) WakeWord {
    std::atomic<uint32_t> seq;
};

struct Shared {
    WakeWord word[2]; /* word[i]: bumped by side i, waited on by the other */
};
static_assert(sizeof(Shared) == 128, "one line per word");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics");

/* A side of the run: the shared words and the pipes, made before the fork. */
struct Side {
    Shared *shared = nullptr;
    int pipe_to[2][2]; /* pipe_to[i]: read end for side i, write end for the other */
    int index = 0;

    int address() { return index; }
    void connect(const int &) {}
    void close() {}
};

Shared *g_shared;
int g_pipe_to[2][2];

/* Sleeps until the word reaches target (the other side's count). */
void futex_wait_for(std::atomic<uint32_t> *word, uint32_t target)
{
    for (uint32_t v; (v = word->load(std::memory_order_acquire)) != target;) {
        if (syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT, v, nullptr, nullptr, 0) != 0 &&
            errno != EAGAIN && errno != EINTR) {
            die("futex wait");
        }
    }
}

void futex_bump(std::atomic<uint32_t> *word)
{
    word->fetch_add(1, std::memory_order_release);
    if (syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE, 1, nullptr, nullptr, 0) < 0) {
        die("futex wake");
    }
}

/* Each side waits for the other's bump, then bumps its own word: a round
 * trip is two wake-ups of a thread that went to sleep. */
std::string lat_futex(Side &s, bool first, uint32_t warmup, uint32_t iters)
{
    std::atomic<uint32_t> *mine = &s.shared->word[s.index].seq;
    std::atomic<uint32_t> *peer = &s.shared->word[1 - s.index].seq;
    double t0                   = 0;
    for (uint32_t i = 0; i < warmup + iters; ++i) {
        if (i == warmup) {
            t0 = now_s();
        }
        if (first) {
            futex_bump(mine);
            futex_wait_for(peer, i + 1);
        } else {
            futex_wait_for(peer, i + 1);
            futex_bump(mine);
        }
    }
    return fmt((now_s() - t0) / iters / 2 * 1e9, "%.1f");
}

std::string lat_pipe(Side &s, bool first, uint32_t warmup, uint32_t iters)
{
    int in     = s.pipe_to[s.index][0];
    int out    = s.pipe_to[1 - s.index][1];
    char token = 0;
    double t0  = 0;
    for (uint32_t i = 0; i < warmup + iters; ++i) {
        if (i == warmup) {
            t0 = now_s();
        }
        if (first && write(out, &token, 1) != 1) {
            die("pipe write");
        }
        if (read(in, &token, 1) != 1) {
            die("pipe read");
        }
        if (!first && write(out, &token, 1) != 1) {
            die("pipe write");
        }
    }
    return fmt((now_s() - t0) / iters / 2 * 1e9, "%.1f");
}

} // namespace

int main(int argc, char **argv)
{
    int cpu_a, cpu_b;
    std::vector<std::string> tests;
    if (!sd_bench::parse_args(argc, argv, {"futex", "pipe"}, "sd-wake-", &cpu_a, &cpu_b, &tests)) {
        return 2;
    }
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) {
        die("mmap");
    }
    g_shared = new (mem) Shared();
    if (pipe(g_pipe_to[0]) != 0 || pipe(g_pipe_to[1]) != 0) {
        die("pipe");
    }
    auto open = [](Side &s, int index) {
        s.shared = g_shared;
        s.index  = index;
        memcpy(s.pipe_to, g_pipe_to, sizeof(s.pipe_to));
    };
    for (const std::string &t : tests) {
        std::string name, value;
        if (t == "futex") {
            /* Both counts start from zero in every run. */
            g_shared->word[0].seq.store(0, std::memory_order_relaxed); /* the fork orders it */
            g_shared->word[1].seq.store(0, std::memory_order_relaxed);
            name  = "futex_wake_one_way";
            value = sd_bench::two_processes<Side>(cpu_a, cpu_b, open, [](Side &s, bool first, int) {
                return lat_futex(s, first, kWarmup, kIters);
            });
        } else if (t == "pipe") {
            name  = "pipe_wake_one_way";
            value = sd_bench::two_processes<Side>(cpu_a, cpu_b, open, [](Side &s, bool first, int) {
                return lat_pipe(s, first, kWarmup, kIters);
            });
        } else {
            fprintf(stderr, "unknown test %s\n", t.c_str());
            return 2;
        }
        sd_bench::report(name, value, "ns");
    }
    return 0;
}
