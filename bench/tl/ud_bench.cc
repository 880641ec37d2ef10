/*
 * The UD transport between two processes over softdev, through the
 * receive-path stand-in: an 8-byte ping-pong (half the round trip is the
 * one-way latency) and a stream of 64 KiB messages, each cut into packets
 * of the UD MTU, with the direct driver ("Direct") and the verbs driver
 * ("Verbs") on both sides. With UD_BENCH_CPUS=a,b this process runs on CPU a
 * and the peer on CPU b, each with its adapter engine, as softdev's own
 * benchmark pins them: compare with softdev/bench/run-bench on the same CPUs
 * (raw UD ping-pong and streaming, and the machine's limits).
 *
 *   UD_BENCH_CPUS=2,3 build/release/bench/bench_tl --benchmark_filter=Ud
 */
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/ud/ud.h"

using qrv_test::Conn;
using qrv_test::PeerLink;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;
using qrv_test::TwoProcess;

namespace {

/* Pins this process to the CPU of one side (0: this one, 1: the peer) from
 * UD_BENCH_CPUS, before it opens the device, so that the adapter's engine
 * thread shares that CPU. */
void pin_side(int side)
{
    const char *cpus = getenv("UD_BENCH_CPUS");
    int cpu[2];
    cpu_set_t set;

    if ((cpus == nullptr) || (sscanf(cpus, "%d,%d", &cpu[0], &cpu[1]) != 2)) {
        return;
    }
    CPU_ZERO(&set);
    CPU_SET(cpu[side], &set);
    sched_setaffinity(0, sizeof(set), &set);
}

/* One side: its own poll-mode context, a UD endpoint with the chosen
 * driver, one channel connected to the peer through the link. */
struct UdBenchSide {
    ProtoEp ep;
    std::unique_ptr<Conn> conn;

    bool open(PeerLink &link, bool direct)
    {
        scoped_env env;
        env.set("QRV_UD_EXP_ZENTRIXIB", direct ? "y" : "n");
        if ((ep.open() != QRV_OK) || (ep.create_tl(QRV_TL_UD) != QRV_OK)) {
            return false;
        }
        conn = std::make_unique<Conn>(ep, 0, ep.uuid(0), "peer");
        return (conn->create_channel(QRV_TL_UD) == QRV_OK) &&
               (conn->connect_channel(link.exchange(conn->address())) == QRV_OK);
    }

    qrv_ud_channel_t *channel() const { return qrv_ud_channel(conn->channel()); }
    bool idle() const { return queue_is_empty(&channel()->tx.window); }
    void progress() { qrv_progress(ep.context()); }
};

/* The peer: answers every packet with an 8-byte one (ping-pong) or only
 * counts (stream), until the link says stop. */
void run_peer(PeerLink &link, bool direct, bool echo)
{
    UdBenchSide side;
    std::string message;

    pin_side(1);
    if (!side.open(link, direct)) {
        abort();
    }
    ProtoStandIn proto;
    SendOp reply(side.conn->channel(), std::string(8, 'r'), true);
    proto.record = false;
    if (echo) {
        proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *) {
            side.conn->post(reply);
        };
    }
    /* the link is looked at once per many progress calls */
    link.deadline_sec = 3600;
    link.recv(&message, [&] {
        for (int i = 0; i < 1024; ++i) {
            side.progress();
        }
    });
    /* the last acknowledgements of the parent's packets */
    for (int i = 0; i < 100000; ++i) {
        side.progress();
    }
}

void BM_UdPingPong(benchmark::State &state)
{
    bool direct = (state.range(0) != 0);
    TwoProcess peers;
    UdBenchSide side;
    unsigned received = 0;

    peers.start([direct](PeerLink &link) { run_peer(link, direct, true); });
    pin_side(0);
    if (!side.open(peers.link(), direct)) {
        state.SkipWithError("no UD endpoint");
        return;
    }
    {
        ProtoStandIn proto;
        SendOp ping(side.conn->channel(), std::string(8, 'p'), true);
        proto.record     = false;
        proto.on_receive = [&](qrv_proto_conn_t *, qrv_proto_recv_seg_t *) { ++received; };

        for (auto _ : state) {
            unsigned expected = received + 1;
            side.conn->post(ping);
            while (received != expected) {
                side.progress();
            }
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["one_way_us"] = benchmark::Counter(
                (double)state.iterations() * 2e-6,
                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        peers.link().send("stop");
        while (!side.idle()) {
            side.progress();
        }
    }
    peers.join();
}
BENCHMARK(BM_UdPingPong)->ArgName("direct")->Arg(1)->Arg(0)->UseRealTime();

void BM_UdStream64k(benchmark::State &state)
{
    const size_t size   = 64 * 1024;
    const size_t window = 8;   /* messages in flight */
    bool direct         = (state.range(0) != 0);
    TwoProcess peers;
    UdBenchSide side;

    peers.start([direct](PeerLink &link) { run_peer(link, direct, false); });
    pin_side(0);
    if (!side.open(peers.link(), direct)) {
        state.SkipWithError("no UD endpoint");
        return;
    }
    {
        ProtoStandIn proto;
        std::vector<std::unique_ptr<SendOp>> ops;
        proto.record = false;
        for (size_t i = 0; i < window; ++i) {
            ops.push_back(std::make_unique<SendOp>(side.conn->channel(), std::string(size, 's')));
        }

        std::vector<unsigned> posted(window, 0);
        size_t next = 0;
        for (auto _ : state) {
            size_t i = next++ % window;
            while (ops[i]->released != posted[i]) {
                side.progress(); /* its packets are still being cut */
            }
            side.conn->post(*ops[i]);
            ++posted[i];
        }
        while (!side.idle()) {
            side.progress();
        }
        state.SetBytesProcessed((int64_t)(state.iterations() * size));
        peers.link().send("stop");
    }
    peers.join();
}
BENCHMARK(BM_UdStream64k)->ArgName("direct")->Arg(1)->Arg(0)->UseRealTime();

} // namespace
