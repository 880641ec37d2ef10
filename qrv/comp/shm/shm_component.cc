/*
 * The "shm" component: the knem kernel-copy device, when it can be used,
 * and the "shm" memory manager.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <string.h>
#include <unistd.h>

#include "qrv/comp/shm/knem_io.h"
#include "qrv/comp/shm/shm_context.h"
#include "qrv/comp/shm/shm_mm.h"
#include "qrv/core/mem.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"

size_t qrv_shm_component_offset;

qrv_error_t qrv_shm_comp_init(qrv_h context) noexcept
{
    qrv_shm_context_t *shm = qrv_shm_context(context);
    qrv_error_t status;
    int ret;

    shm->knem_fd    = -1;
    shm->knem_flags = 0;
    memset(&shm->knem_info, 0, sizeof(shm->knem_info));

    /* The shared-memory transport finds its keys and cookies through the
     * manager's offsets: without it the component is of no use. */
    status = qrv_register_mm(context, &qrv_shm_mm);
    if (status != QRV_OK) {
        qrv_error("failed to register the shm memory manager: %s", qrv_error_string(status));
        return status;
    }

    switch (context->opts.shm_kcopy_mode) {
    case QRV_SHM_KCOPY_MODE_OFF:
        qrv_info("No kernel copy mode will be used - disabled from the command line.");
        return QRV_OK;
    case QRV_SHM_KCOPY_MODE_KNEM:
    case QRV_SHM_KCOPY_MODE_AUTODETECT:
        break;
    default:
        qrv_error("invalid kernel copy mode for the shared memory transport: %d",
                  (int)context->opts.shm_kcopy_mode);
        /* A failing component leaves nothing behind: the components
         * clean-up does not run for it. */
        qrv_unregister_mm(context, &qrv_shm_mm);
        return QRV_ERR_IO_ERROR;
    }

    /* Every knem problem only turns knem off. */
    shm->knem_fd = open(KNEM_DEVICE_FILENAME, O_RDWR);
    if (shm->knem_fd < 0) {
        qrv_warn("Could not open the KNEM device file at /dev/knem : %m. Won't use knem.");
        shm->knem_fd = -1;
        return QRV_OK;
    }

    ret = ioctl(shm->knem_fd, KNEM_CMD_GET_INFO, &shm->knem_info);
    if (ret < 0) {
        close(shm->knem_fd);
        shm->knem_fd = -1;
        qrv_debug("KNEM get info failed. not using knem, err = %d %m", ret);
        return QRV_OK;
    }

    if (shm->knem_info.abi != KNEM_ABI_VERSION) {
        close(shm->knem_fd);
        shm->knem_fd = -1;
        qrv_error("KNEM ABI mismatch: KNEM_ABI_VERSION: %d, Driver binary interface version: %d",
                  KNEM_ABI_VERSION, (int)shm->knem_info.abi);
        return QRV_OK;
    }

    qrv_debug("using knem device, abi %u features 0x%x", shm->knem_info.abi,
              shm->knem_info.features);
    return QRV_OK;
}

void qrv_shm_comp_cleanup(qrv_h context) noexcept
{
    qrv_shm_context_t *shm = qrv_shm_context(context);

    if (shm->knem_fd != -1) {
        if (close(shm->knem_fd) < 0) {
            qrv_warn("Unable to close the KNEM device file");
        }
        shm->knem_fd = -1;
    }
    qrv_unregister_mm(context, &qrv_shm_mm);
}

qrv_component_def_t qrv_shm_component = {
    .name    = "shm",
    .init    = qrv_shm_comp_init,
    .cleanup = qrv_shm_comp_cleanup,
    .size    = sizeof(qrv_shm_context_t),
    .offset  = 0,
    .list    = {nullptr, nullptr},
};

QRV_COMPONENT_REGISTER(shm, qrv_shm_component, qrv_shm_component_offset, QRV_COMPONENT_PRIO_SHM)
