/*
 * Tests a recursive spinlock: its state after init, nested acquisition through both qrv_spin_lock
 * and qrv_spin_trylock, mutual exclusion between two threads, and the abort on unlock by a thread
 * that does not own the lock. A helper probes the lock from a second thread, because a probe from
 * the owning thread would just nest.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qrv/util/sys/spinlock.h"

namespace {

// A new thread never owns the lock, so a success here means the lock is free. A lock taken by the
// probe is released at once, which leaves the count as it was.
int trylock_from_other_thread(qrv_spinlock_t *lock)
{
    int taken = 0;
    std::thread other([&] {
        taken = qrv_spin_trylock(lock);
        if (taken) {
            qrv_spin_unlock(lock);
        }
    });
    other.join();
    return taken;
}

TEST(spinlock, init_state)
{
    qrv_spinlock_t lock;
    ASSERT_EQ(qrv_spinlock_init(&lock), QRV_OK);
    EXPECT_EQ(lock.count, 0);
    EXPECT_EQ((unsigned long)lock.owner, 0xFFFFFFFFul);
    EXPECT_STREQ(lock.file, "");
    EXPECT_EQ(lock.line, 0);
}

TEST(spinlock, recursion_needs_as_many_unlocks)
{
    for (int depth : {1, 2, 3}) {
        SCOPED_TRACE(depth);
        qrv_spinlock_t lock;
        ASSERT_EQ(qrv_spinlock_init(&lock), QRV_OK);

        qrv_spin_lock(&lock);
        // For depth 3: lock gives count 1, n=1 uses trylock for count 2, and n=2 uses lock for
        // count 3.
        for (int n = 1; n < depth; ++n) {
            /* Alternate both entry points: each nests. */
            if (n % 2) {
                EXPECT_EQ(qrv_spin_trylock(&lock), 1);
            } else {
                qrv_spin_lock(&lock);
            }
        }
        EXPECT_EQ(lock.count, depth);
        EXPECT_TRUE(qrv_spin_is_owner(&lock, pthread_self()));
        EXPECT_STREQ(lock.file, __FILE__);

        // The other thread must still fail before each unlock, so the lock stays held until the
        // last of the depth unlocks.
        for (int n = 0; n < depth; ++n) {
            EXPECT_EQ(trylock_from_other_thread(&lock), 0);
            qrv_spin_unlock(&lock);
        }
        EXPECT_EQ(lock.count, 0);
        EXPECT_FALSE(qrv_spin_is_owner(&lock, pthread_self()));
        EXPECT_EQ(trylock_from_other_thread(&lock), 1);
    }
}

TEST(spinlock, contended_lock_excludes)
{
    qrv_spinlock_t lock;
    long counter = 0;
    ASSERT_EQ(qrv_spinlock_init(&lock), QRV_OK);

    // Each iteration nests a second lock inside the first, so this checks exclusion and recursion
    // together; any lost update leaves the total below 2 * 20000.
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            qrv_spin_lock(&lock);
            qrv_spin_lock(&lock);
            ++counter;
            qrv_spin_unlock(&lock);
            qrv_spin_unlock(&lock);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

TEST(spinlock, unlock_by_non_owner_is_fatal)
{
    qrv_spinlock_t lock;
    ASSERT_EQ(qrv_spinlock_init(&lock), QRV_OK);
    // The lock was never taken, so the caller is not the owner. The message is matched as a
    // regular expression, which is why the parentheses are escaped.
    EXPECT_DEATH(qrv_spin_unlock(&lock),
                 "Assertion `qrv_spin_is_owner\\(lock, pthread_self\\(\\)\\)' failed");
}

} // namespace
