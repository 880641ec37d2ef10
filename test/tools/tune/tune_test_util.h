/* Helpers of the tuning tests: a private directory for the pipes, and a
 * client whose every wait ends at a deadline. */
#ifndef TEST_TOOLS_TUNE_TUNE_TEST_UTIL_H_
#define TEST_TOOLS_TUNE_TUNE_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tools/tune/libtune.h"

/* Whether a named pipe is at the path. */
inline bool pipe_exists(const std::string &path)
{
    struct stat st;
    return (lstat(path.c_str(), &st) == 0) && S_ISFIFO(st.st_mode);
}

/* A directory of its own under /tmp, removed with what is left in it. */
class scoped_dir {
public:
    scoped_dir()
    {
        std::string tmpl = "/tmp/qrv_tune_test." + std::to_string(getpid()) + ".XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        }
    }
    ~scoped_dir()
    {
        if (path_.empty()) {
            return;
        }
        if (DIR *dir = opendir(path_.c_str())) {
            while (struct dirent *e = readdir(dir)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
                    unlink((path_ + "/" + e->d_name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

/* A descriptor that becomes readable once the deadline has passed. */
class deadline_fd {
public:
    explicit deadline_fd(int seconds)
    {
        struct itimerspec when = {};
        fd_                    = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        when.it_value.tv_sec   = seconds;
        timerfd_settime(fd_, 0, &when, nullptr);
    }
    ~deadline_fd() { close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

/* One client session; a call that meets the deadline fails the test. */
class tune_client {
public:
    tune_client(const std::string &path, const deadline_fd &deadline) : cancel_{deadline.fd(), -1}
    {
        status_ = qrv_tune_open_cmd(fds_, path.c_str(), nullptr);
    }
    ~tune_client()
    {
        if (status_ == QRV_OK) {
            qrv_tune_close_cmd(fds_);
        }
    }
    qrv_error_t status() const { return status_; }
    int cmd_fd() const { return fds_[0]; }

    void send_cmd(int32_t cmd) { EXPECT_EQ(QRV_OK, qrv_tune_write_cmd(fds_[0], cmd, &cancel_)); }
    void send_string(const char *text)
    {
        EXPECT_EQ(QRV_OK, qrv_tune_write_string(fds_[0], text, &cancel_));
    }
    void send_raw(const void *data, size_t length)
    {
        EXPECT_EQ(QRV_OK, qrv_tune_write_buf(fds_[0], data, length, &cancel_));
    }

    /* The answer string; "<null>" for the null string. */
    std::string answer()
    {
        char *text    = nullptr;
        qrv_error_t s = qrv_tune_read_string(fds_[1], &text, &cancel_);
        EXPECT_EQ(QRV_OK, s) << qrv_error_string(s);
        std::string result = (text == nullptr) ? "<null>" : text;
        free(text);
        return result;
    }

    std::string get(const char *name)
    {
        send_cmd(QRV_TUNE_CMD_GET_PARAM);
        send_string(name);
        return answer();
    }
    void set(const char *name, const char *value)
    {
        send_cmd(QRV_TUNE_CMD_SET_PARAM);
        send_string(name);
        send_string(value);
    }
    /* Returns once the service has done everything sent before. */
    void sync()
    {
        send_cmd(QRV_TUNE_CMD_SYNC);
        EXPECT_EQ("<null>", answer());
    }
    std::string enumerate()
    {
        send_cmd(QRV_TUNE_CMD_ENUM_CTXS);
        return answer();
    }

private:
    qrv_tune_cancel_t cancel_;
    qrv_error_t status_;
    int fds_[2] = {-1, -1};
};

#endif
