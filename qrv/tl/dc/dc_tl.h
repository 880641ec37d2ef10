/*
 * Options of the DC transport.
 */
#ifndef QRV_TL_DC_DC_TL_H_
#define QRV_TL_DC_DC_TL_H_

#include "qrv/tl/wyn/wyn_opts.h"

QRV_BEGIN_C_DECLS

typedef enum {
    /* These values must match the order of qrv_dc_tx_policies, where each name's index gives its
       value. */
    QRV_DC_TX_POLICY_RANDOM    = 0,
    QRV_DC_TX_POLICY_LRU       = 1,
    QRV_DC_TX_POLICY_HASH_CONN = 2,
    QRV_DC_TX_POLICY_HASH_DLID = 3,
    QRV_DC_TX_POLICY_DCS       = 4,
    QRV_DC_TX_POLICY_LAST
} qrv_dc_tx_policy_t;

typedef struct qrv_dc_ep_opts {
    /* This member must stay first; dc_tl.cc asserts its offset is 0. */
    qrv_wyn_ep_opts_t  wyn;
    int                use_nop;
    unsigned           rdma_qp_limit;
    qrv_dc_tx_policy_t tx_policy;
    struct {
        /* Under the dcs policy, this amount is added to the number of DCIs used for each send
           completion. */
        double         dci_increment;
        int            cc_enable;
    } dcs;
} qrv_dc_ep_opts_t;

extern const char *qrv_dc_tx_policies[];
QRV_API extern const qrv_config_field_t qrv_dc_ep_opts_table[];

QRV_END_C_DECLS

#endif
