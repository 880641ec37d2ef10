/*
 * Matching a posted receive: an 8-byte EAGER packet handed to the receive
 * entry as a transport would, finding its receive (alone, or behind
 * receives that do not match, some of them wildcards) and copied into it.
 * No transport runs: the figure is the protocol's own cost per message.
 */
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "qrv/proto/proto.h"
#include "qrv/proto/proto_conn.h"
#include "self_conn.h"

namespace {

void release_nothing(void *) {}

void init_recv(qrv_recv_req_t *req, qrv_mq_h mq, qrv_conn_h conn, qrv_tag_t tag, void *buffer)
{
    memset(req, 0, sizeof(*req));
    req->base.state              = QRV_REQ_NEW;
    req->base.mq                 = mq;
    req->base.conn               = conn;
    req->base.data_type          = QRV_REQ_DATA_BUFFER;
    req->base.data.buffer.ptr    = buffer;
    req->base.data.buffer.length = 8;
    req->tag                     = tag;
    req->tag_mask                = ~0u;
}

/* range(0): receives ahead of the matching one that do not match (every
 * other one a wildcard, so that both queues are merged). */
void BM_PostedReceiveMatch(benchmark::State &state)
{
    SelfConn setup;
    unsigned ahead = (unsigned)state.range(0);
    std::vector<qrv_recv_req_t> others(ahead);
    qrv_recv_req_t recv;
    char buffer[8], other_buffer[8];
    alignas(8) uint8_t packet[sizeof(qrv_proto_eager_header_t) + 8];
    qrv_proto_eager_header_t hdr{};
    qrv_proto_recv_seg_t seg{};

    if (!setup.ready()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    for (unsigned i = 0; i < ahead; ++i) {
        init_recv(&others[i], setup.mq_, (i % 2) ? setup.conn_ : nullptr, 1000 + i,
                  other_buffer);
        qrv_req_recv(&others[i]);
    }

    hdr.protoh.type_flags = QRV_PROTO_PACKET_EAGER | QRV_PROTO_PACKET_FLAG_LF;
    hdr.match.ctxid       = 1;
    hdr.match.tag         = 7;
    memcpy(packet, &hdr, sizeof(hdr));
    memcpy(packet + sizeof(hdr), "8 bytes!", 8);
    seg.data    = packet;
    seg.len     = sizeof(packet);
    seg.release = release_nothing;

    for (auto _ : state) {
        init_recv(&recv, setup.mq_, setup.conn_, 7, buffer);
        qrv_req_recv(&recv);
        qrv_proto_conn_process_receive(setup.conn_, &seg, packet);
        if (recv.base.state != QRV_REQ_COMPLETED) {
            state.SkipWithError("the receive did not complete");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    for (auto &other : others) {
        qrv_req_cancel_recv(&other);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedReceiveMatch)->Arg(0)->Arg(16);

} // namespace
