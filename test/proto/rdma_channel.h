/*
 * A channel that moves rendezvous and one-sided operations between two
 * connections of one process: packets are handed straight to the peer's
 * rendezvous handlers (an RTS to the receive the test posted), RDMA reads
 * and writes copy process memory at the remote address (a software key is
 * the address of the receiver's aligned part). Its transport endpoint is a
 * copy of the connection's, for the test to set capabilities on, with a
 * memory manager of the test whose remote key is the region's start.
 *
 *   RdmaChannel a(ab), b(ba); a.peer = &b; b.peer = &a;
 *   a.ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA; ...
 */
#ifndef TEST_PROTO_RDMA_CHANNEL_H_
#define TEST_PROTO_RDMA_CHANNEL_H_

#include <string>
#include <vector>

#include "qrv/core/mem.h"
#include "qrv/proto/proto_conn.h"

namespace qrv_test {

/* Registers the test's memory manager in context (once per context). */
qrv_registered_mm_t *rdma_test_mm(qrv_h context);
/* Takes it out again: the regions it mapped stay, its mappings need no
 * unmapping. */
void rdma_test_mm_remove(qrv_h context);

struct RdmaChannel {
    qrv_tl_channel_t channel;   /* first: the send hook finds the record by it */
    qrv_tl_ep_t      ep;
    qrv_tl_t         tl;
    qrv_proto_conn_t *conn;
    RdmaChannel      *peer = nullptr;

    /* What the test sets. */
    bool             hold = false;              /* leave operations queued */
    unsigned         hold_opcode_flags = 0;     /* leave operations with these bits queued */
    qrv_error_t      rdma_status = QRV_OK;      /* how RDMA operations end */
    bool             refuse_remote_data = false;
    qrv_recv_req_t   *posted = nullptr;         /* takes an arriving RTS */

    /* What happened. */
    std::vector<std::string> received;          /* packets that arrived here */
    std::vector<size_t>      rdma_fragments;    /* lengths, of this side's operations */
    std::vector<uint64_t>    rdma_remote;       /* remote addresses, likewise */
    std::vector<uint64_t>    sw_released;       /* software keys given back here */

    explicit RdmaChannel(qrv_proto_conn_t *c);
    ~RdmaChannel();
    RdmaChannel(const RdmaChannel &) = delete;
    RdmaChannel &operator=(const RdmaChannel &) = delete;

    /* Runs what is queued (also after hold is cleared). */
    void run();
    size_t queued() const;

private:
    void execute(qrv_tl_send_op_t *op);
    void deliver(const std::string &packet);

    qrv_tl_channel_t              *saved_channel_;
    queue_head_t                  *saved_txq_;
    qrv_proto_channel_send_func_t saved_send_;
};

} // namespace qrv_test

#endif
