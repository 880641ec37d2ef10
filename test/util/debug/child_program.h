/*
 * Runs a program in a child process with extra environment variables and
 * collects its standard output and error. Every wait has a deadline; a
 * child still running when the object goes away is killed and reaped.
 */
#ifndef TEST_UTIL_DEBUG_CHILD_PROGRAM_H_
#define TEST_UTIL_DEBUG_CHILD_PROGRAM_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

class child_program {
public:
    child_program(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        int out[2], err[2];

        if ((pipe2(out, O_CLOEXEC) != 0) || (pipe2(err, O_CLOEXEC) != 0)) {
            return;
        }
        /* Everything the child needs is built here: after fork it only
         * makes system calls. */
        std::vector<char *> args, envp;
        for (const std::string &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        for (char **var = environ; *var != nullptr; ++var) {
            std::string name(*var, strcspn(*var, "="));
            bool replaced = false;
            for (const std::string &set : env) {
                replaced = replaced || (set.compare(0, name.size() + 1, name + "=") == 0);
            }
            if (!replaced) {
                envp.push_back(*var);
            }
        }
        for (const std::string &set : env) {
            envp.push_back(const_cast<char *>(set.c_str()));
        }
        envp.push_back(nullptr);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

        pid_t parent = getpid();
        m_pid        = fork();
        if (m_pid == 0) {
            /* A frozen program must not outlive a runner that was killed */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            dup2(devnull, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(devnull);
        close(out[1]);
        close(err[1]);
        m_fds[0] = out[0];
        m_fds[1] = err[0];
    }

    ~child_program()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    /* Reads output until done(stderr text) holds or both streams end;
     * false when the deadline passes first. */
    bool read_until(const std::function<bool(const std::string &)> &done, double timeout_sec)
    {
        double deadline = now() + timeout_sec;
        char buf[4096];

        while (!done(err) && ((m_fds[0] >= 0) || (m_fds[1] >= 0))) {
            struct pollfd pfds[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
            double left = deadline - now();
            if (left <= 0) {
                return false;
            }
            if (poll(pfds, 2, (int)(left * 1000) + 1) < 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (pfds[i].revents == 0) {
                    continue;
                }
                ssize_t n = read(m_fds[i], buf, sizeof(buf));
                if (n > 0) {
                    (i == 0 ? out : err).append(buf, n);
                } else {
                    close(m_fds[i]);
                    m_fds[i] = -1;
                }
            }
        }
        return true;
    }

    /* The wait status once the child has ended and its output is read;
     * -1 (and the child killed) when the deadline passes first. */
    int wait(double timeout_sec = 120)
    {
        double deadline = now() + timeout_sec;
        int status;

        if (!read_until([](const std::string &) { return false; }, timeout_sec)) {
            return -1;
        }
        while (now() < deadline) {
            pid_t ret = waitpid(m_pid, &status, WNOHANG);
            if (ret == m_pid) {
                m_pid = -1;
                return status;
            }
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        return -1;
    }

    pid_t pid() const { return m_pid; }

    std::string out, err;

private:
    static double now()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }

    pid_t m_pid   = -1;
    int m_fds[2]  = {-1, -1};
};

#endif
