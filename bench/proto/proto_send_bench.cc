/*
 * The hot path of tagged messaging over the loopback transport: an 8-byte
 * send posted behind its receive (matched on arrival) and one posted ahead
 * of it (stored unexpected, matched when the receive is posted), each
 * driven by progress until both requests are complete. Everything runs on
 * one core; read the figure beside the machine's memcpy and cache-line
 * limits (bench/limits.c) measured in the same run.
 */
#include <benchmark/benchmark.h>

#include <string.h>

#include "self_conn.h"

namespace {

struct RoundTrip {
    qrv_send_req_t sreq{};
    qrv_recv_req_t rreq{};
    uint64_t       out = 0x0123456789abcdef, in = 0;
    int            done = 0;

    explicit RoundTrip(SelfConn &c)
    {
        sreq.base.mq                 = c.mq_;
        sreq.base.conn               = c.conn_;
        sreq.base.data_type          = QRV_REQ_DATA_BUFFER;
        sreq.base.data.buffer.ptr    = &out;
        sreq.base.data.buffer.length = sizeof(out);
        sreq.base.context            = this;
        sreq.base.completed_cb       = [](void *arg) { ++static_cast<RoundTrip *>(arg)->done; };
        sreq.opcode                  = QRV_REQ_OP_SEND;
        sreq.op.send.tag             = 42;

        rreq.base.mq                 = c.mq_;
        rreq.base.data_type          = QRV_REQ_DATA_BUFFER;
        rreq.base.data.buffer.ptr    = &in;
        rreq.base.data.buffer.length = sizeof(in);
        rreq.base.context            = this;
        rreq.base.completed_cb       = sreq.base.completed_cb;
        rreq.tag                     = 42;
        rreq.tag_mask                = ~0u;
    }

    /* One message; false when a call failed. */
    bool run(qrv_h context, bool recv_first)
    {
        done                = 0;
        sreq.base.state     = QRV_REQ_NEW;
        rreq.base.state     = QRV_REQ_NEW;
        if (recv_first && (qrv_req_recv(&rreq) != QRV_OK)) {
            return false;
        }
        if (qrv_req_send(&sreq) != QRV_OK) {
            return false;
        }
        if (!recv_first && (qrv_req_recv(&rreq) != QRV_OK)) {
            return false;
        }
        while (done < 2) {
            qrv_progress(context);
        }
        return in == out;
    }
};

void BM_TaggedSendRecv8(benchmark::State &state)
{
    SelfConn c;
    if (!c.ready()) {
        state.SkipWithError("no loopback connection (is softdev on the library path?)");
        return;
    }
    RoundTrip trip(c);
    const bool recv_first = (state.range(0) != 0);

    for (auto _ : state) {
        if (!trip.run(c.context_, recv_first)) {
            state.SkipWithError("a message went wrong");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(recv_first ? "receive posted first" : "message first (unexpected)");
}
BENCHMARK(BM_TaggedSendRecv8)->Arg(1)->Arg(0);

/* One send behind its posted receive and the progress pass that completes
 * both over self, in the modes with a background engine: what every public
 * call pays for the async block (signal: a plain counter; thread: the
 * recursive spin lock). Poll mode runs the timer in every pass instead. */
void BM_SendAndProgressSelf(benchmark::State &state)
{
    const auto mode = (qrv_async_mode_t)state.range(0);
    SelfConn c(mode);
    if (!c.ready()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    RoundTrip trip(c);

    for (auto _ : state) {
        if (!trip.run(c.context_, true)) {
            state.SkipWithError("a message went wrong");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel((mode == QRV_ASYNC_MODE_SIGNAL) ? "signal" : "thread");
}
BENCHMARK(BM_SendAndProgressSelf)
        ->Arg(QRV_ASYNC_MODE_SIGNAL)
        ->Arg(QRV_ASYNC_MODE_THREAD);

} // namespace
