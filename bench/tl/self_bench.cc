/*
 * The self send path: one send operation queued on a loopback channel, moved
 * into a receive segment, handed to the receive entry (a stand-in that only
 * gives the segment back) and released. Run pinned to two cores next to the
 * machine's limits (shared bench/limits.c) to compare figures.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/proto_stand_in.h"

using qrv_test::Conn;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;

namespace {

struct SelfLoop {
    SelfLoop()
    {
        if ((ep.open() != QRV_OK) || (ep.create_tl(QRV_TL_SELF) != QRV_OK)) {
            abort();
        }
        conn = std::make_unique<Conn>(ep, 0, ep.uuid(0), "self");
        if (conn->open_channel(QRV_TL_SELF, nullptr) != QRV_OK) {
            abort();
        }
        proto.record = false;
    }

    ProtoEp ep;
    std::unique_ptr<Conn> conn;
    ProtoStandIn proto;
};

/* One inline packet to the receive entry and back: the per-message cost. */
void BM_SelfInlineSend(benchmark::State &state)
{
    SelfLoop loop;
    SendOp op(loop.conn->channel(), std::string((size_t)state.range(0), 'x'), true);

    for (auto _ : state) {
        loop.conn->post(op);
    }
    if (op.released != state.iterations()) {
        state.SkipWithError("operations were not all released");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelfInlineSend)->Arg(8)->Arg(64)->Arg(256);

/* A message through the gather path, cut at MSS: the copy cost. */
void BM_SelfGatherSend(benchmark::State &state)
{
    SelfLoop loop;
    SendOp op(loop.conn->channel(), std::string((size_t)state.range(0), 'y'));

    for (auto _ : state) {
        loop.conn->post(op);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SelfGatherSend)->Arg(1024)->Arg(16384)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
