/* Processes and their memory: liveness by pid and start time, and copies
 * through process_vm_readv/process_vm_writev. */
#include "softknem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Owners whose liveness a process answers from a process descriptor. */
#define SOFTKNEM_OWNER_CACHE 64

/* How long an owner's descriptor, once found quiet, answers for it without
 * another poll. A pid comes back only after the whole pid space has been
 * handed out again, which takes far longer; an owner that exits within the
 * period is found by the copy, which fails against it (see
 * softknem_owner_alive_now). */
#define SOFTKNEM_ALIVE_FRESH_NS 1000000ULL

/* Segments handed to one process_vm_* call; longer lists take several. */
#define SOFTKNEM_VM_CHUNK 64

struct softknem_proc_stat {
    char state;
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

/* The pid of this process without a system call per command (the C
 * library no longer caches it); a forked child learns its own. */
static std::atomic<pid_t> softknem_pid_cached{0};

pid_t softknem_getpid(void)
{
    pid_t pid = softknem_pid_cached.load(std::memory_order_relaxed);

    if (pid == 0) {
        pid = getpid();
        softknem_pid_cached.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool softknem_self(softknem_owner *owner)
{
    /* Cached per pid: a forked child computes its own. */
    static std::atomic<pid_t> cached_pid{0};
    static std::atomic<uint64_t> cached_start{0};
    pid_t pid = softknem_getpid();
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

/* The answer from /proc alone: three system calls and a path walk. */
static bool softknem_owner_alive_by_stat(const softknem_owner *owner)
{
    softknem_proc_stat stat;

    if (!softknem_proc_stat_read(owner->pid, &stat)) {
        return false;
    }
    return (stat.start_time == owner->start_time) && (stat.state != 'Z') && (stat.state != 'X') &&
           (stat.state != 'x');
}

/*
 * Every copy asks whether its region's owner still runs, and reading
 * /proc/<pid>/stat each time cost more than a 64 KiB copy. The first question
 * about an owner reads /proc once, with a process descriptor opened before
 * the read, so that the descriptor is known to name that very process; later
 * questions poll the descriptor, which turns readable when the process exits
 * (a zombie included) and never names a process that reused the pid.
 */
struct softknem_owner_entry {
    softknem_owner owner; /* pid 0: free */
    int pidfd;
    uint64_t polled_ns; /* when the descriptor last said "running" */
    dev_t st_dev;       /* what the descriptor was, so that one closed */
    ino_t st_ino;       /* behind our back is never closed by us */
};

static struct {
    pthread_mutex_t lock;
    softknem_owner_entry entries[SOFTKNEM_OWNER_CACHE];
    unsigned next_evict;
} softknem_owner_cache = {PTHREAD_MUTEX_INITIALIZER, {}, 0};

/* Under the cache lock. */
static void softknem_owner_entry_drop(softknem_owner_entry *entry)
{
    struct stat st;

    if ((fstat(entry->pidfd, &st) == 0) && (st.st_dev == entry->st_dev) &&
        (st.st_ino == entry->st_ino)) {
        close(entry->pidfd);
    }
    /* The pid first: see softknem_proc_atfork_child. */
    std::atomic_ref<int32_t>(entry->owner.pid).store(0, std::memory_order_release);
    memset(&entry->owner, 0, sizeof(entry->owner));
    entry->pidfd = -1;
}

static uint64_t softknem_now_ns(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* Under the cache lock: 1 alive, 0 exited, -1 not known here. A system call
 * costs about as much as a 64 KiB copy: a recent answer stands, unless the
 * caller insists (fresh). */
static int softknem_owner_cached_alive(const softknem_owner *owner, bool fresh)
{
    for (softknem_owner_entry &entry : softknem_owner_cache.entries) {
        if ((entry.owner.pid != owner->pid) || (entry.owner.start_time != owner->start_time)) {
            continue;
        }
        uint64_t now = softknem_now_ns();
        if (!fresh && (now - entry.polled_ns < SOFTKNEM_ALIVE_FRESH_NS)) {
            return 1;
        }
        struct pollfd pfd = {entry.pidfd, POLLIN, 0};
        if (poll(&pfd, 1, 0) == 0) {
            entry.polled_ns = now;
            return 1;
        }
        /* Exited, or the descriptor is no longer ours: ask /proc. */
        softknem_owner_entry_drop(&entry);
        return -1;
    }
    return -1;
}

/* Under the cache lock: keeps pidfd for owner, or closes it. */
static void softknem_owner_cache_insert(const softknem_owner *owner, int pidfd)
{
    softknem_owner_entry *slot = nullptr;
    struct stat st;

    if (fstat(pidfd, &st) != 0) {
        close(pidfd);
        return;
    }
    for (softknem_owner_entry &entry : softknem_owner_cache.entries) {
        if (entry.owner.pid == 0) {
            slot = &entry;
            break;
        }
    }
    if (slot == nullptr) {
        slot =
            &softknem_owner_cache.entries[softknem_owner_cache.next_evict++ % SOFTKNEM_OWNER_CACHE];
        softknem_owner_entry_drop(slot);
    }
    slot->owner.start_time = owner->start_time;
    slot->pidfd            = pidfd;
    slot->polled_ns        = softknem_now_ns();
    slot->st_dev           = st.st_dev;
    slot->st_ino           = st.st_ino;
    /* The pid last: see softknem_proc_atfork_child. */
    std::atomic_ref<int32_t>(slot->owner.pid).store(owner->pid, std::memory_order_release);
}

static bool softknem_owner_alive_since(const softknem_owner *owner, bool fresh)
{
    int pidfd, cached;
    bool alive;

    if (owner->pid <= 0) {
        return false;
    }
    pthread_mutex_lock(&softknem_owner_cache.lock);
    cached = softknem_owner_cached_alive(owner, fresh);
    pthread_mutex_unlock(&softknem_owner_cache.lock);
    if (cached >= 0) {
        return cached == 1;
    }

    pidfd = (int)syscall(SYS_pidfd_open, owner->pid, 0);
    alive = softknem_owner_alive_by_stat(owner);
    if (pidfd < 0) {
        return alive; /* no process descriptors here: /proc every time */
    }
    if (!alive) {
        close(pidfd);
        return false;
    }
    pthread_mutex_lock(&softknem_owner_cache.lock);
    softknem_owner_cache_insert(owner, pidfd);
    pthread_mutex_unlock(&softknem_owner_cache.lock);
    return true;
}

bool softknem_owner_alive(const softknem_owner *owner)
{
    return softknem_owner_alive_since(owner, false);
}

bool softknem_owner_alive_now(const softknem_owner *owner)
{
    return softknem_owner_alive_since(owner, true);
}

/*
 * A fork while another thread changes the cache leaves the child's lock held
 * (it is made anew) and at most that one entry half written: an entry counts
 * only once its pid is set, which insertion does last and dropping first, so
 * the half-written one reads as free (its descriptor stays open, unused).
 * Taking the lock around fork instead would order it against the device and
 * registry locks that other fork handlers and the pruning take.
 */
static void softknem_proc_atfork_child(void)
{
    softknem_pid_cached.store(0, std::memory_order_relaxed);
    pthread_mutex_init(&softknem_owner_cache.lock, nullptr);
}

__attribute__((constructor)) static void softknem_proc_init(void)
{
    for (softknem_owner_entry &entry : softknem_owner_cache.entries) {
        entry.pidfd = -1;
    }
    pthread_atfork(nullptr, nullptr, softknem_proc_atfork_child);
}

/*
 * The kernel reads and writes an ioctl's argument for nothing and answers a
 * bad address with EFAULT. Asking the kernel to do the same for us
 * (process_vm_* on ourselves) is a system call each, three per copy, and a
 * system call costs about what a 64 KiB copy does. So the argument is copied
 * directly, with a handler of SIGSEGV and SIGBUS that turns a fault inside
 * that copy into EFAULT and hands every other fault to the handler that was
 * there before. Where the handler cannot be installed, the system calls
 * remain.
 */
static thread_local sigjmp_buf *softknem_fault_jump __attribute__((tls_model("initial-exec")));
static struct sigaction softknem_fault_saved[2]; /* SIGSEGV, SIGBUS */
static std::atomic<int> softknem_fault_guard{0}; /* 0 not yet, 1 installed, -1 failed */
static pthread_mutex_t softknem_fault_lock = PTHREAD_MUTEX_INITIALIZER;

static void softknem_fault_handler(int signo, siginfo_t *info, void *ucontext)
{
    sigjmp_buf *jump = softknem_fault_jump;
    const struct sigaction *saved;

    /* A fault of our copy, not a signal that a process sent meanwhile. */
    if ((jump != nullptr) && (info->si_code > 0)) {
        /* The jump keeps the mask the handler runs with: a runtime that
         * wraps our handler (ThreadSanitizer's) may block the signal for
         * it whatever our SA_NODEFER says, and a fault while it is blocked
         * kills the process. The fault path can afford the system call. */
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        softknem_fault_jump = nullptr;
        siglongjmp(*jump, 1);
    }
    saved = &softknem_fault_saved[(signo == SIGSEGV) ? 0 : 1];
    if (saved->sa_flags & SA_SIGINFO) {
        saved->sa_sigaction(signo, info, ucontext);
    } else if ((saved->sa_handler != SIG_DFL) && (saved->sa_handler != SIG_IGN)) {
        saved->sa_handler(signo);
    } else {
        /* The default action: a fault repeats when we return, a signal sent
         * by a process is raised again. */
        signal(signo, SIG_DFL);
        if (info->si_code <= 0) {
            raise(signo);
        }
    }
}

/* SA_NODEFER: the jump leaves the handler without restoring the mask, which
 * must not keep the signal blocked (a blocked fault kills the process); the
 * handler also unblocks it before the jump, for runtimes that block it
 * anyway. */
static bool softknem_fault_guard_ready(void)
{
    int state = softknem_fault_guard.load(std::memory_order_acquire);
    struct sigaction action;

    if (state != 0) {
        return state > 0;
    }
    pthread_mutex_lock(&softknem_fault_lock);
    state = softknem_fault_guard.load(std::memory_order_relaxed);
    if (state == 0) {
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = softknem_fault_handler;
        action.sa_flags     = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        state = -1;
        if (sigaction(SIGSEGV, &action, &softknem_fault_saved[0]) == 0) {
            if (sigaction(SIGBUS, &action, &softknem_fault_saved[1]) == 0) {
                state = 1;
            } else {
                sigaction(SIGSEGV, &softknem_fault_saved[0], nullptr);
            }
        }
        softknem_fault_guard.store(state, std::memory_order_release);
    }
    pthread_mutex_unlock(&softknem_fault_lock);
    return state > 0;
}

/* Byte by byte through volatile pointers: no call into a C library (or a
 * sanitizer's) copy that would fault, or check, outside the guard. */
__attribute__((noinline, no_sanitize("address", "thread"))) static void softknem_fault_copy(
    volatile char *dst, const volatile char *src, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        dst[i] = src[i];
    }
}

/* 0, or EFAULT when either side faulted (the destination may be written in
 * part, as the kernel's copy leaves it). */
static int softknem_guarded_copy(void *dst, const void *src, size_t length)
{
    sigjmp_buf jump;

    if (sigsetjmp(jump, 0) != 0) {
        return EFAULT;
    }
    softknem_fault_jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    softknem_fault_copy(static_cast<volatile char *>(dst), static_cast<const volatile char *>(src),
                        length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    softknem_fault_jump = nullptr;
    return 0;
}

int softknem_copy_from_user(void *dst, uint64_t src, size_t length)
{
    struct iovec local  = {dst, length};
    struct iovec remote = {(void *)(uintptr_t)src, length};

    if (length == 0) {
        return 0;
    }
    if (softknem_fault_guard_ready()) {
        return softknem_guarded_copy(dst, (const void *)(uintptr_t)src, length);
    }
    return (process_vm_readv(softknem_getpid(), &local, 1, &remote, 1, 0) == (ssize_t)length)
               ? 0
               : EFAULT;
}

int softknem_copy_to_user(uint64_t dst, const void *src, size_t length)
{
    struct iovec local  = {(void *)src, length};
    struct iovec remote = {(void *)(uintptr_t)dst, length};

    if (length == 0) {
        return 0;
    }
    if (softknem_fault_guard_ready()) {
        return softknem_guarded_copy((void *)(uintptr_t)dst, src, length);
    }
    return (process_vm_writev(softknem_getpid(), &local, 1, &remote, 1, 0) == (ssize_t)length)
               ? 0
               : EFAULT;
}

/* A position inside a segment list. */
struct softknem_vm_cursor {
    const struct iovec *iov;
    size_t nr;
    size_t index;
    size_t offset; /* inside iov[index] */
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
        done = write ? process_vm_writev(pid, lv, ln, rv, rn, 0)
                     : process_vm_readv(pid, lv, ln, rv, rn, 0);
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
