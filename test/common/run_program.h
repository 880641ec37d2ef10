/* Runs a program to its end with its outputs captured: the run has a
 * deadline, after which the program is killed and reaped. */
#ifndef TEST_COMMON_RUN_PROGRAM_H_
#define TEST_COMMON_RUN_PROGRAM_H_

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

struct program_result {
    int         exit_code;   /* -1: killed at the deadline or ended by a signal */
    std::string out, err;
};

/* The test's environment with env applied (an empty value removes one). */
inline std::vector<std::string>
program_environment(const std::vector<std::pair<std::string, std::string>> &env)
{
    std::vector<std::string> vars;

    for (char **v = environ; *v != nullptr; ++v) {
        std::string var = *v;
        bool replaced   = false;
        for (const auto &e : env) {
            replaced |= (var.compare(0, e.first.size() + 1, e.first + "=") == 0);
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

inline program_result
run_program(const std::vector<std::string> &argv,
            const std::vector<std::pair<std::string, std::string>> &env, int seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::string> vars = program_environment(env);
    std::vector<char *> args, envp;
    program_result result = {-1, "", ""};
    int out[2], err[2], status = 0;

    /* built before the fork: the child of a threaded test only execs */
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string &v : vars) {
        envp.push_back(const_cast<char *>(v.c_str()));
    }
    envp.push_back(nullptr);

    if ((pipe2(out, O_CLOEXEC) < 0) || (pipe2(err, O_CLOEXEC) < 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);

    struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *text[2] = {&result.out, &result.err};
    while ((pfd[0].fd >= 0) || (pfd[1].fd >= 0)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int ret = poll(pfd, 2, (left.count() > 0) ? static_cast<int>(left.count()) : 0);
        if ((ret < 0) && (errno == EINTR)) {
            continue;
        }
        if (ret <= 0) {
            ADD_FAILURE() << argv[0] << " did not end in time; killed";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            char buf[4096];
            if (pfd[i].revents == 0) {
                continue;
            }
            ssize_t n = read(pfd[i].fd, buf, sizeof(buf));
            if (n > 0) {
                text[i]->append(buf, static_cast<size_t>(n));
            } else if ((n == 0) || (errno != EINTR)) {
                close(pfd[i].fd);
                pfd[i].fd = -1;
            }
        }
    }
    for (const struct pollfd &p : pfd) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    /* the outputs have ended; the exit follows, within what is left */
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd exit_pfd = {pidfd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((pidfd < 0) ||
        (poll(&exit_pfd, 1, (left.count() > 0) ? static_cast<int>(left.count()) : 0) != 1)) {
        ADD_FAILURE() << argv[0] << " did not exit in time; killed";
        kill(pid, SIGKILL);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

#endif
