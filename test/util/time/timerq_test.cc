#include <gtest/gtest.h>

#include <vector>

#include "qrv/util/sys/compiler.h"
#include "qrv/util/time/timerq.h"

namespace {

/* What a callback does to the queue while it is being swept. */
enum class action {
    none,
    remove_self,
    remove_next,
    remove_prev,
    remove_all,
    add_new
};

struct test_timer;

struct fixture_state {
    qrv_timer_queue_t timerq;
    std::vector<test_timer *> timers;
    std::vector<int> calls; /* ids in call order */
};

struct test_timer {
    qrv_callback_t cb;
    int id;
    action act;
    fixture_state *state;
};

void test_timer_cb(qrv_callback_t *self)
{
    test_timer *t     = qrv_container_of(self, test_timer, cb);
    fixture_state *st = t->state;
    size_t idx        = (size_t)t->id;

    st->calls.push_back(t->id);
    switch (t->act) {
    case action::none:
        break;
    case action::remove_self:
        qrv_timer_remove(&st->timerq, &t->cb);
        break;
    case action::remove_next:
        qrv_timer_remove(&st->timerq, &st->timers.at(idx + 1)->cb);
        break;
    case action::remove_prev:
        qrv_timer_remove(&st->timerq, &st->timers.at(idx - 1)->cb);
        break;
    case action::remove_all:
        for (test_timer *other : st->timers) {
            qrv_timer_remove(&st->timerq, &other->cb);
        }
        break;
    case action::add_new:
        EXPECT_EQ(qrv_timer_add(&st->timerq, &st->timers.back()->cb, 10), QRV_OK);
        break;
    }
}

class timerq : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qrv_timerq_init(&st.timerq), QRV_OK);
        EXPECT_EQ(st.timerq.expiration, QRV_TIME_INFINITY);
    }

    void TearDown() override
    {
        for (test_timer *t : st.timers) {
            qrv_timer_remove(&st.timerq, &t->cb);
        }
        EXPECT_TRUE(list_is_empty(&st.timerq.timers));
        qrv_timerq_cleanup(&st.timerq);
        for (test_timer *t : st.timers) {
            delete t;
        }
    }

    test_timer *make(action act = action::none)
    {
        test_timer *t = new test_timer{{test_timer_cb}, (int)st.timers.size(), act, &st};
        st.timers.push_back(t);
        return t;
    }

    test_timer *add(qrv_time_t interval, action act = action::none)
    {
        test_timer *t = make(act);
        EXPECT_EQ(qrv_timer_add(&st.timerq, &t->cb, interval), QRV_OK);
        return t;
    }

    fixture_state st;
};

TEST_F(timerq, period_counts_from_the_sweep)
{
    add(100);
    add(50);

    /* A new timer is due at the next sweep, whatever the time. */
    EXPECT_EQ(st.timerq.expiration, 0u);
    qrv_timerq_sweep(&st.timerq, 0);
    EXPECT_EQ(st.calls, (std::vector<int>{0, 1}));
    EXPECT_EQ(st.timerq.expiration, 50u);

    st.calls.clear();
    qrv_timerq_sweep(&st.timerq, 49); /* idle: nothing due */
    EXPECT_TRUE(st.calls.empty());

    /* Timer 1 was due at 50, swept late at 180: once, next due at 230. */
    qrv_timerq_sweep(&st.timerq, 180);
    EXPECT_EQ(st.calls, (std::vector<int>{0, 1}));
    EXPECT_EQ(st.timerq.expiration, 230u);

    st.calls.clear();
    qrv_timerq_sweep(&st.timerq, 230);
    EXPECT_EQ(st.calls, (std::vector<int>{1}));
    EXPECT_EQ(st.timerq.expiration, 280u); /* timer 0 is due at 280 as well */

    qrv_timer_remove(&st.timerq, &st.timers[1]->cb);
    qrv_timer_remove(&st.timerq, &st.timers[1]->cb); /* twice: no error */
    st.calls.clear();
    qrv_timerq_sweep(&st.timerq, 1000);
    EXPECT_EQ(st.calls, (std::vector<int>{0}));
}

TEST_F(timerq, removing_from_a_callback)
{
    /* Three timers, the middle one acting on the queue while it is swept;
     * under AddressSanitizer any access to a freed timer fails the test. */
    struct {
        action act;
        std::vector<int> first_sweep;
        std::vector<int> second_sweep;
    } cases[] = {
        {action::remove_self, {0, 1, 2}, {0, 2}},   {action::remove_next, {0, 1}, {0, 1}},
        {action::remove_prev, {0, 1, 2}, {1, 2}},   {action::remove_all, {0, 1}, {}},
        {action::add_new, {0, 1, 2}, {0, 1, 2, 3}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.act);
        TearDown();
        st = fixture_state{};
        SetUp();

        add(10);
        add(10, c.act);
        add(10);
        make(); /* spare callback for add_new */

        qrv_timerq_sweep(&st.timerq, 0);
        EXPECT_EQ(st.calls, c.first_sweep);
        st.calls.clear();
        qrv_timerq_sweep(&st.timerq, 100);
        EXPECT_EQ(st.calls, c.second_sweep);
        if (c.second_sweep.empty()) {
            EXPECT_EQ(st.timerq.expiration, QRV_TIME_INFINITY);
        }
    }
}

TEST_F(timerq, cleanup_frees_leftover_timers)
{
    /* Leftovers are freed with a warning; LeakSanitizer checks the free. */
    qrv_timer_queue_t q;
    test_timer *t = make();

    ASSERT_EQ(qrv_timerq_init(&q), QRV_OK);
    ASSERT_EQ(qrv_timer_add(&q, &t->cb, 1), QRV_OK);
    ASSERT_EQ(qrv_timer_add(&q, &t->cb, 2), QRV_OK);
    qrv_timerq_cleanup(&q);
}

} // namespace
