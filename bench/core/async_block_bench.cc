/*
 * The async block that every public call takes and gives back, by mode: in
 * signal mode a plain counter of the context's own thread, in thread mode
 * the recursive spin lock. Read the pair's cost beside the machine's limits
 * (bench/limits.c) measured in the same run.
 */
#include <benchmark/benchmark.h>

#include "qrv/core/async.h"

namespace {

void noop_timer(qrv_callback_t *) {}

void BM_AsyncBlockUnblock(benchmark::State &state)
{
    const auto mode = (qrv_async_mode_t)state.range(0);
    qrv_async_context_t async{};
    qrv_callback_t timer{};

    timer.func = noop_timer;
    if (qrv_async_init(&async, &timer, mode) != QRV_OK) {
        state.SkipWithError("qrv_async_init failed");
        return;
    }
    for (auto _ : state) {
        qrv_async_block(&async);
        benchmark::ClobberMemory();
        qrv_async_unblock(&async);
    }
    qrv_async_cleanup(&async);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel((mode == QRV_ASYNC_MODE_SIGNAL) ? "signal" :
                   (mode == QRV_ASYNC_MODE_THREAD) ? "thread" : "poll");
}
BENCHMARK(BM_AsyncBlockUnblock)
        ->Arg(QRV_ASYNC_MODE_SIGNAL)
        ->Arg(QRV_ASYNC_MODE_THREAD)
        ->Arg(QRV_ASYNC_MODE_POLL);

} // namespace

BENCHMARK_MAIN();
