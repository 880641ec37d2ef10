/*
 * Smallest program of the library: creates a context, registers a progress
 * callback, runs a few progress passes and destroys the context.
 */
#include <stdio.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>

#define NUM_PASSES 5

static void count_pass(void *arg)
{
    ++*(unsigned *)arg;
}

int main(void)
{
    qrv_context_opts_t *opts;
    qrv_error_t status;
    unsigned passes = 0;
    qrv_h context;
    int i;

    /* The context options, from their defaults and QRV_* variables. */
    status = qrv_config_read_context_opts(&opts);
    if (status != QRV_OK) {
        fprintf(stderr, "reading the context options failed: %s\n", qrv_error_string(status));
        return 1;
    }

    /* The context keeps its own copy of the options. */
    status = qrv_init(opts, &context);
    qrv_config_free_context_opts(opts);
    if (status != QRV_OK) {
        fprintf(stderr, "qrv_init failed: %s\n", qrv_error_string(status));
        return 1;
    }

    qrv_progress_register(context, count_pass, &passes);
    for (i = 0; i < NUM_PASSES; ++i) {
        qrv_progress(context);
    }
    qrv_progress_unregister(context, count_pass);

    printf("libqrv: context created, %u progress passes ran the callback\n", passes);
    qrv_cleanup(context);
    return (passes == NUM_PASSES) ? 0 : 1;
}
