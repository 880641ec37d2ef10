/*
 * The out-of-band round trip: one datagram to the endpoint's own address,
 * handed to the receive entry (a stand-in that gives the segment back at
 * once), acknowledged, and released on the acknowledgement. Every connection
 * pays a few of these to establish. Run pinned to two cores next to the
 * machine's limits (shared bench/limits.c): the datagram and its
 * acknowledgement each cross softdev's engine once, as do the two datagrams
 * of the raw UD round trip that serves as the adapter's floor.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/proto_stand_in.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/oob/oob.h"

using qrv_test::Conn;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::SendOp;

namespace {

void BM_OobAcknowledgedDatagram(benchmark::State &state)
{
    ProtoEp ep;
    if ((ep.open() != QRV_OK) || (ep.create_tl(QRV_TL_OOB) != QRV_OK)) {
        state.SkipWithError("no out-of-band endpoint (is softdev on the library path?)");
        return;
    }
    Conn conn(ep, 0, ep.uuid(0), "self");
    if (conn.open_channel(QRV_TL_OOB, nullptr) != QRV_OK) {
        state.SkipWithError("no out-of-band channel");
        return;
    }
    ProtoStandIn proto;
    proto.record = false;
    SendOp op(conn.channel(), std::string((size_t)state.range(0), 'x'));

    for (auto _ : state) {
        unsigned released = op.released;
        conn.post(op);
        while (op.released == released) {
            qrv_progress(ep.context());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
/* A CREQ carrying a UD address is 37 + 32 bytes of protocol packet. */
BENCHMARK(BM_OobAcknowledgedDatagram)->Arg(8)->Arg(69)->Arg(128)->UseRealTime();

/* Two raw UD queue pairs on the same port: a datagram there and one back,
 * each side polling its completion queue. */
struct RawUd {
    struct ibv_cq *cq  = nullptr;
    struct ibv_qp *qp  = nullptr;
    struct ibv_mr *mr  = nullptr;
    char          buf[512];

    bool open(qrv_oob_ep_t *oob)
    {
        struct ibv_qp_init_attr attr = {};

        cq                    = ibv_create_cq(oob->super.ibdev->ibv_context, 256, nullptr,
                                              nullptr, 0);
        attr.send_cq          = cq;
        attr.recv_cq          = cq;
        attr.qp_type          = IBV_QPT_UD;
        attr.cap.max_send_wr  = 64;
        attr.cap.max_recv_wr  = 64;
        attr.cap.max_send_sge = 1;
        attr.cap.max_recv_sge = 1;
        qp = (cq != nullptr) ? ibv_create_qp(oob->super.ibdev->pd, &attr) : nullptr;
        mr = ibv_reg_mr(oob->super.ibdev->pd, buf, sizeof(buf), IBV_ACCESS_LOCAL_WRITE);
        return (qp != nullptr) && (mr != nullptr) &&
               (qrv_ib_ud_qp_to_rts(qp, oob->super.port_num) == 0);
    }
    ~RawUd()
    {
        if (qp != nullptr) {
            ibv_destroy_qp(qp);
        }
        if (mr != nullptr) {
            ibv_dereg_mr(mr);
        }
        if (cq != nullptr) {
            ibv_destroy_cq(cq);
        }
    }
    void post_recv()
    {
        struct ibv_sge sge = {(uintptr_t)buf, sizeof(buf), mr->lkey};
        struct ibv_recv_wr wr = {}, *bad;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ibv_post_recv(qp, &wr, &bad);
    }
    void send(struct ibv_ah *ah, uint32_t qpn, size_t length)
    {
        struct ibv_sge sge = {(uintptr_t)buf + 256, (uint32_t)length, mr->lkey};
        struct ibv_send_wr wr = {}, *bad;
        wr.sg_list           = &sge;
        wr.num_sge           = 1;
        wr.opcode            = IBV_WR_SEND;
        wr.send_flags        = IBV_SEND_SIGNALED;
        wr.wr.ud.ah          = ah;
        wr.wr.ud.remote_qpn  = qpn;
        wr.wr.ud.remote_qkey = qrv_ib_ud_qkey();
        ibv_post_send(qp, &wr, &bad);
    }
    /* Waits for the receive; send completions met on the way are counted. */
    void wait_recv()
    {
        struct ibv_wc wc;
        for (;;) {
            if ((ibv_poll_cq(cq, 1, &wc) == 1) && (wc.opcode == IBV_WC_RECV)) {
                return;
            }
        }
    }
};

void BM_SoftdevUdRoundTrip(benchmark::State &state)
{
    ProtoEp ep;
    RawUd x, y;
    struct ibv_ah *ah = nullptr;

    if ((ep.open() != QRV_OK) || (ep.create_tl(QRV_TL_OOB) != QRV_OK)) {
        state.SkipWithError("no out-of-band endpoint (is softdev on the library path?)");
        return;
    }
    qrv_oob_ep_t *oob = qrv_oob_ep(ep.tl_ep(QRV_TL_OOB));
    if (!x.open(oob) || !y.open(oob) ||
        (qrv_ib_ep_create_ah(&oob->super, &oob->super.port_addr, &ah, 0) != QRV_OK)) {
        state.SkipWithError("no raw UD queue pairs");
        return;
    }
    for (auto _ : state) {
        y.post_recv();
        x.post_recv();
        x.send(ah, y.qp->qp_num, (size_t)state.range(0) + sizeof(qrv_oob_header_t));
        y.wait_recv();
        y.send(ah, x.qp->qp_num, sizeof(qrv_oob_header_t));
        x.wait_recv();
    }
    ibv_destroy_ah(ah);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftdevUdRoundTrip)->Arg(8)->Arg(69)->Arg(128)->UseRealTime();

} // namespace
