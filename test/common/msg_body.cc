// The messaging body of msg_body.h.
#include "common/msg_body.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/now_sec.h"
#include "common/pattern.h"
#include "common/wait_pace.h"
#include "qrv/proto/proto_conn.h"

namespace qrv_test {
namespace {

// Handler id the receiver registers for active messages and that every Am send names; it must
// match on both ends.
constexpr qrv_hid_t kAmHid   = 7;
// Tag of the message that closes each one-sided case. It lies outside the kTagBase + index range
// of the tagged cases, so the two never match each other.
constexpr qrv_tag_t kDoneTag = 0xd0d0d0d0;
// Each tagged case uses kTagBase + index as its tag. kTagBase - 1, - 2 and - 3 are kept for the
// cancel steps, so they never collide with a case.
constexpr qrv_tag_t kTagBase = 0x5a000000;
// Room for the largest case, 4 MiB, plus slack. run_put writes a sentinel byte just past each put,
// so a 4 MiB put touches byte 4 << 20. The atomics use bytes 8 to 16.
constexpr size_t kTargetSize = (4u << 20) + 64;

// The enumerator order is the index into the names, opcodes and headers tables below. A new Op
// needs an entry in each table at the same position.
enum class Op {
    Send,
    SendSync,
    Am,
    Put,
    PutSync,
    Swap,
    Get,
    Add,
    Fadd,
    Cswap
};

const char *op_name(Op op)
{
    static const char *names[] = {"send", "send_sync", "am",  "put",  "put_sync",
                                  "swap", "get",       "add", "fadd", "cswap"};
    // Indexes by the enumerator's value with no bounds check, so the table must hold one entry per
    // Op.
    return names[(int)op];
}

qrv_req_opcode_t opcode_of(Op op)
{
    // The protocol opcode for each Op, in enumerator order; post_send writes it into the request.
    static const qrv_req_opcode_t opcodes[] = {QRV_REQ_OP_SEND,        QRV_REQ_OP_SEND_SYNC,
                                               QRV_REQ_OP_AM,          QRV_REQ_OP_PUT,
                                               QRV_REQ_OP_PUT_SYNC,    QRV_REQ_OP_ATOMIC_SWAP,
                                               QRV_REQ_OP_GET,         QRV_REQ_OP_ATOMIC_ADD,
                                               QRV_REQ_OP_ATOMIC_FADD, QRV_REQ_OP_ATOMIC_CSWAP};
    return opcodes[(int)op];
}

/* The protocol header in front of the data of a one-packet message. */
size_t header_of(Op op)
{
    // Header bytes per Op, in enumerator order. make_cases subtracts them from max_send to get the
    // largest one-packet payload of each operation.
    static const size_t headers[] = {11, 15, 6, 9, 9, 13, 21, 13, 13, 13};
    return headers[(int)op];
}

/* The first record of the exchange: the sender's limits and the receiver's
 * target memory for puts and swaps. */
struct Setup {
    // Filled only by the sender, from its send connection. The receiver takes these from the
    // exchanged record, so both ends build the same case list.
    uint64_t max_inline_data;
    uint64_t max_send;
    // The receiver's mapped address stored as an integer. post_send offsets it for puts, gets and
    // atomics.
    uint64_t target;
    qrv_mem_key_t key;
};

// One step of the run. Its position in the list becomes the index that picks the tag, the pattern
// seed and the immediate value.
struct Case {
    Op op;
    qrv_req_data_type_t type;
    size_t size;
    // Equal to size except in the truncation cases. The receiver expects min(size, recv_size)
    // bytes.
    size_t recv_size;   /* smaller than size: truncated */
    // The atomic cases reuse this flag. For Cswap it chooses a compare that matches; Swap and Fadd
    // ignore it; Add always has it false.
    bool recv_first;    /* the receive is posted before the send */
    // Only the buffer-to-buffer cases set this to QRV_REQ_DATA_BUFFER. All others shift the type
    // with (type + 1) % 3.
    int recv_type = -1; /* the receive's data type; -1: the one after the
                                             sender's */
};

// Both ends call this with the sender's limits, so their lists and indexes agree. Any change to
// the order shifts every later case's tag, pattern and immediate value.
std::vector<Case> make_cases(const Setup &setup)
{
    const qrv_req_data_type_t types[] = {QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_STREAM,
                                         QRV_REQ_DATA_IOV};
    const Op ops[]   = {Op::Send, Op::SendSync, Op::Am, Op::Put, Op::PutSync, Op::Get};
    // run asserts that the inline limit is above 1, so inl - 1 is at least 1.
    const size_t inl = setup.max_inline_data;
    std::vector<Case> cases;
    unsigned n = 0;

    for (Op op : ops) {
        // Sizes either side of pkt test the step from one packet to several.
        const size_t pkt          = setup.max_send - header_of(op);
        // With inl 64, max_send 8192 and Send (header 11), pkt is 8181. The sizes are then 0, 1,
        // 63, 64, 65, 8180, 8181, 8182, 64 KiB, 1 MiB and 4 MiB.
        std::vector<size_t> sizes = {0,   1,       inl - 1,   inl,      inl + 1, pkt - 1,
                                     pkt, pkt + 1, 64u << 10, 1u << 20, 4u << 20};
        // Edges can coincide: with inl 2 the list holds 1 twice. Sorting and removing duplicates
        // keeps one case per size.
        std::sort(sizes.begin(), sizes.end());
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
        for (qrv_req_data_type_t type : types) {
            for (size_t size : sizes) {
                /* A get fills an I/O vector from one reply packet only. */
                if ((op == Op::Get) && (type == QRV_REQ_DATA_IOV) && (size > setup.max_send - 5)) {
                    continue;
                }
                // n counts across every loop, so recv_first alternates from case to case, starting
                // with true.
                cases.push_back(Case{op, type, size, size, (n++ % 2) == 0});
            }
        }
    }
    // Only widths 1, 2, 4 and 8 are generated. post_send turns the width into the power-of-two
    // order.
    for (Op op : {Op::Swap, Op::Fadd, Op::Cswap}) {
        for (qrv_req_data_type_t type : types) {
            for (size_t size : {1, 2, 4, 8}) {
                /* recv_first: a compare that matches */
                cases.push_back(Case{op, type, size, size, (n++ % 2) == 0});
            }
        }
    }
    // Add returns no old value, so only a buffer type is tried. Its width travels in atomic_size,
    // not in the data.
    for (size_t size : {1, 2, 4, 8}) {
        cases.push_back(Case{Op::Add, QRV_REQ_DATA_BUFFER, size, size, false});
    }
    /* Receives smaller than their messages. */
    cases.push_back(Case{Op::Send, QRV_REQ_DATA_BUFFER, inl + 1, 1, true});
    // A stream longer than one packet, received into an inl-byte buffer; the rest is cut off.
    cases.push_back(Case{Op::Send, QRV_REQ_DATA_STREAM, setup.max_send + 1, inl, false});
    // The I/O vector receive splits 1000 bytes into uneven pieces, so truncation ends partway
    // through a piece.
    cases.push_back(Case{Op::SendSync, QRV_REQ_DATA_IOV, 64u << 10, 1000, true});
    // Cuts off only the last byte of a 1 MiB message.
    cases.push_back(Case{Op::Send, QRV_REQ_DATA_IOV, 1u << 20, (1u << 20) - 1, false});
    /* Buffer to buffer: a rendezvous may move them in place. */
    for (Op op : {Op::Send, Op::SendSync}) {
        // recv_type is given explicitly so the receive stays a buffer. BufferToBufferRendezvous
        // counts exactly these cases and the one below.
        for (size_t size : {64u << 10, 1u << 20, 4u << 20}) {
            cases.push_back(
                Case{op, QRV_REQ_DATA_BUFFER, size, size, (n++ % 2) == 0, QRV_REQ_DATA_BUFFER});
        }
    }
    // A truncated buffer-to-buffer transfer: 100 bytes short of a 1 MiB send.
    cases.push_back(
        Case{Op::Send, QRV_REQ_DATA_BUFFER, 1u << 20, (1u << 20) - 100, true, QRV_REQ_DATA_BUFFER});
    return cases;
}

// Runs progress until done() holds. The condition is checked before each progress call, so one
// that already holds returns at once. On the deadline it records a non-fatal failure and returns
// false; callers go on to their EXPECTs, which then fail.
bool wait_for(MsgLayout &layout, const std::function<bool()> &done)
{
    double deadline = NowSec() + layout.deadline_sec;
    WaitPace pace;

    while (!done()) {
        // Nothing advances requests or handlers while waiting except this call.
        qrv_progress(layout.context());
        if (NowSec() > deadline) {
            ADD_FAILURE() << "timed out";
            return false;
        }
        // Yields between polls as WaitPace decides.
        pace.idle();
    }
    return true;
}

/* A request and the bytes it sends from or receives into: a buffer, a
 * stream over them, or an I/O vector of uneven pieces with empty ones. */
struct Slot {
    qrv_send_req_t sreq{};
    qrv_recv_req_t rreq{};
    // set_data stores pointers into this string. It must not be resized after the request is
    // posted, or the request points into freed memory.
    std::string bytes;
    // Filled by stream_cb once produced reaches the data size.
    std::string result; /* the old value of a stream swap */
    // Its pieces point into bytes and are appended on each set_data call.
    std::vector<qrv_req_buffer_t> iov;
    // Bytes a send stream has handed out. At the data size, later callbacks are taken as the old
    // value the operation returned.
    size_t produced    = 0;
    // Raised by the completion callback. The tests expect exactly one per request.
    int callbacks      = 0;
    // Sends stream_cb's copies into bytes. Receives and gets set it.
    bool receive       = false;
    // Stays 0 except for Add, which carries no data but still needs a width for the order.
    size_t atomic_size = 0; /* operand width, when not the data's */

    void set_data(qrv_req_base_t *base, qrv_req_data_type_t type)
    {
        base->data_type    = type;
        // The Slot's address is the callback argument, so a Slot must stay in place until its
        // request completes.
        base->context      = this;
        // The lambda captures nothing, so it converts to a plain function pointer.
        base->completed_cb = [](void *arg) { ++static_cast<Slot *>(arg)->callbacks; };
        switch (type) {
        case QRV_REQ_DATA_BUFFER:
            base->data.buffer.ptr    = bytes.data();
            base->data.buffer.length = bytes.size();
            break;
        case QRV_REQ_DATA_STREAM:
            base->data.stream.cb     = stream_cb;
            base->data.stream.length = bytes.size();
            break;
        default:
            // Piece lengths grow 1, 8, 43, 218… and each is followed by an empty piece. For 10
            // bytes this gives [0,1), empty, [1,9), empty, [9,10), empty: 6 entries. Empty data
            // gives a count of 0.
            for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 5 + 3) {
                // The last piece is cut to fit the bytes that remain.
                n = std::min(n, bytes.size() - at);
                iov.push_back(qrv_req_buffer_t{bytes.data() + at, n, nullptr});
                iov.push_back(qrv_req_buffer_t{bytes.data() + at + n, 0, nullptr});
            }
            base->data.iov.count  = (unsigned)iov.size();
            base->data.iov.vector = iov.data();
            break;
        }
    }

    // Serves three roles, chosen by receive and produced: storing received data, supplying send
    // data, and taking back the old value after the operand has been sent. It always reports the
    // full length as handled.
    static size_t stream_cb(void *buffer, size_t length, size_t offset, void *arg)
    {
        Slot *s = static_cast<Slot *>(arg);

        // Receives and gets copy from the transport's buffer into bytes at the given offset.
        if (s->receive) {
            EXPECT_LE(offset + length, s->bytes.size());
            memcpy(s->bytes.data() + offset, buffer, length);
        } else if (s->produced < s->bytes.size()) {
            EXPECT_LE(offset + length, s->bytes.size());
            memcpy(buffer, s->bytes.data() + offset, length);
            s->produced += length;
        } else {
            /* The answer of a swap, once its operand was taken. */
            s->result.resize(std::max(s->result.size(), offset + length));
            memcpy(s->result.data() + offset, buffer, length);
        }
        return length;
    }
};

/* Active messages of the receiver, one message at a time. */
struct AmSink {
    std::string data;
    qrv_imm_t imm   = 0;
    qrv_conn_h conn = nullptr;
    // Set when the last fragment arrives. Any later call to am_handler is reported as a failure.
    bool done       = false;
};
// am_handler has no argument of its own, so it reaches the sink through this global. Only the
// receiver's run_am sets it, and clears it once done, so a stray message is reported.
AmSink *g_am_sink;

// Fragments carry their offset, so they are placed by offset and need not arrive in order.
void am_handler(qrv_conn_h conn, qrv_imm_t imm, void *data, size_t length, size_t offset,
                unsigned last)
{
    AmSink *sink = g_am_sink;

    if ((sink == nullptr) || sink->done) {
        ADD_FAILURE() << "unexpected active message of " << length << " bytes at " << offset;
        return;
    }
    // Resizing fills any gap before offset with zeros until its fragment lands.
    sink->data.resize(std::max(sink->data.size(), offset + length));
    memcpy(sink->data.data() + offset, data, length);
    sink->imm  = imm;
    sink->conn = conn;
    // A nonzero last marks the message complete.
    sink->done = (last != 0);
}

// Runs the whole sequence on one end. The code tests is_sender and is_receiver separately, so one
// process may be sender, receiver or both. Both ends must make the same calls to exchange, through
// setup and barrier, in the same order.
class Body {
public:
    explicit Body(MsgLayout &layout) : l_(layout) {}

    void run()
    {
        // ASSERTs inside setup only return from setup, so the fatal failure is checked here.
        setup();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        std::vector<Case> cases = make_cases(setup_);
        // Every case ends with a barrier, so the two ends go through the list together.
        for (unsigned i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(::testing::Message()
                         << "case " << i << ": " << op_name(c.op) << " type " << c.type << " size "
                         << c.size << " into " << c.recv_size);
            run_case(i, c);
            // HasFailure counts every failure so far in the test. After one, the cancel steps and
            // teardown are skipped.
            if (::testing::Test::HasFailure()) {
                return; /* one broken case is enough to read */
            }
        }
        cancel_receives();
        cancel_sends();
        refused_one_sided();
        teardown();
    }

private:
    // Each end fills in what it knows and exchanges the record. The sender's limits and the
    // receiver's target and key end up in setup_ on both ends.
    void setup()
    {
        Setup mine{}, theirs{};
        std::string record;
        // In and out: qrv_mem_map may map more than asked for, and the ASSERT checks that it
        // mapped at least kTargetSize.
        size_t length = kTargetSize;

        if (l_.is_sender()) {
            auto *conn           = l_.send_conn();
            mine.max_inline_data = conn->max_inline_data;
            mine.max_send        = conn->channel->max_send;
        }
        if (l_.is_receiver()) {
            // The AM handler and the memory that one-sided operations target exist only on the
            // receiver.
            ASSERT_EQ(QRV_OK, qrv_mem_map(l_.context(), &target_, &length, 0, nullptr, 0));
            ASSERT_GE(length, kTargetSize);
            ASSERT_EQ(QRV_OK, qrv_mem_get_key(l_.context(), target_, &mine.key));
            mine.target = (uintptr_t)target_;
            ASSERT_EQ(QRV_OK, qrv_set_am_handler(l_.context(), kAmHid, am_handler,
                                                 QRV_AM_FLAG_CONTEXT_SAFE));
        }
        // Sends the raw struct bytes, so both ends must share the Setup layout.
        record = l_.exchange(std::string((const char *)&mine, sizeof(mine)));
        ASSERT_EQ(sizeof(theirs), record.size());
        memcpy(&theirs, record.data(), sizeof(theirs));

        // A sender-only end keeps its own limits and takes the target and key from the peer. A
        // receiver-only end takes the sender's limits and keeps its own target and key. An end
        // that is both already has everything in mine.
        setup_ = l_.is_sender() ? mine : theirs;
        if (!l_.is_receiver()) {
            setup_.target = theirs.target;
            setup_.key    = theirs.key;
        } else if (!l_.is_sender()) {
            setup_.target = mine.target;
            setup_.key    = mine.key;
        }
        // make_cases relies on this: with max_inline_data at 1, inl - 1 would be 0.
        ASSERT_GT(setup_.max_inline_data, 1u);
    }

    void teardown()
    {
        if (l_.is_receiver()) {
            // Removes the handler before the memory goes away.
            EXPECT_EQ(QRV_OK, qrv_set_am_handler(l_.context(), kAmHid, nullptr, 0));
            EXPECT_EQ(QRV_OK, qrv_mem_unmap(l_.context(), target_, kTargetSize, 0));
        }
    }

    /* Both ends at the same step. */
    void barrier() { l_.exchange(""); }

    /* remote_vaddr 0: the usual place in the receiver's target. */
    void post_send(Slot &s, Op op, qrv_req_data_type_t type, unsigned index, qrv_tag_t tag,
                   uint64_t remote_vaddr = 0)
    {
        // Builds the request on the Slot's own data and posts it. Fields of op that are not set
        // here, such as atomic.value and the flags, must be set by the caller first.
        qrv_send_req_t *r = &s.sreq;

        s.set_data(&r->base, type);
        // Every post and cancel in this code starts from NEW.
        r->base.state = QRV_REQ_NEW;
        r->base.mq    = l_.mq();
        r->base.conn  = l_.send_conn();
        r->opcode     = opcode_of(op);
        switch (op) {
        case Op::Send:
        case Op::SendSync:
            r->op.send.tag      = tag;
            // The receiver checks sender_imm against index * 3, which ties the message to its
            // case.
            r->op.send.imm_data = index * 3;
            break;
        case Op::Am:
            r->op.am.hid      = kAmHid;
            r->op.am.imm_data = index * 3;
            break;
        case Op::Put:
        case Op::PutSync:
            // Passing 0 selects the target's start, so an explicit address of 0 cannot be chosen.
            r->op.mem.remote_vaddr = remote_vaddr ? remote_vaddr : setup_.target;
            r->op.mem.remote_mkey  = &setup_.key;
            break;
        case Op::Get:
            r->op.mem.remote_vaddr = remote_vaddr ? remote_vaddr : setup_.target;
            r->op.mem.remote_mkey  = &setup_.key;
            break;
        case Op::Swap:
        case Op::Add:
        case Op::Fadd:
        case Op::Cswap:
            // Atomics default to the word at offset 8, which run_swap and run_atomic prepare.
            r->op.atomic.remote_vaddr = remote_vaddr ? remote_vaddr : setup_.target + 8;
            r->op.atomic.remote_mkey  = &setup_.key;
            // The order is log2 of the width: ctz(8) is 3 and ctz(1) is 0. Add has no data, so it
            // uses atomic_size.
            r->op.atomic.order        = (uint8_t)__builtin_ctzl(s.atomic_size ? s.atomic_size
                                                                              : s.bytes.size());
            break;
        }
        ASSERT_EQ(QRV_OK, qrv_req_send(r));
        // state is a bit set; any of these bits means the send was accepted.
        EXPECT_TRUE(r->base.state &
                    (QRV_REQ_INPROGRESS | QRV_REQ_SENT | QRV_REQ_READY | QRV_REQ_COMPLETED))
            << r->base.state;
    }

    void post_recv(Slot &s, qrv_req_data_type_t type, qrv_tag_t tag, bool any_conn)
    {
        // Makes stream_cb write received data into bytes.
        s.receive = true;
        s.set_data(&s.rreq.base, type);
        s.rreq.base.state = QRV_REQ_NEW;
        s.rreq.base.mq    = l_.mq();
        // A null conn matches any connection. run_tagged still expects the completion's source to
        // be the receive connection.
        s.rreq.base.conn  = any_conn ? nullptr : l_.recv_conn();
        s.rreq.tag        = tag;
        // The full mask needs an exact tag match.
        s.rreq.tag_mask   = ~0u;
        ASSERT_EQ(QRV_OK, qrv_req_recv(&s.rreq));
    }

    void wait_send(Slot &s)
    {
        // Waits on the completion callback, then checks the state and that the callback ran
        // exactly once.
        wait_for(l_, [&] { return s.callbacks > 0; });
        EXPECT_EQ(QRV_REQ_COMPLETED, s.sreq.base.state);
        EXPECT_EQ(1, s.callbacks);
    }

    /* A one-sided operation is seen by its target once a message sent after
     * it on the same connection arrived. */
    void done_message(unsigned index)
    {
        // The payload is the case index, so a done message from the wrong case fails the byte
        // comparison.
        if (l_.is_sender()) {
            Slot done;
            done.bytes = std::string((const char *)&index, sizeof(index));
            post_send(done, Op::Send, QRV_REQ_DATA_BUFFER, index, kDoneTag);
            // Waits only for local completion; the receiver's wait below is what orders the ends.
            wait_send(done);
        }
        if (l_.is_receiver()) {
            Slot done;
            done.bytes.resize(sizeof(index));
            post_recv(done, QRV_REQ_DATA_BUFFER, kDoneTag, false);
            wait_for(l_, [&] { return done.callbacks > 0; });
            EXPECT_EQ(QRV_OK, done.rreq.base.error);
            EXPECT_EQ(std::string((const char *)&index, sizeof(index)), done.bytes);
        }
    }

    // Every case routine ends in a barrier, so run can move on to the next case safely.
    void run_case(unsigned index, const Case &c)
    {
        switch (c.op) {
        case Op::Send:
        case Op::SendSync:
            run_tagged(index, c);
            break;
        case Op::Am:
            run_am(index, c);
            break;
        case Op::Put:
        case Op::PutSync:
            run_put(index, c);
            break;
        case Op::Swap:
            run_swap(index, c);
            break;
        case Op::Get:
            run_get(index, c);
            break;
        case Op::Add:
        case Op::Fadd:
        case Op::Cswap:
            run_atomic(index, c);
            break;
        }
    }

    void run_tagged(unsigned index, const Case &c)
    {
        // The tag is unique per case, so a late message from one case cannot match another's
        // receive.
        const qrv_tag_t tag  = kTagBase + index;
        /* Receives take the data type after the sender's. */
        const auto recv_type = (c.recv_type >= 0) ? (qrv_req_data_type_t)c.recv_type
                                                  : (qrv_req_data_type_t)((c.type + 1) % 3);
        // For size inl + 1 into 1 byte, actual is 1 and the error is truncation.
        const size_t actual  = std::min(c.size, c.recv_size);
        Slot send, recv;

        /* Each end makes only the bytes it uses: they run to megabytes,
         * and fresh memory is dear under a sanitizer. The receiver checks
         * what arrived against the pattern in place. */
        if (l_.is_sender()) {
            // Pattern output depends on the index, so both ends derive the same bytes without
            // sending them.
            send.bytes = Pattern(c.size, index);
        }
        if (l_.is_receiver()) {
            // Bytes that were never written stay at 0xee and fail the pattern check.
            recv.bytes.assign(c.recv_size, '\xee');
        }

        // The receive is posted and waiting before the barrier, so the message finds it expected.
        // Every fourth case also accepts any connection.
        if (l_.is_receiver() && c.recv_first) {
            post_recv(recv, recv_type, tag, index % 4 == 0);
            EXPECT_EQ(QRV_REQ_EXPECTED, recv.rreq.base.state);
        }
        if (c.recv_first) {
            // The barrier happens only in this case, so it holds the send until the receive is
            // posted.
            barrier();
        }
        if (l_.is_sender()) {
            post_send(send, c.op, c.type, index, tag);
        }
        if (l_.is_receiver() && !c.recv_first) {
            // Posted after the send may already have arrived, which exercises the
            // unexpected-message path.
            post_recv(recv, recv_type, tag, index % 4 == 1);
        }
        if (l_.is_sender()) {
            wait_send(send);
            EXPECT_EQ(QRV_OK, send.sreq.base.error);
        }
        if (l_.is_receiver()) {
            wait_for(l_, [&] { return recv.callbacks > 0; });
            const qrv_recv_completion_t &rc = recv.rreq.completion;
            EXPECT_EQ(QRV_REQ_COMPLETED, recv.rreq.base.state);
            // Only a receive shorter than the message reports truncation.
            EXPECT_EQ((c.recv_size < c.size) ? QRV_ERR_MESSAGE_TRUNCATED : QRV_OK,
                      recv.rreq.base.error);
            // sender_len is the full message size even when the receive truncates it.
            EXPECT_EQ(c.size, rc.sender_len);
            EXPECT_EQ(actual, rc.actual_len);
            EXPECT_EQ(tag, rc.sender_tag);
            EXPECT_EQ(index * 3, rc.sender_imm);
            EXPECT_EQ(l_.recv_conn(), rc.source);
            // The test expects PatternDifference to return actual when every received byte matches
            // the index's pattern.
            EXPECT_EQ(actual, PatternDifference(recv.bytes.data(), actual, index));
        }
        // Keeps the next case from starting while this one is still in flight.
        barrier();
    }

    void run_am(unsigned index, const Case &c)
    {
        AmSink sink;
        Slot send;

        if (l_.is_sender()) {
            send.bytes = Pattern(c.size, index);
        }
        if (l_.is_receiver()) {
            /* Fragments then land in place, not in a buffer grown again
             * and again. */
            sink.data.reserve(c.size);
            // Set before the barrier, so the first fragment already finds the sink.
            g_am_sink = &sink;
        }
        barrier();
        if (l_.is_sender()) {
            post_send(send, c.op, c.type, index, 0);
            wait_send(send);
            EXPECT_EQ(QRV_OK, send.sreq.base.error);
        }
        if (l_.is_receiver()) {
            wait_for(l_, [&] { return sink.done; });
            // Cleared so later cases report any active message that arrives after this one.
            g_am_sink        = nullptr;
            const size_t got = std::min(c.size, sink.data.size());
            // The size is checked apart from the content, so a short message shows as a size
            // mismatch.
            EXPECT_EQ(c.size, sink.data.size());
            EXPECT_EQ(got, PatternDifference(sink.data.data(), got, index));
            EXPECT_EQ(index * 3, sink.imm);
            EXPECT_EQ(l_.recv_conn(), sink.conn);
        }
        barrier();
    }

    void run_put(unsigned index, const Case &c)
    {
        Slot send;

        if (l_.is_receiver()) {
            // Writes c.size + 1 bytes: the put's range plus one sentinel byte checked after it.
            memset(target_, 0xee, c.size + 1);
        }
        barrier();
        if (l_.is_sender()) {
            send.bytes = Pattern(c.size, index);
            post_send(send, c.op, c.type, index, 0);
            wait_send(send);
            EXPECT_EQ(QRV_OK, send.sreq.base.error);
        }
        // Orders the check below after the put has landed at the target.
        done_message(index);
        if (l_.is_receiver()) {
            EXPECT_EQ(c.size, PatternDifference(target_, c.size, index));
            EXPECT_EQ('\xee', static_cast<char *>(target_)[c.size]) << "written past the put";
        }
        barrier();
    }

    void run_swap(unsigned index, const Case &c)
    {
        // The target word holds 8 old bytes. Only the first c.size are swapped for new_value,
        // which uses a different seed.
        const std::string old_value = Pattern(8, index), new_value = Pattern(c.size, index + 1000);
        char *word = static_cast<char *>(target_) + 8;
        Slot send;

        if (l_.is_receiver()) {
            memcpy(word, old_value.data(), 8);
        }
        barrier();
        if (l_.is_sender()) {
            send.bytes = new_value;
            post_send(send, c.op, c.type, index, 0);
            wait_send(send);
            EXPECT_EQ(QRV_OK, send.sreq.base.error);
            /* The old value came back into the request's data. */
            const std::string &got = (c.type == QRV_REQ_DATA_STREAM) ? send.result : send.bytes;
            // A stream swap returns the old bytes through result; other types overwrite bytes in
            // place.
            EXPECT_EQ(old_value.substr(0, c.size), got);
        }
        done_message(index);
        if (l_.is_receiver()) {
            EXPECT_EQ(new_value, std::string(word, c.size));
            // With c.size 2, bytes 0 to 2 hold the new value and bytes 2 to 8 keep the old word.
            EXPECT_EQ(old_value.substr(c.size), std::string(word + c.size, 8 - c.size));
        }
        barrier();
    }

    void run_get(unsigned index, const Case &c)
    {
        Slot get;

        if (l_.is_receiver()) {
            FillPattern(target_, c.size, index);
            static_cast<char *>(target_)[c.size] = '\xee';
        }
        barrier();
        if (l_.is_sender()) {
            get.bytes.assign(c.size, '\x11');
            get.receive = true;
            post_send(get, c.op, c.type, index, 0);
            wait_send(get);
            EXPECT_EQ(QRV_OK, get.sreq.base.error);
            EXPECT_EQ(c.size, PatternDifference(get.bytes.data(), c.size, index));
        }
        barrier();
    }

    /* Add, fetch-and-add and compare-and-swap on a word of the target; the
     * old value comes back in the data of the fetching kinds. */
    void run_atomic(unsigned index, const Case &c)
    {
        const std::string initial = Pattern(8, index);
        // Width 8 gets an explicit all-ones mask, because shifting by 64 would be undefined. Width
        // 2 gives 0xffff.
        const uint64_t mask       = (c.size == 8) ? ~0ull : ((1ull << (8 * c.size)) - 1);
        const bool match          = c.recv_first;
        uint64_t old_word, operand, swap = 0, expected;
        char *word = static_cast<char *>(target_) + 8;
        Slot send;

        memcpy(&old_word, initial.data(), 8);
        // The operand differs per case and sets bits in every byte.
        operand = 0x0102030405060708ull * (index + 1);
        if (c.op == Op::Cswap) {
            // A compare that does not match has its lowest bit flipped, within the width.
            operand = match ? (old_word & mask) : ((old_word ^ 1) & mask);
            memcpy(&swap, Pattern(8, index + 1000).data(), 8);
            swap &= mask;
        }
        switch (c.op) {
        case Op::Add:
        case Op::Fadd:
            // Only the low width bytes change and the carry is dropped. With width 1, the low byte
            // becomes (old + operand) & 0xff and the upper 7 bytes stay.
            expected = (old_word & ~mask) | ((old_word + operand) & mask);
            break;
        default:
            // A matching Cswap replaces the low width bytes with swap; otherwise the word is
            // unchanged.
            expected = match ? ((old_word & ~mask) | swap) : old_word;
            break;
        }

        if (l_.is_receiver()) {
            memcpy(word, &old_word, 8);
        }
        barrier();
        if (l_.is_sender()) {
            if (c.op == Op::Add) {
                // Add sends no data, so its width comes from atomic_size.
                send.atomic_size = c.size;
            } else if (c.op == Op::Cswap) {
                // For Cswap the data carries the new value, while atomic.value carries the
                // compare.
                send.bytes.assign((const char *)&swap, c.size);
            } else {
                // Fadd's data is only space for the old value. Setting produced to the width sends
                // every stream callback to result.
                send.bytes.assign(c.size, '\0');
                send.produced = c.size; /* a stream only takes the answer */
            }
            // post_send does not set this field, so it is written before posting.
            send.sreq.op.atomic.value = operand;
            post_send(send, c.op, c.type, index, 0);
            wait_send(send);
            EXPECT_EQ(QRV_OK, send.sreq.base.error);
            if (c.op != Op::Add) {
                const std::string &got = (c.type == QRV_REQ_DATA_STREAM) ? send.result : send.bytes;
                // Fetching kinds return the old bytes of the width, taken from the initial
                // pattern.
                EXPECT_EQ(initial.substr(0, c.size), got) << "old value";
            }
        }
        done_message(index);
        if (l_.is_receiver()) {
            uint64_t now;
            memcpy(&now, word, 8);
            EXPECT_EQ(expected, now);
        }
        barrier();
    }

    /* A receive never posted, waiting, and finished. */
    void cancel_receives()
    {
        // Receive cancels run only where there is a receiver.
        if (!l_.is_receiver()) {
            return;
        }
        Slot fresh, waiting;
        fresh.bytes.resize(8);
        fresh.receive = true;
        fresh.set_data(&fresh.rreq.base, QRV_REQ_DATA_BUFFER);
        fresh.rreq.base.state = QRV_REQ_NEW;
        fresh.rreq.base.mq    = l_.mq();
        // A receive that was never posted cannot be cancelled.
        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_req_cancel_recv(&fresh.rreq));

        waiting.bytes.resize(8);
        // No send ever uses kTagBase - 1, so this receive stays waiting until it is cancelled.
        post_recv(waiting, QRV_REQ_DATA_IOV, kTagBase - 1, false);
        EXPECT_EQ(QRV_REQ_EXPECTED, waiting.rreq.base.state);
        EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&waiting.rreq));
        // Cancelling ends the receive through its normal completion callback.
        wait_for(l_, [&] { return waiting.callbacks > 0; });
        EXPECT_EQ(QRV_REQ_COMPLETED, waiting.rreq.base.state);
        EXPECT_EQ(QRV_ERR_CANCELED, waiting.rreq.base.error);
        EXPECT_EQ(0u, waiting.rreq.completion.actual_len);
        // Cancelling a finished receive succeeds without running the callback again, as the next
        // check confirms.
        EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&waiting.rreq));
        EXPECT_EQ(1, waiting.callbacks);
    }

    /* A send never posted, finished ones, a lazy one, and synchronous and
     * rendezvous ones nobody receives: their CANCEL takes the message back
     * at the receiver. */
    void cancel_sends()
    {
        // Both tags are outside the case range. Nothing receives lonely; lazy_tag gets one
        // receive.
        const qrv_tag_t lonely = kTagBase - 2, lazy_tag = kTagBase - 3;
        Slot fresh, lazy, lazy_recv;

        if (l_.is_sender()) {
            fresh.bytes = "x";
            fresh.set_data(&fresh.sreq.base, QRV_REQ_DATA_BUFFER);
            fresh.sreq.base.state = QRV_REQ_NEW;
            fresh.sreq.base.mq    = l_.mq();
            fresh.sreq.base.conn  = l_.send_conn();
            // A send that was never posted cannot be cancelled.
            EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_req_cancel_send(&fresh.sreq));

            /* Withdrawn at the receiver, each completes with CANCELED:
             * an eager synchronous send, and rendezvous sends (plain and
             * synchronous, above every transport's threshold). */
            static const struct {
                const char *name;
                Op op;
                size_t size;
                bool rendezvous;
            } kWithdrawn[] = {
                {"eager sync", Op::SendSync, 100, false},
                {"rendezvous", Op::Send, 1u << 20, true},
                {"rendezvous sync", Op::SendSync, 1u << 20, true},
            };
            unsigned index = 1;
            for (const auto &row : kWithdrawn) {
                SCOPED_TRACE(row.name);
                /* A transport without rendezvous (loopback) delivers it at once. */
                if (row.rendezvous && (row.size < l_.send_conn()->channel->ep->rndv_thresh)) {
                    continue;
                }
                Slot withdrawn;
                withdrawn.bytes = Pattern(row.size, index);
                post_send(withdrawn, row.op, QRV_REQ_DATA_BUFFER, index, lonely);
                // No receiver matches the send, so it is withdrawn. The cancel reports
                // NO_PROGRESS, then completes through the callback with CANCELED.
                EXPECT_EQ(QRV_ERR_NO_PROGRESS, qrv_req_cancel_send(&withdrawn.sreq));
                wait_send(withdrawn);
                EXPECT_EQ(QRV_ERR_CANCELED, withdrawn.sreq.base.error);
                // Cancelling a send that has finished returns OK.
                EXPECT_EQ(QRV_OK, qrv_req_cancel_send(&withdrawn.sreq));
                // Steps of 10 give each row its own pattern.
                index += 10;
            }

            lazy.bytes      = Pattern(300, 2);
            lazy.sreq.flags = QRV_REQ_SEND_FLAG_LAZY;
            post_send(lazy, Op::Send, QRV_REQ_DATA_BUFFER, 2, lazy_tag);
            qrv_error_t status = qrv_req_cancel_send(&lazy.sreq);
            // Either result is accepted: the lazy send is delivered whether or not the cancel
            // takes hold.
            EXPECT_TRUE((status == QRV_OK) || (status == QRV_ERR_NO_PROGRESS)) << status;
            wait_send(lazy);
            EXPECT_EQ(QRV_OK, lazy.sreq.base.error);
        }
        barrier();
        if (l_.is_receiver()) {
            qrv_recv_req_t probe{};
            probe.base.mq  = l_.mq();
            probe.tag      = lonely;
            probe.tag_mask = ~0u;
            // No lonely send may remain queued at the receiver once it was withdrawn.
            EXPECT_EQ(QRV_ERR_NO_MESSAGE, qrv_req_probe(&probe));

            /* The lazy send arrives whole, cancelled or not. */
            lazy_recv.bytes.resize(300);
            // Accepting any connection lets it match however the lazy send is routed.
            post_recv(lazy_recv, QRV_REQ_DATA_BUFFER, lazy_tag, true);
            wait_for(l_, [&] { return lazy_recv.callbacks > 0; });
            EXPECT_EQ(QRV_OK, lazy_recv.rreq.base.error);
            EXPECT_EQ(Pattern(300, 2), lazy_recv.bytes);
        }
        barrier();
    }

    /* One-sided requests the target refuses end with its reason instead of
     * waiting for an answer, or completing as if stored: a get, a fetching
     * atomic and a synchronous put past the end of the mapped memory, a
     * synchronous put whose later fragments run past it (its first ones are
     * stored), and a misaligned fetching atomic (a software one, as every
     * misaligned atomic is). */
    void refused_one_sided()
    {
        static const struct {
            const char *name;
            Op op;
            // The offset is added to the receiver's target address, so large offsets land outside
            // the mapping.
            uint64_t offset; /* from the receiver's target */
            size_t size;
            qrv_error_t expected;
        } kRefused[] = {
            {"get past the mapped memory", Op::Get, kTargetSize + (16u << 20), 8,
             QRV_ERR_OUT_OF_RANGE},
            {"fetch-add past the mapped memory", Op::Fadd, kTargetSize + (16u << 20), 8,
             QRV_ERR_OUT_OF_RANGE},
            {"misaligned fetch-add", Op::Fadd, 9, 8, QRV_ERR_INVALID_PARAM},
            {"synchronous put past the mapped memory", Op::PutSync, kTargetSize + (16u << 20), 8,
             QRV_ERR_OUT_OF_RANGE},
            {"synchronous put running past the end", Op::PutSync, kTargetSize - 1024, 64u << 10,
             QRV_ERR_OUT_OF_RANGE},
        };

        if (l_.is_sender()) {
            /* Only the target's protocol layer refuses with a reason: a
             * transport's own RDMA and atomics meet the adapter's checks. */
            const unsigned flags = l_.send_conn()->channel->ep->flags;
            for (const auto &row : kRefused) {
                // Rows the transport would carry out itself are skipped, since only the protocol
                // layer answers with these errors.
                if ((((row.op == Op::Get) || (row.op == Op::PutSync)) &&
                     (flags & (QRV_TL_EP_FLAG_BCOPY_RDMA | QRV_TL_EP_FLAG_ZCOPY_RDMA))) ||
                    ((row.op == Op::Fadd) && (flags & QRV_TL_EP_FLAG_ATOMIC))) {
                    continue;
                }
                SCOPED_TRACE(row.name);
                Slot refused;
                refused.bytes.assign(row.size, '\0');
                // Index 0 and tag 0 suit these rows: they carry no tag, and the address is given
                // explicitly.
                post_send(refused, row.op, QRV_REQ_DATA_BUFFER, 0, 0, setup_.target + row.offset);
                wait_send(refused);
                // The refusal arrives as the request's error through its normal completion.
                EXPECT_EQ(row.expected, refused.sreq.base.error);
            }
        }
        // The final barrier keeps the receiver from tearing down while refused requests are still
        // being answered.
        barrier();
    }

    MsgLayout &l_;
    // Built by setup; make_cases and the addresses in post_send read it on both ends.
    Setup setup_{};
    // Mapped only on the receiver and unmapped in teardown.
    void *target_ = nullptr;
};

} // namespace

void RunMessagingBody(MsgLayout &layout)
{
    // Both ends of a layout must call this, since Body meets its peer at every exchange.
    Body(layout).run();
}

// Counts the cases that carry a buffer into a buffer in more than one packet at or above
// rndv_thresh. With max_send 8192 and threshold 64 KiB, all 7 such cases qualify.
unsigned BufferToBufferRendezvous(size_t max_send, size_t rndv_thresh)
{
    Setup limits{};
    unsigned count = 0;

    /* No buffer to buffer case depends on the inline limit. */
    limits.max_inline_data = 2;
    limits.max_send        = max_send;
    for (const Case &c : make_cases(limits)) {
        // Only the cases with an explicit recv_type can equal QRV_REQ_DATA_BUFFER; the default is
        // -1.
        if ((c.type == QRV_REQ_DATA_BUFFER) && (c.recv_type == QRV_REQ_DATA_BUFFER) &&
            (c.size + header_of(c.op) > max_send) && (c.size >= rndv_thresh)) {
            ++count;
        }
    }
    return count;
}

} // namespace qrv_test
