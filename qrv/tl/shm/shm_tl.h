/*
 * Options of the shared-memory transport.
 */
#ifndef QRV_TL_SHM_SHM_TL_H_
#define QRV_TL_SHM_SHM_TL_H_

#include "qrv/tl/tl/tl_opts.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_shm_ep_opts {
    /* Must stay first: the options table's alias rows and a static_assert rely on this record
       sitting at offset 0. */
    qrv_tl_ep_opts_t    tl;
    struct {
        unsigned        max_bufs;            /* -1: no limit */
        unsigned        max_medium_bufs;     /* -1: no limit */
    } rx;
    unsigned            fifo_size;
    unsigned            write_retry_count;
    unsigned            read_retry_count;
    unsigned            knem_max_simultaneous;
    size_t              dma_chunk_size;
    int                 is_using_knem_dma;
    /* Fraction of fifo_size, at least 0 and below 1, that sets how many reads pass between
       releases of the receiver's tail. */
    double              release_fifo_factor;
    qrv_ternary_value_t hugetlb_mode;
} qrv_shm_ep_opts_t;

QRV_API extern const qrv_config_field_t qrv_shm_ep_opts_table[];

QRV_END_C_DECLS

#endif
