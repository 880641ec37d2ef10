#include "common/msg_two_process.h"
#include "common/now_sec.h"

#include <gtest/gtest.h>
#include <time.h>

#include <qrv/api/qrv_config.h>

#include "common/knem_preload.h"
#include "common/mock_tl.h"
#include "common/softdev_ctl.h"
#include "common/stats_on.h"
#include "common/wait_pace.h"
#include "qrv/tl/tl/tl.h"

namespace qrv_test {

namespace {

/* Every wait of either side, the whole run included: generous for a loaded
 * machine, and short of the test's own timeout so that a hang is reported
 * here, naming what was awaited, not by the runner killing the test. */
constexpr double kDeadlineSec = 280;

/* Ends the injected faults of what this process sends. */
void StopInjecting()
{
    EXPECT_GE(SoftdevCtl("inject clear"), 0);
}

/* One side's part once its end is connected. */
void RunSide(MsgEnd &end, const MsgTransport &transport)
{
    ASSERT_TRUE(end.ready()) << transport.name << ": no connection within the deadline";
    ASSERT_EQ(transport.tl, MockFabric::tl_of(end.conn())) << transport.name;
    RunMessagingBody(end);
    if (transport.check != nullptr) {
        /* A body that stopped early leaves the peer elsewhere in the
         * table; a failed check does not, and the peer waits for its word. */
        const bool in_step = !::testing::Test::HasFailure();
        transport.check(end, transport);
        /* The peer's end stays until this side has read its channel: a
         * disconnect would move the connection back to the out-of-band
         * channel under the check. */
        if (in_step) {
            end.exchange("checked");
        }
    }
    if (transport.inject != nullptr) {
        StopInjecting();
    }
}

} // namespace

MsgEnd::MsgEnd(PeerLink &link, bool sender, const EnvList &env)
    : MsgEnd(link, sender, env, MsgEndSetup{})
{}

MsgEnd::MsgEnd(PeerLink &link, bool sender, const EnvList &env, const MsgEndSetup &setup)
    : link_(link), sender_(sender)
{
    qrv_context_opts_t *context_opts;
    qrv_ep_opts_t *opts;
    char address[512];
    size_t length = sizeof(address);

    deadline_sec = kDeadlineSec;
    for (const auto &var : env) {
        env_.set(var.first.c_str(), var.second.c_str());
    }
    EXPECT_EQ(QRV_OK, qrv_config_read_context_opts(&context_opts));
    context_opts->async_mode = setup.async_mode;
    EXPECT_EQ(QRV_OK, qrv_init(context_opts, &context_));
    qrv_config_free_context_opts(context_opts);
    if (context_ == nullptr) {
        return;
    }
    if (setup.on_context) {
        setup.on_context(context_);
    }
    EXPECT_EQ(QRV_OK, qrv_config_read_ep_opts(&opts));
    EXPECT_EQ(QRV_OK, qrv_ep_create(context_, opts, &ep_));
    qrv_config_free_ep_opts(opts);
    if (ep_ == nullptr) {
        return;
    }
    EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep_, address, &length));
    std::string theirs = link_.exchange(std::string(address, length));
    if (theirs.empty()) {
        return;
    }
    EXPECT_EQ(QRV_OK, qrv_ep_connect(ep_, theirs.data(), &conn_));
    EXPECT_EQ(QRV_OK, qrv_mq_create(context_, 3, &mq_));
    if (!setup.wire_up) {
        return;
    }
    EXPECT_EQ(QRV_OK, qrv_ep_wireup(ep_));
    WaitPace pace;
    for (double deadline = NowSec() + kDeadlineSec; !ready() && (NowSec() < deadline);) {
        qrv_progress(context_);
        pace.idle();
    }
    /* Neither side starts before the other is connected too. */
    exchange("connected");
}

MsgEnd::~MsgEnd()
{
    if (mq_ != nullptr) {
        qrv_mq_destroy(mq_);
    }
    if (ep_ != nullptr) {
        qrv_ep_destroy(ep_);
    }
    if (context_ != nullptr) {
        qrv_cleanup(context_);
    }
}

bool MsgEnd::ready() const
{
    return (conn_ != nullptr) && MockFabric::established(conn_);
}

std::string MsgEnd::exchange(const std::string &mine)
{
    std::string theirs;

    EXPECT_TRUE(link_.send(mine));
    EXPECT_TRUE(link_.recv(&theirs, [this] { qrv_progress(context_); }));
    return theirs;
}

void RunMessagingBetweenProcesses(const MsgTransport &transport)
{
    if (transport.knem && !KnemEnter()) {
        return;
    }
    if (qrv_tls[QRV_TL_OOB] == nullptr) {
        GTEST_SKIP() << "the out-of-band transport is not built";
    }
    if (qrv_tls[transport.tl] == nullptr) {
        GTEST_SKIP() << transport.name << ": the transport is not built";
    }
    ScopedEnv env;
    for (const auto &var : transport.env) {
        env.set(var.first.c_str(), var.second.c_str());
    }
    if (transport.inject != nullptr) {
        env.set("QRV_SOFTDEV_INJECT", transport.inject);
    }
    StatsOn stats;
    TwoProcess peers(kDeadlineSec);

    peers.start([&](PeerLink &link) {
        link.deadline_sec = kDeadlineSec;
        MsgEnd end(link, false, transport.receiver_env);
        RunSide(end, transport);
    });

    peers.link().deadline_sec = kDeadlineSec;
    {
        MsgEnd end(peers.link(), true, transport.sender_env);
        RunSide(end, transport);
    }
    /* A peer waiting for a sender that gave up would only time out. */
    if (::testing::Test::HasFatalFailure()) {
        peers.kill_peer();
        return;
    }
    EXPECT_TRUE(peers.join());
}

} // namespace qrv_test
