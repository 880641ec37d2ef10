/* A shared initiator's flushed requests, on an endpoint record built in
 * memory (no adapter): the failed channel's are released, the healthy
 * channels' kept in posting order and posted again as they were after the
 * reset; a channel holding kept requests stays on its initiator; a channel
 * that goes away takes its kept requests with it, the others keep theirs. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include "qrv/tl/dc/dc.h"

namespace {

// Builds one shared initiator (tx_) with a four-slot send queue and three channels on it, posts
// RDMA writes by hand with Post, then flushes them with FlushAll so that qrv_wyn_tx_complete,
// through kRecordingOps, either releases or keeps each request. RecordRelease and RecordPost
// collect what is released and what is posted again into global vectors that SetUp clears, so each
// test reads them afterwards. Post mirrors the accounting of a real post (send slots, credits,
// signalled count, posted list), and FlushAll gives credits and the outstanding count back before
// each completion. kSendQueueLen also sizes skbs_ and payload_, so a test posts at most four
// requests.
constexpr unsigned kSendQueueLen = 4;

std::vector<std::pair<qrv_wyn_send_skb_t *, qrv_error_t>> g_released;
std::vector<qrv_dc_wr_copy_t> g_posted;

void RecordRelease(qrv_wyn_send_skb_t *skb, qrv_error_t status)
{
    g_released.emplace_back(skb, status);
}

// Copies each request of the chain with its num_sge scatter entries into a qrv_dc_wr_copy_t;
// returning 0 reports the whole chain posted, so bad_wr is never set.
int RecordPost(struct ibv_qp *qp, struct ibv_exp_send_wr *wr, struct ibv_exp_send_wr **bad_wr)
{
    for (; wr != nullptr; wr = wr->next) {
        qrv_dc_wr_copy_t copy;
        copy.wr = *wr;
        memcpy(copy.sge, wr->sg_list, sizeof(copy.sge[0]) * (size_t)wr->num_sge);
        g_posted.push_back(copy);
    }
    return 0;
}

/* The shared policies' table with the post recorded instead of made. */
const qrv_wyn_ops_t kRecordingOps = {
    .get_hash       = qrv_dc_channel_get_hash_val_cb,
    .prepare_wr     = nullptr,
    .dispense       = qrv_dc_shared_dispense,
    .release_nop    = qrv_dc_release_nop,
    .release_tx     = qrv_wyn_no_release_tx,
    .keep_flushed   = qrv_dc_keep_flushed,
    .post_send      = RecordPost,
    .signal_all     = 1,
    .qp_per_channel = 0,
};

class DcRepost : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_released.clear();
        g_posted.clear();
        ep_ = std::make_unique<qrv_dc_ep_t>();
        memset((void *)ep_.get(), 0, sizeof(qrv_dc_ep_t));
        memset((void *)&tx_, 0, sizeof(tx_));
        memset((void *)&qp_, 0, sizeof(qp_));
        ep_->tx_policy            = QRV_DC_TX_POLICY_RANDOM;
        ep_->txs                  = &tx_;
        ep_->txs_num              = 1;
        ep_->super.tx.max_send_wr = kSendQueueLen;
        // Post takes one credit each (16 to 12) and FlushAll returns them (back to 16); every kept
        // request then holds one again, so two kept requests leave 14 and three leave 13.
        ep_->super.tx.sd_credits  = 16;
        ep_->super.ops            = &kRecordingOps;
        qp_.qp_num                = 0x77;
        qp_.qp_context            = &tx_;
        tx_.ep                    = ep_.get();
        tx_.super.qp              = &qp_;
        tx_.super.max_send_wr     = kSendQueueLen;
        // An empty posted list has its tail pointing at the head, so the first Post writes
        // posted_head.
        tx_.super.posted_ptail    = &tx_.super.posted_head;
        ASSERT_EQ(QRV_OK, qrv_dc_tx_copies_init(&tx_, kSendQueueLen));
        for (unsigned c = 0; c < 3; ++c) {
            memset((void *)&channels_[c], 0, sizeof(channels_[c]));
            channels_[c].super.super.ep   = &ep_->super.super.super;
            // Channel c gets key c + 1 and is entered under that key, which Post stores in
            // skb->channel_key; slot 0 of the table stays unused.
            channels_[c].super.hash_index = c + 1;
            channels_[c].super.tx         = &tx_.super;
            ep_->super.channels[c + 1]    = &channels_[c].super;
        }
        memset(skbs_, 0, sizeof(skbs_));
    }

    void TearDown() override { qrv_dc_tx_copies_cleanup(ep_.get(), &tx_); }

    /* Posts request i of channel c: a signalled RDMA write to 1000 + i. */
    void Post(unsigned i, unsigned c)
    {
        qrv_wyn_send_skb_t *skb = &skbs_[i];
        // Payload address, length 8 and key; PostedAddresses checks the address again by
        // recovering i from the remote address.
        struct ibv_sge sge      = {(uint64_t)(uintptr_t)&payload_[i], 8, 0x11};
        struct ibv_exp_send_wr wr;

        memset(&wr, 0, sizeof(wr));
        wr.wr_id               = (uintptr_t)skb;
        wr.sg_list             = &sge;
        wr.num_sge             = 1;
        wr.exp_opcode          = IBV_EXP_WR_RDMA_WRITE;
        wr.exp_send_flags      = IBV_EXP_SEND_SIGNALED;
        wr.wr.rdma.remote_addr = 1000 + i;
        // The copy is taken before the request is linked, as the repost later sends these copies
        // rather than the caller's request.
        qrv_dc_tx_copy_posted(&tx_, &wr, nullptr);
        skb->tx                 = &tx_.super;
        skb->release            = RecordRelease;
        skb->completions        = 1;
        skb->channel_key        = channels_[c].super.hash_index;
        skb->next               = nullptr;
        *tx_.super.posted_ptail = skb;
        tx_.super.posted_ptail  = &skb->next;
        --tx_.super.max_send_wr;
        --ep_->super.tx.sd_credits;
        ++ep_->super.tx.total_sig_outstand;
    }

    /* The adapter's flush of everything posted, one completion each, as
     * the send completion queue's poll accounts them. */
    void FlushAll()
    {
        // The loop ends only because each completion takes the head off the posted list.
        while (tx_.super.posted_head != nullptr) {
            --ep_->super.tx.total_sig_outstand;
            ++ep_->super.tx.sd_credits;
            qrv_wyn_tx_complete(&ep_->super, tx_.super.posted_head, QRV_ERR_CANCELED);
        }
    }

    std::vector<uint64_t> PostedAddresses()
    {
        std::vector<uint64_t> addresses;
        for (const auto &copy : g_posted) {
            addresses.push_back(copy.wr.wr.rdma.remote_addr);
            EXPECT_EQ(1, copy.wr.num_sge);
            // remote_addr minus 1000 gives back i, e.g. 1003 names payload_[3].
            EXPECT_EQ((uint64_t)(uintptr_t)&payload_[copy.wr.wr.rdma.remote_addr - 1000],
                      copy.sge[0].addr);
        }
        return addresses;
    }

    std::unique_ptr<qrv_dc_ep_t> ep_;
    qrv_dc_channel_tx_t tx_;
    struct ibv_qp qp_;
    qrv_dc_channel_t channels_[3];
    qrv_wyn_send_skb_t skbs_[kSendQueueLen];
    uint64_t payload_[kSendQueueLen];
};

TEST_F(DcRepost, HealthyRequestsGoAgainInOrderAndTheFailedOnesEnd)
{
    /* Channel 2 failed: its request is the one whose peer died. */
    channels_[2].super.flags |= QRV_WYN_CHANNEL_FAILED;
    // Channel 2's requests 0 and 2 must be released; channel 0's request 1 and channel 1's request
    // 3 must be kept.
    Post(0, 2);
    Post(1, 0);
    Post(2, 2);
    Post(3, 1);
    FlushAll();

    ASSERT_EQ(2u, g_released.size());
    EXPECT_EQ(&skbs_[0], g_released[0].first);
    EXPECT_EQ(&skbs_[2], g_released[1].first);
    EXPECT_EQ(QRV_ERR_CANCELED, g_released[0].second);
    EXPECT_EQ(2u, tx_.kept_num);
    EXPECT_EQ(1u, channels_[0].kept);
    EXPECT_EQ(1u, channels_[1].kept);
    EXPECT_TRUE(tx_.super.qp_failed);
    // All four slots are free again even though two requests are kept, so the initiator can drain
    // and be reset.
    EXPECT_EQ(kSendQueueLen, tx_.super.max_send_wr) << "the initiator drains for its reset";
    EXPECT_EQ(14u, ep_->super.tx.sd_credits) << "kept requests hold their credits";

    /* Idle, yet a channel with kept requests does not choose anew. */
    qrv_dc_shared_dispense(&channels_[0].super, QRV_TL_SEND_OP_SEND);
    EXPECT_EQ(&tx_.super, channels_[0].super.tx);

    // Clearing qp_failed plays the reset, after which qrv_dc_tx_repost_kept may post the kept
    // requests.
    tx_.super.qp_failed = 0; /* reset */
    qrv_dc_tx_repost_kept(ep_.get(), &tx_);
    EXPECT_EQ((std::vector<uint64_t>{1001, 1003}), PostedAddresses());
    EXPECT_EQ(&skbs_[1], tx_.super.posted_head);
    EXPECT_EQ(&skbs_[3], skbs_[1].next);
    // The two reposted requests take two of the four slots, but no new credits: the kept ones
    // already held theirs.
    EXPECT_EQ(kSendQueueLen - 2, tx_.super.max_send_wr);
    EXPECT_EQ(14u, ep_->super.tx.sd_credits);
    EXPECT_EQ(0u, tx_.kept_num);
    EXPECT_EQ(0u, channels_[0].kept);
    EXPECT_EQ(2u, ep_->reposted);
    EXPECT_EQ(2u, g_released.size()) << "posted again, not released";
}

TEST_F(DcRepost, ChannelThatGoesTakesItsKeptRequestsOnly)
{
    channels_[2].super.flags |= QRV_WYN_CHANNEL_FAILED;
    Post(0, 2);
    Post(1, 0);
    Post(2, 1);
    Post(3, 0);
    FlushAll();
    ASSERT_EQ(3u, tx_.kept_num);

    // Channel 0 kept requests 1 and 3; dropping them releases both and returns their credits (13
    // to 15), while channel 1's request 2 stays kept and is the only one reposted.
    qrv_dc_channel_drop_kept(&channels_[0]);
    ASSERT_EQ(3u, g_released.size());
    EXPECT_EQ(&skbs_[1], g_released[1].first);
    EXPECT_EQ(&skbs_[3], g_released[2].first);
    EXPECT_EQ(QRV_ERR_CANCELED, g_released[2].second);
    EXPECT_EQ(0u, channels_[0].kept);
    EXPECT_EQ(1u, tx_.kept_num);
    EXPECT_EQ(15u, ep_->super.tx.sd_credits);

    tx_.super.qp_failed = 0;
    qrv_dc_tx_repost_kept(ep_.get(), &tx_);
    EXPECT_EQ((std::vector<uint64_t>{1002}), PostedAddresses());
}

} // namespace
