// The tuning service: its pipes, its thread and the commands it answers.
#include "tools/tune/tune_service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"

/* Room for a value read for an answer line. */
#define QRV_TUNE_VALUE_MAX 1000

/* Most stale answer bytes discarded at once: what a pipe holds. */
#define QRV_TUNE_DRAIN_MAX 65536

/*
 * Creates a missing pipe with mode 0600 whatever the umask. An existing file
 * is left as it is: whether it may be used is decided when it is opened.
 */
static qrv_error_t qrv_tune_create_cmd_pipe(const char *path, const char *what,
                                            qrv_tune_pipe_id_t *id) noexcept
{
    struct stat st;
    int fd;

    id->created = 0;
    if (mkfifo(path, 0600) < 0) {
        if (errno == EEXIST) {
            return QRV_OK;
        }
        qrv_error("Failed to create tuning %s pipe at %s: %m", what, path);
        return QRV_ERR_IO_ERROR;
    }

    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qrv_error("Failed to create tuning %s pipe at %s: %m", what, path);
        return QRV_ERR_IO_ERROR;
    }
    if ((fstat(fd, &st) < 0) || !S_ISFIFO(st.st_mode) || (st.st_uid != geteuid())) {
        qrv_error("Failed to create tuning %s pipe at %s: it was replaced", what, path);
        close(fd);
        return QRV_ERR_IO_ERROR;
    }
    id->created = 1;
    id->dev     = st.st_dev;
    id->ino     = st.st_ino;
    if (fchmod(fd, 0600) < 0) {
        qrv_error("Failed to create tuning %s pipe at %s: %m", what, path);
        close(fd);
        return QRV_ERR_IO_ERROR;
    }
    close(fd);
    return QRV_OK;
}

/* Only the file the service created goes: another one at the path stays. */
static void qrv_tune_remove_pipe(const char *path, qrv_tune_pipe_id_t *id) noexcept
{
    struct stat st;

    if (id->created && (lstat(path, &st) == 0) && (st.st_dev == id->dev) &&
        (st.st_ino == id->ino)) {
        unlink(path);
    }
    id->created = 0;
}

static qrv_error_t qrv_tune_open_service_pipe(const char *path, int flags, const char *what,
                                              int *fd_p) noexcept
{
    const char *why = nullptr;
    qrv_error_t status;

    status = qrv_tune_open_pipe(path, flags, fd_p, &why);
    if (status == QRV_ERR_INVALID_PARAM) {
        qrv_error("Refusing tuning %s pipe at %s: %s", what, path, why);
    } else if (status != QRV_OK) {
        qrv_error("Failed to open tuning %s pipe at %s: %m", what, path);
    }
    return status;
}

static void qrv_tune_drain(int fd) noexcept
{
    char buf[4096];
    size_t total = 0;
    ssize_t ret;

    do {
        ret = read(fd, buf, sizeof(buf));
        total += sizeof(buf);
    } while ((ret > 0) && (total < QRV_TUNE_DRAIN_MAX));
}

/*
 * After a client: a new reader of the command pipe starts without the old
 * one's hang-up, and is open before the old one closes, so that a client
 * never finds the pipe unserved.
 */
static qrv_error_t qrv_tune_reopen(qrv_tune_ctx_t *tune) noexcept
{
    qrv_error_t status;
    int fd;

    status = qrv_tune_open_service_pipe(tune->path, O_RDONLY, "command", &fd);
    if (status != QRV_OK) {
        return status;
    }
    close(tune->cmd_fd);
    tune->cmd_fd = fd;
    /* answers nobody read belong to the client that left */
    qrv_tune_drain(tune->out_fd);
    return QRV_OK;
}

static qrv_error_t qrv_tune_answer(qrv_tune_ctx_t *tune, const char *text) noexcept
{
    /* A client that left while the answer pipe is full must not hold the
     * service: its command pipe's hang-up ends the wait. */
    const qrv_tune_cancel_t cancel = {tune->stop_fd, tune->cmd_fd};

    return qrv_tune_write_string(tune->out_fd, text, &cancel);
}

/* Sends the text ("" when empty), or the null string when it could not be
 * built or is too long for a client to take. */
static qrv_error_t qrv_tune_answer_text(qrv_tune_ctx_t *tune, qrv_tune_text_t *text) noexcept
{
    const char *answer = (text->buf != nullptr) ? text->buf : "";
    qrv_error_t status;

    if (text->failed || (text->length + 1 > QRV_TUNE_STRING_MAX)) {
        qrv_error("tuning answer of %zu bytes could not be sent", text->length);
        answer = nullptr;
    }
    status = qrv_tune_answer(tune, answer);
    qrv_tune_text_release(text);
    return status;
}

static qrv_error_t qrv_tune_read_name(qrv_tune_ctx_t *tune, char **name) noexcept
{
    const qrv_tune_cancel_t cancel = {tune->stop_fd, -1};

    return qrv_tune_read_string(tune->cmd_fd, name, &cancel);
}

static void qrv_tune_get_visit(const qrv_tune_param_t *param, const qrv_tune_entry_t *entry,
                               void *arg) noexcept
{
    qrv_tune_text_t *text = static_cast<qrv_tune_text_t *>(arg);
    char value[QRV_TUNE_VALUE_MAX];
    qrv_error_t status;

    status = qrv_config_parser_get_value(entry->opts, param->table, param->name, value,
                                         sizeof(value));
    qrv_tune_text_append(text, "(%s:%s) %s=%s\n", entry->ctx_name, entry->ep_name, param->name,
                         (status == QRV_OK) ? value : qrv_error_string(status));
}

static void qrv_tune_set_visit(const qrv_tune_param_t *param, const qrv_tune_entry_t *entry,
                               void *arg) noexcept
{
    const char *value = static_cast<const char *>(arg);
    qrv_error_t status;

    /* the parser reads the value aside and replaces the old one only once
     * it is good; the async block keeps the context's handlers off meanwhile */
    status = qrv_config_parser_set_value(entry->opts, param->table, param->name, value);
    qrv_debug("tuning: (%s:%s) %s='%s': %s", entry->ctx_name, entry->ep_name, param->name, value,
              qrv_error_string(status));
}

static qrv_error_t qrv_tune_cmd_get_param(qrv_tune_ctx_t *tune) noexcept
{
    qrv_tune_text_t text = {};
    qrv_tune_param_t param;
    qrv_error_t status;
    char *name;

    status = qrv_tune_read_name(tune, &name);
    if (status != QRV_OK) {
        return status;
    }
    if ((name != nullptr) && (qrv_tune_find_param(name, &param) == QRV_OK)) {
        qrv_tune_for_each_entry(&param, qrv_tune_get_visit, &text);
        qrv_tune_param_release(&param);
    }
    free(name);
    return qrv_tune_answer_text(tune, &text);
}

static qrv_error_t qrv_tune_cmd_set_param(qrv_tune_ctx_t *tune) noexcept
{
    char *name = nullptr, *value = nullptr;
    qrv_tune_param_t param;
    qrv_error_t status;

    if ((status = qrv_tune_read_name(tune, &name)) != QRV_OK ||
        (status = qrv_tune_read_name(tune, &value)) != QRV_OK) {
        goto out;
    }
    if ((name != nullptr) && (value != nullptr) && (qrv_tune_find_param(name, &param) == QRV_OK)) {
        qrv_tune_for_each_entry(&param, qrv_tune_set_visit, value);
        qrv_tune_param_release(&param);
    }
out:
    free(value);
    free(name);
    return status;
}

static qrv_error_t qrv_tune_cmd_enum_ctxs(qrv_tune_ctx_t *tune) noexcept
{
    qrv_tune_text_t text = {};

    qrv_tune_enum_contexts(&text);
    return qrv_tune_answer_text(tune, &text);
}

/* Serves one client: QRV_OK once it has left or closed its session. */
static qrv_error_t qrv_tune_serve_client(qrv_tune_ctx_t *tune) noexcept
{
    const qrv_tune_cancel_t cancel = {tune->stop_fd, -1};
    qrv_error_t status;
    int32_t cmd;

    for (;;) {
        status = qrv_tune_read_buf(tune->cmd_fd, &cmd, sizeof(cmd), &cancel);
        if (status != QRV_OK) {
            return status;
        }

        switch (cmd) {
        case QRV_TUNE_CMD_ENUM_CTXS:
            status = qrv_tune_cmd_enum_ctxs(tune);
            break;
        case QRV_TUNE_CMD_GET_PARAM:
            status = qrv_tune_cmd_get_param(tune);
            break;
        case QRV_TUNE_CMD_SET_PARAM:
            status = qrv_tune_cmd_set_param(tune);
            break;
        case QRV_TUNE_CMD_SYNC:
            status = qrv_tune_answer(tune, nullptr);
            break;
        case QRV_TUNE_CMD_CLOSE:
            return QRV_OK;
        default:
            qrv_debug("ignoring tuning command %d", cmd);
            break;
        }
        if (status != QRV_OK) {
            return status;
        }
    }
}

static void *qrv_tune_thread_main(void *arg) noexcept
{
    qrv_tune_ctx_t *tune = static_cast<qrv_tune_ctx_t *>(arg);
    qrv_error_t status;

    for (;;) {
        status = qrv_tune_serve_client(tune);
        if (status == QRV_ERR_CANCELED) {
            break;
        }
        /*
         * The end of input is a client that left; anything else broke the
         * format or the pipes, and the client's session ends without its
         * command. Nothing more is discarded: the pipe is one stream for all
         * writers, and what follows may be the next client's.
         */
        if ((status != QRV_OK) && (status != QRV_ERR_NO_MESSAGE)) {
            qrv_warn("dropping the tuning client of %s: %s", tune->path, qrv_error_string(status));
        }
        if (qrv_tune_reopen(tune) != QRV_OK) {
            qrv_error("tuning service of %s ends", tune->path);
            break;
        }
    }
    return nullptr;
}

qrv_error_t qrv_tune_service_start(qrv_tune_ctx_t *tune, const char *path_template) noexcept
{
    char path[QRV_TUNE_PATH_MAX + 2];
    char out_path[QRV_TUNE_OUT_PATH_SIZE];
    sigset_t all, saved;
    qrv_error_t status;
    int ret;

    memset(tune, 0, sizeof(*tune));
    tune->cmd_fd  = -1;
    tune->out_fd  = -1;
    tune->stop_fd = -1;

    /* a path cut to its room would name some other file */
    qrv_fill_filename_template(path_template, path, sizeof(path));
    if (strlen(path) > QRV_TUNE_PATH_MAX) {
        qrv_error("tuning path '%s' is longer than %d characters", path_template,
                  QRV_TUNE_PATH_MAX);
        return QRV_ERR_INVALID_PARAM;
    }
    qrv_tune_out_path(path, out_path);

    tune->path     = strdup(path);
    tune->out_path = strdup(out_path);
    if ((tune->path == nullptr) || (tune->out_path == nullptr)) {
        qrv_error("failed to allocate the tuning path");
        status = QRV_ERR_NO_MEMORY;
        goto err_free;
    }

    if ((status = qrv_tune_create_cmd_pipe(path, "command", &tune->cmd_id)) != QRV_OK ||
        (status = qrv_tune_create_cmd_pipe(out_path, "output", &tune->out_id)) != QRV_OK) {
        goto err_remove;
    }
    if ((status = qrv_tune_open_service_pipe(path, O_RDONLY, "command", &tune->cmd_fd)) != QRV_OK) {
        goto err_remove;
    }
    if ((status = qrv_tune_open_service_pipe(out_path, O_RDWR, "output", &tune->out_fd)) !=
        QRV_OK) {
        goto err_close_cmd;
    }

    /* Two services on one pair of pipes would answer each other's clients:
     * the one that comes second stays out. */
    if (flock(tune->out_fd, LOCK_EX | LOCK_NB) < 0) {
        qrv_info("not serving the tuning pipes at %s: another process serves them", path);
        status = QRV_ERR_BUSY;
        goto err_close_out;
    }

    tune->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (tune->stop_fd < 0) {
        qrv_error("eventfd() failed: %m");
        status = QRV_ERR_IO_ERROR;
        goto err_close_out;
    }

    /* Signals are for the application's threads; without them a write to a
     * vanished client fails with EPIPE instead of raising SIGPIPE. */
    tune->pid = getpid();
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    ret = pthread_create(&tune->thread, nullptr, qrv_tune_thread_main, tune);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (ret != 0) {
        errno = ret;
        qrv_error("pthread_create() returned %d: %m", ret);
        status = QRV_ERR_IO_ERROR;
        goto err_close_stop;
    }

    qrv_debug("tuning service reads %s", path);
    return QRV_OK;

err_close_stop:
    close(tune->stop_fd);
err_close_out:
    close(tune->out_fd);
err_close_cmd:
    close(tune->cmd_fd);
err_remove:
    qrv_tune_remove_pipe(out_path, &tune->out_id);
    qrv_tune_remove_pipe(path, &tune->cmd_id);
err_free:
    free(tune->out_path);
    free(tune->path);
    tune->path = nullptr;
    return status;
}

void qrv_tune_service_stop(qrv_tune_ctx_t *tune) noexcept
{
    const uint64_t one = 1;

    if (tune->path == nullptr) {
        return;
    }

    /* A forked child has copies of the descriptors but no thread: the pipes
     * are its parent's to close and remove. */
    if (tune->pid == getpid()) {
        if (write(tune->stop_fd, &one, sizeof(one)) != sizeof(one)) {
            qrv_fatal("cannot stop the tuning service: %m");
        }
        pthread_join(tune->thread, nullptr);
        close(tune->stop_fd);
        close(tune->out_fd);
        close(tune->cmd_fd);
        qrv_tune_remove_pipe(tune->out_path, &tune->out_id);
        qrv_tune_remove_pipe(tune->path, &tune->cmd_id);
    }

    free(tune->out_path);
    free(tune->path);
    tune->path     = nullptr;
    tune->out_path = nullptr;
}
