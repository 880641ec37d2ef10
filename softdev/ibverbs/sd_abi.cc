/*
 * softdev's side of the rest of the verbs library's exported interface, so
 * that every program or library linked against the system's libibverbs.so.1
 * loads: the calls a plain UD or RC program meets on its way (an address
 * handle from a work completion, the extended GID queries, registration with
 * an I/O address, the kernel-format copies, the Ethernet address of a GID)
 * work; the others fail as documented (NULL with errno EOPNOTSUPP, or
 * EOPNOTSUPP) after one log line.
 */
#include "sd.h"

#include <infiniband/sa.h>
#include <rdma/ib_user_sa.h>
#include <rdma/ib_user_verbs.h>

#include <errno.h>
#include <string.h>

#undef ibv_reg_mr_iova

/* The first call of something not emulated says so, once per call site. */
void sd_unemulated(std::atomic<bool> *said, const char *name)
{
    // exchange returns the flag's previous value, so among any number of threads reaching the same
    // call site only the first sees false and logs. Relaxed ordering suffices because nothing else
    // is published through the flag.
    if (!said->exchange(true, std::memory_order_relaxed)) {
        sd_warn("%s is not emulated; it fails with EOPNOTSUPP", name);
    }
}

// Each expansion declares its own static flag, so the warning is printed once per refusing
// function rather than once per process. errno is set before returning NULL.
#define SD_REFUSE_NULL(name) \
    do { \
        static std::atomic<bool> said_; \
        sd_unemulated(&said_, name); \
        errno = EOPNOTSUPP; \
        return nullptr; \
    } while (0)

// For calls whose contract returns an error number, EOPNOTSUPP is both returned and left in errno.
#define SD_REFUSE_ERR(name) \
    do { \
        static std::atomic<bool> said_; \
        sd_unemulated(&said_, name); \
        errno = EOPNOTSUPP; \
        return EOPNOTSUPP; \
    } while (0)

// A void call has no way to report failure, so it only logs once and leaves errno as it was.
#define SD_REFUSE_VOID(name) \
    do { \
        static std::atomic<bool> said_; \
        sd_unemulated(&said_, name); \
    } while (0)

/* ---- calls that work ----------------------------------------------------- */

/* Index of gid in the port's table (only index 0 holds an address), or -1. */
static int sd_gid_index(sd_context *ctx, uint8_t port, const union ibv_gid *gid)
{
    // Only index 0 of a port's table holds an address, so a match there gives 0 and any other GID
    // gives -1.
    uint8_t g[16];
    sd_port_gid(ctx->dev->index, port, g);
    return memcmp(g, gid->raw, 16) == 0 ? 0 : -1;
}

// Builds the attributes for a reply to a completion's sender: the sender's LID becomes the
// destination LID, and with a GRH the sender's GID becomes the destination GID. The dead-context
// check comes before argument checks, so a dead context gives EIO even for bad arguments.
SD_API int ibv_init_ah_from_wc(struct ibv_context *context, uint8_t port_num, struct ibv_wc *wc,
                               struct ibv_grh *grh, struct ibv_ah_attr *ah_attr)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    if (!sd_port_valid(ctx, port_num) || wc == nullptr || ah_attr == nullptr) {
        return EINVAL;
    }
    // Zeroing first leaves every field not set below, such as static_rate and is_global on the
    // non-GRH path, at 0.
    memset(ah_attr, 0, sizeof(*ah_attr));
    ah_attr->dlid          = wc->slid;
    ah_attr->sl            = wc->sl;
    ah_attr->src_path_bits = wc->dlid_path_bits;
    ah_attr->port_num      = port_num;
    if (wc->wc_flags & IBV_WC_GRH) {
        if (grh == nullptr) {
            return EINVAL;
        }
        /* Reply to the sender from the GID it addressed. */
        int index = sd_gid_index(ctx, port_num, &grh->dgid);
        // The addressed GID must be this port's own; any other gives ENOENT.
        if (index < 0) {
            return ENOENT;
        }
        // The header word is big-endian: bits 0-19 are the flow label, 20-27 the traffic class,
        // 28-31 the version. For example, 0x6AB12345 gives flow label 0x12345, and 0x6AB >> 0 cast
        // to uint8_t gives traffic class 0xAB, dropping the version.
        uint32_t flow              = sd_be32(grh->version_tclass_flow);
        ah_attr->is_global         = 1;
        ah_attr->grh.dgid          = grh->sgid;
        ah_attr->grh.sgid_index    = (uint8_t)index;
        ah_attr->grh.flow_label    = flow & 0xfffff;
        ah_attr->grh.traffic_class = (uint8_t)(flow >> 20);
        // 0xff allows the reply the largest hop count.
        ah_attr->grh.hop_limit     = 0xff;
    } else if (sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET) {
        // Without a GRH there is no sender GID to reply to, and an Ethernet link layer cannot
        // address by LID alone.
        return EINVAL; /* an Ethernet peer is reached by GID only */
    }
    return 0;
}

SD_API struct ibv_ah *ibv_create_ah_from_wc(struct ibv_pd *pd, struct ibv_wc *wc,
                                            struct ibv_grh *grh, uint8_t port_num)
{
    struct ibv_ah_attr attr;
    // pd must be non-null because its context is read here. An error code from the initializer is
    // moved into errno, since this call reports failure through NULL.
    int ret = ibv_init_ah_from_wc(pd->context, port_num, wc, grh, &attr);
    if (ret != 0) {
        errno = ret;
        return nullptr;
    }
    return ibv_create_ah(pd, &attr);
}

/* The GID table entry at index, or ENODATA for an empty one. */
static int sd_gid_entry(sd_context *ctx, uint32_t port, uint32_t index, struct ibv_gid_entry *e)
{
    // Indices 1-3 pass the caller's bounds check but hold nothing, so they report ENODATA rather
    // than EINVAL.
    if (index != 0) {
        return ENODATA;
    }
    memset(e, 0, sizeof(*e));
    sd_port_gid(ctx->dev->index, port, e->gid.raw);
    e->gid_index    = index;
    e->port_num     = port;
    // The GID type follows the configured link layer: RoCE v1 on Ethernet, IB otherwise.
    e->gid_type     = sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET ? IBV_GID_TYPE_ROCE_V1
                                                                   : IBV_GID_TYPE_IB;
    e->ndev_ifindex = 0;
    return 0;
}

// entry_size may exceed the structure so that callers built with a larger layout are accepted, but
// only sizeof(*entry) bytes are written. Ports above 255 are refused first because the port is
// carried as 8 bits elsewhere in this file (sd_gid_index takes a uint8_t), so 257 would otherwise
// be read as port 1. Errors are positive error numbers.
SD_API int _ibv_query_gid_ex(struct ibv_context *context, uint32_t port_num, uint32_t gid_index,
                             struct ibv_gid_entry *entry, uint32_t flags, size_t entry_size)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    if (flags != 0 || entry == nullptr || entry_size < sizeof(*entry) || port_num > 0xff ||
        !sd_port_valid(ctx, port_num) || gid_index >= 4) {
        return EINVAL;
    }
    return sd_gid_entry(ctx, port_num, gid_index, entry);
}

// Reports one entry per port (index 0 only) and returns the count or a negative error number.
// Entries are stepped by the caller's entry_size, not by the structure's size. With 2 ports and
// max_entries 1, port 1 is written and then the loop returns -EINVAL. A null array with
// max_entries 0 also ends there on the first port, before anything is written.
SD_API ssize_t _ibv_query_gid_table(struct ibv_context *context, struct ibv_gid_entry *entries,
                                    size_t max_entries, uint32_t flags, size_t entry_size)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return -EIO;
    }
    if (flags != 0 || entry_size < sizeof(*entries) || (entries == nullptr && max_entries != 0)) {
        return -EINVAL;
    }
    size_t n = 0;
    for (unsigned port = 1; port <= sd_cfg.num_ports; ++port) {
        if (n == max_entries) {
            return -EINVAL; /* too small for every valid entry */
        }
        auto *e = (struct ibv_gid_entry *)((char *)entries + n * entry_size);
        // Index 0 always succeeds, so in practice n counts every port.
        if (sd_gid_entry(ctx, port, 0, e) == 0) {
            ++n;
        }
    }
    return (ssize_t)n;
}

// IBV_ACCESS_OPTIONAL_RANGE bits are flags a provider may ignore, so they are stripped before the
// registration path sees them. iova is passed through as the address at which the region is
// accessed.
SD_API struct ibv_mr *ibv_reg_mr_iova(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova,
                                      int access)
{
    return sd_reg_mr(pd, addr, length, iova, (uint32_t)access & ~IBV_ACCESS_OPTIONAL_RANGE,
                     SD_MR_PLAIN);
}

// The MAC is taken from interface-ID bytes 8-10 and 13-15, skipping the ff:fe filler and flipping
// the universal/local bit. For example, interface ID 02:11:22:ff:fe:33:44:55 gives MAC
// 00:11:22:33:44:55. The context argument is not read.
SD_API int ibv_resolve_eth_l2_from_gid(struct ibv_context *context, struct ibv_ah_attr *attr,
                                       uint8_t eth_mac[ETHERNET_LL_SIZE], uint16_t *vid)
{
    if (attr == nullptr || !attr->is_global || eth_mac == nullptr) {
        return EINVAL;
    }
    /* The modified EUI-64 of a link-local GID carries the MAC; no VLAN. */
    const uint8_t *g              = attr->grh.dgid.raw;
    uint8_t mac[ETHERNET_LL_SIZE] = {(uint8_t)(g[8] ^ 2), g[9], g[10], g[13], g[14], g[15]};
    memcpy(eth_mac, mac, sizeof(mac));
    // vid is optional, and 0xffff stands for "no VLAN".
    if (vid != nullptr) {
        *vid = 0xffff;
    }
    return 0;
}

SD_API int ibv_query_qp_data_in_order(struct ibv_qp *qp, enum ibv_wr_opcode op, uint32_t flags)
{
    // Returns 0 for every opcode and flag value.
    return 0; /* memory is copied, not placed in order */
}

/* Kernel-format copies (declared by no installed header). */
extern "C" {
// C linkage makes the definitions below carry the plain exported names that programs link against.
void ibv_copy_ah_attr_from_kern(struct ibv_ah_attr *dst, struct ib_uverbs_ah_attr *src);
void ibv_copy_qp_attr_from_kern(struct ibv_qp_attr *dst, struct ib_uverbs_qp_attr *src);
void ibv_copy_path_rec_from_kern(struct ibv_sa_path_rec *dst, struct ib_user_path_rec *src);
void ibv_copy_path_rec_to_kern(struct ib_user_path_rec *dst, struct ibv_sa_path_rec *src);
}

// The copy is done field by field because the kernel structure holds the GID as a plain byte array
// in its own layout. Both pointers must be valid.
SD_API void ibv_copy_ah_attr_from_kern(struct ibv_ah_attr *dst, struct ib_uverbs_ah_attr *src)
{
    memcpy(dst->grh.dgid.raw, src->grh.dgid, sizeof(dst->grh.dgid));
    dst->grh.flow_label    = src->grh.flow_label;
    dst->grh.sgid_index    = src->grh.sgid_index;
    dst->grh.hop_limit     = src->grh.hop_limit;
    dst->grh.traffic_class = src->grh.traffic_class;
    dst->dlid              = src->dlid;
    dst->sl                = src->sl;
    dst->src_path_bits     = src->src_path_bits;
    dst->static_rate       = src->static_rate;
    dst->is_global         = src->is_global;
    dst->port_num          = src->port_num;
}

SD_API void ibv_copy_qp_attr_from_kern(struct ibv_qp_attr *dst, struct ib_uverbs_qp_attr *src)
{
    // Kernel integers are cast to the enums without range checks. Fields of dst with no
    // counterpart here keep their previous contents.
    dst->cur_qp_state        = (enum ibv_qp_state)src->cur_qp_state;
    dst->path_mtu            = (enum ibv_mtu)src->path_mtu;
    dst->path_mig_state      = (enum ibv_mig_state)src->path_mig_state;
    dst->qkey                = src->qkey;
    dst->rq_psn              = src->rq_psn;
    dst->sq_psn              = src->sq_psn;
    dst->dest_qp_num         = src->dest_qp_num;
    dst->qp_access_flags     = src->qp_access_flags;
    dst->cap.max_send_wr     = src->max_send_wr;
    dst->cap.max_recv_wr     = src->max_recv_wr;
    dst->cap.max_send_sge    = src->max_send_sge;
    dst->cap.max_recv_sge    = src->max_recv_sge;
    dst->cap.max_inline_data = src->max_inline_data;
    // The primary and alternate paths reuse the address-attribute copy, so any change to that
    // function applies to both.
    ibv_copy_ah_attr_from_kern(&dst->ah_attr, &src->ah_attr);
    ibv_copy_ah_attr_from_kern(&dst->alt_ah_attr, &src->alt_ah_attr);
    dst->pkey_index          = src->pkey_index;
    dst->alt_pkey_index      = src->alt_pkey_index;
    dst->en_sqd_async_notify = src->en_sqd_async_notify;
    dst->sq_draining         = src->sq_draining;
    dst->max_rd_atomic       = src->max_rd_atomic;
    dst->max_dest_rd_atomic  = src->max_dest_rd_atomic;
    dst->min_rnr_timer       = src->min_rnr_timer;
    dst->port_num            = src->port_num;
    dst->timeout             = src->timeout;
    dst->retry_cnt           = src->retry_cnt;
    dst->rnr_retry           = src->rnr_retry;
    dst->alt_port_num        = src->alt_port_num;
    dst->alt_timeout         = src->alt_timeout;
}

// This is the inverse of the to-kernel copy below; raw_traffic and reversible convert between int
// and uint32_t, and mtu is narrowed to 8 bits.
SD_API void ibv_copy_path_rec_from_kern(struct ibv_sa_path_rec *dst, struct ib_user_path_rec *src)
{
    memcpy(dst->dgid.raw, src->dgid, sizeof(dst->dgid));
    memcpy(dst->sgid.raw, src->sgid, sizeof(dst->sgid));
    dst->dlid                      = src->dlid;
    dst->slid                      = src->slid;
    dst->raw_traffic               = (int)src->raw_traffic;
    dst->flow_label                = src->flow_label;
    dst->reversible                = (int)src->reversible;
    dst->mtu                       = (uint8_t)src->mtu;
    dst->pkey                      = src->pkey;
    dst->hop_limit                 = src->hop_limit;
    dst->traffic_class             = src->traffic_class;
    dst->numb_path                 = src->numb_path;
    dst->sl                        = src->sl;
    dst->mtu_selector              = src->mtu_selector;
    dst->rate_selector             = src->rate_selector;
    dst->rate                      = src->rate;
    dst->packet_life_time_selector = src->packet_life_time_selector;
    dst->packet_life_time          = src->packet_life_time;
    dst->preference                = src->preference;
}

SD_API void ibv_copy_path_rec_to_kern(struct ib_user_path_rec *dst, struct ibv_sa_path_rec *src)
{
    // The GIDs go from the union's raw bytes into the kernel's byte arrays; the rest mirrors the
    // from-kernel copy field for field.
    memcpy(dst->dgid, src->dgid.raw, sizeof(dst->dgid));
    memcpy(dst->sgid, src->sgid.raw, sizeof(dst->sgid));
    dst->dlid                      = src->dlid;
    dst->slid                      = src->slid;
    dst->raw_traffic               = (uint32_t)src->raw_traffic;
    dst->flow_label                = src->flow_label;
    dst->reversible                = (uint32_t)src->reversible;
    dst->mtu                       = src->mtu;
    dst->pkey                      = src->pkey;
    dst->hop_limit                 = src->hop_limit;
    dst->traffic_class             = src->traffic_class;
    dst->numb_path                 = src->numb_path;
    dst->sl                        = src->sl;
    dst->mtu_selector              = src->mtu_selector;
    dst->rate_selector             = src->rate_selector;
    dst->rate                      = src->rate;
    dst->packet_life_time_selector = src->packet_life_time_selector;
    dst->packet_life_time          = src->packet_life_time;
    dst->preference                = src->preference;
}

/* ---- public calls not emulated ------------------------------------------- */

SD_API int ibv_rereg_mr(struct ibv_mr *mr, int flags, struct ibv_pd *pd, void *addr, size_t length,
                        int access)
{
    // This call is written out rather than using a macro because its contract returns a negative
    // IBV_REREG_MR_ERR_* code. errno still carries EOPNOTSUPP.
    static std::atomic<bool> said;
    sd_unemulated(&said, "ibv_rereg_mr");
    errno = EOPNOTSUPP;
    return IBV_REREG_MR_ERR_INPUT;
}

SD_API struct ibv_qp_ex *ibv_qp_to_qp_ex(struct ibv_qp *qp)
{
    // Callers treat NULL as "no extended QP", with errno giving the reason.
    SD_REFUSE_NULL("ibv_qp_to_qp_ex");
}
SD_API struct ibv_context *ibv_import_device(int cmd_fd)
{
    SD_REFUSE_NULL("ibv_import_device");
}
SD_API struct ibv_pd *ibv_import_pd(struct ibv_context *context, uint32_t pd_handle)
{
    SD_REFUSE_NULL("ibv_import_pd");
}
SD_API void ibv_unimport_pd(struct ibv_pd *pd)
{
    // Unimport has no return value, so the refusal is only logged.
    SD_REFUSE_VOID("ibv_unimport_pd");
}
SD_API struct ibv_mr *ibv_import_mr(struct ibv_pd *pd, uint32_t mr_handle)
{
    SD_REFUSE_NULL("ibv_import_mr");
}
SD_API void ibv_unimport_mr(struct ibv_mr *mr)
{
    SD_REFUSE_VOID("ibv_unimport_mr");
}
SD_API struct ibv_dm *ibv_import_dm(struct ibv_context *context, uint32_t dm_handle)
{
    SD_REFUSE_NULL("ibv_import_dm");
}
SD_API void ibv_unimport_dm(struct ibv_dm *dm)
{
    SD_REFUSE_VOID("ibv_unimport_dm");
}
SD_API int ibv_set_ece(struct ibv_qp *qp, struct ibv_ece *ece)
{
    // Like the other error-returning calls, this returns a positive error number.
    SD_REFUSE_ERR("ibv_set_ece");
}
SD_API int ibv_query_ece(struct ibv_qp *qp, struct ibv_ece *ece)
{
    SD_REFUSE_ERR("ibv_query_ece");
}
SD_API struct ibv_mr *ibv_reg_dmabuf_mr(struct ibv_pd *pd, uint64_t offset, size_t length,
                                        uint64_t iova, int fd, int access)
{
    SD_REFUSE_NULL("ibv_reg_dmabuf_mr");
}

/* ---- the 1.0 interface (older structure layouts): refused ------------------ */

/* Each is exported as name@IBVERBS_1.0 (not the default), for programs linked
 * against the first interface. */
#define SD_COMPAT(ret, name, body) \
    extern "C" __attribute__((visibility("default"))) ret sd_compat_##name() \
    { \
        body(#name "@IBVERBS_1.0"); \
    } \
    __asm__(".symver sd_compat_" #name "," #name "@IBVERBS_1.0");

// A GUID query cannot signal failure in its value, so 0 is returned with errno set.
#define SD_COMPAT_GUID(name) \
    do { \
        static std::atomic<bool> said_; \
        sd_unemulated(&said_, name); \
        errno = EOPNOTSUPP; \
        return 0; \
    } while (0)
// The event calls of the old interface report failure as -1 with errno, not as an error number.
#define SD_COMPAT_MINUS1(name) \
    do { \
        static std::atomic<bool> said_; \
        sd_unemulated(&said_, name); \
        errno = EOPNOTSUPP; \
        return -1; \
    } while (0)

SD_COMPAT(void, ibv_ack_async_event, SD_REFUSE_VOID)
SD_COMPAT(void, ibv_ack_cq_events, SD_REFUSE_VOID)
SD_COMPAT(void *, ibv_alloc_pd, SD_REFUSE_NULL)
SD_COMPAT(int, ibv_attach_mcast, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_close_device, SD_REFUSE_ERR)
SD_COMPAT(void *, ibv_create_ah, SD_REFUSE_NULL)
SD_COMPAT(void *, ibv_create_cq, SD_REFUSE_NULL)
SD_COMPAT(void *, ibv_create_qp, SD_REFUSE_NULL)
SD_COMPAT(void *, ibv_create_srq, SD_REFUSE_NULL)
SD_COMPAT(int, ibv_dealloc_pd, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_dereg_mr, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_destroy_ah, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_destroy_cq, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_destroy_qp, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_destroy_srq, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_detach_mcast, SD_REFUSE_ERR)
SD_COMPAT(void, ibv_free_device_list, SD_REFUSE_VOID)
SD_COMPAT(int, ibv_get_async_event, SD_COMPAT_MINUS1)
SD_COMPAT(int, ibv_get_cq_event, SD_COMPAT_MINUS1)
SD_COMPAT(uint64_t, ibv_get_device_guid, SD_COMPAT_GUID)
SD_COMPAT(void *, ibv_get_device_list, SD_REFUSE_NULL)
SD_COMPAT(const char *, ibv_get_device_name, SD_REFUSE_NULL)
SD_COMPAT(int, ibv_modify_qp, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_modify_srq, SD_REFUSE_ERR)
SD_COMPAT(void *, ibv_open_device, SD_REFUSE_NULL)
SD_COMPAT(int, ibv_query_device, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_query_gid, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_query_pkey, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_query_port, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_query_qp, SD_REFUSE_ERR)
SD_COMPAT(int, ibv_query_srq, SD_REFUSE_ERR)
SD_COMPAT(void *, ibv_reg_mr, SD_REFUSE_NULL)
SD_COMPAT(int, ibv_resize_cq, SD_REFUSE_ERR)

/* Registration of a provider of the old interface: nothing to register with. */
extern "C" __attribute__((visibility("default"))) void sd_compat_ibv_register_driver()
{
    // There is nothing to register an old-interface provider with, so the call only logs.
    SD_REFUSE_VOID("ibv_register_driver@IBVERBS_1.1");
}
// This is bound as a non-default version of the 1.1 interface, so newer binaries do not resolve to
// it.
__asm__(".symver sd_compat_ibv_register_driver,ibv_register_driver@IBVERBS_1.1");
