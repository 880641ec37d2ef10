/*
 * Options every transport has, nested without a prefix of their own in each
 * transport's table (so they are read as QRV_<name>, then under the
 * transport's prefixes).
 */
#ifndef QRV_TL_TL_TL_OPTS_H_
#define QRV_TL_TL_TL_OPTS_H_

#include <stddef.h>

#include "qrv/util/sys/config_parser.h"

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_RNDV_MODE_READ    = 0,
    QRV_RNDV_MODE_WRITE   = 1,
    QRV_RNDV_MODE_DEFAULT = 2,
    QRV_RNDV_MODE_LAST
} qrv_rndv_mode_t;

typedef struct qrv_tl_ep_opts {
    size_t          rndv_thresh;
    qrv_rndv_mode_t rndv_mode;
    size_t          rndv_wakeup_thresh;
    size_t          zcopy_thresh;
    size_t          hard_zcopy_thresh;
    size_t          mss;
    double          timer;            /* seconds */
} qrv_tl_ep_opts_t;

extern const char *rndv_modes[];
/* Transport names by qrv_tl_id_t, null-terminated: the text of a transport in
 * every log line and the bit names of the TLS option. */
extern const char *qrv_tl_names[];
QRV_API extern const qrv_config_field_t qrv_tl_ep_opts_table[];

QRV_END_C_DECLS

#endif
