// qrv_optlist: prints the library's configuration as the environment sets it
// for a new process.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>

// Printed by main for -h or any unknown option, after which the tool exits with -1 without reading
// any configuration.
static void usage()
{
    puts("Usage: qrv_optlist [options]");
    puts("Options are:");
    puts("  -f         Fully decorated output");
    puts("  -a         Show hidden options");
    puts("  -v         Print QRV version");
    puts("  -c         Print QRV build configuration");
    puts("");
}

int main(int argc, char **argv)
{
    unsigned qrv_config_print_flags = 0;
    qrv_context_opts_t *ctx_opts;
    qrv_ep_opts_t *ep_opts;
    int c;

    // Options can be combined, since their flags are OR-ed together: -f adds the header and docs
    // to the three option groups, and -a adds hidden options.
    while ((c = getopt(argc, argv, "fahvc")) != -1) {
        switch (c) {
        case 'f':
            qrv_config_print_flags |= QRV_CONFIG_PRINT_HEADER | QRV_CONFIG_PRINT_DOC |
                                      QRV_CONFIG_PRINT_GLOBAL_OPTS | QRV_CONFIG_PRINT_CONTEXT_OPTS |
                                      QRV_CONFIG_PRINT_ENDPOINT_OPTS;
            break;
        case 'a':
            qrv_config_print_flags |= QRV_CONFIG_PRINT_GLOBAL_OPTS | QRV_CONFIG_PRINT_CONTEXT_OPTS |
                                      QRV_CONFIG_PRINT_ENDPOINT_OPTS | QRV_CONFIG_PRINT_HIDDEN;
            break;
        case 'v':
            qrv_config_print_flags |= QRV_CONFIG_PRINT_VERSION;
            break;
        case 'c':
            qrv_config_print_flags |= QRV_CONFIG_PRINT_BUILD_CONFIG;
            break;
        case 'h':
        default:
            usage();
            return -1;
        }
    }

    // Reads the context and endpoint options that a new process would get; both are freed after
    // printing.
    if (qrv_config_read_opts(&ctx_opts, &ep_opts, nullptr, nullptr, 0) != QRV_OK) {
        fprintf(stderr, "Failed to parse QRV configuration\n");
        return -1;
    }

    // With no option given, only the three option groups are printed, with no header, docs,
    // version or hidden entries.
    if (qrv_config_print_flags == 0) {
        qrv_config_print_flags = QRV_CONFIG_PRINT_GLOBAL_OPTS | QRV_CONFIG_PRINT_CONTEXT_OPTS |
                                 QRV_CONFIG_PRINT_ENDPOINT_OPTS;
    }
    qrv_config_print(stdout, ctx_opts, ep_opts, qrv_config_print_flags);

    qrv_config_free_context_opts(ctx_opts);
    qrv_config_free_ep_opts(ep_opts);
    return 0;
}
