/*
 * The part every InfiniBand transport endpoint shares: the chosen adapter
 * port, its address and service level, the LID path bits, the hardware
 * atomic capabilities, and the completion channel the async engine watches.
 */
#ifndef QRV_COMP_IB_IB_EP_H_
#define QRV_COMP_IB_IB_EP_H_

#include <stddef.h>
#include <stdint.h>

#include "qrv/comp/ib/ib.h"
#include "qrv/comp/ib/ib_ep_opts.h"
#include "qrv/core/mem.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/sys/compiler.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_ib_ep qrv_ib_ep_t;

/* Run by the async engine when the completion channel has events. */
typedef void (*qrv_ib_ep_async_handler_t)(qrv_ib_ep_t *ep);

/* Largest transfer served through the global on-demand region. */
#define QRV_IB_EP_MAX_ODP_SIZE 0x8000000ul
#define QRV_IB_EP_ALIGNMENT    64

struct qrv_ib_ep {
    qrv_tl_ep_t               super;
    qrv_ib_dev_t              *ibdev;
    struct ibv_comp_channel   *comp_channel;
    qrv_ib_addr_t             port_addr;
    struct {
        uint8_t               *bits;
        unsigned              count;
    } src_path;
    qrv_mem_region_t          *global_region;
    unsigned                  gid_index;
    uint8_t                   port_num;
    uint8_t                   sl;
    qrv_ib_ep_async_handler_t async_handler;
    int                       comp_fd_registered;
};

static_assert(offsetof(qrv_ib_ep_t, super) == 0, "the base leads the endpoint");

static inline qrv_ib_ep_t *qrv_ib_ep(qrv_tl_ep_t *tl_ep)
{
    return qrv_container_of(tl_ep, qrv_ib_ep_t, super);
}

static inline qrv_h qrv_ib_ep_context(const qrv_ib_ep_t *ep)
{
    return qrv_proto_ep_context(ep->super.proto_ep);
}

/*
 * Sets up the InfiniBand part of a transport endpoint: port (by the map mode
 * and port_flags), service level (from the endpoint's first slot), address,
 * path bits, the transport endpoint base for the "ib" memory manager (with
 * ep_flags plus the atomic map, the paging decision and the adapter's
 * extras), the completion channel on the async engine and the global
 * on-demand region. QRV_ERR_UNSUPPORTED: no usable port, the transport is
 * skipped; on any error nothing is left to clean up.
 */
qrv_error_t qrv_ib_ep_init(qrv_ib_ep_t *ep, const qrv_ib_ep_opts_t *opts,
                           qrv_proto_ep_t *proto_ep, const qrv_tl_t *tl,
                           qrv_ib_ep_async_handler_t async_handler, unsigned port_flags,
                           unsigned ep_flags) QRV_NOEXCEPT;

/* Offsets of the endpoint's adapter's keys inside the "ib" mapping object. */
size_t qrv_ib_ep_lkey_offset(const qrv_ib_ep_t *ep) QRV_NOEXCEPT;
size_t qrv_ib_ep_rkey_offset(const qrv_ib_ep_t *ep) QRV_NOEXCEPT;

/* Port choice. */
int __is_port_usable(qrv_ib_context_t *ibctx, unsigned dev_index, unsigned port_num,
                     unsigned port_flags) QRV_NOEXCEPT;
unsigned qrv_ib_num_ports(qrv_ib_context_t *ibctx, unsigned port_flags) QRV_NOEXCEPT;
qrv_error_t qrv_ib_ep_select_port(qrv_ib_ep_t *ep, qrv_ib_context_t *ibctx, unsigned map_mode,
                                  unsigned port_flags) QRV_NOEXCEPT;

/* Service level from FIRST_SL (-1: 0), NUM_SLS and the endpoint's first slot id. */
qrv_error_t qrv_ib_ep_calc_sl(int first_sl, unsigned num_sls, uint64_t slot_id,
                              uint8_t *sl_p) QRV_NOEXCEPT;

/* GID_INDEX check and the port address. */
qrv_error_t qrv_ib_ep_init_addr(qrv_ib_ep_t *ep, unsigned gid_index,
                                qrv_ternary_value_t use_grh) QRV_NOEXCEPT;

/* LID path bits: the user's list (count 0: none given), else 0..min(2^LMC,
 * max_path_bits)-1. */
qrv_error_t qrv_ib_ep_init_path_bits(qrv_ib_ep_t *ep, const unsigned *user_bits,
                                     unsigned user_count, unsigned max_path_bits) QRV_NOEXCEPT;
void qrv_ib_ep_cleanup_path_bits(qrv_ib_ep_t *ep) QRV_NOEXCEPT;

/* Endpoint flags with the atomic capability map (bits 8 and up) and the
 * on-demand-paging decision applied. */
unsigned qrv_ib_ep_atomic_flags(qrv_ib_dev_t *ibdev, unsigned ep_flags) QRV_NOEXCEPT;
unsigned qrv_ib_ep_odp_flags(qrv_ib_dev_t *ibdev, unsigned tl_id, unsigned ep_flags) QRV_NOEXCEPT;
unsigned qrv_ib_dev_atomic_map(qrv_ib_dev_t *ibdev) QRV_NOEXCEPT;

/* Completion channel on the async engine, and the global on-demand region. */
qrv_error_t qrv_ib_ep_init_comp_channel(qrv_ib_ep_t *ep,
                                        qrv_ib_ep_async_handler_t async_handler) QRV_NOEXCEPT;
void qrv_ib_ep_cleanup(qrv_ib_ep_t *ep) QRV_NOEXCEPT;
qrv_error_t qrv_ib_ep_init_global_region(qrv_ib_ep_t *ep) QRV_NOEXCEPT;
void qrv_ib_ep_free_global_region(qrv_ib_ep_t *ep) QRV_NOEXCEPT;

/* The completion vector for the endpoint's completion queues: the one of
 * the first CPU the process may run on (0 when that is not known), so that
 * completion events reach a core the process runs on. */
int qrv_ib_ep_comp_vector(const qrv_ib_ep_t *ep) QRV_NOEXCEPT;

struct ibv_port_attr *qrv_ib_ep_port_attr(qrv_ib_ep_t *ep) QRV_NOEXCEPT;
unsigned qrv_ib_ep_get_mtu(qrv_ib_ep_t *ep) QRV_NOEXCEPT;
qrv_error_t qrv_ib_ep_create_ah(qrv_ib_ep_t *ep, const qrv_ib_addr_t *dest_addr,
                                struct ibv_ah **ah_p, uint8_t src_path_bits) QRV_NOEXCEPT;
unsigned qrv_ib_ep_drain_comp_channel(qrv_ib_ep_t *ep) QRV_NOEXCEPT;
unsigned qrv_ib_ep_poll_dc_cnaks(qrv_ib_ep_t *ep) QRV_NOEXCEPT;
qrv_mem_region_t *qrv_ib_map_local_odp(qrv_ib_ep_t *ep, void *addr, size_t length,
                                       size_t prefetch_thresh) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
