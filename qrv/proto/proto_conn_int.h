/*
 * What the parts of a connection share: where its sends go during a switch,
 * the switch itself, the search for a transport, and the handshake's CREQ.
 */
#ifndef QRV_PROTO_PROTO_CONN_INT_H_
#define QRV_PROTO_PROTO_CONN_INT_H_

#include "qrv/proto/proto_conn.h"

/* The send function of a connection still on the out-of-band channel: the
 * first send chooses a data transport. */
void qrv_proto_conn_oob_transport_send_func(qrv_tl_channel_t *channel) QRV_NOEXCEPT;

static inline int qrv_proto_conn_on_oob(const qrv_proto_conn_t *conn)
{
    return qrv_proto_channel_tl_id(conn->channel) == QRV_TL_OOB;
}

qrv_error_t qrv_proto_conn_connect_next_channel(qrv_tl_channel_t *channel,
                                                const void *address) QRV_NOEXCEPT;
void qrv_proto_conn_postpone_sends(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
void qrv_proto_conn_resend_pending(qrv_proto_conn_t *conn, qrv_error_t status) QRV_NOEXCEPT;

void qrv_proto_conn_destroy_channel(qrv_tl_channel_t *channel) QRV_NOEXCEPT;
void qrv_proto_conn_switch_to_next_channel(qrv_proto_conn_t *conn,
                                           int defer_finalize) QRV_NOEXCEPT;
void qrv_proto_conn_abort_transition(qrv_proto_conn_t *conn, const char *reason) QRV_NOEXCEPT;
void qrv_proto_conn_connect_loopback(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

void qrv_proto_conn_search_after_failure(qrv_proto_conn_t *conn,
                                         qrv_tl_id_t failed) QRV_NOEXCEPT;
void qrv_proto_conn_after_reject_sent(qrv_proto_conn_t *conn, qrv_tl_id_t tl_id) QRV_NOEXCEPT;

void qrv_proto_conn_send_creq(qrv_proto_conn_t *conn) QRV_NOEXCEPT;

/* A switch began: its wait for the peer is bounded from now on. */
void qrv_proto_conn_switch_begins(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* The switch is over (switched, aborted or failed): the check may leave. */
void qrv_proto_conn_switch_ends(qrv_proto_conn_t *conn) QRV_NOEXCEPT;
/* The peer took part in the switch (a packet, an acknowledgement). */
static inline void qrv_proto_conn_switch_heard(qrv_proto_conn_t *conn)
{
    conn->switch_heard_time = qrv_get_time();
}

#endif
