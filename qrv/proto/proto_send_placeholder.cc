// PLACEHOLDER until the send entry and its send-function table land: a
// request replayed on a connection's new channel is queued again with the
// send function it was given when posted. (It was classified against the
// out-of-band channel: no inline data, no RDMA, packets of at most 768
// bytes, which every channel takes.) The send entry posts it again instead,
// so that it is classified for the new channel.
#include "qrv/proto/proto_send.h"

void qrv_proto_sreq_repost(qrv_proto_conn_t *conn, qrv_send_req_t *sreq) noexcept
{
    qrv_proto_conn_send_op(conn, &qrv_sreq_priv(sreq)->op);
}
