/*
 * The library's option tables: global, context and endpoint records, the
 * names of enumerated option values, and the adjustment made after the
 * endpoint options are read.
 */
#ifndef QRV_CORE_CONFIG_H_
#define QRV_CORE_CONFIG_H_

#include <qrv/api/qrv_config.h>
#include "qrv/core/global_opts.h"
#include "qrv/tl/dc/dc_tl.h"
#include "qrv/tl/oob/oob_tl.h"
#include "qrv/tl/rc/rc_tl.h"
#include "qrv/tl/self/self_tl.h"
#include "qrv/tl/shm/shm_tl.h"
#include "qrv/tl/ud/ud_tl.h"
#include "qrv/util/sys/config_parser.h"

QRV_BEGIN_C_DECLS

struct qrv_ep_opts {
    char               *ep_name;
    int                ep_name_max;
    unsigned           tl_bitmap;               /* bit n: qrv_tl_id_t n */
    struct {
        unsigned       update_threshold_mask;
        unsigned       promote_threshold;
        double         backoff_factor;
    } tm;
    int                preconnect;
    double             disconnect_timeout;      /* seconds */
    qrv_self_ep_opts_t self;
    qrv_shm_ep_opts_t  shm;
    qrv_oob_ep_opts_t  oob;
    qrv_ud_ep_opts_t   ud;
    qrv_rc_ep_opts_t   rc;
    qrv_dc_ep_opts_t   dc;
};

extern const char *async_mode_names[];
extern const char *handle_error_modes[];
extern const char *shm_kcopy_mode_modes[];
extern const char *qrv_mem_allocator_names[];

QRV_API extern const qrv_config_field_t qrv_global_opts_table[];
QRV_API extern const qrv_config_field_t qrv_context_opts_table[];
QRV_API extern const qrv_config_field_t qrv_ep_opts_table[];

/* DC needs an out-of-band service level: "auto" becomes 2 when DC is used. */
void qrv_config_adjust_ep_opts(qrv_ep_opts_t *ep_opts) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
