/* Processes and their memory: liveness by pid and start time, and copies
 * through process_vm_readv/process_vm_writev. */
#include "softknem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Segments handed to one process_vm_* call; longer lists take several. */
#define SOFTKNEM_VM_CHUNK 64

struct softknem_proc_stat {
    char     state;
    uint64_t start_time;
};

/* Reads the state (field 3) and start time (field 22) of /proc/<pid>/stat.
 * The command name (field 2) may hold spaces and parentheses: fields are
 * counted from the last ')'. */
static bool softknem_proc_stat_read(pid_t pid, softknem_proc_stat *stat)
{
    char path[64];
    char text[1024];
    const char *p;
    char *end;
    ssize_t length;
    int fd, field;

    /* Ordinary open and close, not softknem_real(): see there. */
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    length = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';

    p = strrchr(text, ')');
    if ((p == nullptr) || (p[1] != ' ') || (p[2] == '\0')) {
        return false;
    }
    stat->state = p[2];
    p += 2;
    for (field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    errno            = 0;
    stat->start_time = strtoull(p, &end, 10);
    return (errno == 0) && (end != p);
}

bool softknem_self(softknem_owner *owner)
{
    /* Cached per pid: a forked child computes its own. */
    static std::atomic<pid_t> cached_pid{0};
    static std::atomic<uint64_t> cached_start{0};
    pid_t pid = getpid();
    softknem_proc_stat stat;

    if (cached_pid.load(std::memory_order_acquire) != pid) {
        if (!softknem_proc_stat_read(pid, &stat)) {
            return false;
        }
        cached_start.store(stat.start_time, std::memory_order_relaxed);
        cached_pid.store(pid, std::memory_order_release);
    }
    owner->pid        = pid;
    owner->pad        = 0;
    owner->start_time = cached_start.load(std::memory_order_relaxed);
    return true;
}

bool softknem_owner_alive(const softknem_owner *owner)
{
    softknem_proc_stat stat;

    if ((owner->pid <= 0) || !softknem_proc_stat_read(owner->pid, &stat)) {
        return false;
    }
    return (stat.start_time == owner->start_time) && (stat.state != 'Z') &&
           (stat.state != 'X') && (stat.state != 'x');
}

int softknem_copy_from_user(void *dst, uint64_t src, size_t length)
{
    struct iovec local  = {dst, length};
    struct iovec remote = {(void *)(uintptr_t)src, length};

    if (length == 0) {
        return 0;
    }
    return (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)length) ?
           0 : EFAULT;
}

int softknem_copy_to_user(uint64_t dst, const void *src, size_t length)
{
    struct iovec local  = {(void *)src, length};
    struct iovec remote = {(void *)(uintptr_t)dst, length};

    if (length == 0) {
        return 0;
    }
    return (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)length) ?
           0 : EFAULT;
}

/* A position inside a segment list. */
struct softknem_vm_cursor {
    const struct iovec *iov;
    size_t              nr;
    size_t              index;
    size_t              offset; /* inside iov[index] */
};

/* Fills out[] with up to SOFTKNEM_VM_CHUNK segments from the cursor on. */
static size_t softknem_vm_cursor_take(const softknem_vm_cursor *cursor, struct iovec *out)
{
    size_t n = 0, offset = cursor->offset;

    for (size_t i = cursor->index; (i < cursor->nr) && (n < SOFTKNEM_VM_CHUNK); ++i) {
        if (cursor->iov[i].iov_len > offset) {
            out[n].iov_base = (char *)cursor->iov[i].iov_base + offset;
            out[n].iov_len  = cursor->iov[i].iov_len - offset;
            ++n;
        }
        offset = 0;
    }
    return n;
}

static void softknem_vm_cursor_advance(softknem_vm_cursor *cursor, size_t bytes)
{
    while ((cursor->index < cursor->nr) &&
           (bytes >= cursor->iov[cursor->index].iov_len - cursor->offset)) {
        bytes -= cursor->iov[cursor->index].iov_len - cursor->offset;
        ++cursor->index;
        cursor->offset = 0;
    }
    cursor->offset += bytes;
}

int softknem_vm_copy(pid_t pid, bool write, const struct iovec *local, size_t local_nr,
                     const struct iovec *remote, size_t remote_nr)
{
    softknem_vm_cursor lc = {local, local_nr, 0, 0};
    softknem_vm_cursor rc = {remote, remote_nr, 0, 0};
    struct iovec lv[SOFTKNEM_VM_CHUNK], rv[SOFTKNEM_VM_CHUNK];
    size_t ln, rn;
    ssize_t done;

    for (;;) {
        ln = softknem_vm_cursor_take(&lc, lv);
        rn = softknem_vm_cursor_take(&rc, rv);
        if ((ln == 0) || (rn == 0)) {
            /* Both lists cover the same number of bytes. */
            return 0;
        }
        done = write ? process_vm_writev(pid, lv, ln, rv, rn, 0) :
                       process_vm_readv(pid, lv, ln, rv, rn, 0);
        if (done < 0) {
            return errno;
        }
        if (done == 0) {
            return EFAULT;
        }
        softknem_vm_cursor_advance(&lc, (size_t)done);
        softknem_vm_cursor_advance(&rc, (size_t)done);
    }
}
