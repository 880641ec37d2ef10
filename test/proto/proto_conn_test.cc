/* Connections over the test transports: the establishment handshake in its
 * crossing cases, rejects, CNR, out-of-band losses, duplicates and
 * reordering, flush, disconnect, and what destruction ends. */
#include <gtest/gtest.h>

#include <time.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "proto/proto_fixture.h"
#include "proto/proto_recv_fixture.h"
#include "qrv/proto/proto_match.h"

using qrv_test::LogCapture;
using qrv_test::MockAction;
using qrv_test::MockFabric;
using qrv_test::MockPacket;
using qrv_test::MockProtoTest;
using qrv_test::Recv;
using qrv_test::TestSend;

namespace {

constexpr unsigned kDataTls = (1u << QRV_TL_RC) | (1u << QRV_TL_DC) | (1u << QRV_TL_UD);

/* Two endpoints connected to each other; "master" is the one whose slot
 * uuid is smaller, which wins when both start a handshake at once. */
class ConnPair : public MockProtoTest {
protected:
    void SetUp() override { make_pair(); }

    void make_pair(unsigned tls = kDataTls, bool preconnect = false)
    {
        qrv_proto_ep_t *first  = fabric_.create_ep(tls, 1, preconnect);
        qrv_proto_ep_t *second = fabric_.create_ep(tls, 1, preconnect);

        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, second);
        if (first->uuids[0] < second->uuids[0]) {
            master_ep_ = first;
            slave_ep_  = second;
        } else {
            master_ep_ = second;
            slave_ep_  = first;
        }
        master_ = fabric_.connect(master_ep_, slave_ep_);
        slave_  = fabric_.connect(slave_ep_, master_ep_);
        ASSERT_NE(nullptr, master_);
        ASSERT_NE(nullptr, slave_);
    }

    void TearDown() override
    {
        if (master_ep_ != nullptr) {
            fabric_.destroy_ep(master_ep_);
        }
        if (slave_ep_ != nullptr) {
            fabric_.destroy_ep(slave_ep_);
        }
    }

    bool is_master_node(unsigned node) { return node == fabric_.node(master_ep_); }

    /* Both ends on the same data transport, in the same transaction. */
    void expect_established(qrv_tl_id_t tl)
    {
        EXPECT_TRUE(MockFabric::established(master_)) << qrv_proto_conn_switch_status_str(master_);
        EXPECT_TRUE(MockFabric::established(slave_)) << qrv_proto_conn_switch_status_str(slave_);
        EXPECT_EQ(tl, MockFabric::tl_of(master_));
        EXPECT_EQ(tl, MockFabric::tl_of(slave_));
        EXPECT_EQ(master_->switch_txn_id, slave_->switch_txn_id);
    }

    bool both_settled()
    {
        return (master_->next_channel == nullptr) && (slave_->next_channel == nullptr) &&
               !(master_->switch_status & QRV_PROTO_CONN_SWITCH_STARTED) &&
               !(slave_->switch_status & QRV_PROTO_CONN_SWITCH_STARTED);
    }

    qrv_proto_ep_t *master_ep_ = nullptr, *slave_ep_ = nullptr;
    qrv_proto_conn_t *master_ = nullptr, *slave_ = nullptr;
};

/* ---- the crossing table ---- */

enum class Role {
    Master,
    Slave
};

struct CrossCase {
    const char *name;
    bool master_sends;
    bool slave_sends;
    /* Refusals by role and transport; called once per attempt. */
    qrv_error_t (*create_error)(Role role, qrv_tl_id_t tl, unsigned attempt);
    qrv_error_t (*connect_error)(Role role, qrv_tl_id_t tl, unsigned attempt);
    MockAction (*oob_action)(const MockPacket &packet);
    qrv_tl_id_t expect_tl;   /* QRV_TL_OOB: no transport */
    qrv_error_t expect_send; /* outcome of the sends that started it */
    const char *expect_line; /* a trace line that shows the case's path */
};

/* Test logs name the case rather than dump its bytes. */
void PrintTo(const CrossCase &c, std::ostream *os)
{
    *os << c.name;
}

qrv_error_t Never(Role, qrv_tl_id_t, unsigned)
{
    return QRV_OK;
}

/* The slave's first rc channel fails: its own search picks dc while the
 * master's picks rc. */
qrv_error_t SlaveRcOnce(Role role, qrv_tl_id_t tl, unsigned attempt)
{
    return ((role == Role::Slave) && (tl == QRV_TL_RC) && (attempt == 0)) ? QRV_ERR_BUSY : QRV_OK;
}
qrv_error_t MasterRcOnce(Role role, qrv_tl_id_t tl, unsigned attempt)
{
    return ((role == Role::Master) && (tl == QRV_TL_RC) && (attempt == 0)) ? QRV_ERR_BUSY : QRV_OK;
}
qrv_error_t SlaveNoRc(Role role, qrv_tl_id_t tl, unsigned)
{
    return ((role == Role::Slave) && (tl == QRV_TL_RC)) ? QRV_ERR_EXCEEDS_LIMIT : QRV_OK;
}
qrv_error_t SlaveNone(Role role, qrv_tl_id_t, unsigned)
{
    return (role == Role::Slave) ? QRV_ERR_NO_MEMORY : QRV_OK;
}
qrv_error_t SlaveRcConnect(Role role, qrv_tl_id_t tl, unsigned)
{
    return ((role == Role::Slave) && (tl == QRV_TL_RC)) ? QRV_ERR_IO_ERROR : QRV_OK;
}
qrv_error_t SlaveConnectsNothing(Role role, qrv_tl_id_t tl, unsigned)
{
    return (role == Role::Slave) ? QRV_ERR_IO_ERROR : QRV_OK;
}
qrv_error_t MasterRcConnectOnce(Role role, qrv_tl_id_t tl, unsigned attempt)
{
    return ((role == Role::Master) && (tl == QRV_TL_RC) && (attempt == 0)) ? QRV_ERR_IO_ERROR
                                                                           : QRV_OK;
}

MockAction Deliver(const MockPacket &)
{
    return MockAction::Deliver;
}
MockAction DuplicateAll(const MockPacket &)
{
    return MockAction::Duplicate;
}
MockAction DropFirst(const MockPacket &p)
{
    return (p.attempt == 0) ? MockAction::Drop : MockAction::Deliver;
}
/* Requests overtaken by what follows them. */
MockAction DelayCreq(const MockPacket &p)
{
    return (p.type() == QRV_PROTO_PACKET_CREQ) ? MockAction::Delay : MockAction::Deliver;
}
MockAction DelayAnswers(const MockPacket &p)
{
    return ((p.type() == QRV_PROTO_PACKET_CREP) || (p.type() == QRV_PROTO_PACKET_CREJ))
               ? MockAction::Delay
               : MockAction::Deliver;
}

const CrossCase kCrossCases[] = {
    {"MasterAlone", true, false, Never, Never, Deliver, QRV_TL_RC, QRV_OK, "CSTART_ACK(1, rc)"},
    {"SlaveAlone", false, true, Never, Never, Deliver, QRV_TL_RC, QRV_OK, "CSTART_ACK(1, rc)"},
    {"BothSameTransport", true, true, Never, Never, Deliver, QRV_TL_RC, QRV_OK,
     "master: ignoring CREQ"},
    {"BothDifferentSlaveFollows", true, true, SlaveRcOnce, Never, Deliver, QRV_TL_RC, QRV_OK,
     "slave: aborting transition because CREQ had a different transport (got: rc)"},
    {"BothDifferentMasterLeads", true, true, MasterRcOnce, Never, Deliver, QRV_TL_DC, QRV_OK,
     "slave: aborting transition because CREQ had a different transport (got: dc)"},
    {"RejectThenNextTransport", true, false, SlaveNoRc, Never, Deliver, QRV_TL_DC, QRV_OK,
     "abort transition due to got reject"},
    {"CrossingReject", true, true, SlaveNoRc, Never, Deliver, QRV_TL_DC, QRV_OK, "sending reject"},
    {"RejectEverything", true, false, SlaveNone, Never, Deliver, QRV_TL_OOB, QRV_ERR_UNREACHABLE,
     "no valid transport to"},
    {"ConnectFailsAtRequestSide", true, false, Never, SlaveRcConnect, Deliver, QRV_TL_DC, QRV_OK,
     "CREJ(0, rc)"},
    {"BothSendRejectEverything", true, true, SlaveNone, Never, Deliver, QRV_TL_OOB,
     QRV_ERR_UNREACHABLE, "no valid transport to"},
    {"BothSendNothingConnects", true, true, Never, SlaveConnectsNothing, Deliver, QRV_TL_OOB,
     QRV_ERR_UNREACHABLE, "no valid transport to"},
    {"ConnectFailsAtReplySide", true, false, Never, MasterRcConnectOnce, Deliver, QRV_TL_DC, QRV_OK,
     "abort transition due to connect failure"},
    {"OobDuplicates", true, true, Never, Never, DuplicateAll, QRV_TL_RC, QRV_OK, "with old tid"},
    {"OobDuplicatesWithReject", true, true, SlaveNoRc, Never, DuplicateAll, QRV_TL_DC, QRV_OK,
     "with old tid"},
    {"OobLosses", true, true, Never, Never, DropFirst, QRV_TL_RC, QRV_OK, "master: ignoring CREQ"},
    {"OobRequestsOvertaken", true, true, MasterRcOnce, Never, DelayCreq, QRV_TL_DC, QRV_OK,
     "slave: aborting transition"},
    {"OobAnswersOvertaken", true, true, Never, MasterRcConnectOnce, DelayAnswers, QRV_TL_DC, QRV_OK,
     "abort transition due to connect failure"},
};

class Crossing : public ConnPair, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(Crossing, BothEndsAgree)
{
    const CrossCase &c = GetParam();
    std::map<std::pair<unsigned, int>, unsigned> creates, connects;
    TestSend from_master("m"), from_slave("s");

    fabric_.channel_create_error = [&](unsigned node, qrv_tl_id_t tl) {
        Role role = is_master_node(node) ? Role::Master : Role::Slave;
        return c.create_error(role, tl, creates[{node, tl}]++);
    };
    fabric_.channel_connect_error = [&](unsigned node, qrv_tl_id_t tl) {
        Role role = is_master_node(node) ? Role::Master : Role::Slave;
        return c.connect_error(role, tl, connects[{node, tl}]++);
    };
    fabric_.on_packet = c.oob_action;

    LogCapture log(QRV_LOG_LEVEL_TRACE);
    if (c.master_sends) {
        from_master.post(master_);
    }
    if (c.slave_sends) {
        from_slave.post(slave_);
    }
    bool settled = fabric_.run_until([&] {
        return both_settled() && (!c.master_sends || from_master.completed()) &&
               (!c.slave_sends || from_slave.completed());
    });
    log.text(); /* ends the capture: failures below show */
    ASSERT_TRUE(settled);
    if (qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_TRACE)) {
        EXPECT_TRUE(log.has(c.expect_line)) << c.expect_line;
    }

    if (c.expect_tl == QRV_TL_OOB) {
        EXPECT_EQ(QRV_TL_OOB, MockFabric::tl_of(master_));
        EXPECT_EQ(QRV_TL_OOB, MockFabric::tl_of(slave_));
        EXPECT_FALSE(master_->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID);
    } else {
        expect_established(c.expect_tl);
    }
    if (c.master_sends) {
        EXPECT_EQ(c.expect_send, from_master.req.base.error);
        EXPECT_EQ(1, from_master.callbacks);
    }
    if (c.slave_sends) {
        EXPECT_EQ(c.expect_send, from_slave.req.base.error);
    }

    /* Both ends take the way back to the out-of-band channel together. */
    fabric_.destroy_ep(master_ep_);
    master_ep_ = nullptr;
    EXPECT_EQ(QRV_TL_OOB, MockFabric::tl_of(slave_));
    EXPECT_EQ(nullptr, slave_->next_channel);
    EXPECT_EQ(0u, slave_->switch_status &
                      (QRV_PROTO_CONN_TRANSPORT_VALID | QRV_PROTO_CONN_SWITCH_STARTED));
}

INSTANTIATE_TEST_SUITE_P(Table, Crossing, ::testing::ValuesIn(kCrossCases),
                         [](const ::testing::TestParamInfo<CrossCase> &info) {
                             return std::string(info.param.name);
                         });

/* Random losses, duplicates and delays of every out-of-band packet, with
 * one or both ends starting, and the way back: always the same end state. */
TEST_F(ConnPair, RandomOobFaultsAlwaysAgree)
{
    TearDown();
    master_ep_ = slave_ep_ = nullptr;

    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        make_pair();
        fabric_.on_packet = [&](const MockPacket &) {
            switch (rng() % 5) {
            case 0:
                return MockAction::Drop;
            case 1:
                return MockAction::Duplicate;
            case 2:
                return MockAction::Delay;
            default:
                return MockAction::Deliver;
            }
        };
        TestSend a("a"), b("b");
        unsigned who = rng() % 3;
        if (who != 1) {
            a.post(master_);
        }
        if (who != 0) {
            b.post(slave_);
        }
        ASSERT_TRUE(fabric_.run_until([&] {
            return both_settled() && MockFabric::established(master_) &&
                   MockFabric::established(slave_);
        }));
        expect_established(QRV_TL_RC);
        ASSERT_TRUE(fabric_.run_until(
            [&] { return ((who == 1) || a.completed()) && ((who == 0) || b.completed()); }));

        fabric_.destroy_ep((seed % 2) ? master_ep_ : slave_ep_);
        fabric_.destroy_ep((seed % 2) ? slave_ep_ : master_ep_);
        master_ep_ = slave_ep_ = nullptr;
        fabric_.on_packet      = nullptr;
        fabric_.progress(20); /* late copies reach no one */
    }
}

/* ---- single behaviours ---- */

/* Crossing requests for one transport: the master ignores the slave's and
 * the slave answers the master's from the channel it made already. */
TEST_F(ConnPair, CrossingRequestsMakeOneHandshake)
{
    TestSend a("a"), b("b");

    a.post(master_);
    b.post(slave_);
    ASSERT_TRUE(fabric_.run_until([&] { return a.completed() && b.completed(); }));
    expect_established(QRV_TL_RC);

    unsigned creps = 0, cstarts = 0;
    for (const MockPacket &p : fabric_.delivered) {
        creps += (p.type() == QRV_PROTO_PACKET_CREP);
        cstarts += (p.type() == QRV_PROTO_PACKET_CSTART);
    }
    EXPECT_EQ(1u, creps);
    EXPECT_EQ(1u, cstarts);
    EXPECT_EQ(QRV_OK, a.req.base.error);
    EXPECT_EQ(QRV_OK, b.req.base.error);
}

/* The master repeats its request when the slave's crosses it; held back
 * until both ends have switched, the repeat is ignored for its old
 * transaction and both ends still count as established and carry sends. */
TEST_F(ConnPair, LateRepeatOfACrossingRequestLeavesBothEstablished)
{
    unsigned master_creqs = 0;
    fabric_.on_packet     = [&](const MockPacket &p) {
        bool repeat = (p.type() == QRV_PROTO_PACKET_CREQ) && is_master_node(p.src) &&
                      (p.attempt == 0) && (master_creqs++ == 1);
        return repeat ? MockAction::Hold : MockAction::Deliver;
    };
    TestSend a("a"), b("b");

    a.post(master_);
    b.post(slave_);
    ASSERT_TRUE(fabric_.run_until([&] { return a.completed() && b.completed(); }));
    ASSERT_EQ(1u, fabric_.held.size()) << "the master did not repeat its request";
    expect_established(QRV_TL_RC);

    fabric_.release_held();
    fabric_.progress(10);
    EXPECT_TRUE(slave_->switch_status & QRV_PROTO_CONN_CREQ_IGNORED)
        << qrv_proto_conn_switch_status_str(slave_);
    expect_established(QRV_TL_RC);

    TestSend second("second");
    second.post(slave_);
    ASSERT_TRUE(fabric_.run_until([&] { return second.completed(); }));
    EXPECT_EQ(QRV_OK, second.req.base.error);
}

/* Establishment packets that a late duplicate or a confused peer sends
 * change nothing on an established connection. */
TEST_F(ConnPair, LateEstablishmentPacketsAreIgnored)
{
    TestSend first("first");

    first.post(master_);
    ASSERT_TRUE(fabric_.run_until([&] { return first.completed(); }));
    expect_established(QRV_TL_RC);
    qrv_tid_t txn_id = master_->switch_txn_id;

    std::vector<MockPacket> replay;
    for (const MockPacket &p : fabric_.delivered) {
        if (p.is_estb()) {
            replay.push_back(p);
        }
    }
    ASSERT_GE(replay.size(), 4u); /* CREQ, CREP, CSTART, CSTART_ACK */

    /* Each one again; the answers and confirmations also with the current
     * transaction id. */
    for (MockPacket p : replay) {
        fabric_.inject(p);
        if (p.type() == QRV_PROTO_PACKET_CREQ) {
            continue;
        }
        qrv_proto_conn_estb_header_t hdr = p.estb();
        hdr.txn_id                       = txn_id;
        memcpy(p.bytes.data(), &hdr, sizeof(hdr));
        fabric_.inject(p);
    }
    MockPacket cnr = replay.front();
    cnr.bytes[0]   = (char)(QRV_PROTO_PACKET_CNR | QRV_PROTO_PACKET_FLAG_LF);
    fabric_.inject(cnr);
    fabric_.progress(10);

    EXPECT_EQ(nullptr, master_->next_channel);
    EXPECT_EQ(nullptr, slave_->next_channel);
    EXPECT_TRUE(master_->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID);
    EXPECT_TRUE(slave_->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID);
    EXPECT_EQ(QRV_TL_RC, MockFabric::tl_of(master_));

    TestSend second("second");
    second.post(slave_);
    ASSERT_TRUE(fabric_.run_until([&] { return second.completed(); }));
    EXPECT_EQ(QRV_OK, second.req.base.error);
}

/* A packet from a peer is checked before use: bad transport ids, short
 * packets and addresses that run past the packet are dropped with a line. */
TEST_F(ConnPair, MalformedEstablishmentPacketsAreDropped)
{
    TestSend first("first");

    first.post(master_);
    ASSERT_TRUE(fabric_.run_until([&] { return first.completed(); }));
    fabric_.progress(3);

    MockPacket creq;
    for (const MockPacket &p : fabric_.delivered) {
        if (p.type() == QRV_PROTO_PACKET_CREQ) {
            creq = p;
            break;
        }
    }
    ASSERT_EQ(sizeof(qrv_proto_conn_estb_header_t) + 12, creq.bytes.size());
    qrv_proto_conn_estb_header_t hdr = creq.estb();
    hdr.txn_id                       = slave_->switch_txn_id;

    struct Case {
        const char *what;
        std::string bytes;
    };
    std::vector<Case> cases;
    qrv_proto_conn_estb_header_t bad_tl = hdr;
    bad_tl.tl_id                        = 9;
    cases.push_back({"transport 9", std::string((char *)&bad_tl, sizeof(bad_tl)) + "123456789abc"});
    cases.push_back({"shorter than its header", creq.bytes.substr(0, 20)});
    cases.push_back({"too short for a rc address", creq.bytes.substr(0, creq.bytes.size() - 3)});
    cases.push_back({"invalid proto packet type", std::string(1, (char)(14 | 0x80))});
    cases.push_back({"empty", std::string()});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(QRV_LOG_LEVEL_ERROR);
        MockPacket p = creq;
        p.bytes      = c.bytes;
        size_t count = fabric_.delivered.size();
        fabric_.inject(p);
        fabric_.progress(5);
        EXPECT_TRUE(log.has(c.bytes.empty() ? "empty segment" : c.what)) << log.text();
        EXPECT_EQ(count + 1, fabric_.delivered.size()) << "answered";
        EXPECT_TRUE(MockFabric::established(slave_));
    }
}

/* A CREQ for a transport this end did not enable is rejected with
 * QRV_ERR_UNREACHABLE without looking at the address it carries. */
TEST_F(ConnPair, RequestForATransportNotEnabledIsRejected)
{
    TearDown();
    master_ep_ = slave_ep_ = nullptr;
    make_pair((1u << QRV_TL_DC) | (1u << QRV_TL_UD));

    MockPacket creq;
    qrv_proto_conn_estb_header_t hdr{};
    hdr.protoh.type_flags = QRV_PROTO_PACKET_CREQ | QRV_PROTO_PACKET_FLAG_LF;
    hdr.ep_uuid           = master_ep_->uuids[0];
    hdr.dst_uuid          = slave_ep_->uuids[0];
    hdr.txn_id            = slave_->switch_txn_id;
    hdr.tl_id             = QRV_TL_RC;
    creq.src              = fabric_.node(master_ep_);
    creq.dst              = fabric_.node(slave_ep_);
    creq.tl               = QRV_TL_OOB;
    creq.channel          = 0;
    creq.attempt          = 0;
    creq.bytes            = std::string((char *)&hdr, sizeof(hdr)) + "segment!";
    fabric_.inject(creq);
    fabric_.progress(5);

    const MockPacket &answer = fabric_.delivered.back();
    ASSERT_EQ((unsigned)QRV_PROTO_PACKET_CREJ, answer.type());
    EXPECT_EQ((uint32_t)QRV_ERR_UNREACHABLE, answer.estb().status);
    EXPECT_EQ((uint32_t)QRV_TL_RC, answer.estb().tl_id);
    EXPECT_EQ(nullptr, slave_->next_channel);
    EXPECT_EQ(QRV_TL_OOB, MockFabric::tl_of(slave_));
    EXPECT_EQ(hdr.txn_id + 1, slave_->switch_txn_id);
}

/* A peer that has no connection yet answers CNR when it preconnects; the
 * request is repeated with the same transaction id until it has one. */
TEST_F(ConnPair, NotReadyPeerMakesTheRequestRepeat)
{
    TearDown();
    master_ep_ = fabric_.create_ep(kDataTls, 1, true);
    slave_ep_  = fabric_.create_ep(kDataTls, 1, true);
    master_    = fabric_.connect(master_ep_, slave_ep_);
    TestSend a("a");

    a.post(master_);
    fabric_.progress(12);

    std::vector<MockPacket> creqs, cnrs;
    for (const MockPacket &p : fabric_.delivered) {
        if (p.type() == QRV_PROTO_PACKET_CREQ) {
            creqs.push_back(p);
        } else if (p.type() == QRV_PROTO_PACKET_CNR) {
            cnrs.push_back(p);
        }
    }
    ASSERT_GE(creqs.size(), 3u);
    ASSERT_GE(cnrs.size(), 2u);
    for (const MockPacket &p : creqs) {
        EXPECT_EQ(creqs[0].estb().txn_id, p.estb().txn_id);
    }
    EXPECT_EQ(0u, cnrs[0].estb().status);
    EXPECT_EQ(0u, cnrs[0].estb().tm_score);
    EXPECT_EQ(master_ep_->uuids[0], creqs[0].estb().ep_uuid);
    EXPECT_EQ(slave_ep_->uuids[0], cnrs[0].estb().ep_uuid); /* the CREQ's destination */
    EXPECT_FALSE(a.completed());

    slave_ = fabric_.connect(slave_ep_, master_ep_);
    ASSERT_TRUE(fabric_.run_until([&] {
        return a.completed() && MockFabric::established(master_) && MockFabric::established(slave_);
    }));
    expect_established(QRV_TL_RC);
}

/* The connection's sends that arrive during a switch wait and go once it
 * is over; a flush then returns QRV_ERR_NO_PROGRESS. */
TEST_F(ConnPair, FlushDuringASwitchWaits)
{
    TestSend a("a");
    fabric_.on_packet = [](const MockPacket &p) {
        return (p.type() == QRV_PROTO_PACKET_CREP) ? MockAction::Hold : MockAction::Deliver;
    };

    a.post(master_);
    ASSERT_TRUE(fabric_.run_until([&] { return !fabric_.held.empty(); }));
    EXPECT_TRUE(master_->switch_status & QRV_PROTO_CONN_SWITCH_STARTED);

    qrv_async_block(&context()->async);
    EXPECT_EQ(QRV_ERR_NO_PROGRESS, qrv_proto_conn_flush(master_));
    qrv_async_unblock(&context()->async);
    EXPECT_FALSE(a.completed());

    fabric_.on_packet = nullptr;
    fabric_.release_held();
    ASSERT_TRUE(fabric_.run_until([&] { return a.completed(); }));
    expect_established(QRV_TL_RC);

    /* The way back: both ends on the out-of-band channel, nothing left. */
    EXPECT_EQ(QRV_OK, qrv_ep_powerdown(master_ep_));
    ASSERT_TRUE(fabric_.run_until([&] {
        return (MockFabric::tl_of(master_) == QRV_TL_OOB) &&
               (MockFabric::tl_of(slave_) == QRV_TL_OOB) && both_settled() &&
               (master_->refcount == 0);
    }));
    EXPECT_EQ(master_->switch_txn_id, slave_->switch_txn_id);
}

/* A disconnect runs a handshake back to the out-of-band channel with the
 * peer; the peer's sends that wait during it fail with QRV_ERR_CANCELED. */
TEST_F(ConnPair, DisconnectCancelsThePeersWaitingSends)
{
    TestSend first("first"), waiting("waiting");
    bool posted = false;

    first.post(master_);
    ASSERT_TRUE(fabric_.run_until([&] { return first.completed(); }));

    fabric_.on_packet = [&](const MockPacket &p) {
        /* The slave has answered; its sends now wait for the switch. */
        if ((p.type() == QRV_PROTO_PACKET_CSTART) && !posted) {
            EXPECT_TRUE(slave_->switch_status & QRV_PROTO_CONN_LOCAL_CONNECTED);
            waiting.post(slave_);
            posted = true;
        }
        return MockAction::Deliver;
    };
    EXPECT_EQ(QRV_OK, qrv_ep_disconnect(master_));
    master_ = nullptr;

    ASSERT_TRUE(posted);
    ASSERT_TRUE(fabric_.run_until([&] { return waiting.completed(); }));
    EXPECT_EQ(QRV_ERR_CANCELED, waiting.req.base.error);
    EXPECT_EQ(QRV_TL_OOB, MockFabric::tl_of(slave_));
    EXPECT_EQ(0u, slave_->switch_status & QRV_PROTO_CONN_TRANSPORT_VALID);
    EXPECT_TRUE(list_is_empty(&master_ep_->conn_list));
}

/* Destroying an endpoint ends every request its connections hold: sends
 * queued during the way back, sends waiting for a reply, and receives in
 * progress; their transactions leave the table. */
TEST_F(ConnPair, DestroyEndsEveryRequestItHolds)
{
    TestSend sync("sync"), queued("queued");
    qrv_proto_mq_t mq{context(), 1};
    qrv_recv_req_t eager_recv{}, rndv_recv{};

    sync.post(master_, true);
    ASSERT_TRUE(fabric_.run_until([&] { return sync.priv()->flags & QRV_PROTO_SREQ_FLAG_SENT; }));
    EXPECT_FALSE(sync.completed());
    EXPECT_NE(nullptr, qrv_proto_ep_find_txn(master_ep_, sync.priv()->txn.tid));

    /* A fragmented message being received, and a rendezvous receiver. */
    for (qrv_recv_req_t *r : {&eager_recv, &rndv_recv}) {
        r->base.mq           = &mq;
        r->base.state        = QRV_REQ_INPROGRESS;
        r->completion.source = master_;
    }
    qrv_async_block(&context()->async);
    master_->ongoing_recv                 = QRV_PROTO_CONN_RECV_SEND;
    master_->eager.rreq                   = &eager_recv;
    master_->eager.tail_seg               = nullptr;
    qrv_rreq_priv(&rndv_recv)->mem_region = nullptr;
    qrv_proto_rreq_set_txn(master_ep_, &rndv_recv);
    qrv_async_unblock(&context()->async);

    /* The way back starts; what is posted now waits for it. */
    EXPECT_EQ(QRV_OK, qrv_ep_powerdown(master_ep_));
    queued.post(master_);
    EXPECT_FALSE(queued.completed());

    fabric_.destroy_ep(master_ep_);
    master_ep_ = nullptr;

    EXPECT_EQ(QRV_ERR_CANCELED, sync.req.base.error);
    EXPECT_EQ(QRV_ERR_CANCELED, queued.req.base.error);
    EXPECT_EQ(1, sync.callbacks);
    EXPECT_EQ(1, queued.callbacks);
    EXPECT_EQ(QRV_REQ_COMPLETED, eager_recv.base.state);
    EXPECT_EQ(QRV_ERR_CANCELED, eager_recv.base.error);
    EXPECT_EQ(QRV_REQ_COMPLETED, rndv_recv.base.state);
    EXPECT_EQ(QRV_ERR_CANCELED, rndv_recv.base.error);
}

/* A connection that failed (its peer given up) takes no part in a later
 * handshake: the peer's CREQ starts nothing there, and the peer's switch,
 * left without an answer, ends with its sends once it has waited out the
 * out-of-band TIMEOUT (short here). */
TEST_F(ConnPair, FailedConnectionAnswersNoSwitch)
{
    TestSend refused("refused"), waiting("waiting");

    qrv_async_block(&context()->async);
    qrv_proto_conn_fail(master_, QRV_ERR_TIMED_OUT, "test");
    slave_ep_->opts.oob.timeout = 0.2;
    qrv_async_unblock(&context()->async);

    waiting.post(slave_);
    ASSERT_TRUE(
        fabric_.run_until([&] { return master_->switch_status & QRV_PROTO_CONN_CREQ_IGNORED; }));
    fabric_.progress(10);
    EXPECT_EQ(nullptr, master_->next_channel) << qrv_proto_conn_switch_status_str(master_);
    EXPECT_FALSE(master_->switch_status & QRV_PROTO_CONN_CREP_SENT);
    refused.post(master_);
    EXPECT_TRUE(refused.completed());
    EXPECT_EQ(QRV_ERR_TIMED_OUT, refused.req.base.error);

    /* Counted in time, not in passes: the bound is the only way out. */
    for (time_t deadline = time(nullptr) + 60;
         !waiting.completed() && (time(nullptr) < deadline);) {
        fabric_.progress();
    }
    ASSERT_TRUE(waiting.completed()) << qrv_proto_conn_switch_status_str(slave_);
    EXPECT_EQ(QRV_ERR_TIMED_OUT, waiting.req.base.error);
    EXPECT_EQ(nullptr, slave_->next_channel);
}

/* A search that finds no transport at one end (every channel it creates
 * fails, this once) ends the connection at both. The peer is told: its
 * receive of a message that will not come ends at once, as when the end is
 * lost, instead of waiting for ever over a connection that its own request
 * would otherwise have established; so do both ends' later sends, without a
 * handshake that the other would not answer. */
TEST_F(ConnPair, NoTransportAtOneEndEndsThePeersRequests)
{
    TestSend refused("refused"), later("later"), again("again");
    qrv_proto_mq_t mq{context(), 1};
    Recv recv(&mq, master_, 7, ~0u);
    bool slave_fails = true;

    fabric_.channel_create_error = [&](unsigned node, qrv_tl_id_t) {
        return (slave_fails && !is_master_node(node)) ? QRV_ERR_NO_MEMORY : QRV_OK;
    };
    /* The master's receive starts its handshake; the slave's own search,
     * before that request arrives, finds nothing. */
    recv.post();
    refused.post(slave_);
    slave_fails = false;
    EXPECT_TRUE(refused.completed());
    EXPECT_EQ(QRV_ERR_UNREACHABLE, refused.req.base.error);

    ASSERT_TRUE(fabric_.run_until([&] { return recv.done(); }))
        << qrv_proto_conn_switch_status_str(master_);
    EXPECT_EQ(QRV_ERR_UNREACHABLE, recv.req.base.error);
    EXPECT_EQ(nullptr, master_->next_channel);

    later.post(master_);
    again.post(slave_);
    EXPECT_TRUE(later.completed());
    EXPECT_EQ(QRV_ERR_UNREACHABLE, later.req.base.error);
    EXPECT_TRUE(again.completed());
    EXPECT_EQ(QRV_ERR_UNREACHABLE, again.req.base.error);
    fabric_.progress(10);
    EXPECT_TRUE(both_settled());
}

/* The peer's end fails a transaction ahead of this one: it answered the
 * CREQ, which advanced it, and failed before its CREP arrived (as an end
 * does whose new channel fails after it answered a CSTART). Its close notice
 * ends this end's switch and requests at once, not at the switch's bound. */
TEST_F(ConnPair, NoticeOfAPeerOneStepAheadEndsTheSwitch)
{
    TestSend waiting("waiting");

    master_ep_->opts.oob.timeout = 600;
    fabric_.on_packet            = [](const MockPacket &p) {
        return (p.type() == QRV_PROTO_PACKET_CREP) ? MockAction::Hold : MockAction::Deliver;
    };
    waiting.post(master_);
    ASSERT_TRUE(fabric_.run_until([&] { return !fabric_.held.empty(); }));
    ASSERT_EQ(master_->switch_txn_id + 1, slave_->switch_txn_id);

    qrv_async_block(&context()->async);
    qrv_proto_conn_fail(slave_, QRV_ERR_TIMED_OUT, "test");
    qrv_proto_conn_send_close_notice(slave_);
    qrv_async_unblock(&context()->async);

    ASSERT_TRUE(fabric_.run_until([&] { return waiting.completed(); }))
        << qrv_proto_conn_switch_status_str(master_);
    EXPECT_EQ(QRV_ERR_UNREACHABLE, waiting.req.base.error);
    EXPECT_EQ(QRV_ERR_UNREACHABLE, master_->failed);
    EXPECT_EQ(nullptr, master_->next_channel);
    /* The CREP that comes after is ignored. */
    fabric_.on_packet = nullptr;
    fabric_.release_held();
    fabric_.progress(10);
    EXPECT_EQ(nullptr, master_->next_channel);
}

/* The check of unanswered switches runs only while one is under way: once
 * both ends have switched, the next pass takes it off the progress chain
 * rather than a period of the bound later. */
TEST_F(ConnPair, SettledSwitchLeavesNoCheckOnTheProgressChain)
{
    TestSend send("x");

    send.post(master_);
    ASSERT_TRUE(fabric_.run_until([&] { return send.completed() && both_settled(); }));
    expect_established(QRV_TL_RC);
    fabric_.progress(1);
    EXPECT_FALSE(master_ep_->watching_switches);
    EXPECT_FALSE(slave_ep_->watching_switches);
}

/* Every establishment packet holds its connection until the transport is
 * done with it: a reject still on its way when the connection is destroyed
 * could otherwise be taken by the next connection of the same two slots. */
TEST_F(ConnPair, EstablishmentPacketsDoNotOutliveTheirConnection)
{
    TestSend send("x");

    /* The slave asks for rc, which the master cannot create: the master's
     * reject travels slowly, while the master itself waits for nothing. */
    fabric_.channel_create_error = [&](unsigned node, qrv_tl_id_t tl) {
        return (is_master_node(node) && (tl == QRV_TL_RC)) ? QRV_ERR_IO_ERROR : QRV_OK;
    };
    fabric_.delay_passes = 50;
    fabric_.on_packet    = [&](const MockPacket &p) {
        return ((p.type() == QRV_PROTO_PACKET_CREJ) && (p.estb().tl_id == QRV_TL_RC))
                      ? MockAction::Delay
                      : MockAction::Deliver;
    };

    send.post(slave_);
    ASSERT_TRUE(
        fabric_.run_until([&] { return master_->switch_status & QRV_PROTO_CONN_CREJ_SENT; }));
    auto reject_delivered = [&] {
        for (const MockPacket &p : fabric_.delivered) {
            if ((p.type() == QRV_PROTO_PACKET_CREJ) && (p.estb().tl_id == QRV_TL_RC)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_FALSE(reject_delivered());
    EXPECT_GT(master_->refcount, 0u);

    EXPECT_EQ(QRV_OK, qrv_ep_disconnect(master_));
    master_ = nullptr;
    EXPECT_TRUE(reject_delivered());
    /* The slave's search goes on to a peer that closed its end. */
    ASSERT_TRUE(fabric_.run_until([&] { return send.completed(); }));
    EXPECT_EQ(QRV_ERR_UNREACHABLE, send.req.base.error);
}

/* An address slot connected to itself: its request comes back through the
 * out-of-band channel and the self channel connects to its own address. */
TEST_F(MockProtoTest, LoopbackConnectsOverSelf)
{
    qrv_proto_ep_t *ep     = fabric_.create_ep((1u << QRV_TL_SELF) | kDataTls, 2);
    qrv_proto_conn_t *self = fabric_.connect(ep, ep, 1, 1);
    TestSend send("to myself");

    send.post(self);
    ASSERT_TRUE(fabric_.run_until([&] { return send.completed(); }));
    EXPECT_EQ(QRV_OK, send.req.base.error);
    EXPECT_TRUE(MockFabric::established(self));
    EXPECT_EQ(QRV_TL_SELF, MockFabric::tl_of(self));

    fabric_.destroy_ep(ep);
}

} // namespace
