/*
 * Tests the notifier chain: a fixed array of function and argument pairs, with a count for each
 * pair. Adding a pair already present only raises its count. Removing lowers the count and, at
 * zero, moves the last pair into the freed slot. The chain calls pairs in slot order, and
 * call_chain returns the arguments seen, as numbers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qrv/util/datatype/callback.h"

namespace {

// Filled by record_call during one chain call; call_chain clears it first.
std::vector<long> calls;

void record_call(void *arg)
{
    calls.push_back(reinterpret_cast<long>(arg));
}

// Small integers travel as the void pointer argument, so each pair is told apart by its number.
void *arg_of(long n)
{
    return reinterpret_cast<void *>(n);
}

std::vector<long> call_chain(qrv_notifier_chain_t *chain)
{
    calls.clear();
    qrv_notifier_chain_call(chain);
    return calls;
}

class notifier_chain : public ::testing::Test {
protected:
    void SetUp() override { qrv_notifier_chain_init(&chain); }
    qrv_notifier_chain_t chain;
};

TEST_F(notifier_chain, same_pair_is_reference_counted)
{
    // add returns 1 for a new pair and 0 when only the count grew; remove returns 1 only when the
    // pair leaves the chain.
    EXPECT_EQ(qrv_notifier_chain_add(&chain, record_call, arg_of(1)), 1);
    EXPECT_EQ(qrv_notifier_chain_add(&chain, record_call, arg_of(1)), 0);
    EXPECT_EQ(chain.elems[0].refcount, 2u);
    EXPECT_EQ(chain.elems[1].func, nullptr);
    EXPECT_EQ(call_chain(&chain), (std::vector<long>{1}));

    EXPECT_EQ(qrv_notifier_chain_remove(&chain, record_call, arg_of(1)), 0);
    EXPECT_EQ(call_chain(&chain), (std::vector<long>{1}));
    EXPECT_EQ(qrv_notifier_chain_remove(&chain, record_call, arg_of(1)), 1);
    EXPECT_TRUE(call_chain(&chain).empty());
}

TEST_F(notifier_chain, removal_moves_last_into_hole)
{
    struct {
        long removed;
        std::vector<long> order;
    } const cases[] = {
        {1, {3, 2}},
        {2, {1, 3}},
        {3, {1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.removed);
        // Re-initialized for each case, so pairs left by the previous case don't count.
        qrv_notifier_chain_init(&chain);
        for (long n = 1; n <= 3; ++n) {
            qrv_notifier_chain_add(&chain, record_call, arg_of(n));
        }
        EXPECT_EQ(qrv_notifier_chain_remove(&chain, record_call, arg_of(c.removed)), 1);
        EXPECT_EQ(call_chain(&chain), c.order);
        EXPECT_EQ(chain.elems[2].func, nullptr);
    }
}

TEST_F(notifier_chain, unknown_pair_is_not_removed)
{
    qrv_notifier_chain_add(&chain, record_call, arg_of(1));
    EXPECT_EQ(qrv_notifier_chain_remove(&chain, record_call, arg_of(2)), 0);
    EXPECT_EQ(chain.elems[0].refcount, 1u);
    EXPECT_EQ(call_chain(&chain), (std::vector<long>{1}));
}

TEST_F(notifier_chain, full_chain_is_fatal)
{
    for (long n = 0; n < QRV_NOTIFIER_CHAIN_MAX; ++n) {
        EXPECT_EQ(qrv_notifier_chain_add(&chain, record_call, arg_of(n)), 1);
    }
    /* An existing pair still fits: only its count grows. */
    EXPECT_EQ(qrv_notifier_chain_add(&chain, record_call, arg_of(0)), 0);
    EXPECT_DEATH(qrv_notifier_chain_add(&chain, record_call, arg_of(99)),
                 "Fatal: overflow in progress chain while adding");
}

} // namespace
