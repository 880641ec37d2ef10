/*
 * What the connected engine puts on the wire: the 4-byte header in front of
 * every packet, the ring announcement, the ring footer and the channel
 * address exchanged at connection. All fields in the host's byte order.
 */
#ifndef QRV_TL_WYN_WYN_WIRE_H_
#define QRV_TL_WYN_WYN_WIRE_H_

#include <stddef.h>
#include <stdint.h>

#include "qrv/comp/ib/ib_addr.h"

QRV_BEGIN_C_DECLS

typedef uint16_t qrv_wyn_psn_t;

/* Packet types, bits 0-1 of type_credits. */
enum {
    QRV_WYN_PACKET_REG     = 0,   /* one protocol packet */
    QRV_WYN_PACKET_RDMA_RQ = 1,   /* the sender's new eager ring */
    QRV_WYN_PACKET_CREDITS = 2,   /* ring credits only */
    QRV_WYN_PACKET_NOP     = 3,   /* never sent: the NOP is a local request */
    QRV_WYN_PACKET_TYPE_MASK    = 3,
    QRV_WYN_PACKET_CREDITS_SHIFT = 2
};

typedef struct __attribute__((packed)) qrv_wyn_net_header {
    uint16_t      type_credits;   /* type, then slots of the sender's ring freed since last told */
    qrv_wyn_psn_t psn;            /* data: the sender's tx_psn; controls: not advanced */
} qrv_wyn_net_header_t;

/* RDMA_RQ: the header, then where the sender's ring is. */
typedef struct __attribute__((packed)) qrv_wyn_rdma_req {
    qrv_wyn_net_header_t header;
    uint64_t             base;    /* address of slot 0 */
    uint32_t             rkey;
} qrv_wyn_rdma_req_t;

/* The last 5 bytes of a ring slot: the message ends right before them. */
typedef struct __attribute__((packed)) qrv_wyn_rdma_footer {
    uint32_t size;                /* header and payload */
    uint8_t  flag;                /* 0xff: a message is present */
} qrv_wyn_rdma_footer_t;

#define QRV_WYN_RDMA_FLAG_FULL 0xff

/*
 * A message in a ring slot (the header and the payload, then the footer)
 * ends at the slot's end, so that the footer's flag, the slot's last byte,
 * lands after the bytes in front of it. The writer packs the remote address
 * at which a write of len bytes into slot index of the ring at base starts;
 * the reader unpacks where the message of a footer's size starts in its
 * slot, and finds the footer at the slot's end.
 */
static inline uint64_t qrv_wyn_rdma_slot_pack(uint64_t base, uint32_t slot_len, unsigned index,
                                              size_t len)
{
    return base + (uint64_t)slot_len * (index + 1) - len;
}

static inline uint8_t *qrv_wyn_rdma_slot_unpack(uint8_t *slot, uint32_t slot_len, uint32_t size)
{
    return slot + slot_len - sizeof(qrv_wyn_rdma_footer_t) - size;
}

static inline uint8_t *qrv_wyn_rdma_slot_footer(uint8_t *slot, uint32_t slot_len)
{
    return qrv_wyn_rdma_slot_unpack(slot, slot_len, 0);
}

/* What a peer needs to connect a queue pair (RC) or an initiator (DC) to us. */
typedef struct __attribute__((packed)) qrv_wyn_channel_addr {
    qrv_ib_addr_t port_addr;
    uint8_t       pad0[4];
    uint64_t      atomic_va_offset;   /* 0: atomics use the plain remote key */
    uint32_t      qp_num;             /* RC: the channel's queue pair; DC: the target */
    uint16_t      dev_index;          /* the sender's adapter: its slot in memory keys */
    uint8_t       pad1[2];
} qrv_wyn_channel_addr_t;

#ifdef __cplusplus
static_assert(sizeof(qrv_wyn_net_header_t) == 4, "wire header");
static_assert(offsetof(qrv_wyn_net_header_t, psn) == 2, "wire header");
static_assert(sizeof(qrv_wyn_rdma_req_t) == 16, "ring announcement");
static_assert(offsetof(qrv_wyn_rdma_req_t, base) == 4, "ring announcement");
static_assert(offsetof(qrv_wyn_rdma_req_t, rkey) == 12, "ring announcement");
static_assert(sizeof(qrv_wyn_rdma_footer_t) == 5, "ring footer");
static_assert(offsetof(qrv_wyn_rdma_footer_t, flag) == sizeof(qrv_wyn_rdma_footer_t) - 1,
              "the footer's flag is its slot's last byte");
static_assert(sizeof(qrv_ib_addr_t) == 20, "port address");
static_assert(sizeof(qrv_wyn_channel_addr_t) == 40, "channel address");
static_assert(offsetof(qrv_wyn_channel_addr_t, atomic_va_offset) == 24, "channel address");
static_assert(offsetof(qrv_wyn_channel_addr_t, qp_num) == 32, "channel address");
static_assert(offsetof(qrv_wyn_channel_addr_t, dev_index) == 36, "channel address");
#endif

QRV_END_C_DECLS

#endif
