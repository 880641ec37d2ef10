/*
 * The one fixture for tests between two processes: the peer is forked with a
 * fresh softdev fabric that both sides share, the two exchange messages
 * (addresses, results) over a socketpair, every wait has a deadline, a peer
 * still running when the test leaves is killed and reaped, and the peer's
 * test failures (EXPECT_*, ASSERT_*) are reported in the parent's result.
 *
 *   qrv_test::TwoProcess peers;
 *   peers.start([](qrv_test::PeerLink &link) {      // runs in the peer
 *       std::string address = ...;                    // open its own context
 *       std::string mine = link.exchange(address);
 *       EXPECT_...;
 *   });
 *   std::string theirs = peers.link().exchange(my_address);
 *   ...
 *   EXPECT_TRUE(peers.join());
 *
 * start() may be called again for more peers (several senders into one
 * receiver): every peer shares the fabric of the first, has a link of its
 * own (link(i), pid(i), in the order started), and join() and kill_peer()
 * take them all (kill_peer(i) only one).
 *
 * Start the peers before this process opens a device: contexts do not
 * survive a fork, and softdev reads its fabric name only while no device is
 * open.
 */
#ifndef TEST_COMMON_TWO_PROCESS_H_
#define TEST_COMMON_TWO_PROCESS_H_

#include <string.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrv_test {

/* Every wait unless a test says otherwise: generous for a loaded machine,
 * where a peer may wait its turn for a CPU for many seconds, and short of
 * a test's own timeout, so that a hang is reported here. */
constexpr double kTwoProcessDeadlineSec = 120;

/* One side's end of the link. Messages keep their boundaries. */
class PeerLink {
public:
    PeerLink()                            = default;
    PeerLink(const PeerLink &)            = delete;
    PeerLink &operator=(const PeerLink &) = delete;

    bool send(const void *data, size_t length);
    bool send(const std::string &message) { return send(message.data(), message.size()); }
    /* The next message, waiting at most the deadline (a test failure then). */
    bool recv(std::string *message);
    /* The same, calling while_waiting over and over meanwhile (progress of a
     * transport whose peer still needs this side's answers). */
    bool recv(std::string *message, const std::function<void()> &while_waiting);
    /* Sends mine and returns the peer's (empty, with a failure, on timeout). */
    std::string exchange(const std::string &mine);

    template <typename T> bool send_value(const T &value) { return send(&value, sizeof(value)); }
    template <typename T> bool recv_value(T *value)
    {
        std::string message;
        if (!recv(&message) || (message.size() != sizeof(T))) {
            return false;
        }
        memcpy(value, message.data(), sizeof(T));
        return true;
    }

    template <typename T> bool recv_value(T *value, const std::function<void()> &while_waiting)
    {
        std::string message;
        if (!recv(&message, while_waiting) || (message.size() != sizeof(T))) {
            return false;
        }
        memcpy(value, message.data(), sizeof(T));
        return true;
    }

    double deadline_sec = kTwoProcessDeadlineSec;

private:
    friend class TwoProcess;

    enum : char {
        kData    = 'D',
        kFailure = 'F'
    };

    bool send_kind(char kind, const void *data, size_t length);
    /* The peer's failures met while waiting (parent side). */
    void take_failure(const std::string &text);

    int fd_                             = -1;
    std::vector<std::string> *failures_ = nullptr;
};

class TwoProcess {
public:
    /* deadline_sec bounds join() and every wait on a link, on both sides
     * (a link may set its own deadline_sec after). */
    explicit TwoProcess(double deadline_sec = kTwoProcessDeadlineSec);
    ~TwoProcess();
    TwoProcess(const TwoProcess &)            = delete;
    TwoProcess &operator=(const TwoProcess &) = delete;

    /* Forks a peer, which runs body and exits; returns here at once. */
    void start(const std::function<void(PeerLink &)> &body);
    PeerLink &link(size_t index = 0) { return peers_.at(index)->link; }
    pid_t pid(size_t index = 0) const { return peers_.at(index)->pid; }
    size_t size() const { return peers_.size(); }

    /* Waits (with one deadline for all) for every peer to end; their
     * failures and a bad exit become failures of this test. True when every
     * peer passed. */
    bool join();
    /* Ends every peer still running at once (SIGKILL) and reaps it; their
     * failures so far are still reported. */
    void kill_peer();
    /* The same for the peer started index-th alone; the others run on. */
    void kill_peer(size_t index);

private:
    struct Peer {
        PeerLink link;
        pid_t pid = -1;
    };

    /* Failures waiting in the peer's socket, without blocking. */
    void drain_failures(Peer &peer, int timeout_ms);
    bool reap(Peer &peer, int status);
    void report_failures();

    std::vector<std::unique_ptr<Peer>> peers_;
    double deadline_sec_;
    std::vector<std::string> failures_;
    std::string saved_fabric_;
    bool had_fabric_ = false;
};

} // namespace qrv_test

#endif
