#include <gtest/gtest.h>

#include <vector>

#include "qrv/util/datatype/ptr_array.h"
#include "qrv/util/debug/memtrack.h"

namespace {

constexpr uint32_t kInitPlaceholder = 0xabcd;

class ptr_array : public ::testing::Test {
protected:
    void SetUp() override { qrv_ptr_array_init(&array, kInitPlaceholder); }
    void TearDown() override { qrv_ptr_array_cleanup(&array); }

    unsigned insert(void *value, uint32_t *placeholder)
    {
        return qrv_ptr_array_insert(&array, value, placeholder, "ptr array test", __LINE__);
    }

    qrv_ptr_array_t array;
    long objs[32];
};

TEST_F(ptr_array, grows_by_doubling_and_hands_out_ids_in_order)
{
    uint32_t placeholder;

    EXPECT_EQ(array.size, 0u);
    EXPECT_EQ(array.start, nullptr);
    for (unsigned i = 0; i < 17; ++i) {
        placeholder = 0;
        EXPECT_EQ(insert(&objs[i], &placeholder), i);
        EXPECT_EQ(placeholder, kInitPlaceholder);
        EXPECT_EQ(array.size, (i < 8) ? 8u : (i < 16) ? 16u : 32u);
    }
    /* Growing kept every stored pointer. */
    for (unsigned i = 0; i < 17; ++i) {
        EXPECT_FALSE(qrv_ptr_array_is_free(&array, i));
        EXPECT_EQ(array.start[i], (uintptr_t)&objs[i]);
    }
    EXPECT_TRUE(qrv_ptr_array_is_free(&array, 17));
    qrv_ptr_array_dump(&array);
}

TEST_F(ptr_array, removed_slot_is_reused_first_with_its_placeholder)
{
    uint32_t placeholder;

    for (unsigned i = 0; i < 8; ++i) {
        insert(&objs[i], &placeholder);
    }
    qrv_ptr_array_remove(&array, 3, 333);
    qrv_ptr_array_remove(&array, 6, 666);
    EXPECT_TRUE(qrv_ptr_array_is_free(&array, 3));

    /* Last freed, first reused. */
    EXPECT_EQ(insert(&objs[20], &placeholder), 6u);
    EXPECT_EQ(placeholder, 666u);
    EXPECT_EQ(insert(&objs[21], &placeholder), 3u);
    EXPECT_EQ(placeholder, 333u);
    /* Then the array grows again, behind the old range. */
    EXPECT_EQ(insert(&objs[22], &placeholder), 8u);
    EXPECT_EQ(placeholder, kInitPlaceholder);
    EXPECT_EQ(array.size, 16u);
}

TEST_F(ptr_array, cleanup_returns_to_empty_state)
{
    uint32_t placeholder;

    insert(&objs[0], &placeholder);
    qrv_ptr_array_cleanup(&array); /* warns about the used item */
    EXPECT_EQ(array.start, nullptr);
    EXPECT_EQ(array.size, 0u);
    EXPECT_EQ(array.freelist, QRV_PTR_ARRAY_SENTINEL);
    EXPECT_EQ(array.init_placeholder, kInitPlaceholder);
    EXPECT_EQ(insert(&objs[1], &placeholder), 0u);
}

/* Ids are 31 bits wide and the all-ones id ends the free list: an array that
 * would need more must stop, not wrap ids into the placeholder bits. */
TEST_F(ptr_array, growth_past_largest_id_is_fatal)
{
    qrv_ptr_array_elem_t fake[1] = {0};
    qrv_ptr_array_t full         = array;

    full.start = fake;
    full.size  = QRV_PTR_ARRAY_MAX_SIZE / 2 + 1;
    uint32_t placeholder;
    EXPECT_DEATH(qrv_ptr_array_insert(&full, &objs[0], &placeholder, "ptr array test", 1),
                 "Assertion");
}

/* The owner cannot report a lost insert: running out of memory while growing
 * stops the process in every configuration. */
TEST_F(ptr_array, failed_growth_is_fatal)
{
    if (!QRV_ENABLE_FAULT_INJECTION) {
        GTEST_SKIP() << "needs fault injection";
    }
    uint32_t placeholder;
    EXPECT_DEATH(
        {
            qrv_memtrack_inject_failures(1);
            insert(&objs[0], &placeholder);
        },
        "Assertion `new_array != NULL' failed");
}

} // namespace
