#include "qrv/comp/shm/shm_context.h"

size_t qrv_shm_component_offset;

static qrv_error_t qrv_shm_component_init(qrv_h context)
{
    return QRV_OK;
}

static void qrv_shm_component_cleanup(qrv_h context) {}

qrv_component_def_t qrv_shm_component = {
    .name    = "shm",
    .init    = qrv_shm_component_init,
    .cleanup = qrv_shm_component_cleanup,
    .size    = sizeof(qrv_shm_context_t),
    .offset  = 0,
    .list    = {nullptr, nullptr},
};

QRV_COMPONENT_REGISTER(shm, qrv_shm_component, qrv_shm_component_offset, QRV_COMPONENT_PRIO_SHM)
