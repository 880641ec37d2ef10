/* A peer that ends while this process waits for it: it destroys its
 * endpoint, disconnects (and stays), or is killed. Whatever it does, every
 * request of this process ends (with an error where the peer could not have
 * answered) before a generous deadline, and both endpoints' teardowns
 * return. One table over the transports that carry messages between
 * processes: a row for another transport is one more line. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/two_process.h"
#include "proto/proto_process_end.h"

using qrv_test::End;
using qrv_test::kTransports;
using qrv_test::PeerLink;
using qrv_test::Transport;
using qrv_test::TwoProcess;

namespace {

constexpr double kPeerEndDeadlineSec = 120;
constexpr size_t kRndvSize           = 1u << 20;

enum class Ending {
    Destroy,
    Disconnect,
    Kill
};
enum class Request {
    Eager,
    Sync,
    Rndv,
    RndvRecv,
    Get,
    Fadd
};

const char *ending_name(Ending e);
const char *request_name(Request r);

void PrintTo(Ending e, std::ostream *os)
{
    *os << ending_name(e);
}

void PrintTo(Request r, std::ostream *os)
{
    *os << request_name(r);
}

const char *ending_name(Ending e)
{
    switch (e) {
    case Ending::Destroy:
        return "Destroy";
    case Ending::Disconnect:
        return "Disconnect";
    default:
        return "Kill";
    }
}

const char *request_name(Request r)
{
    switch (r) {
    case Request::Eager:
        return "EagerSend";
    case Request::Sync:
        return "SyncSend";
    case Request::Rndv:
        return "RendezvousSend";
    case Request::RndvRecv:
        return "RendezvousReceive";
    case Request::Get:
        return "Get";
    default:
        return "FetchAdd";
    }
}

/* System V segments that either process created and that still exist. */
std::vector<std::string> sysv_segments_of(pid_t a, pid_t b)
{
    std::vector<std::string> left;
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    long key, shmid, perms, size, cpid;

    std::getline(table, line); /* the column names */
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        if ((fields >> key >> shmid >> perms >> size >> cpid) && ((cpid == a) || (cpid == b))) {
            left.push_back(line);
        }
    }
    return left;
}

/* The adapter's rings of this test's fabric still in /dev/shm: every ring
 * joins the two processes, so none may outlive the peer. */
std::vector<std::string> fabric_rings_left()
{
    std::vector<std::string> left;
    const char *fabric = getenv("QRV_SOFTDEV_FABRIC");
    DIR *dir           = opendir("/dev/shm");
    struct dirent *entry;

    if ((fabric == nullptr) || (dir == nullptr)) {
        if (dir != nullptr) {
            closedir(dir);
        }
        return left;
    }
    const std::string rings = std::string(fabric) + ".r";
    while ((entry = readdir(dir)) != nullptr) {
        if (strncmp(entry->d_name, rings.c_str(), rings.size()) == 0) {
            left.push_back(entry->d_name);
        }
    }
    closedir(dir);
    return left;
}

using Param = std::tuple<Transport, Ending, Request>;

class PeerEnd : public ::testing::TestWithParam<Param> {};

/*
 * The parent survives; the child is the peer that ends. The parent posts
 * its request (an eager send only after the end: before it, it would simply
 * be delivered), then the child ends; a request the child could not have
 * answered (a send it never received, anything after it was killed) must
 * end with an error, the others may also have been answered while the child
 * was ending.
 */
TEST_P(PeerEnd, EveryRequestEnds)
{
    const Transport &tl   = std::get<0>(GetParam());
    const Ending ending   = std::get<1>(GetParam());
    const Request request = std::get<2>(GetParam());

    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    if ((ending == Ending::Kill) && !tl.finds_dead_peer) {
        GTEST_SKIP() << tl.name << " does not look for a killed peer yet";
    }
    /* Short teardowns, and a lost out-of-band datagram given up soon: the
     * deadline below is what the test asserts, never a duration. */
    qrv_test::ScopedEnv env{{"QRV_DISCONNECT_TIMEOUT", "1s"},
                            {"QRV_OOB_TIMEOUT", "2s"},
                            {"QRV_UD_TIMEOUT", "5s"},
                            {"QRV_RC_TIMEOUT", "16"},
                            {"QRV_DC_TIMEOUT", "16"}};
    TwoProcess peers(kPeerEndDeadlineSec + 60);

    peers.start([&](PeerLink &link) {
        link.deadline_sec = kPeerEndDeadlineSec;
        End end(link, tl.tls);
        ASSERT_TRUE(end.ready());
        std::string rndv(kRndvSize, 'r');
        qrv_send_req_t send{};

        if (request == Request::RndvRecv) {
            /* Its RTS reaches the parent, whose receive answers; the data
             * phase is cut short by the end. */
            end.post_send(&send, QRV_REQ_OP_SEND, rndv);
        }
        std::string order;
        /* No progress: requests wait. A peer to be killed waits here. */
        EXPECT_TRUE(link.recv(&order));
        switch (ending) {
        case Ending::Destroy:
            end.destroy();
            link.send("ended");
            break;
        case Ending::Disconnect:
            end.disconnect();
            link.send("ended");
            /* Alive, with its endpoint, until the parent is done. */
            EXPECT_TRUE(link.recv(&order, [&] { end.progress(); }));
            break;
        default:
            break;
        }
    });

    peers.link().deadline_sec = kPeerEndDeadlineSec;
    End end(peers.link(), tl.tls);
    ASSERT_TRUE(end.ready());
    std::string bytes(request == Request::Rndv ? kRndvSize : 8, 'b');
    qrv_send_req_t send{};
    qrv_recv_req_t recv{};
    qrv_req_base_t *req  = &send.base;
    bool may_be_answered = false;

    switch (request) {
    case Request::Sync:
        end.post_send(&send, QRV_REQ_OP_SEND_SYNC, bytes);
        break;
    case Request::Rndv:
        end.post_send(&send, QRV_REQ_OP_SEND, bytes);
        break;
    case Request::RndvRecv:
        bytes.assign(kRndvSize, '\0');
        end.post_recv(&recv, bytes);
        req             = &recv.base;
        may_be_answered = true;
        break;
    case Request::Get:
        end.post_send(&send, QRV_REQ_OP_GET, bytes);
        may_be_answered = true;
        break;
    case Request::Fadd:
        end.post_send(&send, QRV_REQ_OP_ATOMIC_FADD, bytes);
        may_be_answered = true;
        break;
    default:
        break;
    }
    for (int i = 0; i < 100; ++i) {
        end.progress(); /* the request reaches the peer's transport */
    }

    if (ending == Ending::Kill) {
        peers.kill_peer(); /* blocked, its requests unanswered */
    } else {
        ASSERT_TRUE(peers.link().send("end"));
        std::string ended;
        ASSERT_TRUE(peers.link().recv(&ended, [&] { end.progress(); }));
    }

    if (request == Request::Eager) {
        end.post_send(&send, QRV_REQ_OP_SEND, bytes);
        /* Into the FIFO of a killed process a send goes as well, until the
         * loss is found: then they fail, and keep failing. */
        for (time_t deadline = time(nullptr) + (time_t)kPeerEndDeadlineSec;
             (ending == Ending::Kill) && (time(nullptr) < deadline);) {
            ASSERT_TRUE(end.wait(*req));
            if (req->error != QRV_OK) {
                break;
            }
            send = qrv_send_req_t{};
            end.post_send(&send, QRV_REQ_OP_SEND, bytes);
        }
    }
    ASSERT_TRUE(end.wait(*req)) << request_name(request) << " still waits after the peer's "
                                << ending_name(ending);
    if (!may_be_answered) {
        EXPECT_NE(QRV_OK, req->error) << qrv_error_string(req->error);
    }

    end.destroy();
    if (ending == Ending::Disconnect) {
        peers.link().send("done");
    }
    pid_t child = peers.pid();
    if (ending != Ending::Kill) {
        EXPECT_TRUE(peers.join());
    }
    /* Segments are marked for removal once attached: with both processes
     * detached (ended or dead) none may be left. */
    std::vector<std::string> left = sysv_segments_of(getpid(), child);
    EXPECT_TRUE(left.empty()) << left.size()
                              << " System V segments left, the first: " << left.at(0);
    left = fabric_rings_left();
    EXPECT_TRUE(left.empty()) << left.size()
                              << " adapter rings left in /dev/shm, the first: " << left.at(0);
}

std::string CaseName(const ::testing::TestParamInfo<Param> &info)
{
    return std::string(std::get<0>(info.param).name) + ending_name(std::get<1>(info.param)) +
           request_name(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, PeerEnd,
    ::testing::Combine(::testing::ValuesIn(kTransports),
                       ::testing::Values(Ending::Destroy, Ending::Disconnect, Ending::Kill),
                       ::testing::Values(Request::Eager, Request::Sync, Request::Rndv,
                                         Request::RndvRecv, Request::Get, Request::Fadd)),
    CaseName);

} // namespace
