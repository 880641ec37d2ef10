/*
 * The protocol endpoint: its transport endpoints, address slots and options.
 * The protocol layer extends this record; the transports read the fields
 * declared here.
 */
#ifndef QRV_PROTO_PROTO_EP_H_
#define QRV_PROTO_PROTO_EP_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/core/config.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/stats/stats.h"

QRV_BEGIN_C_DECLS

#define QRV_PROTO_EP_NAME_MAX 41

/* Identifies one address slot of an endpoint. */
typedef uint64_t qrv_proto_ep_uuid_t;

struct qrv_proto_ep {
    qrv_h               context;
    qrv_ep_opts_t       opts;                   /* the endpoint's own copy */
    qrv_stats_node_t    *stats;
    qrv_tl_ep_t         *tl_eps[QRV_TL_LAST];   /* null where a transport is not used */
    char                name[QRV_PROTO_EP_NAME_MAX];
    unsigned            num_slots;
    qrv_proto_ep_uuid_t uuids[];                /* one per address slot */
};

QRV_END_C_DECLS

#endif
