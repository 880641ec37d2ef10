/* The "shm" component's private area in every context. */
#ifndef QRV_COMP_SHM_SHM_CONTEXT_H_
#define QRV_COMP_SHM_SHM_CONTEXT_H_

#include "qrv/comp/comp.h"

QRV_BEGIN_C_DECLS

/* Placeholder until the knem device handling fills it. */
typedef struct qrv_shm_context {
    qrv_component_t super;
} qrv_shm_context_t;

extern size_t qrv_shm_component_offset;
extern qrv_component_def_t qrv_shm_component;

static inline qrv_shm_context_t *qrv_shm_context(qrv_h context)
{
    return (qrv_shm_context_t *)qrv_component_area(context, qrv_shm_component_offset);
}

QRV_END_C_DECLS

#endif
