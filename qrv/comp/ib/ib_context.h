/* The "ib" component's private area in every context. */
#ifndef QRV_COMP_IB_IB_CONTEXT_H_
#define QRV_COMP_IB_IB_CONTEXT_H_

#include "qrv/comp/comp.h"

QRV_BEGIN_C_DECLS

/* Placeholder until adapter discovery fills it: the opened adapters, their
 * selected ports and the port-selection metric. */
typedef struct qrv_ib_context {
    qrv_component_t super;
} qrv_ib_context_t;

extern size_t qrv_ib_component_offset;
extern qrv_component_def_t qrv_ib_component;

static inline qrv_ib_context_t *qrv_ib_context(qrv_h context)
{
    return (qrv_ib_context_t *)qrv_component_area(context, qrv_ib_component_offset);
}

QRV_END_C_DECLS

#endif
