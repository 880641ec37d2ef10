/* The "self" component: it has no private area. */
#ifndef QRV_COMP_SELF_SELF_CONTEXT_H_
#define QRV_COMP_SELF_SELF_CONTEXT_H_

#include "qrv/comp/comp.h"

QRV_BEGIN_C_DECLS

extern size_t qrv_self_component_offset;
extern qrv_component_def_t qrv_self_component;

QRV_END_C_DECLS

#endif
