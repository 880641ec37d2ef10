/*
 * softdev's side of the vendor extension: the extended device query, the
 * per-device private environment, extended registration (on-demand paging,
 * adapter-allocated memory, the implicit key of the whole address space,
 * indirect keys), completion-queue modification and the extended poll,
 * extended queue-pair creation and modification (DC initiators, atomic
 * argument size and reply order, out-of-order placement), and the extended
 * post: requests of the connected transports, with masked atomics and DC
 * addressing, and NOP and UMR entries that run locally. DC targets are in
 * sd_dc.cc.
 */
#include "qrv/comp/ib/ib_exp.h"
#include "sd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Implements the extended verbs entry points. Each one checks the extended arguments against the
// capability bits in sd_cfg.caps, turns them into the plain verbs structures, and hands the work
// to the common sd_ helpers (sd_query_device_attr, sd_reg_mr, sd_create_qp, sd_modify_qp,
// sd_poll_cq_wide, sd_rc_post, sd_post_one). State that exists only in the extension is stored
// after the common call succeeds: the private environment on the context, the kind and indirect
// window on the MR, ignore_overrun on the CQ, and atomic size, reply order, out-of-order
// placement, DC key and inline receive size on the QP. ibv_exp_post_send wraps the whole request
// list in sd_sq_post_begin/sd_sq_post_done and sends each request to one of three places: the
// local NOP/UMR writer, the RC/DC-initiator path, or a plain datagram send. A UMR entry written by
// sd_exp_post_local is later run by sd_umr_execute, which fills in a key made by
// ibv_exp_create_mr.
enum : uint64_t {
    // These are the only extended access bits accepted; ibv_exp_reg_mr fails with EINVAL if a
    // request has any bit outside this set.
    SD_EXP_ACCESS_KNOWN = IBV_EXP_ACCESS_LOCAL_WRITE | IBV_EXP_ACCESS_REMOTE_WRITE |
                          IBV_EXP_ACCESS_REMOTE_READ | IBV_EXP_ACCESS_REMOTE_ATOMIC |
                          IBV_EXP_ACCESS_MW_BIND | IBV_EXP_ACCESS_ALLOCATE_MR |
                          IBV_EXP_ACCESS_ON_DEMAND | IBV_EXP_ACCESS_RELAXED,
};
// An indirect key holds exactly one KLM entry. The query reports these limits, create_mr and
// create_qp enforce them, and sd_umr_execute requires num_klms to be 1.
enum {
    SD_UMR_MAX_KLMS        = 1,
    SD_UMR_MAX_INLINE_KLMS = 1
};

// comp_mask is both input and output. On entry it says which attribute groups the caller wants; on
// return it holds only the groups actually filled, so a group with its capability bit off is left
// out and the caller can see it is unsupported.
SD_API int ibv_exp_query_device(struct ibv_context *context, struct ibv_exp_device_attr *a)
{
    sd_context *ctx = sd_ctx(context);
    // Returns a positive errno value instead of setting errno.
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    // The request has to be saved first, because the memset below also clears a->comp_mask.
    uint32_t want = a->comp_mask;
    struct ibv_device_attr v;
    sd_query_device_attr(ctx, &v);
    // Zeroing first means every group not filled, and every field a capability bit leaves out,
    // reads as zero.
    memset(a, 0, sizeof(*a));
    memcpy(a->fw_ver, v.fw_ver, sizeof(a->fw_ver));
    a->node_guid           = v.node_guid;
    a->sys_image_guid      = v.sys_image_guid;
    a->max_mr_size         = v.max_mr_size;
    a->page_size_cap       = v.page_size_cap;
    a->vendor_id           = v.vendor_id;
    a->vendor_part_id      = v.vendor_part_id;
    a->hw_ver              = v.hw_ver;
    a->max_qp              = v.max_qp;
    a->max_qp_wr           = v.max_qp_wr;
    a->max_sge             = v.max_sge;
    a->max_sge_rd          = v.max_sge_rd;
    a->max_cq              = v.max_cq;
    a->max_cqe             = v.max_cqe;
    a->max_mr              = v.max_mr;
    a->max_pd              = v.max_pd;
    a->max_qp_rd_atom      = v.max_qp_rd_atom;
    a->max_res_rd_atom     = v.max_res_rd_atom;
    a->max_qp_init_rd_atom = v.max_qp_init_rd_atom;
    a->max_ah              = v.max_ah;
    a->max_srq             = v.max_srq;
    a->max_srq_wr          = v.max_srq_wr;
    a->max_srq_sge         = v.max_srq_sge;
    a->max_pkeys           = v.max_pkeys;
    a->local_ca_ack_delay  = v.local_ca_ack_delay;
    a->phys_port_cnt       = v.phys_port_cnt;
    // Filled whatever comp_mask asks for. SD_CAP_REPLY_BE takes precedence over plain
    // SD_CAP_ATOMICS.
    a->exp_atomic_cap      = (sd_cfg.caps & SD_CAP_REPLY_BE)  ? IBV_EXP_ATOMIC_HCA_REPLY_BE
                             : (sd_cfg.caps & SD_CAP_ATOMICS) ? IBV_EXP_ATOMIC_GLOB
                                                              : IBV_EXP_ATOMIC_NONE;
    uint32_t caps          = sd_cfg.caps;
    uint32_t got           = 0;
    if (want & IBV_EXP_DEVICE_ATTR_CAP_FLAGS) {
        a->device_cap_flags = (uint64_t)v.device_cap_flags;
        got |= IBV_EXP_DEVICE_ATTR_CAP_FLAGS;
    }
    if (want & IBV_EXP_DEVICE_ATTR_EXP_CAP_FLAGS) {
        a->exp_device_cap_flags =
            ((caps & SD_CAP_DC) ? IBV_EXP_DEVICE_DC_TRANSPORT | IBV_EXP_DEVICE_DC_INFO : 0) |
            ((caps & SD_CAP_UMR) ? IBV_EXP_DEVICE_UMR : 0) |
            ((caps & SD_CAP_EXT_ATOMICS)
                 ? IBV_EXP_DEVICE_EXT_ATOMICS | IBV_EXP_DEVICE_EXT_MASKED_ATOMICS
                 : 0) |
            ((caps & SD_CAP_MR_ALLOCATE) ? IBV_EXP_DEVICE_MR_ALLOCATE : 0) |
            ((caps & SD_CAP_ODP) ? IBV_EXP_DEVICE_ODP : 0);
        got |= IBV_EXP_DEVICE_ATTR_EXP_CAP_FLAGS;
    }
    // Both the request and SD_CAP_EXT_ATOMICS are needed. The sizes 4 and 8 listed here are the
    // only non-zero max_atomic_arg values ibv_exp_create_qp accepts.
    if ((want & IBV_EXP_DEVICE_ATTR_EXT_ATOMIC_ARGS) && (caps & SD_CAP_EXT_ATOMICS)) {
        a->ext_atom.log_atomic_arg_sizes  = (1u << 2) | (1u << 3); /* 4 and 8 bytes */
        a->ext_atom.max_fa_bit_boundary   = 64;
        a->ext_atom.log_max_atomic_inline = 3;
        got |= IBV_EXP_DEVICE_ATTR_EXT_ATOMIC_ARGS;
    }
    if ((want & IBV_EXP_DEVICE_ATTR_MASKED_ATOMICS) && (caps & SD_CAP_EXT_ATOMICS)) {
        a->masked_atomic.max_fa_bit_boundary                            = 64;
        a->masked_atomic.log_max_atomic_inline                          = 3;
        a->masked_atomic.masked_log_atomic_arg_sizes                    = (1u << 2) | (1u << 3);
        // Network-endian argument sizes are reported only when the device replies in big-endian
        // order; otherwise the mask is 0.
        a->masked_atomic.masked_log_atomic_arg_sizes_network_endianness = (caps & SD_CAP_REPLY_BE)
                                                                              ? (1u << 2) |
                                                                                    (1u << 3)
                                                                              : 0;
        got |= IBV_EXP_DEVICE_ATTR_MASKED_ATOMICS;
    }
    // Unlike the other groups, the ODP group is granted whenever asked for. Without SD_CAP_ODP its
    // caps stay zero from the memset, which tells the caller there is no paging support.
    if (want & IBV_EXP_DEVICE_ATTR_ODP) {
        if (caps & SD_CAP_ODP) {
            uint32_t t = IBV_EXP_ODP_SUPPORT_SEND | IBV_EXP_ODP_SUPPORT_RECV |
                         IBV_EXP_ODP_SUPPORT_WRITE | IBV_EXP_ODP_SUPPORT_READ |
                         IBV_EXP_ODP_SUPPORT_ATOMIC | IBV_EXP_ODP_SUPPORT_SRQ_RECV;
            a->odp_caps.general_odp_caps = IBV_EXP_ODP_SUPPORT | IBV_EXP_ODP_SUPPORT_IMPLICIT;
            a->odp_caps.per_transport_caps.rc_odp_caps = (caps & SD_CAP_ODP_RC) ? t : 0;
            // UD gets only send and receive paging, not the full RC set.
            a->odp_caps.per_transport_caps.ud_odp_caps = (caps & SD_CAP_ODP_UD)
                                                             ? IBV_EXP_ODP_SUPPORT_SEND |
                                                                   IBV_EXP_ODP_SUPPORT_RECV
                                                             : 0;
            // DC paging needs both the DC transport and SD_CAP_ODP_DC; RC and DC share the same
            // set of operations.
            a->odp_caps.per_transport_caps.dc_odp_caps = (caps & SD_CAP_ODP_DC) &&
                                                                 (caps & SD_CAP_DC)
                                                             ? t
                                                             : 0;
        }
        got |= IBV_EXP_DEVICE_ATTR_ODP;
    }
    if ((want & IBV_EXP_DEVICE_ATTR_UMR) && (caps & SD_CAP_UMR)) {
        a->umr_caps.max_klm_list_size        = SD_UMR_MAX_KLMS;
        a->umr_caps.max_send_wqe_inline_klms = SD_UMR_MAX_INLINE_KLMS;
        a->umr_caps.max_umr_recursion_depth  = 1;
        a->umr_caps.max_umr_stride_dimension = 0;
        got |= IBV_EXP_DEVICE_ATTR_UMR;
    }
    if (want & IBV_EXP_DEVICE_ATTR_OOO_CAPS) {
        // Also always granted. The DC value copies the RC one only when the DC transport exists.
        uint32_t f          = (caps & SD_CAP_OOO) ? IBV_EXP_OOO_SUPPORT_RW_DATA_PLACEMENT : 0;
        a->ooo_caps.rc_caps = f;
        a->ooo_caps.dc_caps = (caps & SD_CAP_DC) ? f : 0;
        got |= IBV_EXP_DEVICE_ATTR_OOO_CAPS;
    }
    if ((want & IBV_EXP_DEVICE_ATTR_DC) && (caps & SD_CAP_DC)) {
        a->max_dct            = 1024;
        a->max_dc_req_rd_atom = 16;
        a->max_dc_res_rd_atom = 16;
        got |= IBV_EXP_DEVICE_ATTR_DC;
    }
    // Overwrites the caller's request with the groups that were filled.
    a->comp_mask = got;
    return 0;
}

/* ---- private environment ---------------------------------------------- */

SD_API int ibv_exp_use_priv_env(struct ibv_context *context)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    // From here on, ibv_exp_setenv writes to this context's table instead of the process
    // environment. Nothing in this file sets the flag back.
    ctx->use_priv_env = true;
    return 0;
}

SD_API int ibv_exp_setenv(struct ibv_context *context, const char *name, const char *value,
                          int overwrite)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    // Rejects the same names setenv would: null, empty, or containing '='. The result is returned
    // as an errno value, not -1.
    if (name == nullptr || value == nullptr || *name == '\0' || strchr(name, '=') != nullptr) {
        return EINVAL;
    }
    if (!ctx->use_priv_env) {
        // On failure setenv's errno is passed back as the return value.
        return setenv(name, value, overwrite) == 0 ? 0 : errno;
    }
    // The check is >= because the terminator needs a byte, so a name exactly as long as the slot
    // is rejected with ENAMETOOLONG.
    if (strlen(name) >= sizeof(ctx->priv_env[0][0]) ||
        strlen(value) >= sizeof(ctx->priv_env[0][1])) {
        return ENAMETOOLONG;
    }
    // The context mutex serializes the search and the append, so two callers cannot claim the same
    // free slot or bump the count twice.
    pthread_mutex_lock(&ctx->super.mutex);
    unsigned i;
    // Linear search by exact name. When no entry matches, i ends equal to priv_env_count.
    for (i = 0; i < ctx->priv_env_count && strcmp(ctx->priv_env[i][0], name) != 0; ++i) {
        ;
    }
    int ret = 0;
    if (i == ctx->priv_env_count) {
        // With the table full, a new name fails with ENOMEM and the existing entries are left as
        // they were.
        if (i == sizeof(ctx->priv_env) / sizeof(ctx->priv_env[0])) {
            ret = ENOMEM;
        } else {
            snprintf(ctx->priv_env[i][0], sizeof(ctx->priv_env[i][0]), "%s", name);
            snprintf(ctx->priv_env[i][1], sizeof(ctx->priv_env[i][1]), "%s", value);
            ++ctx->priv_env_count;
        }
    } else if (overwrite) {
        snprintf(ctx->priv_env[i][1], sizeof(ctx->priv_env[i][1]), "%s", value);
    }
    pthread_mutex_unlock(&ctx->super.mutex);
    return ret;
}

/* ---- memory -------------------------------------------------------------- */

SD_API struct ibv_mr *ibv_exp_reg_mr(struct ibv_exp_reg_mr_in *in)
{
    if (in == nullptr || in->pd == nullptr || (in->exp_access & ~(uint64_t)SD_EXP_ACCESS_KNOWN)) {
        errno = EINVAL;
        return nullptr;
    }
    // Only the low five access bits go to sd_reg_mr. ON_DEMAND and ALLOCATE_MR are used up here to
    // choose the MR kind.
    uint32_t access = (uint32_t)(in->exp_access & 0x1f);
    bool odp        = in->exp_access & IBV_EXP_ACCESS_ON_DEMAND;
    bool alloc      = in->exp_access & IBV_EXP_ACCESS_ALLOCATE_MR;
    // Paging and adapter allocation each need their capability, and they cannot be combined.
    if ((odp && !(sd_cfg.caps & SD_CAP_ODP)) || (alloc && !(sd_cfg.caps & SD_CAP_MR_ALLOCATE)) ||
        (odp && alloc)) {
        errno = EINVAL;
        return nullptr;
    }
    if (alloc) {
        // An allocated region gets its buffer from sd_reg_mr, so the caller must not supply an
        // address; its iova is 0.
        if (in->addr != nullptr) {
            errno = EINVAL;
            return nullptr;
        }
        return sd_reg_mr(in->pd, nullptr, in->length, 0, access, SD_MR_ALLOCATED);
    }
    // A null address with length SIZE_MAX asks for the implicit key of the whole address space. It
    // must be tested before the explicit paging branch, which would otherwise register it as an
    // ordinary range.
    if (odp && in->addr == nullptr && in->length == SIZE_MAX) {
        return sd_reg_mr(in->pd, nullptr, SIZE_MAX, 0, access, SD_MR_IMPLICIT);
    }
    if (odp) {
        // Rejects a zero length or a range that wraps. For example, addr UINTPTR_MAX-0xfff with
        // length 0x2000 sums to 0xfff, which is below addr, so the result is EINVAL.
        if (in->length == 0 || (uintptr_t)in->addr + in->length < (uintptr_t)in->addr) {
            errno = EINVAL;
            return nullptr;
        }
        // An explicit paging range uses its virtual address as the iova.
        return sd_reg_mr(in->pd, in->addr, in->length, (uintptr_t)in->addr, access, SD_MR_ODP);
    }
    return sd_reg_mr(in->pd, in->addr, in->length, (uintptr_t)in->addr, access, SD_MR_PLAIN);
}

// Returns errno values directly. Only paging (ODP) and implicit keys can be prefetched.
SD_API int ibv_exp_prefetch_mr(struct ibv_mr *ibmr, struct ibv_exp_prefetch_attr *attr)
{
    sd_mr *mr = sd_container_of(ibmr, sd_mr, super);
    if (attr == nullptr || (mr->kind != SD_MR_ODP && mr->kind != SD_MR_IMPLICIT)) {
        return EINVAL;
    }
    uintptr_t a = (uintptr_t)attr->addr;
    if (attr->length == 0 || a + attr->length < a) {
        return EINVAL;
    }
    // An explicit paging key bounds the range to the registered window. An implicit key covers
    // every address, so it gets no bound check.
    if (mr->kind == SD_MR_ODP &&
        (a < (uintptr_t)ibmr->addr || a + attr->length > (uintptr_t)ibmr->addr + ibmr->length)) {
        return EINVAL;
    }
    // A write prefetch needs local write on the key, otherwise EACCES.
    if ((attr->flags & IBV_EXP_PREFETCH_WRITE_ACCESS) && !(mr->access & IBV_ACCESS_LOCAL_WRITE)) {
        return EACCES;
    }
    /* Faulting the pages in is the kernel's business; an unmapped range is not. */
    long page       = sysconf(_SC_PAGESIZE);
    // The start is rounded down to a page so each page is probed once. With 4096-byte pages,
    // a=0x1234 and length 0x2000 probe 0x1000, 0x2000 and 0x3000, then stop at 0x4000 since 0x4000
    // >= 0x3234.
    uintptr_t start = a & ~(uintptr_t)(page - 1);
    unsigned char vec;
    for (uintptr_t p = start; p < a + attr->length; p += page) {
        // mincore only reports residency and does not bring pages in. Here it serves as a
        // mapped-or-not test: any failure, such as ENOMEM for an unmapped page, becomes EFAULT.
        if (mincore((void *)p, 1, &vec) != 0) {
            return EFAULT;
        }
    }
    return 0;
}

SD_API struct ibv_mr *ibv_exp_create_mr(struct ibv_exp_create_mr_in *in)
{
    // Only indirect KLM keys can be created, and only with UMR support and a list size from 1 to
    // SD_UMR_MAX_KLMS.
    if (in == nullptr || in->pd == nullptr || !(in->attr.create_flags & IBV_EXP_MR_INDIRECT_KLMS) ||
        !(sd_cfg.caps & SD_CAP_UMR) || in->attr.max_klm_list_size == 0 ||
        in->attr.max_klm_list_size > SD_UMR_MAX_KLMS) {
        errno = EINVAL;
        return nullptr;
    }
    // The key starts with no address and length 0. A UMR fill run through sd_umr_execute later
    // gives it a window.
    return sd_reg_mr(in->pd, nullptr, 0, 0, (uint32_t)(in->attr.exp_access_flags & 0x1f),
                     SD_MR_INDIRECT);
}

/* Engine: a UMR entry fills an indirect key; returns 0 or a syndrome. */
uint8_t sd_umr_execute(sd_qp *qp, uint32_t idx, uint32_t ds)
{
    // sd_exp_post_local writes UMR entries with ds 4; a shorter entry cannot hold the segment and
    // is refused as a local operation error.
    if (ds < 4) {
        return TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR;
    }
    trv5_wqe_umr_seg seg;
    // The UMR segment sits at byte offset 16, right after the control segment, matching where
    // sd_exp_post_local copied it.
    sd_sq_read(qp, idx, 16, &seg, sizeof(seg));
    sd_mr *ind    = sd_mr_lookup(seg.mkey);
    sd_mr *target = sd_mr_lookup(seg.klm_lkey);
    sd_pd *pd     = sd_container_of(qp->super.pd, sd_pd, super);
    // The key being filled must be indirect and belong to this QP's PD. The target must be a
    // non-indirect key, which keeps nesting at the depth of 1 reported by the query. There must be
    // exactly one KLM, and base plus length must not wrap.
    if (ind == nullptr || ind->kind != SD_MR_INDIRECT || ind->super.pd != &pd->super ||
        target == nullptr || target->kind == SD_MR_INDIRECT || seg.num_klms != 1 ||
        seg.base_addr + seg.klm_len < seg.base_addr) {
        return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
    }
    // The target range is also checked against the target key within the QP's PD before anything
    // changes.
    if (sd_mr_check(pd, seg.klm_lkey, seg.klm_addr, seg.klm_len, 0) == nullptr) {
        return TRV5_CQE_SYNDROME_LOCAL_PROT_ERR;
    }
    // Every refusal above returns before this point, so a failed UMR leaves the indirect key
    // exactly as it was.
    ind->ind_base       = seg.base_addr;
    ind->ind_len        = seg.klm_len;
    ind->ind_target     = seg.klm_addr;
    ind->ind_lkey       = seg.klm_lkey;
    ind->access         = (uint32_t)(seg.access & 0x1f);
    // The key's public address and length are updated too, so callers that read ibv_mr see the new
    // window.
    ind->super.addr     = (void *)(uintptr_t)seg.base_addr;
    ind->super.length   = seg.klm_len;
    // Set last, after the window and access fields are in place.
    ind->indirect_valid = true;
    return 0;
}

/* ---- completion queues ---------------------------------------------------- */

SD_API int ibv_exp_modify_cq(struct ibv_cq *ibcq, struct ibv_exp_cq_attr *attr, int attr_mask)
{
    sd_cq *cq = sd_cq_of(ibcq);
    // Only moderation and cap flags are accepted. A request carrying only moderation returns 0
    // without changing the CQ.
    if (attr == nullptr || (attr_mask & ~(IBV_EXP_CQ_MODERATION | IBV_EXP_CQ_CAP_FLAGS))) {
        return EINVAL;
    }
    if (attr_mask & IBV_EXP_CQ_CAP_FLAGS) {
        // IGNORE_OVERRUN is the only cap flag allowed. Passing 0 clears it.
        if (attr->cq_cap_flags & ~(uint32_t)IBV_EXP_CQ_IGNORE_OVERRUN) {
            return EINVAL;
        }
        // The flag is written under the process-wide lock, not a per-CQ one.
        pthread_mutex_lock(&sd_proc.lock);
        cq->ignore_overrun = attr->cq_cap_flags & IBV_EXP_CQ_IGNORE_OVERRUN;
        pthread_mutex_unlock(&sd_proc.lock);
    }
    return 0;
}

SD_API int ibv_exp_poll_cq(struct ibv_cq *cq, int num, struct ibv_exp_wc *wc, uint32_t wc_size)
{
    // These argument errors return -1 instead of an errno value.
    if (wc_size < sizeof(struct ibv_exp_wc) || num < 0) {
        return -1;
    }
    int done = 0;
    while (done < num) {
        // Entries are polled in stack batches of at most 16 and converted into the caller's
        // extended array.
        sd_wc w[16];
        int want = num - done < 16 ? num - done : 16;
        int n    = sd_poll_cq_wide(cq, want, w);
        if (n <= 0) {
            // If a later batch returns nothing or an error, the count already copied is returned.
            // For example, 16 then -1 gives 16, so completions already delivered are not lost.
            return done ? done : n;
        }
        for (int i = 0; i < n; ++i) {
            // The array is indexed with sizeof(ibv_exp_wc); wc_size is only checked as a minimum.
            ibv_exp_wc *e = &wc[done + i];
            memset(e, 0, sizeof(*e));
            e->wr_id        = w[i].wr_id;
            e->status       = w[i].status;
            e->exp_opcode   = (ibv_exp_wc_opcode)w[i].opcode;
            e->vendor_err   = w[i].vendor_err;
            e->byte_len     = w[i].byte_len;
            e->imm_data     = w[i].imm_data;
            e->qp_num       = w[i].qp_num;
            e->src_qp       = w[i].src_qp;
            // GRH and WITH_IMM are the only completion flags translated; any others are dropped.
            e->exp_wc_flags = ((w[i].wc_flags & IBV_WC_GRH) ? IBV_EXP_WC_GRH : 0) |
                              ((w[i].wc_flags & IBV_WC_WITH_IMM) ? IBV_EXP_WC_WITH_IMM : 0);
            e->slid           = w[i].slid;
            e->sl             = w[i].sl;
            e->dlid_path_bits = w[i].dlid_path_bits;
        }
        done += n;
        // A short batch means the CQ ran dry. For example, num 40 asks for 16, 16 and then 8; if
        // that last poll returns 5, the result is 37.
        if (n < want) {
            break;
        }
    }
    return done;
}

/* ---- queue pairs ----------------------------------------------------------- */

SD_API struct ibv_qp *ibv_exp_create_qp(struct ibv_context *context, struct ibv_exp_qp_init_attr *a)
{
    // The PD must be flagged present in comp_mask and must belong to the same context.
    if (a == nullptr || !(a->comp_mask & IBV_EXP_QP_INIT_ATTR_PD) || a->pd == nullptr ||
        a->pd->context != context) {
        errno = EINVAL;
        return nullptr;
    }
    // Create flags are read only when comp_mask marks them present; otherwise they count as 0.
    uint32_t flags = (a->comp_mask & IBV_EXP_QP_INIT_ATTR_CREATE_FLAGS) ? a->exp_create_flags : 0;
    if (a->qp_type == IBV_EXP_QPT_DC_INI && !(sd_cfg.caps & SD_CAP_DC)) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    // Only UMR and big-endian atomic replies are allowed. UMR needs UMR support and an RC QP; the
    // big-endian reply needs SD_CAP_REPLY_BE.
    if ((flags & ~(uint32_t)(IBV_EXP_QP_CREATE_UMR | IBV_EXP_QP_CREATE_ATOMIC_BE_REPLY)) ||
        ((flags & IBV_EXP_QP_CREATE_UMR) &&
         (!(sd_cfg.caps & SD_CAP_UMR) || a->qp_type != IBV_QPT_RC)) ||
        ((flags & IBV_EXP_QP_CREATE_ATOMIC_BE_REPLY) && !(sd_cfg.caps & SD_CAP_REPLY_BE))) {
        errno = EINVAL;
        return nullptr;
    }
    // 0 means no size was given. Otherwise only 4 or 8 is accepted, the sizes the device query
    // reports.
    uint32_t atomic_arg = (a->comp_mask & IBV_EXP_QP_INIT_ATTR_ATOMICS_ARG) ? a->max_atomic_arg : 0;
    if (atomic_arg != 0 && atomic_arg != 4 && atomic_arg != 8) {
        errno = EINVAL;
        return nullptr;
    }
    if ((a->comp_mask & IBV_EXP_QP_INIT_ATTR_MAX_INL_KLMS) &&
        a->max_inl_send_klms > SD_UMR_MAX_INLINE_KLMS) {
        errno = EINVAL;
        return nullptr;
    }
    // The plain init attributes carry the common fields; the extended create flags go to
    // sd_create_qp separately.
    ibv_qp_init_attr ia = {};
    ia.qp_context       = a->qp_context;
    ia.send_cq          = a->send_cq;
    ia.recv_cq          = a->recv_cq;
    ia.srq              = a->srq;
    ia.cap              = a->cap;
    ia.qp_type          = a->qp_type;
    ia.sq_sig_all       = a->sq_sig_all;
    ibv_qp *ibqp        = sd_create_qp(a->pd, &ia, flags);
    if (ibqp == nullptr) {
        return nullptr;
    }
    sd_qp *qp = sd_qp_of(ibqp);
    // Gives back the capacities as sd_create_qp adjusted them.
    a->cap    = ia.cap;
    if (a->comp_mask & IBV_EXP_QP_INIT_ATTR_INL_RECV) {
        // The inline receive size is capped at SD_MAX_INLINE and the granted value is written
        // back. If not requested, qp->max_inl_recv is left as sd_create_qp set it.
        qp->max_inl_recv = a->max_inl_recv > (uint32_t)SD_MAX_INLINE ? (uint32_t)SD_MAX_INLINE
                                                                     : a->max_inl_recv;
        a->max_inl_recv  = qp->max_inl_recv;
    }
    qp->max_atomic_arg = atomic_arg;
    qp->be_reply       = flags & IBV_EXP_QP_CREATE_ATOMIC_BE_REPLY;
    return ibqp;
}

SD_API int ibv_exp_modify_qp(struct ibv_qp *ibqp, struct ibv_exp_qp_attr *attr, uint64_t mask)
{
    sd_qp *qp = sd_qp_of(ibqp);
    // Mask bits 34 and above are refused. Only the low 32 bits reach sd_modify_qp, and the
    // extended bits are handled here.
    if (attr == nullptr || (mask >> 34) != 0) {
        return EINVAL;
    }
    // A DC initiator is recognized by comparing with softdev's own type value, SD_QPT_DCI.
    bool dci = (int)ibqp->qp_type == SD_QPT_DCI;
    if ((mask & IBV_EXP_QP_DC_KEY) && !dci) {
        return EINVAL; /* DC initiators only */
    }
    // Out-of-order placement needs an RC QP or a DC initiator plus SD_CAP_OOO; a DC initiator also
    // needs SD_CAP_DC.
    if ((mask & IBV_EXP_QP_OOO_RW_DATA_PLACEMENT) &&
        ((ibqp->qp_type != IBV_QPT_RC && !dci) || !(sd_cfg.caps & SD_CAP_OOO) ||
         (dci && !(sd_cfg.caps & SD_CAP_DC)))) {
        return EINVAL;
    }
    ibv_qp_attr v         = {};
    v.qp_state            = attr->qp_state;
    v.cur_qp_state        = attr->cur_qp_state;
    v.path_mtu            = attr->path_mtu;
    v.path_mig_state      = attr->path_mig_state;
    v.qkey                = attr->qkey;
    v.rq_psn              = attr->rq_psn;
    v.sq_psn              = attr->sq_psn;
    v.dest_qp_num         = attr->dest_qp_num;
    v.qp_access_flags     = attr->qp_access_flags;
    v.cap                 = attr->cap;
    v.ah_attr             = attr->ah_attr;
    v.alt_ah_attr         = attr->alt_ah_attr;
    v.pkey_index          = attr->pkey_index;
    v.alt_pkey_index      = attr->alt_pkey_index;
    v.en_sqd_async_notify = attr->en_sqd_async_notify;
    v.max_rd_atomic       = attr->max_rd_atomic;
    v.max_dest_rd_atomic  = attr->max_dest_rd_atomic;
    v.min_rnr_timer       = attr->min_rnr_timer;
    v.port_num            = attr->port_num;
    v.timeout             = attr->timeout;
    v.retry_cnt           = attr->retry_cnt;
    v.rnr_retry           = attr->rnr_retry;
    v.alt_port_num        = attr->alt_port_num;
    v.alt_timeout         = attr->alt_timeout;
    // The plain mask is the low 32 bits of the extended mask.
    int ret               = sd_modify_qp(qp, &v, (int)(mask & 0xffffffffu));
    // Extended state is applied only after the plain modify succeeds, so a failed transition
    // leaves ooo and dc_key unchanged. ooo is never cleared here.
    if (ret == 0 && (mask & IBV_EXP_QP_OOO_RW_DATA_PLACEMENT)) {
        qp->ooo = true;
    }
    if (ret == 0 && (mask & IBV_EXP_QP_DC_KEY)) {
        qp->dc_key = attr->dct_key;
    }
    return ret;
}

/* Writes a NOP or UMR entry at the producer index (under the device lock). */
static int sd_exp_post_local(sd_qp *qp, ibv_exp_send_wr *wr)
{
    bool umr = wr->exp_opcode == IBV_EXP_WR_UMR_FILL;
    // UMR is allowed only on an RC QP created with IBV_EXP_QP_CREATE_UMR; NOP is allowed on any QP
    // that reaches here.
    if (umr && (!(qp->create_flags & IBV_EXP_QP_CREATE_UMR) || qp->super.qp_type != IBV_QPT_RC)) {
        return EINVAL;
    }
    trv5_wqe_umr_seg seg = {};
    if (umr) {
        // Only an MR list with exactly one region is accepted, matching SD_UMR_MAX_KLMS.
        if (wr->ext_op.umr.umr_type != IBV_EXP_UMR_MR_LIST || wr->ext_op.umr.num_mrs != 1 ||
            wr->ext_op.umr.mem_list.mem_reg_list == nullptr ||
            wr->ext_op.umr.modified_mr == nullptr ||
            wr->ext_op.umr.mem_list.mem_reg_list[0].mr == nullptr) {
            return EINVAL;
        }
        const ibv_exp_mem_region *m = &wr->ext_op.umr.mem_list.mem_reg_list[0];
        seg.mkey                    = wr->ext_op.umr.modified_mr->lkey;
        seg.klm_lkey                = m->mr->lkey;
        seg.base_addr               = wr->ext_op.umr.base_addr;
        seg.klm_addr                = m->base_addr;
        seg.klm_len                 = m->length;
        seg.access                  = wr->ext_op.umr.exp_access;
        seg.num_klms                = 1;
    }
    // A NOP is the control segment alone (ds 1). A UMR adds its segment at offset 16, giving 4,
    // the minimum sd_umr_execute checks for.
    uint32_t ds     = umr ? 4 : 1;
    /* A NOP of a DC initiator carries no address: it only orders. */
    uint32_t blocks = sd_wqe_blocks(ds);
    // If the ring lacks room for the entry, ENOMEM is returned before anything is written.
    if (!sd_sq_has_room(qp, blocks)) {
        return ENOMEM;
    }
    uint32_t idx           = qp->sq_pi;
    bool signaled          = qp->sq_sig_all || (wr->exp_send_flags & IBV_EXP_SEND_SIGNALED);
    trv5_wqe_ctrl_seg ctrl = {};
    // The low 16 bits of the producer index go above the opcode byte. For example, idx 0x12345
    // gives 0x234500 OR the opcode.
    ctrl.opmod_idx_opcode  = sd_be32(((idx & 0xffff) << 8) |
                                     (umr ? TRV5_OPCODE_UMR : TRV5_OPCODE_NOP));
    // The QP number sits above the 8-bit descriptor count.
    ctrl.qpn_ds            = sd_be32((qp->super.qp_num << 8) | ds);
    ctrl.fm_ce_se          = (signaled ? TRV5_WQE_CTRL_CQ_UPDATE : 0) |
                    ((wr->exp_send_flags & IBV_EXP_SEND_FENCE) ? TRV5_WQE_CTRL_FENCE : 0);
    sd_sq_copy(qp, idx, 0, &ctrl, sizeof(ctrl));
    if (umr) {
        sd_sq_copy(qp, idx, 16, &seg, sizeof(seg));
    }
    // Masking with sq_blocks-1 requires sq_blocks to be a power of two. The slot records what
    // completion to report for this entry.
    sd_sq_slot *s = &qp->sq_wr[idx & (qp->sq_blocks - 1)];
    s->wr_id      = wr->wr_id;
    s->opcode     = umr ? IBV_EXP_WC_UMR : IBV_EXP_WC_NOP;
    s->signaled   = signaled;
    s->wire       = 0;
    s->blocks     = (uint16_t)blocks;
    // The producer index is advanced without wrapping; it is masked wherever it is used.
    qp->sq_pi     = idx + blocks;
    return 0;
}

/* An extended request of an RC QP or a DC initiator. */
static int sd_exp_post_rc(sd_qp *qp, const ibv_exp_send_wr *wr)
{
    // The plain fill path gets exp_opcode and the send flags unconverted, which is correct only
    // while these values match.
    static_assert((int)IBV_EXP_WC_SEND == (int)IBV_WC_SEND &&
                      (int)IBV_EXP_WC_FETCH_ADD == (int)IBV_WC_FETCH_ADD &&
                      (int)IBV_EXP_WR_ATOMIC_FETCH_AND_ADD == (int)IBV_WR_ATOMIC_FETCH_AND_ADD &&
                      (int)IBV_EXP_SEND_SIGNALED == (int)IBV_SEND_SIGNALED,
                  "the extension's plain opcodes and flags are the verbs' own");
    // DC addressing is copied for every request; the common filler uses it when the QP is a DC
    // initiator.
    sd_rc_wr w          = {};
    w.imm               = wr->ex.imm_data;
    w.ah                = wr->dc.ah;
    w.dct               = wr->dc.dct_number;
    w.dc_key            = wr->dc.dct_access_key;
    unsigned send_flags = (unsigned)(wr->exp_send_flags & 0xffffffffu);
    // If the common filler takes the opcode, the request is posted at once; otherwise only masked
    // atomics remain.
    if (sd_rc_wr_fill_common(&w, qp, wr, send_flags, (int)wr->exp_opcode)) {
        return sd_rc_post(qp, &w);
    }
    const auto &m = wr->ext_op.masked_atomics;
    switch (wr->exp_opcode) {
    case IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP:
        w.opcode              = TRV5_OPCODE_ATOMIC_MASKED_CS;
        w.wc_opcode           = IBV_EXP_WC_MASKED_COMP_SWAP;
        // A log size of 8 or more is stored as 0. For example, 3 (8 bytes) passes through
        // unchanged.
        w.log_size            = (uint8_t)(m.log_arg_sz < 8 ? m.log_arg_sz : 0);
        w.raddr               = m.remote_addr;
        w.rkey                = m.rkey;
        w.atomic.compare      = m.wr_data.cmp_swap.compare_val;
        w.atomic.compare_mask = m.wr_data.cmp_swap.compare_mask;
        w.atomic.swap_add     = m.wr_data.cmp_swap.swap_val;
        w.atomic.swap_mask    = m.wr_data.cmp_swap.swap_mask;
        break;
    case IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD:
        w.opcode           = TRV5_OPCODE_ATOMIC_MASKED_FA;
        w.wc_opcode        = IBV_EXP_WC_MASKED_FETCH_ADD;
        w.log_size         = (uint8_t)(m.log_arg_sz < 8 ? m.log_arg_sz : 0);
        w.raddr            = m.remote_addr;
        w.rkey             = m.rkey;
        w.atomic.swap_add  = m.wr_data.fetch_add.add_val;
        // The fetch-add field boundary travels in the swap mask slot.
        w.atomic.swap_mask = m.wr_data.fetch_add.field_boundary;
        break;
    default:
        return EINVAL;
    }
    return sd_rc_post(qp, &w);
}

SD_API int ibv_exp_post_send(struct ibv_qp *ibqp, struct ibv_exp_send_wr *wr,
                             struct ibv_exp_send_wr **bad)
{
    sd_qp *qp = sd_qp_of(ibqp);
    int ret   = 0;
    // Nothing is posted and *bad points at the first request.
    if (sd_ctx_dead(qp->ctx)) {
        *bad = wr;
        return EIO;
    }
    // The list is bracketed once. sd_sq_post_done runs on every exit from the loop, including
    // after a failed request.
    uint32_t start = sd_sq_post_begin(qp);
    for (; wr; wr = wr->next) {
        // The state is read again for each request. RESET, INIT and RTR refuse posting with
        // EINVAL.
        int state = qp->state.load(std::memory_order_relaxed);
        if (state == IBV_QPS_RESET || state == IBV_QPS_INIT || state == IBV_QPS_RTR) {
            ret = EINVAL;
        } else if (wr->exp_opcode == IBV_EXP_WR_NOP || wr->exp_opcode == IBV_EXP_WR_UMR_FILL) {
            // NOP and UMR entries need a connected QP (RC or DC initiator).
            ret = sd_qp_connected(qp) ? sd_exp_post_local(qp, wr) : EINVAL;
        } else if (sd_qp_connected(qp)) {
            ret = sd_exp_post_rc(qp, wr);
        } else if (wr->exp_opcode == IBV_EXP_WR_SEND ||
                   wr->exp_opcode == IBV_EXP_WR_SEND_WITH_IMM) {
            // On datagram QPs only sends are allowed. They are rebuilt as a plain ibv_send_wr,
            // whose opcode cast relies on equal values.
            ibv_send_wr v       = {};
            v.wr_id             = wr->wr_id;
            v.sg_list           = wr->sg_list;
            v.num_sge           = wr->num_sge;
            v.opcode            = (ibv_wr_opcode)wr->exp_opcode;
            v.send_flags        = (unsigned)(wr->exp_send_flags & 0xffffffffu);
            v.imm_data          = wr->ex.imm_data;
            v.wr.ud.ah          = wr->wr.ud.ah;
            v.wr.ud.remote_qpn  = wr->wr.ud.remote_qpn;
            v.wr.ud.remote_qkey = wr->wr.ud.remote_qkey;
            ret                 = sd_post_one(qp, &v);
        } else {
            ret = EINVAL; /* not a datagram opcode */
        }
        // Stops at the first failure with *bad pointing at it; later requests are not looked at.
        if (ret) {
            *bad = wr;
            break;
        }
    }
    sd_sq_post_done(qp, start);
    return ret;
}
