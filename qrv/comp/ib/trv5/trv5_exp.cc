/*
 * Wraps the fifth-generation driver's direct-access calls. A successful queue-pair query sets
 * ibdev->trv5_direct, and only after that will qrv_trv5_exp_get_av copy the address vector from
 * behind an address handle. The support probe always reports 1.
 */
#include "qrv/comp/ib/trv5/trv5_av.h"

#include <string.h>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/util/debug/log.h"

int qrv_ib_trv5_exp_is_supported(qrv_h context) noexcept
{
    return 1;
}

qrv_error_t qrv_ib_trv5_get_qp_info(qrv_ib_dev_t *ibdev, struct ibv_qp *qp,
                                    struct ibv_trv5_qp_info *qp_info) noexcept
{
    if ((QRV_IB_EXP_CALL(ibv_trv5_exp_get_qp_info, qp, qp_info) != 0)) {
        qrv_debug("%s: no direct access to QP 0x%x: %m", qrv_ib_device_name(ibdev), qp->qp_num);
        return QRV_ERR_UNSUPPORTED;
    }
    ibdev->trv5_direct = 1;
    return QRV_OK;
}

qrv_error_t qrv_trv5_exp_get_av(qrv_ib_dev_t *ibdev, struct ibv_ah *ah,
                                struct trv5_wqe_av *av) noexcept
{
    // The context check rejects handles created on another device before any memory past the
    // public record is read.
    if (!ibdev->trv5_direct || (ah->context != ibdev->ibv_context)) {
        return QRV_ERR_UNSUPPORTED;
    }
    /* the driver's address vector follows the public record directly */
    memcpy(av, ah + 1, sizeof(*av));
    return QRV_OK;
}
