/* The "shm" component's private area in every context. */
#ifndef QRV_COMP_SHM_SHM_CONTEXT_H_
#define QRV_COMP_SHM_SHM_CONTEXT_H_

#include <stdint.h>

#include "qrv/comp/comp.h"
#include "qrv/comp/shm/knem_io.h"

QRV_BEGIN_C_DECLS

typedef struct qrv_shm_context {
    qrv_component_t      super;
    int                  knem_fd;    /* open knem device, -1 when knem is not used */
    uint32_t             knem_flags; /* flags of every knem copy command */
    struct knem_cmd_info knem_info;  /* as the device reported it */
} qrv_shm_context_t;

extern size_t qrv_shm_component_offset;
extern qrv_component_def_t qrv_shm_component;

static inline qrv_shm_context_t *qrv_shm_context(qrv_h context)
{
    return (qrv_shm_context_t *)qrv_component_area(context, qrv_shm_component_offset);
}

qrv_error_t qrv_shm_comp_init(qrv_h context) QRV_NOEXCEPT;
void qrv_shm_comp_cleanup(qrv_h context) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
