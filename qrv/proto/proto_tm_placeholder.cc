// PLACEHOLDER until the transport manager lands: scores are not kept, so a
// peer's score changes nothing.
#include "qrv/proto/proto_tm.h"

void qrv_proto_tm_update_peer(qrv_proto_conn_t *conn, uint64_t peer_score,
                              qrv_tl_id_t tl_id) noexcept
{
}
