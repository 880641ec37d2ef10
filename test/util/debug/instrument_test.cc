/*
 * Tests the instrumentation ring by writing records and reading back the file it leaves. The
 * fixture points the global options at a per-test file name and a size. start() calls
 * qrv_instrument_init, the test records through record_at_this_point, and finish() calls
 * qrv_instrument_cleanup and splits the file's bytes into a header and whole records. TearDown
 * cleans up again, restores the saved options and removes the file, so each test starts from its
 * own empty ring.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qrv/core/global_opts.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/instrument.h"
#include "qrv/util/sys/sys.h"

namespace {

// The file as read back: the header is copied byte for byte, records holds only whole records
// after it, and size is the file's total length; a file shorter than a header leaves header unset
// and records empty.
struct InstrumentFile {
    qrv_instrument_header_t header;
    std::vector<qrv_instrument_record_t> records;
    size_t size = 0;
};

/* Instrumentation on for one test, into a file named from the process id. */
class Instrument : public ::testing::Test {
protected:
    // Skipping here also skips TearDown's work, which is guarded by the same flag because nothing
    // was saved.
    void SetUp() override
    {
        if (!QRV_ENABLE_INSTRUMENTATION) {
            GTEST_SKIP() << "instrumentation is not built into this configuration";
        }
        m_saved_file = qrv_global_opts.instrument_file;
        m_saved_size = qrv_global_opts.instrument_max_size;
        // The serial keeps tests in one process from sharing a file; m_path is the template with
        // "%p" replaced by the process id, the name the file is expected under.
        m_template   = "/tmp/qrv-instrument-test-%p-" + std::to_string(m_serial++);
        m_path       = m_template;
        m_path.replace(m_path.find("%p"), 2, std::to_string(getpid()));
    }

    void TearDown() override
    {
        if (QRV_ENABLE_INSTRUMENTATION) {
            qrv_instrument_cleanup();
            qrv_global_opts.instrument_file     = m_saved_file;
            qrv_global_opts.instrument_max_size = m_saved_size;
            unlink(m_path.c_str());
        }
    }

    // The option points into m_template's buffer, so the fixture must outlive the instrumentation
    // it starts; the size is in bytes.
    void start(size_t size)
    {
        qrv_global_opts.instrument_file     = const_cast<char *>(m_template.c_str());
        qrv_global_opts.instrument_max_size = size;
        qrv_instrument_init();
    }

    InstrumentFile finish()
    {
        InstrumentFile file;
        // The file is read only after cleanup, which the tests rely on to leave it complete on
        // disk.
        qrv_instrument_cleanup();

        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        file.size         = bytes.size();
        if (bytes.size() >= sizeof(file.header)) {
            memcpy(&file.header, bytes.data(), sizeof(file.header));
            // Integer division drops a partial trailing record: a file of one header plus two and
            // a half records gives count 2.
            size_t count = (bytes.size() - sizeof(file.header)) / sizeof(qrv_instrument_record_t);
            file.records.resize(count);
            memcpy(file.records.data(), bytes.data() + sizeof(file.header),
                   count * sizeof(qrv_instrument_record_t));
        }
        return file;
    }

    std::string m_template, m_path;
    char *m_saved_file  = nullptr;
    size_t m_saved_size = 0;
    static unsigned m_serial;
};

unsigned Instrument::m_serial;

} // namespace

// Not inlined, so that the point has one code address that HeaderAndRecordLayout can map back to
// this function's name.
__attribute__((noinline)) void record_at_this_point(uint64_t lparam, uint32_t wparam)
{
    QRV_INSTRUMENT_RECORD(lparam, wparam);
}

/* A ring of 10 records keeps the newest ones, oldest first, and counts the
 * ones it lost. */
TEST_F(Instrument, RingKeepsTheNewestRecords)
{
    // The first expected record is made - kept + 1. With 25 made into a ring of 10, records 16 to
    // 25 are kept and 15 are lost, counted in record_offset.
    struct {
        unsigned made, first, kept, lost;
    } cases[] = {{3, 1, 3, 0}, {10, 1, 10, 0}, {25, 16, 10, 15}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.made);
        start(240);
        ASSERT_TRUE(qrv_instr_ctx.enable);
        for (unsigned i = 1; i <= c.made; ++i) {
            record_at_this_point(i, i * 2);
        }
        InstrumentFile file = finish();

        EXPECT_EQ(c.kept, file.header.num_records);
        EXPECT_EQ(c.lost, file.header.record_offset);
        ASSERT_EQ(c.kept, file.records.size());
        for (unsigned i = 0; i < c.kept; ++i) {
            EXPECT_EQ(c.first + i, file.records[i].lparam);
            EXPECT_EQ(2 * (c.first + i), file.records[i].wparam);
            if (i > 0) {
                // Records come back oldest first, so their timestamps never decrease.
                EXPECT_LE(file.records[i - 1].timestamp, file.records[i].timestamp);
            }
        }
    }
}

/* The header identifies the library image and the process; a record's
 * location is the instrumentation point's own code address. */
TEST_F(Instrument, HeaderAndRecordLayout)
{
    // A megabyte holds the single record with no wrap.
    start(1 << 20);
    record_at_this_point(7, 9);
    InstrumentFile file = finish();

    const qrv_instrument_header_t &h = file.header;
    EXPECT_EQ(sizeof(h) + sizeof(qrv_instrument_record_t), file.size);
    EXPECT_EQ(0x03070000u, h.lib.api_version);
    EXPECT_STREQ(qrv_debug_get_lib_path(), h.lib.path);
    EXPECT_EQ(qrv_file_checksum(h.lib.path), h.lib.chksum);
    EXPECT_NE(0u, h.lib.chksum);
    EXPECT_EQ(qrv_debug_get_lib_base_addr(), h.lib.base);
    EXPECT_EQ(getpid(), h.app.pid);
    EXPECT_STREQ(qrv_get_host_name(), h.app.hostname);
    std::string argv0;
    std::ifstream cmdline("/proc/self/cmdline");
    std::getline(cmdline, argv0, '\0');
    EXPECT_EQ(argv0, h.app.cmdline); /* the first argument, then the others behind NULs */
    EXPECT_EQ((uint64_t)qrv_time_from_sec(1.0), h.one_second);

    ASSERT_EQ(1u, file.records.size());
    const qrv_instrument_record_t &r = file.records[0];
    EXPECT_EQ(7u, r.lparam);
    EXPECT_EQ(9u, r.wparam);
    EXPECT_LE(h.start_time, r.timestamp);
    // A record keeps only the low 32 bits of its location; joining them to the high bits of the
    // function's address rebuilds the point's address, e.g. function 0x7f1234560000 with location
    // 0x34560040 gives 0x7f1234560040.
    uint64_t function = (uint64_t)(uintptr_t)record_at_this_point;
    uint64_t address  = (function & ~0xffffffffull) | r.location;
    char name[200];
    EXPECT_STREQ("record_at_this_point",
                 qrv_debug_get_symbol_name((void *)(uintptr_t)address, name, sizeof(name)));
}

/* Two threads record into one ring at once: none of their records is lost
 * or overwritten, and none lands outside the ring. */
TEST_F(Instrument, TwoThreadsLoseNoRecord)
{
    constexpr unsigned kPerThread = 20000;
    // The ring holds exactly both threads' records, so a full ring with record_offset 0 means
    // nothing wrapped.
    start(2 * kPerThread * sizeof(qrv_instrument_record_t));

    auto work = [](uint32_t thread) {
        for (uint64_t i = 0; i < kPerThread; ++i) {
            record_at_this_point(i, thread);
        }
    };
    std::thread first(work, 1), second(work, 2);
    first.join();
    second.join();
    InstrumentFile file = finish();

    EXPECT_EQ(2 * kPerThread, file.header.num_records);
    EXPECT_EQ(0u, file.header.record_offset);
    // The set holds (thread, index) pairs: 40000 distinct pairs show that no record was duplicated
    // or overwritten, and its first and last thread tags show that both threads wrote.
    std::set<std::pair<uint32_t, uint64_t>> seen;
    for (const qrv_instrument_record_t &r : file.records) {
        seen.insert({r.wparam, r.lparam});
    }
    EXPECT_EQ(2 * kPerThread, seen.size());
    EXPECT_EQ(1u, seen.begin()->first);
    EXPECT_EQ(2u, seen.rbegin()->first);
}

/* A size that holds no record leaves instrumentation off. */
TEST_F(Instrument, SizeBelowOneRecordStaysOff)
{
    // One byte short of a single record.
    start(sizeof(qrv_instrument_record_t) - 1);
    EXPECT_FALSE(qrv_instr_ctx.enable);
    EXPECT_NE(0, access(m_path.c_str(), F_OK));
}
