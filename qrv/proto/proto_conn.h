/*
 * A connection: one address slot of a local endpoint linked to one slot of a
 * peer. The protocol layer extends this record; the transports read the
 * fields declared here and set the low-water mark of their credits.
 */
#ifndef QRV_PROTO_PROTO_CONN_H_
#define QRV_PROTO_PROTO_CONN_H_

#include <qrv/api/qrv_def.h>
#include "qrv/proto/proto_ep.h"
#include "qrv/tl/tl/tl.h"

QRV_BEGIN_C_DECLS

struct qrv_proto_conn {
    qrv_tl_channel_t    *channel;          /* the current channel */
    int                 unexp_nsegs;       /* received segments the protocol keeps */
    int                 unexp_low_wmark;   /* set by the channel's transport: below it,
                                              channel_update_credits (0: never) */
    qrv_proto_ep_t      *ep;
    qrv_proto_ep_uuid_t peer_uuid;         /* of the peer's slot */
    unsigned            slot_index;        /* the local slot: uuid ep->uuids[slot_index] */
    char                peer_name[];       /* allocated with the connection */
};

QRV_END_C_DECLS

#endif
