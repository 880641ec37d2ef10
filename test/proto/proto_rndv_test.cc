/* Rendezvous between two connections of one process, over the RDMA test
 * channel: the RTS, the receiver's choice, each data path and its ends. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/rdma_channel.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_rndv.h"

using qrv_test::copied_recv_seg;
using qrv_test::RdmaChannel;

namespace {

constexpr unsigned kDataCode = (3 << 5) | 11; /* buf_long, RNDV_DATA */

void no_release(qrv_tl_send_op_t *, qrv_error_t) {}

/* Bytes that tell positions apart. */
std::vector<char> rndv_pattern(size_t length, unsigned seed)
{
    std::vector<char> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = (char)(i * 7 + seed + (i >> 8));
    }
    return bytes;
}

/* A tagged send switched to rendezvous, as the send entry leaves it. */
struct RndvSend {
    qrv_send_req_t req{};
    qrv_proto_mq_t mq{};
    qrv_mem_region_t *region = nullptr;
    int refcount_before      = 0; /* of the region, before the send held it */

    qrv_sreq_priv_t *priv() { return qrv_sreq_priv(&req); }

    /* zflags: the zero-copy bits the buffer's region was found usable for
     * (the region is looked up on ch's memory manager). */
    void post(RdmaChannel &ch, char *buffer, size_t length, unsigned zflags = 0)
    {
        qrv_h context = qrv_proto_conn_context(ch.conn);

        mq.context                  = context;
        mq.ctxid                    = 3;
        req.base.mq                 = &mq;
        req.base.conn               = ch.conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = buffer;
        req.base.data.buffer.length = length;
        req.base.error              = QRV_ERR_LAST;
        req.base.state              = QRV_REQ_INPROGRESS;
        req.opcode                  = QRV_REQ_OP_SEND;
        req.op.send.tag             = 0x55;
        memset(req.reserved, 0, sizeof(req.reserved));
        priv()->data_size           = length;
        priv()->flags               = QRV_PROTO_SREQ_FLAG_RNDV | zflags;
        priv()->op.send.opcode      = 0x10009;
        priv()->op.send.xmit_inline = qrv_proto_send_rndv_req;
        priv()->op.send.release     = no_release;
        priv()->rndv.xmit_data_code = kDataCode;

        qrv_async_block(&context->async);
        if (zflags != 0) {
            region = qrv_mem_find_mapped_region(context, buffer, length, ch.ep.reg_mm, 0, 0);
            EXPECT_NE(nullptr, region);
            refcount_before = region->refcount;
            qrv_mem_region_hold(region);
            priv()->mem_region = region;
        }
        qrv_proto_sreq_set_txn(ch.conn->ep, &req);
        qrv_proto_conn_send_op(ch.conn, &priv()->op);
        qrv_async_unblock(&context->async);
    }

    bool completed() const { return req.base.state == QRV_REQ_COMPLETED; }
};

struct RndvRecv {
    qrv_recv_req_t req{};
    qrv_proto_mq_t mq{};

    RndvRecv(qrv_h context, char *buffer, size_t length)
    {
        mq.context                  = context;
        req.base.mq                 = &mq;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = buffer;
        req.base.data.buffer.length = length;
        req.base.error              = QRV_ERR_LAST;
        req.base.state              = QRV_REQ_INPROGRESS;
    }

    bool completed() const { return req.base.state == QRV_REQ_COMPLETED; }
};

using Rndv = qrv_test::RdmaPairTest;

qrv_proto_rts_header_t rts_of(qrv_send_req_t *sreq)
{
    char packet[64];
    qrv_proto_rts_header_t rtsh;

    EXPECT_EQ(sizeof(rtsh), qrv_proto_send_rndv_req(&qrv_sreq_priv(sreq)->op, packet, nullptr));
    memcpy(&rtsh, packet, sizeof(rtsh));
    return rtsh;
}

/* The RTS offers the buffer only when its region serves remote access: as
 * an address, or an offset into the region when the transport wants that. */
TEST_F(Rndv, RtsOffersBufferOnlyWithRegion)
{
    char *buffer = aligned(send_mem_, 0);
    RndvSend plain, keyed;

    sa_->hold     = true;
    sa_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA;
    plain.post(*sa_, buffer, 5000);
    qrv_proto_rts_header_t rtsh = rts_of(&plain.req);
    EXPECT_EQ(QRV_PROTO_PACKET_RNDV_RTS | QRV_PROTO_PACKET_FLAG_LF, rtsh.txnh.protoh.type_flags);
    EXPECT_EQ(plain.priv()->txn.tid, rtsh.txnh.tid);
    EXPECT_EQ(3, rtsh.match.ctxid);
    EXPECT_EQ(0x55u, rtsh.match.tag);
    EXPECT_EQ(0u, rtsh.sg.address);
    EXPECT_EQ(5000u, rtsh.sg.length);
    EXPECT_EQ(QRV_PROTO_RNDV_NO_KEY, rtsh.sg.remote.key);

    keyed.post(*sa_, buffer + 100, 4000, QRV_TL_EP_FLAG_ZCOPY_RDMA);
    rtsh = rts_of(&keyed.req);
    EXPECT_EQ((uintptr_t)(buffer + 100), rtsh.sg.address);
    EXPECT_EQ(4000u, rtsh.sg.length);
    EXPECT_EQ((uintptr_t)keyed.region->start, rtsh.sg.remote.key);

    sa_->ep.flags |= QRV_TL_EP_FLAG_RELATIVE_REMOTE_ADDR;
    rtsh = rts_of(&keyed.req);
    EXPECT_EQ((uintptr_t)(buffer + 100) - (uintptr_t)keyed.region->start, rtsh.sg.address);

    for (RndvSend *s : {&plain, &keyed}) {
        drop_queued(*sa_, &s->priv()->op);
        qrv_proto_conn_reset_pending_send(&s->req);
    }
}

/* An RTS the transport could not send ends the send with that error: no
 * answer will come, so its transaction and region go. */
TEST_F(Rndv, UnsentRtsEndsTheSend)
{
    RndvSend send;

    sa_->hold     = true;
    sa_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA;
    send.post(*sa_, aligned(send_mem_, 0), 5000, QRV_TL_EP_FLAG_ZCOPY_RDMA);
    qrv_tid_t tid = send.priv()->txn.tid;
    drop_queued(*sa_, &send.priv()->op);

    qrv_proto_send_release_rts(&send.priv()->op, QRV_ERR_UNREACHABLE);
    ASSERT_TRUE(send.completed());
    EXPECT_EQ(QRV_ERR_UNREACHABLE, send.req.base.error);
    EXPECT_EQ(nullptr, qrv_proto_ep_find_txn(a_, tid));
    EXPECT_EQ(nullptr, send.priv()->mem_region);
    EXPECT_EQ(send.refcount_before, send.region->refcount);
}

/* The receiver reads the sender's buffer: a misaligned receive buffer gets
 * a first fragment up to the end of the first MTU, a short one only its own
 * length (truncated); both ends complete and the sender's region is given
 * back. */
TEST_F(Rndv, ReadFragmentsAndCompletion)
{
    struct Case {
        size_t recv_offset;
        size_t send_length;
        size_t recv_length;
        std::vector<size_t> fragments;
        qrv_error_t status;
    } cases[] = {
        {0, 20000, 20000, {8192, 8192, 3616}, QRV_OK},
        {10, 20000, 20000, {4086, 8192, 7722}, QRV_OK},
        {10, 20000, 5000, {4086, 914}, QRV_ERR_MESSAGE_TRUNCATED},
        {0, 3000, 20000, {3000}, QRV_OK},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.recv_offset);
        SCOPED_TRACE(c.recv_length);
        std::vector<char> data = rndv_pattern(c.send_length, 1);
        char *source           = aligned(send_mem_, 0);
        char *dest             = aligned(recv_mem_, c.recv_offset);
        RndvSend send;
        RndvRecv recv(context(), dest, c.recv_length);

        memcpy(source, data.data(), data.size());
        memset(dest, 0, c.recv_length);
        sa_->ep.flags = sb_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA;
        sb_->ep.alignment             = 64;
        sb_->ep.mtu                   = 4096;
        sb_->rdma_fragments.clear();
        sb_->posted = &recv.req;

        send.post(*sa_, source, c.send_length, QRV_TL_EP_FLAG_ZCOPY_RDMA);

        EXPECT_EQ(c.fragments, sb_->rdma_fragments);
        ASSERT_TRUE(recv.completed());
        EXPECT_EQ(c.status, recv.req.base.error);
        size_t actual = std::min(c.send_length, c.recv_length);
        EXPECT_EQ(actual, recv.req.completion.actual_len);
        EXPECT_EQ(0, memcmp(data.data(), dest, actual));
        ASSERT_TRUE(send.completed());
        EXPECT_EQ(QRV_OK, send.req.base.error);
        EXPECT_EQ(nullptr, send.priv()->mem_region);
        EXPECT_EQ(send.refcount_before, send.region->refcount);
        ASSERT_EQ(1u, sa_->received.size());
        EXPECT_EQ(QRV_PROTO_PACKET_RNDV_RECV_DONE, qrv_proto_packet_type(sa_->received[0].data()));
        sa_->received.clear();
    }
}

/* A read that fails still answers the sender, whose buffer is free then;
 * the receive reports the failure. */
TEST_F(Rndv, FailedReadCompletesBothEnds)
{
    char *source = aligned(send_mem_, 0);
    RndvSend send;
    RndvRecv recv(context(), aligned(recv_mem_, 0), 9000);

    sa_->ep.flags = sb_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA;
    sb_->rdma_status              = QRV_ERR_IO_ERROR;
    sb_->posted                   = &recv.req;
    send.post(*sa_, source, 9000, QRV_TL_EP_FLAG_ZCOPY_RDMA);

    ASSERT_TRUE(recv.completed());
    EXPECT_EQ(QRV_ERR_IO_ERROR, recv.req.base.error);
    ASSERT_TRUE(send.completed());
    EXPECT_EQ(QRV_OK, send.req.base.error);
}

/* A receiver in the rendezvous mode "write" never reads: it offers its own
 * buffer, the sender writes (first fragment up to the end of the first MTU
 * of the misaligned destination) and ends with RNDV_SEND_DONE. */
TEST_F(Rndv, WriteModeOffersReceiveBuffer)
{
    std::vector<char> data = rndv_pattern(20000, 2);
    char *source           = aligned(send_mem_, 0);
    char *dest             = aligned(recv_mem_, 8);
    RndvSend send;
    RndvRecv recv(context(), dest, 20000);

    memcpy(source, data.data(), data.size());
    sa_->ep.flags     = QRV_TL_EP_FLAG_ZCOPY_RDMA;
    sb_->ep.flags     = QRV_TL_EP_FLAG_ZCOPY_RDMA | QRV_TL_EP_FLAG_RNDV_RDMA_WRITE;
    sa_->ep.alignment = 64;
    sa_->ep.mtu       = 2048;
    sb_->posted       = &recv.req;
    send.post(*sa_, source, 20000, QRV_TL_EP_FLAG_ZCOPY_RDMA);

    EXPECT_TRUE(sb_->rdma_fragments.empty());
    EXPECT_EQ((std::vector<size_t>{2040, 8192, 8192, 1576}), sa_->rdma_fragments);
    EXPECT_EQ((uintptr_t)dest, sa_->rdma_remote.at(0));
    EXPECT_EQ((uintptr_t)dest + 2040, sa_->rdma_remote.at(1));
    ASSERT_TRUE(send.completed());
    EXPECT_EQ(QRV_OK, send.req.base.error);
    EXPECT_EQ(nullptr, send.priv()->mem_region);
    ASSERT_TRUE(recv.completed());
    EXPECT_EQ(QRV_OK, recv.req.base.error);
    EXPECT_EQ(20000u, recv.req.completion.actual_len);
    EXPECT_EQ(0, memcmp(data.data(), dest, data.size()));
    EXPECT_EQ(nullptr, qrv_rreq_priv(&recv.req)->mem_region);
}

/* A receiver asked for a write whose buffer has no region to offer (below
 * the zero-copy threshold here) reads the sender's buffer when its transport
 * reads without a local key: one copy, not the data as messages. With a
 * local key needed there is no read either, and the answer carries no key. */
TEST_F(Rndv, WriteWithoutRegionReadsWhenNoLocalKeyIsNeeded)
{
    for (bool need_lkey : {false, true}) {
        SCOPED_TRACE(need_lkey ? "local key needed" : "no local key");
        std::vector<char> data = rndv_pattern(20000, 4);
        char *source           = aligned(send_mem_, 0);
        char *dest             = aligned(recv_mem_, 0);
        RndvSend send;
        RndvRecv recv(context(), dest, 20000);

        memcpy(source, data.data(), data.size());
        memset(dest, 0, 20000);
        sa_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA;
        sb_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA | QRV_TL_EP_FLAG_RNDV_RDMA_WRITE |
                        (need_lkey ? QRV_TL_EP_FLAG_NEED_LKEY : 0);
        sb_->ep.zcopy_thresh = 1 << 20;
        sa_->rdma_fragments.clear();
        sb_->rdma_fragments.clear();
        sa_->received.clear();
        sb_->posted = &recv.req;
        send.post(*sa_, source, 20000, QRV_TL_EP_FLAG_ZCOPY_RDMA);

        EXPECT_TRUE(sa_->rdma_fragments.empty());
        EXPECT_EQ(need_lkey, sb_->rdma_fragments.empty());
        ASSERT_TRUE(recv.completed());
        EXPECT_EQ(QRV_OK, recv.req.base.error);
        EXPECT_EQ(0, memcmp(data.data(), dest, data.size()));
        EXPECT_EQ(nullptr, qrv_rreq_priv(&recv.req)->mem_region);
        if (need_lkey) {
            continue; /* the messages path, tested on its own */
        }
        ASSERT_TRUE(send.completed());
        EXPECT_EQ(QRV_OK, send.req.base.error);
        EXPECT_EQ(nullptr, send.priv()->mem_region);
        ASSERT_EQ(1u, sa_->received.size());
        EXPECT_EQ(QRV_PROTO_PACKET_RNDV_RECV_DONE, qrv_proto_packet_type(sa_->received[0].data()));
    }
}

/* A write through transport buffers (no region on the sender) is cut at
 * max_bcopy_rdma; a failed write ends the send with its error and sends no
 * RNDV_SEND_DONE, which would report a half-written buffer complete. */
TEST_F(Rndv, CopiedWriteAndItsFailure)
{
    for (qrv_error_t status : {QRV_OK, QRV_ERR_IO_ERROR}) {
        SCOPED_TRACE(qrv_error_string(status));
        std::vector<char> data = rndv_pattern(3000, 3);
        char *source           = aligned(send_mem_, 0);
        char *dest             = aligned(recv_mem_, 0);
        RndvSend send;
        RndvRecv recv(context(), dest, 3000);

        memcpy(source, data.data(), data.size());
        memset(dest, 0, 3000);
        sa_->ep.flags    = QRV_TL_EP_FLAG_BCOPY_RDMA;
        sb_->ep.flags    = QRV_TL_EP_FLAG_BCOPY_RDMA;
        sa_->rdma_status = status;
        sa_->rdma_fragments.clear();
        sb_->received.clear();
        sb_->posted = &recv.req;
        send.post(*sa_, source, 3000);

        EXPECT_EQ((std::vector<size_t>{1024, 1024, 952}), sa_->rdma_fragments);
        ASSERT_TRUE(send.completed());
        EXPECT_EQ(status, send.req.base.error);
        if (status == QRV_OK) {
            ASSERT_TRUE(recv.completed());
            EXPECT_EQ(0, memcmp(data.data(), dest, data.size()));
            continue;
        }
        for (const std::string &p : sb_->received) {
            EXPECT_NE(QRV_PROTO_PACKET_RNDV_SEND_DONE, qrv_proto_packet_type(p.data()));
        }
        EXPECT_FALSE(recv.completed());
        qrv_proto_ep_remove_txn(b_, &qrv_rreq_priv(&recv.req)->txn);
        qrv_proto_rreq_release_mem_region(ba_, &recv.req);
    }
}

/* A software write into a receive buffer 3 bytes above an alignment
 * boundary skips the first 61 bytes, which RNDV_SW_RDMA_DONE carries. */
TEST_F(Rndv, SoftwareWriteCarriesHead)
{
    std::vector<char> data = rndv_pattern(10000, 4);
    char *source           = aligned(send_mem_, 0);
    char *dest             = aligned(recv_mem_, 3);
    RndvSend send;
    RndvRecv recv(context(), dest, 10000);

    memcpy(source, data.data(), data.size());
    for (RdmaChannel *ch : {sa_.get(), sb_.get()}) {
        ch->ep.rndv_sw_rdma_mask = QRV_TL_EP_FLAG_ZCOPY_SEND;
        ch->ep.alignment         = 64;
    }
    sb_->posted = &recv.req;
    send.post(*sa_, source, 10000, QRV_TL_EP_FLAG_ZCOPY_SEND);

    ASSERT_FALSE(sa_->rdma_remote.empty());
    EXPECT_EQ(0u, sa_->rdma_remote[0]);
    EXPECT_EQ((std::vector<size_t>{8192, 10000 - 61 - 8192}), sa_->rdma_fragments);
    const std::string &done = sb_->received.back();
    ASSERT_EQ(QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE, qrv_proto_packet_type(done.data()));
    EXPECT_EQ(13u + 61u, done.size());
    EXPECT_EQ(std::string(data.data(), 61), done.substr(13));
    EXPECT_EQ(std::vector<uint64_t>{(uintptr_t)dest + 61}, sb_->sw_released);
    ASSERT_TRUE(send.completed());
    EXPECT_EQ(QRV_OK, send.req.base.error);
    EXPECT_EQ(nullptr, send.priv()->mem_region);
    ASSERT_TRUE(recv.completed());
    EXPECT_EQ(QRV_OK, recv.req.base.error);
    EXPECT_EQ(0, memcmp(data.data(), dest, data.size()));
}

/* No aligned part to offer (a receive buffer shorter than its head), or no
 * software key from the transport: the answer carries no key, no region
 * stays held, and the data is sent as messages. */
TEST_F(Rndv, NoSoftwareKeyMeansMessages)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        char *source = aligned(send_mem_, 0);
        char *dest   = aligned(recv_mem_, 3);
        RndvSend send;
        RndvRecv recv(context(), dest, refuse ? 5000 : 40);

        for (RdmaChannel *ch : {sa_.get(), sb_.get()}) {
            ch->ep.rndv_sw_rdma_mask = QRV_TL_EP_FLAG_ZCOPY_SEND;
            ch->ep.alignment         = 64;
            ch->received.clear();
        }
        sb_->refuse_remote_data = refuse;
        sb_->posted             = &recv.req;
        sa_->hold_opcode_flags  = QRV_PROTO_SEND_FLAG_RNDV_DATA; /* the message family */
        send.post(*sa_, source, 5000, QRV_TL_EP_FLAG_ZCOPY_SEND);
        ASSERT_EQ(1u, sa_->received.size());

        qrv_proto_rts_resp_header_t resph;
        ASSERT_EQ(sizeof(resph), sa_->received[0].size());
        memcpy(&resph, sa_->received[0].data(), sizeof(resph));
        EXPECT_EQ(QRV_PROTO_RNDV_NO_KEY, resph.sg.remote.key);
        EXPECT_EQ(0u, resph.sg.length);
        EXPECT_EQ(nullptr, qrv_rreq_priv(&recv.req)->mem_region);
        EXPECT_TRUE(sa_->rdma_fragments.empty());
        EXPECT_NE(0u, send.priv()->op.send.opcode & QRV_PROTO_SEND_FLAG_RNDV_DATA);
        EXPECT_EQ(resph.rtid, send.priv()->rndv.rtid);

        drop_queued(*sa_, &send.priv()->op);
        qrv_proto_ep_remove_txn(b_, &qrv_rreq_priv(&recv.req)->txn);
        qrv_proto_sreq_clear_mem_region(&send.req);
    }
}

/* An RDMA read still queued when the connection moves to another transport
 * becomes an RNDV_RESP without key under a new receiver transaction. */
TEST_F(Rndv, QueuedReadResetToResponseWithoutKey)
{
    char *source = aligned(send_mem_, 0);
    RndvSend send;
    RndvRecv recv(context(), aligned(recv_mem_, 0), 9000);

    sa_->ep.flags = sb_->ep.flags = QRV_TL_EP_FLAG_ZCOPY_RDMA;
    sb_->hold                     = true;
    sb_->posted                   = &recv.req;
    send.post(*sa_, source, 9000, QRV_TL_EP_FLAG_ZCOPY_RDMA);
    ASSERT_EQ(1u, sb_->queued());

    qrv_tl_send_op_t *read = queue_pull_elem_non_empty(&sb_->channel.txq, qrv_tl_send_op_t, queue);
    EXPECT_EQ(QRV_PROTO_OP_WORD_RNDV_RDMA_READ, read->send.opcode);
    sb_->hold = false;
    sa_->hold = true;
    qrv_async_block(&context()->async);
    qrv_proto_op_resend(ba_, read, QRV_OK);
    qrv_async_unblock(&context()->async);

    EXPECT_TRUE(sb_->rdma_fragments.empty());
    ASSERT_EQ(1u, sa_->received.size());
    qrv_proto_rts_resp_header_t resph;
    memcpy(&resph, sa_->received[0].data(), sizeof(resph));
    EXPECT_EQ(QRV_PROTO_PACKET_RNDV_RESP, qrv_proto_packet_type(&resph));
    EXPECT_EQ(QRV_PROTO_RNDV_NO_KEY, resph.sg.remote.key);
    EXPECT_EQ(qrv_rreq_priv(&recv.req)->txn.tid, resph.rtid);
    EXPECT_NE(nullptr, qrv_proto_ep_find_txn(b_, resph.rtid));
    EXPECT_FALSE(recv.completed());

    drop_queued(*sa_, &send.priv()->op);
    qrv_proto_sreq_clear_mem_region(&send.req);
    qrv_proto_ep_remove_txn(b_, &qrv_rreq_priv(&recv.req)->txn);
}

/* The done packet of a software write comes from the peer: its head bytes
 * are copied only as far as the packet and the receive buffer go. */
TEST_F(Rndv, SoftwareDoneCopiesWithinBounds)
{
    struct Case {
        size_t recv_length;
        size_t carried;
        size_t copied;
    } cases[] = {{100, 61, 61}, {100, 20, 20}, {2, 61, 2}};

    sb_->ep.alignment = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recv_length);
        SCOPED_TRACE(c.carried);
        char *dest = aligned(recv_mem_, 3);
        RndvRecv recv(context(), dest, c.recv_length);

        memset(aligned(recv_mem_, 0), 0, 256);
        recv.req.completion.source     = ba_;
        recv.req.completion.sender_len = c.recv_length;
        qrv_proto_rreq_set_txn(b_, &recv.req);

        std::string packet(13 + c.carried, 'h');
        qrv_proto_sw_rdma_done_header_t hdr{};
        hdr.txnh.protoh.type_flags = QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE | 0x80;
        hdr.txnh.tid               = qrv_rreq_priv(&recv.req)->txn.tid;
        hdr.rkey                   = 77;
        memcpy(packet.data(), &hdr, sizeof(hdr));

        qrv_async_block(&context()->async);
        qrv_proto_conn_process_data(ba_, copied_recv_seg(packet));
        qrv_async_unblock(&context()->async);
        ASSERT_TRUE(recv.completed());
        EXPECT_EQ(std::string(c.copied, 'h'), std::string(dest, c.copied));
        EXPECT_EQ(0, dest[c.copied]);
        EXPECT_EQ(0, dest[-1]);
    }
}

} // namespace
