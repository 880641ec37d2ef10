/* A program run as a child of the test, its standard streams on pipes. Every
 * wait ends at the child's deadline; a child still running when the test is
 * done is killed and reaped. */
#ifndef TEST_TOOLS_TUNE_CHILD_PROGRAM_H_
#define TEST_TOOLS_TUNE_CHILD_PROGRAM_H_

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

class child_program {
public:
    using env_list = std::vector<std::pair<std::string, std::string>>;

    /* env: variables to set, those with an empty value removed. */
    child_program(const std::vector<std::string> &argv, const env_list &env, int seconds = 60)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds))
    {
        std::vector<std::string> vars = environment(env);
        std::vector<char *> args, envp;
        int in[2], out[2], err[2];

        /* built before the fork: the child of a threaded test only execs */
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        for (const std::string &v : vars) {
            envp.push_back(const_cast<char *>(v.c_str()));
        }
        envp.push_back(nullptr);

        if ((pipe2(in, O_CLOEXEC) < 0) || (pipe2(out, O_CLOEXEC) < 0) ||
            (pipe2(err, O_CLOEXEC) < 0)) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_fd_  = in[1];
        out_fd_ = out[0];
        err_fd_ = err[0];
        EXPECT_GT(pid_, 0);
    }

    ~child_program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_fd_, out_fd_, err_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    pid_t pid() const { return pid_; }

    void write_stdin(const std::string &text)
    {
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(in_fd_, text.data(), text.size()));
    }

    /* The next line of standard output that begins with prefix, without its
     * newline; false when output ends or the deadline passes first. */
    bool read_line(const std::string &prefix, std::string *line)
    {
        for (;;) {
            size_t end;
            while ((end = out_.find('\n', consumed_)) != std::string::npos) {
                std::string next = out_.substr(consumed_, end - consumed_);
                consumed_        = end + 1;
                if (next.compare(0, prefix.size(), prefix) == 0) {
                    *line = next;
                    return true;
                }
            }
            if (!pump(false)) {
                return false;
            }
        }
    }

    /* Ends standard input, reads both outputs to their ends and reaps the
     * child: its exit status, or -1 when it did not exit normally in time. */
    int wait_exit()
    {
        int status;

        if (in_fd_ >= 0) {
            close(in_fd_);
            in_fd_ = -1;
        }
        while (pump(true)) {
        }
        if (!reap(&status)) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    /* The test's environment with env applied. */
    static std::vector<std::string> environment(const env_list &env)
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

    int remaining_ms() const
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        return (left.count() > 0) ? static_cast<int>(left.count()) : 0;
    }

    /* Reads what the child wrote: false once the wanted streams have ended
     * (standard output, and standard error too when both) or the time is up. */
    bool pump(bool both)
    {
        struct pollfd pfd[2] = {{out_fd_, POLLIN, 0}, {both ? err_fd_ : -1, POLLIN, 0}};
        char buf[4096];

        if ((out_fd_ < 0) && (!both || (err_fd_ < 0))) {
            return false;
        }
        int ret = poll(pfd, 2, remaining_ms());
        if (ret <= 0) {
            if ((ret < 0) && (errno == EINTR)) {
                return true;
            }
            ADD_FAILURE() << "child " << pid_ << " missed its deadline";
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfd[i].revents == 0) {
                continue;
            }
            int *fd           = (i == 0) ? &out_fd_ : &err_fd_;
            std::string *text = (i == 0) ? &out_ : &err_;
            ssize_t n         = read(*fd, buf, sizeof(buf));
            if (n > 0) {
                text->append(buf, static_cast<size_t>(n));
            } else if ((n == 0) || (errno != EINTR)) {
                close(*fd);
                *fd = -1;
            }
        }
        return true;
    }

    bool reap(int *status)
    {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        struct pollfd pfd = {pidfd, POLLIN, 0};
        bool exited = (pidfd >= 0) && (poll(&pfd, 1, remaining_ms()) == 1);

        if (pidfd >= 0) {
            close(pidfd);
        }
        if (!exited) {
            ADD_FAILURE() << "child " << pid_ << " did not exit in time";
            return false;
        }
        waitpid(pid_, status, 0);
        pid_ = -1;
        return true;
    }

    std::chrono::steady_clock::time_point deadline_;
    pid_t       pid_    = -1;
    int         in_fd_  = -1;
    int         out_fd_ = -1;
    int         err_fd_ = -1;
    std::string out_, err_;
    size_t      consumed_ = 0;
};

#endif
