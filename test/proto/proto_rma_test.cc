/* One-sided sends: GET_REQ and RDMA-read gets, puts by RDMA write, and the
 * hardware and software atomics, over the RDMA test channel. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/rdma_channel.h"
#include "qrv/core/qrv.h"
#include "qrv/proto/proto_amo.h"
#include "qrv/proto/proto_rma.h"

using qrv_test::LogCapture;
using qrv_test::RdmaChannel;
using OneSided = qrv_test::RdmaPairTest;

namespace {

/* A one-sided request with the send function a test gives it. */
struct OneSidedSend {
    // The request handed to the transport; the constructor fills the parts every test needs and
    // the other fields stay zeroed.
    qrv_send_req_t req{};
    // Only its context is set, taken from the connection, so that queue() and completion find the
    // context.
    qrv_proto_mq_t mq{};
    qrv_mem_key_t mkey{};
    // Filled by release() with the state the request had before qrv_req_send_done ran, so a test
    // can see whether the send path had already marked it SENT.
    qrv_req_state_t state_at_release = QRV_REQ_NEW;
    // Backing storage for as_iov(); it lives in the object so the vector outlives the send.
    qrv_req_buffer_t iov[3]{};

    static void release(qrv_tl_send_op_t *op, qrv_error_t status)
    {
        qrv_send_req_t *sreq = qrv_sreq_from_op(op);

        // The state is read first because qrv_req_send_done moves it on to READY or COMPLETED.
        static_cast<OneSidedSend *>(sreq->base.context)->state_at_release = sreq->base.state;
        qrv_req_send_done(sreq, status);
    }

    OneSidedSend(qrv_proto_conn_t *conn, qrv_req_opcode_t opcode, void *buffer, size_t length)
    {
        mq.context                  = qrv_proto_conn_context(conn);
        req.base.mq                 = &mq;
        req.base.conn               = conn;
        req.base.data_type          = QRV_REQ_DATA_BUFFER;
        req.base.data.buffer.ptr    = buffer;
        req.base.data.buffer.length = length;
        req.base.context            = this;
        req.base.state              = QRV_REQ_INPROGRESS;
        // Starts at QRV_ERR_LAST rather than QRV_OK, so a later check for QRV_OK shows that
        // completion really wrote the error.
        req.base.error              = QRV_ERR_LAST;
        req.opcode                  = opcode;
        req.op.mem.remote_mkey      = &mkey;
        priv()->data_size           = length;
    }

    /* The same bytes as an I/O vector of three pieces. */
    void as_iov()
    {
        char *p       = (char *)req.base.data.buffer.ptr;
        size_t length = req.base.data.buffer.length;
        // The first two pieces take a third each and the last takes the rest: 10000 gives 3333,
        // 3333, 3334, while the 2-byte CSWAP operand gives 0, 0, 2, so the code must cope with
        // empty pieces.
        size_t cut[3] = {length / 3, length / 3, length - 2 * (length / 3)};

        for (int i = 0; i < 3; ++i) {
            iov[i].ptr    = p;
            iov[i].length = cut[i];
            p += cut[i];
        }
        req.base.data_type       = QRV_REQ_DATA_IOV;
        req.base.data.iov.count  = 3;
        req.base.data.iov.vector = iov;
    }

    // Serves any range the transport asks for by copying from stream_source at the offset, and
    // always reports the whole length as delivered.
    static size_t stream_cb(void *buffer, size_t length, size_t offset, void *context)
    {
        auto *self = static_cast<OneSidedSend *>(context);
        memcpy(buffer, self->stream_source + offset, length);
        return length;
    }
    // Null until as_stream() sets it; stream_cb must not be reached before that.
    const char *stream_source = nullptr;

    void as_stream()
    {
        // The buffer pointer and length are read before the stream fields are written, because the
        // stream callback keeps reading from the original bytes.
        stream_source               = (const char *)req.base.data.buffer.ptr;
        size_t length               = req.base.data.buffer.length;
        req.base.data_type          = QRV_REQ_DATA_STREAM;
        req.base.data.stream.cb     = stream_cb;
        req.base.data.stream.length = length;
    }

    qrv_sreq_priv_t *priv() { return qrv_sreq_priv(&req); }

    /* Queues it on the channel with the given send function. */
    void post(RdmaChannel &ch, unsigned word, qrv_tl_op_sg_xmit_func_t xmit,
              qrv_tl_op_release_func_t rel = release)
    {
        // The word is the transport send word, opcode plus flags; the release defaults to
        // OneSidedSend::release, which records state and completes the request.
        priv()->op.send.opcode  = word;
        priv()->op.send.xmit_sg = xmit;
        priv()->op.send.release = rel;
        queue(ch);
    }

    void post_inline(RdmaChannel &ch, unsigned word, qrv_tl_op_inline_xmit_func_t xmit)
    {
        priv()->op.send.opcode      = word;
        priv()->op.send.xmit_inline = xmit;
        priv()->op.send.release     = release;
        queue(ch);
    }

    void queue(RdmaChannel &ch)
    {
        // The op is queued while the context's async is blocked. The tests check the final state
        // right after this returns, with no progress call, so the channel completes the send
        // before then.
        qrv_async_block(&mq.context->async);
        qrv_proto_conn_send_op(ch.conn, &priv()->op);
        qrv_async_unblock(&mq.context->async);
    }
};

std::vector<char> rma_pattern(size_t length)
{
    std::vector<char> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // i*11 alone repeats every 256 bytes once stored in a char; the i>>9 term shifts the
        // pattern every 512 bytes, so byte 512 is 2 while byte 0 is 1, and a piece written 512
        // bytes off shows up as a mismatch.
        bytes[i] = (char)(i * 11 + (i >> 9) + 1);
    }
    return bytes;
}

/* Software packets: GET_REQ, ATOMIC_ADD without reply, and the fetching
 * kinds with the requester's tid; a 2-byte CSWAP is 17 bytes long. */
TEST_F(OneSided, SoftwarePacketLayouts)
{
    char result[8] = {};
    char packet[64];

    OneSidedSend get(ab_, QRV_REQ_OP_GET, result, 5000);
    get.req.op.mem.remote_vaddr = 0x1122334455667788;
    get.priv()->txn.tid         = 41;
    // The return value is the packet length; all 21 bytes are then compared exactly.
    ASSERT_EQ(21u, qrv_proto_send_get_req(&get.priv()->op, packet, nullptr));
    EXPECT_EQ(std::string("\x82\x29\0\0\0\x88\x77\x66\x55\x44\x33\x22\x11\x88\x13\0\0\0\0\0\0", 21),
              std::string(packet, 21));

    OneSidedSend add(ab_, QRV_REQ_OP_ATOMIC_ADD, nullptr, 0);
    add.req.op.atomic.remote_vaddr = 0x10;
    add.req.op.atomic.value        = 0xa1b2c3d4;
    add.req.op.atomic.order        = 1;
    ASSERT_EQ(11u, qrv_proto_send_atomic_add(&add.priv()->op, packet, nullptr));
    EXPECT_EQ(std::string("\x85\x10\0\0\0\0\0\0\0\xd4\xc3", 11), std::string(packet, 11));

    OneSidedSend fadd(ab_, QRV_REQ_OP_ATOMIC_FADD, result, 4);
    fadd.req.op.atomic.remote_vaddr = 0x20;
    fadd.req.op.atomic.value        = 0xa1b2c3d4;
    fadd.req.op.atomic.order        = 2;
    fadd.priv()->txn.tid            = 7;
    ASSERT_EQ(17u, qrv_proto_send_atomic_fadd(&fadd.priv()->op, packet, nullptr));
    EXPECT_EQ(std::string("\x86\x07\0\0\0\x20\0\0\0\0\0\0\0\xd4\xc3\xb2\xa1", 17),
              std::string(packet, 17));

    /* Compare operand from the value, swap operand from the data of any type. */
    struct {
        qrv_tl_op_inline_xmit_func_t xmit;
        int kind; /* 0 buffer, 1 stream, 2 iov */
    } members[] = {{qrv_proto_send_atomic_cswap_buf_inline, 0},
                   {qrv_proto_send_atomic_cswap_stream_inline, 1},
                   {qrv_proto_send_atomic_cswap_iov_inline, 2}};
    // The same expected packet for all three data types shows that each xmit reads the swap
    // operand from its own kind of data.
    for (const auto &m : members) {
        SCOPED_TRACE(m.kind);
        char swap[2] = {'S', 'W'};
        OneSidedSend cswap(ab_, QRV_REQ_OP_ATOMIC_CSWAP, swap, 2);
        cswap.req.op.atomic.remote_vaddr = 0x30;
        cswap.req.op.atomic.value        = 0x4142;
        cswap.req.op.atomic.order        = 1;
        cswap.priv()->txn.tid            = 9;
        if (m.kind == 1) {
            cswap.as_stream();
        } else if (m.kind == 2) {
            cswap.as_iov();
        }
        // Cleared for each case so bytes left by the previous case cannot pass the comparison.
        memset(packet, 0, sizeof(packet));
        ASSERT_EQ(17u, m.xmit(&cswap.priv()->op, packet, nullptr));
        EXPECT_EQ(std::string("\x88\x09\0\0\0\x30\0\0\0\0\0\0\0\x42\x41SW", 17),
                  std::string(packet, 17));
    }
}

/* Puts by RDMA write land at the remote address, every data type and class;
 * a long put toward an address 8 bytes above a 64-byte boundary with mtu
 * 2048 shortens its first fragment to 2040 bytes so that the others write
 * aligned, and says so at debug level. */
TEST_F(OneSided, PutByRdmaWrite)
{
    struct Case {
        const char *name;
        int kind; /* 0 buffer, 1 stream, 2 iov */
        bool is_inline;
        qrv_tl_op_sg_xmit_func_t xmit;
        qrv_tl_op_inline_xmit_func_t xmit_inline;
        size_t length;
        // Expected sizes of the RDMA writes. For buf_long, 8 + 2040 reaches the 2048 boundary,
        // then 4096 (max_bcopy_rdma), then 10000 - 2040 - 4096 = 3864. The zero-copy case sends
        // 2040, then two 8192-byte pieces, and 20000 - 2040 - 16384 = 1576.
        std::vector<size_t> fragments;
    } cases[] = {
        {"buf_inline", 0, true, nullptr, qrv_proto_rdma_write_put_buf_inline, 100, {100}},
        {"stream_inline", 1, true, nullptr, qrv_proto_rdma_write_put_stream_inline, 100, {100}},
        {"iov_inline", 2, true, nullptr, qrv_proto_rdma_write_put_iov_inline, 100, {100}},
        {"buf_short", 0, false, qrv_proto_rdma_write_put_buf_short, nullptr, 3000, {3000}},
        {"buf_short_zcopy",
         0,
         false,
         qrv_proto_rdma_write_put_buf_short_zcopy,
         nullptr,
         3000,
         {3000}},
        {"stream_short", 1, false, qrv_proto_rdma_write_put_stream_short, nullptr, 3000, {3000}},
        {"iov_short", 2, false, qrv_proto_rdma_write_put_iov_short, nullptr, 3000, {3000}},
        {"buf_long",
         0,
         false,
         qrv_proto_rdma_write_put_buf_long,
         nullptr,
         10000,
         {2040, 4096, 3864}},
        {"buf_long_zcopy",
         0,
         false,
         qrv_proto_rdma_write_put_buf_long_zcopy,
         nullptr,
         20000,
         {2040, 8192, 8192, 1576}},
        {"stream_long",
         1,
         false,
         qrv_proto_rdma_write_put_stream_long,
         nullptr,
         10000,
         {2040, 4096, 3864}},
        {"iov_long",
         2,
         false,
         qrv_proto_rdma_write_put_iov_long,
         nullptr,
         10000,
         {2040, 4096, 3864}},
    };

    // These endpoint limits apply to every case; inline and short sizes (100 and 3000) stay one
    // fragment.
    sa_->ep.alignment      = 64;
    sa_->ep.mtu            = 2048;
    sa_->ep.max_bcopy_rdma = 4096;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> data = rma_pattern(c.length);
        char *remote           = aligned(recv_mem_, 8);
        OneSidedSend put(ab_, QRV_REQ_OP_PUT, data.data(), c.length);

        // One byte past the end is zeroed too, so the check on remote[c.length] catches a write
        // beyond the put.
        memset(remote, 0, c.length + 1);
        put.req.op.mem.remote_vaddr = (uintptr_t)remote;
        if (c.kind == 1) {
            put.as_stream();
        } else if (c.kind == 2) {
            put.as_iov();
        }
        // The channel records fragments and remote addresses across sends, so they are cleared for
        // each case.
        sa_->rdma_fragments.clear();
        sa_->rdma_remote.clear();
        // The capture is made before posting so it sees the messages logged during the send.
        LogCapture log;
        if (c.is_inline) {
            put.post_inline(*sa_, QRV_TL_SEND_OP_RDMA_WRITE | QRV_TL_SEND_FLAG_INLINE,
                            c.xmit_inline);
        } else {
            put.post(*sa_, QRV_TL_SEND_OP_RDMA_WRITE, c.xmit);
        }
        if (c.fragments.size() > 1) {
            EXPECT_TRUE(log.has_debug("mtu is 2048"));
        } else {
            EXPECT_FALSE(log.has("mtu is"));
        }

        EXPECT_EQ(c.fragments, sa_->rdma_fragments);
        // The first fragment must start at the remote address itself, not at the aligned boundary.
        EXPECT_EQ((uintptr_t)remote, sa_->rdma_remote.at(0));
        ASSERT_EQ(QRV_REQ_COMPLETED, put.req.base.state);
        EXPECT_EQ(QRV_OK, put.req.base.error);
        EXPECT_EQ(0, memcmp(data.data(), remote, c.length));
        EXPECT_EQ(0, remote[c.length]);
    }
}

/* A PUT_SYNC that copies its data is SENT once the last byte is copied (the
 * buffer may be reused); a zero-copy one is not, its buffer is in use until
 * the release. */
TEST_F(OneSided, PutSyncSentOnlyWhenCopied)
{
    struct Case {
        qrv_tl_op_sg_xmit_func_t xmit;
        size_t length;
        qrv_req_state_t state;
    } cases[] = {
        {qrv_proto_rdma_write_put_sync_buf_short, 3000, QRV_REQ_SENT},
        {qrv_proto_rdma_write_put_sync_buf_long, 10000, QRV_REQ_SENT},
        {qrv_proto_rdma_write_put_sync_buf_short_zcopy, 3000, QRV_REQ_INPROGRESS},
        {qrv_proto_rdma_write_put_sync_buf_long_zcopy, 10000, QRV_REQ_INPROGRESS},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<char> data = rma_pattern(c.length);
        OneSidedSend put(ab_, QRV_REQ_OP_PUT_SYNC, data.data(), c.length);

        put.req.op.mem.remote_vaddr = (uintptr_t)aligned(recv_mem_, 0);
        // SIGNAL and SYNC are passed together for every case; only the xmit decides whether the
        // data is copied or sent by zero copy.
        put.post(*sa_, QRV_TL_SEND_OP_RDMA_WRITE | QRV_TL_SEND_FLAG_SIGNAL | QRV_TL_SEND_FLAG_SYNC,
                 c.xmit);
        // Checked through state_at_release, since by now the request has completed either way.
        EXPECT_EQ(c.state, put.state_at_release);
        EXPECT_EQ(QRV_REQ_COMPLETED, put.req.base.state);
    }
}

/* A get by RDMA read: into a transport buffer copied out by the release, or
 * straight into the registered buffer, whose first fragment ends at the end
 * of the first MTU (a full MTU when aligned) and the others are cut at
 * max_zcopy_rdma. */
TEST_F(OneSided, GetByRdmaRead)
{
    struct Case {
        size_t local_offset;
        size_t length;
        bool zcopy;
        // Expected RDMA read sizes. At offset 0 the first MTU is full (4096), then 8192, then
        // 20000 - 4096 - 8192 = 7712; at offset 10 the first read stops at 10 + 4086 = 4096,
        // leaving 7722 at the end.
        std::vector<size_t> fragments;
    } cases[] = {
        {0, 900, false, {900}},
        {0, 20000, true, {4096, 8192, 7712}},
        {10, 20000, true, {4086, 8192, 7722}},
    };

    sa_->ep.alignment      = 64;
    sa_->ep.mtu            = 4096;
    // The 900-byte short get fits in one read of at most 1024 bytes.
    sa_->ep.max_bcopy_rdma = 1024;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local_offset);
        SCOPED_TRACE(c.length);
        std::vector<char> data = rma_pattern(c.length);
        char *remote           = aligned(recv_mem_, 0);
        char *local            = aligned(send_mem_, c.local_offset);
        OneSidedSend get(ab_, QRV_REQ_OP_GET, local, c.length);

        memcpy(remote, data.data(), c.length);
        // Local memory is zeroed so the final memcmp proves the read filled it.
        memset(local, 0, c.length);
        get.req.op.mem.remote_vaddr = (uintptr_t)remote;
        sa_->rdma_fragments.clear();
        if (c.zcopy) {
            get.post(*sa_, 0xd2, qrv_proto_rdma_read_get_buf_long_zcopy);
        } else {
            // The short get needs qrv_proto_send_release_get_rdma as its release, since that is
            // where the data leaves the transport buffer.
            get.post(*sa_, 0x92, qrv_proto_rdma_read_get_buf_short,
                     qrv_proto_send_release_get_rdma);
        }
        EXPECT_EQ(c.fragments, sa_->rdma_fragments);
        ASSERT_EQ(QRV_REQ_COMPLETED, get.req.base.state);
        EXPECT_EQ(QRV_OK, get.req.base.error);
        EXPECT_EQ(0, memcmp(data.data(), local, c.length));
    }
}

/* Hardware atomics: the old value comes back through the transport buffer
 * into the request's data (a 4-byte FADD delivers exactly 4 bytes), with no
 * transaction taken. */
TEST_F(OneSided, HardwareAtomics)
{
    struct Case {
        unsigned word;
        qrv_tl_op_sg_xmit_func_t xmit;
        uint8_t order;
        uint64_t initial;
        uint64_t value; /* add operand, or compare */
        uint64_t swap;
        uint64_t after;
        // Cases by order: a 4-byte FADD turns 7 into 12 and returns 7; an 8-byte CSWAP with
        // compare 7 leaves 8 unchanged and returns 8, and on 7 it stores 9 and returns 7.
        uint64_t result;
    } cases[] = {
        {0x93, qrv_proto_rdma_atomic_fadd, 2, 7, 5, 0, 12, 7},
        {0x94, qrv_proto_rdma_atomic_cswap_buf_inline, 3, 8, 7, 9, 8, 8},
        {0x94, qrv_proto_rdma_atomic_cswap_buf_inline, 3, 7, 7, 9, 9, 7},
        {0x95, qrv_proto_rdma_atomic_cswap_buf_inline, 1, 0x1234, 0, 0x5678, 0x5678, 0x1234},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        SCOPED_TRACE(c.initial);
        // For sizes below 8 bytes the top byte is set to 0xff, so bytes outside the operand are
        // nonzero and the masked checks below would see a wider write.
        uint64_t remote = c.initial | 0xff00000000000000ull * (c.order < 3);
        uint64_t data   = c.swap | 0xee00000000000000ull * (c.order < 3);
        size_t size     = (size_t)1 << c.order;
        // Every case uses the FADD opcode on the request; the cases differ only in the transport
        // word, xmit and operands.
        OneSidedSend amo(ab_, QRV_REQ_OP_ATOMIC_FADD, &data, size);

        amo.req.op.atomic.remote_vaddr = (uintptr_t)&remote;
        // Set explicitly for the atomic fields, separate from the mem field the constructor fills.
        amo.req.op.atomic.remote_mkey  = &amo.mkey;
        amo.req.op.atomic.value        = c.value;
        amo.req.op.atomic.order        = c.order;
        amo.post(*sa_, c.word, c.xmit, qrv_proto_rdma_release_atomic);

        ASSERT_EQ(QRV_REQ_COMPLETED, amo.req.base.state);
        // The flag bit stays clear, showing that the reply comes through the transport buffer
        // without a transaction.
        EXPECT_EQ(0u, amo.priv()->flags & QRV_PROTO_SREQ_FLAG_ON_TXN);
        // A 4-byte operand gives the mask 0xffffffff; 8 bytes use all bits, because shifting by 64
        // would be undefined.
        uint64_t mask = (size == 8) ? ~0ull : ((1ull << (8 * size)) - 1);
        EXPECT_EQ(c.after, remote & mask);
        EXPECT_EQ(c.result, data & mask);
        EXPECT_EQ(data & ~mask, 0xee00000000000000ull & ~mask); /* only size bytes written */
    }
}

} // namespace
