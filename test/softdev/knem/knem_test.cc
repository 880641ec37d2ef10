/*
 * The knem stand-in, driven the way the shared-memory component and
 * transport drive the device: open, GET_INFO, regions, and synchronous and
 * asynchronous inline copies between two processes.
 *
 * Each test that needs the device runs again in a fresh process with
 * libsoftknem.so preloaded (common/knem_preload.h); the test program itself
 * runs without it, which is what the first test checks.
 */
#include <gtest/gtest.h>

#include "common/knem_preload.h"
#include "common/scoped_env.h"
#include "common/two_process.h"
#include "qrv/comp/shm/knem_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using qrv_test::ScopedEnv;

/* The fortified open forms, which glibc exports but declares only when
 * fortification is on. */
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

namespace {

/* ---- device commands ---- */

int knem_open_device()
{
    return open(KNEM_DEVICE_FILENAME, O_RDWR | O_CLOEXEC);
}

struct knem_segment {
    void *base;
    size_t len;
};

std::vector<knem_cmd_param_iovec> knem_iovecs(const std::vector<knem_segment> &segments)
{
    std::vector<knem_cmd_param_iovec> iov;
    for (const knem_segment &s : segments) {
        iov.push_back({(uintptr_t)s.base, s.len});
    }
    return iov;
}

/* 0 or the errno of the command. */
int knem_create(int fd, const std::vector<knem_segment> &segments, uint32_t protection,
                uint64_t *cookie)
{
    std::vector<knem_cmd_param_iovec> iov = knem_iovecs(segments);
    knem_cmd_create_region cmd{};

    cmd.iovec_array = (uintptr_t)iov.data();
    cmd.iovec_nr    = (uint32_t)iov.size();
    cmd.protection  = protection;
    if (ioctl(fd, KNEM_CMD_CREATE_REGION, &cmd) != 0) {
        return errno;
    }
    *cookie = cmd.cookie;
    return 0;
}

int knem_destroy(int fd, uint64_t cookie)
{
    return (ioctl(fd, KNEM_CMD_DESTROY_REGION, &cookie) == 0) ? 0 : errno;
}

/* A copy command over local segments; iov must outlive the command. */
knem_cmd_inline_copy knem_copy_cmd(const std::vector<knem_cmd_param_iovec> &iov, uint64_t cookie,
                                   uint64_t offset, bool write, uint32_t flags = 0,
                                   uint32_t index = 0)
{
    knem_cmd_inline_copy cmd{};

    cmd.local_iovec_array  = (uintptr_t)iov.data();
    cmd.local_iovec_nr     = (uint32_t)iov.size();
    cmd.write              = write ? 1 : 0;
    cmd.remote_cookie      = cookie;
    cmd.remote_offset      = offset;
    cmd.flags              = flags;
    cmd.current_status     = 0xdead;
    cmd.async_status_index = index;
    return cmd;
}

int knem_issue(int fd, knem_cmd_inline_copy *cmd)
{
    return (ioctl(fd, KNEM_CMD_INLINE_COPY, cmd) == 0) ? 0 : errno;
}

/* Waits for a status slot to leave PENDING; a bound against hangs only. */
knem_status_t knem_wait_status(volatile knem_status_t *status)
{
    struct timespec start, now;

    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        /* Acquire: the copied data is visible once the byte is. */
        knem_status_t s = __atomic_load_n(status, __ATOMIC_ACQUIRE);
        if (s != KNEM_STATUS_PENDING) {
            return s;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 60) {
            return KNEM_STATUS_PENDING;
        }
        sched_yield();
    }
}

/* ---- a region of known content ---- */

/* Separate blocks, so that the region is not contiguous and copies cross
 * segment boundaries (the 1-byte segment sits between two others). */
constexpr size_t kSegmentSizes[] = {4109, 1, 70000, 5};
constexpr size_t kRegionLength   = 4109 + 1 + 70000 + 5;
constexpr uint32_t kBaseSeed     = 1;

/* Byte i of a region filled with seed; not periodic in 256, so an offset
 * error by a multiple of 256 still shows. */
uint8_t knem_pattern(uint64_t i, uint32_t seed)
{
    return (uint8_t)(i * 131 + (i >> 8) * 7 + seed * 29);
}

struct knem_region_image {
    std::vector<std::vector<uint8_t>> blocks;

    knem_region_image()
    {
        for (size_t size : kSegmentSizes) {
            blocks.emplace_back(size);
        }
        fill(kBaseSeed);
    }

    void fill(uint32_t seed)
    {
        uint64_t i = 0;
        for (auto &block : blocks) {
            for (uint8_t &b : block) {
                b = knem_pattern(i++, seed);
            }
        }
    }

    /* Bytes [offset, offset + length) hold seed's pattern, the others the
     * base pattern. */
    bool holds(uint64_t offset, uint64_t length, uint32_t seed) const
    {
        uint64_t i = 0;
        for (const auto &block : blocks) {
            for (uint8_t b : block) {
                bool inside = (i >= offset) && (i < offset + length);
                if (b != knem_pattern(i, inside ? seed : kBaseSeed)) {
                    return false;
                }
                ++i;
            }
        }
        return true;
    }

    std::vector<knem_segment> segments()
    {
        std::vector<knem_segment> s;
        for (auto &block : blocks) {
            s.push_back({block.data(), block.size()});
        }
        return s;
    }
};

/* Ranges of the region worth copying: whole, first byte, across three
 * segments, the 1-byte segment alone, the last byte, empty, and a long one. */
struct knem_range {
    uint64_t offset;
    uint64_t length;
};
const knem_range kRanges[] = {
    {0, kRegionLength},     {0, 1},   {4108, 3},     {4109, 1},
    {kRegionLength - 1, 1}, {100, 0}, {5000, 60000},
};

/* A local buffer for a range, described by two segments split unevenly. */
struct knem_local_buffer {
    std::vector<uint8_t> data;
    std::vector<knem_cmd_param_iovec> iov;

    explicit knem_local_buffer(uint64_t length) : data(length + 1)
    {
        uint64_t first = length / 3;
        iov.push_back({(uintptr_t)data.data(), first});
        iov.push_back({(uintptr_t)data.data() + first, length - first});
    }

    void fill(uint64_t offset, uint32_t seed)
    {
        for (size_t i = 0; i + 1 < data.size(); ++i) {
            data[i] = knem_pattern(offset + i, seed);
        }
    }

    /* The first mismatching index, or -1. */
    long mismatch(uint64_t offset, uint32_t seed) const
    {
        for (size_t i = 0; i + 1 < data.size(); ++i) {
            if (data[i] != knem_pattern(offset + i, seed)) {
                return (long)i;
            }
        }
        return -1;
    }
};

/* ---- a peer process ---- */

enum knem_msg_op : uint32_t {
    KNEM_MSG_READY,
    KNEM_MSG_CHECK,
    KNEM_MSG_RESULT,
    KNEM_MSG_EXIT
};

struct knem_msg {
    uint32_t op;
    uint32_t seed;
    uint64_t a, b;
};

/* A forked peer on the two-process fixture; the messages are knem_msg
 * records. Killed if the test leaves early. */
class knem_peer {
public:
    /* A nonzero return of body fails the test. */
    void start(const std::function<int(knem_peer &)> &body)
    {
        peers_.start([this, body](qrv_test::PeerLink &) {
            EXPECT_EQ(0, body(*this)) << "the peer's side failed";
        });
    }

    bool send(const knem_msg &msg) { return peers_.link().send_value(msg); }
    bool recv(knem_msg *msg) { return peers_.link().recv_value(msg); }

    /* Asks the owner whether its region holds seed's pattern over a range
     * (and the base pattern elsewhere); it then restores the base pattern. */
    bool check(uint64_t offset, uint64_t length, uint32_t seed)
    {
        knem_msg msg = {KNEM_MSG_CHECK, seed, offset, length};
        return send(msg) && recv(&msg) && (msg.op == KNEM_MSG_RESULT) && (msg.a == 1);
    }

    /* 0 when the peer passed. */
    int join() { return peers_.join() ? 0 : -1; }

    pid_t pid() const { return peers_.pid(); }

private:
    qrv_test::TwoProcess peers_;
};

/* The peer's side: a read-write and a read-only region over one image,
 * announced as {READY, rw cookie, ro cookie}, then checks on request.
 * fd < 0: the peer opens its own descriptor. Nonzero return: failure. */
int knem_owner_body(knem_peer &peer, int fd)
{
    knem_region_image image;
    uint64_t rw, ro;
    knem_msg msg;

    if (fd < 0) {
        fd = knem_open_device();
    }
    if ((fd < 0) ||
        (knem_create(fd, image.segments(), KNEM_PROT_READ | KNEM_PROT_WRITE, &rw) != 0) ||
        (knem_create(fd, image.segments(), KNEM_PROT_READ, &ro) != 0)) {
        return 10;
    }
    if (!peer.send({KNEM_MSG_READY, 0, rw, ro})) {
        return 11;
    }
    while (peer.recv(&msg)) {
        if (msg.op == KNEM_MSG_EXIT) {
            return 0;
        }
        bool ok = image.holds(msg.a, msg.b, msg.seed);
        image.fill(kBaseSeed);
        if (!peer.send({KNEM_MSG_RESULT, 0, ok ? 1U : 0U, 0})) {
            return 12;
        }
    }
    return 13;
}

/* Starts an owner peer and waits for its cookies (a failure when the peer
 * does not announce them, for ASSERT_TRUE). */
::testing::AssertionResult knem_start_owner(knem_peer &peer, int inherited_fd, uint64_t *rw,
                                            uint64_t *ro)
{
    knem_msg msg;

    peer.start([inherited_fd](knem_peer &p) { return knem_owner_body(p, inherited_fd); });
    if (!peer.recv(&msg) || (msg.op != KNEM_MSG_READY)) {
        return ::testing::AssertionFailure() << "the owner peer did not start";
    }
    *rw = msg.a;
    *ro = msg.b;
    return ::testing::AssertionSuccess();
}

void knem_stop_owner(knem_peer &peer)
{
    EXPECT_TRUE(peer.send({KNEM_MSG_EXIT, 0, 0, 0}));
    EXPECT_EQ(peer.join(), 0);
}

/* ---- tests ---- */

TEST(softknem, device_absent_without_the_preload)
{
    if (qrv_test::KnemPreloaded()) {
        GTEST_SKIP() << "this run has the stand-in preloaded";
    }
    int fd = open(KNEM_DEVICE_FILENAME, O_RDWR);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(softknem, every_open_form_serves_the_device)
{
    QRV_TEST_KNEM_ENTER();
    const std::pair<const char *, std::function<int()>> openers[] = {
        {"open", [] { return open(KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"open64", [] { return open64(KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"openat", [] { return openat(AT_FDCWD, KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"openat64", [] { return openat64(AT_FDCWD, KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"__open_2", [] { return __open_2(KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"__open64_2", [] { return __open64_2(KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"__openat_2", [] { return __openat_2(AT_FDCWD, KNEM_DEVICE_FILENAME, O_RDWR); }},
        {"__openat64_2", [] { return __openat64_2(AT_FDCWD, KNEM_DEVICE_FILENAME, O_RDWR); }},
    };
    for (const auto &[name, opener] : openers) {
        SCOPED_TRACE(name);
        int fd = opener();
        ASSERT_GE(fd, 0) << strerror(errno);

        knem_cmd_info info;
        memset(&info, 0xff, sizeof(info));
        ASSERT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, &info), 0) << strerror(errno);
        EXPECT_EQ(info.abi, 13U);
        EXPECT_EQ(info.features, 0U);
        EXPECT_EQ(info.ignored_flags, 0U);
        EXPECT_EQ(info.forced_flags, 0U);

        EXPECT_EQ(ioctl(fd, _IO('K', 0x7f)), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, (void *)8), -1);
        EXPECT_EQ(errno, EFAULT);

        void *status = mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(status, MAP_FAILED);
        munmap(status, 16);

        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, &info), -1);
        EXPECT_EQ(errno, EBADF);
    }

    errno = 0;
    EXPECT_EQ(open(KNEM_DEVICE_FILENAME, O_RDWR | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    /* Other files and descriptors are untouched while a device is open. */
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    char c;
    EXPECT_EQ(read(null_fd, &c, 1), 0);
    EXPECT_EQ(close(null_fd), 0);
    int p[2], pending = -1;
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    EXPECT_EQ(ioctl(p[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);
    EXPECT_EQ(close(p[0]), 0);
    EXPECT_EQ(close(p[1]), 0);
    EXPECT_EQ(close(fd), 0);
}

/* A device descriptor replaced behind the stand-in's back (dup2 over it)
 * belongs to the new file: its ioctls reach libc. */
TEST(softknem, replaced_descriptor_is_not_the_device)
{
    QRV_TEST_KNEM_ENTER();
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    int p[2], pending = -1;
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], fd), fd);
    ASSERT_EQ(write(p[1], "ab", 2), 2);

    EXPECT_EQ(ioctl(fd, FIONREAD, &pending), 0) << strerror(errno);
    EXPECT_EQ(pending, 2);
    knem_cmd_info info;
    EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);

    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(p[0]), 0);
    EXPECT_EQ(close(p[1]), 0);
}

TEST(softknem, settings_are_read_at_open)
{
    QRV_TEST_KNEM_ENTER();
    struct {
        const char *var;
        const char *value;
        int open_errno; /* 0: opens */
        uint32_t abi, features;
    } cases[] = {
        {"QRV_SOFTKNEM_ABI", "12", 0, 12, 0},
        {"QRV_SOFTKNEM_FEATURES", "0x1", 0, 13, KNEM_FEATURE_DMA},
        {"QRV_SOFTKNEM_ABI", "-1", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_ABI", "13x", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_ABI", "4294967296", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_FEATURES", "", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_ASYNC_DELAY_US", "10000001", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_FAIL", "bogus", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_FAIL", "copy@0", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_FAIL", "copy,", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_REGISTRY", "no-slash", EINVAL, 0, 0},
        {"QRV_SOFTKNEM_REGISTRY", "/a/b", EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        ScopedEnv env({{c.var, c.value}});

        int fd = knem_open_device();
        if (c.open_errno != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.open_errno);
        } else {
            ASSERT_GE(fd, 0);
            knem_cmd_info info{};
            EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, &info), 0);
            EXPECT_EQ(info.abi, c.abi);
            EXPECT_EQ(info.features, c.features);
            close(fd);
        }
    }
}

TEST(softknem, sync_copies_between_processes)
{
    QRV_TEST_KNEM_ENTER();
    knem_peer peer;
    uint64_t rw = 0, ro = 0;
    ASSERT_TRUE(knem_start_owner(peer, -1, &rw, &ro));
    EXPECT_NE(rw, 0U);
    EXPECT_NE(ro, rw);

    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    for (const knem_range &r : kRanges) {
        SCOPED_TRACE("offset " + std::to_string(r.offset) + " length " + std::to_string(r.length));

        for (uint64_t cookie : {rw, ro}) {
            knem_local_buffer in(r.length);
            auto cmd = knem_copy_cmd(in.iov, cookie, r.offset, false);
            ASSERT_EQ(knem_issue(fd, &cmd), 0);
            EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_SUCCESS);
            EXPECT_EQ(in.mismatch(r.offset, kBaseSeed), -1);
            EXPECT_EQ(in.data.back(), 0) << "read past the range";
        }

        knem_local_buffer out(r.length);
        out.fill(r.offset, 7);
        auto cmd = knem_copy_cmd(out.iov, rw, r.offset, true);
        ASSERT_EQ(knem_issue(fd, &cmd), 0);
        EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_SUCCESS);
        EXPECT_TRUE(peer.check(r.offset, r.length, 7)) << "the owner's region is not as written";

        cmd = knem_copy_cmd(out.iov, ro, r.offset, true);
        EXPECT_EQ(knem_issue(fd, &cmd), EPERM);
    }

    /* More local segments than one system call takes, of uneven sizes. */
    knem_local_buffer many(kRegionLength - 3000);
    many.iov.clear();
    for (uint64_t at = 0, n = 0; at < many.data.size() - 1; ++n) {
        uint64_t len = std::min<uint64_t>(1 + (n * 37) % 300, many.data.size() - 1 - at);
        many.iov.push_back({(uintptr_t)many.data.data() + at, len});
        at += len;
    }
    ASSERT_GT(many.iov.size(), 300U);
    auto cmd = knem_copy_cmd(many.iov, rw, 3000, false);
    ASSERT_EQ(knem_issue(fd, &cmd), 0);
    EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_SUCCESS);
    EXPECT_EQ(many.mismatch(3000, kBaseSeed), -1);
    EXPECT_EQ(close(fd), 0);
    knem_stop_owner(peer);
}

TEST(softknem, async_copies_report_in_the_status_array)
{
    QRV_TEST_KNEM_ENTER();
    ScopedEnv features({{"QRV_SOFTKNEM_FEATURES", "1"}});
    constexpr uint32_t kSlots = 16;
    /* The peer uses this descriptor, inherited across fork. */
    int fd                    = knem_open_device();
    ASSERT_GE(fd, 0);
    auto *status = (volatile knem_status_t *)mmap(nullptr, kSlots, PROT_READ | PROT_WRITE,
                                                  MAP_SHARED, fd, 0);
    ASSERT_NE((void *)status, MAP_FAILED);

    knem_peer peer;
    uint64_t rw = 0, ro = 0;
    ASSERT_TRUE(knem_start_owner(peer, fd, &rw, &ro));

    /* Reads, all in flight together, by the memcpy thread. */
    std::vector<knem_local_buffer> in;
    std::vector<knem_range> ranges;
    in.reserve(kSlots);
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        ranges.push_back(kRanges[slot % std::size(kRanges)]);
        in.emplace_back(ranges.back().length);
    }
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        auto cmd = knem_copy_cmd(in[slot].iov, rw, ranges[slot].offset, false,
                                 KNEM_FLAG_MEMCPYTHREAD, slot);
        ASSERT_EQ(knem_issue(fd, &cmd), 0);
        EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_PENDING);
    }
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_EQ(knem_wait_status(&status[slot]), KNEM_STATUS_SUCCESS);
        EXPECT_EQ(in[slot].mismatch(ranges[slot].offset, kBaseSeed), -1);
    }

    /* Writes, by "DMA" with completion in the array. */
    for (const knem_range &r : kRanges) {
        SCOPED_TRACE("write at " + std::to_string(r.offset));
        knem_local_buffer out(r.length);
        out.fill(r.offset, 9);
        auto cmd = knem_copy_cmd(out.iov, rw, r.offset, true,
                                 KNEM_FLAG_DMA | KNEM_FLAG_ASYNCDMACOMPLETE, 3);
        ASSERT_EQ(knem_issue(fd, &cmd), 0);
        EXPECT_EQ(knem_wait_status(&status[3]), KNEM_STATUS_SUCCESS);
        EXPECT_TRUE(peer.check(r.offset, r.length, 9));
    }

    /* Closing a descriptor waits for its copies in flight (slowed down here,
     * so that they are); the caller's mapping of the array stays valid. */
    {
        ScopedEnv delay({{"QRV_SOFTKNEM_ASYNC_DELAY_US", "20000"}});
        int slow = knem_open_device();
        ASSERT_GE(slow, 0);
        auto *slow_status = (volatile knem_status_t *)mmap(nullptr, kSlots, PROT_READ | PROT_WRITE,
                                                           MAP_SHARED, slow, 0);
        ASSERT_NE((void *)slow_status, MAP_FAILED);
        std::vector<knem_local_buffer> whole;
        whole.reserve(kSlots);
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            whole.emplace_back(kRegionLength);
            auto cmd = knem_copy_cmd(whole[slot].iov, rw, 0, false, KNEM_FLAG_MEMCPYTHREAD, slot);
            ASSERT_EQ(knem_issue(slow, &cmd), 0);
        }
        EXPECT_EQ(slow_status[kSlots - 1], KNEM_STATUS_PENDING);
        EXPECT_EQ(close(slow), 0);
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            EXPECT_EQ(slow_status[slot], KNEM_STATUS_SUCCESS) << "slot " << slot;
            EXPECT_EQ(whole[slot].mismatch(0, kBaseSeed), -1) << "slot " << slot;
        }
        munmap((void *)slow_status, kSlots);
    }

    /* Closing the descriptor the peer inherited leaves the peer's regions:
     * they are its own. */
    EXPECT_EQ(close(fd), 0);
    munmap((void *)status, kSlots);

    fd = knem_open_device();
    ASSERT_GE(fd, 0);
    knem_local_buffer in2(10);
    auto cmd = knem_copy_cmd(in2.iov, rw, 0, false);
    EXPECT_EQ(knem_issue(fd, &cmd), 0);
    close(fd);
    knem_stop_owner(peer);
}

/* The worker opens /proc for every copy (is the owner alive?). A race
 * detector in front of the stand-in has to see that descriptor closed, or the
 * program's next owner of the number (here a directory stream, whose open the
 * detector does not see) looks like a race with the worker's read. */
TEST(softknem, WorkerDescriptorsAreClosedWhereTheProgramSeesIt)
{
    QRV_TEST_KNEM_ENTER();
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    auto *status = (knem_status_t *)mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE((void *)status, MAP_FAILED);
    knem_peer peer;
    uint64_t rw = 0, ro = 0;
    ASSERT_TRUE(knem_start_owner(peer, fd, &rw, &ro));

    knem_local_buffer in(64);
    auto cmd = knem_copy_cmd(in.iov, rw, 0, false, KNEM_FLAG_MEMCPYTHREAD, 0);
    ASSERT_EQ(knem_issue(fd, &cmd), 0);
    /* Relaxed: this thread takes nothing from the worker but the number. */
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (__atomic_load_n(status, __ATOMIC_RELAXED) == KNEM_STATUS_PENDING) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        ASSERT_LT(now.tv_sec - start.tv_sec, 60) << "the copy did not end";
        sched_yield();
    }
    /* The lowest free number: the one the worker's descriptor had. */
    DIR *dir = opendir("/");
    ASSERT_NE(dir, nullptr);
    closedir(dir);

    ASSERT_EQ(knem_wait_status(status), KNEM_STATUS_SUCCESS);
    EXPECT_EQ(in.mismatch(0, kBaseSeed), -1);
    munmap(status, 1);
    EXPECT_EQ(close(fd), 0);
    knem_stop_owner(peer);
}

/* One status array per descriptor: a copy's slot index names a byte of
 * "the" array, so a second array of the same descriptor would alias it. */
TEST(softknem, one_status_array_per_descriptor)
{
    QRV_TEST_KNEM_ENTER();
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    const int rw = PROT_READ | PROT_WRITE;

    void *array = mmap(nullptr, 64, rw, MAP_SHARED, fd, 0);
    ASSERT_NE(array, MAP_FAILED) << strerror(errno);
    struct {
        const char *name;
        size_t length;
        int flags;
        off_t offset;
        int expected;
    } cases[] = {
        {"a second array", 64, MAP_SHARED, 0, EBUSY},
        {"past the start", 64, MAP_SHARED, 4096, EINVAL},
        {"larger than the device", (1UL << 20) + 4096, MAP_SHARED, 0, EINVAL},
        {"private", 64, MAP_PRIVATE, 0, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(mmap(nullptr, c.length, rw, c.flags, fd, c.offset), MAP_FAILED);
        EXPECT_EQ(errno, c.expected);
    }

    /* Unmapped, it can be mapped again; other files map as usual. */
    EXPECT_EQ(munmap(array, 64), 0);
    array = mmap(nullptr, 64, rw, MAP_SHARED, fd, 0);
    EXPECT_NE(array, MAP_FAILED);
    int other = knem_open_device();
    ASSERT_GE(other, 0);
    void *other_array = mmap(nullptr, 64, rw, MAP_SHARED, other, 0);
    EXPECT_NE(other_array, MAP_FAILED);
    int null_fd = open("/dev/zero", O_RDWR);
    void *zero  = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, null_fd, 0);
    EXPECT_NE(zero, MAP_FAILED);
    munmap(zero, 4096);
    close(null_fd);

    /* Closing the descriptor leaves the mapping to the caller. */
    close(other);
    EXPECT_EQ(munmap(other_array, 64), 0);
    EXPECT_EQ(munmap(array, 64), 0);
    close(fd);
}

/* The program's own fault handler, installed before the device opens. */
sigjmp_buf *program_fault_jump;
int program_faults;

void program_fault_handler(int, siginfo_t *, void *)
{
    ++program_faults;
    siglongjmp(*program_fault_jump, 1);
}

/* The device reads and writes a command's argument in the process itself: a
 * bad address there is EFAULT, again and again (the fault leaves nothing
 * blocked), and a fault anywhere else is still the program's. */
TEST(softknem, ArgumentFaultsAreTheDevicesOnly)
{
    QRV_TEST_KNEM_ENTER();
    struct sigaction mine {
    }, saved{};
    mine.sa_sigaction = program_fault_handler;
    mine.sa_flags     = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &mine, &saved), 0);

    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    void *read_only = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(read_only, MAP_FAILED);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, (void *)8), -1);
        EXPECT_EQ(errno, EFAULT) << "unreadable argument";
        EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, read_only), -1);
        EXPECT_EQ(errno, EFAULT) << "read-only argument";

        sigjmp_buf jump;
        program_fault_jump = &jump;
        if (sigsetjmp(jump, 1) == 0) {
            *static_cast<volatile char *>(read_only) = 1;
        }
        EXPECT_EQ(program_faults, round + 1) << "the program's handler missed its own fault";
    }
    knem_cmd_info info{};
    EXPECT_EQ(ioctl(fd, KNEM_CMD_GET_INFO, &info), 0) << strerror(errno);
    EXPECT_EQ(info.abi, 13U);

    munmap(read_only, 4096);
    close(fd);
    sigaction(SIGSEGV, &saved, nullptr);
}

/* Commands that the device refuses when they are submitted. */
TEST(softknem, copy_argument_errors)
{
    QRV_TEST_KNEM_ENTER();
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    knem_region_image image;
    uint64_t rw, ro;
    ASSERT_EQ(knem_create(fd, image.segments(), KNEM_PROT_READ | KNEM_PROT_WRITE, &rw), 0);
    ASSERT_EQ(knem_create(fd, image.segments(), KNEM_PROT_READ, &ro), 0);

    knem_local_buffer buf(16);
    std::vector<knem_cmd_param_iovec> overflow = {{(uintptr_t)buf.data.data(), 8},
                                                  {(uintptr_t)buf.data.data(), UINT64_MAX}};
    const uint64_t slot_bits                   = 0xffffffffULL;
    struct {
        const char *name;
        std::function<void(knem_cmd_inline_copy &)> change;
        int expected;
    } cases[] = {
        {"valid", [](knem_cmd_inline_copy &) {}, 0},
        {"cookie of another generation", [&](auto &c) { c.remote_cookie ^= 1ULL << 40; }, EINVAL},
        {"cookie 0", [](auto &c) { c.remote_cookie = 0; }, EINVAL},
        {"cookie with slot 0", [&](auto &c) { c.remote_cookie &= ~slot_bits; }, EINVAL},
        {"cookie past the last slot", [&](auto &c) { c.remote_cookie |= slot_bits; }, EINVAL},
        {"offset at the end", [](auto &c) { c.remote_offset = kRegionLength - 15; }, EINVAL},
        {"offset past the end", [](auto &c) { c.remote_offset = kRegionLength + 1; }, EINVAL},
        {"offset wrapping", [](auto &c) { c.remote_offset = UINT64_MAX - 7; }, EINVAL},
        {"write to a read-only region",
         [&](auto &c) {
             c.remote_cookie = ro;
             c.write         = 1;
         },
         EPERM},
        {"write flag 2", [](auto &c) { c.write = 2; }, EINVAL},
        {"unknown flag", [](auto &c) { c.flags = 1U << 2; }, EINVAL},
        {"DMA without the feature", [](auto &c) { c.flags = KNEM_FLAG_DMA; }, EINVAL},
        {"DMA completion without DMA", [](auto &c) { c.flags = KNEM_FLAG_ASYNCDMACOMPLETE; },
         EINVAL},
        {"status slot out of the array",
         [](auto &c) {
             c.flags              = KNEM_FLAG_MEMCPYTHREAD;
             c.async_status_index = 1U << 20;
         },
         EINVAL},
        {"too many local segments", [](auto &c) { c.local_iovec_nr = 1025; }, EINVAL},
        {"local segments unreadable", [](auto &c) { c.local_iovec_array = 8; }, EFAULT},
        {"local length wrapping",
         [&](auto &c) {
             c.local_iovec_array = (uintptr_t)overflow.data();
             c.local_iovec_nr    = 2;
         },
         EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = knem_copy_cmd(buf.iov, rw, 0, false);
        c.change(cmd);
        EXPECT_EQ(knem_issue(fd, &cmd), c.expected);
    }
    EXPECT_EQ(ioctl(fd, KNEM_CMD_INLINE_COPY, (void *)8), -1);
    EXPECT_EQ(errno, EFAULT);

    /* A local buffer that is not mapped is found by the copy itself. */
    void *gone = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, 4096);
    std::vector<knem_cmd_param_iovec> bad = {{(uintptr_t)gone, 64}};
    auto cmd                              = knem_copy_cmd(bad, rw, 0, false);
    EXPECT_EQ(knem_issue(fd, &cmd), 0);
    EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_FAILED);

    /* And the device still copies (its own process's memory, here). */
    cmd = knem_copy_cmd(buf.iov, rw, 8, false);
    ASSERT_EQ(knem_issue(fd, &cmd), 0);
    EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_SUCCESS);
    EXPECT_EQ(buf.mismatch(8, kBaseSeed), -1);
    close(fd);
}

TEST(softknem, region_errors_and_lifetime)
{
    QRV_TEST_KNEM_ENTER();
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    knem_region_image image;
    auto segments = image.segments();
    void *gone    = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    munmap((char *)gone + 4096, 4096);

    std::vector<knem_cmd_param_iovec> iov = knem_iovecs(segments);
    std::vector<knem_cmd_param_iovec> many(65, iov[0]);
    std::vector<knem_cmd_param_iovec> half_mapped = {{(uintptr_t)gone + 100, 4096}};
    std::vector<knem_cmd_param_iovec> wrapping    = {{UINT64_MAX - 10, 100}};
    struct {
        const char *name;
        std::function<void(knem_cmd_create_region &)> change;
        int expected;
    } cases[] = {
        {"valid", [](knem_cmd_create_region &) {}, 0},
        {"unknown protection", [](auto &c) { c.protection = 4; }, EINVAL},
        {"flags", [](auto &c) { c.flags = 1; }, EINVAL},
        {"no segment", [](auto &c) { c.iovec_nr = 0; }, EINVAL},
        {"too many segments",
         [&](auto &c) {
             c.iovec_array = (uintptr_t)many.data();
             c.iovec_nr    = 65;
         },
         E2BIG},
        {"segments unreadable", [](auto &c) { c.iovec_array = 8; }, EFAULT},
        {"memory not mapped",
         [&](auto &c) {
             c.iovec_array = (uintptr_t)half_mapped.data();
             c.iovec_nr    = 1;
         },
         EFAULT},
        {"segment wrapping",
         [&](auto &c) {
             c.iovec_array = (uintptr_t)wrapping.data();
             c.iovec_nr    = 1;
         },
         EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        knem_cmd_create_region cmd{};
        cmd.iovec_array = (uintptr_t)iov.data();
        cmd.iovec_nr    = (uint32_t)iov.size();
        cmd.protection  = KNEM_PROT_READ;
        c.change(cmd);
        EXPECT_EQ((ioctl(fd, KNEM_CMD_CREATE_REGION, &cmd) == 0) ? 0 : errno, c.expected);
        if (c.expected == 0) {
            EXPECT_NE(cmd.cookie, 0U);
            EXPECT_EQ(knem_destroy(fd, cmd.cookie), 0);
        }
    }
    munmap(gone, 4096);

    knem_local_buffer buf(8);
    auto readable = [&](uint64_t cookie) {
        auto cmd = knem_copy_cmd(buf.iov, cookie, 0, false);
        return knem_issue(fd, &cmd);
    };

    /* A destroyed region's cookie names nothing, even once its slot is
     * reused. */
    uint64_t first, second;
    ASSERT_EQ(knem_create(fd, segments, KNEM_PROT_READ, &first), 0);
    EXPECT_EQ(readable(first), 0);
    EXPECT_EQ(knem_destroy(fd, first), 0);
    EXPECT_EQ(readable(first), EINVAL);
    EXPECT_EQ(knem_destroy(fd, first), EINVAL);
    ASSERT_EQ(knem_create(fd, segments, KNEM_PROT_READ, &second), 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(readable(first), EINVAL);
    EXPECT_EQ(readable(second), 0);

    /* Only the creating descriptor destroys a region; closing it destroys
     * all of them. */
    int other = knem_open_device();
    ASSERT_GE(other, 0);
    EXPECT_EQ(knem_destroy(other, second), EINVAL);
    EXPECT_EQ(readable(second), 0);
    uint64_t on_other;
    ASSERT_EQ(knem_create(other, segments, KNEM_PROT_READ, &on_other), 0);
    EXPECT_EQ(readable(on_other), 0);
    EXPECT_EQ(close(other), 0);
    EXPECT_EQ(readable(on_other), EINVAL);
    EXPECT_EQ(readable(second), 0);
    close(fd);
}

/* A region whose owner has exited is gone, whether or not the owner has
 * been reaped yet. */
TEST(softknem, dead_owner_fails)
{
    QRV_TEST_KNEM_ENTER();
    knem_peer peer;
    uint64_t rw = 0, ro = 0;
    ASSERT_TRUE(knem_start_owner(peer, -1, &rw, &ro));
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    knem_local_buffer buf(32);
    auto cmd = knem_copy_cmd(buf.iov, rw, 0, false);
    ASSERT_EQ(knem_issue(fd, &cmd), 0);

    ASSERT_TRUE(peer.send({KNEM_MSG_EXIT, 0, 0, 0}));
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, peer.pid(), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(knem_issue(fd, &cmd), EINVAL) << "a zombie's region";
    EXPECT_EQ(peer.join(), 0);
    cmd = knem_copy_cmd(buf.iov, ro, 0, false);
    EXPECT_EQ(knem_issue(fd, &cmd), EINVAL) << "a reaped owner's region";
    close(fd);
}

/* Regions left by processes that exited without closing the device are
 * reclaimed when the registry fills up. */
TEST(softknem, full_registry_reclaims_dead_owners_regions)
{
    QRV_TEST_KNEM_ENTER();
    knem_peer peer;
    peer.start([](knem_peer &p) {
        knem_region_image image;
        uint64_t cookie;
        uint64_t created = 0;
        int fd           = knem_open_device(), ret;

        while ((ret = knem_create(fd, image.segments(), KNEM_PROT_READ, &cookie)) == 0) {
            ++created;
        }
        p.send({KNEM_MSG_RESULT, (uint32_t)ret, created, 0});
        return 0; /* _exit: nothing is destroyed or closed */
    });
    knem_msg msg;
    ASSERT_TRUE(peer.recv(&msg));
    EXPECT_EQ(msg.seed, (uint32_t)ENOMEM) << "the registry never filled";
    EXPECT_GT(msg.a, 1000U);
    ASSERT_EQ(peer.join(), 0);

    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    knem_region_image image;
    uint64_t cookie;
    EXPECT_EQ(knem_create(fd, image.segments(), KNEM_PROT_READ, &cookie), 0);
    close(fd);
}

/* Forced failures, as a test of the library's error paths needs them. */
TEST(softknem, forced_failures)
{
    QRV_TEST_KNEM_ENTER();
    knem_region_image image;
    knem_local_buffer buf(64);

    auto region = [&](int fd) {
        uint64_t cookie = 0;
        EXPECT_EQ(knem_create(fd, image.segments(), KNEM_PROT_READ, &cookie), 0);
        return cookie;
    };
    auto info = [](int fd) {
        knem_cmd_info i;
        return (ioctl(fd, KNEM_CMD_GET_INFO, &i) == 0) ? 0 : errno;
    };
    struct {
        const char *setting;
        std::function<void(int fd)> check; /* fd: a device opened with it */
    } cases[] = {
        {"info",
         [&](int fd) {
             EXPECT_EQ(info(fd), EIO);
             EXPECT_EQ(info(fd), EIO);
         }},
        {"info@2",
         [&](int fd) {
             EXPECT_EQ(info(fd), 0);
             EXPECT_EQ(info(fd), EIO);
             EXPECT_EQ(info(fd), 0);
         }},
        {"create",
         [&](int fd) {
             uint64_t cookie;
             EXPECT_EQ(knem_create(fd, image.segments(), KNEM_PROT_READ, &cookie), EIO);
         }},
        {"destroy", [&](int fd) { EXPECT_EQ(knem_destroy(fd, region(fd)), EIO); }},
        {"copy",
         [&](int fd) {
             auto cmd = knem_copy_cmd(buf.iov, region(fd), 0, false);
             EXPECT_EQ(knem_issue(fd, &cmd), EIO);
         }},
        {"status",
         [&](int fd) {
             std::fill(buf.data.begin(), buf.data.end(), 0);
             auto cmd = knem_copy_cmd(buf.iov, region(fd), 0, false);
             EXPECT_EQ(knem_issue(fd, &cmd), 0);
             EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_FAILED);
             EXPECT_EQ(buf.data[0], 0) << "a failed copy moved data";
         }},
        {"info,status@2",
         [&](int fd) {
             EXPECT_EQ(info(fd), EIO);
             auto *status = (volatile knem_status_t *)mmap(nullptr, 3, PROT_READ | PROT_WRITE,
                                                           MAP_SHARED, fd, 0);
             ASSERT_NE((void *)status, MAP_FAILED);
             uint64_t cookie = region(fd);
             std::vector<knem_local_buffer> in;
             in.reserve(3);
             for (uint32_t slot = 0; slot < 3; ++slot) {
                 in.emplace_back(64);
                 auto cmd = knem_copy_cmd(in[slot].iov, cookie, 0, false, KNEM_FLAG_MEMCPYTHREAD,
                                          slot);
                 EXPECT_EQ(knem_issue(fd, &cmd), 0);
             }
             EXPECT_EQ(knem_wait_status(&status[0]), KNEM_STATUS_SUCCESS);
             EXPECT_EQ(knem_wait_status(&status[1]), KNEM_STATUS_FAILED);
             EXPECT_EQ(knem_wait_status(&status[2]), KNEM_STATUS_SUCCESS);
             EXPECT_EQ(in[0].mismatch(0, kBaseSeed), -1);
             EXPECT_EQ(in[1].data[0], 0) << "a failed copy moved data";
             EXPECT_EQ(in[2].mismatch(0, kBaseSeed), -1);
             munmap((void *)status, 3);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        ScopedEnv fail({{"QRV_SOFTKNEM_FAIL", c.setting}});
        int fd = knem_open_device();
        ASSERT_GE(fd, 0) << strerror(errno);
        c.check(fd);
        EXPECT_EQ(close(fd), 0);
    }

    ScopedEnv fail({{"QRV_SOFTKNEM_FAIL", "open"}});
    EXPECT_EQ(knem_open_device(), -1);
    EXPECT_EQ(errno, ENODEV);
}

/* Without a registry setting, a test program and the process it forks share
 * the default registry. */
TEST(softknem, default_registry_is_shared_with_forked_peers)
{
    QRV_TEST_KNEM_ENTER();
    ScopedEnv no_registry;
    no_registry.unset("QRV_SOFTKNEM_REGISTRY");
    knem_peer peer;
    uint64_t rw = 0, ro = 0;
    ASSERT_TRUE(knem_start_owner(peer, -1, &rw, &ro));
    int fd = knem_open_device();
    ASSERT_GE(fd, 0);
    knem_local_buffer in(kRegionLength);
    auto cmd = knem_copy_cmd(in.iov, ro, 0, false);
    ASSERT_EQ(knem_issue(fd, &cmd), 0);
    EXPECT_EQ(cmd.current_status, (uint32_t)KNEM_STATUS_SUCCESS);
    EXPECT_EQ(in.mismatch(0, kBaseSeed), -1);
    close(fd);
    knem_stop_owner(peer);
}

} // namespace
