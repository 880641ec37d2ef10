/*
 * A program that carries the tuning service (QRV_TUNE_PATH names its pipes)
 * and one context. It says "ready <context name>", then follows the lines of
 * its standard input: "fork" forks a child that leaves through exit(), as a
 * program's child would, and says "forked <exit status>". The end of input
 * destroys the context and ends the program through the library's unload.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qrv/api/qrv_config.h>
#include "qrv/core/qrv.h"

/*
 * Under AddressSanitizer the leak check at exit takes the allocator's lock,
 * which another thread may have held when the process forked: a forked
 * child, which has only the forking thread, skips the check.
 */
static int forked_child = 0;

extern "C" int __lsan_is_turned_off(void)
{
    return forked_child;
}

int main(void)
{
    qrv_context_opts_t *opts;
    char line[64];
    qrv_h context;
    int status;

    if ((qrv_config_read_context_opts(&opts) != QRV_OK) || (qrv_init(opts, &context) != QRV_OK)) {
        fprintf(stderr, "cannot create a context\n");
        return 1;
    }
    qrv_config_free_context_opts(opts);
    printf("ready %s\n", context->name);
    fflush(stdout);

    while (fgets(line, sizeof(line), stdin) != nullptr) {
        if (strcmp(line, "fork\n") == 0) {
            pid_t pid = fork();
            if (pid == 0) {
                forked_child = 1;
                exit(0);
            }
            status = -1;
            waitpid(pid, &status, 0);
            printf("forked %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            fflush(stdout);
        }
    }

    qrv_cleanup(context);
    return 0;
}
