/*
 * softdev's look stamps: a thread that looks for its completion events
 * itself counts for a short grace after its last look (senders leave the
 * engine asleep meanwhile), and its engine covers for it a while longer. The
 * stamps are 32 bits of a coarse clock that wraps every few hours: a look
 * left long ago must not read as one that is on, nor as one lately ended.
 */
#include <gtest/gtest.h>

#include "softdev/ibverbs/sd_fabric.h"

namespace {

struct LookCase {
    const char *name;
    uint32_t until_from_now; /* the stamp a looker left, relative to now */
    bool on;                 /* senders may leave the engine asleep */
    bool lately;             /* the engine covers for the looker */
};

const LookCase kLookCases[] = {
    {"JustLooked", SD_LOOK_GRACE, true, true},
    {"ClockReadAheadOfTheLooker", SD_LOOK_GRACE + 1, true, true},
    {"EndsNextTick", 1, true, true},
    {"EndedNow", 0, false, true},
    {"EndedWithinLately", (uint32_t) - (SD_LOOK_LATELY - 1), false, true},
    {"EndedLongerAgo", (uint32_t)-SD_LOOK_LATELY, false, false},
    {"LeftHalfAWrapAgo", (uint32_t)(1u << 31), false, false},
    {"LeftSoLongAgoItReadsAhead", (uint32_t)(1u << 31) - 5, false, false},
    {"LeftAlmostAWrapAgo", SD_LOOK_GRACE + 2, false, false},
};

TEST(SoftdevLookStamp, OnlyARecentLookCounts)
{
    /* Around the wrap of the clock as well as far from it. */
    for (uint32_t now : {0x12345678u, 0xfffffff0u, 3u}) {
        for (const LookCase &c : kLookCases) {
            uint32_t until = now + c.until_from_now;
            if (until == 0) {
                continue; /* the word's "nobody looks" */
            }
            SCOPED_TRACE(::testing::Message() << c.name << " at now 0x" << std::hex << now);
            EXPECT_EQ(c.on, sd_look_on(until, now));
            EXPECT_EQ(c.lately, sd_look_lately(until, now));
        }
    }
    EXPECT_FALSE(sd_look_on(0, (uint32_t)-SD_LOOK_GRACE));
    EXPECT_FALSE(sd_look_lately(0, 5));
}

} // namespace
