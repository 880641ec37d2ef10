/*
 * Runs a program as a child process and collects what it writes. The constructor builds the
 * argument and environment arrays, opens two pipes, forks and execs; the parent keeps only the
 * read ends in fds_. read_until polls both pipes into out and err, wait reads to the end and then
 * reaps within what is left of the deadline, and kill ends the child (with its group) and reaps
 * it. pid_ is -1 whenever there is no child left to reap, and a descriptor is -1 once closed, so
 * kill and close_outputs may run more than once.
 */
#include "common/run_program.h"
#include "common/now_sec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

extern char **environ;

namespace qrv_test {

namespace {

/* The test's environment with env applied. */
std::vector<std::string> ProgramEnvironment(const ProgramEnv &env)
{
    std::vector<std::string> vars;

    // A variable is dropped when its name plus "=" prefixes it: with env {{"A", ""}}, "A=1" goes
    // but "AB=2" stays, and since the value is empty nothing is added back, so A is removed.
    for (char **v = environ; *v != nullptr; ++v) {
        std::string var = *v;
        bool replaced   = false;
        for (const auto &e : env) {
            replaced = replaced || (var.compare(0, e.first.size() + 1, e.first + "=") == 0);
        }
        if (!replaced) {
            vars.push_back(var);
        }
    }
    for (const auto &e : env) {
        if (!e.second.empty()) {
            vars.push_back(e.first + "=" + e.second);
        }
    }
    return vars;
}

std::string CommandLine(const std::vector<std::string> &argv, const ProgramEnv &env)
{
    std::string line;

    // Every change is shown, an empty one as "NAME= ", before the arguments; comparing addresses
    // with the front keeps a leading space off the first argument.
    for (const auto &e : env) {
        line += e.first + "=" + e.second + " ";
    }
    for (const std::string &arg : argv) {
        line += ((&arg == &argv.front()) ? "" : " ") + arg;
    }
    return line;
}

} // namespace

std::string ProgramResult::report() const
{
    std::ostringstream os;

    os << "command: " << command << "\n"
       << ((exit_code >= 0) ? "exit code " + std::to_string(exit_code)
                            : std::string("killed at the deadline or by a signal"))
       << "\n--- standard output ---\n"
       << out << "\n--- standard error ---\n"
       << err << "\n--- end ---";
    return os.str();
}

ChildProgram::ChildProgram(const std::vector<std::string> &argv, const ProgramEnv &env, Group group)
    : group_(group), command_(CommandLine(argv, env))
{
    std::vector<std::string> vars = ProgramEnvironment(env);
    std::vector<char *> args, envp;
    int out[2], errs[2];

    /* Everything the child needs is built here: the child of a threaded
     * test only makes system calls after the fork. */
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string &var : vars) {
        envp.push_back(const_cast<char *>(var.c_str()));
    }
    envp.push_back(nullptr);
    // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    if (pipe2(errs, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        close(out[0]);
        close(out[1]);
        return;
    }
    int devnull  = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
        if (group_ == OwnGroup) {
            setpgid(0, 0);
        }
        /* A frozen program must not outlive a runner that was killed. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, no death signal would ever come, so the child
        // leaves at once.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(devnull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(errs[1], STDERR_FILENO);
        // execve does not search PATH, so argv[0] must be a path; a failed exec exits with 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
    } else if (group_ == OwnGroup) {
        /* Also here, so that a kill of the group right after the fork
         * cannot miss the child. */
        setpgid(pid_, pid_);
    }
    if (devnull >= 0) {
        close(devnull);
    }
    // Without closing the parent's write ends, the reads would never see end of file.
    close(out[1]);
    close(errs[1]);
    fds_[0] = out[0];
    fds_[1] = errs[0];
}

ChildProgram::~ChildProgram()
{
    kill();
    close_outputs();
}

void ChildProgram::kill()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill((group_ == OwnGroup) ? -pid_ : pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaping is retried only on EINTR; pid_ then goes to -1, so later calls do nothing.
    while ((waitpid(pid_, nullptr, 0) < 0) && (errno == EINTR)) {
    }
    pid_ = -1;
}

void ChildProgram::close_outputs()
{
    for (int &fd : fds_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

bool ChildProgram::read_until(const std::function<bool(const std::string &)> &done,
                              double timeout_sec)
{
    const double deadline = NowSec() + timeout_sec;
    std::string *text[2]  = {&out, &err};
    char buf[4096];

    // done sees only standard error; when both streams end first, the result is true whether or
    // not done held.
    while (!done(err) && ((fds_[0] >= 0) || (fds_[1] >= 0))) {
        // A closed stream has descriptor -1, which poll skips.
        struct pollfd pfds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        double left           = deadline - NowSec();
        if (left <= 0) {
            return false;
        }
        // The extra millisecond keeps a sub-millisecond remainder from becoming a zero timeout; a
        // poll error just goes round again, where the deadline check ends the loop.
        if (poll(pfds, 2, (int)(left * 1000) + 1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds_[i], buf, sizeof(buf));
            if (n > 0) {
                text[i]->append(buf, (size_t)n);
            } else if ((n == 0) || (errno != EINTR)) {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }
    return true;
}

int ChildProgram::wait(double timeout_sec)
{
    const double deadline = NowSec() + timeout_sec;
    int status;

    if (pid_ <= 0) {
        return -1;
    }
    // done never holds, so this returns only when both streams end or the deadline passes.
    if (!read_until([](const std::string &) { return false; }, timeout_sec)) {
        kill();
        return -1;
    }
    /* The outputs have ended; the exit follows, within what is left. */
    while (NowSec() < deadline) {
        pid_t ret = waitpid(pid_, &status, WNOHANG);
        if (ret == pid_) {
            pid_ = -1;
            return status;
        }
        // Any other waitpid error gives -1 without a kill.
        if ((ret < 0) && (errno != EINTR)) {
            pid_ = -1;
            return -1;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill();
    return -1;
}

ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramEnv &env,
                         double timeout_sec)
{
    ChildProgram child(argv, env);
    ProgramResult result;

    int status       = child.wait(timeout_sec);
    result.command   = child.command();
    result.out       = std::move(child.out);
    result.err       = std::move(child.err);
    // A child ended by a signal also gets -1, but only a status of -1 adds a failure.
    result.exit_code = ((status != -1) && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (status == -1) {
        ADD_FAILURE() << "did not end within " << timeout_sec << " s; killed\n" << result.report();
    }
    return result;
}

} // namespace qrv_test
