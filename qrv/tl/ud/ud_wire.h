/*
 * What UD peers exchange: the 15-byte network header that starts every
 * packet, the rendezvous window control packet, the channel address carried
 * in the connection handshake, and channel ids. Every field is written and
 * read in the sender's byte order; all peers of a job share one.
 */
#ifndef QRV_TL_UD_UD_WIRE_H_
#define QRV_TL_UD_UD_WIRE_H_

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "qrv/comp/ib/ib_addr.h"

/* Packet sequence numbers wrap: a is after b when (int32_t)(a - b) > 0. */
typedef uint32_t qrv_ud_psn_t;

static inline int qrv_ud_psn_after(qrv_ud_psn_t a, qrv_ud_psn_t b)
{
    return (int32_t)(a - b) > 0;
}

static inline int qrv_ud_psn_before(qrv_ud_psn_t a, qrv_ud_psn_t b)
{
    return (int32_t)(a - b) < 0;
}

/* type_flags: the packet type in bits 0-3, flags above (one enum, so that
 * they combine). */
enum {
    QRV_UD_PACKET_TYPE_MASK    = 15,
    QRV_UD_PACKET_FLAG_REQ_ACK = 16,   /* the receiver must answer */
    QRV_UD_PACKET_FLAG_ECN     = 32,   /* the sending endpoint saw receive congestion */

    QRV_UD_PACKET_ACK           = 1,   /* with REQ_ACK: a CHK */
    QRV_UD_PACKET_NAK           = 2,
    QRV_UD_PACKET_RNDV_WIN_ACK  = 3,
    QRV_UD_PACKET_RNDV_WIN_NACK = 4,
    QRV_UD_PACKET_SEND          = 5,   /* one protocol packet follows */
    QRV_UD_PACKET_RNDV_WIN_CHK  = 6
};

typedef struct __attribute__((packed)) qrv_ud_net_header {
    uint8_t      type_flags;  /* packet type | REQ_ACK | ECN */
    uint32_t     channel_id;  /* the receiver's channel id, from its channel address */
    qrv_ud_psn_t psn;         /* SEND: this packet's number; control: the sender's next unused */
    qrv_ud_psn_t ack_psn;     /* highest number received in order from the receiver */
    uint16_t     window;      /* packets the sender is ready to accept */
} qrv_ud_net_header_t;

/* Rendezvous window control (types 3, 4 and 6). */
typedef struct __attribute__((packed)) qrv_ud_rndv_ctrl {
    qrv_ud_net_header_t hdr;          /* REQ_ACK clear */
    uint32_t            qp_num;       /* receiver-side rendezvous queue pair: the transfer */
    uint32_t            sn;           /* a fragment serial number */
    uint8_t             transaction;  /* window attempt counter, modulo 256 */
} qrv_ud_rndv_ctrl_t;

/* Written by channel_get_address, read by the peer's channel_connect. */
typedef struct qrv_ud_channel_addr {
    qrv_ib_addr_t port_addr;   /* the endpoint's port */
    uint32_t      qp_num;      /* the endpoint's UD queue pair */
    uint32_t      channel_id;  /* goes into every header the peer sends to this channel */
    uint32_t      mtu;         /* the endpoint's UD MTU */
} qrv_ud_channel_addr_t;

/* A channel id: the channel's index in its endpoint's array in bits 0-23, a
 * generation in bits 24-31 that tells a slot's successive occupants apart. */
#define QRV_UD_CHANNEL_INDEX_MASK 0xffffffu
#define QRV_UD_CHANNEL_GEN_SHIFT  24
#define QRV_UD_CHANNEL_ID_NULL    0xffffffffu   /* not connected */

/* The adapter places a 40-byte routing header in front of every datagram. */
#define QRV_UD_GRH_LEN      40
#define QRV_UD_NETH_LEN     sizeof(qrv_ud_net_header_t)

static_assert(sizeof(qrv_ud_net_header_t) == 15, "network header");
static_assert(offsetof(qrv_ud_net_header_t, channel_id) == 1, "network header");
static_assert(offsetof(qrv_ud_net_header_t, psn) == 5, "network header");
static_assert(offsetof(qrv_ud_net_header_t, ack_psn) == 9, "network header");
static_assert(offsetof(qrv_ud_net_header_t, window) == 13, "network header");
static_assert(sizeof(qrv_ud_rndv_ctrl_t) == 24, "rendezvous control packet");
static_assert(offsetof(qrv_ud_rndv_ctrl_t, qp_num) == 15, "rendezvous control packet");
static_assert(offsetof(qrv_ud_rndv_ctrl_t, transaction) == 23, "rendezvous control packet");
static_assert(sizeof(qrv_ud_channel_addr_t) == 32, "channel address");
static_assert(offsetof(qrv_ud_channel_addr_t, qp_num) == 20, "channel address");
static_assert(offsetof(qrv_ud_channel_addr_t, channel_id) == 24, "channel address");
static_assert(offsetof(qrv_ud_channel_addr_t, mtu) == 28, "channel address");
static_assert(std::is_trivially_copyable_v<qrv_ud_net_header_t> &&
              std::is_trivially_copyable_v<qrv_ud_rndv_ctrl_t> &&
              std::is_trivially_copyable_v<qrv_ud_channel_addr_t>, "wire records");

#endif
