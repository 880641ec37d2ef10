/* Callback objects and notifier chains (the progress chain is one). */
#ifndef QRV_UTIL_DATATYPE_CALLBACK_H_
#define QRV_UTIL_DATATYPE_CALLBACK_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

#define QRV_NOTIFIER_CHAIN_MAX 16

/* A callback embedded in its owner; the owner is found from the pointer. */
typedef struct qrv_callback qrv_callback_t;
typedef void (*qrv_callback_func_t)(qrv_callback_t *self);

struct qrv_callback {
    qrv_callback_func_t func;
};

static inline void qrv_invoke_callback(qrv_callback_t *cb)
{
    cb->func(cb);
}

typedef void (*qrv_notifier_chain_func_t)(void *arg);

typedef struct qrv_notifier_chain_elem {
    qrv_notifier_chain_func_t func;   /* null marks an empty slot */
    void                      *arg;
    uint32_t                  refcount;
} qrv_notifier_chain_elem_t;

/* The used slots are exactly the first N, and no (func, arg) pair repeats. */
typedef struct qrv_notifier_chain {
    qrv_notifier_chain_elem_t elems[QRV_NOTIFIER_CHAIN_MAX];
} qrv_notifier_chain_t;

void qrv_notifier_chain_init(qrv_notifier_chain_t *chain) QRV_NOEXCEPT;
int  qrv_notifier_chain_add(qrv_notifier_chain_t *chain, qrv_notifier_chain_func_t func,
                            void *arg) QRV_NOEXCEPT;
int  qrv_notifier_chain_remove(qrv_notifier_chain_t *chain, qrv_notifier_chain_func_t func,
                               void *arg) QRV_NOEXCEPT;

static inline void qrv_notifier_chain_call(qrv_notifier_chain_t *chain)
{
    for (qrv_notifier_chain_elem_t *elem = chain->elems;
         elem < chain->elems + QRV_NOTIFIER_CHAIN_MAX && elem->func != NULL; ++elem) {
        elem->func(elem->arg);
    }
}

QRV_END_C_DECLS

#endif
