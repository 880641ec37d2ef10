/*
 * Exercises the memory pool against the heap, mmap and huge-page chunk allocators: parameter
 * checks, the object limit, alignment of carved objects, chunk naming and release order, one-time
 * object initialisation, failed chunks and valgrind visibility. An init callback logs which chunk
 * each object comes from, which lets tests count objects per chunk and detect new chunks. Some
 * tests supply their own chunk allocators to record or refuse allocations. Tests that need fault
 * injection, memory tracking or valgrind skip when the build or environment lacks them.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Without the header QRV_TEST_ON_VALGRIND is 0, so the huge-page check can use it unconditionally,
// while QRV_TEST_HAVE_VALGRIND gates the test that needs client requests.
#define QRV_TEST_HAVE_VALGRIND 1
#define QRV_TEST_ON_VALGRIND   RUNNING_ON_VALGRIND
#else
#define QRV_TEST_ON_VALGRIND 0
#endif

#include "qrv/core/global_opts.h"
#include "qrv/util/datatype/mpool.h"
#include "qrv/util/debug/memtrack.h"

namespace {

// Pairs an allocation callback with its matching free, so tests can loop over every allocator by
// name.
struct chunk_allocator {
    const char *name;
    qrv_mpool_alloc_chunk_cb alloc;
    qrv_mpool_free_chunk_cb free;
};

// Tests index allocators[0] as the heap and allocators[2] as huge pages, so this order matters.
const chunk_allocator allocators[] = {
    {"malloc", qrv_mpool_chunk_malloc, qrv_mpool_chunk_free},
    {"mmap", qrv_mpool_chunk_mmap, qrv_mpool_chunk_munmap},
    {"hugetlb", qrv_mpool_hugetlb_malloc, qrv_mpool_hugetlb_free},
};

/* Counts objects per chunk as they are carved. */
struct carve_log {
    // chunks holds each distinct chunk in first-seen order; counts holds the objects carved from
    // it at the same index.
    std::vector<void *> chunks;
    std::vector<unsigned> counts;
    unsigned inits = 0;
};

// A chunk differing from the last logged one opens a new entry, so this relies on one chunk's
// objects being initialised consecutively; the marker byte lets a test see that init ran.
void log_init_obj(void *obj, void *chunk, void *mp_context, void *arg)
{
    auto *log = static_cast<carve_log *>(arg);
    if (log->chunks.empty() || (log->chunks.back() != chunk)) {
        log->chunks.push_back(chunk);
        log->counts.push_back(0);
    }
    ++log->counts.back();
    ++log->inits;
    memset(obj, 0xab, 1);
}

// Failure is reported through EXPECT_EQ, not by aborting, and mp starts null; the init callback
// and its argument are passed only when log is given.
qrv_mpool_h create_pool(const chunk_allocator &a, size_t elem_size, size_t offset, size_t alignment,
                        unsigned per_chunk, unsigned max_elems, carve_log *log = nullptr)
{
    qrv_mpool_h mp = nullptr;
    EXPECT_EQ(qrv_mpool_create("test pool", elem_size, offset, alignment, per_chunk, max_elems,
                               nullptr, a.alloc, a.free, log ? log_init_obj : nullptr, log, &mp),
              QRV_OK);
    return mp;
}

TEST(mpool, create_checks_parameters)
{
    // Each row changes one thing from the valid first row; a max_elems below per_chunk, a zero
    // size, alignment or per-chunk count, or a size near SIZE_MAX must be rejected.
    const struct {
        size_t elem_size, alignment;
        unsigned per_chunk, max_elems;
        qrv_error_t expected;
    } cases[] = {
        {16, 8, 4, 4, QRV_OK},
        {16, 8, 4, 0xFFFFFFFFu, QRV_OK},
        {16, 8, 4, 3, QRV_ERR_INVALID_PARAM},
        {0, 8, 4, 4, QRV_ERR_INVALID_PARAM},
        {16, 0, 4, 4, QRV_ERR_INVALID_PARAM},
        {16, 8, 0, 4, QRV_ERR_INVALID_PARAM},
        {SIZE_MAX - 4, 8, 4, 4, QRV_ERR_INVALID_PARAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.elem_size << "/" << c.alignment << "/" << c.per_chunk
                                        << "/" << c.max_elems);
        qrv_mpool_h mp = nullptr;
        EXPECT_EQ(qrv_mpool_create("params", c.elem_size, 0, c.alignment, c.per_chunk, c.max_elems,
                                   nullptr, qrv_mpool_chunk_malloc, qrv_mpool_chunk_free, nullptr,
                                   nullptr, &mp),
                  c.expected);
        // Only a successful creation yields a pool to destroy.
        if (c.expected == QRV_OK) {
            qrv_mpool_destroy(mp);
        }
    }
}

/* The limit holds even when an allocator rounds a chunk up to hold more. */
TEST(mpool, max_elems_limits_every_allocator)
{
    for (const auto &a : allocators) {
        SCOPED_TRACE(a.name);
        // 24-byte objects, 4 per chunk, at most 4 in total.
        qrv_mpool_h mp = create_pool(a, 24, 0, 8, 4, 4);
        std::set<void *> objs;
        for (int i = 0; i < 4; ++i) {
            void *obj = qrv_mpool_get(mp);
            ASSERT_NE(obj, nullptr);
            objs.insert(obj);
        }
        EXPECT_EQ(objs.size(), 4u);
        // A fifth get must return null rather than an object carved from slack in the chunk.
        EXPECT_EQ(qrv_mpool_get(mp), nullptr);

        // Returning one object frees exactly one slot, and the next get hands back that same
        // object.
        void *back = *objs.begin();
        qrv_mpool_put(back);
        EXPECT_EQ(qrv_mpool_get(mp), back);
        EXPECT_EQ(qrv_mpool_get(mp), nullptr);
        for (void *obj : objs) {
            qrv_mpool_put(obj);
        }
        qrv_mpool_destroy(mp);
    }
}

/* Objects of every chunk start where (object + offset) is aligned, and each
 * lies wholly inside its chunk (ASan and the mapping's end catch overruns). */
void check_alignment_across_chunks()
{
    const struct {
        size_t elem_size, offset, alignment;
    } cases[] = {
        {10, 0, 8}, {100, 0, 64}, {100, 40, 64}, {7, 3, 128}, {200, 16, 48}, {64, 0, 4096},
    };
    for (const auto &a : allocators) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << a.name << " size " << c.elem_size << " offset "
                                            << c.offset << " align " << c.alignment);
            carve_log log;
            // Three objects per chunk and no practical maximum, so gets can continue until four
            // chunks exist.
            qrv_mpool_h mp = create_pool(a, c.elem_size, c.offset, c.alignment, 3, 0xFFFFFFFFu,
                                         &log);
            std::vector<char *> objs;
            // Stops once a fourth chunk is logged, so the gets cross at least three chunk
            // boundaries.
            while (log.chunks.size() < 4) {
                char *obj = static_cast<char *>(qrv_mpool_get(mp));
                ASSERT_NE(obj, nullptr);
                EXPECT_EQ((uintptr_t)(obj + c.offset) % c.alignment, 0u);
                // Writes every byte of the object so one reaching past its chunk's end is caught.
                memset(obj, 0x5a, c.elem_size);
                objs.push_back(obj);
            }
            // Each chunk must yield at least per_chunk objects; more is allowed when an allocator
            // rounds up.
            for (unsigned count : log.counts) {
                EXPECT_GE(count, 3u);
            }
            for (char *obj : objs) {
                qrv_mpool_put(obj);
            }
            qrv_mpool_destroy(mp);
        }
    }
}

TEST(mpool, alignment_across_chunks)
{
    check_alignment_across_chunks();
}

/* With tracking on, heap and mapped chunks begin behind the tracker's header. */
TEST(mpool, alignment_across_chunks_with_memtrack)
{
    if (!QRV_ENABLE_MEMTRACK) {
        GTEST_SKIP() << "memory tracking is not built into this configuration";
    }
    // A per-process file keeps parallel runs apart; unlink skips the 5-character "file:" prefix to
    // get the path.
    std::string dest              = "file:/tmp/qrv-mpool-memtrack-" + std::to_string(getpid());
    // Saved and restored so later tests see the original destination.
    char *saved                   = qrv_global_opts.memtrack_dest;
    qrv_global_opts.memtrack_dest = const_cast<char *>(dest.c_str());
    qrv_memtrack_init();
    check_alignment_across_chunks();

    qrv_memtrack_entry_t total = {};
    qrv_memtrack_total(&total);
    // Every tracked block from the checks must be released, yet some must have been tracked.
    EXPECT_EQ(total.current_count, 0u);
    EXPECT_GT(total.peak_count, 0u);
    qrv_memtrack_cleanup();
    qrv_global_opts.memtrack_dest = saved;
    unlink(dest.c_str() + 5);
}

struct recorded_chunk {
    std::string name;
    unsigned origin;
    void *chunk;
};

// Globals because the recording callbacks receive only the pool context, not these vectors.
std::vector<recorded_chunk> recorded_allocs;
std::vector<void *> recorded_frees;

void *recording_alloc(size_t *size, void *mp_context, const char *alloc_name, unsigned origin)
{
    void *chunk = qrv_mpool_chunk_malloc(size, mp_context, alloc_name, origin);
    recorded_allocs.push_back({alloc_name, origin, chunk});
    return chunk;
}

void recording_free(void *chunk, void *mp_context)
{
    recorded_frees.push_back(chunk);
    qrv_mpool_chunk_free(chunk, mp_context);
}

TEST(mpool, chunks_named_by_pool_with_crc32_origin)
{
    qrv_mpool_h mp;
    int context;

    recorded_allocs.clear();
    recorded_frees.clear();
    // Two objects per chunk, so five gets need three chunks.
    ASSERT_EQ(qrv_mpool_create("123456789", 32, 0, 8, 2, 0xFFFFFFFFu, &context, recording_alloc,
                               recording_free, nullptr, nullptr, &mp),
              QRV_OK);
    std::vector<void *> objs;
    for (int i = 0; i < 5; ++i) {
        objs.push_back(qrv_mpool_get(mp));
    }
    for (void *obj : objs) {
        qrv_mpool_put(obj);
    }
    qrv_mpool_destroy(mp);

    ASSERT_EQ(recorded_allocs.size(), 3u);
    std::vector<void *> alloc_order;
    for (const auto &r : recorded_allocs) {
        EXPECT_EQ(r.name, "123456789");
        EXPECT_EQ(r.origin, 0xcbf43926u); /* CRC-32 of "123456789" */
        alloc_order.push_back(r.chunk);
    }
    // Destroy must free each chunk once, in the order they were allocated.
    EXPECT_EQ(recorded_frees, alloc_order);
}

TEST(mpool, objects_are_initialised_once_and_kept)
{
    carve_log log;
    qrv_mpool_h mp = create_pool(allocators[0], 16, 0, 8, 4, 0xFFFFFFFFu, &log);

    char *obj = static_cast<char *>(qrv_mpool_get(mp));
    ASSERT_NE(obj, nullptr);
    // One get carves the whole first chunk, so all four objects are initialised at once.
    EXPECT_EQ(log.inits, 4u);
    EXPECT_EQ((unsigned char)obj[0], 0xab);
    // Shows that put does not clear the object and a later get does not run init again.
    strcpy(obj, "mine");
    qrv_mpool_put(obj);

    EXPECT_EQ(qrv_mpool_get(mp), obj); /* last put, first out */
    EXPECT_STREQ(obj, "mine");
    EXPECT_EQ(log.inits, 4u);
    qrv_mpool_put(obj);
    qrv_mpool_destroy(mp);
}

// Reads the kernel's count of free huge pages; 15 is the length of the matched prefix, and a
// missing file or line counts as none.
bool huge_pages_free()
{
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("HugePages_Free:", 0) == 0) {
            return std::stol(line.substr(15)) > 0;
        }
    }
    return false;
}

/* A chunk allocator that refuses while told to and is the heap otherwise:
 * a test that expects a failed chunk forces it, whatever the machine has. */
struct refusing_chunks {
    // The pool passes this object to alloc as its context, so the test toggles refusal between
    // gets.
    bool refuse = false;

    static void *alloc(size_t *size, void *mp_context, const char *alloc_name, unsigned origin)
    {
        if (static_cast<refusing_chunks *>(mp_context)->refuse) {
            return nullptr;
        }
        return qrv_mpool_chunk_malloc(size, mp_context, alloc_name, origin);
    }
};

TEST(mpool, failed_chunk_allocation_gives_null)
{
    refusing_chunks chunks;
    qrv_mpool_h mp = nullptr;

    ASSERT_EQ(qrv_mpool_create("test pool", 16, 0, 8, 4, 0xFFFFFFFFu, &chunks,
                               refusing_chunks::alloc, qrv_mpool_chunk_free, nullptr, nullptr, &mp),
              QRV_OK);
    // Refusal begins after creation, so the first get is the one that needs a chunk.
    chunks.refuse = true;
    void *obj     = qrv_mpool_get(mp);
    EXPECT_EQ(obj, nullptr);
    // An unexpected object goes back so destroy does not find it in use.
    if (obj != nullptr) {
        qrv_mpool_put(obj);
    }

    /* The pool is unharmed and grows once chunks come again. */
    chunks.refuse = false;
    obj           = qrv_mpool_get(mp);
    ASSERT_NE(obj, nullptr);
    qrv_mpool_put(obj);
    qrv_mpool_destroy(mp);
}

/* The library's own allocators report a refused block as a failed chunk.
 * Not the huge-page one: whether its segment fails is the system's choice
 * (valgrind, for one, ignores SHM_HUGETLB), and it falls back to the heap. */
TEST(mpool, LibraryChunkAllocatorsReportFailures)
{
    if (!QRV_ENABLE_FAULT_INJECTION) {
        GTEST_SKIP() << "needs fault injection";
    }
    for (const auto &a : allocators) {
        if (a.alloc == qrv_mpool_hugetlb_malloc) {
            continue;
        }
        SCOPED_TRACE(a.name);
        qrv_mpool_h mp = create_pool(a, 16, 0, 8, 4, 0xFFFFFFFFu);
        // Makes the next tracked allocation fail, which is the chunk the first get needs.
        qrv_memtrack_inject_failures(1);
        void *obj = qrv_mpool_get(mp);
        EXPECT_EQ(obj, nullptr);
        if (obj != nullptr) {
            qrv_mpool_put(obj);
        }
        // The injected failure is used up, so this get must succeed.
        obj = qrv_mpool_get(mp);
        EXPECT_NE(obj, nullptr);
        if (obj != nullptr) {
            qrv_mpool_put(obj);
        }
        qrv_mpool_destroy(mp);
    }
}

TEST(mpool, hugetlb_chunks_fall_back_to_heap)
{
    carve_log log;
    qrv_mpool_h mp = create_pool(allocators[2], 64, 0, 64, 8, 0xFFFFFFFFu, &log);
    void *obj      = qrv_mpool_get(mp);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(log.chunks.size(), 1u);

    // The huge-page header lies directly before the chunk address passed to the init callback.
    auto *hdr = static_cast<qrv_hugetlb_mpool_chunk_hdr_t *>(log.chunks[0]) - 1;
    /* valgrind ignores SHM_HUGETLB and gives a plain segment. */
    if (!huge_pages_free() && !QRV_TEST_ON_VALGRIND) {
        EXPECT_EQ(hdr->hugetlb, 0);
    }
    // The chunk start must be at least pointer-aligned.
    EXPECT_EQ((uintptr_t)log.chunks[0] % sizeof(void *), 0u);
    qrv_mpool_put(obj);
    qrv_mpool_destroy(mp); /* a heap chunk goes back to the heap (ASan checks) */
}

TEST(mpool, destroy_with_object_in_use_is_fatal)
{
    qrv_mpool_h mp = create_pool(allocators[0], 16, 0, 8, 4, 4);
    void *obj      = qrv_mpool_get(mp);
    ASSERT_NE(obj, nullptr);
    // The death test runs destroy in a child, so the pool still exists here and is released
    // without the in-use check.
    EXPECT_DEATH(qrv_mpool_destroy(mp), "Assertion `0' failed");
    qrv_mpool_destroy_unchecked(mp);
}

#ifdef QRV_TEST_HAVE_VALGRIND
/* Under valgrind the checker sees an object only while it is handed out. */
TEST(mpool, valgrind_sees_objects_only_while_in_use)
{
    if (!RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "not running under valgrind";
    }
    char vbits[16];
    qrv_mpool_h mp = create_pool(allocators[0], 16, 0, 8, 4, 4);
    char *obj      = static_cast<char *>(qrv_mpool_get(mp));
    ASSERT_NE(obj, nullptr);
    // VALGRIND_GET_VBITS returns 1 for an addressable range and 3 for one that is not.
    EXPECT_EQ(VALGRIND_GET_VBITS(obj, vbits, 16), 1);    /* addressable */
    EXPECT_EQ(VALGRIND_GET_VBITS(obj - 8, vbits, 8), 3); /* header hidden */
    qrv_mpool_put(obj);
    EXPECT_EQ(VALGRIND_GET_VBITS(obj, vbits, 16), 3); /* released */
    qrv_mpool_destroy(mp);
}
#endif

} // namespace
