/*
 * Options of the UD transport.
 */
#ifndef QRV_TL_UD_UD_TL_H_
#define QRV_TL_UD_UD_TL_H_

#include "qrv/comp/ib/ib_ep_opts.h"

QRV_BEGIN_C_DECLS

typedef enum {
    /* These values are the indices of ud_ca_names, which the CA_ALGO option parses into ca. */
    QRV_USE_CA_NONE = 0,
    QRV_USE_CA_BIC  = 1,
    QRV_USE_CA_LAST
} qrv_ud_ca_t;

/* Filled from qrv_ud_ep_opts_table, which names each field by its offset. */
typedef struct qrv_ud_ep_opts {
    qrv_ib_ep_opts_t ib;
    double           ack_timeout;         /* seconds, as all times below */
    double           fast_ack_timeout;
    double           fast_timer_res;
    unsigned         window_size;
    qrv_ud_ca_t      ca;
    int              ca_low_window;
    unsigned         chk_max_size;
    double           timeout;
    struct {
        /* Zero, the default, turns the simulated loss off. */
        unsigned     drop_rate;
        /* Int-sized flags hold the table's BOOL options, as enable and assert_send_time also do. */
        int          ooo_pkts;
    } rx;
    struct {
        double       win_timeout;
        int          enable;
        unsigned     win_size;
        unsigned     num_qps;
        unsigned     frag_drop_rate;
        unsigned     frag_unexpected_rate;
    } zcopy_rndv;
    int              assert_send_time;
} qrv_ud_ep_opts_t;

extern const char *ud_ca_names[];
QRV_API extern const qrv_config_field_t qrv_ud_ep_opts_table[];

QRV_END_C_DECLS

#endif
