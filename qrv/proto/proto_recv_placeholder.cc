// PLACEHOLDER until the receive path of data packets (tagged messages,
// replies, software one-sided operations, active messages, cancellation)
// lands: such packets are checked and then dropped with a line, and no
// active message is ever stored.
#include "qrv/proto/proto_recv.h"

#include "qrv/util/debug/log.h"

void qrv_proto_conn_process_data(qrv_proto_conn_t *conn, qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_debug("conn %p: dropping %s: data packets are not received yet", (void *)conn,
              qrv_proto_packet_type_str(qrv_proto_packet_type(seg->data)));
    seg->release(seg);
}

void qrv_proto_call_am(qrv_proto_recv_seg_t *seg) noexcept
{
    qrv_fatal("stored active message %p without a receive path", (void *)seg);
}
