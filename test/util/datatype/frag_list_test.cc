/* Reordering by serial number: in-order, early, duplicate and refused
 * packets, runs that grow, merge and are released, and wrap-around. */
#include <gtest/gtest.h>

#include <vector>

#include "qrv/util/datatype/frag_list.h"

namespace {

// elem is the first member, so an element pointer from the list converts back to its Packet with
// reinterpret_cast.
struct Packet {
    qrv_frag_list_elem_t elem;
    qrv_frag_list_sn_t sn;
};

class FragList : public ::testing::Test {
protected:
    // A max_holes of 0 refuses any packet ahead of the next expected one. The tests that use -1
    // hold several separate runs at once.
    void init(qrv_frag_list_sn_t head, int max_holes)
    {
        ASSERT_EQ(QRV_OK, qrv_frag_list_init(head, &list_, max_holes, nullptr));
        initialized_ = true;
    }

    // Pulls whatever is still ready, and cleans up only when no element is still held.
    void TearDown() override
    {
        if (initialized_) {
            while (qrv_frag_list_pull(&list_) != nullptr) {
            }
            qrv_frag_list_dump(&list_, 0);
            if (list_.elem_count == 0) {
                qrv_frag_list_cleanup(&list_);
            }
        }
    }

    // Each Packet lives until the test ends, because the list keeps linking to it after insert
    // returns.
    qrv_frag_list_ooo_type_t insert(qrv_frag_list_sn_t sn)
    {
        packets_.push_back(new Packet{{}, sn});
        owned_.emplace_back(packets_.back());
        return qrv_frag_list_insert(&list_, &packets_.back()->elem, sn);
    }

    /* Serial numbers of everything pulled now. */
    std::vector<qrv_frag_list_sn_t> pull_all()
    {
        std::vector<qrv_frag_list_sn_t> sns;
        qrv_frag_list_elem_t *elem;
        while ((elem = qrv_frag_list_pull(&list_)) != nullptr) {
            sns.push_back(reinterpret_cast<Packet *>(elem)->sn);
        }
        return sns;
    }

    qrv_frag_list_t list_;
    bool initialized_ = false;
    std::vector<Packet *> packets_;
    std::vector<std::unique_ptr<Packet>> owned_;
};

TEST_F(FragList, InOrderDuplicateAndRefused)
{
    // Head 10 with no holes allowed: 11 is next and goes the fast way, a second 11 and 5 are at or
    // behind the head, and 13 would leave a gap, so it is refused.
    init(10, 0);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FAST, insert(11));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_DUP, insert(11));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_DUP, insert(5));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FAIL, insert(13));
    EXPECT_EQ(11u, qrv_frag_list_sn(&list_));
    // A fast insert is never stored: the head moves to 11 and nothing is held.
    EXPECT_EQ(0u, list_.elem_count);
}

TEST_F(FragList, EarlyPacketsAreReleasedInOrderWhenTheGapCloses)
{
    init(10, -1);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(13));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(12)); /* 12 heads the run 12-13 */
    EXPECT_EQ(1u, list_.list_count);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_DUP, insert(13));
    // 11 closes the gap, so 12 and 13 become ready to pull and the head ends at 13; after that 14
    // is next in order.
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FIRST, insert(11));
    EXPECT_EQ((std::vector<qrv_frag_list_sn_t>{12, 13}), pull_all());
    EXPECT_EQ(13u, qrv_frag_list_sn(&list_));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FAST, insert(14));
}

TEST_F(FragList, RunsGrowAndMerge)
{
    init(10, -1);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(12));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(14));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(20));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(18)); /* a run between two */
    // Four runs: 12, 14, 18 and 20.
    EXPECT_EQ(4u, list_.list_count);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(13)); /* 12 and 14 merge */
    EXPECT_EQ(3u, list_.list_count);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(19)); /* 18 and 20 merge */
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(17)); /* new head of 17-20 */
    EXPECT_EQ(2u, list_.list_count);
    // Seven held in two runs: 12 to 14 and 17 to 20.
    EXPECT_EQ(7u, list_.elem_count);
    qrv_frag_list_dump(&list_, 1);

    /* closing the first gap releases only the first run */
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FIRST, insert(11));
    // Only 12 is pulled, so 13 and 14 are still waiting when 15 arrives.
    qrv_frag_list_elem_t *first = qrv_frag_list_pull(&list_);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(12u, reinterpret_cast<Packet *>(first)->sn);
    /* in order, but behind the ready list */
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_READY, insert(15));
    EXPECT_EQ((std::vector<qrv_frag_list_sn_t>{13, 14, 15}), pull_all());
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FIRST, insert(16));
    EXPECT_EQ((std::vector<qrv_frag_list_sn_t>{17, 18, 19, 20}), pull_all());
    EXPECT_EQ(20u, qrv_frag_list_sn(&list_));
}

TEST_F(FragList, SerialNumbersWrap)
{
    // Serial numbers are compared with wrap-around, so 0xffffffff, 0 and 1 all lie ahead of the
    // head and 0xfffffffe is next.
    init(0xfffffffd, -1);
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(1));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(0xffffffff));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, insert(0));
    EXPECT_EQ(1u, list_.list_count) << "0xffffffff, 0 and 1 are one run";
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FIRST, insert(0xfffffffe));
    EXPECT_EQ((std::vector<qrv_frag_list_sn_t>{0xffffffff, 0, 1}), pull_all());
    // After the release the head is 1, so 0xfffffffe lies behind it and 2 is next.
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_DUP, insert(0xfffffffe));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FAST, insert(2));
}

} // namespace
