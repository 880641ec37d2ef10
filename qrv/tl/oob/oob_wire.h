/*
 * What the out-of-band transport puts on the wire: its address (also the
 * transport part of every endpoint address that applications exchange) and
 * the header of every datagram. Packed, host byte order.
 */
#ifndef QRV_TL_OOB_OOB_WIRE_H_
#define QRV_TL_OOB_OOB_WIRE_H_

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "qrv/comp/ib/ib_addr.h"

QRV_BEGIN_C_DECLS

/* tlmap_qpnum: the queue pair number below, the set of transports above. */
#define QRV_OOB_QPNUM_MASK   0xffffffu
#define QRV_OOB_TLMAP_SHIFT  24

/* The address of an out-of-band endpoint; zeroed before it is filled. Its
 * natural layout has no padding (asserted below). */
typedef struct qrv_oob_address {
    uint64_t      machine_guid;  /* qrv_machine_guid() of the endpoint's host */
    uint32_t      tlmap_qpnum;   /* bits 0-23: UD queue pair; bits 24-31: transports created */
    qrv_ib_addr_t port_addr;     /* the port the queue pair lives on */
} qrv_oob_address_t;

typedef enum qrv_oob_packet_type {
    QRV_OOB_PACKET_SEND = 0,   /* a protocol packet follows */
    QRV_OOB_PACKET_ACK  = 1    /* nothing follows */
} qrv_oob_packet_type_t;

/* In front of every datagram. */
typedef struct __attribute__((packed)) qrv_oob_header {
    uint8_t           packet_type;  /* qrv_oob_packet_type_t */
    uint32_t          tid;          /* chosen by the sender of a SEND; an ACK repeats it */
    qrv_oob_address_t sender_addr;
} qrv_oob_header_t;

/* Longest protocol packet behind the header: an establishment packet is at
 * most 85 bytes, and every receive buffer has room for this much. */
#define QRV_OOB_MAX_PACKET   128
/* The global routing header the fabric puts in front of every datagram. */
#define QRV_OOB_GRH_LEN      40
#define QRV_OOB_MAX_DATAGRAM (sizeof(qrv_oob_header_t) + QRV_OOB_MAX_PACKET)

QRV_END_C_DECLS

static_assert(sizeof(qrv_oob_address_t) == 32, "out-of-band address");
static_assert(offsetof(qrv_oob_address_t, tlmap_qpnum) == 8, "out-of-band address");
static_assert(offsetof(qrv_oob_address_t, port_addr) == 12, "out-of-band address");
static_assert(std::is_trivially_copyable_v<qrv_oob_address_t>, "copied to and from the wire");
static_assert(sizeof(qrv_oob_header_t) == 37, "out-of-band header");
static_assert(offsetof(qrv_oob_header_t, tid) == 1, "out-of-band header");
static_assert(offsetof(qrv_oob_header_t, sender_addr) == 5, "out-of-band header");
static_assert(std::is_trivially_copyable_v<qrv_oob_header_t>, "copied to and from the wire");
static_assert(QRV_OOB_MAX_DATAGRAM == 165, "receive room behind the routing header");

#endif
