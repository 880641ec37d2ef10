/*
 * A channel that moves rendezvous and one-sided operations between two
 * connections of one process: packets are handed straight to the peer's
 * receive path (an RTS to the receive the test posted), RDMA reads
 * and writes copy process memory at the remote address (a software key is
 * the address of the receiver's aligned part), atomics act on it. Its transport endpoint is a
 * copy of the connection's, for the test to set capabilities on, with a
 * memory manager of the test whose remote key is the region's start.
 *
 *   RdmaChannel a(ab), b(ba); a.peer = &b; b.peer = &a;
 *   a.ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA; ...
 */
#ifndef TEST_PROTO_RDMA_CHANNEL_H_
#define TEST_PROTO_RDMA_CHANNEL_H_

#include <memory>
#include <string>
#include <vector>

#include "proto/proto_fixture.h"
#include "qrv/core/mem.h"
#include "qrv/proto/proto_conn.h"

namespace qrv_test {

/* Registers the test's memory manager in context (once per context). */
qrv_registered_mm_t *rdma_test_mm(qrv_h context);
/* Takes it out again: the regions it mapped stay, its mappings need no
 * unmapping. */
void rdma_test_mm_remove(qrv_h context);

/* A receive segment holding its own copy of packet, freed by its release as
 * the protocol keeps or drops it. */
qrv_proto_recv_seg_t *copied_recv_seg(const std::string &packet);

struct RdmaChannel {
    qrv_tl_channel_t channel; /* first: the send hook finds the record by it */
    qrv_tl_ep_t ep;
    qrv_tl_t tl;
    qrv_proto_conn_t *conn;
    RdmaChannel *peer = nullptr;

    /* What the test sets. */
    bool hold                  = false;  /* leave operations queued */
    unsigned hold_opcode_flags = 0;      /* leave operations with these bits queued */
    qrv_error_t rdma_status    = QRV_OK; /* how RDMA operations end */
    bool refuse_remote_data    = false;
    qrv_recv_req_t *posted     = nullptr; /* takes an arriving RTS */

    /* What happened. */
    std::vector<std::string> received;  /* packets that arrived here */
    std::vector<size_t> rdma_fragments; /* lengths, of this side's operations */
    std::vector<uint64_t> rdma_remote;  /* remote addresses, likewise */
    std::vector<uint64_t> sw_released;  /* software keys given back here */

    explicit RdmaChannel(qrv_proto_conn_t *c);
    ~RdmaChannel();
    RdmaChannel(const RdmaChannel &)            = delete;
    RdmaChannel &operator=(const RdmaChannel &) = delete;

    /* Runs what is queued (also after hold is cleared). */
    void run();
    size_t queued() const;

private:
    void execute(qrv_tl_send_op_t *op);
    void deliver(const std::string &packet);
    void atomic(unsigned operation, char *remote, qrv_tl_send_spec_t *spec, size_t length);

    qrv_tl_channel_t *saved_channel_;
    queue_head_t *saved_txq_;
    qrv_proto_channel_send_func_t saved_send_;
};

/* Two established endpoints whose connections run over the RDMA channel:
 * a sends, b receives. */
class RdmaPairTest : public MockPairTest {
protected:
    void SetUp() override
    {
        rdma_test_mm(context());
        MockPairTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(establish());
        sa_       = std::make_unique<RdmaChannel>(ab_);
        sb_       = std::make_unique<RdmaChannel>(ba_);
        sa_->peer = sb_.get();
        sb_->peer = sa_.get();
        /* 64 KiB buffers at 64-byte boundaries, offsets chosen by the tests. */
        send_mem_.assign(65536 + 64, 0);
        recv_mem_.assign(65536 + 64, 0);
    }

    void TearDown() override
    {
        sa_.reset();
        sb_.reset();
        MockPairTest::TearDown();
        rdma_test_mm_remove(context());
    }

    char *aligned(std::vector<char> &mem, size_t offset)
    {
        uintptr_t p = ((uintptr_t)mem.data() + 63) & ~(uintptr_t)63;
        return (char *)p + offset;
    }

    /* Takes a request's operation off a held channel (nothing sends it). */
    static void drop_queued(RdmaChannel &ch, qrv_tl_send_op_t *op)
    {
        ASSERT_NE(0u, ch.queued());
        ASSERT_EQ(op, queue_pull_elem_non_empty(&ch.channel.txq, qrv_tl_send_op_t, queue));
    }

    std::unique_ptr<RdmaChannel> sa_, sb_;
    std::vector<char> send_mem_, recv_mem_;
};

} // namespace qrv_test

#endif
