/* Faults between two processes: a peer killed with sends of this side on
 * the wire (copied, or sent from mapped buffers by zero copy while the
 * teardown gives up on the peer before the adapter does), a send queue of
 * one entry torn down with sends waiting for room,
 * a SEND lost on the wire while the other side waits for it, and one-sided
 * requests the target's memory refuses. Whatever the fault, every request of
 * either side ends (with an error where the fault kept it from its peer)
 * within the time the transports take to give up, and both sides' teardowns
 * return. One table over the transports that carry messages between
 * processes.
 *
 * Both sides run in processes of their own, so that a side that aborts or
 * never returns is reported, killed and reaped like any failing peer; this
 * process carries their notes to each other. */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <iomanip>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "common/softdev_ctl.h"
#include "common/two_process.h"
#include "proto/proto_process_end.h"
#include "qrv/core/mem_lookup.h"

using qrv_test::End;
using qrv_test::kTransports;
using qrv_test::PeerLink;
using qrv_test::SoftdevCtl;
using qrv_test::Transport;
using qrv_test::TwoProcess;

namespace {

/* The adapter gives up on an unanswered request after 4.096 us x 2^TIMEOUT
 * x (RETRY_COUNT + 1), its own time scaled by softdev: with a TIMEOUT of 20
 * (RC's default; DC's, 22, is set down to it) and the default RETRY_COUNT
 * of 7, at this scale in 1.7 s. It gives up only on a peer that is gone
 * (killed, or its queue pair destroyed): a live peer that waits for a CPU
 * is waited for, so a short time costs a loaded machine nothing. */
constexpr double kTimeScale        = 0.05;
constexpr int kAdapterTimeout      = 20;
constexpr double kAdapterGiveUpSec = 4.096e-6 * (1 << kAdapterTimeout) * (7 + 1) * kTimeScale;
/* The library's own timers: a silent UD peer, shortened; an unanswered
 * out-of-band message at its default (a switch of transport gives up after
 * it, which a busy machine must not make it do); a teardown that outlasts
 * the adapter, whose failures then come in while a teardown waits for a
 * peer that never answers; the probe of a silent connected peer. */
constexpr int kUdTimeoutSec        = 5;
constexpr int kOobTimeoutSec       = 10;
constexpr int kDisconnectSec       = 10;
constexpr double kProbeSec         = 1;
/* The longest any request may wait for its end after a fault. */
constexpr double kBoundSec = kAdapterGiveUpSec + kUdTimeoutSec + kOobTimeoutSec + kDisconnectSec +
                             kProbeSec;
/* Every wait: the bound, with room for a loaded machine, where a process may
 * wait its turn for a CPU for many seconds. The deadline is what the test
 * asserts, never a duration. */
constexpr double kWaitSec     = 20 + 2 * kBoundSec;
/* A side waits on its link while the other waits for its requests. */
constexpr double kLinkWaitSec = 30 + 2 * kWaitSec;

constexpr unsigned kSmallSends         = 8;
constexpr unsigned kPingPongs          = 4;
constexpr size_t kSmallSize            = 8;
/* Past the inline limit: a send whose buffer its send queue holds until a
 * signalled completion. */
constexpr size_t kCopiedSize           = 1000;
constexpr size_t kFaultRndvSize        = 1u << 20;
/* Sent by zero copy from a mapped buffer on every transport that has it. */
constexpr size_t kMappedSize           = 4096;
/* The teardown of the mapped-buffer case gives up on its killed peer at
 * once, long before the adapter does: the connection ends while zero-copy
 * sends are still posted, and the adapter's failures come after. */
constexpr const char *kHastyDisconnect = "100ms";
constexpr uint64_t kOutsideBy          = 1u << 20; /* far past the peer's target */

enum class Fault {
    KillPeer,
    KillPeerMappedBuffers,
    TxQueueOfOne,
    LostSend,
    RefusedRemoteAccess
};

/* Small messages of both kinds, in turn. */
std::string SmallMessage(unsigned i, char c)
{
    return std::string((i % 2) ? kCopiedSize : kSmallSize, c);
}

std::vector<std::string> SmallMessages(unsigned count, char c)
{
    std::vector<std::string> messages;

    for (unsigned i = 0; i < count; ++i) {
        messages.push_back(SmallMessage(i, c));
    }
    return messages;
}

const char *fault_name(Fault f)
{
    switch (f) {
    case Fault::KillPeer:
        return "KillPeer";
    case Fault::KillPeerMappedBuffers:
        return "KillPeerMappedBuffers";
    case Fault::TxQueueOfOne:
        return "TxQueueOfOne";
    case Fault::LostSend:
        return "LostSend";
    default:
        return "RefusedRemoteAccess";
    }
}

void PrintTo(Fault f, std::ostream *os)
{
    *os << fault_name(f);
}

/* The two sides of a case: side 0 meets the fault, side 1 is its peer. */
const char *side_name(Fault f, unsigned side)
{
    static const char *const names[][2] = {{"survivor", "killed peer"},
                                           {"survivor", "killed peer"},
                                           {"sender", "receiver"},
                                           {"sender", "receiver"},
                                           {"requester", "target"}};
    return names[(int)f][side];
}

/* Environment of both sides: the scaled timeouts, and what the case sets. */
class FaultEnv {
public:
    explicit FaultEnv(Fault fault)
        : scale_(std::to_string(kTimeScale)), adapter_(std::to_string(kAdapterTimeout)),
          ud_(std::to_string(kUdTimeoutSec) + "s"),
          disconnect_(std::to_string(kDisconnectSec) + "s")
    {
        env_.set("QRV_SOFTDEV_TIME_SCALE", scale_.c_str());
        env_.set("QRV_RC_TIMEOUT", adapter_.c_str());
        env_.set("QRV_DC_TIMEOUT", adapter_.c_str());
        env_.set("QRV_UD_TIMEOUT", ud_.c_str());
        env_.set("QRV_DISCONNECT_TIMEOUT",
                 (fault == Fault::KillPeerMappedBuffers) ? kHastyDisconnect : disconnect_.c_str());
        if (fault == Fault::TxQueueOfOne) {
            env_.set("QRV_RC_TX_QUEUE_LEN", "1");
            env_.set("QRV_DC_TX_QUEUE_LEN", "1");
        }
    }

private:
    std::string scale_, adapter_, ud_, disconnect_;
    qrv_test::ScopedEnv env_;
};

/* A request a side waits for, by the name a failure gives it. */
struct Awaited {
    std::string name;
    const qrv_req_base_t *req;
};

/* Progresses until every request has ended; past the deadline, a failure
 * that names those still waiting. */
bool WaitAll(End &end, const char *side, const std::vector<Awaited> &reqs)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(kWaitSec);
    auto ended = [&] {
        for (const Awaited &a : reqs) {
            if (a.req->state != QRV_REQ_COMPLETED) {
                return false;
            }
        }
        return true;
    };

    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::string waiting;
            for (const Awaited &a : reqs) {
                if (a.req->state != QRV_REQ_COMPLETED) {
                    waiting += (waiting.empty() ? "" : ", ") + a.name;
                }
            }
            ADD_FAILURE() << std::fixed << std::setprecision(1) << "the " << side << "'s "
                          << waiting << ": still waiting after " << kWaitSec
                          << " s (the transports give up within " << kBoundSec << " s)";
            return false;
        }
        end.progress();
    }
    return true;
}

/* The same, each request also bound to end well. */
void WaitAllOk(End &end, const char *side, const std::vector<Awaited> &reqs)
{
    if (WaitAll(end, side, reqs)) {
        for (const Awaited &a : reqs) {
            EXPECT_EQ(QRV_OK, a.req->error)
                << "the " << side << "'s " << a.name << ": " << qrv_error_string(a.req->error);
        }
    }
}

void PostRecv(End &end, qrv_recv_req_t *req, std::string &bytes)
{
    *req = qrv_recv_req_t{};
    end.post_recv(req, bytes);
}

void PostSend(End &end, qrv_send_req_t *req, qrv_req_opcode_t opcode, std::string &bytes,
              uint64_t offset = 0)
{
    *req = qrv_send_req_t{};
    end.post_send(req, opcode, bytes, offset);
}

/* How the wire loses a SEND: the connected transports' adapter never
 * delivers it (the requester's retries run out); a datagram is dropped.
 * Shared memory loses nothing. */
const char *LossRule(const Transport &tl)
{
    if ((strcmp(tl.tls, "rc") == 0) || (strcmp(tl.tls, "dc") == 0)) {
        return "blackhole:op=send,first=1";
    }
    if (strcmp(tl.tls, "ud") == 0) {
        return "drop:op=send,first=1";
    }
    return nullptr;
}

/* ---- the sides: side 0 meets the fault, side 1 is its peer ---- */

/* Small sends the peer receives; the parent kills the peer; one more send
 * and the teardown, while the adapter still retries. */
void SurvivorSide(PeerLink &link, const Transport &tl)
{
    const char *side               = side_name(Fault::KillPeer, 0);
    std::vector<std::string> bytes = SmallMessages(kSmallSends + 1, 's');
    std::vector<qrv_send_req_t> sends(kSmallSends + 1);
    std::vector<Awaited> first;
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    for (unsigned i = 0; i < kSmallSends; ++i) {
        PostSend(end, &sends[i], QRV_REQ_OP_SEND, bytes[i]);
        first.push_back({"send " + std::to_string(i), &sends[i].base});
    }
    WaitAllOk(end, side, first);
    EXPECT_EQ("killed", end.exchange("sent"));
    PostSend(end, &sends[kSmallSends], QRV_REQ_OP_SEND, bytes[kSmallSends]);
    WaitAll(end, side, {{"send after the kill", &sends[kSmallSends].base}});
    end.destroy();
}

/* The same exchange with every message sent from a mapped buffer, plain
 * and synchronous sends in turn; after the kill, more of them and the
 * teardown at once, which ends the connection while the transport still
 * holds them. Each ends once, and the buffers' region keeps exactly the
 * references it had. */
void MappedSurvivorSide(PeerLink &link, const Transport &tl)
{
    const char *side          = side_name(Fault::KillPeerMappedBuffers, 0);
    constexpr unsigned kSends = 2 * kSmallSends;
    std::vector<qrv_send_req_t> sends(kSends);
    std::vector<Awaited> first;
    End end(link, tl.tls);
    void *mapped  = nullptr;
    size_t length = kSends * kMappedSize;

    ASSERT_TRUE(end.ready());
    ASSERT_EQ(QRV_OK, qrv_mem_map(end.context(), &mapped, &length, 0, nullptr, 0));
    memset(mapped, 'm', length);
    qrv_mem_region_t *region = qrv_mem_region_lookup(end.context(), mapped);
    ASSERT_NE(nullptr, region);
    const int refs = region->refcount;
    auto post      = [&](unsigned i) {
        sends[i] = qrv_send_req_t{};
        end.post_send(&sends[i], (i % 2) ? QRV_REQ_OP_SEND_SYNC : QRV_REQ_OP_SEND,
                           static_cast<char *>(mapped) + i * kMappedSize, kMappedSize);
    };

    for (unsigned i = 0; i < kSmallSends; ++i) {
        post(i);
        first.push_back({"send " + std::to_string(i), &sends[i].base});
    }
    WaitAllOk(end, side, first);
    EXPECT_EQ("killed", end.exchange("sent"));
    for (unsigned i = kSmallSends; i < kSends; ++i) {
        post(i);
    }
    end.destroy_endpoint();
    for (unsigned i = kSmallSends; i < kSends; ++i) {
        EXPECT_EQ(QRV_REQ_COMPLETED, sends[i].base.state)
            << "the " << side << "'s send " << i << " still waits after the teardown returned";
    }
    EXPECT_EQ(refs, region->refcount) << "the mapped buffers' region references";
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(end.context(), mapped, length, 0));
}

void KilledPeerSide(PeerLink &link, const Transport &tl)
{
    const char *side = side_name(Fault::KillPeer, 1);
    std::vector<std::string> bytes(kSmallSends, std::string(kMappedSize, '\0'));
    std::vector<qrv_recv_req_t> recvs(kSmallSends);
    std::vector<Awaited> awaited;
    std::string order;
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    for (unsigned i = 0; i < kSmallSends; ++i) {
        PostRecv(end, &recvs[i], bytes[i]);
        awaited.push_back({"receive " + std::to_string(i), &recvs[i].base});
    }
    WaitAllOk(end, side, awaited);
    link.send("received");
    /* Killed here. It progresses until then: its answers to synchronous
     * sends may still wait for room in its send queue (DC's holds two
     * requests), and the survivor waits for them before the kill. */
    EXPECT_TRUE(link.recv(&order, [&end] { end.progress(); }))
        << "the " << side << " was not killed";
}

/* Sends of small and large messages posted at once behind a send queue of
 * one entry, to a receiver that answers nothing (stopped, its adapter with
 * it), and the teardown at once: sends wait for room as it begins, and the
 * adapter gives up on the one posted while the teardown waits. */
std::vector<size_t> QueuedSizes()
{
    std::vector<size_t> sizes(12, kSmallSize);
    sizes.push_back(kFaultRndvSize);
    sizes.insert(sizes.end(), 3, kSmallSize);
    return sizes;
}

void QueuedSenderSide(PeerLink &link, const Transport &tl)
{
    const char *side          = side_name(Fault::TxQueueOfOne, 0);
    std::vector<size_t> sizes = QueuedSizes();
    std::vector<qrv_send_req_t> sends(sizes.size());
    std::vector<std::string> bytes;
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    EXPECT_EQ("posted", end.exchange("ready"));
    for (size_t i = 0; i < sizes.size(); ++i) {
        bytes.emplace_back(sizes[i], 'q');
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        PostSend(end, &sends[i], QRV_REQ_OP_SEND, bytes[i]);
    }
    end.destroy();
    /* The teardown ends what it cut short. */
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_EQ(QRV_REQ_COMPLETED, sends[i].base.state)
            << "the " << side << "'s send " << i << " (" << sizes[i]
            << " B) still waits after the teardown returned";
    }
    link.send("destroyed");
}

void QueuedReceiverSide(PeerLink &link, const Transport &tl)
{
    const char *side          = side_name(Fault::TxQueueOfOne, 1);
    std::vector<size_t> sizes = QueuedSizes();
    std::vector<qrv_recv_req_t> recvs(sizes.size());
    std::vector<std::string> bytes;
    std::vector<Awaited> awaited;
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    for (size_t i = 0; i < sizes.size(); ++i) {
        bytes.emplace_back(sizes[i], '\0');
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        PostRecv(end, &recvs[i], bytes[i]);
        awaited.push_back({"receive " + std::to_string(i), &recvs[i].base});
    }
    EXPECT_EQ("ready", end.exchange("posted"));
    WaitAll(end, side, awaited);
    end.destroy();
}

/* Messages each way, acknowledged; then one SEND of the sender is lost
 * while both sides wait: the receiver for it, the sender for its answer. */
void LossSenderSide(PeerLink &link, const Transport &tl)
{
    const char *side             = side_name(Fault::LostSend, 0);
    std::vector<std::string> out = SmallMessages(kPingPongs + 1, 'p');
    std::vector<std::string> in(kPingPongs + 1, std::string(kCopiedSize, '\0'));
    std::vector<qrv_send_req_t> sends(kPingPongs + 1);
    std::vector<qrv_recv_req_t> recvs(kPingPongs + 1);
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    for (unsigned i = 0; i <= kPingPongs; ++i) {
        if ((i == kPingPongs) && (LossRule(tl) != nullptr)) {
            EXPECT_GE(SoftdevCtl(std::string("inject ") + LossRule(tl)), 0);
        }
        PostRecv(end, &recvs[i], in[i]);
        PostSend(end, &sends[i], QRV_REQ_OP_SEND, out[i]);
        const std::string n = std::to_string(i);
        std::vector<Awaited> round{{"send " + n, &sends[i].base},
                                   {"receive of answer " + n, &recvs[i].base}};
        if (i < kPingPongs) {
            WaitAllOk(end, side, round);
        } else {
            WaitAll(end, side, round);
        }
    }
    EXPECT_EQ("done", end.exchange("done"));
    end.destroy();
}

void LossReceiverSide(PeerLink &link, const Transport &tl)
{
    const char *side             = side_name(Fault::LostSend, 1);
    std::vector<std::string> out = SmallMessages(kPingPongs + 1, 'a');
    std::vector<std::string> in(kPingPongs + 1, std::string(kCopiedSize, '\0'));
    std::vector<qrv_send_req_t> sends(kPingPongs + 1);
    std::vector<qrv_recv_req_t> recvs(kPingPongs + 1);
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    for (unsigned i = 0; i <= kPingPongs; ++i) {
        const std::string n = std::to_string(i);
        PostRecv(end, &recvs[i], in[i]);
        if (i < kPingPongs) {
            WaitAllOk(end, side, {{"receive " + n, &recvs[i].base}});
        } else if (!WaitAll(end, side, {{"receive " + n + " (its SEND lost)", &recvs[i].base}}) ||
                   (recvs[i].base.error != QRV_OK)) {
            break;
        }
        PostSend(end, &sends[i], QRV_REQ_OP_SEND, out[i]);
        WaitAll(end, side, {{"answer " + n, &sends[i].base}});
    }
    EXPECT_EQ("done", end.exchange("done"));
    end.destroy();
}

/* A get and a put outside the target's memory, refused; then a valid get
 * and a synchronous send, while the target answers with one of its own. */
void RequesterSide(PeerLink &link, const Transport &tl)
{
    const char *side = side_name(Fault::RefusedRemoteAccess, 0);
    std::string bad_get(kSmallSize, '\0'), bad_put(kSmallSize, 'x');
    std::string get(kSmallSize, '\0'), sync(kSmallSize, 'y'), in(kSmallSize, '\0');
    qrv_send_req_t bad_get_req, bad_put_req, get_req, sync_req;
    qrv_recv_req_t recv_req;
    End end(link, tl.tls);

    ASSERT_TRUE(end.ready());
    PostSend(end, &bad_get_req, QRV_REQ_OP_GET, bad_get, kOutsideBy);
    if (WaitAll(end, side, {{"get outside the target", &bad_get_req.base}})) {
        EXPECT_NE(QRV_OK, bad_get_req.base.error) << "a get outside the target succeeded";
    }
    /* A put ends once it has left, where the transport writes in software:
     * the target drops it with a log line, and it may end well. */
    PostSend(end, &bad_put_req, QRV_REQ_OP_PUT, bad_put, kOutsideBy);
    WaitAll(end, side, {{"put outside the target", &bad_put_req.base}});
    EXPECT_EQ("waiting", end.exchange("refused"));

    PostRecv(end, &recv_req, in);
    PostSend(end, &get_req, QRV_REQ_OP_GET, get);
    WaitAll(end, side, {{"valid get", &get_req.base}});
    PostSend(end, &sync_req, QRV_REQ_OP_SEND_SYNC, sync);
    WaitAll(end, side,
            {{"synchronous send", &sync_req.base},
             {"receive of the target's synchronous send", &recv_req.base}});
    EXPECT_EQ("done", end.exchange("done"));
    end.destroy();
}

void TargetSide(PeerLink &link, const Transport &tl)
{
    const char *side = side_name(Fault::RefusedRemoteAccess, 1);
    std::string sync(kSmallSize, 't'), in(kSmallSize, '\0');
    qrv_send_req_t sync_req;
    qrv_recv_req_t recv_req;
    End end(link, tl.tls);

    /* Connected, though perhaps no longer established: the requester's
     * refused requests, begun at once, may have ended the connection here
     * already (its queue pair in error, or the requester's notice). */
    ASSERT_NE(nullptr, end.conn());
    /* Progressing meanwhile: some transports serve one-sided requests here. */
    EXPECT_EQ("refused", end.exchange("waiting"));
    PostRecv(end, &recv_req, in);
    PostSend(end, &sync_req, QRV_REQ_OP_SEND_SYNC, sync);
    WaitAll(end, side,
            {{"receive of the requester's synchronous send", &recv_req.base},
             {"synchronous send", &sync_req.base}});
    EXPECT_EQ("done", end.exchange("done"));
    end.destroy();
}

using SideBody = void (*)(PeerLink &, const Transport &);

const SideBody kSides[][2] = {{SurvivorSide, KilledPeerSide},
                              {MappedSurvivorSide, KilledPeerSide},
                              {QueuedSenderSide, QueuedReceiverSide},
                              {LossSenderSide, LossReceiverSide},
                              {RequesterSide, TargetSide}};

/* ---- this process: the sides' notes carried across ---- */

/* Each side's next note, each given the other's; false where one is
 * missing (a side that failed, aborted or still waits). */
bool Relay(TwoProcess &peers, Fault fault, const char *step, std::string *notes = nullptr)
{
    std::string note[2];

    for (unsigned side = 0; side < 2; ++side) {
        if (!peers.link(side).recv(&note[side])) {
            ADD_FAILURE() << "no note from the " << side_name(fault, side) << " at " << step;
            return false;
        }
    }
    if (notes != nullptr) {
        notes[0] = note[0];
        notes[1] = note[1];
        return true;
    }
    return peers.link(0).send(note[1]) && peers.link(1).send(note[0]);
}

/* A peer stopped (SIGSTOP) until resume() or the end of the scope. */
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid)
    {
        EXPECT_EQ(0, kill(pid_, SIGSTOP)) << strerror(errno);
    }
    ~Stopped() { resume(); }
    Stopped(const Stopped &)            = delete;
    Stopped &operator=(const Stopped &) = delete;

    void resume()
    {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            pid_ = -1;
        }
    }

private:
    pid_t pid_;
};

using FaultParam = std::tuple<Transport, Fault>;

class PeerFault : public ::testing::TestWithParam<FaultParam> {};

TEST_P(PeerFault, EveryRequestEnds)
{
    const Transport &tl = std::get<0>(GetParam());
    const Fault fault   = std::get<1>(GetParam());

    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    SCOPED_TRACE(std::string(tl.name) + " " + fault_name(fault));
    FaultEnv env(fault);
    TwoProcess peers(kLinkWaitSec + 30);

    for (unsigned side = 0; side < 2; ++side) {
        peers.start([&, side](PeerLink &link) {
            link.deadline_sec = kLinkWaitSec;
            kSides[(int)fault][side](link, tl);
        });
    }
    peers.link(0).deadline_sec = kLinkWaitSec;
    peers.link(1).deadline_sec = kLinkWaitSec;

    bool going = Relay(peers, fault, "the addresses") && Relay(peers, fault, "the connection");
    switch (fault) {
    case Fault::KillPeer:
    case Fault::KillPeerMappedBuffers:
        if (going) {
            std::string notes[2];
            going = Relay(peers, fault, "the small sends", notes);
            peers.kill_peer(1);
            going = going && peers.link(0).send("killed");
        }
        break;
    case Fault::TxQueueOfOne:
        if (going) {
            std::string notes[2], destroyed;
            going = Relay(peers, fault, "the posted receives", notes);
            /* The receiver stands still while the sender tears down. */
            Stopped stopped(peers.pid(1));
            going = going && peers.link(0).send(notes[1]) && peers.link(0).recv(&destroyed);
            stopped.resume();
            going = going && peers.link(1).send(notes[0]);
        }
        break;
    case Fault::LostSend:
        going = going && Relay(peers, fault, "the end of the exchanges");
        break;
    default:
        going = going && Relay(peers, fault, "the refused requests") &&
                Relay(peers, fault, "the end of the requests");
        break;
    }
    if (!going) {
        /* One side is gone or stuck: the other would only wait out its link. */
        peers.kill_peer();
    }
    EXPECT_TRUE(going && peers.join()) << "a side failed, aborted or did not return";
}

std::string FaultCaseName(const ::testing::TestParamInfo<FaultParam> &info)
{
    return std::string(std::get<0>(info.param).name) + fault_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerFault,
                         ::testing::Combine(::testing::ValuesIn(kTransports),
                                            ::testing::Values(Fault::KillPeer,
                                                              Fault::KillPeerMappedBuffers,
                                                              Fault::TxQueueOfOne, Fault::LostSend,
                                                              Fault::RefusedRemoteAccess)),
                         FaultCaseName);

} // namespace

/* ---- a connection that cannot be set up, or only with lowered settings ---- */

namespace {

/* Each side's notes, given to the other, step by step; false where one is
 * missing (a side that failed, aborted or still waits). */
bool RelaySteps(TwoProcess &peers, unsigned steps, const char *what)
{
    std::string note[2];

    for (unsigned step = 0; step < steps; ++step) {
        for (unsigned side = 0; side < 2; ++side) {
            if (!peers.link(side).recv(&note[side])) {
                ADD_FAILURE() << what << ": no note from side " << side << " at step " << step;
                return false;
            }
        }
        if (!peers.link(0).send(note[1]) || !peers.link(1).send(note[0])) {
            return false;
        }
    }
    return true;
}

/* Both sides' processes run body; this one carries their notes. */
void RunBothSides(const std::function<void(PeerLink &, unsigned)> &body, unsigned steps,
                  const char *what)
{
    TwoProcess peers(kLinkWaitSec + 30);

    for (unsigned side = 0; side < 2; ++side) {
        peers.start([&, side](PeerLink &link) {
            link.deadline_sec = kLinkWaitSec;
            body(link, side);
        });
    }
    peers.link(0).deadline_sec = kLinkWaitSec;
    peers.link(1).deadline_sec = kLinkWaitSec;
    if (!RelaySteps(peers, steps, what)) {
        peers.kill_peer();
    }
    EXPECT_TRUE(peers.join()) << "a side failed, aborted or did not return";
}

/*
 * A setting of both sides that the adapter does not take as it is (past a
 * limit that it states, or within them all and refused at creation): the
 * endpoint lowers it with a warning that names the option, and every message
 * of an exchange then passes; or it refuses the endpoint with a line that
 * names the option. No side waits to a deadline.
 */
struct AdapterSetting {
    const char *name;
    const char *tls;
    const char *var;
    const char *value;
    const char *line; /* logged at the endpoint's creation */
    bool refused;
};

void PrintTo(const AdapterSetting &s, std::ostream *os)
{
    *os << s.name;
}

const AdapterSetting kAdapterSettings[] = {
    {"RcTxQueueLen8193", "rc", "QRV_RC_TX_QUEUE_LEN", "8193",
     "RC TX_QUEUE_LEN 8193 is more than the adapter creates with send requests of 128 inline "
     "bytes, using 8192",
     false},
    {"RcTxQueueLen16384", "rc", "QRV_RC_TX_QUEUE_LEN", "16384",
     "RC TX_QUEUE_LEN 16384 is more than the adapter creates with send requests of 128 inline "
     "bytes, using 8192",
     false},
    {"RcTxMaxInline4096", "rc", "QRV_RC_TX_MAX_INLINE", "4096",
     "RC TX_MAX_INLINE 4096 is more than the adapter takes in a send request, using 512", false},
    {"RcTxMaxInline100000", "rc", "QRV_RC_TX_MAX_INLINE", "100000",
     "RC TX_MAX_INLINE 100000 is more than the adapter takes in a send request, using 512", false},
    {"RcMaxRdmaDstOps1000", "rc", "QRV_RC_MAX_RDMA_DST_OPS", "1000",
     "RC MAX_RDMA_DST_OPS 1000 exceeds the adapter's 16 RDMA reads and atomics in flight per "
     "queue pair, using 16",
     false},
    {"DcTxQueueLen16384", "dc", "QRV_DC_TX_QUEUE_LEN", "16384",
     "DC TX_QUEUE_LEN 16384 is more than the adapter creates with send requests of 128 inline "
     "bytes, using 8192",
     false},
    {"DcQpLimit100000", "dc", "QRV_DC_QP_LIMIT", "100000", "DC_QP_LIMIT 4096: the adapter created",
     true},
};

/* Steps of the notes: the addresses, the connection, the end of the
 * exchange; or the refusal alone. */
constexpr unsigned kSettingSteps        = 3;
constexpr unsigned kRefusedSettingSteps = 1;

/* Both sides take the adapter's queue pairs at the same time. The one that
 * runs out on its way names the option; the other may find none left even
 * for its first, and is refused with the adapter's own line. */
void RefusedSettingSide(PeerLink &link, const AdapterSetting &s)
{
    static const std::string kNamed = "refused, naming the option";
    qrv_test::ScopedEnv env{{"QRV_TLS", s.tls}};
    qrv_test::PollContext context;
    qrv_ep_opts_t *opts;
    qrv_ep_h ep = nullptr;
    qrv_error_t status;
    std::string logged, theirs;
    bool named;

    ASSERT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
    {
        qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
        status = qrv_ep_create(context.get(), opts, &ep);
        named  = log.has(s.line);
        logged = log.text();
    }
    qrv_config_free_ep_opts(opts);
    EXPECT_NE(QRV_OK, status) << logged;
    if (ep != nullptr) {
        qrv_ep_destroy(ep);
    }
    link.send(named ? kNamed : "refused");
    EXPECT_TRUE(link.recv(&theirs));
    EXPECT_TRUE(named || (theirs == kNamed)) << "neither side named the option; this one logged:\n"
                                             << logged;
}

/* Messages of every kind each way (inline, copied, rendezvous) and a get. */
void SettingExchangeSide(PeerLink &link, const AdapterSetting &s, unsigned side)
{
    const std::string name = std::string("side ") + std::to_string(side);
    const std::vector<size_t> sizes{kSmallSize, kCopiedSize, kFaultRndvSize};
    std::vector<std::string> out, in;
    std::vector<qrv_send_req_t> sends(sizes.size() + 1);
    std::vector<qrv_recv_req_t> recvs(sizes.size());
    std::vector<Awaited> awaited;
    std::string get(kSmallSize, '\0');
    std::unique_ptr<End> end;

    {
        qrv_test::LogCapture log(QRV_LOG_LEVEL_WARN);
        end = std::make_unique<End>(link, s.tls);
        EXPECT_TRUE(log.has(s.line)) << log.text();
    }
    ASSERT_TRUE(end->ready());
    for (size_t i = 0; i < sizes.size(); ++i) {
        out.emplace_back(sizes[i], (char)('a' + i));
        in.emplace_back(sizes[i], '\0');
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        PostRecv(*end, &recvs[i], in[i]);
        awaited.push_back({"receive " + std::to_string(i), &recvs[i].base});
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        PostSend(*end, &sends[i], QRV_REQ_OP_SEND, out[i]);
        awaited.push_back({"send " + std::to_string(i), &sends[i].base});
    }
    PostSend(*end, &sends[sizes.size()], QRV_REQ_OP_GET, get);
    awaited.push_back({"get", &sends[sizes.size()].base});
    WaitAllOk(*end, name.c_str(), awaited);
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(std::string(sizes[i], (char)('a' + i)), in[i]) << name << " message " << i;
    }
    EXPECT_EQ("done", end->exchange("done"));
    end->destroy();
}

class AdapterSettingBetweenProcesses : public ::testing::TestWithParam<AdapterSetting> {};

TEST_P(AdapterSettingBetweenProcesses, EveryMessagePassesOrTheEndpointIsRefused)
{
    const AdapterSetting &s = GetParam();

    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env{{s.var, s.value}};
    RunBothSides(
        [&](PeerLink &link, unsigned side) {
            if (s.refused) {
                RefusedSettingSide(link, s);
            } else {
                SettingExchangeSide(link, s, side);
            }
        },
        s.refused ? kRefusedSettingSteps : kSettingSteps, s.name);
}

INSTANTIATE_TEST_SUITE_P(Table, AdapterSettingBetweenProcesses,
                         ::testing::ValuesIn(kAdapterSettings),
                         [](const ::testing::TestParamInfo<AdapterSetting> &info) {
                             return std::string(info.param.name);
                         });

/*
 * One side's connection setup fails on purpose: softdev refuses its queue
 * pair's creation or its move to a state, at the step where the handshake
 * meets it. Without another transport, the side's requests end with
 * QRV_ERR_UNREACHABLE, and so do its peer's (a receive of its message
 * included) without waiting for it: it no longer progresses once its own
 * requests ended, and the out-of-band TIMEOUT, after which an unanswered
 * peer is given up, is far longer than any wait. With UD besides, both
 * sides fall back to it and every message passes.
 */
struct SetupFault {
    const char *name;
    const char *tls;
    const char *rule;    /* at the failing side, once its endpoint exists */
    bool failing_starts; /* its send starts the handshake; else the peer's requests do */
    bool falls_back;
};

void PrintTo(const SetupFault &f, std::ostream *os)
{
    *os << f.name;
}

const SetupFault kSetupFaults[] = {
    {"RcCreateAtInitiator", "rc", "refuse:call=create_qp,type=rc", true, false},
    {"RcCreateAtResponder", "rc", "refuse:call=create_qp,type=rc", false, false},
    {"RcConnectAtResponder", "rc", "refuse:call=modify_qp,type=rc,state=rtr", false, false},
    {"RcConnectAtInitiator", "rc", "refuse:call=modify_qp,type=rc,state=rts", true, false},
    {"RcUdCreateFallsBack", "rc,ud", "refuse:call=create_qp,type=rc", true, true},
    {"RcUdConnectFallsBack", "rc,ud", "refuse:call=modify_qp,type=rc,state=rtr", false, true},
};

/* Steps of the notes: the addresses, the connection, the rule in place,
 * the first requests posted, their end. */
constexpr unsigned kSetupFaultSteps = 5;

/* Side 0 meets the refusal, side 1 is its peer. */
void SetupFaultSide(PeerLink &link, const SetupFault &f, unsigned side)
{
    const bool failing = (side == 0);
    const char *name   = failing ? "failing side" : "peer";
    std::string out(kSmallSize, failing ? 'f' : 'p'), in(kSmallSize, '\0');
    const qrv_error_t expected = f.falls_back ? QRV_OK : QRV_ERR_UNREACHABLE;
    qrv_send_req_t send;
    qrv_recv_req_t recv;
    std::string note;
    End end(link, f.tls, false);

    ASSERT_NE(nullptr, end.conn());
    if (failing) {
        EXPECT_GE(SoftdevCtl(std::string("inject ") + f.rule), 0) << f.rule;
    }
    end.exchange(failing ? "armed" : "ready");

    /* The side that starts posts first; the other waits for its word, and
     * answers its handshake meanwhile. */
    if (failing == f.failing_starts) {
        PostSend(end, &send, QRV_REQ_OP_SEND, out);
        PostRecv(end, &recv, in);
        end.exchange("started");
    } else {
        end.exchange("waiting");
        PostRecv(end, &recv, in);
        PostSend(end, &send, QRV_REQ_OP_SEND, out);
    }
    if (WaitAll(end, name, {{"send", &send.base}, {"receive", &recv.base}})) {
        EXPECT_EQ(expected, send.base.error) << "the " << name << "'s send";
        EXPECT_EQ(expected, recv.base.error) << "the " << name << "'s receive";
    }
    if (f.falls_back) {
        EXPECT_EQ(QRV_TL_UD, qrv_test::MockFabric::tl_of(end.conn())) << name;
        EXPECT_EQ("ended", end.exchange("ended"));
    } else if (failing) {
        /* Nothing more from here: the peer's requests end without it. */
        EXPECT_TRUE(link.send("ended"));
        EXPECT_TRUE(link.recv(&note));
    } else {
        EXPECT_EQ("ended", end.exchange("ended"));
    }
    if (failing) {
        EXPECT_GE(SoftdevCtl("inject clear"), 0);
    }
    end.destroy();
}

class SetupFailureBetweenProcesses : public ::testing::TestWithParam<SetupFault> {};

TEST_P(SetupFailureBetweenProcesses, PeersRequestsEndWithAnError)
{
    const SetupFault &f = GetParam();

    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    qrv_test::ScopedEnv env{{"QRV_OOB_TIMEOUT", "600s"}};
    RunBothSides([&](PeerLink &link, unsigned side) { SetupFaultSide(link, f, side); },
                 kSetupFaultSteps, f.name);
}

INSTANTIATE_TEST_SUITE_P(Table, SetupFailureBetweenProcesses, ::testing::ValuesIn(kSetupFaults),
                         [](const ::testing::TestParamInfo<SetupFault> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
