/*
 * Library load and unload. Each step is looked up through the dynamic linker
 * first, so that a program defining one of these functions (the tuning
 * service defines qrv_tune_init and qrv_tune_cleanup) replaces the library's
 * own; the library's definition serves when the lookup finds nothing (for
 * example when the library was loaded with local symbol scope).
 */
#include <dlfcn.h>

#include "qrv/comp/comp.h"
#include "qrv/core/async.h"
#include "qrv/core/global_opts.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/debug/tune.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/sys.h"

template <typename Func>
static Func qrv_lib_lookup(const char *name, Func own)
{
    void *sym = dlsym(RTLD_DEFAULT, name);

    return (sym != nullptr) ? reinterpret_cast<Func>(sym) : own;
}

#define QRV_LIB_CALL(_func) qrv_lib_lookup(#_func, &_func)()

/* After the components' register hooks, which run at higher constructor
 * priority. */
extern "C" __attribute__((constructor)) void qrv_lib_constructor(void) noexcept
{
    QRV_LIB_CALL(qrv_log_early_init);
    QRV_LIB_CALL(qrv_config_global_opts_init);
    QRV_LIB_CALL(qrv_log_init);
    QRV_LIB_CALL(qrv_get_cpu_clocks_per_sec);
    QRV_LIB_CALL(qrv_stats_init);
    QRV_LIB_CALL(qrv_memtrack_init);
    QRV_LIB_CALL(qrv_debug_init);
    QRV_LIB_CALL(qrv_instrument_init);
    QRV_LIB_CALL(qrv_async_global_init);
    QRV_LIB_CALL(qrv_tune_init);
}

/* Global options and the component registry stay as they are. */
extern "C" __attribute__((destructor)) void qrv_lib_destructor(void) noexcept
{
    QRV_LIB_CALL(qrv_tune_cleanup);
    QRV_LIB_CALL(qrv_async_global_cleanup);
    QRV_LIB_CALL(qrv_instrument_cleanup);
    QRV_LIB_CALL(qrv_debug_cleanup);
    QRV_LIB_CALL(qrv_memtrack_cleanup);
    QRV_LIB_CALL(qrv_stats_cleanup);
    QRV_LIB_CALL(qrv_log_cleanup);
}
