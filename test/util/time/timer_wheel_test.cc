/*
 * Tests the timer wheel by embedding each wheel timer in a test record whose callback logs its id
 * into the shared fired vector and may then remove another timer or add itself again. That lets
 * the tests check what a sweep does when callbacks change the wheel under it. The fixture asks for
 * a resolution of 1000 ticks and gets 1024, sets the wheel's time to zero so that every later time
 * comes from the test, and clears fired before each test. The tests cover which slot a delay lands
 * in, which slots a sweep passes, firing order with callbacks that change the wheel, and how a
 * requested resolution is rounded.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/timer_wheel.h"

namespace {

struct wheel_timer;
// Ids of fired timers in firing order, shared by every callback and cleared in SetUp, so a test
// can compare it with the sequence it expects.
std::vector<int> fired;

struct wheel_timer {
    qrv_wtimer_t super;
    int id;
    qrv_twheel_t *twheel;
    qrv_time_t readd;    /* non-zero: add itself again with this delay */
    wheel_timer *victim; /* non-null: removed by this timer's callback */
};

void wheel_timer_cb(qrv_callback_t *self)
{
    // The next check confirms that the callback sits at the start of the wheel timer, so self and
    // &t->super are the same address.
    wheel_timer *t = qrv_container_of(self, wheel_timer, super.cb);

    EXPECT_EQ((void *)self, (void *)&t->super);
    // A timer is already inactive when its callback runs, which is why adding it again below
    // succeeds instead of returning busy.
    EXPECT_FALSE(t->super.is_active);
    fired.push_back(t->id);
    // The victim may still be waiting later in the same slot; the callbacks_change_the_wheel test
    // checks that the sweep then skips it.
    if (t->victim != nullptr) {
        qrv_wtimer_remove(&t->victim->super);
    }
    if (t->readd != 0) {
        EXPECT_EQ(qrv_wtimer_add(t->twheel, &t->super, t->readd), QRV_OK);
    }
}

class twheel : public testing::Test {
protected:
    static constexpr qrv_time_t RES = 1024;

    void SetUp() override
    {
        // Asking for 1000 ticks rounds up to 1024, the next power of two, with order 10; every
        // delay in these tests is a multiple of RES.
        ASSERT_EQ(qrv_twheel_init(&wheel, 1000), QRV_OK);
        EXPECT_EQ(wheel.res, RES);
        EXPECT_EQ(wheel.res_order, 10u);
        wheel.now = 0; /* injected time from here on */
        fired.clear();
        for (int i = 0; i < 4; ++i) {
            // Each timer gets its index as id and points back at this wheel; it starts with no
            // delay to re-add and no victim.
            timers[i] = wheel_timer{{}, i, &wheel, 0, nullptr};
            qrv_wtimer_init(&timers[i].super, wheel_timer_cb);
        }
    }

    void TearDown() override { qrv_twheel_cleanup(&wheel); }

    qrv_twheel_t wheel;
    wheel_timer timers[4];
};

TEST_F(twheel, placement)
{
    struct {
        qrv_time_t delta;
        uint64_t slot;
    } cases[] = {
        {RES, 1},
        {RES * 2 - 1, 1}, /* whole steps, rounded down */
        {RES * 7, 7},
        {RES * 5000, 1023}, /* beyond the wheel: capped */
    };

    for (const auto &c : cases) {
        wheel_timer &t = timers[0];
        ASSERT_EQ(qrv_wtimer_add(&wheel, &t.super, c.delta), QRV_OK);
        EXPECT_TRUE(t.super.is_active);
        // A timer is linked just after its slot's list head, so list.prev is the head; for example
        // 2047 ticks is one whole step, so slot 1, and 5000 steps is capped at slot 1023.
        EXPECT_EQ(t.super.list.prev, &wheel.wheel[c.slot]) << c.delta;
        /* Pending timer: busy, and it stays in its slot. */
        EXPECT_EQ(qrv_wtimer_add(&wheel, &t.super, RES * 3), QRV_ERR_BUSY);
        EXPECT_EQ(t.super.list.prev, &wheel.wheel[c.slot]);
        qrv_wtimer_remove(&t.super);
        EXPECT_FALSE(t.super.is_active);
        EXPECT_TRUE(list_is_empty(&wheel.wheel[c.slot]));
        qrv_wtimer_remove(&t.super); /* not active: nothing */
    }
}

TEST_F(twheel, sweep_fires_passed_slots)
{
    ASSERT_EQ(qrv_wtimer_add(&wheel, &timers[0].super, RES * 3), QRV_OK);
    ASSERT_EQ(qrv_wtimer_add(&wheel, &timers[1].super, RES * 4), QRV_OK);

    /* Less than a step, or a time stamp older than the last sweep: nothing. */
    for (qrv_time_t t : {RES - 1, (qrv_time_t)-1, (qrv_time_t) - (RES * 5)}) {
        // Both sweep entry points are tried with each time, and now is reset afterwards so that
        // every time stamp is judged against zero.
        qrv_twheel_sweep(&wheel, t);
        __qrv_twheel_sweep(&wheel, t);
        EXPECT_EQ(wheel.current, 0u) << t;
        EXPECT_TRUE(fired.empty());
        wheel.now = 0;
    }

    /* 3.5 steps advance by 3, the half step is lost: slot 3 not passed yet. */
    qrv_twheel_sweep(&wheel, RES * 7 / 2);
    EXPECT_EQ(wheel.current, 3u);
    EXPECT_EQ(wheel.now, RES * 7 / 2);
    EXPECT_TRUE(fired.empty());

    // One more step brings current to 4, passing slot 3 and firing timer 0; the step after fires
    // timer 1 from slot 4 and leaves current at 5.
    qrv_twheel_sweep(&wheel, RES * 7 / 2 + RES);
    EXPECT_EQ(fired, (std::vector<int>{0}));
    qrv_twheel_sweep(&wheel, RES * 7 / 2 + RES * 2);
    EXPECT_EQ(fired, (std::vector<int>{0, 1}));
    EXPECT_EQ(wheel.current, 5u);
}

TEST_F(twheel, callbacks_change_the_wheel)
{
    /* In one slot: 0 re-adds itself, 1 removes 2 (after it in the slot),
     * 3 follows and must still fire. */
    timers[0].readd  = RES * 2;
    timers[1].victim = &timers[2];
    for (auto &t : timers) {
        ASSERT_EQ(qrv_wtimer_add(&wheel, &t.super, RES), QRV_OK);
    }

    // Sweeping to two steps passes slot 1, where all four timers sit: timer 2 is removed before
    // its turn comes, and timer 0 is back on the wheel, two steps on.
    qrv_twheel_sweep(&wheel, RES * 2);
    EXPECT_EQ(fired, (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(timers[2].super.is_active);
    EXPECT_TRUE(timers[0].super.is_active);

    fired.clear();
    timers[0].readd = 0;
    // With re-adding turned off, timer 0 fires once more from the slot it was re-added to and then
    // stays off the wheel.
    qrv_twheel_sweep(&wheel, RES * 10);
    EXPECT_EQ(fired, (std::vector<int>{0}));
}

TEST(twheel_resolution, rounds_up_to_a_power_of_two_within_the_word)
{
    struct {
        qrv_time_t resolution;
        unsigned order;
    } cases[] = {
        {1, 0},
        {2, 1},
        {3, 2},
        {(qrv_time_t)1 << 63, 63},
        {((qrv_time_t)1 << 63) + 1, 63}, /* no larger power fits */
        {UINT64_MAX, 63},
    };

    // Each resolution rounds up to the smallest power of two at or above it; above 2^63 the order
    // stays at 63 because 2^64 does not fit in the time type.
    for (const auto &c : cases) {
        qrv_twheel_t wheel;

        ASSERT_EQ(qrv_twheel_init(&wheel, c.resolution), QRV_OK) << c.resolution;
        EXPECT_EQ(wheel.res_order, c.order) << c.resolution;
        EXPECT_EQ(wheel.res, (qrv_time_t)1 << c.order) << c.resolution;
        qrv_twheel_cleanup(&wheel);
    }
}

TEST(twheel_death, delay_below_resolution_is_fatal)
{
    qrv_twheel_t wheel;
    qrv_wtimer_t timer;

    ASSERT_EQ(qrv_twheel_init(&wheel, 64), QRV_OK);
    qrv_wtimer_init(&timer, [](qrv_callback_t *) {});
    // A delay of 63 ticks is below the 64-tick resolution, so the add ends the process; the
    // expected text must match the message exactly as it is printed.
    EXPECT_DEATH(qrv_wtimer_add(&wheel, &timer, 63), "Fatal: Timer resoltuion is too low");
    qrv_twheel_cleanup(&wheel);
}

} // namespace
