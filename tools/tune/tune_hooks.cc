// The library's tuning hooks, replaced: a program linked with this file
// carries the tuning service whenever the global options name a tuning path.
// (Test programs that reach the service directly leave it out.)
#include "qrv/core/global_opts.h"
#include "qrv/util/debug/tune.h"
#include "tools/tune/tune_service.h"

static qrv_tune_ctx_t qrv_tune_service;

void qrv_tune_init(void) noexcept
{
    const char *path = qrv_global_opts.tuning_path;

    if ((path != nullptr) && (path[0] != '\0')) {
        qrv_tune_service_start(&qrv_tune_service, path);
    }
}

void qrv_tune_cleanup(void) noexcept
{
    qrv_tune_service_stop(&qrv_tune_service);
}
