/*
 * Tests the radix page table that maps address ranges to memory regions and the lookup cache in
 * front of it. A free helper walks a range with qrv_mem_pgtable_block_order and groups the blocks
 * into runs of equal order, and a table of ranges pins those runs down. The fixture owns a fresh
 * context and the region headers it adds. It removes every region still in the table at tear-down
 * and then checks that the root is back to zero shift and zero value. Its tests cover point
 * lookups, range searches, cache behaviour, a root wide enough for the whole address space, a
 * randomised comparison with an ordered map, and the fatal error for removing an absent block.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "qrv/core/mem_lookup.h"
#include "qrv/core/pgtable.h"

namespace {

// Consecutive blocks of the same order, folded into one entry.
struct block_run {
    unsigned order;
    unsigned count;
};

struct split_case {
    unsigned long from, to;
    std::vector<block_run> runs;
};

// Splits [from, to) into the blocks the page table would use and returns them as runs. Each block
// must have an order that is a multiple of 6 and a start aligned to its own size. Example:
// 0x1000..0x81000 gives 63 blocks of order 12 up to 0x40000, then one of order 18 up to 0x80000,
// then one of order 12 up to 0x81000.
std::vector<block_run> split(unsigned long from, unsigned long to)
{
    std::vector<block_run> runs;
    unsigned long address = from;

    while (address < to) {
        unsigned order = qrv_mem_pgtable_block_order(address, to);
        EXPECT_EQ(0u, order % 6);
        EXPECT_EQ(0ul, address & ((1ul << order) - 1)) << std::hex << address;
        // A new run starts only when the order changes, so orders that repeat later, as 12 does in
        // the example above, appear as separate runs.
        if (!runs.empty() && (runs.back().order == order)) {
            ++runs.back().count;
        } else {
            runs.push_back({order, 1});
        }
        address += 1ul << order;
    }
    EXPECT_EQ(to, address); /* no block reaches past the end */
    return runs;
}

TEST(pgtable, block_split)
{
    const split_case cases[] = {
        {0x10000, 0x30000, {{12, 32}}},
        {0x1001, 0x1100, {{0, 63}, {6, 3}}},
        {0x0, 0x1000, {{12, 1}}},
        {0x0, 0x3, {{0, 3}}},
        {0x40000000, 0x80000000, {{30, 1}}},
        {0x1000, 0x81000, {{12, 63}, {18, 1}, {12, 1}}},
        {0xfff, 0x1041, {{0, 1}, {6, 1}, {0, 1}}},
        {0x7ffffffff000, 0x800000000000, {{12, 1}}},
    };

    for (const auto &c : cases) {
        std::vector<block_run> expected;
        for (const auto &r : c.runs) {
            // Runs with a zero count are dropped, so a case can list one without changing what is
            // expected.
            if (r.count > 0) {
                expected.push_back(r);
            }
        }
        auto runs = split(c.from, c.to);
        ASSERT_EQ(expected.size(), runs.size()) << std::hex << c.from << ".." << c.to;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(expected[i].order, runs[i].order) << std::hex << c.from << " run " << i;
            EXPECT_EQ(expected[i].count, runs[i].count) << std::hex << c.from << " run " << i;
        }
    }
}

/* A region cache with bare region headers: the page table needs nothing else. */
class pgtable_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem = std::make_unique<qrv_mem_context_t>();
        qrv_mem_pgtable_init(mem.get());
    }

    void TearDown() override
    {
        // Only regions still flagged as in the table are removed, so a test that has already
        // removed some of them leaves them alone.
        for (auto &r : regions) {
            if (r->flags & QRV_MEM_REGION_FLAG_PGTABLE) {
                qrv_mem_region_pgtable_remove(mem.get(), r.get());
            }
        }
        // Once every region is gone the root must be back in its initial state, with both shift
        // and value at zero.
        EXPECT_TRUE(qrv_mem_pgtable_is_empty(mem.get()));
        EXPECT_EQ(0u, mem->pgtable.shift);
        EXPECT_EQ(0ul, mem->pgtable.value);
    }

    // The vector holds the header through a unique_ptr, so the pointer returned stays valid as
    // more regions are added.
    qrv_mem_region_t *add(unsigned long from, unsigned long to)
    {
        auto r   = std::make_unique<qrv_mem_region_t>();
        r->start = (void *)from;
        r->end   = (void *)to;
        qrv_mem_region_pgtable_add(mem.get(), r.get());
        regions.push_back(std::move(r));
        return regions.back().get();
    }

    // The search links each overlapping region into a local list through the region's own link.
    // The list is drained and each link is unlinked, so the same region can be linked again by the
    // next search. Results come back in ascending address order, for example b, a, c below.
    std::vector<qrv_mem_region_t *> search(unsigned long from, unsigned long to)
    {
        list_link_t list;
        std::vector<qrv_mem_region_t *> found;

        list_head_init(&list);
        qrv_mem_regions_search(mem.get(), from, to, &list);
        while (!list_is_empty(&list)) {
            qrv_mem_region_t *r = list_head_elem(&list, qrv_mem_region_t, list);
            list_del(&r->list);
            found.push_back(r);
        }
        return found;
    }

    qrv_mem_region_t *lookup(unsigned long address)
    {
        return qrv_mem_cache_lookup(mem.get(), address);
    }

    std::unique_ptr<qrv_mem_context_t> mem;
    std::vector<std::unique_ptr<qrv_mem_region_t>> regions;
};

TEST_F(pgtable_test, lookup_and_search)
{
    qrv_mem_region_t *a = add(0x10000, 0x30000);
    qrv_mem_region_t *b = add(0x1001, 0x1100);
    qrv_mem_region_t *c = add(0x7f0000001000, 0x7f0000081000);

    const struct {
        unsigned long address;
        qrv_mem_region_t *expected;
    } lookups[] = {
        {0x10000, a},        {0x2ffff, a},        {0x30000, nullptr},        {0xffff, nullptr},
        {0x1001, b},         {0x10ff, b},         {0x1000, nullptr},         {0x1100, nullptr},
        {0x7f0000001000, c}, {0x7f0000080fff, c}, {0x7f0000081000, nullptr}, {0, nullptr},
        {~0ul, nullptr},
    };
    for (const auto &l : lookups) {
        EXPECT_EQ(l.expected, lookup(l.address)) << std::hex << l.address;
    }

    const struct {
        unsigned long from, to;
        std::vector<qrv_mem_region_t *> expected;
    } searches[] = {
        {0, ~0ul, {b, a, c}},
        {0x1100, 0x10000, {}},
        {0x10ff, 0x10001, {b, a}},
        {0x20000, 0x20001, {a}},
        {0x2ffff, 0x7f0000001001, {a, c}},
        {0x7f0000081000, ~0ul, {}},
    };
    for (const auto &s : searches) {
        EXPECT_EQ(s.expected, search(s.from, s.to)) << std::hex << s.from << ".." << s.to;
    }
}

TEST_F(pgtable_test, cache_hit_then_miss_after_removal)
{
    qrv_mem_region_t *a     = add(0x10000, 0x30000);
    qrv_mem_region_t *b     = add(0x50000, 0x60000);
    // Every assertion on the cache below reads the bucket that serves address 0x10040.
    qrv_tlb_entry_t *bucket = qrv_mem_tlb_bucket(mem.get(), 0x10040);

    /* The first look-up walks the table and caches the exact address. */
    EXPECT_EQ(a, lookup(0x10040));
    EXPECT_EQ(0x10040ul, bucket[0].address);
    EXPECT_EQ(a, bucket[0].region);

    /* A hit is answered from the cache, even if the table were wrong. */
    qrv_mem_region_t *saved = bucket[0].region;
    // Planting another region in the entry shows that a hit returns the cached region without
    // checking it against the table.
    bucket[0].region        = b;
    EXPECT_EQ(b, lookup(0x10040));
    bucket[0].region = saved;

    /* Removing any region clears the cache: the next look-up misses. */
    qrv_mem_region_pgtable_remove(mem.get(), b);
    // Removing b, which does not contain the cached address, still empties the entry.
    EXPECT_EQ(nullptr, bucket[0].region);
    EXPECT_EQ(a, lookup(0x10040));
    EXPECT_EQ(a, bucket[0].region);

    qrv_mem_region_pgtable_remove(mem.get(), a);
    EXPECT_EQ(nullptr, lookup(0x10040));
}

/* Regions at both ends of the address space make the root cover all of it;
 * every shift by a level must stay defined (checked by UBSan). */
TEST_F(pgtable_test, whole_address_space)
{
    qrv_mem_region_t *low  = add(0x0, 0x40);
    qrv_mem_region_t *high = add(0xfffffffffffff000ul, 0xffffffffffffffc0ul);

    // A root shift of 66, above the 64-bit width, is what lets one root span both ends of the
    // address space.
    EXPECT_EQ(66u, mem->pgtable.shift);
    EXPECT_EQ(low, lookup(0x3f));
    EXPECT_EQ(high, lookup(0xffffffffffffffbful));
    EXPECT_EQ(nullptr, lookup(0xffffffffffffffc0ul));
    EXPECT_EQ((std::vector<qrv_mem_region_t *>{low, high}), search(0, ~0ul));

    qrv_mem_region_pgtable_remove(mem.get(), low);
    EXPECT_EQ(high, lookup(0xfffffffffffff000ul));
    // With only the high region left, the root narrows again below a full word.
    EXPECT_LT(mem->pgtable.shift, 64u);
}

/* Random non-overlapping regions, added and removed in random order, checked
 * against a plain ordered map after every step. */
TEST_F(pgtable_test, against_model)
{
    std::mt19937_64 rng(12345);
    // The model maps each region's start to its region, so the region containing an address is the
    // one with the greatest start not above it.
    std::map<unsigned long, qrv_mem_region_t *> model; /* start -> region */

    auto model_find = [&](unsigned long address) -> qrv_mem_region_t * {
        auto it = model.upper_bound(address);
        if (it == model.begin()) {
            return nullptr;
        }
        --it;
        return (address < (unsigned long)it->second->end) ? it->second : nullptr;
    };

    for (int step = 0; step < 400; ++step) {
        // One base in four falls anywhere in the low 47 bits on a 4 KiB boundary; the rest fall
        // below 0x100000. Lengths are 1..0x40 or 1..0x20000, which mixes small and large blocks.
        unsigned long base   = (rng() % 4 == 0) ? (rng() & 0x7ffffffff000ul) : (rng() & 0xfffff);
        unsigned long length = 1 + (rng() % ((rng() % 2) ? 0x40 : 0x20000));
        bool overlaps        = false;

        // Overlap means either end of the new range lies in an existing region, or an existing
        // region starts inside the new range.
        for (unsigned long a : {base, base + length - 1}) {
            overlaps = overlaps || (model_find(a) != nullptr);
        }
        auto it  = model.lower_bound(base);
        overlaps = overlaps || ((it != model.end()) && (it->first < base + length));

        // A free range is added two times in three. Otherwise a random existing region is removed,
        // so the table both grows and shrinks.
        if (!overlaps && (rng() % 3 != 0)) {
            model[base] = add(base, base + length);
        } else if (!model.empty()) {
            auto victim = model.begin();
            std::advance(victim, rng() % model.size());
            qrv_mem_region_pgtable_remove(mem.get(), victim->second);
            model.erase(victim);
        }

        for (int probe = 0; probe < 8; ++probe) {
            // Half the probes land within 0x80 of an existing region's start, near its edge; the
            // rest are random low addresses.
            unsigned long address = (probe < 4 && !model.empty())
                                        ? std::next(model.begin(), rng() % model.size())->first +
                                              (rng() % 0x100) - 0x80
                                        : (rng() & 0xfffff);
            ASSERT_EQ(model_find(address), lookup(address)) << std::hex << address;
        }

        unsigned long from = rng() & 0xfffff, to = from + (rng() % 0x40000) + 1;
        std::vector<qrv_mem_region_t *> expected;
        for (auto &[start, r] : model) {
            // The expected search result uses the same half-open overlap rule, taken in the
            // model's ascending order of starts.
            if ((start < to) && ((unsigned long)r->end > from)) {
                expected.push_back(r);
            }
        }
        ASSERT_EQ(expected, search(from, to)) << std::hex << from << ".." << to;
    }
}

TEST_F(pgtable_test, removing_absent_block_is_fatal)
{
    add(0x10000, 0x11000);
    // The ghost carries the in-table flag but was never added, so it is not in the fixture's
    // vector and tear-down does not touch it.
    qrv_mem_region_t ghost{};
    ghost.start = (void *)0x20000;
    ghost.end   = (void *)0x21000;
    ghost.flags = QRV_MEM_REGION_FLAG_PGTABLE;
    // The expected message names the ghost's first block, at 0x20000 with order 12.
    EXPECT_DEATH(qrv_mem_region_pgtable_remove(mem.get(), &ghost),
                 "Fatal: address 0x20000 order 12 not present in the page table");
}

} // namespace
