/*
 * Defines every step of the library's load and unload, each printing its
 * name, so that the order in which the library calls them shows, and that a
 * program's definitions take the place of the library's.
 */
#include <string.h>
#include <unistd.h>

#include <qrv/api/qrv_def.h>

static void say(const char *name)
{
    ssize_t ret = write(1, name, strlen(name));
    ret += write(1, "\n", 1);
    (void)ret;
}

#define STEP(_name) \
    void _name(void); \
    void _name(void) \
    { \
        say(#_name); \
    }

STEP(qrv_log_early_init)
STEP(qrv_config_global_opts_init)
STEP(qrv_log_init)
STEP(qrv_stats_init)
STEP(qrv_memtrack_init)
STEP(qrv_debug_init)
STEP(qrv_instrument_init)
STEP(qrv_async_global_init)
STEP(qrv_tune_init)
STEP(qrv_tune_cleanup)
STEP(qrv_async_global_cleanup)
STEP(qrv_instrument_cleanup)
STEP(qrv_debug_cleanup)
STEP(qrv_memtrack_cleanup)
STEP(qrv_stats_cleanup)
STEP(qrv_log_cleanup)

double qrv_get_cpu_clocks_per_sec(void);
double qrv_get_cpu_clocks_per_sec(void)
{
    say("qrv_get_cpu_clocks_per_sec");
    return 1e9;
}

int main(void)
{
    /* A reference keeps the library among the program's dependencies. */
    if (qrv_error_string(QRV_OK) == NULL) {
        return 1;
    }
    say("main");
    return 0;
}
