/*
 * Exercises the statistics tree end to end. Each fixture test points the global stats destination
 * and trigger at a per-process file, calls qrv_stats_init through start(), allocates nodes under
 * the root or finds the nodes library objects keep, and checks the text or binary dumps written to
 * that file. SetUp saves the option pointers, and TearDown restores them only after
 * qrv_stats_cleanup, which may still write a final dump. Dumps are found and counted by the root
 * line that opens each of them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "qrv/core/global_opts.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include "qrv/util/datatype/frag_list.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/sys.h"
#include <qrv/api/qrv_wait.h>

namespace {

// Two counters, tx at index 0 and rx at index 1. In dumps the class name prefixes the node name,
// so a node named "-ep" shows as "conn-ep" and one named "7" as "conn7".
QRV_STATS_CLASS_DEFINE(class_conn, "conn", 2, "tx", "rx");

// Its counter name is one that node allocation refuses, as InvalidClassIsRefused expects.
QRV_STATS_CLASS_DEFINE(class_bad, "bad", 1, "tx-bytes");

// Only differences of this value are used, so the steady clock's epoch does not matter and
// wall-clock changes cannot disturb the timer test.
double now_sec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts occurrences of what in text, overlapping ones included, since each search resumes one
// past the last hit: count_of("aaa", "aa") is 2.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

/* Statistics on for one test, with a destination and a trigger; the output
 * file is named from the process id. */
class Stats : public ::testing::Test {
protected:
    // Skips the whole fixture when statistics are compiled out; the saved pointers are what
    // TearDown puts back. m_root_line, "host:pid:" and a newline, is the first line of every dump
    // and serves to locate and count dumps.
    void SetUp() override
    {
        if (!QRV_ENABLE_STATS) {
            GTEST_SKIP() << "statistics are not built into this configuration";
        }
        m_saved_dest    = qrv_global_opts.stats_dest;
        m_saved_trigger = qrv_global_opts.stats_trigger;
        // The same name that the "%p" template of BinaryFilePerProcess expands to, so that test
        // reads m_path too.
        m_path          = "/tmp/qrv-stats-test-" + std::to_string(getpid());
        m_root_line     = std::string(qrv_get_host_name()) + ":" + std::to_string(getpid()) + ":\n";
    }

    // Cleanup runs before the options are restored and the file removed, since with the exit
    // trigger it still writes to the destination. The guard matches the skip in SetUp, where
    // nothing was saved.
    void TearDown() override
    {
        if (QRV_ENABLE_STATS) {
            qrv_stats_cleanup();
            qrv_global_opts.stats_dest    = m_saved_dest;
            qrv_global_opts.stats_trigger = m_saved_trigger;
            unlink(m_path.c_str());
        }
    }

    // The options keep raw pointers, so the strings are copied into members that outlive the
    // statistics session. qrv_stats_init parses both and sets the flags the tests check.
    void start(const std::string &dest, const std::string &trigger)
    {
        m_dest                        = dest;
        m_trigger                     = trigger;
        qrv_global_opts.stats_dest    = const_cast<char *>(m_dest.c_str());
        qrv_global_opts.stats_trigger = const_cast<char *>(m_trigger.c_str());
        qrv_stats_init();
    }

    // m_dest and m_trigger back the option pointers set in start(), so they must not change while
    // statistics run.
    std::string m_path, m_dest, m_trigger, m_root_line;
    char *m_saved_dest    = nullptr;
    char *m_saved_trigger = nullptr;
};

} // namespace

// Without the fixture, statistics are never initialised: allocation still returns QRV_OK but
// stores a null node, and updating or freeing that null node must do nothing. The node starts as a
// non-null dummy to prove that allocation writes it.
TEST(StatsOff, NodesAreNull)
{
    qrv_stats_node_t *node = reinterpret_cast<qrv_stats_node_t *>(1);

    ASSERT_FALSE(qrv_stats_is_active());
    EXPECT_EQ(QRV_OK, qrv_stats_node_alloc(&node, &class_conn, nullptr, "x"));
    EXPECT_EQ(nullptr, node);
    QRV_STATS_UPDATE_COUNTER(node, 0, 1); /* behind the test: nothing happens */
    qrv_stats_node_free(node);
}

/* A node released during the run still shows, under its parent, in the
 * dump at exit; while it lived it showed in the active tree. */
TEST_F(Stats, ExitDumpShowsReleasedNodes)
{
    qrv_stats_node_t *parent, *child;

    // A file destination with the exit trigger asks for a stream that stays open across dumps and
    // is closed at cleanup, plus a dump at exit.
    start("file:" + m_path, "exit");
    ASSERT_EQ(QRV_STATS_FLAG_ON_EXIT | QRV_STATS_FLAG_STREAM | QRV_STATS_FLAG_STREAM_CLOSE,
              qrv_stats_get_flags());
    // The name is a printf format, here giving "-ep".
    ASSERT_EQ(QRV_OK, qrv_stats_node_alloc(&parent, &class_conn, nullptr, "-%s", "ep"));
    ASSERT_EQ(QRV_OK, qrv_stats_node_alloc(&child, &class_conn, parent, "%d", 7));
    QRV_STATS_UPDATE_COUNTER(child, 1, 42);

    // The dump made while both nodes live nests the child under its parent, two more spaces of
    // indent per level, with rx at 42 from the update of counter 1.
    qrv_stats_dump();
    std::string active = qrv_test::ReadFile(m_path);
    EXPECT_NE(std::string::npos, active.find("  conn-ep:\n    tx: 0\n    rx: 0\n"
                                             "    conn7:\n      tx: 0\n      rx: 42\n"))
        << active;

    // With the exit trigger, freeing takes the nodes out of the active tree but keeps them for the
    // dump that cleanup writes.
    qrv_stats_node_free(child);
    qrv_stats_node_free(parent);
    qrv_stats_cleanup();
    std::string text    = qrv_test::ReadFile(m_path);
    // The exit dump is appended after the first one, so cutting off the first dump's size leaves
    // only the dump made at cleanup.
    std::string at_exit = text.substr(active.size());
    EXPECT_EQ(0u, at_exit.find(m_root_line)) << at_exit;
    // The exit dump starts with the root line, adds a positive runtime, and still shows conn7 with
    // its counters under conn-ep. The pattern is anchored at the end, so conn7 comes last.
    EXPECT_TRUE(std::regex_search(at_exit, std::regex("^[^\\n]*\\n  runtime: [1-9][0-9]*\\n"
                                                      "  conn-ep:\\n(.|\\n)*    conn7:\\n"
                                                      "      tx: 0\\n      rx: 42\\n$")))
        << at_exit;
}

/* Without the exit trigger a released node is freed at once; a parent
 * released before its child leaves the child safely outside the tree. */
TEST_F(Stats, ParentReleasedBeforeChild)
{
    qrv_stats_node_t *parent, *child;

    // An empty trigger sets no dump trigger, so a freed node is released at once and both dumps
    // here are explicit.
    start("file:" + m_path, "");
    ASSERT_EQ(QRV_OK, qrv_stats_node_alloc(&parent, &class_conn, nullptr, "p"));
    ASSERT_EQ(QRV_OK, qrv_stats_node_alloc(&child, &class_conn, parent, "c"));
    // The parent goes first. Neither the dump after it nor the one after the child's release may
    // show the child.
    qrv_stats_node_free(parent);
    qrv_stats_dump();
    qrv_stats_node_free(child);
    qrv_stats_dump();
    EXPECT_EQ(std::string::npos, qrv_test::ReadFile(m_path).find("connc"));
}

/* A class with an invalid counter name gives no node. */
TEST_F(Stats, InvalidClassIsRefused)
{
    // A dummy non-null value, so the expectation proves that a refused allocation also clears the
    // output.
    qrv_stats_node_t *node = reinterpret_cast<qrv_stats_node_t *>(1);

    start("file:" + m_path, "");
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_stats_node_alloc(&node, &class_bad, nullptr, "x"));
    EXPECT_EQ(nullptr, node);
}

/* A file template with the process id and ":bin": binary, one file per
 * process, that the reader takes back. */
TEST_F(Stats, BinaryFilePerProcess)
{
    qrv_stats_node_t *node, *copy;

    // The ":bin" suffix selects the binary stream format.
    start("file:/tmp/qrv-stats-test-%p:bin", "");
    ASSERT_TRUE(qrv_stats_get_flags() & QRV_STATS_FLAG_STREAM_BINARY);
    ASSERT_EQ(QRV_OK, qrv_stats_node_alloc(&node, &class_conn, nullptr, "bin"));
    QRV_STATS_UPDATE_COUNTER(node, 0, 70000);
    qrv_stats_dump();

    FILE *stream = fopen(m_path.c_str(), "r");
    ASSERT_NE(nullptr, stream);
    // Deserializing builds a separate tree, freed with qrv_stats_free, while the live node is
    // released with qrv_stats_node_free. The copy's root carries the "host:pid" name without the
    // trailing colon.
    ASSERT_EQ(QRV_OK, qrv_stats_deserialize(stream, &copy));
    fclose(stream);
    EXPECT_EQ(m_root_line, std::string(copy->name) + ":\n");
    // The only node allocated in this test is the root's first active child.
    qrv_stats_node_t *child = list_head_elem(&copy->children[QRV_STATS_ACTIVE_CHILDREN],
                                             qrv_stats_node_t, list);
    EXPECT_STREQ("bin", child->name);
    EXPECT_EQ(70000u, child->counters[0]);
    qrv_stats_free(copy);
    qrv_stats_node_free(node);
}

/* Destinations and triggers that do not parse leave statistics, or the
 * trigger, off. */
TEST_F(Stats, InvalidSettings)
{
    // The destinations are missing host and port, missing host, a port that is not a number, and a
    // port above 65535. Each leaves statistics off, and cleanup resets state before the next
    // start.
    for (const char *dest : {"udp:", "udp::5000", "udp:localhost:port", "udp:localhost:70000"}) {
        start(dest, "exit");
        EXPECT_FALSE(qrv_stats_is_active()) << dest;
        qrv_stats_cleanup();
    }
    // An unknown time unit, an unknown signal and an unknown trigger word. The file destination
    // still parses, so statistics stay on, but no trigger flag is set.
    for (const char *trigger : {"timer:1parsec", "signal:SIGNOPE", "sometimes"}) {
        start("file:" + m_path, trigger);
        EXPECT_TRUE(qrv_stats_is_active());
        EXPECT_EQ(0u, qrv_stats_get_flags() & (QRV_STATS_FLAG_ON_TIMER | QRV_STATS_FLAG_ON_SIGNAL |
                                               QRV_STATS_FLAG_ON_EXIT))
            << trigger;
        qrv_stats_cleanup();
    }
}

/* The timer dumps at its interval: never faster, and on and on. */
TEST_F(Stats, TimerDumpsAtItsInterval)
{
    constexpr double kInterval = 0.05;
    constexpr size_t kDumps    = 6;

    // Taken before start(), so the elapsed time bounds the dumps from below.
    double start_time = now_sec();
    start("file:" + m_path, "timer:50ms");
    ASSERT_TRUE(qrv_stats_get_flags() & QRV_STATS_FLAG_ON_TIMER);

    size_t dumps = 0;
    // Polls every 10 ms until six dumps appear, giving up after 120 s so that a stuck timer fails
    // instead of hanging.
    while ((dumps < kDumps) && (now_sec() - start_time < 120)) {
        dumps = count_of(qrv_test::ReadFile(m_path), m_root_line);
        usleep(10000);
    }
    double elapsed = now_sec() - start_time;
    ASSERT_GE(dumps, kDumps);
    // Six dumps at a 50 ms interval can appear no sooner than 6 × 0.05 = 0.3 s after start, which
    // this bound checks.
    EXPECT_GE(elapsed, kDumps * kInterval);

    /* stopping dumps once more */
    qrv_stats_cleanup();
    // Cleanup writes one more dump, so the count must exceed the last one seen.
    EXPECT_GT(count_of(qrv_test::ReadFile(m_path), m_root_line), dumps);
}

namespace {

// State shared between the test and the progress callback: the file and the text to wait for, the
// request whose state ends the wait, an absolute deadline, and whether the signal has been sent.
struct SignalWait {
    std::string path;
    std::string expected;
    qrv_req_base_t *req;
    double deadline;
    bool signalled;
};

/* Runs between the progress passes of qrv_wait: asks for a dump once, and
 * ends the wait when the dump has been written. */
void dump_on_signal(void *arg)
{
    // The first call only raises SIGUSR2 in this process and returns. Later calls complete the
    // request once the file holds the context's node or the deadline passes, which makes qrv_wait
    // return, since its target state is QRV_REQ_COMPLETED.
    SignalWait *wait = static_cast<SignalWait *>(arg);

    if (!wait->signalled) {
        wait->signalled = true;
        kill(getpid(), SIGUSR2);
        return;
    }
    if ((qrv_test::ReadFile(wait->path).find(wait->expected) != std::string::npos) ||
        (now_sec() > wait->deadline)) {
        wait->req->state = QRV_REQ_COMPLETED;
    }
}

} // namespace

/* The signal trigger dumps while the application waits in qrv_wait; the
 * handler only asks, a thread of the library writes. */
TEST_F(Stats, SignalDumpsDuringWait)
{
    // A polling context with a request bound to a minimal queue. The request starts in progress,
    // so qrv_wait keeps running its callback until dump_on_signal completes it.
    qrv_context_opts_t opts = {};
    qrv_proto_mq_t mq;
    qrv_req_base_t req;
    qrv_h context;

    start("file:" + m_path, "signal:SIGUSR2");
    ASSERT_TRUE(qrv_stats_get_flags() & QRV_STATS_FLAG_ON_SIGNAL);

    opts.async_mode = QRV_ASYNC_MODE_POLL;
    ASSERT_EQ(QRV_OK, qrv_init(&opts, &context));
    memset(&req, 0, sizeof(req));
    mq.context = context;
    mq.ctxid   = 1;
    req.mq     = &mq;
    req.state  = QRV_REQ_INPROGRESS;

    char name[64];
    // A context's node is named from its address and sits one level under the root, hence the
    // two-space indent.
    snprintf(name, sizeof(name), "  qrv-%p:\n", (void *)context);
    SignalWait signal_wait = {m_path, name, &req, now_sec() + 120, false};
    qrv_wait_t wait        = {&req, QRV_REQ_COMPLETED, dump_on_signal, &signal_wait};
    qrv_wait(&wait);

    // The text is checked again after the wait, since the deadline may have ended the wait without
    // a dump.
    EXPECT_NE(std::string::npos, qrv_test::ReadFile(m_path).find(name))
        << qrv_test::ReadFile(m_path);
    qrv_cleanup(context);
}

/* The context and its region cache count into their nodes: regions made
 * and destroyed, their live maximum, mapped bytes, look-ups and times. */
TEST_F(Stats, RegionCacheCounts)
{
    qrv_context_opts_t opts = {};
    qrv_h context;

    start("file:" + m_path, "");
    opts.async_mode = QRV_ASYNC_MODE_POLL;
    ASSERT_EQ(QRV_OK, qrv_init(&opts, &context));
    // The region cache's node is a child of the context's node.
    qrv_stats_node_t *mem = context->mem.stats;
    ASSERT_NE(nullptr, context->stats);
    ASSERT_NE(nullptr, mem);
    EXPECT_EQ(context->stats, mem->parent);

    std::vector<char> buffer(8192);
    // Each round maps, looks up and unmaps one 8192-byte region. That gives two regions created
    // and destroyed, at most one alive, 2 × 8192 = 16384 bytes created and mapped, a peak of 8192,
    // and two look-ups per round, four in all, whether counted as hits or misses.
    for (int round = 0; round < 2; ++round) {
        void *address = buffer.data();
        size_t length = buffer.size();
        ASSERT_EQ(QRV_OK, qrv_mem_map(context, &address, &length, 0, nullptr, 0));
        EXPECT_NE(nullptr, qrv_mem_region_lookup(context, buffer.data()));
        // The address of a local outside the buffer finds no region, which feeds the not-found
        // timing checked below.
        EXPECT_EQ(nullptr, qrv_mem_region_lookup(context, &opts));
        ASSERT_EQ(QRV_OK, qrv_mem_unmap(context, address, length, 0));
    }

    EXPECT_EQ(2u, mem->counters[QRV_MEM_STATS_NUM_CREATED]);
    EXPECT_EQ(2u, mem->counters[QRV_MEM_STATS_NUM_DESTROYED]);
    EXPECT_EQ(1u, mem->counters[QRV_MEM_STATS_MAX_REGIONS]);
    EXPECT_EQ(2 * buffer.size(), mem->counters[QRV_MEM_STATS_CREATED_SIZE]);
    EXPECT_EQ(buffer.size(), mem->counters[QRV_MEM_STATS_PEAK_SIZE]);
    EXPECT_EQ(2 * buffer.size(), mem->counters[QRV_MEM_STATS_MAPPED_BYTES]);
    EXPECT_EQ(4u, mem->counters[QRV_MEM_STATS_TLB_MISS] + mem->counters[QRV_MEM_STATS_TLB_HIT]);
    EXPECT_GT(mem->counters[QRV_MEM_STATS_TIME_LOOKUP_NOTFOUND], 0u);
    EXPECT_GT(mem->counters[QRV_MEM_STATS_TIME_MAP], 0u);

    qrv_stats_dump();
    char name[64];
    snprintf(name, sizeof(name), "  qrv-%p:\n", (void *)context);
    std::string text = qrv_test::ReadFile(m_path);
    // In the text, the context node lists its queue-length counters first, then the mem child one
    // level deeper.
    EXPECT_NE(std::string::npos,
              text.find(std::string(name) + "    wild_exp_q_len: 0\n    unexp_conn_q_len: 0\n"
                                            "    mem:\n      num_created: 2\n"))
        << text;
    qrv_cleanup(context);
}

/* Memory tracking counts every tracked allocation into its node. */
TEST_F(Stats, MemoryTrackingCounts)
{
    if (!QRV_ENABLE_MEMTRACK) {
        GTEST_SKIP() << "memory tracking is not built into this configuration";
    }
    // Saved so the memory tracking destination can be put back at the end.
    char *saved_dest = qrv_global_opts.memtrack_dest;

    start("file:" + m_path, "");
    qrv_global_opts.memtrack_dest = const_cast<char *>("/dev/null");
    qrv_memtrack_init();
    // qrv_memtrack_init adds its node after start(), so it is the root's last active child.
    qrv_stats_node_t *root = qrv_stats_get_root();
    ASSERT_FALSE(list_is_empty(&root->children[QRV_STATS_ACTIVE_CHILDREN]));
    qrv_stats_node_t *node = list_tail_elem(&root->children[QRV_STATS_ACTIVE_CHILDREN],
                                            qrv_stats_node_t, list);
    ASSERT_STREQ("memtrack", node->cls->name);

    // Baselines, since tracked allocations made earlier are already counted.
    uint64_t count = node->counters[QRV_MEMTRACK_STAT_ALLOCATION_COUNT];
    uint64_t size  = node->counters[QRV_MEMTRACK_STAT_ALLOCATION_SIZE];
    // Three allocations of 100, 3 × 10 and 0 bytes: the count rises by 3 and the size by 130, the
    // empty allocation adding only to the count.
    qrv_memtrack_free(qrv_memtrack_malloc(100, "counted", 1));
    qrv_memtrack_free(qrv_memtrack_calloc(3, 10, "counted", 2));
    qrv_memtrack_free(qrv_memtrack_malloc(0, "counted", 3));
    EXPECT_EQ(count + 3, node->counters[QRV_MEMTRACK_STAT_ALLOCATION_COUNT]);
    EXPECT_EQ(size + 130, node->counters[QRV_MEMTRACK_STAT_ALLOCATION_SIZE]);

    qrv_memtrack_cleanup();
    qrv_global_opts.memtrack_dest = saved_dest;
}

/* A fragment list counts its gaps and bursts: 1, 2, then 5, 4, 3 early. */
TEST_F(Stats, FragmentListCounts)
{
    qrv_frag_list_elem_t elems[6];
    qrv_frag_list_t frag_list;

    start("file:" + m_path, "");
    ASSERT_EQ(QRV_OK, qrv_frag_list_init(0, &frag_list, -1, nullptr));
    ASSERT_NE(nullptr, frag_list.stats);

    // Numbers 1 and 2 arrive in order and take the fast path; 5 and 4 come early and are held.
    // Then 3, the next expected number, is reported as first, and the held 4 and 5 come out in
    // order through pull, after which the list is empty.
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FAST, qrv_frag_list_insert(&frag_list, &elems[1], 1));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FAST, qrv_frag_list_insert(&frag_list, &elems[2], 2));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, qrv_frag_list_insert(&frag_list, &elems[5], 5));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_SLOW, qrv_frag_list_insert(&frag_list, &elems[4], 4));
    EXPECT_EQ(QRV_FRAG_LIST_INSERT_FIRST, qrv_frag_list_insert(&frag_list, &elems[3], 3));
    EXPECT_EQ(&elems[4], qrv_frag_list_pull(&frag_list));
    EXPECT_EQ(&elems[5], qrv_frag_list_pull(&frag_list));
    EXPECT_EQ(nullptr, qrv_frag_list_pull(&frag_list));

    const qrv_stats_counter_t *c = frag_list.stats->counters;
    EXPECT_EQ(1u, c[QRV_FRAG_LIST_STAT_GAPS]);
    EXPECT_EQ(3u, c[QRV_FRAG_LIST_STAT_GAP_LEN]);
    EXPECT_EQ(3u, c[QRV_FRAG_LIST_STAT_GAP_OUT]);
    EXPECT_EQ(4u, c[QRV_FRAG_LIST_STAT_BURSTS]);
    EXPECT_EQ(5u, c[QRV_FRAG_LIST_STAT_BURST_LEN]);
    qrv_frag_list_cleanup(&frag_list);
}
