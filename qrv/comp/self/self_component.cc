/* The "self" component: nothing to set up, it only has a name. */
#include "qrv/comp/self/self_context.h"

size_t qrv_self_component_offset;

static qrv_error_t qrv_self_comp_init(qrv_h context)
{
    return QRV_OK;
}

static void qrv_self_comp_cleanup(qrv_h context) {}

qrv_component_def_t qrv_self_component = {
    .name    = "self",
    .init    = qrv_self_comp_init,
    .cleanup = qrv_self_comp_cleanup,
    .size    = 0,
    .offset  = 0,
    .list    = {nullptr, nullptr},
};

QRV_COMPONENT_REGISTER(self, qrv_self_component, qrv_self_component_offset,
                       QRV_COMPONENT_PRIO_SELF)
