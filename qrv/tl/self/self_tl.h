/*
 * Options of the loopback transport.
 */
#ifndef QRV_TL_SELF_SELF_TL_H_
#define QRV_TL_SELF_SELF_TL_H_

#include "qrv/tl/tl/tl_opts.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_self_ep_opts {
    /* The only member, kept at offset zero, which the options table in self_tl.cc asserts. */
    qrv_tl_ep_opts_t tl;
} qrv_self_ep_opts_t;

QRV_API extern const qrv_config_field_t qrv_self_ep_opts_table[];

QRV_END_C_DECLS

#endif
