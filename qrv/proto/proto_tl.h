/*
 * What a transport may use of the protocol layer, and all it may include of
 * it: the receive hand-up and the packet dump (tl.h describes the contract),
 * the transport manager's traffic feed, what a transport reads of its
 * protocol endpoint and of a channel's connection, and the receive credits.
 * The records behind these stay the protocol's own, so that a change of
 * them recompiles no transport.
 */
#ifndef QRV_PROTO_PROTO_TL_H_
#define QRV_PROTO_PROTO_TL_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

/* Bytes in front of an eager message's payload: its type byte and match key
 * (the first payload word is what packet traces show). */
#define QRV_PROTO_EAGER_PAYLOAD_OFFSET 11

/* A rendezvous buffer, as the protocol's rendezvous packets carry it and
 * as a transport's channel_get_remote_data fills it; a key of all ones
 * offers no remote access. */
struct __attribute__((packed)) qrv_proto_rndv_sge {
    uint64_t address;
    uint64_t length;
    union __attribute__((packed)) {
        qrv_tl_rkey_t key;
        uint32_t      data[2];   /* a transport's software key */
    } remote;
};

#define QRV_PROTO_RNDV_NO_KEY ((qrv_tl_rkey_t)-1)

/* One received segment of a connection's channel; data equals seg->data.
 * The protocol owns the segment until it calls seg->release. */
void qrv_proto_conn_process_receive(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg,
                                    void *data) QRV_NOEXCEPT;
/* One out-of-band segment of an endpoint; the datagram header the segment
 * came with stays readable until the segment is released. */
void qrv_proto_ep_process_receive(qrv_proto_ep_t *ep, qrv_proto_recv_seg_t *seg) QRV_NOEXCEPT;
/* One line of text about the protocol packet at data into buf (at most max
 * bytes, terminator included). */
void qrv_proto_dump_packet(qrv_tl_channel_t *channel, const void *data, size_t size, char *buf,
                           size_t max) QRV_NOEXCEPT;

/* Adds traffic to the connection's score: the UD send path and the
 * connected engine (RC, DC) pass the bytes of a sampled send at each send
 * completion. */
void qrv_proto_tm_update(qrv_proto_conn_t *conn, uint64_t score) QRV_NOEXCEPT;

/* The endpoint's options and its name for log lines. */
const qrv_ep_opts_t *qrv_proto_ep_opts(const qrv_proto_ep_t *ep) QRV_NOEXCEPT;
const char *qrv_proto_ep_name(const qrv_proto_ep_t *ep) QRV_NOEXCEPT;

/* The peer's name for log lines. */
const char *qrv_proto_conn_peer_name(const qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* The id of the peer's address slot: the same for every connection to one
 * peer endpoint slot. */
uint64_t qrv_proto_conn_peer_uuid(const qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* Nonzero for a connection of an address slot to itself. */
int qrv_proto_conn_is_loopback(const qrv_proto_conn_t *conn) QRV_NOEXCEPT;

/* A transport found the peer gone (its process died, it never answers):
 * the connection fails with status from the next progress pass. Safe from
 * the transport's timer in any async mode: it neither allocates nor touches
 * the channel. */
void qrv_proto_conn_peer_lost(qrv_proto_conn_t *conn, qrv_error_t status) QRV_NOEXCEPT;
/* Nonzero while channel is the connection's channel or the one it is
 * switching to; a channel it has left ends without it. */
int qrv_proto_conn_uses_channel(const qrv_proto_conn_t *conn,
                                const qrv_tl_channel_t *channel) QRV_NOEXCEPT;
/* Nonzero while channel is the connection's own, the one its packets go on;
 * not the one it is switching to, whose peer queue pair may not be
 * connected yet. */
int qrv_proto_conn_sends_on(const qrv_proto_conn_t *conn,
                            const qrv_tl_channel_t *channel) QRV_NOEXCEPT;
/* Nonzero while a request of the connection waits for a packet of the peer
 * (a reply, rendezvous data, a receive posted for this peer): a transport that learns of a lost peer only
 * from its own unanswered packets keeps asking the peer meanwhile. */
int qrv_proto_conn_awaits_reply(const qrv_proto_conn_t *conn) QRV_NOEXCEPT;

/* Receive credits: the segments the protocol keeps of the connection, and
 * the mark below which it calls the channel's channel_update_credits (0:
 * never). */
int qrv_proto_conn_unexp_nsegs(const qrv_proto_conn_t *conn) QRV_NOEXCEPT;
void qrv_proto_conn_set_unexp_low_wmark(qrv_proto_conn_t *conn, int mark) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
