/*
 * Options of the connected engine that RC and DC share, nested under "WYN_"
 * in both of their tables.
 */
#ifndef QRV_TL_WYN_WYN_OPTS_H_
#define QRV_TL_WYN_WYN_OPTS_H_

#include <stddef.h>

#include "qrv/comp/ib/ib_ep_opts.h"

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_IB_MTU_DEFAULT = 0,
    QRV_IB_MTU_512     = 1,
    QRV_IB_MTU_1024    = 2,
    QRV_IB_MTU_2048    = 3,
    QRV_IB_MTU_4096    = 4,
    QRV_IB_MTU_LAST
} qrv_ib_mtu_t;

typedef struct qrv_wyn_ep_opts {
    qrv_ib_ep_opts_t ib;
    unsigned         qp_limit;            /* -1: no limit */
    qrv_ib_mtu_t     path_mtu;
    unsigned         min_rnr_timer;
    unsigned         timeout;
    unsigned         max_rdma_dst_ops;
    unsigned         retry_count;
    unsigned         rnr_retry;
    int              use_hw_atomics;
    int              ooo_rw;
    struct {
        /* Rings stay off if this or max_channels is zero, or if the queue pairs place RDMA out of
           order. */
        int          enable;
        /* A channel gets a ring once its count of receives shorter than a slot equals this; zero
           becomes 1. */
        size_t       threshold;
        unsigned     max_channels;
        /* Clamped to 1..QRV_WYN_RDMA_MAX_BUFFS; freed slots go back to the writer as credits once
           more than half of this (at least 1) have built up. */
        unsigned     buffs_per_channel;
        /* Slot length, footer included; kept between QRV_WYN_RDMA_MIN_BUFF_LEN and UINT32_MAX. */
        size_t       buff_size;
    } eager_rdma;
    struct {
        unsigned     cq_size;
        unsigned     progress_count;
    } tx;
    struct {
        unsigned     srq_fill_size;
        double       srq_resize_factor;
    } rx;
} qrv_wyn_ep_opts_t;

extern const char *ib_mtu_values[];
QRV_API extern const qrv_config_field_t qrv_wyn_ep_opts_table[];

QRV_END_C_DECLS

#endif
