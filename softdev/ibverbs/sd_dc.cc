/*
 * softdev DC targets and the DC information reports. A target is a responder
 * without queues of its own: it takes requests of any initiator that names
 * its number and carries its access key, places SENDs into its SRQ with its
 * number as the receive's qp_num, and keeps one responder context per
 * initiator (sd_resp.cc). In the QPN directory and the process's table it is
 * a queue pair of type SD_QPT_DCT, so that routing, liveness and the
 * responder's code treat it like one. A wrong key makes the target look
 * unreachable. Connection NAKs are reported to the initiator's context by
 * injection (a "cnak" rule) and polled per port.
 */
#include "qrv/comp/ib/ib_exp.h"
#include "sd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The record returned to the caller and ours, in one allocation. */
struct sd_dct_obj {
    struct ibv_exp_dct pub;
    sd_dct dct;
    sd_qp qp;
    uint32_t dbrec[2]; /* empty queues: nothing to flush */
};

SD_API struct ibv_exp_dct *ibv_exp_create_dct(struct ibv_context *context,
                                              struct ibv_exp_dct_init_attr *attr)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        errno = EIO;
        return nullptr;
    }
    if (!(sd_cfg.caps & SD_CAP_DC)) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    const uint32_t known_access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                  IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC;
    if (attr == nullptr || attr->pd == nullptr || attr->cq == nullptr || attr->srq == nullptr ||
        attr->pd->context != context || !sd_port_valid(ctx, attr->port) ||
        attr->mtu < IBV_MTU_256 || attr->mtu > IBV_MTU_4096 || attr->min_rnr_timer > 31 ||
        (attr->access_flags & ~known_access) ||
        ((attr->comp_mask & IBV_EXP_DCT_INIT_ATTR_CREATE_FLAGS) &&
         ((attr->create_flags & ~(uint32_t)IBV_EXP_DCT_OOO_RW_DATA_PLACEMENT) ||
          ((attr->create_flags & IBV_EXP_DCT_OOO_RW_DATA_PLACEMENT) &&
           !(sd_cfg.caps & SD_CAP_OOO))))) {
        errno = EINVAL;
        return nullptr;
    }
    sd_dct_obj *o = (sd_dct_obj *)calloc(1, sizeof(*o));
    if (o == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    sd_qp *qp              = &o->qp;
    qp->super.context      = context;
    qp->super.pd           = attr->pd;
    qp->super.send_cq      = attr->cq;
    qp->super.recv_cq      = attr->cq;
    qp->super.srq          = attr->srq;
    qp->super.qp_type      = (ibv_qp_type)SD_QPT_DCT;
    qp->super.qp_context   = &o->pub;
    qp->ctx                = ctx;
    qp->dbrec              = o->dbrec;
    qp->port               = attr->port;
    qp->path_mtu           = attr->mtu;
    qp->access             = attr->access_flags;
    qp->min_rnr_timer      = attr->min_rnr_timer;
    qp->max_dest_rd_atomic = 16;
    qp->dc_key             = attr->dc_key;
    qp->ooo                = (attr->comp_mask & IBV_EXP_DCT_INIT_ATTR_CREATE_FLAGS) &&
              (attr->create_flags & IBV_EXP_DCT_OOO_RW_DATA_PLACEMENT);
    qp->dct = &o->dct;
    qp->state.store(IBV_QPS_RTR, std::memory_order_relaxed); /* published with the QP below */
    qp->super.state = IBV_QPS_RTR;
    o->dct.pub      = &o->pub;
    o->dct.qp       = qp;

    pthread_mutex_lock(&sd_proc.lock);
    qp->super.qp_num = sd_fabric_alloc_qpn(ctx->dev->index, attr->port, SD_QPT_DCT);
    if (qp->super.qp_num == 0) {
        pthread_mutex_unlock(&sd_proc.lock);
        free(o);
        errno = ENOMEM;
        return nullptr;
    }
    qp->slot         = qp->super.qp_num & (SD_MAX_QPS - 1);
    qp->super.handle = qp->slot;
    sd_pd_of(attr->pd)->users.fetch_add(1, std::memory_order_relaxed);
    sd_cq_of(attr->cq)->users.fetch_add(1, std::memory_order_relaxed);
    __atomic_store_n(&sd_proc.qps[qp->slot], qp, __ATOMIC_RELEASE);
    /* Its directory entry then says whether its CQ is polled: senders spare
     * our engine a wake for a receive that a poll here takes anyway. */
    sd_cq_link_qp(qp);
    sd_proc.n_qps.fetch_add(1, std::memory_order_relaxed);
    if (sd_qp_counts_connected(qp)) {
        sd_proc.n_connected.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&sd_proc.lock);

    o->pub.context = context;
    o->pub.handle  = qp->slot;
    o->pub.dct_num = qp->super.qp_num;
    o->pub.pd      = attr->pd;
    o->pub.srq     = attr->srq;
    o->pub.cq      = attr->cq;
    if (attr->comp_mask & IBV_EXP_DCT_INIT_ATTR_INLINE_SIZE) {
        attr->inline_size = attr->inline_size > (uint32_t)SD_MAX_INLINE ? (uint32_t)SD_MAX_INLINE
                                                                        : attr->inline_size;
    }
    sd_debug("created DC target 0x%x", qp->super.qp_num);
    return &o->pub;
}

SD_API int ibv_exp_destroy_dct(struct ibv_exp_dct *pub)
{
    if (pub == nullptr) {
        return EINVAL;
    }
    sd_dct_obj *o = sd_container_of(pub, sd_dct_obj, pub);
    sd_qp *qp     = &o->qp;
    pthread_mutex_lock(&sd_proc.lock);
    sd_ring_drain(UINT32_MAX); /* what arrived before the call meets the target */
    sd_rc_forget(qp);
    sd_cq_unlink_qp(qp);
    if (sd_proc.qps[qp->slot] == qp) {
        __atomic_store_n(&sd_proc.qps[qp->slot], (sd_qp *)nullptr, __ATOMIC_RELEASE);
        sd_fabric_free_qpn(qp->super.qp_num);
        sd_proc.n_qps.fetch_sub(1, std::memory_order_relaxed);
        if (sd_qp_counts_connected(qp)) {
            sd_proc.n_connected.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    sd_cq_of(pub->cq)->users.fetch_sub(1, std::memory_order_release);
    sd_pd_of(pub->pd)->users.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&sd_proc.lock);
    /* Its completions stay: they name SRQ buffers the caller still owns. */
    free(o);
    return 0;
}

/* A connection NAK met by one of ctx's initiators (under sd_proc.lock). */
void sd_dc_info_push(sd_context *ctx, unsigned port, uint32_t dct, uint32_t qpn)
{
    if (port < 1 || port > SD_MAX_PORTS) {
        return;
    }
    unsigned p = port - 1;
    if (ctx->dc_info_tail[p] - ctx->dc_info_head[p] == 64) {
        ++ctx->dc_info_head[p]; /* the oldest report goes */
    }
    auto &e = ctx->dc_info[p][ctx->dc_info_tail[p]++ % 64];
    e.dct   = dct;
    e.qpn   = qpn;
}

SD_API int ibv_exp_poll_dc_info(struct ibv_context *context, struct ibv_exp_dc_info_ent *ents,
                                int nent, int port)
{
    sd_context *ctx = sd_ctx(context);
    if (!(sd_cfg.caps & SD_CAP_DC) || !sd_port_valid(ctx, (unsigned)port) || nent < 0) {
        errno = EINVAL;
        return -1;
    }
    int n = 0;
    pthread_mutex_lock(&sd_proc.lock);
    unsigned p = (unsigned)port - 1;
    for (; n < nent && ctx->dc_info_head[p] != ctx->dc_info_tail[p]; ++n) {
        auto &e         = ctx->dc_info[p][ctx->dc_info_head[p]++ % 64];
        ents[n].type    = IBV_EXP_DC_INFO_CNAK;
        ents[n].dct_num = e.dct;
        ents[n].qp_num  = e.qpn;
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return n;
}
