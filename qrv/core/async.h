// Minimal interface; extended by its owner.
#ifndef QRV_CORE_ASYNC_H_
#define QRV_CORE_ASYNC_H_

#include <pthread.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include "qrv/util/datatype/callback.h"

QRV_BEGIN_C_DECLS

/* A context's asynchronous state; the first member of every context. */
typedef struct qrv_async_context {
    qrv_async_mode_t mode;
    int              in_async;   /* 1 while background work of this context runs */
    qrv_callback_t   *timer_cb;
    pthread_t        main_thread; /* thread that created the context */
} qrv_async_context_t;

void qrv_async_global_init(void) QRV_NOEXCEPT;
void qrv_async_global_cleanup(void) QRV_NOEXCEPT;

qrv_error_t qrv_async_init(qrv_async_context_t *async, qrv_callback_t *timer_cb,
                           qrv_async_mode_t mode) QRV_NOEXCEPT;
void qrv_async_cleanup(qrv_async_context_t *async) QRV_NOEXCEPT;

void __qrv_async_block(qrv_async_context_t *async, const char *file, int line) QRV_NOEXCEPT;
void qrv_async_unblock(qrv_async_context_t *async) QRV_NOEXCEPT;
int  __qrv_async_try_block(qrv_async_context_t *async, const char *file, int line) QRV_NOEXCEPT;
int  qrv_async_is_missed(qrv_async_context_t *async) QRV_NOEXCEPT;
int  qrv_async_check_miss(qrv_async_context_t *async) QRV_NOEXCEPT;

#define qrv_async_block(_async) __qrv_async_block((_async), __FILE__, __LINE__)
#define qrv_async_try_block(_async) __qrv_async_try_block((_async), __FILE__, __LINE__)

QRV_END_C_DECLS

#endif
