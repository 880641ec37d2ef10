/*
 * Component registry. Each component registers its descriptor while the
 * library loads and receives the offset of its private area, which follows
 * the context record in every context.
 */
#ifndef QRV_COMP_COMP_H_
#define QRV_COMP_COMP_H_

#include <stddef.h>

#include <qrv/api/qrv_def.h>
#include "qrv/util/datatype/list.h"

/* Base record of every component's private area. Outside the C block: an
 * empty record has no C layout (size 0 in C, 1 in C++). */
typedef struct qrv_component {
} qrv_component_t;

QRV_BEGIN_C_DECLS

typedef struct qrv_component_def {
    const char  *name;
    qrv_error_t (*init)(qrv_h context);
    void        (*cleanup)(qrv_h context);
    size_t      size;      /* of the private area */
    size_t      offset;    /* of the private area behind the context record */
    list_link_t list;      /* on qrv_component_def_list */
} qrv_component_def_t;

/* Registration order; filled while the library loads, never changed after. */
extern list_link_t qrv_component_def_list;

void   __qrv_component_add(qrv_component_def_t *def) QRV_NOEXCEPT;
size_t qrv_components_total_size(void) QRV_NOEXCEPT;

/* On failure, the components registered before the failing one are cleaned
 * up in registration order; the failing one leaves nothing behind. */
qrv_error_t qrv_components_init(qrv_h context) QRV_NOEXCEPT;
void qrv_components_cleanup(qrv_h context) QRV_NOEXCEPT;

/* Alignment of every component's private area behind the context record. */
#define QRV_COMPONENT_AREA_ALIGN 8

/* A component's private area in a context. Out of line so that the
 * components and the transports above them need not see the context record
 * (and all that it holds) to reach their own area; no caller is on a data
 * path. */
void *qrv_component_area(qrv_h context, size_t offset) QRV_NOEXCEPT;

/* Registers a component before the library constructor runs: the
 * constructor priorities order "ib", "self", "shm" ahead of it. */
#define QRV_COMPONENT_REGISTER(_name, _def, _offset_var, _prio) \
    __attribute__((constructor(_prio))) static void qrv_component_##_name##_register0(void) \
    { \
        __qrv_component_add(&(_def)); \
        (_offset_var) = (_def).offset; \
    }

#define QRV_COMPONENT_PRIO_IB   201
#define QRV_COMPONENT_PRIO_SELF 202
#define QRV_COMPONENT_PRIO_SHM  203

QRV_END_C_DECLS

#endif
