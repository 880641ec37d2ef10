/*
 * Declares a second "ib" descriptor whose init and cleanup do nothing, reserving a
 * qrv_ib_context_t area in every context at the ib priority.
 */
#include "qrv/comp/ib/ib_context.h"

size_t qrv_ib_component_offset;

static qrv_error_t qrv_ib_component_init(qrv_h context)
{
    return QRV_OK;
}

static void qrv_ib_component_cleanup(qrv_h context) {}

qrv_component_def_t qrv_ib_component = {
    .name    = "ib",
    .init    = qrv_ib_component_init,
    .cleanup = qrv_ib_component_cleanup,
    .size    = sizeof(qrv_ib_context_t),
    .offset  = 0,
    .list    = {nullptr, nullptr},
};

QRV_COMPONENT_REGISTER(ib, qrv_ib_component, qrv_ib_component_offset, QRV_COMPONENT_PRIO_IB)
