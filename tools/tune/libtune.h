/*
 * The tuning pipes and their client. A process that carries the tuning
 * service answers commands on a pair of FIFOs: the command pipe at a path P
 * and the answer pipe at P"_out", both owned by the user with mode 0600. A
 * client opens P for writing and P"_out" for reading, writes commands and
 * reads the answers.
 *
 * Wire format, host byte order: a command is an i32; a string is a u64
 * length that counts the terminating NUL, then that many bytes (length 0
 * stands for no string).
 */
#ifndef QRV_TOOLS_TUNE_LIBTUNE_H_
#define QRV_TOOLS_TUNE_LIBTUNE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

enum {
    QRV_TUNE_CMD_ENUM_CTXS = 0, /* -> a string: the contexts and their endpoints */
    QRV_TUNE_CMD_GET_PARAM = 1, /* name -> a string: one line per record read */
    QRV_TUNE_CMD_SET_PARAM = 2, /* name, value -> nothing */
    QRV_TUNE_CMD_SYNC      = 3, /* -> a null string, once the commands before it are done */
    QRV_TUNE_CMD_CLOSE     = 4  /* -> nothing; ends the client's session */
};

#define QRV_TUNE_OUT_SUFFIX "_out"
#define QRV_TUNE_PATH_MAX   4092                /* characters of an expanded path */
#define QRV_TUNE_STRING_MAX ((uint64_t)1 << 20) /* longest string accepted, NUL included */

/* Room for P"_out" and its NUL. */
#define QRV_TUNE_OUT_PATH_SIZE (QRV_TUNE_PATH_MAX + sizeof(QRV_TUNE_OUT_SUFFIX))

/*
 * What else ends a wait on a pipe: stop_fd becoming readable (the service is
 * asked to end: QRV_ERR_CANCELED) or hup_fd hanging up (the peer that writes
 * it has gone: QRV_ERR_IO_ERROR). -1 watches nothing; a null pointer waits
 * for the pipe alone.
 */
typedef struct qrv_tune_cancel {
    int stop_fd;
    int hup_fd;
} qrv_tune_cancel_t;

/*
 * Pipe I/O on descriptors that may be non-blocking. Reads end with
 * QRV_ERR_NO_MESSAGE at the end of input, and a string must fit
 * QRV_TUNE_STRING_MAX and end in its only NUL: a longer one gives
 * QRV_ERR_EXCEEDS_LIMIT, a malformed one QRV_ERR_INVALID_PARAM.
 */
qrv_error_t qrv_tune_write_buf(int fd, const void *data, size_t length,
                               const qrv_tune_cancel_t *cancel) QRV_NOEXCEPT;
qrv_error_t qrv_tune_read_buf(int fd, void *data, size_t length,
                              const qrv_tune_cancel_t *cancel) QRV_NOEXCEPT;
qrv_error_t qrv_tune_write_string(int fd, const char *text,
                                  const qrv_tune_cancel_t *cancel) QRV_NOEXCEPT;
/* *text: malloc'ed, or null for the null string. */
qrv_error_t qrv_tune_read_string(int fd, char **text, const qrv_tune_cancel_t *cancel) QRV_NOEXCEPT;
qrv_error_t qrv_tune_write_cmd(int fd, int32_t cmd, const qrv_tune_cancel_t *cancel) QRV_NOEXCEPT;

/* Null when st describes a FIFO of this user with mode 0600, else why not. */
const char *qrv_tune_pipe_refusal(const struct stat *st) QRV_NOEXCEPT;

/*
 * Opens the pipe at path with flags (O_RDONLY, O_WRONLY or O_RDWR; the open
 * never follows a link, never blocks and closes on exec) once it is checked
 * to be a pipe this user may trust. QRV_ERR_IO_ERROR with errno set when a
 * call fails; QRV_ERR_INVALID_PARAM when the file is refused, with *why
 * saying why (may be null).
 */
qrv_error_t qrv_tune_open_pipe(const char *path, int flags, int *fd_p,
                               const char **why) QRV_NOEXCEPT;

/* P"_out"; QRV_ERR_INVALID_PARAM when P is longer than QRV_TUNE_PATH_MAX. */
qrv_error_t qrv_tune_out_path(const char *path, char out[QRV_TUNE_OUT_PATH_SIZE]) QRV_NOEXCEPT;

/*
 * Client: fds[0] writes the command pipe, fds[1] reads the answer pipe.
 * Opening fails at once (ENXIO) when no service reads the command pipe.
 */
qrv_error_t qrv_tune_open_cmd(int fds[2], const char *path, const char **why) QRV_NOEXCEPT;
void qrv_tune_close_cmd(int fds[2]) QRV_NOEXCEPT;
qrv_error_t qrv_tune_send_cmd_set_param(int fds[2], const char *name,
                                        const char *value) QRV_NOEXCEPT;
/* *answer: malloc'ed; "" when nothing matched the name. */
qrv_error_t qrv_tune_send_cmd_get_param(int fds[2], const char *name, char **answer) QRV_NOEXCEPT;
qrv_error_t qrv_tune_send_cmd_enum_ctxs(int fds[2], char **answer) QRV_NOEXCEPT;
qrv_error_t qrv_tune_send_cmd_sync(int fds[2]) QRV_NOEXCEPT;
qrv_error_t qrv_tune_send_cmd_close(int fds[2]) QRV_NOEXCEPT;

/* A growing text for the service's answers; failed stays set after an
 * allocation failed. */
typedef struct qrv_tune_text {
    char *buf;
    size_t length;
    size_t capacity;
    int failed;
} qrv_tune_text_t;

void qrv_tune_text_append(qrv_tune_text_t *text, const char *format, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
void qrv_tune_text_release(qrv_tune_text_t *text) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
