/*
 * Tests the system utility layer: checksums, bounded file reads, host, executable and command-line
 * names, ids, CPU detection, file name templates, output stream selection, System V shared memory,
 * memory protection lookup and the optimized copy. zlib's crc32 is the reference for every
 * checksum. Temporary files go under /tmp with the pid in their names and are unlinked afterwards.
 * Some tests fork or capture the log to observe failures that do not show in a return value.
 */
#include <gtest/gtest.h>

#include "common/log_capture.h"

#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "qrv/util/sys/math.h"
#include "qrv/util/sys/memops.h"
#include "qrv/util/sys/sys.h"

using qrv_test::LogCapture;

namespace {

// The pid keeps test processes that run at once apart, and each caller passes its own suffix so
// names within one process differ too.
std::string temp_path(const char *what)
{
    return "/tmp/qrv_sys_test_" + std::to_string(getpid()) + "_" + what;
}

TEST(sys_crc32, known_strings_and_continuation)
{
    static const struct {
        const char *text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xe8b7be43u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(c.crc, qrv_calc_crc32(0, c.text, strlen(c.text))) << c.text;
    }

    /* Continuing from a partial result gives the checksum of the whole */
    uint32_t part = qrv_calc_crc32(0, "1234", 4);
    // "1234" followed by "56789" is the whole "123456789" from the table, so continuing from the
    // partial value must give that entry's checksum.
    EXPECT_EQ(0xcbf43926u, qrv_calc_crc32(part, "56789", 5));

    // 4099 bytes is 4096 plus a 3-byte tail, which exercises whatever is left over after block- or
    // word-sized steps.
    unsigned char data[4099];
    for (size_t i = 0; i < sizeof(data); ++i) {
        data[i] = (unsigned char)(i * 131 + 7);
    }
    EXPECT_EQ((uint32_t)crc32(0, data, sizeof(data)), qrv_calc_crc32(0, data, sizeof(data)));
}

TEST(sys_file, checksum_of_files_around_block_sizes)
{
    std::string path = temp_path("checksum");
    std::string data;

    // Empty, one byte, exact multiples of 1024 and a size between multiples probe the edges of
    // reading the file in blocks.
    for (size_t size : {0ul, 1ul, 1024ul, 2048ul, 3000ul}) {
        data.resize(size);
        for (size_t i = 0; i < size; ++i) {
            data[i] = (char)(i * 7 + size);
        }
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fwrite(data.data(), 1, size, f);
        fclose(f);
        EXPECT_EQ((uint32_t)crc32(0, (const Bytef *)data.data(), size),
                  qrv_file_checksum(path.c_str()))
            << size;
    }
    unlink(path.c_str());
    // A missing file gives 0, the same value as an empty file, so callers cannot tell the two
    // apart by the result.
    EXPECT_EQ(0u, qrv_file_checksum(path.c_str()));
}

TEST(sys_file, read_file_is_bounded_and_terminated)
{
    char small[8];

    memset(small, 'x', sizeof(small));
    // With an 8-byte buffer at most 7 bytes are stored and byte 7 becomes the terminator. The 'x'
    // fill shows that the terminator was actually written.
    EXPECT_EQ(7, qrv_read_file(small, sizeof(small), 1, "/proc/%s/cmdline", "self"));
    EXPECT_EQ('\0', small[7]);
    EXPECT_EQ(-1, qrv_read_file(small, sizeof(small), 1, "%s", "/nonexistent/qrv"));
}

TEST(sys_names, host_name_exe_and_cmdline)
{
    const char *host = qrv_get_host_name();
    // The host name is expected in short form, without a domain part.
    EXPECT_EQ(nullptr, strchr(host, '.'));
    EXPECT_LT(strlen(host), 256u);

    std::string exe = qrv_get_exe();
    EXPECT_EQ('/', exe[0]);
    EXPECT_NE(std::string::npos, exe.find("test_util_sys"));

    /* Read again at each call, but never into a buffer that another thread
     * is reading: each thread's copy stays its own. */
    const char *mine  = qrv_get_exe();
    const char *other = nullptr;
    std::thread([&] {
        other = qrv_get_exe();
        EXPECT_EQ(exe, other);
    }).join();
    // Different pointers show that each thread gets its own buffer, while the contents still
    // match.
    EXPECT_NE(mine, other);
    EXPECT_EQ(exe, mine);

    /* Separating NULs turn into spaces, so the text covers every argument */
    std::string cmdline = qrv_get_process_cmdline();
    EXPECT_NE(std::string::npos, cmdline.find("test_util_sys"));
    // No NUL remains inside the text, so every separator was replaced.
    EXPECT_EQ(cmdline.size(), strlen(cmdline.c_str()));

    char full[64];
    // An absolute path is copied unchanged. A relative one gains a leading directory and is joined
    // with a slash.
    qrv_expand_path("/abs/path", full, sizeof(full));
    EXPECT_STREQ("/abs/path", full);
    qrv_expand_path("rel", full, sizeof(full));
    EXPECT_EQ('/', full[0]);
    EXPECT_NE(nullptr, strstr(full, "/rel"));
}

TEST(sys_ids, string_to_id_and_host_sum)
{
    uint64_t id = qrv_string_to_id("abcdefghij");
    // Only the first 7 bytes are packed, and the top byte stays zero. Little-endian packing puts
    // 'h' in the low byte, so "hi" gives 0x6968.
    EXPECT_EQ(0u, id >> 56);
    EXPECT_EQ(0, memcmp(&id, "abcdefg", 7));
    EXPECT_EQ(0x6968u, qrv_string_to_id("hi"));

    /* Words of 8 bytes, zero-padded, little-endian, each by the next prime */
    EXPECT_EQ(0u, qrv_host_name_sum("", 1));
    uint64_t p1 = 0, p2 = 0;
    memcpy(&p1, "abcdefgh", 8);
    memcpy(&p2, "ij", 2);
    // "abcdefghij" spans two words: the first 8 bytes times prime 1, plus "ij" zero-padded times
    // prime 2.
    EXPECT_EQ(qrv_get_prime(1) * p1 + qrv_get_prime(2) * p2, qrv_host_name_sum("abcdefghij", 1));
    EXPECT_EQ(qrv_large_primes[3], qrv_get_prime(23));

    EXPECT_EQ(qrv_machine_guid(), qrv_machine_guid());
    // The same argument must still give a different id on each call.
    EXPECT_NE(qrv_generate_uuid(0), qrv_generate_uuid(0));
}

TEST(sys_cpu, model_from_signature)
{
    static const struct {
        uint32_t eax;
        qrv_cpu_model_t model;
    } cases[] = {
        {0x000306c3, QRV_CPU_MODEL_INTEL_HASWELL},     /* family 6, model 60 */
        {0x000306f2, QRV_CPU_MODEL_INTEL_HASWELL},     /* model 63 */
        {0x000306a9, QRV_CPU_MODEL_INTEL_IVYBRIDGE},   /* model 58 */
        {0x000206d7, QRV_CPU_MODEL_INTEL_SANDYBRIDGE}, /* model 45 */
        {0x000106a5, QRV_CPU_MODEL_INTEL_NEHALEM},     /* model 26 */
        {0x000206c2, QRV_CPU_MODEL_INTEL_WESTMERE},    /* model 44 */
        {0x00050654, QRV_CPU_MODEL_UNKNOWN},           /* model 85 */
        {0x00000f3c, QRV_CPU_MODEL_UNKNOWN},           /* family 15, model 3 */
        {0x00a20f12, QRV_CPU_MODEL_UNKNOWN},           /* extended family */
    };

    for (const auto &c : cases) {
        EXPECT_EQ(c.model, qrv_cpu_model_from_signature(c.eax)) << std::hex << c.eax;
    }
    // Whatever CPU runs the test, the result stays within the enum's range.
    EXPECT_LT(qrv_get_cpu_model(), QRV_CPU_MODEL_LAST);
}

TEST(sys_cpu, clock_rate_is_never_zero)
{
    double rate = qrv_get_cpu_clocks_per_sec();
    EXPECT_GT(rate, 1e6);
    // The second call must return exactly the same value, not a new measurement.
    EXPECT_EQ(rate, qrv_get_cpu_clocks_per_sec());
    EXPECT_GT(qrv_calibrate_cpu_clocks_per_sec(), 1e6);

    int cpu = qrv_get_first_cpu();
    EXPECT_GE(cpu, 0);
    EXPECT_LE(cpu, sysconf(_SC_NPROCESSORS_CONF));
}

TEST(sys_template, expansion)
{
    const std::string pid  = std::to_string(getpid());
    const std::string host = qrv_get_host_name();
    static const struct {
        const char *tmpl;
        size_t max;
        const char *expect; /* regular expression; @P pid, @H host */
    } cases[] = {
        {"plain.txt", 64, "plain\\.txt"},
        {"log_%h_%p.txt", 128, "log_@H_@P\\.txt"},
        {"%p", 64, "@P"},
        {"end%", 64, "end%"},
        {"%", 64, "%"},
        {"a%zb", 64, "a%zb"},
        {"%%p", 64, "%@P"},
        {"abcdefghijklmnop", 10, "abcdefghi"},
        {"%c", 64, "[0-9]{2,}"},
        {"%t", 64, "[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}"},
        {"%e", 64, "test_util_sys"},
        {"x", 1, ""},
    };

    for (const auto &c : cases) {
        char buf[256];
        // The 'Z' fill makes any write at or beyond c.max visible at buf[c.max].
        memset(buf, 'Z', sizeof(buf));
        char *end = qrv_fill_filename_template(c.tmpl, buf, c.max);

        std::string pattern = c.expect;
        // The pid and host are known only at run time, so they are substituted into the pattern
        // here.
        for (size_t at; (at = pattern.find("@P")) != std::string::npos;) {
            pattern.replace(at, 2, pid);
        }
        for (size_t at; (at = pattern.find("@H")) != std::string::npos;) {
            pattern.replace(at, 2, host);
        }
        EXPECT_TRUE(std::regex_match(buf, std::regex(pattern))) << c.tmpl << " -> " << buf;
        // The returned pointer must point at the terminating NUL.
        EXPECT_EQ(strlen(buf), (size_t)(end - buf)) << c.tmpl;
        EXPECT_LT(strlen(buf), c.max) << c.tmpl;
        EXPECT_EQ('Z', buf[c.max]) << c.tmpl << ": wrote past the buffer";
    }

    /* An insertion is cut to the room left */
    char small[4];
    // With 4 bytes there is room for 3 characters, so the first pid is cut short and the second is
    // dropped.
    qrv_fill_filename_template("%p%p", small, sizeof(small));
    EXPECT_EQ((pid + pid).substr(0, 3), small);
}

TEST(sys_stream, file_template_and_rest)
{
    FILE *stream       = nullptr;
    int need_close     = -1;
    const char *next   = nullptr;
    // The path after "file:" is a template, and the text from ":bin" on is handed back through
    // next.
    std::string config = "file:/tmp/qrv_sys_test_%p_stream:bin";
    std::string path   = temp_path("stream");

    // need_close starts at -1 so a call that fails to set it is caught.
    ASSERT_EQ(QRV_OK, qrv_open_output_stream(config.c_str(), &stream, &need_close, &next));
    EXPECT_EQ(1, need_close);
    EXPECT_STREQ(":bin", next);
    fputs("hello", stream);
    fclose(stream);
    char content[16];
    EXPECT_EQ(5, qrv_read_file(content, sizeof(content), 0, "%s", path.c_str()));
    EXPECT_STREQ("hello", content);
    unlink(path.c_str());

    static const struct {
        const char *config;
        FILE *stream;
        const char *rest;
    } std_cases[] = {
        {"stdout", stdout, ""},
        {"stderr:x", stderr, ":x"},
        {"", stdout, ""},
    };
    // Standard streams must not be closed by the caller, and an empty config selects stdout.
    for (const auto &c : std_cases) {
        ASSERT_EQ(QRV_OK, qrv_open_output_stream(c.config, &stream, &need_close, &next));
        EXPECT_EQ(c.stream, stream) << c.config;
        EXPECT_EQ(0, need_close) << c.config;
        EXPECT_STREQ(c.rest, next) << c.config;
    }

    // A bare path without the "file:" prefix is still opened as a file, and the failure to open it
    // is reported as an I/O error.
    EXPECT_EQ(QRV_ERR_IO_ERROR,
              qrv_open_output_stream("/nonexistent/dir/f", &stream, &need_close, &next));
    /* Too long to expand: refused as a failure to open, not cut to another name */
    std::string long_name = "file:/tmp/" + std::string(300, 'n');
    LogCapture log;
    EXPECT_EQ(QRV_ERR_IO_ERROR,
              qrv_open_output_stream(long_name.c_str(), &stream, &need_close, &next));
    EXPECT_TRUE(log.has("failed to open '/tmp/nnnn")) << log.text();
    EXPECT_TRUE(log.has("' for writing: File name too long")) << log.text();
}

/* An output file name is refused when its expansion does not fit, never cut:
 * a cut name loses the process id (and part of the time), so processes
 * started together would write one file. The longest name that fits opens. */
TEST(sys_stream, ExpansionThatDoesNotFitIsRefused)
{
    const std::string stem = temp_path("expansion_");
    FILE *stream           = nullptr;
    int need_close         = -1;
    const char *next       = nullptr;

    /* 240 characters, then "-" time (19) "-" pid: beyond 255 */
    std::string cut_tmpl = stem + std::string(240 - stem.size(), 'x') + "-%t-%p";
    LogCapture log;
    EXPECT_EQ(QRV_ERR_IO_ERROR,
              qrv_open_output_stream(cut_tmpl.c_str(), &stream, &need_close, &next));
    EXPECT_TRUE(log.has("failed to open '" + cut_tmpl + "' for writing: File name too long"))
        << log.text();
    // Any file starting with the stem means a cut name was created; it is reported and removed so
    // later runs start clean.
    glob_t found = {};
    if (glob((stem + "*").c_str(), 0, nullptr, &found) == 0) {
        ADD_FAILURE() << "a file was opened under a cut name: " << found.gl_pathv[0];
        if (stream != nullptr) {
            fclose(stream);
        }
        unlink(found.gl_pathv[0]);
    }
    globfree(&found);

    std::string pid       = std::to_string(getpid());
    // After %p becomes the pid, this name is exactly 255 characters, the longest that must still
    // open.
    std::string fits_tmpl = stem + std::string(255 - stem.size() - pid.size(), 'y') + "%p";
    ASSERT_EQ(QRV_OK, qrv_open_output_stream(fits_tmpl.c_str(), &stream, &need_close, &next));
    fclose(stream);
    // Drops the two characters "%p" and appends the pid, giving the name that was actually
    // created.
    std::string fits_name = fits_tmpl.substr(0, fits_tmpl.size() - 2) + pid;
    ASSERT_EQ(255u, fits_name.size());
    EXPECT_EQ(0, unlink(fits_name.c_str())) << fits_name;
}

/* The segment is gone once nobody has it attached */
bool shm_segment_exists(int shmid)
{
    struct shmid_ds ds;
    // IPC_STAT fails once the segment has been removed.
    return shmctl(shmid, IPC_STAT, &ds) == 0;
}

TEST(sys_sysv, alloc_rounds_up_and_leaves_nothing_behind)
{
    size_t size = 1;
    void *addr  = nullptr;
    int shmid   = -1;
    struct shmid_ds ds;

    // size is passed in and out: 1 byte is requested and the rounded size comes back.
    ASSERT_EQ(QRV_OK, qrv_sysv_alloc(&size, &addr, 0, &shmid));
    EXPECT_EQ(qrv_get_page_size(), size);
    memset(addr, 0xa5, size);

    ASSERT_EQ(0, shmctl(shmid, IPC_STAT, &ds));
    EXPECT_EQ(0600, ds.shm_perm.mode & 0777) << "only the owner may attach";
    // Marked for removal while still attached, the segment is destroyed by the detach in
    // qrv_sysv_free.
    EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "not marked for removal";
    EXPECT_EQ(qrv_get_page_size(), ds.shm_segsz);

    qrv_sysv_free(addr);
    EXPECT_FALSE(shm_segment_exists(shmid));

    /* A size whose rounding would wrap around is refused before shmget */
    size  = SIZE_MAX - 1;
    shmid = -1;
    EXPECT_EQ(QRV_ERR_NO_MEMORY, qrv_sysv_alloc(&size, &addr, 0, &shmid));
    // An early refusal must leave shmid untouched.
    EXPECT_EQ(-1, shmid);

    /* Huge pages may be missing here: then the caller is told to fall back */
    size               = 1;
    qrv_error_t status = qrv_sysv_alloc(&size, &addr, SHM_HUGETLB, &shmid);
    // The size is rounded to a huge page even when the allocation then fails.
    EXPECT_EQ(qrv_get_huge_page_size(), size);
    if (status == QRV_OK) {
        qrv_sysv_free(addr);
        EXPECT_FALSE(shm_segment_exists(shmid));
    } else {
        EXPECT_EQ(QRV_ERR_NO_MEMORY, status);
    }
}

TEST(sys_sysv, failed_attach_removes_the_segment)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* No room left for any new mapping: shmget works, shmat does not */
        struct rlimit limit = {0, 0};
        size_t size         = 1 << 20;
        void *addr          = nullptr;
        int shmid           = -1;
        // Only the soft limit drops to 0 and the hard limit is kept. Exit codes 2 and 3 mark setup
        // failures, apart from a wrong status.
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 0;
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        qrv_error_t status = qrv_sysv_alloc(&size, &addr, 0, &shmid);
        // The shmid is sent through the pipe so the parent can check the segment after the child
        // has gone.
        if (write(fds[1], &shmid, sizeof(shmid)) != sizeof(shmid)) {
            _exit(3);
        }
        _exit((status == QRV_ERR_NO_MEMORY) ? 0 : 1);
    }

    close(fds[1]);
    int shmid = -1, wstatus = 0;
    ASSERT_EQ((ssize_t)sizeof(shmid), read(fds[0], &shmid, sizeof(shmid)));
    close(fds[0]);
    ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_EQ(0, WEXITSTATUS(wstatus));
    ASSERT_GE(shmid, 0);
    EXPECT_FALSE(shm_segment_exists(shmid)) << "segment " << shmid << " left behind";
    // Removes a leftover segment so a failing run does not leak it.
    if (shm_segment_exists(shmid)) {
        shmctl(shmid, IPC_RMID, nullptr);
    }
}

int maps_fixture(const std::string &content)
{
    // The write leaves the file offset at the end, so the lookups can succeed only if the reader
    // sets its own position, including on repeated calls with this fd.
    int fd = memfd_create("qrv_maps", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ((ssize_t)content.size(), write(fd, content.data(), content.size()));
    return fd;
}

TEST(sys_mem_prot, maps_with_long_lines)
{
    /* Path names longer than the read buffer, at the start, in the middle
     * and on a last line without its newline. */
    std::string long_path = "/" + std::string(3000, 'p');
    std::string maps      = "00001000-00002000 r--p 00000000 00:00 0    " + long_path + "\n" +
                       "00002000-00003000 rw-p 00000000 00:00 0\n" +
                       "00004000-00005000 r-xp 00000000 00:00 0    " + long_path + "\n" +
                       "00005000-00006000 rwxp 00000000 00:00 0    " + long_path;
    int fd = maps_fixture(maps);

    // The expected value is the protection common to the whole range: 0x1000..0x3000 combines r--
    // and rw- into read only. Any gap or unmapped part gives 0, and 7 is all three bits.
    static const struct {
        uintptr_t from, to;
        unsigned prot;
    } cases[] = {
        {0x1000, 0x1800, QRV_MEM_PROT_READ},
        {0x1000, 0x3000, QRV_MEM_PROT_READ},
        {0x2000, 0x3000, QRV_MEM_PROT_READ | QRV_MEM_PROT_WRITE},
        {0x2800, 0x4800, 0}, /* hole at 0x3000 */
        {0x4000, 0x5000, QRV_MEM_PROT_READ | QRV_MEM_PROT_EXEC},
        {0x4000, 0x6000, QRV_MEM_PROT_READ | QRV_MEM_PROT_EXEC},
        {0x5800, 0x6000, 7},
        {0x5800, 0x7000, 0}, /* beyond the last */
        {0x0000, 0x1000, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.prot, qrv_get_mem_prot_from_maps(fd, "fixture", c.from, c.to))
            << std::hex << c.from << ".." << c.to;
    }
    close(fd);
}

TEST(sys_mem_prot, unparsable_maps_give_up)
{
    // The first line does not parse, so the result is 0 even though the second line covers the
    // range.
    int fd = maps_fixture("garbage line\n00001000-00002000 r--p 0 0:0 0\n");
    EXPECT_EQ(0u, qrv_get_mem_prot_from_maps(fd, "fixture", 0x1000, 0x1800));
    close(fd);
}

TEST(sys_mem_prot, own_mappings)
{
    size_t page = qrv_get_page_size();
    char *p     = static_cast<char *>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, p);

    // Masking to the two low bits ignores any exec bit, which the test does not set for a plain
    // anonymous mapping.
    EXPECT_EQ(3u, qrv_get_mem_prot(p, p + 3 * page) & 3u);
    ASSERT_EQ(0, mprotect(p, page, PROT_READ));
    // The read-only first page limits the whole range to read.
    EXPECT_EQ((unsigned)QRV_MEM_PROT_READ, qrv_get_mem_prot(p, p + 3 * page));
    EXPECT_EQ(3u, qrv_get_mem_prot(p + page, p + 3 * page));
    ASSERT_EQ(0, munmap(p + page, page));
    // The unmapped middle page leaves a hole, so the range has no common protection.
    EXPECT_EQ(0u, qrv_get_mem_prot(p, p + 3 * page));
    // The middle page is gone, so the other two are unmapped one at a time.
    munmap(p, page);
    munmap(p + 2 * page, page);
}

TEST(sys_memops, copy_at_every_alignment)
{
    // The 128 spare bytes cover the largest case: 63 bytes of alignment plus offset 63 plus 1000
    // bytes plus 1 check byte is 1127, within 1152.
    std::vector<unsigned char> src(1024 + 128), dst(1024 + 128);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = (unsigned char)(i * 13 + 1);
    }

    for (size_t soff : {0, 1, 63}) {
        for (size_t doff : {0, 5}) {
            for (size_t size : {0, 10, 64, 200, 1000}) {
                std::fill(dst.begin(), dst.end(), 0);
                /* Align the bases so that the offsets decide */
                unsigned char *s = src.data() + (64 - (uintptr_t)src.data() % 64) % 64 + soff;
                unsigned char *d = dst.data() + (64 - (uintptr_t)dst.data() % 64) % 64 + doff;
                qrv_memcpy_optimized(d, s, size);
                EXPECT_EQ(0, memcmp(d, s, size)) << soff << " " << doff << " " << size;
                // dst was zeroed, so the byte just past the copy must still be 0.
                EXPECT_EQ(0, d[size]) << "wrote past the end";
            }
        }
    }
}

} // namespace
