/*
 * The "ib" component: the adapters of a context, their selected ports, and
 * the helpers every InfiniBand transport shares (port addresses, MTU sizes,
 * completion queues, UD bring-up, atomic queue pairs, send logging).
 */
#ifndef QRV_COMP_IB_IB_H_
#define QRV_COMP_IB_IB_H_

#include <errno.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <infiniband/verbs.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include "qrv/comp/comp.h"
#include "qrv/comp/ib/ib_addr.h"
#include "qrv/comp/ib/ib_exp.h"
#include "qrv/util/datatype/callback.h"
#include "qrv/util/sys/config_parser.h"

QRV_BEGIN_C_DECLS

/* At most this many adapters are opened per context: key slices and mapping
 * objects hold one entry per adapter. */
#define QRV_IB_MAX_DEVICES     2
/* Ports kept per adapter (ports 1 and 2); further ports are never used. */
#define QRV_IB_DEV_MAX_PORTS   2
#define QRV_IB_MAX_CPUS        1024

typedef enum qrv_ib_dev_type {
    QRV_IB_DEV_TYPE_UNKNOWN      = 0,
    QRV_IB_DEV_TYPE_ZENTRIX      = 1,
    QRV_IB_DEV_TYPE_ZENTRIX2     = 2,
    QRV_IB_DEV_TYPE_ZENTRIX3     = 3,
    QRV_IB_DEV_TYPE_ZENTRIX3_PRO = 4,
    QRV_IB_DEV_TYPE_ZENTRIXIB    = 5,
    QRV_IB_DEV_TYPE_ZENTRIX4     = 6,
    QRV_IB_DEV_TYPE_ZENTRIX5     = 7,
    QRV_IB_DEV_TYPE_LAST         = 8
} qrv_ib_dev_type_t;

/* What a transport asks of a port when it chooses one. */
enum {
    QRV_IB_PORT_FLAG_LINK_IB     = 1, /* link layer InfiniBand or unspecified */
    QRV_IB_PORT_FLAG_SUPPORTS_DC = 2  /* the adapter offers DC */
};

/* One open adapter of a context. */
typedef struct qrv_ib_dev {
    unsigned                   dev_index;  /* also the adapter's entry in key slices and mappings */
    qrv_ib_dev_type_t          dev_type;
    struct ibv_context         *ibv_context;
    struct ibv_pd              *pd;
    struct ibv_exp_device_attr dev_attr;
    struct ibv_port_attr       ports_attrs[QRV_IB_DEV_MAX_PORTS];
    cpu_set_t                  cpu_mask;
    struct ibv_qp              *umr_qp;    /* null when the adapter has no UMR */
    struct ibv_cq              *umr_cq;
    uint64_t                   umr_wr_id;  /* id of the last UMR fill posted */
    uint64_t                   atomic_va_offset;
    qrv_notifier_chain_t       srq_event_handlers;
    /* Called on a queue pair's error event, with qp_error_num naming it. */
    qrv_notifier_chain_t       qp_error_handlers;
    uint32_t                   qp_error_num;
    struct ibv_mr              *global_mr; /* on-demand registration of everything, or null */
    qrv_h                      context;    /* owner, for the async descriptor */
    int                        async_fd_registered;
    int                        trv5_direct; /* a direct-access query succeeded */
} qrv_ib_dev_t;

/* Lower is better: index of the usable port among all usable ports, their
 * count, its adapter, its number. */
typedef unsigned (*qrv_ib_map_metric_t)(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                                        unsigned port_num);

/* The component's private area in every context. */
typedef struct qrv_ib_context {
    qrv_component_t     super;
    unsigned            num_devices;
    qrv_ib_dev_t        devices[QRV_IB_MAX_DEVICES];
    unsigned            port_maps[QRV_IB_MAX_DEVICES]; /* bit i: port i+1 selected and active */
    qrv_ib_map_metric_t metric;                         /* unused: selection asks each time */
} qrv_ib_context_t;

extern size_t qrv_ib_component_offset;
extern qrv_component_def_t qrv_ib_component;

static inline qrv_ib_context_t *qrv_ib_context(qrv_h context)
{
    return (qrv_ib_context_t *)qrv_component_area(context, qrv_ib_component_offset);
}

/* Component and device set. */
qrv_error_t qrv_ib_comp_init(qrv_h context) QRV_NOEXCEPT;
void qrv_ib_comp_cleanup(qrv_h context) QRV_NOEXCEPT;
qrv_error_t qrv_ib_init_devices(qrv_h context, qrv_context_opts_t *opts) QRV_NOEXCEPT;
void qrv_ib_cleanup_devices(qrv_h context) QRV_NOEXCEPT;

/* Device type of a PCI part id; vendor test of a PCI vendor id. */
qrv_ib_dev_type_t qrv_ib_dev_type_of_part(uint32_t part_id) QRV_NOEXCEPT;
int qrv_ib_is_supported_vendor(uint32_t vendor_id) QRV_NOEXCEPT;

/* Helpers for the transports. */
const char *qrv_ib_device_name(qrv_ib_dev_t *ibdev) QRV_NOEXCEPT;
qrv_error_t qrv_ib_get_device_affinity(const char *ibdev_path, cpu_set_t *cpu_mask) QRV_NOEXCEPT;
void qrv_ib_parse_local_cpus(const char *text, cpu_set_t *cpu_mask) QRV_NOEXCEPT;
int qrv_ib_is_device_local(qrv_ib_dev_t *ibdev) QRV_NOEXCEPT;
uint8_t qrv_ib_port_get_link_layer(qrv_ib_dev_t *ibdev, unsigned port_num) QRV_NOEXCEPT;
struct ibv_port_attr *qrv_ib_dev_port_attr(qrv_ib_dev_t *ibdev, unsigned port_num) QRV_NOEXCEPT;
qrv_error_t qrv_ib_port_get_addr(qrv_ib_dev_t *ibdev, unsigned port_num, unsigned gid_index,
                                 qrv_ternary_value_t use_grh, qrv_ib_addr_t *addr) QRV_NOEXCEPT;
qrv_error_t qrv_ib_arm_cq(struct ibv_cq *cq, int solicited_only) QRV_NOEXCEPT;
struct ibv_cq *qrv_ib_create_recv_cq(qrv_ib_dev_t *ibdev, int cq_len,
                                     struct ibv_comp_channel *comp_channel, int comp_vector,
                                     const char *cqe_size) QRV_NOEXCEPT;
/* The result of a verbs call that returns its error number and leaves errno
 * as it was (a queue pair's move): the error goes to errno too, for the line
 * that prints it with %m. */
static inline int qrv_ib_set_errno(int ret)
{
    if (ret > 0) {
        errno = ret;
    }
    return ret;
}

/* 0, or the verbs result (an errno value, not a qrv_error_t). */
int qrv_ib_ud_qp_to_rts(struct ibv_qp *qp, unsigned port_num) QRV_NOEXCEPT;
/* qrv_ib_ud_qp_to_rts for callers that return a qrv_error_t. */
qrv_error_t qrv_ib_ud_qp_to_rts_status(struct ibv_qp *qp, unsigned port_num) QRV_NOEXCEPT;
struct ibv_qp *qrv_ib_create_atomic_qp(qrv_ib_dev_t *ibdev,
                                       struct ibv_exp_qp_init_attr *init_attr) QRV_NOEXCEPT;
/* The same without an error line: null with errno set when the adapter
 * refuses (a try of sizes that may be too large). */
struct ibv_qp *qrv_ib_try_create_atomic_qp(qrv_ib_dev_t *ibdev,
                                           struct ibv_exp_qp_init_attr *init_attr) QRV_NOEXCEPT;
int qrv_ib_device_atomic_support(qrv_ib_dev_t *ibdev) QRV_NOEXCEPT;
/* 0 none, 1 replies in host order, 2 replies big-endian. */
int __dev_atomic_support(qrv_ib_dev_t *ibdev) QRV_NOEXCEPT;
int qrv_ib_dev_atomic_be_reply(qrv_ib_dev_t *ibdev, unsigned size, int is_masked) QRV_NOEXCEPT;
qrv_error_t qrv_ib_dev_create_umr_qp(qrv_ib_dev_t *ibdev, unsigned port_map) QRV_NOEXCEPT;
/* The on-demand registration of the whole address space when paging is asked
 * for and offered; global_mr stays null otherwise. */
qrv_error_t qrv_ib_dev_init_global_mr(qrv_ib_dev_t *ibdev,
                                      const qrv_context_opts_t *opts) QRV_NOEXCEPT;
void qrv_ib_dev_destroy_umr_qp(qrv_ib_dev_t *ibdev) QRV_NOEXCEPT;
int qrv_ib_dev_setenv(qrv_ib_dev_t *ibdev, const char *name, const char *value,
                      int overwrite) QRV_NOEXCEPT;
void qrv_ib_dev_async_event_handler(void *arg) QRV_NOEXCEPT;

/*
 * Elements per chunk of a transport's buffer pool for a queue of qlen
 * entries: MIN_CHUNK as given unless it is -1, else 1024 or 1.1 times a
 * longer queue; never above max_elems (compared unsigned, so -1 is no limit).
 */
static inline unsigned qrv_ib_calc_min_pool_chunk(unsigned qlen, int config_min_chunk,
                                                  unsigned max_elems)
{
    unsigned count;

    if (config_min_chunk != -1) {
        count = (unsigned)config_min_chunk;
    } else {
        count = (qlen < 1024) ? 1024 : (unsigned)(qlen * 1.1);
    }
    return (count < max_elems) ? count : max_elems;
}

/* Largest amount of send data copied for one trace line. */
#define QRV_IB_LOG_DATA_SIZE 256

/* Formats one posted send work request for the channel's TX trace: tl_log
 * receives the channel and the gathered data (at most QRV_IB_LOG_DATA_SIZE
 * bytes) and the text "<entries> sg <flags>". */
typedef void (*qrv_ib_tx_log_func_t)(void *channel, const void *data, size_t length,
                                     const char *text);
void __qrv_ib_log_tx_wr(const char *file, int line, const char *function, int level,
                        qrv_ib_tx_log_func_t tl_log, void *channel,
                        const struct ibv_send_wr *send_wr) QRV_NOEXCEPT;

/* Port maps. */
unsigned qrv_ib_port_map_from_spec(const char *dev_name, unsigned phys_port_cnt,
                                   unsigned spec_port) QRV_NOEXCEPT;
int qrv_ib_port_spec_match(const qrv_ib_port_spec_t *spec, const char *dev_name) QRV_NOEXCEPT;

/* Port metrics. */
qrv_ib_map_metric_t qrv_ib_map_get_metric(unsigned map_mode) QRV_NOEXCEPT;
unsigned ib_map_metric_first(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                             unsigned port_num) QRV_NOEXCEPT;
unsigned ib_map_metric_affinity(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                                unsigned port_num) QRV_NOEXCEPT;
unsigned ib_map_metric_nearest(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                               unsigned port_num) QRV_NOEXCEPT;
unsigned ib_map_metric_rr(unsigned index, unsigned count, qrv_ib_dev_t *ibdev,
                          unsigned port_num) QRV_NOEXCEPT;
/* The launcher's local rank: 0 when unset or not a number. */
unsigned qrv_ib_launcher_local_rank(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
