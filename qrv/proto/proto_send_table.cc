// The send-function table, built at compile time with its shape checked,
// the header lengths of one-packet sends, and the releases that complete
// send requests.
#include "qrv/proto/proto_send_table.h"

#include "qrv/core/mem_lookup.h"
#include "qrv/proto/proto_conn.h"
#include "qrv/proto/proto_ep.h"
#include "qrv/proto/proto_amo.h"
#include "qrv/proto/proto_rma.h"
#include "qrv/proto/proto_rndv.h"
#include "qrv/proto/proto_send_family.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"

/* ---- releases ---- */

namespace {

/* The request's own outcome when the transport reports none: a stream
 * that ended early, or the reply that came before the release. */
inline qrv_error_t send_outcome(qrv_send_req_t *sreq, qrv_error_t status)
{
    if (status != QRV_OK) {
        return status;
    }
    if (qrv_sreq_priv(sreq)->flags & QRV_PROTO_SREQ_FLAG_DATA_ERROR) {
        return QRV_ERR_IO_ERROR;
    }
    return sreq->base.error;
}

inline void send_complete(qrv_send_req_t *sreq, qrv_error_t status)
{
    QRV_INSTRUMENT_RECORD(sreq, 0);
    qrv_req_send_done(sreq, send_outcome(sreq, status));
}

inline void release_region(qrv_send_req_t *sreq)
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    qrv_assertv_always(priv->flags & QRV_TL_EP_FLAG_ZCOPY_SEND, "flags=%u", priv->flags);
    qrv_mem_region_put(qrv_proto_conn_context(sreq->base.conn), priv->mem_region);
    priv->flags &= ~QRV_TL_EP_FLAG_ZCOPY_SEND;
}

/* The transport is done with a request that waits for a reply; the reply
 * is the other half (qrv_proto_sreq_release_txn). */
inline void release_txn(qrv_send_req_t *sreq, qrv_error_t status)
{
    qrv_sreq_priv_t *priv = qrv_sreq_priv(sreq);

    if ((status == QRV_OK) && (priv->flags & QRV_PROTO_SREQ_FLAG_DATA_ERROR)) {
        status = QRV_ERR_IO_ERROR;
    }
    if ((status != QRV_OK) && (priv->flags & QRV_PROTO_SREQ_FLAG_ON_TXN)) {
        /* The message did not go out whole: a reply, if one comes, would
         * answer something else. The request ends now and forgets its
         * transaction. */
        qrv_trace_req("send request %p tid %u ends without its reply", (void *)sreq,
                      priv->txn.tid);
        qrv_proto_ep_remove_txn(sreq->base.conn->ep, &priv->txn);
        priv->flags &= ~QRV_PROTO_SREQ_FLAG_ON_TXN;
    }
    qrv_proto_sreq_txn_sent(sreq, status);
}

} // namespace

void qrv_proto_send_release(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p status=%s)", __func__, (void *)sreq,
            qrv_error_string(status));
    send_complete(sreq, status);
}

void qrv_proto_send_release_zcopy(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p status=%s)", __func__, (void *)sreq,
            qrv_error_string(status));
    release_region(sreq);
    send_complete(sreq, status);
}

void qrv_proto_send_release_txn(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p status=%s)", __func__, (void *)sreq,
            qrv_error_string(status));
    release_txn(sreq, status);
}

void qrv_proto_send_release_zcopy_txn(qrv_tl_send_op_t *op, qrv_error_t status) noexcept
{
    qrv_send_req_t *sreq = qrv_sreq_from_op(op);

    qrv_log(QRV_LOG_LEVEL_TRACE_FUNC, "%s(sreq=%p status=%s)", __func__, (void *)sreq,
            qrv_error_string(status));
    release_region(sreq);
    release_txn(sreq, status);
}

/* ---- an atomic posted before its connection has a data channel ---- */

/* It waits on the connection's pending queue and is classified again when
 * the connection re-posts it; a transport never sees it. */
static int qrv_proto_send_atomic_parked(qrv_tl_send_op_t *op, qrv_frag_pos_t *pos,
                                        qrv_tl_send_spec_t *spec) noexcept
{
    qrv_fatal("atomic send request %p reached a transport before it was classified for a "
              "data channel", (void *)qrv_sreq_from_op(op));
}

static void qrv_proto_send_release_atomic_parked(qrv_tl_send_op_t *op,
                                                 qrv_error_t status) noexcept
{
    qrv_fatal("atomic send request %p released before it was classified for a data channel",
              (void *)qrv_sreq_from_op(op));
}

/* ---- the tables ---- */

namespace {

using Table = std::array<qrv_tl_send_t, QRV_PROTO_SEND_FUNCS_COUNT>;

constexpr unsigned kSend     = QRV_TL_SEND_OP_SEND;
constexpr unsigned kInline   = QRV_TL_SEND_FLAG_INLINE;
constexpr unsigned kSync     = QRV_TL_SEND_FLAG_SIGNAL | QRV_TL_SEND_FLAG_SYNC;
constexpr unsigned kZcopy    = QRV_TL_SEND_FLAG_ZCOPY | kSync;
constexpr unsigned kTxn      = QRV_PROTO_SEND_FLAG_CREATE_TXN;
constexpr unsigned kIov      = QRV_PROTO_SEND_FLAG_IOV;

constexpr bool is_inline_class(unsigned c)
{
    return (c == QRV_PROTO_DATA_buf_inline) || (c == QRV_PROTO_DATA_stream_inline) ||
           (c == QRV_PROTO_DATA_iov_inline);
}

constexpr bool is_zcopy_class(unsigned c)
{
    return (c == QRV_PROTO_DATA_buf_short_zcopy) || (c == QRV_PROTO_DATA_buf_long_zcopy);
}

constexpr bool is_iov_class(unsigned c)
{
    return (c >= QRV_PROTO_DATA_iov_inline) && (c <= QRV_PROTO_DATA_iov_long);
}

constexpr qrv_tl_send_t inline_func(unsigned word, qrv_tl_op_inline_xmit_func_t xmit,
                                    qrv_tl_op_release_func_t release)
{
    qrv_tl_send_t f{};

    f.opcode      = word;
    f.xmit_inline = xmit;
    f.release     = release;
    return f;
}

constexpr qrv_tl_send_t sg_func(unsigned word, qrv_tl_op_sg_xmit_func_t xmit,
                                qrv_tl_op_release_func_t release)
{
    qrv_tl_send_t f{};

    f.opcode  = word;
    f.xmit_sg = xmit;
    f.release = release;
    return f;
}

/* A family of eleven members, one per data class in class order. */
struct Family {
    unsigned                     word_inline;   /* inline classes */
    unsigned                     word_copy;     /* short and long classes, copied */
    unsigned                     word_zcopy;
    qrv_tl_op_release_func_t     release;
    qrv_tl_op_release_func_t     release_zcopy;
    qrv_tl_op_inline_xmit_func_t buf_inline;
    qrv_tl_op_sg_xmit_func_t     buf_short, buf_short_zcopy, buf_long, buf_long_zcopy;
    qrv_tl_op_inline_xmit_func_t stream_inline;
    qrv_tl_op_sg_xmit_func_t     stream_short, stream_long;
    qrv_tl_op_inline_xmit_func_t iov_inline;
    qrv_tl_op_sg_xmit_func_t     iov_short, iov_long;

    constexpr qrv_tl_send_t member(unsigned c) const
    {
        const unsigned iov = is_iov_class(c) ? kIov : 0;

        switch (c) {
        case QRV_PROTO_DATA_buf_inline:      return inline_func(word_inline, buf_inline, release);
        case QRV_PROTO_DATA_buf_short:       return sg_func(word_copy, buf_short, release);
        case QRV_PROTO_DATA_buf_short_zcopy: return sg_func(word_zcopy, buf_short_zcopy,
                                                            release_zcopy);
        case QRV_PROTO_DATA_buf_long:        return sg_func(word_copy, buf_long, release);
        case QRV_PROTO_DATA_buf_long_zcopy:  return sg_func(word_zcopy, buf_long_zcopy,
                                                            release_zcopy);
        case QRV_PROTO_DATA_stream_inline:   return inline_func(word_inline, stream_inline,
                                                                release);
        case QRV_PROTO_DATA_stream_short:    return sg_func(word_copy, stream_short, release);
        case QRV_PROTO_DATA_stream_long:     return sg_func(word_copy, stream_long, release);
        case QRV_PROTO_DATA_iov_inline:      return inline_func(word_inline | iov, iov_inline,
                                                                release);
        case QRV_PROTO_DATA_iov_short:       return sg_func(word_copy | iov, iov_short, release);
        case QRV_PROTO_DATA_iov_long:        return sg_func(word_copy | iov, iov_long, release);
        default:                             return qrv_tl_send_t{};
        }
    }
};

#define QRV_PROTO_FAMILY_MEMBERS(_f) \
    qrv_proto_send_##_f##_buf_inline, qrv_proto_send_##_f##_buf_short, \
    qrv_proto_send_##_f##_buf_short_zcopy, qrv_proto_send_##_f##_buf_long, \
    qrv_proto_send_##_f##_buf_long_zcopy, qrv_proto_send_##_f##_stream_inline, \
    qrv_proto_send_##_f##_stream_short, qrv_proto_send_##_f##_stream_long, \
    qrv_proto_send_##_f##_iov_inline, qrv_proto_send_##_f##_iov_short, \
    qrv_proto_send_##_f##_iov_long

constexpr Family kEager{kSend | kInline, kSend, kSend | kZcopy, qrv_proto_send_release,
                        qrv_proto_send_release_zcopy, QRV_PROTO_FAMILY_MEMBERS(eager)};
constexpr Family kEagerSync{kTxn | kSend | kInline, kTxn | kSend, kTxn | kSend | kZcopy,
                            qrv_proto_send_release_txn, qrv_proto_send_release_zcopy_txn,
                            QRV_PROTO_FAMILY_MEMBERS(eager_sync)};
constexpr Family kPut{kSend | kInline, kSend, kSend | kZcopy, qrv_proto_send_release,
                      qrv_proto_send_release_zcopy, QRV_PROTO_FAMILY_MEMBERS(put)};
/* Synchronous: it completes at the target's answer, which says whether
 * the bytes were stored (a delivered packet alone does not). */
constexpr Family kPutSync{kTxn | kSend | kInline, kTxn | kSend, kTxn | kSend | kZcopy,
                          qrv_proto_send_release_txn, qrv_proto_send_release_zcopy_txn,
                          QRV_PROTO_FAMILY_MEMBERS(put_sync)};
constexpr Family kAm{kSend | kInline, kSend, kSend | kZcopy, qrv_proto_send_release,
                     qrv_proto_send_release_zcopy, QRV_PROTO_FAMILY_MEMBERS(am)};
constexpr Family kRndvData{kSend | kInline, kSend, kSend | kZcopy, qrv_proto_send_release,
                           qrv_proto_send_release_zcopy, QRV_PROTO_FAMILY_MEMBERS(rndv_data)};

#define QRV_PROTO_RDMA_PUT_MEMBERS(_sync) \
    qrv_proto_rdma_write_put##_sync##_buf_inline, qrv_proto_rdma_write_put##_sync##_buf_short, \
    qrv_proto_rdma_write_put##_sync##_buf_short_zcopy, \
    qrv_proto_rdma_write_put##_sync##_buf_long, qrv_proto_rdma_write_put##_sync##_buf_long_zcopy, \
    qrv_proto_rdma_write_put##_sync##_stream_inline, \
    qrv_proto_rdma_write_put##_sync##_stream_short, \
    qrv_proto_rdma_write_put##_sync##_stream_long, qrv_proto_rdma_write_put##_sync##_iov_inline, \
    qrv_proto_rdma_write_put##_sync##_iov_short, qrv_proto_rdma_write_put##_sync##_iov_long

constexpr unsigned kWrite   = QRV_TL_SEND_OP_RDMA_WRITE;
constexpr unsigned kRead    = QRV_TL_SEND_OP_RDMA_READ;
constexpr unsigned kFadd    = QRV_TL_SEND_OP_ATOMIC_FADD | kSync;
constexpr unsigned kCas     = QRV_TL_SEND_OP_ATOMIC_CAS | kSync;
constexpr unsigned kSwap    = QRV_TL_SEND_OP_ATOMIC_SWAP | kSync;

/* By the transport's remote write; a synchronous one is reported only once
 * the peer has the data. */
constexpr Family kRdmaPut{kWrite | kInline, kWrite, kWrite | kZcopy, qrv_proto_send_release,
                          qrv_proto_send_release_zcopy, QRV_PROTO_RDMA_PUT_MEMBERS()};
constexpr Family kRdmaPutSync{kWrite | kSync | kInline, kWrite | kSync, kWrite | kZcopy,
                              qrv_proto_send_release, qrv_proto_send_release_zcopy,
                              QRV_PROTO_RDMA_PUT_MEMBERS(_sync)};

static_assert(kRdmaPut.word_inline == 0xe && kRdmaPut.word_copy == 0x6 &&
              kRdmaPut.word_zcopy == 0xd6);
static_assert(kRdmaPutSync.word_inline == 0x9e && kRdmaPutSync.word_copy == 0x96);
static_assert(kFadd == 0x93 && kCas == 0x94 && kSwap == 0x95 && (kRead | kSync) == 0x92);

static_assert(kEager.word_inline == 0x9 && kEager.word_copy == 0x1 && kEager.word_zcopy == 0xd1);
static_assert(kEagerSync.word_inline == 0x10009 && kEagerSync.word_zcopy == 0x100d1);
static_assert(kPutSync.word_inline == 0x10009 && kPutSync.word_copy == 0x10001);

constexpr void put_family(Table &t, unsigned opcode, bool with_rdma, const Family &f)
{
    for (unsigned c = 0; c <= QRV_PROTO_DATA_iov_long; ++c) {
        t[qrv_proto_xmit_code(c, 0, opcode)] = f.member(c);
        if (with_rdma) {
            t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, opcode)] = f.member(c);
        }
    }
}

/*
 * Only the families built here are filled. The rows of the request-to-send,
 * the gets, the hardware one-sided operations and the atomics other than the
 * software swap stay empty until their send functions exist: the send entry
 * refuses a request that finds an empty entry before anything is queued.
 */
constexpr Table build_send_funcs()
{
    Table t{};

    put_family(t, QRV_REQ_OP_SEND, true, kEager);
    put_family(t, QRV_REQ_OP_SEND_SYNC, true, kEagerSync);
    put_family(t, QRV_REQ_OP_PUT, false, kPut);
    put_family(t, QRV_REQ_OP_PUT_SYNC, false, kPutSync);
    put_family(t, QRV_REQ_OP_AM, true, kAm);
    put_family(t, QRV_REQ_OP_RNDV_DATA, true, kRndvData);

    t[qrv_proto_xmit_code(QRV_PROTO_DATA_buf_inline, 0, QRV_REQ_OP_ATOMIC_SWAP)] =
        inline_func(kTxn | kSend | kInline, qrv_proto_send_atomic_swap_buf_inline,
                    qrv_proto_send_release_txn);
    t[qrv_proto_xmit_code(QRV_PROTO_DATA_stream_inline, 0, QRV_REQ_OP_ATOMIC_SWAP)] =
        inline_func(kTxn | kSend | kInline, qrv_proto_send_atomic_swap_stream_inline,
                    qrv_proto_send_release_txn);
    t[qrv_proto_xmit_code(QRV_PROTO_DATA_iov_inline, 0, QRV_REQ_OP_ATOMIC_SWAP)] =
        inline_func(kTxn | kSend | kInline, qrv_proto_send_atomic_swap_iov_inline,
                    qrv_proto_send_release_txn);

    /* Where an atomic lands while its connection has no data channel. */
    for (unsigned op = QRV_REQ_OP_ATOMIC_ADD; op <= QRV_REQ_OP_ATOMIC_CSWAP; ++op) {
        const unsigned txn = (op == QRV_REQ_OP_ATOMIC_ADD) ? 0 : kTxn;

        t[qrv_proto_xmit_code(QRV_PROTO_DATA_buf_short, 0, op)] =
            sg_func(txn | kSend, qrv_proto_send_atomic_parked,
                    qrv_proto_send_release_atomic_parked);
        t[qrv_proto_xmit_code(QRV_PROTO_DATA_stream_short, 0, op)] =
            sg_func(txn | kSend, qrv_proto_send_atomic_parked,
                    qrv_proto_send_release_atomic_parked);
        t[qrv_proto_xmit_code(QRV_PROTO_DATA_iov_short, 0, op)] =
            sg_func(txn | kIov | kSend, qrv_proto_send_atomic_parked,
                    qrv_proto_send_release_atomic_parked);
    }

    /* Puts by the transport's remote write. */
    for (unsigned c = 0; c <= QRV_PROTO_DATA_iov_long; ++c) {
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_PUT)]      = kRdmaPut.member(c);
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_PUT_SYNC)] =
            kRdmaPutSync.member(c);
    }

    /* The request-to-send, and the get as a packet, in every class; the get
     * by remote read where the buffer allows it. */
    for (unsigned c = 0; c <= QRV_PROTO_DATA_iov_long; ++c) {
        for (unsigned rdma : {0u, QRV_PROTO_XMIT_RDMA}) {
            t[qrv_proto_xmit_code(c, rdma, QRV_REQ_OP_RNDV)] =
                inline_func(kTxn | kSend | kInline, qrv_proto_send_rndv_req,
                            qrv_proto_send_release_rts);
            t[qrv_proto_xmit_code(c, rdma, QRV_REQ_OP_GET)] =
                inline_func(kTxn | kSend | kInline, qrv_proto_send_get_req,
                            is_zcopy_class(c) ? qrv_proto_send_release_zcopy_txn
                                              : qrv_proto_send_release_txn);
        }
    }
    for (unsigned c : {QRV_PROTO_DATA_buf_inline, QRV_PROTO_DATA_buf_short}) {
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_GET)] =
            sg_func(kRead | kSync, qrv_proto_rdma_read_get_buf_short,
                    qrv_proto_send_release_get_rdma);
    }
    for (unsigned c : {QRV_PROTO_DATA_buf_short_zcopy, QRV_PROTO_DATA_buf_long_zcopy}) {
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_GET)] =
            sg_func(kRead | kZcopy, qrv_proto_rdma_read_get_buf_long_zcopy,
                    qrv_proto_send_release_zcopy);
    }

    /* Atomics as packets (the iov class without its flag: the operand is
     * packed whole), and by the transport's atomics. */
    const qrv_tl_op_inline_xmit_func_t sw_cswap[] = {
        qrv_proto_send_atomic_cswap_buf_inline, qrv_proto_send_atomic_cswap_stream_inline,
        qrv_proto_send_atomic_cswap_iov_inline};
    const qrv_tl_op_sg_xmit_func_t hw_cswap[] = {
        qrv_proto_rdma_atomic_cswap_buf_inline, qrv_proto_rdma_atomic_cswap_stream_inline,
        qrv_proto_rdma_atomic_cswap_iov_inline};
    const unsigned inline_classes[] = {QRV_PROTO_DATA_buf_inline, QRV_PROTO_DATA_stream_inline,
                                       QRV_PROTO_DATA_iov_inline};
    for (unsigned i = 0; i < 3; ++i) {
        const unsigned c   = inline_classes[i];
        const unsigned iov = is_iov_class(c) ? kIov : 0;

        t[qrv_proto_xmit_code(c, 0, QRV_REQ_OP_ATOMIC_ADD)] =
            inline_func(kSend | kInline, qrv_proto_send_atomic_add, qrv_proto_send_release);
        t[qrv_proto_xmit_code(c, 0, QRV_REQ_OP_ATOMIC_FADD)] =
            inline_func(kTxn | kSend | kInline, qrv_proto_send_atomic_fadd,
                        qrv_proto_send_release_txn);
        t[qrv_proto_xmit_code(c, 0, QRV_REQ_OP_ATOMIC_CSWAP)] =
            inline_func(kTxn | kSend | kInline, sw_cswap[i], qrv_proto_send_release_txn);

        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_ATOMIC_ADD)] =
            sg_func(kFadd | iov, qrv_proto_rdma_atomic_fadd, qrv_proto_send_release);
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_ATOMIC_FADD)] =
            sg_func(kFadd | iov, qrv_proto_rdma_atomic_fadd, qrv_proto_rdma_release_atomic);
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_ATOMIC_SWAP)] =
            sg_func(kSwap | iov, hw_cswap[i], qrv_proto_rdma_release_atomic);
        t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, QRV_REQ_OP_ATOMIC_CSWAP)] =
            sg_func(kCas | iov, hw_cswap[i], qrv_proto_rdma_release_atomic);
    }
    return t;
}

/* ---- shape of the table ---- */

/* By the word, which no filled entry has 0: under UBSan the address of a
 * function of another unit is not known to be non-null at compile time. */
constexpr bool filled(const qrv_tl_send_t &f)
{
    return f.opcode != 0;
}

constexpr bool same_func(const qrv_tl_send_t &a, const qrv_tl_send_t &b)
{
    if ((a.opcode != b.opcode) || (a.release != b.release)) {
        return false;
    }
    return (a.opcode & kInline) ? (a.xmit_inline == b.xmit_inline) : (a.xmit_sg == b.xmit_sg);
}

constexpr unsigned count_filled(const Table &t)
{
    unsigned n = 0;

    for (const auto &f : t) {
        n += filled(f) ? 1 : 0;
    }
    return n;
}

/* Indices 12-15 and 28-31 of every class name no opcode. */
constexpr bool gaps_empty(const Table &t)
{
    for (unsigned i = 0; i < t.size(); ++i) {
        if (((i & QRV_PROTO_XMIT_OPCODE_MASK) >= QRV_REQ_OP_INTERNAL_LAST) && filled(t[i])) {
            return false;
        }
    }
    return true;
}

/* The words of packets agree with the classes: inline exactly in the inline
 * classes (the request-to-send and the get request are a header whatever
 * the data), zero copy exactly in the zero-copy classes, the I/O-vector bit
 * only in I/O-vector classes, a transaction exactly for the opcodes with a
 * reply. */
constexpr bool packet_words_agree(const Table &t)
{
    for (unsigned i = 0; i < t.size(); ++i) {
        const unsigned c = qrv_proto_xmit_class(i), op = i & QRV_PROTO_XMIT_OPCODE_MASK;
        const unsigned w = t[i].opcode;
        const bool header_only = (op == QRV_REQ_OP_RNDV) || (op == QRV_REQ_OP_GET);
        const bool reply = (op == QRV_REQ_OP_SEND_SYNC) || (op == QRV_REQ_OP_PUT_SYNC) ||
                           (op == QRV_REQ_OP_GET) ||
                           (op == QRV_REQ_OP_ATOMIC_FADD) || (op == QRV_REQ_OP_ATOMIC_SWAP) ||
                           (op == QRV_REQ_OP_ATOMIC_CSWAP) || (op == QRV_REQ_OP_RNDV);

        if (!filled(t[i]) || ((w & QRV_TL_SEND_OP_MASK) != QRV_TL_SEND_OP_SEND)) {
            continue;
        }
        if (header_only) {
            if (w != (kTxn | kSend | kInline)) {
                return false;
            }
            continue;
        }
        if ((((w & kInline) != 0) != is_inline_class(c)) ||
            (((w & QRV_TL_SEND_FLAG_ZCOPY) != 0) != is_zcopy_class(c)) ||
            ((w & kIov) && !is_iov_class(c)) || (((w & kTxn) != 0) != reply)) {
            return false;
        }
    }
    return true;
}

/* Remote accesses take no transaction (no reply packet exists), are signalled
 * and synchronous except a plain put, and zero copy exactly in the zero-copy
 * classes. */
constexpr bool rdma_words_agree(const Table &t)
{
    for (unsigned i = 0; i < t.size(); ++i) {
        const unsigned c = qrv_proto_xmit_class(i), w = t[i].opcode;

        if (!filled(t[i]) || ((w & QRV_TL_SEND_OP_MASK) == QRV_TL_SEND_OP_SEND)) {
            continue;
        }
        if (!(i & QRV_PROTO_XMIT_RDMA) || (w & kTxn) || ((w & kIov) && !is_iov_class(c)) ||
            (((w & QRV_TL_SEND_FLAG_ZCOPY) != 0) != is_zcopy_class(c))) {
            return false;
        }
    }
    return true;
}

/* The union member the word says the transport calls. */
constexpr bool has_xmit(const qrv_tl_send_t &f)
{
    return (f.opcode & kInline) ? (f.xmit_inline != nullptr) : (f.xmit_sg != nullptr);
}

/* Every filled entry has the function its word says the transport calls. */
constexpr bool xmits_present(const Table &t)
{
    for (const auto &f : t) {
        if (filled(f) && !has_xmit(f)) {
            return false;
        }
    }
    return true;
}

/* Packets go the same way with or without the transport's remote access. */
constexpr bool rdma_halves_agree(const Table &t)
{
    for (unsigned c = 0; c <= QRV_PROTO_DATA_iov_long; ++c) {
        for (unsigned op = 0; op < QRV_REQ_OP_INTERNAL_LAST; ++op) {
            const qrv_tl_send_t &plain = t[qrv_proto_xmit_code(c, 0, op)];
            const qrv_tl_send_t &rdma  = t[qrv_proto_xmit_code(c, QRV_PROTO_XMIT_RDMA, op)];

            if (filled(rdma) && ((rdma.opcode & QRV_TL_SEND_OP_MASK) == QRV_TL_SEND_OP_SEND) &&
                !same_func(rdma, plain)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

constexpr Table qrv_proto_send_funcs = build_send_funcs();

/* Message families: SEND, SEND_SYNC, AM and RNDV_DATA in both halves, PUT
 * and PUT_SYNC in each half: 132; RNDV and GET in both halves: 44;
 * atomics: 3 packets and 3 parked per opcode without, 3 remote with: 36. */
static_assert(count_filled(qrv_proto_send_funcs) == 212, "filled send functions");
static_assert(gaps_empty(qrv_proto_send_funcs), "opcodes 12-15 name no send function");
static_assert(packet_words_agree(qrv_proto_send_funcs), "packet words agree with the classes");
static_assert(rdma_words_agree(qrv_proto_send_funcs), "remote-access words agree");
static_assert(rdma_halves_agree(qrv_proto_send_funcs), "packets ignore the RDMA bit");
/* Under the sanitizers GCC keeps null checks of function addresses
 * (-fno-delete-null-pointer-checks), so they are no constants there; the
 * other builds check it. */
#ifndef __SANITIZE_ADDRESS__
static_assert(xmits_present(qrv_proto_send_funcs), "filled entries have their xmit");
#endif
static_assert(filled(qrv_proto_send_funcs[QRV_PROTO_SEND_FUNCS_COUNT - 1]),
              "the table ends with the last RNDV_DATA entry");

namespace {

constexpr std::array<uint64_t, QRV_PROTO_HEADER_SIZES_COUNT> build_header_sizes()
{
    std::array<uint64_t, QRV_PROTO_HEADER_SIZES_COUNT> h{};

    for (unsigned rdma : {0u, QRV_PROTO_XMIT_RDMA}) {
        h[rdma | QRV_REQ_OP_SEND]      = sizeof(qrv_proto_eager_header_t);
        h[rdma | QRV_REQ_OP_SEND_SYNC] = sizeof(qrv_proto_eager_sync_header_t);
        h[rdma | QRV_REQ_OP_AM]        = sizeof(qrv_proto_am_header_t);
        h[rdma | QRV_REQ_OP_RNDV]      = sizeof(qrv_proto_rts_header_t);
        h[rdma | QRV_REQ_OP_RNDV_DATA] = sizeof(qrv_proto_txn_header_t);
    }
    /* Only packets carry a header: the remote-access forms have none. */
    h[QRV_REQ_OP_PUT]          = sizeof(qrv_proto_put_header_t);
    h[QRV_REQ_OP_PUT_SYNC]     = sizeof(qrv_proto_put_sync_header_t);
    h[QRV_REQ_OP_GET]          = sizeof(qrv_proto_get_header_t);
    h[QRV_REQ_OP_ATOMIC_ADD]   = sizeof(qrv_proto_atomic_header_t);
    h[QRV_REQ_OP_ATOMIC_FADD]  = sizeof(qrv_proto_atomic_header_t);
    h[QRV_REQ_OP_ATOMIC_SWAP]  = sizeof(qrv_proto_atomic_header_t);
    h[QRV_REQ_OP_ATOMIC_CSWAP] = sizeof(qrv_proto_atomic_header_t);
    return h;
}

} // namespace

constexpr std::array<uint64_t, QRV_PROTO_HEADER_SIZES_COUNT> qrv_proto_header_sizes =
    build_header_sizes();

static_assert(qrv_proto_header_sizes[QRV_REQ_OP_SEND] == 11 &&
              qrv_proto_header_sizes[QRV_REQ_OP_SEND_SYNC] == 15 &&
              qrv_proto_header_sizes[QRV_REQ_OP_PUT] == 9 &&
              qrv_proto_header_sizes[QRV_REQ_OP_GET] == 21 &&
              qrv_proto_header_sizes[QRV_REQ_OP_AM] == 6 &&
              qrv_proto_header_sizes[QRV_REQ_OP_ATOMIC_ADD] == 13 &&
              qrv_proto_header_sizes[QRV_REQ_OP_RNDV] == 39 &&
              qrv_proto_header_sizes[QRV_REQ_OP_RNDV_DATA] == 5 &&
              qrv_proto_header_sizes[QRV_PROTO_XMIT_RDMA | QRV_REQ_OP_PUT] == 0 &&
              qrv_proto_header_sizes[QRV_PROTO_XMIT_RDMA | QRV_REQ_OP_SEND_SYNC] == 15,
              "one-packet header lengths");
