/*
 * Public option records and the calls that read, release and print them.
 */
#ifndef QRV_API_QRV_CONFIG_H_
#define QRV_API_QRV_CONFIG_H_

#include <stddef.h>
#include <stdio.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_ASYNC_MODE_SIGNAL = 0,
    QRV_ASYNC_MODE_THREAD = 1,
    QRV_ASYNC_MODE_POLL   = 2,
    QRV_ASYNC_MODE_LAST
} qrv_async_mode_t;

typedef enum {
    QRV_ALLOCATOR_LIBC    = 0,
    QRV_ALLOCATOR_HUGETLB = 1,
    QRV_ALLOCATOR_CPAGES  = 2,
    QRV_ALLOCATOR_MMAP    = 3,
    QRV_ALLOCATOR_SYSV    = 4,
    QRV_ALLOCATOR_LAST
} qrv_allocator_t;

typedef enum {
    QRV_SHM_KCOPY_MODE_OFF        = 0,
    QRV_SHM_KCOPY_MODE_KNEM       = 1,
    QRV_SHM_KCOPY_MODE_AUTODETECT = 2,
    QRV_SHM_KCOPY_MODE_LAST
} qrv_shm_kcopy_mode_t;

typedef struct qrv_ib_port_spec {
    char     *device_name;
    unsigned port_num;
} qrv_ib_port_spec_t;

typedef struct qrv_ib_port_configs {
    qrv_ib_port_spec_t *specs;
    unsigned           count;
} qrv_ib_port_configs_t;

/* qrv_context_opts_t: typedef in qrv_def.h (C99 allows a typedef only once). */
struct qrv_context_opts {
    qrv_async_mode_t async_mode;
    struct {
        struct {
            qrv_allocator_t *allocs;
            unsigned        count;
        } allocators;
        int      on_demand_map;
        int      enable_odp;
        unsigned max_mapped_regs;
    } mem;
    char                 *init_hook;
    int                  is_thread_single;
    qrv_shm_kcopy_mode_t shm_kcopy_mode;
    struct {
        qrv_ib_port_configs_t ports;
        int                   fork_safe;
        int                   hugetlb_safe;
        int                   hw_atomic_algo;
        struct {
            size_t prefetch_thresh;
        } odp;
    } ib;
};

/* Endpoint options (qrv_ep_opts_t of qrv_def.h): one sub-record per
 * transport, layout private to the library. */

/*
 * Reads the context and endpoint options from their defaults and the
 * environment (QRV_<name>, then QRV_<prefix>_<name> when prefix is not null).
 * config_file and flags are reserved. On failure nothing is left allocated.
 */
QRV_API qrv_error_t qrv_config_read_opts(qrv_context_opts_t **ctx_optsp, qrv_ep_opts_t **ep_optsp,
                                         const char *prefix, const char *config_file,
                                         unsigned flags) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_read_context_opts(qrv_context_opts_t **optsp) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_read_ep_opts(qrv_ep_opts_t **optsp) QRV_NOEXCEPT;
QRV_API void qrv_config_free_context_opts(qrv_context_opts_t *opts) QRV_NOEXCEPT;
QRV_API void qrv_config_free_ep_opts(qrv_ep_opts_t *opts) QRV_NOEXCEPT;

/* Prints what flags (QRV_CONFIG_PRINT_*) select; either record may be null. */
QRV_API void qrv_config_print(FILE *stream, const qrv_context_opts_t *ctx_opts,
                              const qrv_ep_opts_t *ep_opts, unsigned flags) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
