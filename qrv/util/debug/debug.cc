/*
 * Error signals, the debug signal and the configured error handling: call
 * stack, freeze, or a debugger started on the process.
 *
 * Everything here may run inside a signal handler of a threaded process:
 * the freeze and the debugger start use only calls that are safe there
 * (sigaction, open, write, read, pause, _Fork, execv, waitpid), and every
 * text they need is prepared before the process forks.
 */
#include "qrv/util/debug/debug.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/sys.h"
#include "qrv/util/time/time.h"

/* Room for the words of GDB_COMMAND: 5 more entries are the library's
 * ("-p", the process id, "-x", the command file, and the terminating null). */
#define QRV_DEBUG_GDB_MAX_WORDS 33
#define QRV_DEBUG_GDB_MAX_ARGS  (QRV_DEBUG_GDB_MAX_WORDS + 5)
#define QRV_DEBUG_TEXT_MAX      4096
/* The error handler resolves call stacks on this stack (libbfd reads debug
 * information there): mapped lazily, so only what is used costs memory. */
#define QRV_DEBUG_ALTSTACK_SIZE (4ul << 20)

/*
 * Frozen threads wait while this is not 0: a debugger releases them by
 * setting it to 0 (and sending any signal to end their pause).
 */
extern "C" {
volatile int qrv_debug_freeze_flag = 1;
}

namespace {

struct qrv_debug_signal_slot {
    struct sigaction saved;       /* the action before the library's */
    bool             installed;
};

qrv_debug_signal_slot qrv_debug_signals[_NSIG];

/* The thread that drives a freeze; SIGUSR1 stops every other one. */
std::atomic<pid_t> qrv_debug_stop_exclude_thread{-1};
/* Taken by the one thread that drives a freeze and its prompt. */
std::atomic<int> qrv_debug_freeze_lock{0};

/* Texts the debugger start needs, made at init rather than in a handler. */
char qrv_debug_user[64];

struct {
    void    *base;   /* the mapping: a guard page, then the stack */
    stack_t saved;   /* the thread's stack before ours */
    bool    active;
} qrv_debug_altstack;

void qrv_error_signal_handler(int signo);
void qrv_debug_signal_handler(int signo);

bool qrv_debug_is_own_handler(const struct sigaction *action)
{
    return !(action->sa_flags & SA_SIGINFO) &&
           ((action->sa_handler == qrv_error_signal_handler) ||
            (action->sa_handler == qrv_debug_signal_handler));
}

void qrv_debug_install(int signo, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    struct sigaction *saved;

    if ((signo <= 0) || (signo >= _NSIG)) {
        qrv_warn("cannot handle signal %d", signo);
        return;
    }

    /* A signal in both lists keeps the action from before the library */
    saved = qrv_debug_signals[signo].installed ? nullptr : &qrv_debug_signals[signo].saved;
    action.sa_handler = handler;
    action.sa_flags   = flags;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, saved) != 0) {
        qrv_warn("failed to install handler for signal %d: %m", signo);
        return;
    }
    qrv_debug_signals[signo].installed = true;
}

/* Only what the library installed, and only while it is still in place:
 * an application that set its own handler since keeps it. */
void qrv_debug_restore_signals()
{
    struct sigaction current;

    for (int signo = 1; signo < _NSIG; ++signo) {
        if (!qrv_debug_signals[signo].installed) {
            continue;
        }
        qrv_debug_signals[signo].installed = false;
        if ((sigaction(signo, nullptr, &current) == 0) && qrv_debug_is_own_handler(&current)) {
            sigaction(signo, &qrv_debug_signals[signo].saved, nullptr);
        }
    }
}

/*
 * A stack overflow leaves no stack for the handler: it runs on an alternate
 * one. The loading thread gets ours unless it has one at least as large.
 */
void qrv_debug_altstack_init()
{
    size_t page = qrv_get_page_size();
    stack_t current, stack;
    void *base;

    if ((sigaltstack(nullptr, &current) != 0) ||
        (!(current.ss_flags & SS_DISABLE) && (current.ss_size >= QRV_DEBUG_ALTSTACK_SIZE))) {
        return;
    }

    base = mmap(nullptr, QRV_DEBUG_ALTSTACK_SIZE + page, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        qrv_warn("failed to allocate the error signal stack: %m");
        return;
    }
    /* An overflow of this stack faults on the guard instead of corrupting */
    mprotect(base, page, PROT_NONE);

    stack.ss_sp    = static_cast<char *>(base) + page;
    stack.ss_size  = QRV_DEBUG_ALTSTACK_SIZE;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        qrv_warn("failed to set the error signal stack: %m");
        munmap(base, QRV_DEBUG_ALTSTACK_SIZE + page);
        return;
    }
    qrv_debug_altstack.base   = base;
    qrv_debug_altstack.saved  = current;
    qrv_debug_altstack.active = true;
}

/* Not while running on it (the error handler), and not from another thread,
 * whose alternate stack is its own. */
void qrv_debug_altstack_cleanup()
{
    size_t page = qrv_get_page_size();
    stack_t current;

    if (!qrv_debug_altstack.active || (sigaltstack(nullptr, &current) != 0) ||
        (current.ss_flags & SS_ONSTACK) ||
        (current.ss_sp != static_cast<char *>(qrv_debug_altstack.base) + page)) {
        return;
    }
    if (sigaltstack(&qrv_debug_altstack.saved, nullptr) != 0) {
        return;
    }
    munmap(qrv_debug_altstack.base, QRV_DEBUG_ALTSTACK_SIZE + page);
    qrv_debug_altstack.active = false;
}

/* The login name names the debugger's command file; without one, the uid. */
void qrv_debug_prepare_user()
{
    const char *user = qrv_get_user_name();

    if ((user[0] != '\0') && (strchr(user, '/') == nullptr)) {
        snprintf(qrv_debug_user, sizeof(qrv_debug_user), "%s", user);
    } else {
        snprintf(qrv_debug_user, sizeof(qrv_debug_user), "%u", (unsigned)getuid());
    }
}

/* Freeze */

void qrv_debug_freeze_loop()
{
    while (qrv_debug_freeze_flag) {
        pause();
    }
}

void qrv_debug_stop_handler(int signo)
{
    if (qrv_get_tid() != qrv_debug_stop_exclude_thread.load(std::memory_order_acquire)) {
        qrv_debug_freeze_loop();
    }
}

/* Stops this process's other threads, and nothing outside it: a signal to
 * the process group would reach the launcher, the shell or a test runner. */
void qrv_debug_stop_other_threads()
{
    pid_t self = qrv_get_tid(), pid = getpid(), tid;
    struct sigaction action = {};
    char buf[4096];
    long nread, pos;
    const char *name;
    int fd;

    qrv_debug_stop_exclude_thread.store(self, std::memory_order_release);
    action.sa_handler = qrv_debug_stop_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    /* getdents64 rather than opendir: no allocation inside a handler */
    fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    while ((nread = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
        for (pos = 0; pos < nread;) {
            const struct {
                uint64_t       d_ino;
                int64_t        d_off;
                unsigned short d_reclen;
                unsigned char  d_type;
                char           d_name[];
            } *entry = reinterpret_cast<decltype(entry)>(buf + pos);

            tid = 0;
            for (name = entry->d_name; (*name >= '0') && (*name <= '9'); ++name) {
                tid = tid * 10 + (*name - '0');
            }
            if ((*name == '\0') && (tid > 0) && (tid != self)) {
                syscall(SYS_tgkill, pid, tid, SIGUSR1);
            }
            pos += entry->d_reclen;
        }
    }
    close(fd);
}

qrv_error_t qrv_debugger_attach();

void qrv_error_freeze()
{
    char answer;

    qrv_debug_stop_other_threads();

    if (qrv_debug_freeze_lock.exchange(1, std::memory_order_acq_rel) != 0) {
        /* another thread drives the freeze */
        qrv_debug_freeze_loop();
        return;
    }

    if ((qrv_global_opts.gdb_command[0] != '\0') && isatty(STDIN_FILENO) &&
        isatty(STDOUT_FILENO)) {
        qrv_log_fatal_error("Process frozen, press Enter to attach a debugger...");
        if ((read(STDIN_FILENO, &answer, 1) == 1) && (answer == '\n')) {
            qrv_debugger_attach();
        } else {
            qrv_debug_freeze_loop();
        }
    } else {
        qrv_log_fatal_error("Process frozen...");
        qrv_debug_freeze_loop();
    }

    qrv_debug_freeze_lock.store(0, std::memory_order_release);
}

/* Debugger */

/* The debugger's argument list and the texts its child needs, built before
 * the fork: the child of a threaded process may only make safe calls. */
struct qrv_debugger_args {
    char words[QRV_DEBUG_TEXT_MAX];
    char *argv[QRV_DEBUG_GDB_MAX_ARGS];
    int  argc;
    char pid_text[24];
    char path[QRV_DEBUG_TEXT_MAX];        /* argv[0] found through PATH */
    char command_file[QRV_DEBUG_TEXT_MAX];
    int  command_file_made;
};

qrv_debugger_args qrv_debugger;

bool qrv_debugger_split_command(qrv_debugger_args *args)
{
    char *p;

    if (strlen(qrv_global_opts.gdb_command) >= sizeof(args->words)) {
        qrv_log_fatal_error("GDB_COMMAND is too long");
        return false;
    }
    strcpy(args->words, qrv_global_opts.gdb_command);

    args->argc = 0;
    for (p = args->words; *p != '\0';) {
        if ((*p == ' ') || (*p == '\t')) {
            *p++ = '\0';
            continue;
        }
        if (args->argc == QRV_DEBUG_GDB_MAX_WORDS) {
            qrv_log_fatal_error("GDB_COMMAND has more than %d words", QRV_DEBUG_GDB_MAX_WORDS);
            return false;
        }
        args->argv[args->argc++] = p;
        p += strcspn(p, " \t");
    }
    if (args->argc == 0) {
        qrv_log_fatal_error("GDB_COMMAND is empty");
        return false;
    }
    return true;
}

/* execvp may allocate: the search through PATH happens before the fork. */
void qrv_debugger_find_program(qrv_debugger_args *args)
{
    const char *command = args->argv[0];
    const char *dir, *end, *path_env;
    int length;

    snprintf(args->path, sizeof(args->path), "%s", command);
    if (strchr(command, '/') != nullptr) {
        return;
    }

    path_env = getenv("PATH");
    if (path_env == nullptr) {
        path_env = "/bin:/usr/bin";
    }
    for (dir = path_env; *dir != '\0'; dir = (*end == ':') ? end + 1 : end) {
        end    = strchrnul(dir, ':');
        length = snprintf(args->path, sizeof(args->path), "%.*s/%s", (int)(end - dir), dir,
                          command);
        if ((length > 0) && ((size_t)length < sizeof(args->path)) &&
            (access(args->path, X_OK) == 0)) {
            return;
        }
    }
    snprintf(args->path, sizeof(args->path), "%s", command);
}

bool qrv_debugger_write_all(int fd, const char *text)
{
    size_t length = strlen(text);
    ssize_t ret;

    while (length > 0) {
        ret = write(fd, text, length);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text   += ret;
        length -= ret;
    }
    return true;
}

/* A new file of mode 0600 that nobody prepared: O_EXCL refuses an existing
 * name and a symbolic link alike. A taken name gives way to a unique one. */
int qrv_debugger_create_command_file(qrv_debugger_args *args)
{
    int fd, i;

    snprintf(args->command_file, sizeof(args->command_file), "/tmp/.gdbcommands.%s",
             qrv_debug_user);
    for (i = 0;; ++i) {
        fd = open(args->command_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
        if ((fd >= 0) || (errno != EEXIST) || (i == 100)) {
            break;
        }
        snprintf(args->command_file, sizeof(args->command_file), "/tmp/.gdbcommands.%s.%d.%d",
                 qrv_debug_user, (int)getpid(), i);
    }
    if (fd < 0) {
        qrv_log_fatal_error("Unable to open '%s' for writing: %m", args->command_file);
    }
    return fd;
}

/* Under valgrind the debugger connects to valgrind's server instead. */
void qrv_debugger_prepare_command_file(qrv_debugger_args *args)
{
    char text[QRV_DEBUG_TEXT_MAX];
    bool written;
    int fd;

    args->command_file_made = 0;
    fd = qrv_debugger_create_command_file(args);
    if (fd < 0) {
        return;
    }
    args->command_file_made = 1;

    if (qrv_is_running_on_valgrind()) {
        snprintf(text, sizeof(text), "file %s\ntarget remote | vgdb\n%s", qrv_get_exe(), "bt\n");
    } else {
        snprintf(text, sizeof(text), "%s", "bt\n");
    }
    written = qrv_debugger_write_all(fd, text);
    if (!written) {
        qrv_log_fatal_error("Unable to write to command file: %m");
    }
    close(fd);

    if (written) {
        args->argv[args->argc++] = const_cast<char *>("-x");
        args->argv[args->argc++] = args->command_file;
    }
}

pid_t qrv_debugger_fork()
{
#if defined(__GLIBC__) && ((__GLIBC__ > 2) || (__GLIBC_MINOR__ >= 34))
    return _Fork();   /* no fork handlers: they take locks */
#else
    return (pid_t)syscall(SYS_fork);
#endif
}

[[noreturn]] void qrv_debugger_child(qrv_debugger_args *args, int sync_fd)
{
    const char *reason;
    sigset_t mask;
    char go;

    /* Wait until the parent allows this process to trace it */
    while ((read(sync_fd, &go, 1) < 0) && (errno == EINTR)) {
    }
    sigemptyset(&mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execv(args->path, args->argv);

    reason = strerrordesc_np(errno);
    qrv_debugger_write_all(STDERR_FILENO, "Failed to execute ");
    qrv_debugger_write_all(STDERR_FILENO, args->path);
    qrv_debugger_write_all(STDERR_FILENO, ": ");
    qrv_debugger_write_all(STDERR_FILENO, (reason != nullptr) ? reason : "unknown error");
    qrv_debugger_write_all(STDERR_FILENO, "\n");
    _exit(255);
}

qrv_error_t qrv_debugger_attach()
{
    qrv_debugger_args *args = &qrv_debugger;
    int sync_fds[2];
    int status;
    pid_t pid;

    if (!qrv_debugger_split_command(args)) {
        return QRV_ERR_INVALID_PARAM;
    }
    if (!qrv_is_running_on_valgrind()) {
        snprintf(args->pid_text, sizeof(args->pid_text), "%d", (int)getpid());
        args->argv[args->argc++] = const_cast<char *>("-p");
        args->argv[args->argc++] = args->pid_text;
    }
    qrv_debugger_prepare_command_file(args);
    args->argv[args->argc] = nullptr;
    qrv_debugger_find_program(args);

    if (pipe2(sync_fds, O_CLOEXEC) != 0) {
        qrv_log_fatal_error("pipe() failed: %m");
        goto err_unlink;
    }

    pid = qrv_debugger_fork();
    if (pid < 0) {
        qrv_log_fatal_error("fork returned %d: %m", (int)pid);
        close(sync_fds[0]);
        close(sync_fds[1]);
        goto err_unlink;
    }
    if (pid == 0) {
        close(sync_fds[1]);
        qrv_debugger_child(args, sync_fds[0]);
    }

    /* Where tracing is restricted to ancestors, the debugger needs leave */
    prctl(PR_SET_PTRACER, (unsigned long)pid, 0, 0, 0);
    close(sync_fds[0]);
    qrv_debugger_write_all(sync_fds[1], "g");
    close(sync_fds[1]);

    while ((waitpid(pid, &status, 0) < 0) && (errno == EINTR)) {
    }
    if (args->command_file_made) {
        unlink(args->command_file);
    }
    return QRV_OK;

err_unlink:
    if (args->command_file_made) {
        unlink(args->command_file);
    }
    return QRV_ERR_IO_ERROR;
}

/* Handlers */

void qrv_error_signal_handler(int signo)
{
    const char *text = sigdescr_np(signo);

    /* A second fault during the handling takes the previous action */
    qrv_debug_cleanup();
    qrv_log_flush();
    qrv_log_fatal_error("Caught signal %d (%s)", signo, (text != nullptr) ? text : "Unknown");
    if ((signo != SIGINT) && (signo != SIGTERM)) {
        qrv_handle_error("Caught signal");
    }
    /* Taken by the restored action once this handler returns */
    raise(signo);
}

void qrv_debug_signal_handler(int signo)
{
    qrv_log_flush();
    qrv_log_fatal_error("Got debug signal, raising log level");
    std::atomic_ref<qrv_log_level_t>(qrv_global_opts.log_level)
            .store(QRV_LOG_LEVEL_TRACE_DATA, std::memory_order_relaxed);
}

} // namespace

void qrv_debug_init(void) noexcept
{
    qrv_debug_backtrace_init();
    qrv_debug_prepare_user();

    if (qrv_global_opts.handle_errors != QRV_HANDLE_ERROR_NONE) {
        qrv_debug_altstack_init();
        for (unsigned i = 0; i < qrv_global_opts.error_signals.count; ++i) {
            qrv_debug_install(qrv_global_opts.error_signals.signals[i], qrv_error_signal_handler,
                              SA_ONSTACK);
        }
    }
    if (qrv_global_opts.debug_signo != 0) {
        qrv_debug_install((int)qrv_global_opts.debug_signo, qrv_debug_signal_handler,
                          SA_RESTART);
    }
}

void qrv_debug_cleanup(void) noexcept
{
    qrv_debug_restore_signals();
    qrv_debug_altstack_cleanup();
}

void qrv_handle_error(const char *message) noexcept
{
    switch (qrv_global_opts.handle_errors) {
    case QRV_HANDLE_ERROR_BACKTRACE:
        qrv_debug_print_backtrace(stderr, 2);
        break;
    case QRV_HANDLE_ERROR_FREEZE:
        qrv_error_freeze();
        break;
    case QRV_HANDLE_ERROR_DEBUG:
        if (qrv_debugger_attach() != QRV_OK) {
            qrv_error_freeze();
        }
        break;
    default:
        break;
    }
}

void __qrv_perf_stall_inner(void) noexcept
{
    for (size_t i = 0; i < qrv_global_opts.perf_stall_loops; ++i) {
        /* rdtsc has effects of its own: the compiler keeps every read */
        (void)qrv_get_time();
    }
}
