#include "qrv/util/debug/log.h"

#include <alloca.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include <atomic>

#include "qrv/util/debug/debug.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/sys.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QRV_LOG_HAVE_VALGRIND 1
#else
#define QRV_LOG_HAVE_VALGRIND 0
#endif

#define QRV_LOG_MAX_THREADS 128
#define QRV_LOG_BITMAP_SIZE 512
/* Bytes of one fatal line at most, whatever LOG_BUFFER says: the fatal
 * writer runs from signal handlers, whose stack may be small. */
#define QRV_LOG_FATAL_BUFFER_MAX 4096
static_assert(QRV_LOG_BUFFER_SEVERE_MIN <= QRV_LOG_FATAL_BUFFER_MAX);

const char *qrv_log_level_names[] = {"FATAL", "ERROR", "WARN", "INFO",  "DEBUG", "TRACE",
                                     "REQ",   "DATA",  "ASYNC", "FUNC", "POLL",  nullptr};
const char *qrv_log_category_names[] = {"QRV", "", "CONN", nullptr};

static_assert(QRV_STATIC_ARRAY_SIZE(qrv_log_level_names) == QRV_LOG_LEVEL_LAST + 1);

static int qrv_log_initialized;
static char qrv_log_hostname[256];
static int qrv_log_pid;
static FILE *qrv_log_file;
/* Lines written since the last flush: the context timer flushes on every
 * run, and in poll mode that is every progress pass, so a flush with
 * nothing new must cost no system call. */
static std::atomic<bool> qrv_log_dirty;
static int qrv_log_file_close;

/* Appended under threads_lock and published by threads_count, never removed,
 * so readers scan the published part without the lock. */
static pthread_t threads[QRV_LOG_MAX_THREADS];
static std::atomic<unsigned> threads_count{0};
static pthread_spinlock_t threads_lock;

/* The last out-of-range LOG_BUFFER value warned about (none yet: a value in range). */
static std::atomic<size_t> qrv_log_buffer_warned{QRV_LOG_BUFFER_MIN};

/*
 * LOG_BUFFER sizes a stack buffer of every message: a huge value (or "inf")
 * would overflow the stack, zero would print nothing at all.
 */
size_t qrv_log_buffer_size(void) noexcept
{
    size_t size = qrv_global_opts.log_buffer_size;
    size_t clamped;

    if ((size >= QRV_LOG_BUFFER_MIN) && (size <= QRV_LOG_BUFFER_MAX)) {
        return size;
    }

    clamped = (size < QRV_LOG_BUFFER_MIN) ? QRV_LOG_BUFFER_MIN : QRV_LOG_BUFFER_MAX;
    if (qrv_log_buffer_warned.exchange(size, std::memory_order_relaxed) != size) {
        qrv_warn("LOG_BUFFER=%zu is out of range [%d..%d], using %zu", size,
                 QRV_LOG_BUFFER_MIN, QRV_LOG_BUFFER_MAX, clamped);
    }
    return clamped;
}

static int qrv_log_thread_lookup(pthread_t self)
{
    unsigned count = threads_count.load(std::memory_order_acquire);

    for (unsigned i = 0; i < count; ++i) {
        if (pthread_equal(threads[i], self)) {
            return (int)i;
        }
    }
    return -1;
}

/* may_block = 0 from the fatal writer: a signal handler that interrupted the
 * thread holding the lock must not spin on it forever. */
static int qrv_log_thread_num(int may_block)
{
    pthread_t self = pthread_self();
    unsigned count;
    int num;

    num = qrv_log_thread_lookup(self);
    if (num >= 0) {
        return num;
    }

    if (may_block) {
        pthread_spin_lock(&threads_lock);
    } else if (pthread_spin_trylock(&threads_lock) != 0) {
        return -1;
    }

    num = qrv_log_thread_lookup(self);
    if (num < 0) {
        count = threads_count.load(std::memory_order_relaxed);
        if (count < QRV_LOG_MAX_THREADS) {
            threads[count] = self;
            threads_count.store(count + 1, std::memory_order_release);
            num = (int)count;
        }
    }

    pthread_spin_unlock(&threads_lock);
    return num;
}

int get_thread_num(void) noexcept
{
    return qrv_log_thread_num(1);
}

/* A forked child's lines carry its own pid: otherwise the lines of several
 * processes of one test or launcher read as one process's. */
static void qrv_log_atfork_child(void)
{
    qrv_log_pid = getpid();
}

void qrv_log_early_init(void) noexcept
{
    static int lock_initialized = 0;

    qrv_log_initialized = 0;
    qrv_log_hostname[0] = '\0';
    qrv_log_pid         = getpid();
    qrv_log_file        = nullptr;
    qrv_log_file_close  = 0;
    threads_count.store(0, std::memory_order_relaxed);
    if (!lock_initialized) {
        pthread_spin_init(&threads_lock, PTHREAD_PROCESS_PRIVATE);
        pthread_atfork(nullptr, nullptr, qrv_log_atfork_child);
        lock_initialized = 1;
    }
}

void qrv_log_init(void) noexcept
{
    const char *next_token;
    FILE *stream;
    int need_close;
    Dl_info info;

    if (qrv_log_initialized) {
        return;
    }

    qrv_log_initialized = 1;
    snprintf(qrv_log_hostname, sizeof(qrv_log_hostname), "%s", qrv_get_host_name());
    qrv_log_file       = stdout;
    qrv_log_file_close = 0;

    if ((qrv_global_opts.log_file != nullptr) && (qrv_global_opts.log_file[0] != '\0')) {
        /* On failure the opener has said why, and the log stays on stdout */
        if (qrv_open_output_stream(qrv_global_opts.log_file, &stream, &need_close,
                                   &next_token) == QRV_OK) {
            qrv_log_file       = stream;
            qrv_log_file_close = need_close;
        }
    }

    if (qrv_log_is_enabled(QRV_LOG_LEVEL_DEBUG) &&
        (dladdr(reinterpret_cast<void *>(qrv_log_init), &info) != 0)) {
        qrv_debug("%s loaded at 0x%lx", info.dli_fname, (unsigned long)info.dli_fbase);
    }
}

void qrv_log_cleanup(void) noexcept
{
    qrv_log_flush();
    if (qrv_log_file_close) {
        fclose(qrv_log_file);
    }
    qrv_log_file       = nullptr;
    qrv_log_file_close = 0;
}

void qrv_log_flush(void) noexcept
{
    if ((qrv_log_file != nullptr) && qrv_log_dirty.exchange(false, std::memory_order_acq_rel)) {
        fflush(qrv_log_file);
        /* stdout on a pipe or terminal cannot be synced: nothing to do then */
        fsync(fileno(qrv_log_file));
    }
}

void __qrv_vlog(const char *file, unsigned line, const char *function, int category,
                qrv_log_level_t level, const char *prefix, const char *format,
                va_list ap) noexcept
{
    int saved_errno = errno;
    size_t size, length;
    const char *short_file, *category_name, *level_name;
    struct timeval tv;
    char *buf;

    if ((int)level > (int)qrv_global_opts.log_level) {
        return;
    }

    size = qrv_log_buffer_size();
    if (level <= QRV_LOG_LEVEL_WARN) {
        size = qrv_max(size, (size_t)QRV_LOG_BUFFER_SEVERE_MIN);
    }
    buf = static_cast<char *>(alloca(size + 1));

    length = qrv_min(strlen(prefix), size);
    memcpy(buf, prefix, length);
    errno = saved_errno;   /* for %m in the message */
    vsnprintf(buf + length, size + 1 - length, format, ap);

    gettimeofday(&tv, nullptr);
    short_file    = qrv_sys_basename(file);
    category_name = ((category >= 0) && (category < QRV_LOG_CATEGORY_EP)) ?
                            qrv_log_category_names[category] : "";
    level_name    = ((int)level < QRV_LOG_LEVEL_LAST) ? qrv_log_level_names[level] : "";

    if (qrv_is_running_on_valgrind()) {
#if QRV_LOG_HAVE_VALGRIND
        VALGRIND_PRINTF("[%lu.%06lu] %13s:%-4u %-4s %-5s %s\n", (unsigned long)tv.tv_sec,
                        (unsigned long)tv.tv_usec, short_file, line, category_name,
                        level_name, buf);
#endif
    } else if (qrv_log_initialized) {
        /* After cleanup there is no stream, and nothing is written */
        if (qrv_log_file != nullptr) {
            fprintf(qrv_log_file, "[%lu.%06lu] [%s:%-5d:%d] %13s:%-4u %-4s %-5s %s\n",
                    (unsigned long)tv.tv_sec, (unsigned long)tv.tv_usec, qrv_log_hostname,
                    qrv_log_pid, get_thread_num(), short_file, line, category_name,
                    level_name, buf);
            qrv_log_dirty.store(true, std::memory_order_release);
        }
    } else {
        fprintf(stdout, "[%lu.%06lu] %13s:%-4u %-4s %-5s %s\n", (unsigned long)tv.tv_sec,
                (unsigned long)tv.tv_usec, short_file, line, category_name, level_name, buf);
    }

    /* Errors usually precede an abort: have them on disk first */
    if (level <= QRV_LOG_LEVEL_ERROR) {
        qrv_log_flush();
        if (!qrv_log_initialized) {
            fflush(stdout);
        }
    }

    errno = saved_errno;
}

void __qrv_log(const char *file, unsigned line, const char *function, qrv_log_level_t level,
               const char *format, ...) noexcept
{
    va_list ap;

    va_start(ap, format);
    __qrv_vlog(file, line, function, QRV_LOG_CATEGORY_QRV, level, "", format, ap);
    va_end(ap);
}

/* LOG_BUFFER bounded for the fatal writer: never below the room of a whole
 * fatal line. No warning about a value out of range here: that would go
 * through stdio, which is not safe in a handler. */
static size_t qrv_log_fatal_buffer_size(void)
{
    size_t size = qrv_global_opts.log_buffer_size;

    return qrv_max((size_t)QRV_LOG_BUFFER_SEVERE_MIN,
                   qrv_min(size, (size_t)QRV_LOG_FATAL_BUFFER_MAX));
}

/* A fatal line: room for the text, its newline and a NUL. */
struct qrv_log_fatal_line_t {
    char   buf[QRV_LOG_FATAL_BUFFER_MAX + 2];
    size_t length;    /* of the text, newline included */
    size_t message;   /* where the caller's message starts in buf */
};

/* Formats "[host:pid:thread] " and, when file is given, "%13s:%-4u ", then
 * the message; the whole line (newline included) is cut to the fatal buffer
 * size and written to stderr with one write. Uses only snprintf, vsnprintf,
 * fflush and write. */
static void qrv_log_fatal_vwrite(qrv_log_fatal_line_t *line, const char *file, unsigned lineno,
                                 const char *format, va_list ap)
{
    size_t size   = qrv_log_fatal_buffer_size();
    size_t length = 0;
    int ret;

    ret = snprintf(line->buf, size + 1, "[%s:%-5d:%d] ", qrv_log_hostname, qrv_log_pid,
                   qrv_log_thread_num(0));
    length = (ret < 0) ? 0 : qrv_min((size_t)ret, size);
    if (file != nullptr) {
        ret    = snprintf(line->buf + length, size + 1 - length, "%13s:%-4u ",
                          qrv_sys_basename(file), lineno);
        length = (ret < 0) ? length : qrv_min(length + (size_t)ret, size);
    }
    line->message = length;
    vsnprintf(line->buf + length, size + 1 - length, format, ap);

    /* The line always ends with its newline, even when cut */
    length = strlen(line->buf);
    if (length == size) {
        --length;
    }
    line->buf[length++] = '\n';
    line->buf[length]   = '\0';
    line->length        = length;

    fflush(stderr);
    if (write(STDERR_FILENO, line->buf, length) < 0) {
        /* nowhere left to report it */
    }
}

void qrv_log_fatal_error(const char *format, ...) noexcept
{
    qrv_log_fatal_line_t line;
    va_list ap;

    va_start(ap, format);
    qrv_log_fatal_vwrite(&line, nullptr, 0, format, ap);
    va_end(ap);
}

void __qrv_abort(const char *file, unsigned line, const char *function, const char *format,
                 ...) noexcept
{
    qrv_log_fatal_line_t fatal;
    va_list ap;

    va_start(ap, format);
    qrv_log_fatal_vwrite(&fatal, file, line, format, ap);
    va_end(ap);

    qrv_log_flush();
    /* Default handlers again, so that the abort below is not caught */
    qrv_debug_cleanup();
    fatal.buf[fatal.length - 1] = '\0';   /* the message without its newline */
    qrv_handle_error(fatal.buf + fatal.message);
    abort();
}

const char *qrv_log_bitmap_to_str(unsigned start, const uint8_t *bitmap,
                                  size_t length) noexcept
{
    static char buf[QRV_LOG_BITMAP_SIZE];
    /* Room for the text; "..." and the NUL fill the rest when it is cut */
    char *const limit = buf + QRV_LOG_BITMAP_SIZE - 4;
    char *p           = buf;
    char item[32];
    long prev         = 0;
    int first         = 1;
    int in_run        = 0;
    int cut           = 0;
    size_t item_len, room;
    long n;

    auto append = [&](const char *fmt, long value) {
        if (cut) {
            return;
        }
        item_len = snprintf(item, sizeof(item), fmt, value);
        room     = limit - p;
        if (item_len > room) {
            memcpy(p, item, room);
            p  += room;
            cut = 1;
            memcpy(p, "...", 4);
            return;
        }
        memcpy(p, item, item_len);
        p += item_len;
    };

    buf[0] = '\0';
    for (size_t i = 0; (i < length) && !cut; ++i) {
        if (!(bitmap[i / 8] & (1u << (i % 8)))) {
            continue;
        }

        n = (long)start + (long)i;
        if (first) {
            append("%ld", n);
            first = 0;
        } else if (n == prev + 1) {
            in_run = 1;
        } else {
            if (in_run) {
                append("-%ld", prev);
                in_run = 0;
            }
            append(",%ld", n);
        }
        prev = n;
    }

    if (in_run) {
        append("-%ld", prev);
    }
    if (!cut) {
        *p = '\0';
    }
    return buf;
}

char *qrv_log_dump_hex(const void *data, size_t length, char *buf, size_t max) noexcept
{
    static const char hex_digits[] = "0123456789abcdef";
    const uint8_t *bytes           = static_cast<const uint8_t *>(data);
    char *p                        = buf;
    size_t needed;

    if (max == 0) {
        return buf;
    }

    for (size_t i = 0; i < length; ++i) {
        needed = ((i > 0) && ((i % 4) == 0)) ? 3 : 2;
        if ((size_t)(p - buf) + needed > max - 1) {
            break;
        }
        if (needed == 3) {
            *p++ = ':';
        }
        *p++ = hex_digits[bytes[i] >> 4];
        *p++ = hex_digits[bytes[i] & 0xf];
    }

    *p = '\0';
    return buf;
}
