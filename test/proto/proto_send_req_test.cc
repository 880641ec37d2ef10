/* The send entry and the packets its send functions produce, captured on the
 * test fabric: classes by size and data type, validation, refusals,
 * cancellation, the two-event completion of sends that wait for a reply,
 * and re-posting after the connection found its transport. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/proto_fixture.h"
#include "qrv/proto/proto_send_table.h"
#include "qrv_build_config.h"

using qrv_test::LogCapture;
using qrv_test::MockPairTest;

namespace {

constexpr size_t kMaxSend       = 4096; /* the test fabric's data channels */
constexpr size_t kMaxInlineData = 256 - 23;
constexpr qrv_ctxid_t kCtxid    = 0x1234;

qrv_mem_key_t g_some_key;

/* A send request over the bytes of `data`, as buffer, stream or I/O vector. */
struct Send {
    qrv_send_req_t req{};
    qrv_proto_mq_t mq{};
    std::string data;
    std::vector<qrv_req_buffer_t> iov;
    std::vector<std::string> pieces;
    int callbacks       = 0;
    size_t stream_chunk = SIZE_MAX; /* per callback; 0: hands nothing */

    Send(qrv_proto_conn_t *conn, qrv_req_opcode_t opcode, qrv_req_data_type_t type,
         std::string bytes)
        : data(std::move(bytes))
    {
        mq.context            = conn->ep->context;
        mq.ctxid              = kCtxid;
        req.base.state        = QRV_REQ_NEW;
        req.base.mq           = &mq;
        req.base.conn         = conn;
        req.base.data_type    = type;
        req.base.context      = this;
        req.base.completed_cb = [](void *arg) { ++static_cast<Send *>(arg)->callbacks; };
        req.opcode            = opcode;

        switch (opcode) {
        case QRV_REQ_OP_SEND:
        case QRV_REQ_OP_SEND_SYNC:
            req.op.send.tag      = 0xabcd0123;
            req.op.send.imm_data = 77;
            break;
        case QRV_REQ_OP_PUT:
        case QRV_REQ_OP_PUT_SYNC:
        case QRV_REQ_OP_GET:
            req.op.mem.remote_vaddr = 0x1122334455667788;
            req.op.mem.remote_mkey  = &g_some_key;
            break;
        case QRV_REQ_OP_AM:
            req.op.am.hid      = 9;
            req.op.am.imm_data = 66;
            break;
        default:
            req.op.atomic.remote_vaddr = 0x1000;
            req.op.atomic.remote_mkey  = &g_some_key;
            req.op.atomic.order        = 3;
            break;
        }

        switch (type) {
        case QRV_REQ_DATA_BUFFER:
            req.base.data.buffer.ptr    = data.data();
            req.base.data.buffer.length = data.size();
            break;
        case QRV_REQ_DATA_STREAM:
            req.base.data.stream.cb     = stream_cb;
            req.base.data.stream.length = data.size();
            break;
        case QRV_REQ_DATA_IOV:
            /* Uneven pieces with empty ones between and behind them. */
            for (size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 + 1) {
                pieces.push_back(data.substr(at, n));
                pieces.emplace_back();
            }
            for (std::string &p : pieces) {
                iov.push_back(qrv_req_buffer_t{p.data(), p.size(), nullptr});
            }
            req.base.data.iov.count  = (unsigned)iov.size();
            req.base.data.iov.vector = iov.data();
            break;
        }
    }

    static size_t stream_cb(void *buffer, size_t length, size_t offset, void *arg)
    {
        Send *s  = static_cast<Send *>(arg);
        size_t n = std::min(length, s->stream_chunk);

        EXPECT_LE(offset + length, s->data.size());
        memcpy(buffer, s->data.data() + offset, n);
        return n;
    }

    qrv_sreq_priv_t *priv() { return qrv_sreq_priv(&req); }
    qrv_error_t post() { return qrv_req_send(&req); }
};

std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');

    for (size_t i = 0; i < size; ++i) {
        s[i] = (char)(i * 31 + seed * 7 + (i >> 8));
    }
    return s;
}

/* A message as it came off the wire. */
struct Message {
    unsigned type = 0;
    std::string header; /* the first packet's header */
    bool has_total = false;
    uint64_t total = 0;
    std::string payload;
    std::vector<size_t> sizes; /* of each packet */
    bool framed = true;        /* DATA packets behind the first, LF on the last only */
};

size_t header_length(unsigned type)
{
    switch (type) {
    case QRV_PROTO_PACKET_EAGER:
        return sizeof(qrv_proto_eager_header_t);
    case QRV_PROTO_PACKET_EAGER_SYNC:
        return sizeof(qrv_proto_eager_sync_header_t);
    case QRV_PROTO_PACKET_PUT:
        return sizeof(qrv_proto_put_header_t);
    case QRV_PROTO_PACKET_PUT_SYNC:
        return sizeof(qrv_proto_put_sync_header_t);
    case QRV_PROTO_PACKET_AM:
        return sizeof(qrv_proto_am_header_t);
    case QRV_PROTO_PACKET_ATOMIC_SWAP:
        return sizeof(qrv_proto_atomic_header_t);
    default:
        return 0;
    }
}

Message parse(const std::vector<std::string> &packets)
{
    Message m;
    size_t h;

    for (size_t i = 0; i < packets.size(); ++i) {
        const std::string &p = packets[i];
        bool last            = qrv_proto_packet_is_last(p.data());

        m.sizes.push_back(p.size());
        m.framed = m.framed && (last == (i + 1 == packets.size()));
        if (i == 0) {
            m.type      = qrv_proto_packet_type(p.data());
            h           = header_length(m.type);
            m.has_total = !last && ((m.type == QRV_PROTO_PACKET_EAGER) ||
                                    (m.type == QRV_PROTO_PACKET_EAGER_SYNC));
            if (m.has_total) {
                memcpy(&m.total, p.data() + h, sizeof(m.total));
                h += sizeof(m.total);
            }
            m.header = p.substr(0, h);
        } else {
            m.framed = m.framed && (qrv_proto_packet_type(p.data()) == QRV_PROTO_PACKET_DATA);
            h        = 1;
        }
        m.payload += p.substr(h);
    }
    return m;
}

template <typename T> T header_of(const Message &m)
{
    T h;

    EXPECT_GE(m.header.size(), sizeof(T));
    memcpy(&h, m.header.data(), sizeof(T));
    return h;
}

/* Two endpoints connected on the fabric's rc transport. */
class SendEntry : public MockPairTest {
protected:
    /* start: begin the search for a transport (a send already did). */
    void establish(bool start = true)
    {
        ASSERT_NO_FATAL_FAILURE(MockPairTest::establish(start));
        ASSERT_EQ(kMaxSend, ab_->channel->max_send);
        ASSERT_EQ(kMaxInlineData, ab_->max_inline_data);
    }

    /* The data packets that reached b from a since the call began. */
    template <typename F> std::vector<std::string> packets_of(F &&send)
    {
        size_t first = fabric_.delivered.size();
        std::vector<std::string> packets;

        send();
        fabric_.progress(3);
        for (size_t i = first; i < fabric_.delivered.size(); ++i) {
            if (!fabric_.delivered[i].is_estb() && (fabric_.delivered[i].src == fabric_.node(a_))) {
                packets.push_back(fabric_.delivered[i].bytes);
            }
        }
        return packets;
    }

    /* What the receive path does with a reply of the request's transaction. */
    void reply(Send &s, unsigned packet_type, qrv_error_t status)
    {
        qrv_async_block(&context()->async);
        qrv_proto_txn_t *txn = qrv_proto_ep_get_txn(a_, s.priv()->txn.tid, packet_type, "reply");
        ASSERT_EQ(&s.priv()->txn, txn);
        qrv_proto_sreq_release_txn(&s.req, status);
        qrv_async_unblock(&context()->async);
    }
};

/* Every message family, data type and size class: the packets, their
 * headers and payload, and how the request completes. */
TEST_F(SendEntry, PacketsByOpcodeDataTypeAndSize)
{
    establish();

    const qrv_req_opcode_t opcodes[]  = {QRV_REQ_OP_SEND, QRV_REQ_OP_SEND_SYNC, QRV_REQ_OP_PUT,
                                         QRV_REQ_OP_PUT_SYNC, QRV_REQ_OP_AM};
    const qrv_req_data_type_t types[] = {QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_STREAM,
                                         QRV_REQ_DATA_IOV};

    for (qrv_req_opcode_t opcode : opcodes) {
        const size_t h       = qrv_proto_header_sizes[opcode];
        const bool eager     = (opcode == QRV_REQ_OP_SEND) || (opcode == QRV_REQ_OP_SEND_SYNC);
        const size_t first   = h + (eager ? 8 : 0); /* header of a first packet of several */
        const size_t sizes[] = {0,
                                1,
                                kMaxInlineData,
                                kMaxInlineData + 1,
                                kMaxSend - h,
                                kMaxSend - h + 1,
                                3 * kMaxSend + 17};

        for (qrv_req_data_type_t type : types) {
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message()
                             << "opcode " << opcode << " type " << type << " size " << size);
                Send s(ab_, opcode, type, pattern(size, opcode));

                auto packets = packets_of([&] { ASSERT_EQ(QRV_OK, s.post()); });
                Message m    = parse(packets);

                /* The class: inline up to the inline limit, one packet up to
                 * max_send less the header, fragments beyond. */
                EXPECT_EQ(size <= kMaxInlineData,
                          (s.priv()->op.send.opcode & QRV_TL_SEND_FLAG_INLINE) != 0);
                size_t expected_packets = (size + h <= kMaxSend)
                                              ? 1
                                              : 1 + (size - (kMaxSend - first) + kMaxSend - 2) /
                                                        (kMaxSend - 1);
                ASSERT_EQ(expected_packets, packets.size());
                EXPECT_TRUE(m.framed);
                EXPECT_EQ(s.data, m.payload);
                /* Only an eager first packet carries the total length. */
                EXPECT_EQ(eager && (expected_packets > 1), m.has_total);
                if (m.has_total) {
                    EXPECT_EQ(size, m.total);
                }
                if (expected_packets > 1) {
                    EXPECT_EQ(kMaxSend, m.sizes[0]);
                }

                switch (opcode) {
                case QRV_REQ_OP_SEND: {
                    auto eh = header_of<qrv_proto_eager_header_t>(m);
                    EXPECT_EQ(QRV_PROTO_PACKET_EAGER, m.type);
                    EXPECT_EQ(kCtxid, eh.match.ctxid);
                    EXPECT_EQ(0xabcd0123u, eh.match.tag);
                    EXPECT_EQ(77u, eh.match.imm);
                    break;
                }
                case QRV_REQ_OP_SEND_SYNC: {
                    auto sh = header_of<qrv_proto_eager_sync_header_t>(m);
                    EXPECT_EQ(QRV_PROTO_PACKET_EAGER_SYNC, m.type);
                    EXPECT_EQ(s.priv()->txn.tid, sh.txnh.tid);
                    EXPECT_EQ(0xabcd0123u, sh.match.tag);
                    break;
                }
                case QRV_REQ_OP_PUT:
                    EXPECT_EQ(QRV_PROTO_PACKET_PUT, m.type);
                    EXPECT_EQ(0x1122334455667788u, header_of<qrv_proto_put_header_t>(m).address);
                    break;
                case QRV_REQ_OP_PUT_SYNC: {
                    auto ph = header_of<qrv_proto_put_sync_header_t>(m);
                    EXPECT_EQ(QRV_PROTO_PACKET_PUT_SYNC, m.type);
                    EXPECT_EQ(0x1122334455667788u, ph.address);
                    EXPECT_EQ(s.priv()->txn.tid, ph.tid);
                    break;
                }
                default: {
                    auto ah = header_of<qrv_proto_am_header_t>(m);
                    EXPECT_EQ(QRV_PROTO_PACKET_AM, m.type);
                    EXPECT_EQ(9u, ah.hid);
                    EXPECT_EQ(66u, ah.imm);
                    break;
                }
                }

                /* A synchronous send waits for its reply; its bytes are in the
                 * transport's buffer. The others are done at release. */
                if (opcode == QRV_REQ_OP_SEND_SYNC) {
                    EXPECT_EQ(QRV_REQ_SENT, s.req.base.state);
                    EXPECT_EQ(0, s.callbacks);
                    reply(s, QRV_PROTO_PACKET_SYNC_RESP, QRV_OK);
                }
                EXPECT_EQ(QRV_REQ_COMPLETED, s.req.base.state);
                /* A synchronous put completes at the target's answer: no
                 * memory is mapped at its address, so only an empty one is
                 * accepted. */
                EXPECT_EQ(((opcode == QRV_REQ_OP_PUT_SYNC) && (size > 0)) ? QRV_ERR_OUT_OF_RANGE
                                                                          : QRV_OK,
                          s.req.base.error);
                EXPECT_EQ(1, s.callbacks);
            }
        }
    }
}

/* A stream whose callback hands over less than asked: the fill asks again;
 * a callback that hands over nothing ends the message, and the request
 * fails instead of the send looping. */
TEST_F(SendEntry, StreamCallbackShortAndEmpty)
{
    establish();
    const size_t sizes[] = {100, 1000, 3 * kMaxSend};

    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Send partial(ab_, QRV_REQ_OP_SEND, QRV_REQ_DATA_STREAM, pattern(size));
        partial.stream_chunk = 77;
        Message m            = parse(packets_of([&] { ASSERT_EQ(QRV_OK, partial.post()); }));
        EXPECT_EQ(partial.data, m.payload);
        EXPECT_EQ(QRV_OK, partial.req.base.error);

        for (qrv_req_opcode_t opcode : {QRV_REQ_OP_SEND, QRV_REQ_OP_SEND_SYNC}) {
            Send empty(ab_, opcode, QRV_REQ_DATA_STREAM, pattern(size));
            empty.stream_chunk = 0;
            LogCapture log(QRV_LOG_LEVEL_ERROR);
            auto packets = packets_of([&] { ASSERT_EQ(QRV_OK, empty.post()); });
            EXPECT_TRUE(log.has("stream callback of send request"));
            EXPECT_EQ(1u, packets.size());
            EXPECT_EQ(QRV_REQ_COMPLETED, empty.req.base.state);
            EXPECT_EQ(QRV_ERR_IO_ERROR, empty.req.base.error);
            EXPECT_EQ(1, empty.callbacks);
            /* The failed synchronous send left no transaction behind. */
            EXPECT_EQ(nullptr, qrv_proto_ep_find_txn(a_, empty.priv()->txn.tid));
        }
    }
}

/* An I/O vector whose last element ends exactly at a fragment boundary
 * ends there; empty elements behind the budget cost one empty DATA packet. */
TEST_F(SendEntry, IovFragmentBoundaries)
{
    establish();
    const size_t first = kMaxSend - 19; /* data of an eager first packet of several */
    std::string a = pattern(first, 1), b = pattern(kMaxSend - 1, 2), none;

    for (bool trailing_empty : {false, true}) {
        SCOPED_TRACE(trailing_empty);
        Send s(ab_, QRV_REQ_OP_SEND, QRV_REQ_DATA_IOV, "");
        s.iov = {{none.data(), 0, nullptr},
                 {a.data(), a.size(), nullptr},
                 {b.data(), b.size(), nullptr}};
        if (trailing_empty) {
            s.iov.push_back({none.data(), 0, nullptr});
        }
        s.req.base.data.iov.count  = (unsigned)s.iov.size();
        s.req.base.data.iov.vector = s.iov.data();

        auto packets = packets_of([&] { ASSERT_EQ(QRV_OK, s.post()); });
        Message m    = parse(packets);
        EXPECT_TRUE(m.framed);
        EXPECT_EQ(a + b, m.payload);
        EXPECT_EQ(trailing_empty ? 3u : 2u, packets.size());
        if (trailing_empty) {
            EXPECT_EQ(1u, m.sizes.back());
        }
        EXPECT_EQ(QRV_OK, s.req.base.error);
    }
}

/* The software swap: one inline packet of 13 header bytes and the operand;
 * it waits for the target's answer. */
TEST_F(SendEntry, AtomicSwapPackets)
{
    establish();

    for (uint8_t order = 0; order <= 3; ++order) {
        for (qrv_req_data_type_t type : {QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_IOV}) {
            SCOPED_TRACE(testing::Message() << "order " << (int)order << " type " << type);
            Send s(ab_, QRV_REQ_OP_ATOMIC_SWAP, type, pattern(1u << order));
            s.req.op.atomic.order = order;

            auto packets = packets_of([&] { ASSERT_EQ(QRV_OK, s.post()); });
            ASSERT_EQ(1u, packets.size());
            EXPECT_EQ(13u + (1u << order), packets[0].size());
            Message m = parse(packets);
            auto ah   = header_of<qrv_proto_atomic_header_t>(m);
            EXPECT_EQ(QRV_PROTO_PACKET_ATOMIC_SWAP | QRV_PROTO_PACKET_FLAG_LF,
                      ah.txnh.protoh.type_flags);
            EXPECT_EQ(s.priv()->txn.tid, ah.txnh.tid);
            EXPECT_EQ(0x1000u, ah.address);
            EXPECT_EQ(s.data, m.payload);
            /* The peer mapped nothing there: it refuses the swap. */
            EXPECT_EQ(QRV_REQ_COMPLETED, s.req.base.state);
            EXPECT_EQ(QRV_ERR_OUT_OF_RANGE, s.req.base.error);
        }
    }
}

/* Requests that break the rules are refused with their line, and nothing is
 * queued or held, in the release configuration too; operations without a
 * send function are refused as well. */
TEST_F(SendEntry, RefusedRequests)
{
    establish();

    struct Case {
        const char *name;
        qrv_req_opcode_t opcode;
        size_t size;
        std::function<void(Send &)> change;
        qrv_error_t status;
        const char *line;
    } cases[] = {
        {"posted twice", QRV_REQ_OP_SEND, 8, [](Send &s) { s.req.base.state = QRV_REQ_INPROGRESS; },
         QRV_ERR_INVALID_PARAM, "send request state must be NEW"},
        {"opcode", QRV_REQ_OP_SEND, 8, [](Send &s) { s.req.opcode = (qrv_req_opcode_t)10; },
         QRV_ERR_INVALID_PARAM, "invalid send opcode: 10"},
        {"order", QRV_REQ_OP_ATOMIC_SWAP, 8, [](Send &s) { s.req.op.atomic.order = 4; },
         QRV_ERR_INVALID_PARAM, "invalid atomic order 4, expected a value in 0..3"},
        {"no key", QRV_REQ_OP_PUT, 8, [](Send &s) { s.req.op.mem.remote_mkey = nullptr; },
         QRV_ERR_INVALID_PARAM, "remote memory key cannot be NULL"},
        {"fadd size", QRV_REQ_OP_ATOMIC_FADD, 4, [](Send &) {}, QRV_ERR_INVALID_PARAM,
         "invalid data size 4, expected 8"},
        {"swap size", QRV_REQ_OP_ATOMIC_SWAP, 3, [](Send &s) { s.req.op.atomic.order = 1; },
         QRV_ERR_INVALID_PARAM, "invalid data size 3, expected 2"},
        {"get into a long iov", QRV_REQ_OP_GET, kMaxSend,
         [](Send &s) {
             s.req.base.data_type      = QRV_REQ_DATA_IOV;
             s.req.base.data.iov.count = 1;
             s.iov.assign(1, {s.data.data(), s.data.size(), nullptr});
             s.req.base.data.iov.vector = s.iov.data();
         },
         QRV_ERR_INVALID_PARAM, "a GET into an I/O vector is limited to 4091 bytes"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Send s(ab_, c.opcode, QRV_REQ_DATA_BUFFER, pattern(c.size));
        c.change(s);
        qrv_req_state_t state = s.req.base.state;
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        auto packets = packets_of([&] { EXPECT_EQ(c.status, s.post()); });
        EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_TRUE(packets.empty());
        EXPECT_EQ(state, s.req.base.state);
        EXPECT_EQ(0, s.callbacks);
    }
}

/* Cancelling in each state: an eager send completes on its own (a lazy one
 * gets a NOP behind it), a synchronous one that waits for its reply sends
 * CANCEL, a finished one is left alone, one never posted is refused. */
TEST_F(SendEntry, CancelSendByState)
{
    Send lazy(ab_, QRV_REQ_OP_SEND, QRV_REQ_DATA_BUFFER, pattern(10));
    Send eager(ab_, QRV_REQ_OP_SEND, QRV_REQ_DATA_BUFFER, pattern(10));
    Send sync(ab_, QRV_REQ_OP_SEND_SYNC, QRV_REQ_DATA_BUFFER, pattern(10));
    Send fresh(ab_, QRV_REQ_OP_SEND, QRV_REQ_DATA_BUFFER, pattern(10));
    lazy.req.flags = QRV_REQ_SEND_FLAG_LAZY;

    /* Queued while the connection looks for its transport: in progress. */
    ASSERT_EQ(QRV_OK, lazy.post());
    ASSERT_EQ(QRV_OK, eager.post());
    ASSERT_EQ(QRV_REQ_INPROGRESS, lazy.req.base.state);
    EXPECT_EQ(QRV_ERR_NO_PROGRESS, qrv_req_cancel_send(&lazy.req));
    EXPECT_EQ(QRV_OK, qrv_req_cancel_send(&eager.req));
    {
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_req_cancel_send(&fresh.req));
        EXPECT_TRUE(log.has("cannot cancel send request")) << log.text();
    }
    establish(false);
    fabric_.progress(3);
    auto sync_packets = packets_of([&] {
        ASSERT_EQ(QRV_OK, sync.post());
        EXPECT_EQ(QRV_ERR_NO_PROGRESS, qrv_req_cancel_send(&sync.req));
    });

    /* The NOP behind both sends, and nothing for the plain one. */
    std::vector<std::string> packets;
    for (const auto &p : fabric_.delivered) {
        if (!p.is_estb() && (p.src == fabric_.node(a_))) {
            packets.push_back(p.bytes);
        }
    }
    ASSERT_EQ(5u, packets.size());
    EXPECT_EQ(QRV_PROTO_PACKET_EAGER, qrv_proto_packet_type(packets[0].data()));
    EXPECT_EQ(QRV_PROTO_PACKET_EAGER, qrv_proto_packet_type(packets[1].data()));
    EXPECT_EQ(std::string("\x81\0\0\0\0\0\0\0\0", 9), packets[2]);
    EXPECT_EQ(QRV_REQ_COMPLETED, lazy.req.base.state);
    EXPECT_EQ(QRV_OK, qrv_req_cancel_send(&lazy.req)); /* completed already */

    /* The synchronous one waits for its reply: CANCEL with its tid. */
    ASSERT_EQ(2u, sync_packets.size());
    EXPECT_EQ(QRV_PROTO_PACKET_EAGER_SYNC, qrv_proto_packet_type(sync_packets[0].data()));
    qrv_proto_txn_header_t cancel;
    ASSERT_EQ(sizeof(cancel), sync_packets[1].size());
    memcpy(&cancel, sync_packets[1].data(), sizeof(cancel));
    EXPECT_EQ(QRV_PROTO_PACKET_CANCEL | QRV_PROTO_PACKET_FLAG_LF, cancel.protoh.type_flags);
    EXPECT_EQ(sync.priv()->txn.tid, cancel.tid);

    /* The receiver had not matched it: its CANCEL_ACK ended it cancelled. */
    EXPECT_EQ(QRV_REQ_COMPLETED, sync.req.base.state);
    EXPECT_EQ(QRV_ERR_CANCELED, sync.req.base.error);
}

/* A CANCEL posted while its synchronous send waits for a data channel is
 * queued behind it; the send takes a new transaction when it is posted
 * again on the new channel, and the CANCEL must name that one, or the
 * receiver never answers it. */
TEST_F(SendEntry, CancelBehindItsResendNamesTheNewTransaction)
{
    Send sync(ab_, QRV_REQ_OP_SEND_SYNC, QRV_REQ_DATA_BUFFER, pattern(10));

    ASSERT_EQ(QRV_OK, sync.post());
    qrv_tid_t first = sync.priv()->txn.tid;
    EXPECT_EQ(QRV_ERR_NO_PROGRESS, qrv_req_cancel_send(&sync.req));
    auto packets = packets_of([&] {
        establish(false);
        fabric_.progress(3);
    });

    ASSERT_EQ(2u, packets.size());
    EXPECT_EQ(QRV_PROTO_PACKET_EAGER_SYNC, qrv_proto_packet_type(packets[0].data()));
    qrv_proto_txn_header_t cancel;
    ASSERT_EQ(sizeof(cancel), packets[1].size());
    memcpy(&cancel, packets[1].data(), sizeof(cancel));
    EXPECT_EQ(QRV_PROTO_PACKET_CANCEL | QRV_PROTO_PACKET_FLAG_LF, cancel.protoh.type_flags);
    EXPECT_NE(first, sync.priv()->txn.tid);
    EXPECT_EQ(sync.priv()->txn.tid, cancel.tid);
    EXPECT_EQ(QRV_REQ_COMPLETED, sync.req.base.state);
    EXPECT_EQ(QRV_ERR_CANCELED, sync.req.base.error);
}

/* A reply that comes before the transport hands the request back (a
 * CANCEL_ACK to a send still held by the transport) completes it only at
 * the release, with the reply's status; a transport error ends it at once
 * and drops its transaction. */
TEST_F(SendEntry, ReplyBeforeReleaseCompletesAtRelease)
{
    Send s(ab_, QRV_REQ_OP_SEND_SYNC, QRV_REQ_DATA_BUFFER, pattern(100));
    Send failed(ab_, QRV_REQ_OP_SEND_SYNC, QRV_REQ_DATA_BUFFER, pattern(100));

    /* Before the connection has a channel the operations wait on its
     * pending queue: the test plays the transport. */
    ASSERT_EQ(QRV_OK, s.post());
    ASSERT_EQ(QRV_OK, failed.post());
    qrv_async_block(&context()->async);
    ASSERT_EQ(2u, queue_length(&ab_->pending_txq));
    EXPECT_EQ(&s.priv()->op.queue, queue_pull_non_empty(&ab_->pending_txq));
    EXPECT_EQ(&failed.priv()->op.queue, queue_pull_non_empty(&ab_->pending_txq));
    qrv_async_unblock(&context()->async);

    reply(s, QRV_PROTO_PACKET_CANCEL_ACK, QRV_ERR_CANCELED);
    EXPECT_EQ(QRV_REQ_INPROGRESS, s.req.base.state);
    EXPECT_EQ(0, s.callbacks);
    /* Its reply is in: nothing is left to cancel. */
    EXPECT_EQ(QRV_OK, qrv_req_cancel_send(&s.req));
    EXPECT_TRUE(queue_is_empty(&ab_->pending_txq));

    qrv_async_block(&context()->async);
    s.priv()->op.send.release(&s.priv()->op, QRV_OK);
    failed.priv()->op.send.release(&failed.priv()->op, QRV_ERR_IO_ERROR);
    qrv_async_unblock(&context()->async);

    EXPECT_EQ(QRV_REQ_COMPLETED, s.req.base.state);
    EXPECT_EQ(QRV_ERR_CANCELED, s.req.base.error);
    EXPECT_EQ(1, s.callbacks);
    EXPECT_EQ(QRV_REQ_COMPLETED, failed.req.base.state);
    EXPECT_EQ(QRV_ERR_IO_ERROR, failed.req.base.error);
    EXPECT_EQ(nullptr, qrv_proto_ep_find_txn(a_, failed.priv()->txn.tid));
}

/* Sends posted before the connection has a data channel are classified for
 * the out-of-band channel (no inline room, atomics parked), then posted
 * again in order on the new channel, where they go inline. */
TEST_F(SendEntry, RepostedOnTheNewChannelInOrder)
{
    std::vector<std::unique_ptr<Send>> sends;

    for (unsigned i = 0; i < 4; ++i) {
        sends.push_back(
            std::make_unique<Send>(ab_, QRV_REQ_OP_SEND, QRV_REQ_DATA_BUFFER, pattern(20, i)));
        sends.back()->req.op.send.tag = i;
    }
    sends.push_back(
        std::make_unique<Send>(ab_, QRV_REQ_OP_ATOMIC_SWAP, QRV_REQ_DATA_BUFFER, pattern(8)));
    for (auto &s : sends) {
        ASSERT_EQ(QRV_OK, s->post());
        EXPECT_EQ(0u, s->priv()->op.send.opcode & QRV_TL_SEND_FLAG_INLINE);
    }

    establish(false);
    fabric_.progress(3);

    std::vector<std::string> packets;
    for (const auto &p : fabric_.delivered) {
        if (!p.is_estb() && (p.src == fabric_.node(a_))) {
            packets.push_back(p.bytes);
        }
    }
    ASSERT_EQ(sends.size(), packets.size());
    for (unsigned i = 0; i < 4; ++i) {
        auto eh = header_of<qrv_proto_eager_header_t>(parse({packets[i]}));
        EXPECT_EQ(i, eh.match.tag);
        EXPECT_NE(0u, sends[i]->priv()->op.send.opcode & QRV_TL_SEND_FLAG_INLINE);
        EXPECT_EQ(QRV_REQ_COMPLETED, sends[i]->req.base.state);
        EXPECT_EQ(1, sends[i]->callbacks);
    }
    EXPECT_EQ(QRV_PROTO_PACKET_ATOMIC_SWAP, qrv_proto_packet_type(packets[4].data()));
    EXPECT_EQ(21u, packets[4].size());
    /* The peer mapped nothing there: it refuses the swap. */
    EXPECT_EQ(QRV_REQ_COMPLETED, sends[4]->req.base.state);
    EXPECT_EQ(QRV_ERR_OUT_OF_RANGE, sends[4]->req.base.error);
}

} // namespace
