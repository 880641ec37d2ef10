// The tuning pipes: their I/O, the checks before a pipe is opened, and the
// client of the tuning service.
#include "tools/tune/libtune.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/*
 * Waits until fd is ready for events, or until the wait is cancelled. A
 * pipe's hang-up and errors count as ready: the read or write that follows
 * reports them.
 */
static qrv_error_t qrv_tune_wait(int fd, short events, const qrv_tune_cancel_t *cancel) noexcept
{
    struct pollfd pfd[3] = {
        {fd, events, 0},
        {(cancel != nullptr) ? cancel->stop_fd : -1, POLLIN, 0},
        {(cancel != nullptr) ? cancel->hup_fd : -1, 0, 0},
    };

    for (;;) {
        if (poll(pfd, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return QRV_ERR_IO_ERROR;
        }
        if (pfd[1].revents != 0) {
            return QRV_ERR_CANCELED;
        }
        if (pfd[0].revents != 0) {
            return QRV_OK;
        }
        if (pfd[2].revents != 0) {
            errno = EPIPE;
            return QRV_ERR_IO_ERROR;
        }
    }
}

qrv_error_t qrv_tune_write_buf(int fd, const void *data, size_t length,
                               const qrv_tune_cancel_t *cancel) noexcept
{
    const char *p = static_cast<const char *>(data);
    qrv_error_t status;
    ssize_t ret;

    while (length > 0) {
        ret = write(fd, p, length);
        if (ret > 0) {
            p += ret;
            length -= static_cast<size_t>(ret);
        } else if ((ret < 0) && (errno == EAGAIN)) {
            status = qrv_tune_wait(fd, POLLOUT, cancel);
            if (status != QRV_OK) {
                return status;
            }
        } else if ((ret < 0) && (errno == EINTR)) {
            continue;
        } else {
            return QRV_ERR_IO_ERROR;
        }
    }
    return QRV_OK;
}

/*
 * Waits before every read: a client's answer pipe reads as ended until the
 * service has opened it, and the wait is what carries the client over that.
 */
qrv_error_t qrv_tune_read_buf(int fd, void *data, size_t length,
                              const qrv_tune_cancel_t *cancel) noexcept
{
    char *p = static_cast<char *>(data);
    qrv_error_t status;
    ssize_t ret;

    while (length > 0) {
        status = qrv_tune_wait(fd, POLLIN, cancel);
        if (status != QRV_OK) {
            return status;
        }
        ret = read(fd, p, length);
        if (ret > 0) {
            p += ret;
            length -= static_cast<size_t>(ret);
        } else if (ret == 0) {
            return QRV_ERR_NO_MESSAGE;
        } else if ((errno != EAGAIN) && (errno != EINTR)) {
            return QRV_ERR_IO_ERROR;
        }
    }
    return QRV_OK;
}

qrv_error_t qrv_tune_write_string(int fd, const char *text,
                                  const qrv_tune_cancel_t *cancel) noexcept
{
    uint64_t length = (text == nullptr) ? 0 : strlen(text) + 1;
    qrv_error_t status;

    if (length > QRV_TUNE_STRING_MAX) {
        return QRV_ERR_EXCEEDS_LIMIT;
    }
    status = qrv_tune_write_buf(fd, &length, sizeof(length), cancel);
    if ((status != QRV_OK) || (length == 0)) {
        return status;
    }
    return qrv_tune_write_buf(fd, text, length, cancel);
}

qrv_error_t qrv_tune_read_string(int fd, char **text, const qrv_tune_cancel_t *cancel) noexcept
{
    qrv_error_t status;
    uint64_t length;
    char *buf;

    status = qrv_tune_read_buf(fd, &length, sizeof(length), cancel);
    if (status != QRV_OK) {
        return status;
    }
    if (length == 0) {
        *text = nullptr;
        return QRV_OK;
    }
    if (length > QRV_TUNE_STRING_MAX) {
        return QRV_ERR_EXCEEDS_LIMIT;
    }

    buf = static_cast<char *>(malloc(length));
    if (buf == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    status = qrv_tune_read_buf(fd, buf, length, cancel);
    if (status != QRV_OK) {
        free(buf);
        return status;
    }
    /* the length must end the text: a NUL before it or none at all means the
     * peer and we no longer agree on where strings begin */
    if (strnlen(buf, length) != length - 1) {
        free(buf);
        return QRV_ERR_INVALID_PARAM;
    }
    *text = buf;
    return QRV_OK;
}

qrv_error_t qrv_tune_write_cmd(int fd, int32_t cmd, const qrv_tune_cancel_t *cancel) noexcept
{
    return qrv_tune_write_buf(fd, &cmd, sizeof(cmd), cancel);
}

const char *qrv_tune_pipe_refusal(const struct stat *st) noexcept
{
    if (S_ISLNK(st->st_mode)) {
        return "it is a symbolic link";
    }
    if (!S_ISFIFO(st->st_mode)) {
        return "it is not a FIFO";
    }
    if (st->st_uid != geteuid()) {
        return "it is not owned by the user";
    }
    if ((st->st_mode & 07777) != 0600) {
        return "its mode is not 0600";
    }
    return nullptr;
}

qrv_error_t qrv_tune_open_pipe(const char *path, int flags, int *fd_p, const char **why) noexcept
{
    struct stat before, after;
    const char *refusal;
    int fd;

    /* Checked before the open, which must not act on a device or wait on
     * anything but a FIFO, and again on what was opened, which is what the
     * check is about. */
    if (lstat(path, &before) < 0) {
        return QRV_ERR_IO_ERROR;
    }
    refusal = qrv_tune_pipe_refusal(&before);
    if (refusal != nullptr) {
        goto err_refuse;
    }

    fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return QRV_ERR_IO_ERROR;
    }
    if (fstat(fd, &after) < 0) {
        close(fd);
        return QRV_ERR_IO_ERROR;
    }
    refusal = qrv_tune_pipe_refusal(&after);
    if ((refusal == nullptr) &&
        ((after.st_dev != before.st_dev) || (after.st_ino != before.st_ino))) {
        refusal = "it was replaced while being opened";
    }
    if (refusal != nullptr) {
        close(fd);
        goto err_refuse;
    }
    *fd_p = fd;
    return QRV_OK;

err_refuse:
    if (why != nullptr) {
        *why = refusal;
    }
    errno = EPERM;
    return QRV_ERR_INVALID_PARAM;
}

qrv_error_t qrv_tune_out_path(const char *path, char out[QRV_TUNE_OUT_PATH_SIZE]) noexcept
{
    if (strlen(path) > QRV_TUNE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return QRV_ERR_INVALID_PARAM;
    }
    snprintf(out, QRV_TUNE_OUT_PATH_SIZE, "%s%s", path, QRV_TUNE_OUT_SUFFIX);
    return QRV_OK;
}

/*
 * The command pipe opens only while a service reads it, so a path that
 * nobody serves fails at once instead of waiting. The answer pipe is opened
 * without waiting for its writer: the service opens it only when it has
 * something to say, and the reads wait for that.
 */
qrv_error_t qrv_tune_open_cmd(int fds[2], const char *path, const char **why) noexcept
{
    char out_path[QRV_TUNE_OUT_PATH_SIZE];
    qrv_error_t status;

    status = qrv_tune_out_path(path, out_path);
    if (status != QRV_OK) {
        return status;
    }
    status = qrv_tune_open_pipe(path, O_WRONLY, &fds[0], why);
    if (status != QRV_OK) {
        return status;
    }
    status = qrv_tune_open_pipe(out_path, O_RDONLY, &fds[1], why);
    if (status != QRV_OK) {
        int saved_errno = errno;
        close(fds[0]);
        errno = saved_errno;
        return status;
    }
    return QRV_OK;
}

void qrv_tune_close_cmd(int fds[2]) noexcept
{
    close(fds[0]);
    close(fds[1]);
    fds[0] = fds[1] = -1;
}

qrv_error_t qrv_tune_send_cmd_set_param(int fds[2], const char *name, const char *value) noexcept
{
    qrv_error_t status;

    if ((status = qrv_tune_write_cmd(fds[0], QRV_TUNE_CMD_SET_PARAM, nullptr)) != QRV_OK ||
        (status = qrv_tune_write_string(fds[0], name, nullptr)) != QRV_OK) {
        return status;
    }
    return qrv_tune_write_string(fds[0], value, nullptr);
}

qrv_error_t qrv_tune_send_cmd_get_param(int fds[2], const char *name, char **answer) noexcept
{
    qrv_error_t status;

    if ((status = qrv_tune_write_cmd(fds[0], QRV_TUNE_CMD_GET_PARAM, nullptr)) != QRV_OK ||
        (status = qrv_tune_write_string(fds[0], name, nullptr)) != QRV_OK) {
        return status;
    }
    status = qrv_tune_read_string(fds[1], answer, nullptr);
    if ((status == QRV_OK) && (*answer == nullptr)) {
        /* the service could not build the answer */
        return QRV_ERR_NO_MESSAGE;
    }
    return status;
}

qrv_error_t qrv_tune_send_cmd_enum_ctxs(int fds[2], char **answer) noexcept
{
    qrv_error_t status;

    status = qrv_tune_write_cmd(fds[0], QRV_TUNE_CMD_ENUM_CTXS, nullptr);
    if (status != QRV_OK) {
        return status;
    }
    status = qrv_tune_read_string(fds[1], answer, nullptr);
    if ((status == QRV_OK) && (*answer == nullptr)) {
        return QRV_ERR_NO_MESSAGE;
    }
    return status;
}

qrv_error_t qrv_tune_send_cmd_sync(int fds[2]) noexcept
{
    qrv_error_t status;
    char *answer;

    status = qrv_tune_write_cmd(fds[0], QRV_TUNE_CMD_SYNC, nullptr);
    if (status != QRV_OK) {
        return status;
    }
    status = qrv_tune_read_string(fds[1], &answer, nullptr);
    if ((status == QRV_OK) && (answer != nullptr)) {
        /* the answer to sync is the null string: anything else is out of step */
        free(answer);
        return QRV_ERR_INVALID_PARAM;
    }
    return status;
}

qrv_error_t qrv_tune_send_cmd_close(int fds[2]) noexcept
{
    return qrv_tune_write_cmd(fds[0], QRV_TUNE_CMD_CLOSE, nullptr);
}

void qrv_tune_text_append(qrv_tune_text_t *text, const char *format, ...) noexcept
{
    size_t needed, capacity;
    va_list ap;
    char *buf;
    int n;

    if (text->failed) {
        return;
    }

    va_start(ap, format);
    n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
        text->failed = 1;
        return;
    }

    needed = text->length + static_cast<size_t>(n) + 1;
    if (needed > text->capacity) {
        capacity = (text->capacity == 0) ? 256 : text->capacity;
        while (capacity < needed) {
            capacity *= 2;
        }
        buf = static_cast<char *>(realloc(text->buf, capacity));
        if (buf == nullptr) {
            text->failed = 1;
            return;
        }
        text->buf      = buf;
        text->capacity = capacity;
    }

    va_start(ap, format);
    vsnprintf(text->buf + text->length, text->capacity - text->length, format, ap);
    va_end(ap);
    text->length += static_cast<size_t>(n);
}

void qrv_tune_text_release(qrv_tune_text_t *text) noexcept
{
    free(text->buf);
    text->buf      = nullptr;
    text->length   = 0;
    text->capacity = 0;
    text->failed   = 0;
}
