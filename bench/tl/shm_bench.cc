/*
 * The shared-memory path between two processes pinned to two cores, through
 * the protocol stand-in: 8-byte ping-pong (one-way latency), 8-byte message
 * rate with a window of 64, a 1 MiB stream of medium packets and 64 KiB
 * and 1 MiB single copies through knem; beside them, measured the same way
 * in the same run, the machine's limits: one cache line ping-ponged between
 * the two cores, memcpy of 1 MiB and process_vm_readv of 64 KiB and 1 MiB.
 *
 *   QRV_BENCH_CPUS=2,3 LD_PRELOAD=build/release/softdev/libsoftknem.so \
 *   LD_LIBRARY_PATH=build/release/softdev build/release/bench/bench_tl \
 *       --benchmark_filter='Shm|Limit'
 *
 * Without the knem stand-in preloaded the knem benchmark is skipped.
 */
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/knem_preload.h"
#include "common/proto_stand_in.h"
#include "common/two_process.h"
#include <qrv/api/qrv_config.h>
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/shm/shm.h"

using qrv_test::Conn;
using qrv_test::PeerLink;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::RdmaOp;
using qrv_test::SendOp;
using qrv_test::TwoProcess;

namespace {

/* The two cores: QRV_BENCH_CPUS="a,b", else the first two this process may use.
 * Only the measuring threads are pinned, after the contexts are made: the
 * library's and the software adapter's threads run elsewhere. */
void BenchCpus(int *a, int *b)
{
    const char *setting = getenv("QRV_BENCH_CPUS");
    cpu_set_t set;
    int found = 0;

    *a = *b = -1;
    if ((setting != nullptr) && (sscanf(setting, "%d,%d", a, b) == 2)) {
        return;
    }
    sched_getaffinity(0, sizeof(set), &set);
    for (int cpu = 0; (cpu < CPU_SETSIZE) && (found < 2); ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            (found++ == 0 ? *a : *b) = cpu;
        }
    }
}

void Pin(int cpu)
{
    cpu_set_t set;

    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

int PeerCpu()
{
    int a, b;
    BenchCpus(&a, &b);
    return b;
}

void PinSelf()
{
    int a, b;
    BenchCpus(&a, &b);
    Pin(a);
}

/* A context in the configured asynchronous mode (a progress thread by
 * default), as applications run it. */
struct Context {
    Context()
    {
        qrv_context_opts_t *opts;

        setenv("QRV_SHM_KCOPY_MODE", qrv_test::KnemPreloaded() ? "knem" : "off", 1);
        if ((qrv_config_read_context_opts(&opts) != QRV_OK) ||
            (qrv_init(opts, &context) != QRV_OK)) {
            abort();
        }
        qrv_config_free_context_opts(opts);
    }
    ~Context() { qrv_cleanup(context); }

    qrv_h context;
};

/* One process's endpoint with a connection to the peer. */
struct ShmEnd {
    explicit ShmEnd(PeerLink &link)
    {
        if ((ep.open(1, context.context) != QRV_OK) || (ep.create_tl(QRV_TL_SHM) != QRV_OK)) {
            abort();
        }
        conn = std::make_unique<Conn>(ep, 0, ep.uuid(0), "peer");
        if (conn->create_channel(QRV_TL_SHM) != QRV_OK) {
            abort();
        }
        std::string theirs = link.exchange(conn->address());
        if (conn->connect_channel(theirs) != QRV_OK) {
            abort();
        }
        proto.record     = false;
        proto.on_receive = [this](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
            ++received;
            last_byte = static_cast<const char *>(seg->data)[0];
        };
    }

    qrv_tl_channel_t *channel() { return conn->channel(); }
    void progress() { qrv_progress(ep.context()); }

    Context context;
    ProtoEp ep;
    std::unique_ptr<Conn> conn;
    ProtoStandIn proto;
    uint64_t received = 0;
    char last_byte    = 0;
};

constexpr char kStop = 'S';

double NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* The peer of the messaging benchmarks: answers every `every` packets with
 * one 8-byte packet, until a packet that starts with kStop. */
void Responder(PeerLink &link, uint64_t every)
{
    ShmEnd end(link);
    Pin(PeerCpu());
    SendOp reply(end.channel(), std::string(8, 'r'), true);
    uint64_t answered = 0;

    while (end.last_byte != kStop) {
        end.progress();
        if ((end.received >= answered + every) && (reply.released == answered / every)) {
            answered += every;
            end.conn->post(reply);
        }
    }
    link.exchange("stopped");
}

void Stop(ShmEnd &end, TwoProcess &peer)
{
    SendOp stop(end.channel(), std::string(8, kStop), true);

    end.conn->post(stop);
    while (stop.released == 0) {
        end.progress();
    }
    peer.link().exchange("stop");
    peer.join();
}

/* 8-byte packets back and forth: the one-way time is half a round trip. */
void BM_ShmPingPong(benchmark::State &state)
{
    TwoProcess peer;
    peer.start([](PeerLink &link) { Responder(link, 1); });
    ShmEnd end(peer.link());
    PinSelf();
    SendOp ping(end.channel(), std::string(8, 'p'), true);
    double start = NowNs();

    for (auto _ : state) {
        uint64_t expected = end.received + 1;
        end.conn->post(ping);
        while (end.received < expected) {
            end.progress();
        }
    }
    state.counters["one_way_ns"] = (NowNs() - start) / 2.0 / (double)state.iterations();
    Stop(end, peer);
}
BENCHMARK(BM_ShmPingPong)->UseRealTime();

/* Windows of 64 8-byte packets, each window answered once. */
void BM_ShmMessageRate(benchmark::State &state)
{
    const uint64_t window = 64;
    TwoProcess peer;
    peer.start([=](PeerLink &link) { Responder(link, window); });
    ShmEnd end(peer.link());
    PinSelf();
    std::vector<std::unique_ptr<SendOp>> ops;

    for (uint64_t i = 0; i < window; ++i) {
        ops.push_back(std::make_unique<SendOp>(end.channel(), std::string(8, 'm'), true));
    }
    for (auto _ : state) {
        uint64_t expected = end.received + 1;
        for (auto &op : ops) {
            end.conn->post(*op);
        }
        while (end.received < expected) {
            end.progress();
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * window));
    Stop(end, peer);
}
BENCHMARK(BM_ShmMessageRate)->UseRealTime();

/* 1 MiB messages cut into medium packets, each written once by the sender
 * into the receiver's buffers; the receiver answers each message. */
void BM_ShmStreamMedium(benchmark::State &state)
{
    const size_t length = 1 << 20;
    TwoProcess peer;
    peer.start([](PeerLink &link) {
        Responder(link, (1 << 20) / 8192);
    });
    ShmEnd end(peer.link());
    PinSelf();
    SendOp message(end.channel(), std::string(length, 'd'));

    for (auto _ : state) {
        uint64_t expected = end.received + 1;
        end.conn->post(message);
        while (end.received < expected) {
            end.progress();
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
    Stop(end, peer);
}
BENCHMARK(BM_ShmStreamMedium)->UseRealTime();

/* A read by one knem copy from the peer's registered memory, at 64 KiB
 * (where the per-copy cost shows) and 1 MiB. */
void BM_ShmKnemRead(benchmark::State &state)
{
    const size_t length = (size_t)state.range(0);

    if (!qrv_test::KnemPreloaded()) {
        state.SkipWithError("the knem stand-in is not preloaded");
        return;
    }
    TwoProcess peer;
    peer.start([=](PeerLink &link) {
        ShmEnd end(link);
        Pin(PeerCpu());
        std::string buffer(length, 'k');
        void *address = buffer.data();
        size_t size   = length;
        qrv_mem_map(end.ep.context(), &address, &size, 0, nullptr, 0);
        qrv_mem_region_t *region = qrv_mem_region_lookup(end.ep.context(), buffer.data());
        link.send_value(qrv_tl_ep_get_rkey(end.ep.tl_ep(QRV_TL_SHM), region));
        link.exchange("done");
        qrv_mem_unmap(end.ep.context(), buffer.data(), length, 0);
    });
    ShmEnd end(peer.link());
    PinSelf();
    qrv_tl_rkey_t rkey = 0;
    std::string local(length, '\0');
    void *address = local.data();
    size_t size   = length;

    if (!peer.link().recv_value(&rkey)) {
        state.SkipWithError("no key from the peer");
        return;
    }
    qrv_mem_map(end.ep.context(), &address, &size, 0, nullptr, 0);
    RdmaOp read(false, local.data(), length, rkey, 0);
    for (auto _ : state) {
        unsigned released = read.released;
        end.conn->post(read);
        while (read.released == released) {
            end.progress();
        }
    }
    if (read.status != QRV_OK) {
        state.SkipWithError("a knem read failed");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
    peer.link().exchange("done");
    peer.join();
    qrv_mem_unmap(end.ep.context(), local.data(), length, 0);
}
BENCHMARK(BM_ShmKnemRead)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

/* ---- the machine's limits, the same way as shared/bench/limits.c ---- */

struct alignas(64) Line {
    volatile uint64_t seq;
    char pad[56];
};

/* One cache line each way between the two cores: the floor of any message. */
void BM_LimitCacheLinePingPong(benchmark::State &state)
{
    auto *lines = static_cast<Line *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const uint64_t iterations = (uint64_t)state.max_iterations;
    pid_t pid;

    memset(lines, 0, 4096);
    pid = fork();
    if (pid == 0) {
        Pin(PeerCpu());
        for (uint64_t i = 1; i <= iterations; ++i) {
            while (lines[0].seq != i) {
            }
            __atomic_store_n(&lines[1].seq, i, __ATOMIC_RELEASE);
        }
        _exit(0);
    }
    PinSelf();
    uint64_t i   = 0;
    double start = NowNs();
    for (auto _ : state) {
        ++i;
        __atomic_store_n(&lines[0].seq, i, __ATOMIC_RELEASE);
        while (lines[1].seq != i) {
        }
    }
    waitpid(pid, nullptr, 0);
    state.counters["one_way_ns"] = (NowNs() - start) / 2.0 / (double)state.iterations();
    munmap(lines, 4096);
}
BENCHMARK(BM_LimitCacheLinePingPong)->UseRealTime()->Iterations(1000000);

void BM_LimitMemcpy(benchmark::State &state)
{
    const size_t length = 1 << 20;
    std::vector<char> a(length, 1), b(length, 2);

    PinSelf();
    for (auto _ : state) {
        memcpy(b.data(), a.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
}
BENCHMARK(BM_LimitMemcpy)->UseRealTime();

/* From another process's memory: the floor of a single copy. */
void BM_LimitProcessVmReadv(benchmark::State &state)
{
    const size_t length = (size_t)state.range(0);
    char *source = static_cast<char *>(mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<char> local(length, 0);
    int go[2];
    pid_t pid;

    memset(source, 3, length);
    if (pipe(go) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid = fork();
    if (pid == 0) {
        char c;
        Pin(PeerCpu());
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    PinSelf();
    for (auto _ : state) {
        struct iovec l = {local.data(), length}, r = {source, length};
        if (process_vm_readv(pid, &l, 1, &r, 1, 0) != (ssize_t)length) {
            state.SkipWithError("process_vm_readv");
            break;
        }
    }
    (void)!write(go[1], "x", 1);
    waitpid(pid, nullptr, 0);
    close(go[0]);
    close(go[1]);
    munmap(source, length);
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
}
BENCHMARK(BM_LimitProcessVmReadv)->UseRealTime()->Arg(64 << 10)->Arg(1 << 20);

} // namespace
