/*
 * Waiting for a request: qrv_wait runs progress passes, without sleeping,
 * until the request reaches one of the wanted states.
 */
#ifndef QRV_API_QRV_WAIT_H_
#define QRV_API_QRV_WAIT_H_

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>

QRV_BEGIN_C_DECLS

typedef struct qrv_wait {
    qrv_req_base_t    *req;
    qrv_req_state_t   state;         /* mask of wanted states */
    qrv_progress_cb_t progress_cb;   /* run between passes; may be null */
    void              *progress_arg;
} qrv_wait_t;

/* Returns once wait->req->state & wait->state is non-zero. */
QRV_API void qrv_wait(qrv_wait_t *wait) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
