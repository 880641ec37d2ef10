/*
 * Protocol packets: every packet begins with one type byte (type in bits
 * 0-5, last-fragment flag in bit 7), followed by its header and payload.
 * Headers are packed and in host byte order; the packet length is the
 * received segment's length, never a header field.
 *
 * A message that fits one packet is one packet with LF set. A longer one is
 * a first packet of its own type without LF, DATA packets without LF and a
 * last DATA packet with LF; only EAGER, EAGER_SYNC, PUT, PUT_SYNC, AM,
 * GET_RESP and RNDV_DATA messages are ever cut.
 */
#ifndef QRV_PROTO_PROTO_HDR_H_
#define QRV_PROTO_PROTO_HDR_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

/* A transaction id: a reply names its request by it. */
typedef uint32_t qrv_tid_t;

/* Identifies one address slot of an endpoint. */
typedef uint64_t qrv_proto_ep_uuid_t;

#define QRV_PROTO_PACKET_TYPE_MASK 63
#define QRV_PROTO_PACKET_FLAG_LF   128

enum {
    QRV_PROTO_PACKET_EAGER             = 0,
    QRV_PROTO_PACKET_PUT               = 1,
    QRV_PROTO_PACKET_GET_REQ           = 2,
    QRV_PROTO_PACKET_GET_RESP          = 3,
    QRV_PROTO_PACKET_AM                = 4,
    QRV_PROTO_PACKET_ATOMIC_ADD        = 5,
    QRV_PROTO_PACKET_ATOMIC_FADD       = 6,
    QRV_PROTO_PACKET_ATOMIC_SWAP       = 7,
    QRV_PROTO_PACKET_ATOMIC_CSWAP      = 8,
    QRV_PROTO_PACKET_ATOMIC_RESP       = 9,
    QRV_PROTO_PACKET_DATA              = 10,
    QRV_PROTO_PACKET_EAGER_SYNC        = 11,
    QRV_PROTO_PACKET_SYNC_RESP         = 12,
    QRV_PROTO_PACKET_PUT_SYNC          = 13,
    QRV_PROTO_PACKET_RNDV_RTS          = 20,
    QRV_PROTO_PACKET_RNDV_RESP         = 21,
    QRV_PROTO_PACKET_RNDV_DATA         = 22,
    QRV_PROTO_PACKET_RNDV_SEND_DONE    = 23,
    QRV_PROTO_PACKET_RNDV_RECV_DONE    = 24,
    QRV_PROTO_PACKET_RNDV_SW_RDMA_DONE = 25,
    QRV_PROTO_PACKET_CREQ              = 30,
    QRV_PROTO_PACKET_CREP              = 31,
    QRV_PROTO_PACKET_CREJ              = 32,
    QRV_PROTO_PACKET_CSTART            = 33,
    QRV_PROTO_PACKET_CSTART_ACK        = 34,
    QRV_PROTO_PACKET_CNR               = 35,
    QRV_PROTO_PACKET_CANCEL            = 40,
    QRV_PROTO_PACKET_CANCEL_ACK        = 41,
    QRV_PROTO_PACKET_TXN_NAK           = 42,
    QRV_PROTO_PACKET_LAST              = 43
};

static inline unsigned qrv_proto_packet_type(const void *packet)
{
    return *(const uint8_t *)packet & QRV_PROTO_PACKET_TYPE_MASK;
}

static inline int qrv_proto_packet_is_last(const void *packet)
{
    return (*(const uint8_t *)packet & QRV_PROTO_PACKET_FLAG_LF) != 0;
}

static inline int qrv_proto_packet_is_estb(unsigned type)
{
    return (type >= QRV_PROTO_PACKET_CREQ) && (type <= QRV_PROTO_PACKET_CNR);
}

/* Every packet: the type byte. */
typedef struct __attribute__((packed)) qrv_proto_header {
    uint8_t type_flags;
} qrv_proto_header_t;

/* Replies and notifications that name a transaction. */
typedef struct __attribute__((packed)) qrv_proto_txn_header {
    qrv_proto_header_t protoh;
    qrv_tid_t          tid;
} qrv_proto_txn_header_t;

/* TXN_NAK: the target refused the request of tid (a software get or
 * fetching atomic outside its mapped memory, or misaligned, or a
 * synchronous put outside it); status is the
 * qrv_error_t the request completes with. A peer that does not know the
 * type drops it and its requester waits as it did before. */
typedef struct __attribute__((packed)) qrv_proto_txn_nak_header {
    qrv_proto_txn_header_t txnh;
    uint8_t                status;
} qrv_proto_txn_nak_header_t;

static_assert(sizeof(qrv_proto_txn_nak_header_t) == 6, "TXN_NAK header");
static_assert(offsetof(qrv_proto_txn_nak_header_t, status) == 5, "TXN_NAK status");

/* What a tagged message is matched by. */
typedef struct __attribute__((packed)) qrv_proto_match_key {
    qrv_ctxid_t ctxid;   /* of the sender's message queue */
    qrv_tag_t   tag;
    qrv_imm_t   imm;
} qrv_proto_match_key_t;

/* EAGER; a first packet that is not the last has the u64 total message
 * length behind it. */
typedef struct __attribute__((packed)) qrv_proto_eager_header {
    qrv_proto_header_t    protoh;
    qrv_proto_match_key_t match;
} qrv_proto_eager_header_t;

/* EAGER_SYNC: tid is the sender's, answered by SYNC_RESP; a first packet
 * that is not the last has the u64 total length behind it. */
typedef struct __attribute__((packed)) qrv_proto_eager_sync_header {
    qrv_proto_txn_header_t txnh;
    qrv_proto_match_key_t  match;
} qrv_proto_eager_sync_header_t;

/* PUT and ATOMIC_ADD: the receiver's address; data or operand follow. */
typedef struct __attribute__((packed)) qrv_proto_put_header {
    qrv_proto_header_t protoh;
    qrv_vaddr_t        address;
} qrv_proto_put_header_t;

/* PUT_SYNC: a put whose requester waits for the target's answer, SYNC_RESP
 * once the last byte is stored or TXN_NAK with the reason it was refused.
 * The address is where a PUT has it; the tid follows. */
typedef struct __attribute__((packed)) qrv_proto_put_sync_header {
    qrv_proto_header_t protoh;
    qrv_vaddr_t        address;
    qrv_tid_t          tid;
} qrv_proto_put_sync_header_t;

/* GET_REQ: tid is the requester's, echoed in GET_RESP. */
typedef struct __attribute__((packed)) qrv_proto_get_header {
    qrv_proto_txn_header_t txnh;
    uint64_t               address;   /* where to read */
    uint64_t               length;    /* how many bytes */
} qrv_proto_get_header_t;

/* AM: handler data follow. */
typedef struct __attribute__((packed)) qrv_proto_am_header {
    qrv_proto_header_t protoh;
    qrv_hid_t          hid;
    qrv_imm_t          imm;
} qrv_proto_am_header_t;

/* ATOMIC_FADD, ATOMIC_SWAP, ATOMIC_CSWAP: tid echoed in ATOMIC_RESP; the
 * operand (for CSWAP compare, then swap) follows. */
typedef struct __attribute__((packed)) qrv_proto_atomic_header {
    qrv_proto_txn_header_t txnh;
    uint64_t               address;
} qrv_proto_atomic_header_t;

/* The rendezvous buffer qrv_proto_rndv_sge_t and QRV_PROTO_RNDV_NO_KEY
 * are in proto_tl.h: a transport that lends a receive buffer fills one. */

/* RNDV_RTS: tid is the sender's; sg the sender's buffer, length the
 * message length. */
typedef struct __attribute__((packed)) qrv_proto_rts_header {
    qrv_proto_txn_header_t txnh;
    qrv_proto_match_key_t  match;
    qrv_proto_rndv_sge_t   sg;
} qrv_proto_rts_header_t;

/* RNDV_RESP: tid from the RTS, rtid the receiver's for this transfer, sg
 * the receiver's buffer. */
typedef struct __attribute__((packed)) qrv_proto_rts_resp_header {
    qrv_proto_txn_header_t txnh;
    qrv_tid_t              rtid;
    qrv_proto_rndv_sge_t   sg;
} qrv_proto_rts_resp_header_t;

/* RNDV_SW_RDMA_DONE: tid is the receiver's rtid, rkey the software key of
 * its RNDV_RESP; the head bytes of the receive buffer follow. */
typedef struct __attribute__((packed)) qrv_proto_sw_rdma_done_header {
    qrv_proto_txn_header_t txnh;
    uint64_t               rkey;
} qrv_proto_sw_rdma_done_header_t;

/*
 * CREQ to CNR. ep_uuid is the sender's slot, dst_uuid the slot it is
 * connected to (not meaningful in a CNR, whose ep_uuid is the dst_uuid of the
 * CREQ it answers). CREQ and CREP carry tl_id's channel address behind it.
 */
typedef struct __attribute__((packed)) qrv_proto_conn_estb_header {
    qrv_proto_header_t  protoh;     /* LF always set */
    qrv_proto_ep_uuid_t ep_uuid;
    qrv_proto_ep_uuid_t dst_uuid;
    qrv_tid_t           txn_id;     /* the connection's switch transaction */
    uint32_t            tl_id;      /* the transport the step is about */
    uint32_t            status;     /* reason of a CREJ (a qrv_error_t), else 0 */
    uint64_t            tm_score;   /* the sender's traffic score of the connection */
} qrv_proto_conn_estb_header_t;

static_assert(sizeof(qrv_proto_header_t) == 1, "protocol header");
static_assert(sizeof(qrv_proto_txn_header_t) == 5, "transaction header");
static_assert(sizeof(qrv_proto_match_key_t) == 10, "match key");
static_assert(sizeof(qrv_proto_eager_header_t) == 11, "eager header");
static_assert(sizeof(qrv_proto_eager_header_t) == QRV_PROTO_EAGER_PAYLOAD_OFFSET, "eager header");
static_assert(offsetof(qrv_proto_eager_header_t, match.tag) == 3, "eager header");
static_assert(offsetof(qrv_proto_eager_header_t, match.imm) == 7, "eager header");
static_assert(sizeof(qrv_proto_eager_sync_header_t) == 15, "eager-sync header");
static_assert(offsetof(qrv_proto_eager_sync_header_t, match.tag) == 7, "eager-sync header");
static_assert(offsetof(qrv_proto_eager_sync_header_t, match.imm) == 11, "eager-sync header");
static_assert(sizeof(qrv_proto_put_header_t) == 9, "put header");
static_assert(sizeof(qrv_proto_put_sync_header_t) == 13, "synchronous put header");
static_assert(offsetof(qrv_proto_put_sync_header_t, address) ==
                      offsetof(qrv_proto_put_header_t, address),
              "synchronous put header");
static_assert(offsetof(qrv_proto_put_sync_header_t, tid) == 9, "synchronous put header");
static_assert(sizeof(qrv_proto_get_header_t) == 21, "get header");
static_assert(offsetof(qrv_proto_get_header_t, length) == 13, "get header");
static_assert(sizeof(qrv_proto_am_header_t) == 6, "active-message header");
static_assert(offsetof(qrv_proto_am_header_t, imm) == 2, "active-message header");
static_assert(sizeof(qrv_proto_atomic_header_t) == 13, "atomic header");
static_assert(sizeof(qrv_proto_rndv_sge_t) == 24, "rendezvous buffer");
static_assert(offsetof(qrv_proto_rndv_sge_t, remote) == 16, "rendezvous buffer");
static_assert(sizeof(qrv_proto_rts_header_t) == 39, "request-to-send header");
static_assert(offsetof(qrv_proto_rts_header_t, sg.length) == 23, "request-to-send header");
static_assert(offsetof(qrv_proto_rts_header_t, sg.remote) == 31, "request-to-send header");
static_assert(sizeof(qrv_proto_rts_resp_header_t) == 33, "request-to-send reply header");
static_assert(offsetof(qrv_proto_rts_resp_header_t, sg) == 9, "request-to-send reply header");
static_assert(sizeof(qrv_proto_sw_rdma_done_header_t) == 13, "software-write-done header");
static_assert(sizeof(qrv_proto_conn_estb_header_t) == 37, "establishment header");
static_assert(offsetof(qrv_proto_conn_estb_header_t, dst_uuid) == 9, "establishment header");
static_assert(offsetof(qrv_proto_conn_estb_header_t, txn_id) == 17, "establishment header");
static_assert(offsetof(qrv_proto_conn_estb_header_t, tl_id) == 21, "establishment header");
static_assert(offsetof(qrv_proto_conn_estb_header_t, status) == 25, "establishment header");
static_assert(offsetof(qrv_proto_conn_estb_header_t, tm_score) == 29, "establishment header");

/* The largest protocol header an inline send carries (an eager-sync first
 * packet with its total length): the inline data limit is max_inline less. */
#define QRV_PROTO_MAX_INLINE_HEADER 23

/* Display name of a packet type; "???" for unused numbers. */
const char *qrv_proto_packet_type_str(unsigned type) QRV_NOEXCEPT;

/*
 * The shortest well-formed packet whose type byte is at packet: its header,
 * with the total length of a first fragment that is not the last, or 0 for
 * a number that is no packet type. A shorter segment must not be read. (The
 * channel address behind a CREQ or CREP depends on its transport and is
 * checked where the transport is known.)
 */
size_t qrv_proto_packet_min_length(const void *packet) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
