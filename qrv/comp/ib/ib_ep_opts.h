/*
 * Options of every InfiniBand transport endpoint (out-of-band, UD, RC, DC),
 * nested under "IB_" in each of their tables.
 */
#ifndef QRV_COMP_IB_IB_EP_OPTS_H_
#define QRV_COMP_IB_IB_EP_OPTS_H_

#include <stddef.h>

#include "qrv/tl/tl/tl_opts.h"

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_IB_MAP_FIRST    = 0,
    QRV_IB_MAP_AFFINITY = 1,
    QRV_IB_MAP_NEAREST  = 2,
    QRV_IB_MAP_RR       = 3,
    /* QRV_IB_MAP_LAST follows the last mode, so it equals the number of modes (4); valid values
       are 0 through QRV_IB_MAP_LAST - 1. */
    QRV_IB_MAP_LAST
} qrv_ib_map_mode_t;

/* bits of int_mode */
enum {
    /* These flags are ORed into int_mode; both directions together give 3, and 0 sets neither bit. */
    QRV_INT_MODE_RX = 1u << 0,
    QRV_INT_MODE_TX = 1u << 1
};

/* bits of wc_mode */
enum {
    /* These flags combine in wc_mode: FOR_WQE | FOR_DB is 3, and all three bits together give 7. */
    QRV_IB_DEV_WC_FOR_WQE     = 1u << 0,
    QRV_IB_DEV_WC_FOR_DB      = 1u << 1,
    QRV_IB_DEV_WC_FORCE_FLUSH = 1u << 2
};

typedef enum {
    QRV_IB_LID_PATH_POLICY_RR = 0,
    /* QRV_IB_LID_PATH_POLICY_LAST equals the number of policies, here 1. */
    QRV_IB_LID_PATH_POLICY_LAST
} qrv_ib_lid_path_policy_t;

typedef struct qrv_ib_ep_opts {
    /* tl comes first, so a pointer to the whole struct also points to its generic transport
       options, as C guarantees for a struct's first member. */
    qrv_tl_ep_opts_t         tl;
    qrv_ib_map_mode_t        map_mode;
    int                      drain_cq;
    unsigned                 cq_wmark;
    int                      resize_cq;
    int                      first_sl;        /* -1: chosen automatically */
    unsigned                 num_sls;
    unsigned                 int_mode;        /* QRV_INT_MODE_* */
    double                   int_thresh;      /* seconds */
    qrv_ternary_value_t      exp_zentrixib;
    unsigned                 wc_mode;         /* QRV_IB_DEV_WC_* */
    qrv_ternary_value_t      cq_stall;
    unsigned                 cq_stall_loops;
    struct {
        unsigned             *bits;
        unsigned             count;
    } lid_path;
    unsigned                 max_path_bits;
    qrv_ib_lid_path_policy_t lid_path_policy;
    struct {
        unsigned             queue_len;
        /* Because the field is unsigned, the -1 in the comment is stored as UINT_MAX. */
        unsigned             max_bufs;        /* -1: no limit */
        size_t               max_inline;
        unsigned             max_batch;
        unsigned             poll_batch;
    } rx;
    struct {
        unsigned             queue_len;
        unsigned             max_bufs;        /* -1: no limit */
        size_t               max_inline;
        unsigned             num_sge;
        unsigned             cq_moderation;
        unsigned             max_batch;
    } tx;
    int                      min_chunk;
    unsigned                 gid_index;
    qrv_ternary_value_t      use_grh;
} qrv_ib_ep_opts_t;

extern const char *ib_mapper_names[];
extern const char *int_modes[];
extern const char *ib_dev_wc_mode_flags[];
extern const char *qrv_ib_lid_path_policies[];
/* Only the field table is marked QRV_API; the name arrays above are declared without it. */
QRV_API extern const qrv_config_field_t qrv_ib_ep_opts_table[];

QRV_END_C_DECLS

#endif
