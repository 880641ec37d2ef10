#include "qrv/comp/ib/ib_exp_bind.h"

#include <dlfcn.h>
#include <pthread.h>

#include "qrv/util/debug/log.h"

qrv_ib_exp_calls_t qrv_ib_exp;

static pthread_mutex_t qrv_ib_exp_lock = PTHREAD_MUTEX_INITIALIZER;
static int qrv_ib_exp_bound;

void qrv_ib_exp_bind(void) noexcept
{
    void *handle;

    pthread_mutex_lock(&qrv_ib_exp_lock);
    if (qrv_ib_exp_bound) {
        goto out;
    }

    /* The library that serves the other verbs calls, whichever it is: not
     * loaded again, and found even when libqrv itself was loaded locally. */
    handle = dlopen("libibverbs.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        qrv_debug("verbs library is not loaded: %s", dlerror());
    } else {
#define QRV_IB_EXP_LOOKUP(_name, _ret, _args) \
        qrv_ib_exp._name = reinterpret_cast<_ret(*) _args>(dlsym(handle, #_name)); \
        if (qrv_ib_exp._name == nullptr) { \
            qrv_debug("verbs library has no %s", #_name); \
        }
        QRV_IB_EXP_CALLS(QRV_IB_EXP_LOOKUP)
#undef QRV_IB_EXP_LOOKUP
        /* our own link to the library keeps it loaded */
        dlclose(handle);
    }
    qrv_ib_exp_bound = 1;

out:
    pthread_mutex_unlock(&qrv_ib_exp_lock);
}
