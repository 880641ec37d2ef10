/*
 * The adapter's loopback queue pair for memory-registration requests (UMR),
 * the offset keys built with it, atomic queue pairs, and the on-demand
 * registration of the whole address space.
 */
#include "qrv/comp/ib/ib.h"

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/util/debug/log.h"

// Send and receive depth of the UMR queue pair. The fill path posts one request and waits for it
// before posting the next.
#define QRV_IB_UMR_QP_WRS 100

/* Local write, remote write, remote read, remote atomic. */
#define QRV_IB_UMR_ACCESS \
    (IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | \
     IBV_ACCESS_REMOTE_ATOMIC)

/* How long a UMR fill may take: the adapter executes it locally, so only a
 * broken adapter is slower. */
double qrv_ib_umr_timeout_sec = 5.0;

// Connects the UMR queue pair to itself through port_num by moving it INIT, then RTR, then RTS, in
// the order the verbs state machine requires. Each step passes only the attributes its transition
// takes. A failure leaves the pair in whichever state it reached, and the caller destroys it.
static qrv_error_t qrv_ib_umr_qp_connect(qrv_ib_dev_t *ibdev, unsigned port_num)
{
    struct ibv_qp *qp = ibdev->umr_qp;
    struct ibv_qp_attr attr;
    qrv_ib_addr_t addr;

    memset(&attr, 0, sizeof(attr));
    attr.qp_state        = IBV_QPS_INIT;
    attr.pkey_index      = 0;
    attr.port_num        = port_num;
    attr.qp_access_flags = QRV_IB_UMR_ACCESS;
    if (ibv_modify_qp(qp, &attr,
                      IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS)) {
        qrv_error("Failed to modify UMR QP to INIT: %m");
        return QRV_ERR_IO_ERROR;
    }

    // The port's own address becomes the destination, so the pair's traffic loops back to the same
    // adapter.
    if (qrv_ib_port_get_addr(ibdev, port_num, 0, QRV_YES, &addr) != QRV_OK) {
        return QRV_ERR_IO_ERROR;
    }

    memset(&attr, 0, sizeof(attr));
    attr.qp_state           = IBV_QPS_RTR;
    // The destination is the pair's own number, which makes this a loopback connection.
    attr.dest_qp_num        = qp->qp_num;
    attr.rq_psn             = 0;
    attr.path_mtu           = IBV_MTU_512;
    attr.min_rnr_timer      = 7;
    attr.max_dest_rd_atomic = 1;
    attr.ah_attr.port_num   = port_num;
    attr.ah_attr.dlid       = addr.lid;
    // A port whose address is global also needs the GRH fields. A hop limit of 1 suffices because
    // the destination is this same port.
    if (addr.is_global) {
        attr.ah_attr.is_global = 1;
        memcpy(attr.ah_attr.grh.dgid.raw, addr.gid, sizeof(addr.gid));
        attr.ah_attr.grh.sgid_index = 0;
        attr.ah_attr.grh.hop_limit  = 1;
    }
    if (ibv_modify_qp(qp, &attr,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                              IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC |
                              IBV_QP_MIN_RNR_TIMER)) {
        qrv_error("Failed to modify UMR QP to RTR: %m");
        return QRV_ERR_IO_ERROR;
    }

    memset(&attr, 0, sizeof(attr));
    attr.qp_state      = IBV_QPS_RTS;
    attr.sq_psn        = 0;
    attr.timeout       = 7;
    attr.retry_cnt     = 7;
    attr.rnr_retry     = 7;
    attr.max_rd_atomic = 1;
    if (ibv_modify_qp(qp, &attr,
                      IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                              IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC)) {
        qrv_error("Failed to modify UMR QP to RTS: %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

// Fails with QRV_ERR_UNSUPPORTED when the adapter lacks UMR or port_map is empty. The port is the
// lowest set bit plus one: for example, port_map 0x6 has ctz 1, which gives port 2.
qrv_error_t qrv_ib_dev_create_umr_qp(qrv_ib_dev_t *ibdev, unsigned port_map) noexcept
{
    struct ibv_exp_qp_init_attr qp_init_attr;
    unsigned port_num;

    if (!(ibdev->dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_UMR) || (port_map == 0)) {
        return QRV_ERR_UNSUPPORTED;
    }
    port_num = (unsigned)__builtin_ctz(port_map) + 1;

    // A single completion queue of depth 1 serves both directions; completions are consumed one at
    // a time by qrv_ib_umr_wait.
    ibdev->umr_cq = ibv_create_cq(ibdev->ibv_context, 1, nullptr, nullptr, 0);
    if (ibdev->umr_cq == nullptr) {
        qrv_error("failed to create UMR CQ: %m");
        return QRV_ERR_IO_ERROR;
    }

    memset(&qp_init_attr, 0, sizeof(qp_init_attr));
    qp_init_attr.qp_type             = IBV_QPT_RC;
    qp_init_attr.send_cq             = ibdev->umr_cq;
    qp_init_attr.recv_cq             = ibdev->umr_cq;
    qp_init_attr.cap.max_send_wr     = QRV_IB_UMR_QP_WRS;
    qp_init_attr.cap.max_recv_wr     = QRV_IB_UMR_QP_WRS;
    qp_init_attr.cap.max_send_sge    = 1;
    qp_init_attr.cap.max_recv_sge    = 1;
    qp_init_attr.cap.max_inline_data = 0;
    qp_init_attr.pd                  = ibdev->pd;
    qp_init_attr.exp_create_flags    = IBV_EXP_QP_CREATE_UMR;
    // The inline KLM capacity comes from the device so that the fill's memory list can be posted
    // inline.
    qp_init_attr.max_inl_send_klms   = ibdev->dev_attr.umr_caps.max_send_wqe_inline_klms;
    qp_init_attr.comp_mask           = IBV_EXP_QP_INIT_ATTR_PD |
                                       IBV_EXP_QP_INIT_ATTR_CREATE_FLAGS |
                                       IBV_EXP_QP_INIT_ATTR_MAX_INL_KLMS;

    ibdev->umr_qp = QRV_IB_EXP_CALL_PTR(ibv_exp_create_qp, ibdev->ibv_context, &qp_init_attr);
    if (ibdev->umr_qp == nullptr) {
        qrv_error("failed to create UMR QP: %m");
        goto err;
    }

    if (qrv_ib_umr_qp_connect(ibdev, port_num) != QRV_OK) {
        goto err;
    }
    return QRV_OK;

// The destroy call skips members that are null, so it undoes whatever part of the set-up
// succeeded.
err:
    qrv_ib_dev_destroy_umr_qp(ibdev);
    return QRV_ERR_IO_ERROR;
}

// Resets both members to null, so calling it again or after a partial set-up does nothing more.
void qrv_ib_dev_destroy_umr_qp(qrv_ib_dev_t *ibdev) noexcept
{
    if (ibdev->umr_qp != nullptr) {
        ibv_destroy_qp(ibdev->umr_qp);
        ibdev->umr_qp = nullptr;
    }
    if (ibdev->umr_cq != nullptr) {
        ibv_destroy_cq(ibdev->umr_cq);
        ibdev->umr_cq = nullptr;
    }
}

// Registers the whole address space on demand (null address, length SIZE_MAX) with local write
// only, giving one process-wide lkey. When ODP is off in the options or unsupported by the
// adapter, global_mr stays null and the call still returns QRV_OK, so users must treat null as "no
// global key".
qrv_error_t qrv_ib_dev_init_global_mr(qrv_ib_dev_t *ibdev, const qrv_context_opts_t *opts) noexcept
{
    struct ibv_exp_reg_mr_in args;

    ibdev->global_mr = nullptr;
    if (!opts->mem.enable_odp ||
        !(ibdev->dev_attr.odp_caps.general_odp_caps & IBV_EXP_ODP_SUPPORT)) {
        return QRV_OK;
    }

    memset(&args, 0, sizeof(args));
    args.pd         = ibdev->pd;
    args.addr       = nullptr;
    args.length     = SIZE_MAX;
    args.exp_access = IBV_EXP_ACCESS_ON_DEMAND | IBV_EXP_ACCESS_LOCAL_WRITE;
    ibdev->global_mr = QRV_IB_EXP_CALL_PTR(ibv_exp_reg_mr, &args);
    if (ibdev->global_mr == nullptr) {
        qrv_error("couldn't create process lkey on device %s", qrv_ib_device_name(ibdev));
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

// A monotonic clock, so changes to the wall-clock time do not move the deadline.
static double qrv_ib_umr_now(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* The completion of the last fill posted, waited for at most
 * qrv_ib_umr_timeout_sec. A fill abandoned on an earlier timeout may still
 * complete: its completion is taken off the queue and dropped here. */
static qrv_error_t qrv_ib_umr_wait(qrv_ib_dev_t *ibdev)
{
    // The deadline is fixed once per wait; the loop polls without sleeping until it passes.
    double deadline = qrv_ib_umr_now() + qrv_ib_umr_timeout_sec;
    struct ibv_exp_wc wc;
    int ret;

    for (;;) {
        ret = QRV_IB_EXP_CALL(ibv_exp_poll_cq, ibdev->umr_cq, 1, &wc, sizeof(wc));
        if (ret < 0) {
            qrv_error("ibv_exp_poll_cq(umr_cq) failed: %m");
            return QRV_ERR_IO_ERROR;
        }
        // Only the completion whose id equals the current umr_wr_id ends the wait; any other is
        // from an earlier, abandoned fill.
        if ((ret > 0) && (wc.wr_id == ibdev->umr_wr_id)) {
            break;
        }
        if (ret > 0) {
            qrv_debug("%s: dropping the late completion of UMR fill %" PRIu64,
                      qrv_ib_device_name(ibdev), (uint64_t)wc.wr_id);
            continue;
        }
        if (qrv_ib_umr_now() > deadline) {
            qrv_error("UMR_FILL did not complete within %.1f seconds on %s",
                      qrv_ib_umr_timeout_sec, qrv_ib_device_name(ibdev));
            return QRV_ERR_TIMED_OUT;
        }
    }

    // Only the matched completion's status decides the result.
    if (wc.status != IBV_WC_SUCCESS) {
        qrv_error("UMR_FILL completed with error: %s vendor_err %d", ibv_wc_status_str(wc.status),
                  (int)wc.vendor_err);
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

// Creates an indirect key with a one-entry KLM list and fills it through the adapter's UMR queue
// pair, waiting synchronously. For example, with mr->addr 0x1000 and offset 0x100000, a remote
// access to 0x101010 with the new key reaches 0x1010. The caller owns the returned key, and
// __dereg_mrs releases it; on failure the key is released here and null is returned.
struct ibv_mr *qrv_ib_create_offset_umr(qrv_ib_dev_t *ibdev, struct ibv_mr *mr,
                                        uint64_t offset) noexcept
{
    struct ibv_exp_send_wr wr, *bad_wr;
    struct ibv_exp_create_mr_in mrin;
    struct ibv_exp_mem_region mem_reg;
    struct ibv_mr *umr;

    memset(&mrin, 0, sizeof(mrin));
    mrin.pd                     = ibdev->pd;
    mrin.attr.create_flags      = IBV_EXP_MR_INDIRECT_KLMS;
    mrin.attr.exp_access_flags  = QRV_IB_UMR_ACCESS;
    mrin.attr.max_klm_list_size = 1;
    umr = QRV_IB_EXP_CALL_PTR(ibv_exp_create_mr, &mrin);
    if (umr == nullptr) {
        qrv_error("Failed to create modified_mr: %m");
        return nullptr;
    }

    /* Remote accesses to (address + offset + x) with the new key reach
     * (address + x). */
    memset(&mem_reg, 0, sizeof(mem_reg));
    mem_reg.base_addr = (uintptr_t)mr->addr;
    mem_reg.length    = mr->length;
    mem_reg.mr        = mr;

    memset(&wr, 0, sizeof(wr));
    // The id is incremented before posting because qrv_ib_umr_wait matches against the stored
    // counter. Each fill therefore needs a fresh id, and its wait must finish before the next fill
    // is posted.
    wr.wr_id                               = ++ibdev->umr_wr_id;
    wr.exp_opcode                          = IBV_EXP_WR_UMR_FILL;
    // Signaled, so the fill produces a completion to wait for; inline, so the KLM list is copied
    // into the request when it is posted.
    wr.exp_send_flags                      = IBV_EXP_SEND_SIGNALED | IBV_EXP_SEND_INLINE;
    wr.ext_op.umr.umr_type                 = IBV_EXP_UMR_MR_LIST;
    wr.ext_op.umr.mem_list.mem_reg_list    = &mem_reg;
    wr.ext_op.umr.exp_access               = QRV_IB_UMR_ACCESS;
    wr.ext_op.umr.modified_mr              = umr;
    wr.ext_op.umr.base_addr                = (uintptr_t)mr->addr + offset;
    wr.ext_op.umr.num_mrs                  = 1;

    if (QRV_IB_EXP_CALL(ibv_exp_post_send, ibdev->umr_qp, &wr, &bad_wr) != 0) {
        qrv_error("ibv_exp_post_send(UMR_FILL) failed: %m");
        goto err_dereg;
    }

    if (qrv_ib_umr_wait(ibdev) != QRV_OK) {
        goto err_dereg;
    }
    return umr;

// After a timeout the fill may still complete later; a later wait drops that completion.
err_dereg:
    ibv_dereg_mr(umr);
    return nullptr;
}

/* The three ways of creating a connected queue pair; the caller says what
 * failed. */
enum qrv_ib_atomic_qp_way {
    QRV_IB_ATOMIC_QP_EXTENDED,
    QRV_IB_ATOMIC_QP_DC_INITIATOR,
    QRV_IB_ATOMIC_QP_PLAIN
};

// Picks one of three creation paths and reports which through way. Adapters with big-endian atomic
// replies or extended atomics use the extended call with an atomic operand size. A DC initiator
// uses the extended call with only the PD added. Everything else goes through plain ibv_create_qp.
static struct ibv_qp *qrv_ib_create_atomic_qp_way(qrv_ib_dev_t *ibdev,
                                                  struct ibv_exp_qp_init_attr *init_attr,
                                                  enum qrv_ib_atomic_qp_way *way)
{
    const struct ibv_exp_device_attr *dev_attr = &ibdev->dev_attr;
    struct ibv_qp_init_attr attr;
    uint64_t sizes;
    struct ibv_qp *qp;

    if ((dev_attr->exp_atomic_cap == IBV_EXP_ATOMIC_HCA_REPLY_BE) ||
        (dev_attr->exp_device_cap_flags & IBV_EXP_DEVICE_EXT_ATOMICS)) {
        *way                  = QRV_IB_ATOMIC_QP_EXTENDED;
        init_attr->pd         = ibdev->pd;
        init_attr->comp_mask |= IBV_EXP_QP_INIT_ATTR_PD;
        if (dev_attr->exp_atomic_cap == IBV_EXP_ATOMIC_HCA_REPLY_BE) {
            init_attr->exp_create_flags |= IBV_EXP_QP_CREATE_ATOMIC_BE_REPLY;
            init_attr->comp_mask        |= IBV_EXP_QP_INIT_ATTR_CREATE_FLAGS;
        }

        /* bit n of the size masks: 2^n-byte operands */
        sizes = dev_attr->ext_atom.log_atomic_arg_sizes |
                dev_attr->masked_atomic.masked_log_atomic_arg_sizes;
        // The operand size is the largest of 8 or 4 bytes that either mask allows. For example,
        // sizes 0x0c (bits 2 and 3) give 8, and 0x04 gives 4.
        if (sizes & 8) {
            init_attr->max_atomic_arg = 8;
        } else if (sizes & 4) {
            init_attr->max_atomic_arg = 4;
        } else {
            qrv_warn("%s: HW atomics support is not available", qrv_ib_device_name(ibdev));
            // With an operand size of 0 the queue pair is still created; only the warning reports
            // the missing hardware atomics.
            init_attr->max_atomic_arg = 0;
        }
        init_attr->comp_mask |= IBV_EXP_QP_INIT_ATTR_ATOMICS_ARG;
        return QRV_IB_EXP_CALL_PTR(ibv_exp_create_qp, ibdev->ibv_context, init_attr);
    }

    /* A DC initiator exists only in the extension: the plain create would
     * make a queue pair that cannot carry DC. */
    if (init_attr->qp_type == IBV_EXP_QPT_DC_INI) {
        *way                  = QRV_IB_ATOMIC_QP_DC_INITIATOR;
        init_attr->pd         = ibdev->pd;
        init_attr->comp_mask |= IBV_EXP_QP_INIT_ATTR_PD;
        return QRV_IB_EXP_CALL_PTR(ibv_exp_create_qp, ibdev->ibv_context, init_attr);
    }

    *way = QRV_IB_ATOMIC_QP_PLAIN;
    memset(&attr, 0, sizeof(attr));
    // Only the fields the plain call accepts are copied; extension-only settings such as the
    // create flags and comp_mask are not passed.
    attr.qp_context = init_attr->qp_context;
    attr.send_cq    = init_attr->send_cq;
    attr.recv_cq    = init_attr->recv_cq;
    attr.srq        = init_attr->srq;
    attr.cap        = init_attr->cap;
    attr.qp_type    = init_attr->qp_type;
    attr.sq_sig_all = init_attr->sq_sig_all;
    qp              = ibv_create_qp(ibdev->pd, &attr);
    if (qp != nullptr) {
        // The capacities the driver actually granted are written back so the caller sees them.
        init_attr->cap = attr.cap; /* granted */
    }
    return qp;
}

// Unlike qrv_ib_create_atomic_qp, this logs nothing when creation fails.
struct ibv_qp *qrv_ib_try_create_atomic_qp(qrv_ib_dev_t *ibdev,
                                           struct ibv_exp_qp_init_attr *init_attr) noexcept
{
    enum qrv_ib_atomic_qp_way way;

    return qrv_ib_create_atomic_qp_way(ibdev, init_attr, &way);
}

struct ibv_qp *qrv_ib_create_atomic_qp(qrv_ib_dev_t *ibdev,
                                       struct ibv_exp_qp_init_attr *init_attr) noexcept
{
    enum qrv_ib_atomic_qp_way way;
    struct ibv_qp *qp = qrv_ib_create_atomic_qp_way(ibdev, init_attr, &way);

    if (qp != nullptr) {
        return qp;
    }
    // The message names the path that failed, and %m adds errno from the failed call.
    switch (way) {
    case QRV_IB_ATOMIC_QP_EXTENDED:
        qrv_error("failed to create QP: %m");
        break;
    case QRV_IB_ATOMIC_QP_DC_INITIATOR:
        qrv_error("failed to create DC initiator QP: %m");
        break;
    default:
        qrv_error("failed to create RC QP: %m");
        break;
    }
    return nullptr;
}
