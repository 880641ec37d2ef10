/*
 * Direct access to the fifth-generation driver's queues: the support probe
 * and the copy of the address vector the driver keeps behind an address
 * handle.
 */
#ifndef QRV_COMP_IB_TRV5_TRV5_AV_H_
#define QRV_COMP_IB_TRV5_TRV5_AV_H_

#include "qrv/comp/ib/ib.h"
#include "qrv/comp/ib/trv5/trv5_exp.h"

QRV_BEGIN_C_DECLS

/* 1 for every device: the UD transport tries its direct driver first and
 * falls back to verbs when the direct set-up fails. */
int qrv_ib_trv5_exp_is_supported(qrv_h context) QRV_NOEXCEPT;

/* The driver's queue information of a queue pair; a success marks the
 * adapter as one whose address handles carry the driver's address vector. */
qrv_error_t qrv_ib_trv5_get_qp_info(qrv_ib_dev_t *ibdev, struct ibv_qp *qp,
                                    struct ibv_trv5_qp_info *qp_info) QRV_NOEXCEPT;

/* Copies the 48-byte address vector behind an address handle of the
 * adapter. QRV_ERR_UNSUPPORTED unless a direct-access query of the adapter
 * succeeded: another provider's handle has nothing of ours behind it. */
qrv_error_t qrv_trv5_exp_get_av(qrv_ib_dev_t *ibdev, struct ibv_ah *ah,
                                struct trv5_wqe_av *av) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
