/*
 * Exercises the tracking allocator wrappers by calling the qrv_memtrack_ allocation, mapping and
 * release functions and checking the running totals, the header placed in front of returned data,
 * the report text and the assertion deaths on bad releases. The memtrack fixture turns tracking on
 * with a report file per process, and stops it again afterwards. Blocks are made while tracking is
 * on, and the report file is read only after cleanup has written it. The memtrack_any suite
 * repeats some checks with tracking off. One test runs a whole example program in a child process
 * to check the order of steps at unload.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/read_file.h"
#include "qrv/core/global_opts.h"
#include "qrv/util/debug/memtrack.h"

namespace {

// Returns a fresh copy of the aggregate figures at the moment of the call, so each check sees the
// state after the preceding steps rather than an earlier snapshot.
qrv_memtrack_entry_t totals()
{
    qrv_memtrack_entry_t total = {};
    qrv_memtrack_total(&total);
    return total;
}

/* Tracking on, reporting to a file of this process; tracking off again at the
 * end, as at library unload. */
class memtrack : public ::testing::Test {
protected:
    // Skips when tracking is compiled out; otherwise it points the destination at a file named by
    // process id so concurrent test processes never share a report.
    void SetUp() override
    {
        if (!QRV_ENABLE_MEMTRACK) {
            GTEST_SKIP() << "memory tracking is not built into this configuration";
        }
        report_path = "/tmp/qrv-memtrack-test-" + std::to_string(getpid()) + ".txt";
        dest        = "file:" + report_path;
        // The previous destination is kept so TearDown can put it back for later suites.
        saved_dest  = qrv_global_opts.memtrack_dest;
        // The global now points into the member string dest, which must stay unchanged until
        // TearDown restores saved_dest.
        qrv_global_opts.memtrack_dest = const_cast<char *>(dest.c_str());
        qrv_memtrack_init();
        ASSERT_TRUE(qrv_memtrack_is_enabled());
    }

    // Runs cleanup before restoring the destination and deleting the report; tests that already
    // called cleanup themselves leave this as a second call.
    void TearDown() override
    {
        // A skip in SetUp still runs TearDown, so this guard keeps cleanup from running when init
        // never did.
        if (!QRV_ENABLE_MEMTRACK) {
            return;
        }
        qrv_memtrack_cleanup();
        qrv_global_opts.memtrack_dest = saved_dest;
        unlink(report_path.c_str());
    }

    std::string report_path, dest;
    char *saved_dest = nullptr;
};

// Worked figures: 100 + 1000 + 10*50 + 1*20 = 1620 bytes in 4 blocks. After a, b and c are freed
// only d's 20 bytes in 1 block remain, giving TOTAL +20 / +1620 and +1 / +4.
TEST_F(memtrack, report_lists_totals_then_entries_by_peak)
{
    /* Same name, two origins: two lines. */
    void *a = qrv_memtrack_malloc(100, "alpha", 10);
    void *b = qrv_memtrack_malloc(1000, "alpha", 11);
    // Both beta calls share origin 12, so they merge into one report line with peak 500 + 20 = 520
    // and count 2. The two alpha origins stay on separate lines.
    void *c = qrv_memtrack_calloc(10, 50, "beta", 12);
    void *d = qrv_memtrack_calloc(1, 20, "beta", 12);
    ASSERT_TRUE(a && b && c && d);
    // calloc must zero the whole 10*50 = 500 bytes, so the last one, index 499, is checked.
    EXPECT_EQ(static_cast<char *>(c)[499], 0);

    qrv_memtrack_entry_t total = totals();
    EXPECT_EQ(total.current_size, 1620u);
    EXPECT_EQ(total.current_count, 4u);
    qrv_memtrack_free(a);
    qrv_memtrack_free(b);
    qrv_memtrack_free(c);
    /* d stays allocated: it shows as a leak. */
    qrv_memtrack_cleanup();
    qrv_memtrack_free(d);

    std::string report = qrv_test::ReadFile(report_path);
    // Names are right-aligned so that each one ends 22 characters in (17 spaces + "alpha", 18 +
    // "beta"). Lines are ordered by peak size: 1000, then 520, then 100.
    std::regex expected("^ {31} current / peak   {16} current / peak\n"
                        " {17}TOTAL: size: +20 / +1620\tcount: +1 / +4\n"
                        " {17}alpha: size: +0 / +1000\tcount: +0 / +1\n"
                        " {18}beta: size: +20 / +520\tcount: +1 / +2\n"
                        " {17}alpha: size: +0 / +100\tcount: +0 / +1\n$");
    EXPECT_TRUE(std::regex_match(report, expected)) << report;
}

// EXPECT_DEATH runs the block in a child process, so the parent's figures are untouched by the
// aborted double free.
TEST_F(memtrack, double_free_is_fatal)
{
    EXPECT_DEATH(
        {
            void *p = qrv_memtrack_malloc(16, "twice", 1);
            qrv_memtrack_free(p);
            qrv_memtrack_free(p);
        },
        "Assertion `buffer->magic == 0x1ee7beefa880feed' failed");
}

/* While tracking is on, every release of something that is not a live
 * tracked block ends on the tracker's assertion, never in the system
 * allocator (which would abort with its own words or corrupt the heap). */
TEST_F(memtrack, bad_releases_are_fatal)
{
    /* A second release after thousands of others, of blocks of another
     * size so that the first address is not handed out again. */
    char *late = static_cast<char *>(qrv_memtrack_malloc(24, "late", 1));
    // After late is freed, 5000 rounds of 3000-byte blocks are made and released. Each address is
    // asserted to differ from late, so the later release of late is truly stale rather than a
    // reused live block.
    qrv_memtrack_free(late);
    for (int i = 0; i < 5000; ++i) {
        void *p = qrv_memtrack_malloc(3000, "churn", 2);
        ASSERT_NE(p, late);
        qrv_memtrack_free(p);
    }
    // Sets up one target for each case: live for interior pointers, foreign from the system
    // allocator, mapping for an address that is not its start, and unmapped already released once.
    char *live    = static_cast<char *>(qrv_memtrack_malloc(64, "live", 3));
    void *foreign = malloc(64);
    void *mapping = qrv_memtrack_mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, "map", 4);
    ASSERT_NE(mapping, MAP_FAILED);
    void *unmapped = qrv_memtrack_mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, "map", 5);
    ASSERT_EQ(qrv_memtrack_munmap(unmapped, 4096), 0);

    const struct {
        const char *what;
        std::function<void()> release;
    } cases[] = {
        {"late second release", [&] { qrv_memtrack_free(late); }},
        {"late realloc", [&] { (void)qrv_memtrack_realloc(late, 100); }},
        {"interior pointer", [&] { qrv_memtrack_free(live + 16); }},
        {"interior realloc", [&] { (void)qrv_memtrack_realloc(live + 16, 100); }},
        {"system block", [&] { qrv_memtrack_free(foreign); }},
        {"second unmap", [&] { qrv_memtrack_munmap(unmapped, 4096); }},
        {"unmap inside", [&] { qrv_memtrack_munmap(static_cast<char *>(mapping) + 4096, 4096); }},
    };
    // Each case dies in its own child process, so all seven run against the same parent state.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.release(), "Assertion `buffer->magic == 0x1ee7beefa880feed' failed");
    }

    // Once the surviving tracked block and mapping are released the count is back to zero, which
    // shows the death-test children left the parent's records alone.
    free(foreign);
    qrv_memtrack_free(live);
    EXPECT_EQ(qrv_memtrack_munmap(mapping, 4096), 0);
    EXPECT_EQ(totals().current_count, 0u);
}

TEST_F(memtrack, memalign_places_header_in_front_of_aligned_data)
{
    const struct {
        size_t boundary;
        size_t offset;
    } cases[] = {{8, 0}, {16, 0}, {32, 0}, {64, 32}, {128, 96}, {4096, 4064}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.boundary);
        char *p = static_cast<char *>(qrv_memtrack_memalign(c.boundary, 100, "aligned", 1));
        ASSERT_NE(p, nullptr);
        // The returned pointer itself must be aligned, whatever padding sits in front of the
        // header.
        EXPECT_EQ((uintptr_t)p % c.boundary, 0u);
        // The header sits immediately before the data, one qrv_memtrack_buffer_t step back from
        // the returned pointer.
        auto *header = reinterpret_cast<qrv_memtrack_buffer_t *>(p) - 1;
        EXPECT_EQ(header->offset, c.offset);
        EXPECT_EQ(header->length, 100u);
        // Writes all 100 bytes to show the requested length really belongs to the caller.
        memset(p, 0x5a, 100);
        qrv_memtrack_free(p);
    }
    EXPECT_EQ(totals().current_count, 0u);
}

TEST_F(memtrack, realloc_keeps_data_and_figures)
{
    // Boundary 0 selects a plain malloc; the others go through memalign, so realloc is tried on
    // both header layouts.
    for (size_t boundary : {0, 64, 4096}) {
        SCOPED_TRACE(boundary);
        char *p = static_cast<char *>(boundary ? qrv_memtrack_memalign(boundary, 64, "re", 1)
                                               : qrv_memtrack_malloc(64, "re", 1));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 64; ++i) {
            p[i] = (char)i;
        }
        char *q = static_cast<char *>(qrv_memtrack_realloc(p, 1 << 16));
        ASSERT_NE(q, nullptr);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(q[i], (char)i) << "byte " << i;
        }
        // The recorded size is replaced, not added to: 65536 rather than 64 + 65536, still in one
        // block.
        EXPECT_EQ(totals().current_size, 1u << 16);
        EXPECT_EQ(totals().current_count, 1u);

        q = static_cast<char *>(qrv_memtrack_realloc(q, 8));
        ASSERT_NE(q, nullptr);
        // Shrinking to 8 keeps the first 8 bytes, so q[7] still holds the 7 written earlier.
        EXPECT_EQ(q[7], 7);
        EXPECT_EQ(totals().current_size, 8u);
        qrv_memtrack_free(q);
        EXPECT_EQ(totals().current_count, 0u);
    }
}

TEST_F(memtrack, failed_realloc_leaves_block_valid_and_recorded)
{
    if (!QRV_ENABLE_FAULT_INJECTION) {
        GTEST_SKIP() << "needs fault injection";
    }
    for (size_t boundary : {0, 64}) {
        SCOPED_TRACE(boundary);
        char *p = static_cast<char *>(boundary ? qrv_memtrack_memalign(boundary, 32, "re", 1)
                                               : qrv_memtrack_malloc(32, "re", 1));
        ASSERT_NE(p, nullptr);
        strcpy(p, "still here");

        // With one injected failure, the next realloc must return null without touching p or its
        // record.
        qrv_memtrack_inject_failures(1);
        EXPECT_EQ(qrv_memtrack_realloc(p, 4096), nullptr);
        /* A size the header cannot be added to fails the same way. */
        EXPECT_EQ(qrv_memtrack_realloc(p, SIZE_MAX - 8), nullptr);

        // The original block keeps its data, its 32 recorded bytes and its count, so it can still
        // be freed normally.
        EXPECT_STREQ(p, "still here");
        EXPECT_EQ(totals().current_size, 32u);
        EXPECT_EQ(totals().current_count, 1u);
        qrv_memtrack_free(p); /* no assertion: the block is still allocated */
        EXPECT_EQ(totals().current_count, 0u);
    }
}

TEST_F(memtrack, failed_allocations_record_nothing)
{
    if (!QRV_ENABLE_FAULT_INJECTION) {
        GTEST_SKIP() << "needs fault injection";
    }
    // Four injected failures, one for each call below; a peak count of 0 shows no failed call was
    // recorded even briefly.
    qrv_memtrack_inject_failures(4);
    EXPECT_EQ(qrv_memtrack_malloc(10, "fail", 1), nullptr);
    EXPECT_EQ(qrv_memtrack_calloc(1, 10, "fail", 1), nullptr);
    EXPECT_EQ(qrv_memtrack_memalign(64, 10, "fail", 1), nullptr);
    EXPECT_EQ(qrv_memtrack_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0, "fail", 1),
              MAP_FAILED);
    EXPECT_EQ(totals().peak_count, 0u);
}

TEST_F(memtrack, file_mapping_gets_no_header_in_the_file)
{
    std::string path     = "/tmp/qrv-memtrack-map-" + std::to_string(getpid());
    const char content[] = "0123456789abcdef";
    int fd               = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // sizeof(content) is 17, so the file holds the 16 characters and the terminating NUL that
    // EXPECT_STREQ relies on.
    ASSERT_EQ(write(fd, content, sizeof(content)), (ssize_t)sizeof(content));

    // Both shared and private file mappings are tried, since a header written into a shared
    // mapping would reach the file.
    for (int flags : {MAP_SHARED, MAP_PRIVATE}) {
        SCOPED_TRACE(flags);
        char *p = static_cast<char *>(
            qrv_memtrack_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, flags, fd, 0, "file map", 1));
        ASSERT_NE(p, MAP_FAILED);
        // A page-aligned start that reads the file from byte 0 shows that no header precedes the
        // data, yet the 4096 bytes are still counted.
        EXPECT_EQ((uintptr_t)p % 4096, 0u);
        EXPECT_STREQ(p, content); /* the file from its first byte */
        EXPECT_EQ(totals().current_size, 4096u);
        EXPECT_EQ(qrv_memtrack_munmap(p, 4096), 0);
        EXPECT_EQ(totals().current_count, 0u);
    }
    close(fd);

    // The file is byte for byte what was written, so tracking stored nothing in it.
    EXPECT_EQ(qrv_test::ReadFile(path), std::string(content, sizeof(content)));
    unlink(path.c_str());
}

TEST_F(memtrack, anonymous_mapping_is_counted_and_checked)
{
    char *p = static_cast<char *>(qrv_memtrack_mmap(nullptr, 10000, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, "anon map",
                                                    1));
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 1, 10000);
    EXPECT_EQ(totals().current_size, 10000u);
    // Unmapping must name the whole recorded length; 4096 of the 10000 bytes is refused by
    // assertion before anything is released.
    EXPECT_DEATH(qrv_memtrack_munmap(p, 4096), "Assertion `buffer->length == length' failed");
    EXPECT_EQ(qrv_memtrack_munmap(p, 10000), 0);
    EXPECT_EQ(totals().current_count, 0u);
}

/* At unload tracking stops before the statistics are released: blocks made
 * while it was on are released after it stopped, and blocks made before it
 * started are released while it is on or off. */
TEST_F(memtrack, blocks_outlive_tracking)
{
    // Stops tracking so the next three blocks are made untracked, as before library load.
    qrv_memtrack_cleanup();
    void *before    = qrv_memtrack_malloc(24, "before", 1); /* plain blocks */
    void *plain     = qrv_memtrack_malloc(24, "before", 2);
    void *plain_map = qrv_memtrack_mmap(nullptr, 100, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, "before", 3);
    ASSERT_NE(plain_map, MAP_FAILED);
    qrv_memtrack_init();
    // An untracked block grown while tracking is on must still come back valid.
    before = qrv_memtrack_realloc(before, 5000);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(qrv_memtrack_munmap(plain_map, 100), 0);
    qrv_memtrack_free(plain);
    // Even a zero-byte request made while tracking is on gets a header carrying the allocated
    // magic.
    plain = qrv_memtrack_malloc(0, "before", 3);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(reinterpret_cast<qrv_memtrack_buffer_t *>(plain)[-1].magic,
              QRV_MEMTRACK_MAGIC_ALLOCATED);
    qrv_memtrack_free(plain);

    void *during  = qrv_memtrack_malloc(40, "during", 1);
    void *aligned = qrv_memtrack_memalign(256, 40, "during", 2);
    void *grown   = qrv_memtrack_malloc(8, "during", 3);
    void *mapping = qrv_memtrack_mmap(nullptr, 100, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, "during", 4);
    ASSERT_TRUE(during && aligned && grown && (mapping != MAP_FAILED));
    // Stops tracking while during, aligned, grown and mapping are still live; they must later be
    // released with tracking off.
    qrv_memtrack_cleanup();
    EXPECT_FALSE(qrv_memtrack_is_enabled());

    // after is made with tracking off, and before dates from before tracking started, so the
    // releases below mix blocks from all three periods.
    void *after = qrv_memtrack_malloc(8, "after", 1);
    grown       = qrv_memtrack_realloc(grown, 4000);
    ASSERT_NE(grown, nullptr);
    qrv_memtrack_free(during);
    qrv_memtrack_free(aligned);
    qrv_memtrack_free(grown);
    qrv_memtrack_free(before);
    qrv_memtrack_free(after);
    EXPECT_EQ(qrv_memtrack_munmap(mapping, 100), 0);

    /* Tracking can start again. */
    qrv_memtrack_init();
    EXPECT_TRUE(qrv_memtrack_is_enabled());
}

/* Many blocks live at once, released in another order, and many short-lived
 * ones: figures come back to zero and a late second release is still caught. */
TEST_F(memtrack, figures_survive_churn)
{
    std::vector<void *> blocks;
    // A fixed linear congruential sequence gives the same shuffle on every run, so release order
    // differs from allocation order reproducibly.
    unsigned seed = 1;
    for (int i = 0; i < 3000; ++i) {
        // Sizes run 1 to 64 and origins 0 to 4, spreading the blocks over several records.
        blocks.push_back(qrv_memtrack_malloc(1 + i % 64, "churn", i % 5));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        std::swap(blocks[i], blocks[seed % blocks.size()]);
    }
    for (void *p : blocks) {
        qrv_memtrack_free(p);
    }
    for (int i = 0; i < 3000; ++i) {
        qrv_memtrack_free(qrv_memtrack_malloc(16, "churn", 9));
    }
    EXPECT_EQ(totals().current_count, 0u);
    EXPECT_EQ(totals().current_size, 0u);
    EXPECT_EQ(totals().peak_count, 3001u);

    void *last = qrv_memtrack_malloc(16, "churn", 10);
    qrv_memtrack_free(last);
    EXPECT_DEATH(qrv_memtrack_free(last), "Assertion `buffer->magic == 0x1ee7beefa880feed' failed");
}

TEST_F(memtrack, threads_allocate_concurrently)
{
    // Each thread keeps at most 16 blocks live: once the list reaches 17, the oldest is freed.
    // Every block is reallocated to between 64 and 163 bytes, so allocation, reallocation and
    // release interleave across threads on the shared totals.
    auto work = [](unsigned origin) {
        std::vector<void *> kept;
        for (int i = 0; i < 2000; ++i) {
            void *p = qrv_memtrack_malloc(32, "thread", origin);
            p       = qrv_memtrack_realloc(p, 64 + i % 100);
            kept.push_back(p);
            if (kept.size() > 16) {
                qrv_memtrack_free(kept.front());
                kept.erase(kept.begin());
            }
        }
        for (void *p : kept) {
            qrv_memtrack_free(p);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back(work, t);
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(totals().current_count, 0u);
    EXPECT_EQ(totals().current_size, 0u);
}

/* A whole program with tracking and statistics: tracking stops at unload
 * before the statistics, whose nodes are released after it; the program
 * exits cleanly, and the report shows nothing left allocated but, with the
 * exit trigger, the statistics nodes that the exit dump still holds. */
TEST(memtrack_unload, program_with_memtrack_and_stats_exits_cleanly)
{
    // Needs the build tree to find the example program, so the test skips without it.
    const char *build_dir = getenv("QRV_TEST_BUILD_DIR");
    if (build_dir == nullptr) {
        GTEST_SKIP() << "QRV_TEST_BUILD_DIR is not set";
    }
    std::string program      = std::string(build_dir) + "/examples/qrv_hello";
    std::string report       = "/tmp/qrv-memtrack-unload-" + std::to_string(getpid()) + ".txt";
    std::string memtrack_env = "QRV_MEMTRACK_DEST=file:" + report;

    // Runs the program once with the stats exit trigger and once with the trigger empty.
    for (const char *trigger : {"QRV_STATS_TRIGGER=exit", "QRV_STATS_TRIGGER="}) {
        SCOPED_TRACE(trigger);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // putenv keeps pointers rather than copies; memtrack_env lives in the child's copy of
            // the parent's memory until exec replaces it.
            putenv(const_cast<char *>(memtrack_env.c_str()));
            putenv(const_cast<char *>("QRV_STATS_DEST=stdout"));
            putenv(const_cast<char *>(trigger));
            int null_fd = open("/dev/null", O_WRONLY);
            // Stats go to stdout, which is sent to /dev/null to keep the test output clean.
            dup2(null_fd, STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), (char *)nullptr);
            // Reached only if exec fails; 127 then fails the exit-status check.
            _exit(127);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0)) << "status " << status;

        if (!QRV_ENABLE_MEMTRACK) {
            continue;
        }
        /* name -> current count */
        std::string text = qrv_test::ReadFile(report);
        std::map<std::string, unsigned long> current;
        // Captures each line's name and current count; counts are summed per name because one name
        // can appear on several lines with different origins.
        std::regex line(" *([^:\n]+): size: +[0-9]+ / +[0-9]+\\tcount: +([0-9]+) / +[0-9]+\\n");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            current[(*it)[1]] += std::stoul((*it)[2]);
        }
        // With the exit trigger, 2 nodes are still held when the report is written; with an empty
        // trigger, nothing is.
        unsigned long kept = strcmp(trigger, "QRV_STATS_TRIGGER=exit") ? 0 : 2;
        EXPECT_EQ(kept, current["TOTAL"]) << text; /* the context's node and its "mem" */
        EXPECT_EQ(kept, current["stats node"]) << text;
    }
    unlink(report.c_str());
}

/* Checks that hold with tracking on and off. */
class memtrack_any : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // A true parameter turns tracking on with reports to stdout; false leaves tracking off.
        if (GetParam()) {
            if (!QRV_ENABLE_MEMTRACK) {
                GTEST_SKIP() << "memory tracking is not built into this configuration";
            }
            saved_dest                    = qrv_global_opts.memtrack_dest;
            qrv_global_opts.memtrack_dest = const_cast<char *>("stdout");
            qrv_memtrack_init();
        }
    }
    void TearDown() override
    {
        if (GetParam() && QRV_ENABLE_MEMTRACK) {
            qrv_memtrack_cleanup();
            qrv_global_opts.memtrack_dest = saved_dest;
        }
    }
    char *saved_dest = nullptr;
};

TEST_P(memtrack_any, calloc_size_overflow_fails)
{
    // Each product wraps to exactly 0 in 64 bits, e.g. 2^33 * 2^33 = 2^66. The checks require the
    // wrapped zero to be refused rather than treated as a zero-byte request.
    EXPECT_EQ(qrv_memtrack_calloc(SIZE_MAX / 2 + 1, 2, "overflow", 1), nullptr);
    EXPECT_EQ(qrv_memtrack_calloc(2, SIZE_MAX / 2 + 1, "overflow", 1), nullptr);
    EXPECT_EQ(qrv_memtrack_calloc((size_t)1 << 33, (size_t)1 << 33, "overflow", 1), nullptr);
    // 0 times SIZE_MAX is a real zero-byte request, not an overflow, so it must not be refused as
    // one; its result is released.
    void *p = qrv_memtrack_calloc(0, SIZE_MAX, "zero", 1);
    qrv_memtrack_free(p);
}

TEST_P(memtrack_any, refused_mappings_give_map_failed)
{
    // A real mapping marked with 0x77 serves as the hint, so any mapping placed over it would show
    // up as lost data.
    char *hint = static_cast<char *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(hint, MAP_FAILED);
    hint[0] = 0x77;
    const struct {
        int prot;
        int flags;
    } cases[] = {
        {PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED},
        {PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS},
        {PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(qrv_memtrack_mmap(hint, 4096, c.prot, c.flags, -1, 0, "refused", 1), MAP_FAILED);
    }
    /* Nothing was mapped over the hint: a new mapping would read zero. */
    EXPECT_EQ(hint[0], 0x77);
    munmap(hint, 4096);

    /* A failing system call is reported the same way. */
    EXPECT_EQ(qrv_memtrack_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, -1, 0, "bad fd",
                                1),
              MAP_FAILED);
}

// Names the two instances "off" and "on" after the parameter.
INSTANTIATE_TEST_SUITE_P(tracking, memtrack_any, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "on" : "off"; });

} // namespace
