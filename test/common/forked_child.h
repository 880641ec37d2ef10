#ifndef QRV_TEST_COMMON_FORKED_CHILD_H_
#define QRV_TEST_COMMON_FORKED_CHILD_H_

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

/*
 * A forked child that runs `body` and exits with what it returns (through
 * _exit: the parent's exit handlers and leak checks are not the child's).
 * Every wait has a deadline; a child that has not ended by then, or that is
 * still running when the object goes, is killed and reaped.
 */
class forked_child {
public:
    explicit forked_child(const std::function<int()> &body)
    {
        m_pid = fork();
        if (m_pid == 0) {
            _exit(body());
        }
    }

    ~forked_child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    forked_child(const forked_child &)            = delete;
    forked_child &operator=(const forked_child &) = delete;

    bool started() const { return m_pid > 0; }

    /* The child's wait status; -1 when it has not ended within `seconds`
     * (it is killed and reaped then) or was never started. */
    int wait(double seconds = 60.0)
    {
        struct timespec pause = {0, 1000 * 1000};
        struct timespec start, now;
        int status;

        clock_gettime(CLOCK_MONOTONIC, &start);
        while (m_pid > 0) {
            pid_t ret = waitpid(m_pid, &status, WNOHANG);
            if (ret == m_pid) {
                m_pid = -1;
                return status;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((ret < 0) || ((double)(now.tv_sec - start.tv_sec) +
                              (double)(now.tv_nsec - start.tv_nsec) * 1e-9 > seconds)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
                break;
            }
            nanosleep(&pause, nullptr);
        }
        return -1;
    }

    /* Whether it exited normally with `code` within `seconds`. */
    bool exited_with(int code, double seconds = 60.0)
    {
        int status = wait(seconds);
        return (status != -1) && WIFEXITED(status) && (WEXITSTATUS(status) == code);
    }

private:
    pid_t m_pid;
};

#endif
