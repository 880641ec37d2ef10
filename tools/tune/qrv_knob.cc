// qrv_knob: reads or changes an option of a running process through the
// process's tuning pipes.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "qrv/core/global_opts.h"
#include "qrv/util/sys/sys.h"
#include "tools/tune/libtune.h"

static int qrv_knob_usage(void)
{
    puts("Usage: qrv_knob [<param_name> [[<param_new_value>] <tuning_path>]]");
    return -1;
}

/* The tuning path of this process's own environment, expanded. */
static const char *qrv_knob_own_path(char *buf, size_t max)
{
    const char *tmpl = qrv_global_opts.tuning_path;

    if ((tmpl == nullptr) || (tmpl[0] == '\0')) {
        fprintf(stderr, "qrv_knob: no tuning path given and %s is not set\n", QRV_TUNE_PATH_ENV);
        return nullptr;
    }
    qrv_fill_filename_template(tmpl, buf, max);
    if (strlen(buf) > QRV_TUNE_PATH_MAX) {
        fprintf(stderr, "qrv_knob: the tuning path is longer than %d characters\n",
                QRV_TUNE_PATH_MAX);
        return nullptr;
    }
    return buf;
}

static int qrv_knob_open(int fds[2], const char *path)
{
    const char *why = nullptr;
    struct stat st;
    qrv_error_t status;

    if (stat(path, &st) < 0) {
        perror(path);
        return -1;
    }

    status = qrv_tune_open_cmd(fds, path, &why);
    if ((status == QRV_ERR_INVALID_PARAM) && (why != nullptr)) {
        fprintf(stderr, "qrv_knob: refusing the tuning pipes at %s: %s\n", path, why);
        return -1;
    } else if ((status != QRV_OK) && (errno == ENXIO)) {
        fprintf(stderr, "qrv_knob: %s: no process serves this tuning path\n", path);
        return -1;
    } else if (status != QRV_OK) {
        perror(path);
        return -1;
    }
    return 0;
}

/* The service answers "" for a name that selects no option. */
static int qrv_knob_get(int fds[2], const char *name, char **answer)
{
    qrv_error_t status = qrv_tune_send_cmd_get_param(fds, name, answer);

    if (status != QRV_OK) {
        fprintf(stderr, "qrv_knob: failed to read %s: %s\n", name, qrv_error_string(status));
        return -1;
    }
    if ((*answer)[0] == '\0') {
        fprintf(stderr, "qrv_knob: %s selects no option of the process\n", name);
        free(*answer);
        return -1;
    }
    return 0;
}

/*
 * A set has no answer: the get behind it returns once the set is done, and
 * tells whether the name selected anything.
 */
static int qrv_knob_set(int fds[2], const char *name, const char *value)
{
    qrv_error_t status = qrv_tune_send_cmd_set_param(fds, name, value);
    char *answer;

    if (status != QRV_OK) {
        fprintf(stderr, "qrv_knob: failed to set %s: %s\n", name, qrv_error_string(status));
        return -1;
    }
    if (qrv_knob_get(fds, name, &answer) != 0) {
        return -1;
    }
    free(answer);
    return 0;
}

int main(int argc, char **argv)
{
    char own_path[QRV_TUNE_PATH_MAX + 2];
    const char *name, *value, *path;
    char *answer;
    int fds[2];
    int ret;

    if ((argc < 2) || (argc > 4) || (argv[1][0] == '-')) {
        return qrv_knob_usage();
    }

    name  = argv[1];
    value = (argc == 4) ? argv[2] : nullptr;
    path  = (argc == 2) ? qrv_knob_own_path(own_path, sizeof(own_path)) : argv[argc - 1];
    if (path == nullptr) {
        return -1;
    }

    /* a service that goes away fails a write instead of ending the tool */
    signal(SIGPIPE, SIG_IGN);

    if (qrv_knob_open(fds, path) != 0) {
        return -1;
    }

    if (value != nullptr) {
        ret = qrv_knob_set(fds, name, value);
    } else {
        ret = qrv_knob_get(fds, name, &answer);
        if (ret == 0) {
            printf("%s=%s\n", name, answer);
            free(answer);
        }
    }
    qrv_tune_close_cmd(fds);
    return ret;
}
