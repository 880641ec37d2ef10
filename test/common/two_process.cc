#include "common/two_process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/now_sec.h"
#include "common/wait_pace.h"

namespace qrv_test {

namespace {

/* In the peer: every failed assertion travels to the parent as it happens. */
class FailureForwarder : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed()) {
            return;
        }
        std::string text = std::string("[peer ") + std::to_string(getpid()) + "] " +
                           (result.file_name() ? result.file_name() : "?") + ":" +
                           std::to_string(result.line_number()) + ": " + result.message();
        forward(fit_link(text));
    }

    std::function<void(const std::string &)> forward;

private:
    /* A message of the link is read into 64 KiB: a longer failure (one
     * carrying a program's output) keeps its head and its tail, where the
     * message and the program's last words are, rather than arrive cut
     * anywhere or not at all. */
    static std::string fit_link(const std::string &text)
    {
        constexpr size_t kMax = 60000, kHead = 20000;
        static const char cut[] = "\n[... cut ...]\n";

        if (text.size() <= kMax) {
            return text;
        }
        return text.substr(0, kHead) + cut +
               text.substr(text.size() - (kMax - kHead - sizeof(cut)));
    }
};

unsigned fabric_serial;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

/*
 * A fabric name holds the pid of this process, so whatever exists under it
 * (the fabric, its rings "<name>.*", its "<name>.sysfs" tree) was left by an
 * earlier process of the same pid that did not end cleanly, possibly with
 * another layout of the adapter, which would refuse it. It goes first.
 */
void remove_leftover_fabric(const char *name)
{
    static const char dir_path[] = "/dev/shm";
    size_t length                = strlen(name);
    DIR *dir                     = opendir(dir_path);
    char path[sizeof(dir_path) + NAME_MAX + 1];

    if (dir == nullptr) {
        return;
    }
    while (struct dirent *e = readdir(dir)) {
        if ((strncmp(e->d_name, name, length) == 0) &&
            ((e->d_name[length] == '\0') || (e->d_name[length] == '.'))) {
            snprintf(path, sizeof(path), "%s/%s", dir_path, e->d_name);
            nftw(path, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
        }
    }
    closedir(dir);
}

} // namespace

bool PeerLink::send_kind(char kind, const void *data, size_t length)
{
    std::string message(1, kind);
    message.append(static_cast<const char *>(data), length);
    return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == (ssize_t)message.size();
}

bool PeerLink::send(const void *data, size_t length)
{
    bool ok = send_kind(kData, data, length);
    EXPECT_TRUE(ok) << "cannot send to the peer: " << strerror(errno);
    return ok;
}

void PeerLink::take_failure(const std::string &text)
{
    if (failures_ != nullptr) {
        failures_->push_back(text);
    }
}

bool PeerLink::recv(std::string *message)
{
    return recv(message, nullptr);
}

bool PeerLink::recv(std::string *message, const std::function<void()> &while_waiting)
{
    double end = NowSec() + deadline_sec;
    char buf[65536];
    ssize_t n;
    WaitPace pace;

    for (;;) {
        double left       = end - NowSec();
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (left <= 0) {
            ADD_FAILURE() << "no message from the peer within " << deadline_sec << " s";
            return false;
        }
        int ret;
        if (while_waiting) {
            /* Progress, then block on the link for the pace's nap: the
             * message wakes it at once, and meanwhile the CPU is the
             * peer's. */
            while_waiting();
            uint64_t ns        = pace.pause_ns();
            struct timespec ts = {0, (long)ns};
            ret                = ppoll(&pfd, 1, &ts, nullptr);
            pace.advance();
        } else {
            ret = poll(&pfd, 1, (int)(left * 1000) + 1);
        }
        if ((ret < 0) && (errno == EINTR)) {
            continue;
        }
        if (ret <= 0) {
            continue; /* the deadline decides */
        }
        n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            ADD_FAILURE() << "the peer closed the link";
            return false;
        }
        if (buf[0] == kFailure) {
            take_failure(std::string(buf + 1, (size_t)n - 1));
            continue;
        }
        message->assign(buf + 1, (size_t)n - 1);
        return true;
    }
}

std::string PeerLink::exchange(const std::string &mine)
{
    std::string theirs;

    if (send(mine)) {
        recv(&theirs);
    }
    return theirs;
}

TwoProcess::TwoProcess(double deadline_sec) : deadline_sec_(deadline_sec) {}

void TwoProcess::start(const std::function<void(PeerLink &)> &body)
{
    int sv[2];
    char fabric[64];
    const char *old = getenv("QRV_SOFTDEV_FABRIC");

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv)) << strerror(errno);

    /* A fabric of this test's own, shared by all its processes. */
    if (peers_.empty()) {
        had_fabric_ = (old != nullptr);
        if (had_fabric_) {
            saved_fabric_ = old;
        }
        snprintf(fabric, sizeof(fabric), "qrvtest-%d-%u", (int)getpid(), ++fabric_serial);
        remove_leftover_fabric(fabric);
        setenv("QRV_SOFTDEV_FABRIC", fabric, 1);
    }

    peers_.push_back(std::make_unique<Peer>());
    Peer &peer             = *peers_.back();
    peer.link.deadline_sec = deadline_sec_;
    peer.link.failures_    = &failures_;

    fflush(stdout);
    fflush(stderr);
    peer.pid = fork();
    if (peer.pid < 0) {
        close(sv[0]);
        close(sv[1]);
        peers_.pop_back();
        FAIL() << "fork: " << strerror(errno);
    }
    if (peer.pid == 0) {
        pid_t parent = getppid();
        /* Never outlive the test. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(3);
        }
        /* The links of earlier peers are the parent's alone. */
        for (auto &other : peers_) {
            if ((other.get() != &peer) && (other->link.fd_ >= 0)) {
                close(other->link.fd_);
                other->link.fd_ = -1;
            }
        }
        close(sv[0]);
        peer.link.fd_       = sv[1];
        peer.link.failures_ = nullptr;
        auto *forwarder     = new FailureForwarder();
        forwarder->forward  = [&peer](const std::string &text) {
            peer.link.send_kind(PeerLink::kFailure, text.data(), text.size());
        };
        ::testing::UnitTest::GetInstance()->listeners().Append(forwarder);
        body(peer.link);
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(sv[1]);
    peer.link.fd_ = sv[0];
}

void TwoProcess::drain_failures(Peer &peer, int timeout_ms)
{
    char buf[65536];
    ssize_t n;
    struct pollfd pfd = {peer.link.fd_, POLLIN, 0};

    if ((timeout_ms > 0) && (poll(&pfd, 1, timeout_ms) <= 0)) {
        return;
    }
    while ((n = ::recv(peer.link.fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        if (buf[0] == PeerLink::kFailure) {
            failures_.emplace_back(buf + 1, (size_t)n - 1);
        }
    }
}

/* The peer ended with status; true when it passed. */
bool TwoProcess::reap(Peer &peer, int status)
{
    bool exited_clean, failed;

    peer.pid = -1;
    /* Failures sent just before the exit are still in the socket. */
    drain_failures(peer, 0);
    exited_clean = WIFEXITED(status) && (WEXITSTATUS(status) == 0);
    failed       = WIFEXITED(status) && (WEXITSTATUS(status) == 1);
    /* Exit status 1 is the peer's failures, reported already. */
    if (!exited_clean && !(failed && !failures_.empty())) {
        if (WIFSIGNALED(status)) {
            ADD_FAILURE() << "a peer was killed by signal " << WTERMSIG(status) << " ("
                          << strsignal(WTERMSIG(status)) << "); its output is above";
        } else {
            ADD_FAILURE() << "a peer ended with wait status 0x" << std::hex << status;
        }
    }
    return exited_clean;
}

bool TwoProcess::join()
{
    double end  = NowSec() + deadline_sec_;
    bool passed = !peers_.empty() && failures_.empty();
    size_t running;
    int status = 0;

    do {
        running = 0;
        for (auto &peer : peers_) {
            if (peer->pid <= 0) {
                continue;
            }
            if (waitpid(peer->pid, &status, WNOHANG) == peer->pid) {
                passed &= reap(*peer, status);
            } else if (NowSec() > end) {
                kill(peer->pid, SIGKILL);
                waitpid(peer->pid, &status, 0);
                peer->pid = -1;
                drain_failures(*peer, 0);
                ADD_FAILURE() << "a peer did not end within " << deadline_sec_ << " s; killed";
                passed = false;
            } else {
                ++running;
                /* Take its failures while it runs; then look again. */
                drain_failures(*peer, 10 / (int)peers_.size() + 1);
            }
        }
    } while (running > 0);

    passed &= failures_.empty();
    report_failures();
    return passed;
}

void TwoProcess::kill_peer()
{
    for (size_t i = 0; i < peers_.size(); ++i) {
        kill_peer(i);
    }
}

void TwoProcess::kill_peer(size_t index)
{
    Peer &peer = *peers_.at(index);
    int status;

    if (peer.pid > 0) {
        kill(peer.pid, SIGKILL);
        waitpid(peer.pid, &status, 0);
        peer.pid = -1;
        /* Ended before the kill by a signal of its own: an abort. */
        if (WIFSIGNALED(status) && (WTERMSIG(status) != SIGKILL)) {
            ADD_FAILURE() << "a peer was killed by signal " << WTERMSIG(status) << " ("
                          << strsignal(WTERMSIG(status)) << "); its output is above";
        }
    }
    report_failures();
}

void TwoProcess::report_failures()
{
    for (const std::string &text : failures_) {
        ADD_FAILURE() << text;
    }
    failures_.clear();
}

TwoProcess::~TwoProcess()
{
    int status;
    bool killed = false;

    for (auto &peer : peers_) {
        if (peer->pid > 0) {
            kill(peer->pid, SIGKILL);
            waitpid(peer->pid, &status, 0);
            peer->pid = -1;
            killed    = true;
        }
        if (peer->link.fd_ >= 0) {
            close(peer->link.fd_);
        }
    }
    if (killed) {
        report_failures();
    }
    if (peers_.empty()) {
        return;
    }
    if (had_fabric_) {
        setenv("QRV_SOFTDEV_FABRIC", saved_fabric_.c_str(), 1);
    } else {
        unsetenv("QRV_SOFTDEV_FABRIC");
    }
}

} // namespace qrv_test
