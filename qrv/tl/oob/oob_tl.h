/*
 * Options of the out-of-band transport.
 */
#ifndef QRV_TL_OOB_OOB_TL_H_
#define QRV_TL_OOB_OOB_TL_H_

#include "qrv/comp/ib/ib_ep_opts.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_oob_ep_opts {
    qrv_ib_ep_opts_t ib;
    double           ack_timeout;     /* seconds */
    double           timeout;         /* seconds: a datagram unacknowledged so long is lost */
} qrv_oob_ep_opts_t;

QRV_API extern const qrv_config_field_t qrv_oob_ep_opts_table[];

QRV_END_C_DECLS

#endif
