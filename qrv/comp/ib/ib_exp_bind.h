/*
 * The vendor extension and the trv5 direct-access calls, bound at run time:
 * no installed verbs library has them, so they are looked up in the verbs
 * library the process loaded. A call that is missing there fails with
 * ENOSYS (or gives null) instead of crashing.
 */
#ifndef QRV_COMP_IB_IB_EXP_BIND_H_
#define QRV_COMP_IB_IB_EXP_BIND_H_

#include <errno.h>

#include <qrv/api/qrv_def.h>
#include "qrv/comp/ib/ib_exp.h"
#include "qrv/comp/ib/trv5/trv5_exp.h"

QRV_BEGIN_C_DECLS

/* name, return type, parameters */
#define QRV_IB_EXP_CALLS(_X) \
    _X(ibv_exp_query_device, int, (struct ibv_context *, struct ibv_exp_device_attr *)) \
    _X(ibv_exp_use_priv_env, int, (struct ibv_context *)) \
    _X(ibv_exp_setenv, int, (struct ibv_context *, const char *, const char *, int)) \
    _X(ibv_exp_reg_mr, struct ibv_mr *, (struct ibv_exp_reg_mr_in *)) \
    _X(ibv_exp_prefetch_mr, int, (struct ibv_mr *, struct ibv_exp_prefetch_attr *)) \
    _X(ibv_exp_create_qp, struct ibv_qp *, (struct ibv_context *, struct ibv_exp_qp_init_attr *)) \
    _X(ibv_exp_create_mr, struct ibv_mr *, (struct ibv_exp_create_mr_in *)) \
    _X(ibv_exp_modify_cq, int, (struct ibv_cq *, struct ibv_exp_cq_attr *, int)) \
    _X(ibv_exp_poll_cq, int, (struct ibv_cq *, int, struct ibv_exp_wc *, uint32_t)) \
    _X(ibv_exp_modify_qp, int, (struct ibv_qp *, struct ibv_exp_qp_attr *, uint64_t)) \
    _X(ibv_exp_create_dct, struct ibv_exp_dct *, (struct ibv_context *, struct ibv_exp_dct_init_attr *)) \
    _X(ibv_exp_destroy_dct, int, (struct ibv_exp_dct *)) \
    _X(ibv_exp_poll_dc_info, int, (struct ibv_context *, struct ibv_exp_dc_info_ent *, int, int)) \
    _X(ibv_exp_post_send, int, (struct ibv_qp *, struct ibv_exp_send_wr *, struct ibv_exp_send_wr **)) \
    _X(ibv_trv5_exp_get_qp_info, int, (struct ibv_qp *, struct ibv_trv5_qp_info *)) \
    _X(ibv_trv5_exp_get_cq_info, int, (struct ibv_cq *, struct ibv_trv5_cq_info *)) \
    _X(ibv_trv5_exp_update_cq_ci, int, (struct ibv_cq *, unsigned))

typedef struct qrv_ib_exp_calls {
#define QRV_IB_EXP_FIELD(_name, _ret, _args) _ret (*_name) _args;
    QRV_IB_EXP_CALLS(QRV_IB_EXP_FIELD)
#undef QRV_IB_EXP_FIELD
} qrv_ib_exp_calls_t;

/* Filled once by qrv_ib_exp_bind(); a missing call stays null. */
extern qrv_ib_exp_calls_t qrv_ib_exp;

/* Looks the calls up once per process; later calls do nothing. */
void qrv_ib_exp_bind(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

/* Calls through the binding: a missing call fails with errno ENOSYS, giving
 * -1 (calls that return int) or null (calls that return an object). */
#define QRV_IB_EXP_CALL(_name, ...) \
    ((qrv_ib_exp._name != nullptr) ? qrv_ib_exp._name(__VA_ARGS__) : (errno = ENOSYS, -1))
#define QRV_IB_EXP_CALL_PTR(_name, ...) \
    ((qrv_ib_exp._name != nullptr) ? qrv_ib_exp._name(__VA_ARGS__) : (errno = ENOSYS, nullptr))

#endif
