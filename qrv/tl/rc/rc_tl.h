/*
 * Options of the RC transport.
 */
#ifndef QRV_TL_RC_RC_TL_H_
#define QRV_TL_RC_RC_TL_H_

#include "qrv/tl/wyn/wyn_opts.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_rc_ep_opts {
    /* The only member: the endpoint options of this transport are exactly those of the wyn layer. */
    qrv_wyn_ep_opts_t wyn;
} qrv_rc_ep_opts_t;

QRV_API extern const qrv_config_field_t qrv_rc_ep_opts_table[];

QRV_END_C_DECLS

#endif
