/*
 * softdev direct access: hands the direct driver the queues that verbs
 * posting and the engine already use (one format for both drivers). Entries
 * written there are found by the engine's polling of the doorbell records;
 * completion queues handed out here may carry compressed groups, and what
 * arrives for them is delivered by the engine at once (nobody polls through
 * verbs there).
 */
#include "sd.h"

#include <errno.h>
#include <string.h>

SD_API int ibv_trv5_exp_get_qp_info(struct ibv_qp *ibqp, struct ibv_trv5_qp_info *info)
{
    if (ibqp == nullptr || info == nullptr) {
        return EINVAL;
    }
    sd_qp *qp = sd_qp_of(ibqp);
    if (sd_ctx_dead(qp->ctx)) {
        return EIO;
    }
    memset(info, 0, sizeof(*info));
    info->qpn        = ibqp->qp_num;
    info->dbrec      = qp->dbrec;
    info->sq.buf     = qp->sq_buf;
    info->sq.wqe_cnt = qp->sq_blocks;
    info->sq.stride  = TRV5_SEND_WQE_BB;
    info->rq.buf     = qp->rq_cnt ? qp->rq_buf : nullptr;
    info->rq.wqe_cnt = qp->rq_cnt;
    info->rq.stride  = qp->rq_stride;
    info->bf.reg     = qp->rgate;
    info->bf.size    = qp->rgate_size;
    /* From now on the engine polls its doorbell record and delivers at once. */
    pthread_mutex_lock(&sd_proc.lock);
    if (!qp->direct) {
        qp->direct = true;
        sd_proc.direct_qps.add(qp);
        sd_fabric_want_rx(1);
        sd_engine_kick();
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return 0;
}

SD_API int ibv_trv5_exp_get_cq_info(struct ibv_cq *ibcq, struct ibv_trv5_cq_info *info)
{
    if (ibcq == nullptr || info == nullptr) {
        return EINVAL;
    }
    sd_cq *cq = sd_cq_of(ibcq);
    memset(info, 0, sizeof(*info));
    info->cqn      = ibcq->handle;
    info->cqe_cnt  = cq->size;
    info->buf      = cq->buf;
    info->dbrec    = cq->dbrec;
    info->cqe_size = cq->cqe_size;
    pthread_mutex_lock(&sd_proc.lock);
    if (!cq->direct) {
        cq->direct = true;
        sd_cq_publish_polled(cq);
        sd_fabric_want_rx(1);
        /* Datagrams pushed before the rise woke nobody: the engine looks now. */
        sd_engine_kick();
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return 0;
}

/* The direct consumer's index, given before arming (it lives in software only). */
SD_API int ibv_trv5_exp_update_cq_ci(struct ibv_cq *ibcq, unsigned cq_ci)
{
    if (ibcq == nullptr) {
        return EINVAL;
    }
    sd_cq *cq   = sd_cq_of(ibcq);
    uint32_t pi = __atomic_load_n(&cq->pi, __ATOMIC_ACQUIRE);
    if (pi - cq_ci > cq->size) {
        sd_warn("CQ %u: consumer index %u is more than a ring behind the producer %u", ibcq->handle,
                cq_ci, pi);
        return EINVAL;
    }
    cq->pub_ci.store(cq_ci, std::memory_order_release);
    cq->dbrec[0] = sd_be32(cq_ci & 0xffffff);
    return 0;
}
