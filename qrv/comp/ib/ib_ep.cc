/*
 * Sets up the adapter-facing half of an InfiniBand transport endpoint. qrv_ib_ep_init runs the
 * steps in a fixed order: port choice, service level, address, LID path bits, flag adjustment, the
 * transport endpoint base, then the completion channel, which also builds the global on-demand
 * region. Port choice fills ep->ibdev and ep->port_num, and every later step reads them.
 * qrv_ib_ep_cleanup undoes the channel, the path bits and the region. The other helpers (address
 * handles, channel draining, prefetch, DC polling, key offsets) serve a live endpoint.
 */
#include "qrv/comp/ib/ib_ep.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/sys.h"

#define QRV_IB_MAX_SLS 16

/* Every paging capability of a connected transport: send, receive, write,
 * read, atomic and shared-receive-queue receive. */
#define QRV_IB_ODP_CAPS_CONNECTED \
    (IBV_EXP_ODP_SUPPORT_SEND | IBV_EXP_ODP_SUPPORT_RECV | IBV_EXP_ODP_SUPPORT_WRITE | \
     IBV_EXP_ODP_SUPPORT_READ | IBV_EXP_ODP_SUPPORT_ATOMIC | IBV_EXP_ODP_SUPPORT_SRQ_RECV)
#define QRV_IB_ODP_CAPS_UD (IBV_EXP_ODP_SUPPORT_SEND | IBV_EXP_ODP_SUPPORT_RECV)

int __is_port_usable(qrv_ib_context_t *ibctx, unsigned dev_index, unsigned port_num,
                     unsigned port_flags) noexcept
{
    // port_maps holds one bitmask per device, with bit port_num-1 set for each selected port; the
    // range test comes first so the shift never goes past the mask.
    qrv_ib_dev_t *ibdev = &ibctx->devices[dev_index];
    uint8_t link_layer;

    /* The map never holds ports past the ones with room for attributes. */
    if ((port_num < 1) || (port_num > QRV_IB_DEV_MAX_PORTS) ||
        !(ibctx->port_maps[dev_index] & (1u << (port_num - 1)))) {
        qrv_debug("port %d was not selected.", port_num);
        return 0;
    }

    if ((port_flags & QRV_IB_PORT_FLAG_SUPPORTS_DC) &&
        !(ibdev->dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_DC_TRANSPORT)) {
        qrv_debug("DC transport is not present in the device's capabilities flags. can't use DC");
        return 0;
    }

    // This link layer has already had "unspecified on an unknown device type" turned into
    // InfiniBand; LINK_IB also accepts a plain unspecified value.
    link_layer = qrv_ib_port_get_link_layer(ibdev, port_num);
    if ((port_flags & QRV_IB_PORT_FLAG_LINK_IB) && (link_layer != IBV_LINK_LAYER_INFINIBAND) &&
        (link_layer != IBV_LINK_LAYER_UNSPECIFIED)) {
        qrv_debug("port %d link layer is not infiniband (%d)", port_num, link_layer);
        return 0;
    }
    return 1;
}

unsigned qrv_ib_num_ports(qrv_ib_context_t *ibctx, unsigned port_flags) noexcept
{
    // Uses the same __is_port_usable filter as qrv_ib_ep_select_port, so the total handed to the
    // metric matches the ports that loop visits.
    unsigned count = 0;

    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        for (unsigned port = 1; port <= ibctx->devices[i].dev_attr.phys_port_cnt; ++port) {
            count += __is_port_usable(ibctx, i, port, port_flags);
        }
    }
    return count;
}

qrv_error_t qrv_ib_ep_select_port(qrv_ib_ep_t *ep, qrv_ib_context_t *ibctx, unsigned map_mode,
                                  unsigned port_flags) noexcept
{
    // The metric gets each usable port's position among all usable ports, plus their total. The
    // lowest value wins, and a tie keeps the earlier port because the test is a strict "<". For
    // example, two usable ports scoring 5 and 3 give the second one.
    unsigned total              = qrv_ib_num_ports(ibctx, port_flags);
    qrv_ib_map_metric_t metric  = qrv_ib_map_get_metric(map_mode);
    unsigned index = 0, best = 0, value;
    qrv_ib_dev_t *best_dev      = nullptr;
    unsigned best_port          = 0;

    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        for (unsigned port = 1; port <= ibctx->devices[i].dev_attr.phys_port_cnt; ++port) {
            if (!__is_port_usable(ibctx, i, port, port_flags)) {
                continue;
            }
            value = metric(index, total, &ibctx->devices[i], port);
            if ((best_dev == nullptr) || (value < best)) {
                best      = value;
                best_dev  = &ibctx->devices[i];
                best_port = port;
            }
            ++index;
        }
    }

    // No port passed the filter: QRV_ERR_UNSUPPORTED lets the caller skip this transport rather
    // than fail.
    if (best_dev == nullptr) {
        qrv_debug("did not find suitable IB port");
        return QRV_ERR_UNSUPPORTED;
    }
    ep->ibdev    = best_dev;
    ep->port_num = (uint8_t)best_port;
    return QRV_OK;
}

qrv_error_t qrv_ib_ep_calc_sl(int first_sl, unsigned num_sls, uint64_t slot_id,
                              uint8_t *sl_p) noexcept
{
    int first;

    if ((num_sls < 1) || (num_sls > QRV_IB_MAX_SLS)) {
        qrv_error("NUM_SLS must be between 1 and 16 (got: %d)", (int)num_sls);
        return QRV_ERR_INVALID_PARAM;
    }

    // A first_sl of -1 means start at 0. The range check lets first+num reach 16 exactly, so first
    // 12 with 4 levels gives 12-15, while first 14 with 4 is refused.
    first = (first_sl == -1) ? 0 : first_sl;
    if ((first < 0) || (first + (int)num_sls > QRV_IB_MAX_SLS)) {
        qrv_error("FIRST_SL+NUM_SLS must be < 16 (got: %d, %d)", first_sl, (int)num_sls);
        return QRV_ERR_INVALID_PARAM;
    }

    *sl_p = (uint8_t)(first + (int)(slot_id % num_sls));
    return QRV_OK;
}

int qrv_ib_ep_comp_vector(const qrv_ib_ep_t *ep) noexcept
{
    // Forcing at least one vector keeps the modulo below from dividing by zero. For example, CPU 5
    // with 4 vectors gives vector 1.
    int num_vectors = qrv_max(ep->ibdev->ibv_context->num_comp_vectors, 1);
    int cpu         = qrv_get_first_cpu();
    int comp_vector = (cpu < 0) ? 0 : cpu % num_vectors;

    qrv_debug("comp_v=%d core=%d num_comp_vectors=%d", comp_vector, cpu, num_vectors);
    return comp_vector;
}

struct ibv_port_attr *qrv_ib_ep_port_attr(qrv_ib_ep_t *ep) noexcept
{
    return qrv_ib_dev_port_attr(ep->ibdev, ep->port_num);
}

qrv_error_t qrv_ib_ep_init_addr(qrv_ib_ep_t *ep, unsigned gid_index,
                                qrv_ternary_value_t use_grh) noexcept
{
    int gid_tbl_len = qrv_ib_ep_port_attr(ep)->gid_tbl_len;

    // The index must be below the port's GID table length. It is stored before the address query
    // because qrv_ib_ep_create_ah later uses it as the source GID index.
    if ((int)gid_index >= gid_tbl_len) {
        qrv_error("Invalid value (= %d) for GID index of port number %d (cannot be more than %d)",
                  (int)gid_index, ep->port_num, gid_tbl_len - 1);
        return QRV_ERR_INVALID_PARAM;
    }
    ep->gid_index = gid_index;
    return qrv_ib_port_get_addr(ep->ibdev, ep->port_num, gid_index, use_grh, &ep->port_addr);
}

qrv_error_t qrv_ib_ep_init_path_bits(qrv_ib_ep_t *ep, const unsigned *user_bits,
                                     unsigned user_count, unsigned max_path_bits) noexcept
{
    struct ibv_port_attr *port_attr = qrv_ib_ep_port_attr(ep);
    unsigned lmc                    = port_attr->lmc;
    unsigned count;

    // A shift of 1u << lmc is only meaningful up to 7 here, and path bits are stored as uint8_t.
    if (lmc >= 8) {
        qrv_error("Invalid fabric LMC value %d (cannot be more than 7).In order to disable the "
                  "usage of LMC, please set QRV_IB_LID_PATH_BITS to 0", lmc);
        return QRV_ERR_INVALID_PARAM;
    }

    /* Transports read bits[0] at least: an endpoint has one path even when
     * MAX_PATH_BITS is 0. */
    count = (user_count != 0) ? user_count : qrv_max(qrv_min(1u << lmc, max_path_bits), 1u);

    // Zero-filled, so on a non-InfiniBand port the endpoint keeps count entries that are all 0.
    // For example, LMC 2 with max_path_bits 3 gives min(4, 3) = 3 entries, and max_path_bits 0
    // still gives 1.
    ep->src_path.bits = (uint8_t *)qrv_calloc(count, sizeof(uint8_t), "src_path_bits array");
    if (ep->src_path.bits == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    ep->src_path.count = count;

    if (qrv_ib_port_get_link_layer(ep->ibdev, ep->port_num) != IBV_LINK_LAYER_INFINIBAND) {
        return QRV_OK;
    }

    /* lid | path bits addresses one of the port's 2^LMC LIDs only when the
     * subnet manager gave a base LID with those bits clear. */
    if (port_attr->lid & ((1u << lmc) - 1)) {
        qrv_error("LID 0x%x of port %d has bits below LMC %d set", port_attr->lid, ep->port_num,
                  lmc);
        goto err_free;
    }

    if (user_count != 0) {
        for (unsigned i = 0; i < count; ++i) {
            // Each user value must fit below 2^LMC. With LMC 2, a value of 4 is refused, and so is
            // any nonzero value when LMC is 0.
            if (user_bits[i] >= (1u << lmc)) {
                qrv_error("QRV_IB_LID_PATH_BITS (%d) exceeds 2^LMC (LMC = %d)",
                          (int)user_bits[i], lmc);
                goto err_free;
            }
            ep->src_path.bits[i] = (uint8_t)user_bits[i];
        }
    } else {
        for (unsigned i = 0; i < count; ++i) {
            ep->src_path.bits[i] = (uint8_t)i;
        }
    }
    qrv_debug("using %d lid offsets. lmc: %d", (int)count, lmc);
    return QRV_OK;

err_free:
    qrv_ib_ep_cleanup_path_bits(ep);
    return QRV_ERR_INVALID_PARAM;
}

void qrv_ib_ep_cleanup_path_bits(qrv_ib_ep_t *ep) noexcept
{
    // Resets the pointer and count so the endpoint shows no path bits afterwards. The init error
    // path and qrv_ib_ep_init's channel failure both reuse this.
    qrv_free(ep->src_path.bits);
    ep->src_path.bits  = nullptr;
    ep->src_path.count = 0;
}

unsigned qrv_ib_dev_atomic_map(qrv_ib_dev_t *ibdev) noexcept
{
    const struct ibv_exp_device_attr *attr = &ibdev->dev_attr;
    int ext = !!(attr->exp_device_cap_flags & IBV_EXP_DEVICE_EXT_ATOMICS);

    if (!qrv_ib_device_atomic_support(ibdev)) {
        return 0;
    }

    qrv_debug("Atomic caps: 0x%lx log_max_atomic_inline = %u is flag "
              "IBV_EXP_DEVICE_EXT_ATOMICS is set ? = %s",
              (unsigned long)attr->ext_atom.log_atomic_arg_sizes,
              (unsigned)attr->ext_atom.log_max_atomic_inline, ext ? "yes" : "no");
    // With extended atomics, the map keeps only the bits selected by 0xc from both argument-size
    // masks and always adds 0xf00. Without them, the fixed map below is used.
    if (ext) {
        return ((attr->ext_atom.log_atomic_arg_sizes |
                 attr->masked_atomic.masked_log_atomic_arg_sizes) & 0xc) | 0xf00;
    }
    /* 8-byte add, fetch-and-add and compare-and-swap; no swap */
    return 0xb08;
}

unsigned qrv_ib_ep_atomic_flags(qrv_ib_dev_t *ibdev, unsigned ep_flags) noexcept
{
    unsigned map;

    if (!(ep_flags & QRV_TL_EP_FLAG_ATOMIC)) {
        return ep_flags;
    }
    // The map goes above QRV_TL_EP_ATOMIC_MAP_SHIFT. A device with no atomic support has its
    // atomic flag cleared, so the endpoint does not advertise atomics at all.
    map = qrv_ib_dev_atomic_map(ibdev);
    if (map != 0) {
        ep_flags |= map << QRV_TL_EP_ATOMIC_MAP_SHIFT;
    } else {
        ep_flags &= ~(unsigned)QRV_TL_EP_FLAG_ATOMIC;
    }
    qrv_debug("atomic_map is 0x%x", map);
    return ep_flags;
}

unsigned qrv_ib_ep_odp_flags(qrv_ib_dev_t *ibdev, unsigned tl_id, unsigned ep_flags) noexcept
{
    const auto *caps = &ibdev->dev_attr.odp_caps.per_transport_caps;
    int complete;

    if (!(ep_flags & QRV_TL_EP_FLAG_ON_DEMAND_PAGING)) {
        return ep_flags;
    }
    // On-demand paging is served through the adapter's global memory region; without one, the flag
    // is always dropped.
    if (ibdev->global_mr == nullptr) {
        return ep_flags & ~(unsigned)QRV_TL_EP_FLAG_ON_DEMAND_PAGING;
    }

    // The flag survives only when the transport's paging caps include every bit of its required
    // set. An unknown transport id keeps the flag after a warning.
    switch (tl_id) {
    case QRV_TL_DC:
        complete = (caps->dc_odp_caps & QRV_IB_ODP_CAPS_CONNECTED) == QRV_IB_ODP_CAPS_CONNECTED;
        break;
    case QRV_TL_UD:
        complete = (caps->ud_odp_caps & QRV_IB_ODP_CAPS_UD) == QRV_IB_ODP_CAPS_UD;
        break;
    case QRV_TL_RC:
        complete = (caps->rc_odp_caps & QRV_IB_ODP_CAPS_CONNECTED) == QRV_IB_ODP_CAPS_CONNECTED;
        break;
    default:
        qrv_warn("Unknown TL id: %d", (int)tl_id);
        complete = 1;
        break;
    }
    return complete ? ep_flags : (ep_flags & ~(unsigned)QRV_TL_EP_FLAG_ON_DEMAND_PAGING);
}

static void qrv_ib_ep_comp_channel_handler(void *arg)
{
    qrv_ib_ep_t *ep            = (qrv_ib_ep_t *)arg;
    qrv_async_context_t *async = &qrv_ib_ep_context(ep)->async;

    /* A transport's progress allocates (the protocol's work, address
     * handles of replies): from the signal handler it is left to the next
     * progress pass, the completion channel stays unread until then. */
    if (qrv_async_in_signal_handler(async)) {
        qrv_async_defer_fd(async, ep->comp_channel->fd);
        return;
    }

    // Outside a signal handler, the transport's own handler runs directly with the endpoint.
    ep->async_handler(ep);
}

qrv_error_t qrv_ib_ep_init_comp_channel(qrv_ib_ep_t *ep,
                                        qrv_ib_ep_async_handler_t async_handler) noexcept
{
    qrv_error_t status;

    ep->comp_channel = ibv_create_comp_channel(ep->ibdev->ibv_context);
    if (ep->comp_channel == nullptr) {
        qrv_error("failed to create completion channel: %m");
        return QRV_ERR_IO_ERROR;
    }

    // The channel must not block: qrv_ib_ep_drain_comp_channel reads until EAGAIN.
    status = qrv_sys_fcntl_modfl(ep->comp_channel->fd, O_NONBLOCK, 0);
    if (status != QRV_OK) {
        qrv_error("failed to set completion channel as nonblocking");
        goto err_destroy_channel;
    }

    ep->async_handler = async_handler;
    status = qrv_async_set_fd_handler(&qrv_ib_ep_context(ep)->async, ep->comp_channel->fd, EPOLLIN,
                                      qrv_ib_ep_comp_channel_handler, ep);
    if (status != QRV_OK) {
        goto err_destroy_channel;
    }
    // Remembered so cleanup removes the handler only when it was really installed.
    ep->comp_fd_registered = 1;

    status = qrv_ib_ep_init_global_region(ep);
    if (status != QRV_OK) {
        goto err_remove_handler;
    }
    return QRV_OK;

// The labels undo the steps in reverse order, leaving comp_channel as nullptr and the handler
// unregistered when this returns an error.
err_remove_handler:
    qrv_async_remove_fd_handler(&qrv_ib_ep_context(ep)->async, ep->comp_channel->fd);
    ep->comp_fd_registered = 0;
err_destroy_channel:
    ibv_destroy_comp_channel(ep->comp_channel);
    ep->comp_channel = nullptr;
    return status;
}

void qrv_ib_ep_cleanup(qrv_ib_ep_t *ep) noexcept
{
    if (ep->comp_channel != nullptr) {
        // Pending CQ events are read and acknowledged before the channel is unregistered and
        // destroyed.
        qrv_ib_ep_drain_comp_channel(ep);
        if (ep->comp_fd_registered) {
            qrv_async_remove_fd_handler(&qrv_ib_ep_context(ep)->async, ep->comp_channel->fd);
            ep->comp_fd_registered = 0;
        }
    }
    qrv_ib_ep_cleanup_path_bits(ep);
    if ((ep->comp_channel != nullptr) && (ibv_destroy_comp_channel(ep->comp_channel) != 0)) {
        qrv_warn("failed to destroy completion channel: %m");
    }
    ep->comp_channel = nullptr;
    // The global region goes last; it does nothing when no region was built.
    qrv_ib_ep_free_global_region(ep);
}

qrv_error_t qrv_ib_ep_init_global_region(qrv_ib_ep_t *ep) noexcept
{
    qrv_registered_mm_t *reg_mm;
    qrv_ib_mm_mapping_t *ib_mapping;
    qrv_mem_region_t *region;
    unsigned dev_index;

    ep->global_region = nullptr;
    reg_mm            = ep->super.reg_mm;
    // No global memory region, or no memory manager: the endpoint just has no global region, and
    // that is not an error.
    if ((ep->ibdev->global_mr == nullptr) || (reg_mm == nullptr)) {
        return QRV_OK;
    }

    region = qrv_mem_region_create(qrv_ib_ep_context(ep));
    if (region == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    /* Never put, never in the page table: it only lends its keys. */
    region->start     = nullptr;
    region->end       = (void *)UINTPTR_MAX;
    region->allocator = QRV_ALLOCATOR_USER;
    region->refcount  = 0;
    region->flags     = QRV_MEM_REGION_GLOBAL;

    dev_index  = ep->ibdev->dev_index;
    // The mapping is marked valid and given the global MR's local key in this adapter's slot, the
    // same slot that qrv_ib_ep_lkey_offset points transports at.
    ib_mapping = qrv_container_of(qrv_get_region_mapping(reg_mm, region), qrv_ib_mm_mapping_t,
                                  super);
    ib_mapping->super.use_count   = QRV_MM_MAPPING_VALID;
    ib_mapping->lkeys[dev_index] = ep->ibdev->global_mr->lkey;
    ib_mapping->rkeys[dev_index] = UINT64_MAX; /* no remote access through it */

    ep->global_region = region;
    return QRV_OK;
}

void qrv_ib_ep_free_global_region(qrv_ib_ep_t *ep) noexcept
{
    qrv_mm_mapping_t *mapping;

    if (ep->global_region == nullptr) {
        return;
    }
    /* The mapping only lends the adapter's global keys: nothing to
     * deregister, and the application's memory is not the region's. */
    mapping = qrv_get_region_mapping(ep->super.reg_mm, ep->global_region);
    // Clearing the valid bit before destroying the region leaves no stale mapping marked usable.
    mapping->use_count &= ~QRV_MM_MAPPING_VALID;
    qrv_mem_region_destroy(qrv_ib_ep_context(ep), ep->global_region);
    ep->global_region = nullptr;
}

unsigned qrv_ib_ep_get_mtu(qrv_ib_ep_t *ep) noexcept
{
    // Converts the port's active MTU enumeration into a byte size.
    return qrv_ib_mtu_to_size(qrv_ib_ep_port_attr(ep)->active_mtu);
}

qrv_error_t qrv_ib_ep_create_ah(qrv_ib_ep_t *ep, const qrv_ib_addr_t *dest_addr,
                                struct ibv_ah **ah_p, uint8_t src_path_bits) noexcept
{
    struct ibv_ah_attr ah_attr;
    struct ibv_ah *ah;

    memset(&ah_attr, 0, sizeof(ah_attr));
    ah_attr.port_num      = ep->port_num;
    ah_attr.sl            = ep->sl;
    // The path bits select one of the destination's LIDs. For example, LID 0x10 with path bits 2
    // gives DLID 0x12.
    ah_attr.dlid          = dest_addr->lid | src_path_bits;
    ah_attr.src_path_bits = src_path_bits;
    if (dest_addr->is_global) {
        ah_attr.is_global      = 1;
        memcpy(ah_attr.grh.dgid.raw, dest_addr->gid, sizeof(ah_attr.grh.dgid.raw));
        ah_attr.grh.sgid_index = (uint8_t)ep->gid_index;
        // Global routing uses this endpoint's GID index as the source and a hop limit of 1.
        ah_attr.grh.hop_limit  = 1;
    }

    ah = ibv_create_ah(ep->ibdev->pd, &ah_attr);
    if (ah == nullptr) {
        qrv_error("failed to create address handle: %m");
        return QRV_ERR_INVALID_ADDR;
    }
    *ah_p = ah;
    return QRV_OK;
}

unsigned qrv_ib_ep_drain_comp_channel(qrv_ib_ep_t *ep) noexcept
{
    unsigned count = 0;
    struct ibv_cq *cq;
    void *cq_context;

    // Each event is acknowledged on its own. EAGAIN is the normal end on the nonblocking channel;
    // any other failure is logged and also ends the loop. The return value counts the events read.
    for (;;) {
        if (ibv_get_cq_event(ep->comp_channel, &cq, &cq_context) != 0) {
            if (errno != EAGAIN) {
                qrv_warn("failed to get CQ event: %m");
            }
            break;
        }
        ibv_ack_cq_events(cq, 1);
        ++count;
    }
    return count;
}

qrv_mem_region_t *qrv_ib_map_local_odp(qrv_ib_ep_t *ep, void *addr, size_t length,
                                       size_t prefetch_thresh) noexcept
{
    struct ibv_exp_prefetch_attr attr;

    // A prefetch happens only through an existing global region and for lengths of at least
    // prefetch_thresh. A failed prefetch returns nullptr; otherwise the global region is returned,
    // which is nullptr when there is none.
    if ((ep->global_region != nullptr) && (length >= prefetch_thresh)) {
        memset(&attr, 0, sizeof(attr));
        attr.addr   = addr;
        attr.length = length;
        attr.flags  = IBV_EXP_PREFETCH_WRITE_ACCESS;
        if (QRV_IB_EXP_CALL(ibv_exp_prefetch_mr, ep->ibdev->global_mr, &attr) != 0) {
            qrv_error("ibv_exp_prefetch_mr failed: addr %p, %ld - %m", addr, (long)length);
            return nullptr;
        }
    }
    return ep->global_region;
}

unsigned qrv_ib_ep_poll_dc_cnaks(qrv_ib_ep_t *ep) noexcept
{
    struct ibv_exp_dc_info_ent ents[32];
    unsigned total = 0;
    int ret;

    // Without the DC-info capability, there is nothing to poll and this returns 0.
    if (!(ep->ibdev->dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_DC_INFO)) {
        return 0;
    }

    // Polls in batches of up to 32 entries until a poll returns none, adding up every entry. A
    // negative result is fatal.
    do {
        ret = QRV_IB_EXP_CALL(ibv_exp_poll_dc_info, ep->ibdev->ibv_context, ents,
                              (int)QRV_STATIC_ARRAY_SIZE(ents), ep->port_num);
        if (ret < 0) {
            qrv_fatal("error polling DC info: %m");
        }
        total += (unsigned)ret;
    } while (ret > 0);
    return total;
}

size_t qrv_ib_ep_lkey_offset(const qrv_ib_ep_t *ep) noexcept
{
    // For example, device index 2 puts the lkey at offsetof(lkeys) + 8 and the rkey at
    // offsetof(rkeys) + 16, since lkeys hold 4 bytes each and rkeys hold 8.
    return offsetof(qrv_ib_mm_mapping_t, lkeys) + ep->ibdev->dev_index * sizeof(uint32_t);
}

size_t qrv_ib_ep_rkey_offset(const qrv_ib_ep_t *ep) noexcept
{
    return offsetof(qrv_ib_mm_mapping_t, rkeys) + ep->ibdev->dev_index * sizeof(uint64_t);
}

qrv_error_t qrv_ib_ep_init(qrv_ib_ep_t *ep, const qrv_ib_ep_opts_t *opts,
                           qrv_proto_ep_t *proto_ep, const qrv_tl_t *tl,
                           qrv_ib_ep_async_handler_t async_handler, unsigned port_flags,
                           unsigned ep_flags) noexcept
{
    qrv_h context = qrv_proto_ep_context(proto_ep);
    qrv_error_t status;
    unsigned flags;

    // Failures up to path bits return early with nothing to undo, because the earlier steps
    // allocate nothing.
    status = qrv_ib_ep_select_port(ep, qrv_ib_context(context), opts->map_mode, port_flags);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_ib_ep_calc_sl(opts->first_sl, opts->num_sls, qrv_proto_ep_slot_uuid(proto_ep, 0),
                               &ep->sl);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_ib_ep_init_addr(ep, opts->gid_index, opts->use_grh);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_ib_ep_init_path_bits(ep, opts->lid_path.bits, opts->lid_path.count,
                                      opts->max_path_bits);
    if (status != QRV_OK) {
        return status;
    }

    // The atomic map is applied first, then the paging decision, and the ZENTRIX4 device type adds
    // rendezvous RDMA write. The key offsets depend on ep->ibdev from port choice.
    flags = qrv_ib_ep_atomic_flags(ep->ibdev, ep_flags);
    flags = qrv_ib_ep_odp_flags(ep->ibdev, tl->tl_id, flags);
    if (ep->ibdev->dev_type == QRV_IB_DEV_TYPE_ZENTRIX4) {
        flags |= QRV_TL_EP_FLAG_RNDV_RDMA_WRITE;
    }
    qrv_tl_ep_init(&ep->super, &opts->tl, proto_ep, tl, &qrv_ib_mm,
                   (unsigned)qrv_ib_ep_lkey_offset(ep), (unsigned)qrv_ib_ep_rkey_offset(ep),
                   flags);
    // max_odp_size is set only if the paging flag is still present on the initialized base.
    if (ep->super.flags & QRV_TL_EP_FLAG_ON_DEMAND_PAGING) {
        ep->super.max_odp_size = QRV_IB_EP_MAX_ODP_SIZE;
    }
    ep->super.alignment = QRV_IB_EP_ALIGNMENT;

    // A channel failure has already undone its own steps; only the path bits remain to free here.
    status = qrv_ib_ep_init_comp_channel(ep, async_handler);
    if (status != QRV_OK) {
        qrv_ib_ep_cleanup_path_bits(ep);
        return status;
    }

    qrv_debug("%s ep %p: using %s:%d sl %d lid %d", qrv_tl_name(tl), (void *)ep,
              qrv_ib_device_name(ep->ibdev), ep->port_num, ep->sl, ep->port_addr.lid);
    return QRV_OK;
}
