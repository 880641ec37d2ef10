/* "dcs" lending on an endpoint record built in memory (no adapter): a
 * waiting channel takes nothing more, a channel that chooses anew gives
 * back what it holds, an initiator returns when it becomes idle, and a
 * channel that goes away while its initiator is busy leaves it to come back
 * on its own. Every initiator is always either lent or idle. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "qrv/tl/dc/dc.h"

namespace {

constexpr unsigned kSlots = 4;

class DcsPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ep_ = std::make_unique<qrv_dc_ep_t>();
        memset((void *)ep_.get(), 0, sizeof(qrv_dc_ep_t));
        ep_->tx_policy            = QRV_DC_TX_POLICY_DCS;
        ep_->cc_enable            = 0;
        ep_->dci_increment        = 0.5;
        ep_->super.tx.max_send_wr = kSlots;
        ep_->txs                  = txs_;
        ep_->txs_num              = 2;
        memset((void *)txs_, 0, sizeof(txs_));
        queue_head_init(&ep_->dcs.idle_qps);
        for (auto &tx : txs_) {
            tx.ep                = ep_.get();
            tx.super.max_send_wr = kSlots;
            queue_push(&ep_->dcs.idle_qps, &tx.queue);
        }
        ep_->dcs.max_qps_inuse = 2;
        ep_->dcs.dci_variable  = 2.0;
        for (auto &channel : channels_) {
            memset((void *)&channel, 0, sizeof(channel));
            channel.super.super.ep = &ep_->super.super.super;
            channel.super.tx       = &ep_->dcs.null_tx.super;
        }
    }

    qrv_dc_channel_tx_t *TxOf(unsigned c) { return qrv_dc_tx(channels_[c].super.tx); }
    void Dispense(unsigned c) { qrv_dc_dcs_dispense(&channels_[c].super, QRV_TL_SEND_OP_SEND); }

    void ExpectPoolAddsUp()
    {
        EXPECT_EQ(2u, ep_->dcs.num_qps_inuse + queue_length(&ep_->dcs.idle_qps));
    }

    std::unique_ptr<qrv_dc_ep_t> ep_;
    qrv_dc_channel_tx_t txs_[2];
    qrv_dc_channel_t channels_[3];
};

TEST_F(DcsPool, WaitingChannelTakesNothingMoreAndGivesBackWhenChoosingAnew)
{
    Dispense(0);
    qrv_dc_channel_tx_t *held = TxOf(0);
    ASSERT_NE(&ep_->dcs.null_tx, held);
    EXPECT_EQ(1u, ep_->dcs.num_qps_inuse);

    /* It could not post (no completion credits) and waits: further sends
     * leave the pool alone. */
    channels_[0].super.flags |= QRV_WYN_CHANNEL_PENDING_FLAG;
    for (int i = 0; i < 5; ++i) {
        Dispense(0);
    }
    EXPECT_EQ(held, TxOf(0));
    EXPECT_EQ(1u, ep_->dcs.num_qps_inuse);

    /* Resumed, it finds its initiator idle and chooses anew: what it held
     * went back first. */
    channels_[0].super.flags &= ~QRV_WYN_CHANNEL_PENDING_FLAG;
    Dispense(0);
    EXPECT_NE(&ep_->dcs.null_tx, TxOf(0));
    EXPECT_EQ(1u, ep_->dcs.num_qps_inuse);
    ExpectPoolAddsUp();

    /* The other initiator is still there for a second channel. */
    Dispense(1);
    EXPECT_NE(&ep_->dcs.null_tx, TxOf(1));
    EXPECT_NE(TxOf(0), TxOf(1));
    ExpectPoolAddsUp();
}

TEST_F(DcsPool, ThirdChannelWaitsUntilAnInitiatorIsIdle)
{
    Dispense(0);
    Dispense(1);
    TxOf(0)->super.max_send_wr = kSlots - 1; /* a request in flight */
    TxOf(1)->super.max_send_wr = kSlots - 1;
    Dispense(2);
    EXPECT_EQ(&ep_->dcs.null_tx, TxOf(2));

    /* The first one's request completes: it is idle, back in the pool, its
     * holder holds nothing, and the waiting channel gets it. */
    qrv_dc_channel_tx_t *freed = TxOf(0);
    freed->super.max_send_wr   = kSlots;
    qrv_dc_dcs_release_tx(&freed->super);
    EXPECT_EQ(&ep_->dcs.null_tx, TxOf(0));
    Dispense(2);
    EXPECT_EQ(freed, TxOf(2));
    ExpectPoolAddsUp();
}

TEST_F(DcsPool, ChannelLeavingABusyInitiatorIsNotToldOfItsReturn)
{
    Dispense(0);
    qrv_dc_channel_tx_t *busy = TxOf(0);
    busy->super.max_send_wr   = kSlots - 2;
    qrv_dc_dcs_leave(&channels_[0]);
    EXPECT_EQ(nullptr, busy->dc_channel);
    EXPECT_EQ(1u, ep_->dcs.num_qps_inuse) << "still busy: not idle yet";

    /* The channel's memory is gone; the return must not reach it. */
    memset((void *)&channels_[0], 0xa5, sizeof(channels_[0]));
    busy->super.max_send_wr = kSlots;
    qrv_dc_dcs_release_tx(&busy->super);
    EXPECT_EQ(0u, ep_->dcs.num_qps_inuse);
    ExpectPoolAddsUp();

    /* A second report of the same idle initiator changes nothing. */
    qrv_dc_dcs_release_tx(&busy->super);
    ExpectPoolAddsUp();
}

TEST_F(DcsPool, AllowanceGrowsByTheIncrementPerReturn)
{
    ep_->dcs.max_qps_inuse = 1;
    ep_->dcs.dci_variable  = 1.0;
    Dispense(0);
    Dispense(1);
    EXPECT_EQ(&ep_->dcs.null_tx, TxOf(1)) << "one initiator allowed";

    /* Two returns of 0.5 make the second initiator available, one does
     * not. */
    qrv_dc_dcs_release_tx(&TxOf(0)->super);
    EXPECT_EQ(1u, ep_->dcs.max_qps_inuse);
    Dispense(0);
    qrv_dc_dcs_release_tx(&TxOf(0)->super);
    EXPECT_EQ(2u, ep_->dcs.max_qps_inuse);
    Dispense(0);
    Dispense(1);
    EXPECT_NE(&ep_->dcs.null_tx, TxOf(0));
    EXPECT_NE(&ep_->dcs.null_tx, TxOf(1));
    ExpectPoolAddsUp();
}

} // namespace
