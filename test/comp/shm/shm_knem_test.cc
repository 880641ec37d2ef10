/*
 * The "shm" component and memory manager with a knem device: each test runs
 * again in a new process with the knem stand-in preloaded, under the
 * device settings of the test.
 */
#include <gtest/gtest.h>

#include "common/two_process.h"

#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "qrv/comp/shm/knem_io.h"
#include "qrv/comp/shm/shm_context.h"
#include "qrv/comp/shm/shm_mm.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include <qrv/api/qrv_req.h>

using qrv_test::LogCapture;

namespace {

std::string loaded_path(const char *part)
{
    std::pair<const char *, std::string> s{part, {}};

    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *arg) {
            auto *s = (std::pair<const char *, std::string> *)arg;
            if ((info->dlpi_name != nullptr) && (strstr(info->dlpi_name, s->first) != nullptr)) {
                s->second = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &s);
    return s.second;
}

/* Runs the current test again with the stand-in preloaded and the given
 * device settings; true there (the body goes on), false here once that run
 * has ended and its result is checked. A test that runs a table of cases
 * names the case, and the preloaded run goes on with that case only. */
bool under_knem(std::vector<std::pair<const char *, const char *>> settings = {},
                int case_index                                              = 0)
{
    const auto *info   = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." +
                         info->name();
    std::string preload;
    int status = 0;

    if (!loaded_path("libsoftknem.so").empty()) {
        const char *index = getenv("QRV_TEST_KNEM_CASE");
        return (index != nullptr) && (atoi(index) == case_index);
    }
    /* A sanitizer runtime must come first in the preload list. */
    for (const char *runtime : {"libasan.so", "libtsan.so"}) {
        std::string path = loaded_path(runtime);
        if (!path.empty()) {
            preload += path + ":";
        }
    }
    preload += SOFTKNEM_LIBRARY;

    pid_t pid = fork();
    if (pid == 0) {
        char registry[64];
        snprintf(registry, sizeof(registry), "/qrv-shm-test-%d", (int)getpid());
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("QRV_SOFTKNEM_REGISTRY", registry, 1);
        setenv("QRV_TEST_KNEM_CASE", std::to_string(case_index).c_str(), 1);
        for (auto &[name, value] : settings) {
            setenv(name, value, 1);
        }
        execl("/proc/self/exe", "test_comp_shm", filter.c_str(), (char *)nullptr);
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0))
        << "the run of " << filter << " with the knem stand-in failed (wait status " << status
        << ")";
    return false;
}

#define UNDER_KNEM(...) \
    do { \
        if (!under_knem(__VA_ARGS__)) { \
            return; \
        } \
    } while (0)

class ShmKnem : public ::testing::Test {
protected:
    /* Creates the context; returns its log. */
    std::string create(qrv_shm_kcopy_mode_t mode = QRV_SHM_KCOPY_MODE_AUTODETECT)
    {
        memset(&opts_, 0, sizeof(opts_));
        opts_.async_mode            = QRV_ASYNC_MODE_POLL;
        opts_.mem.allocators.allocs = allocs_;
        opts_.mem.allocators.count  = 1;
        opts_.shm_kcopy_mode        = mode;
        LogCapture log(QRV_LOG_LEVEL_INFO);
        EXPECT_EQ(QRV_OK, qrv_init(&opts_, &context_));
        return log.text();
    }

    void TearDown() override
    {
        if (context_ != nullptr) {
            qrv_cleanup(context_);
        }
    }

    int knem_fd() { return qrv_shm_context(context_)->knem_fd; }

    qrv_shm_mem_key_t shm_slice(void *address)
    {
        qrv_registered_mm_t *reg_mm = qrv_find_registered_mm(context_, "shm");
        qrv_shm_mem_key_t slice;
        qrv_mem_key_t key;

        EXPECT_EQ(QRV_OK, qrv_mem_get_key(context_, address, &key));
        memcpy(&slice, key.reserved + reg_mm->mem_key_offset, sizeof(slice));
        return slice;
    }

    uint32_t shm_state(void *address)
    {
        return qrv_get_region_mapping(qrv_find_registered_mm(context_, "shm"),
                                      qrv_mem_region_lookup(context_, address))
            ->use_count;
    }

    qrv_allocator_t allocs_[1] = {QRV_ALLOCATOR_SYSV};
    qrv_context_opts_t opts_;
    qrv_h context_ = nullptr;
};

/* Every problem of the device at start-up only turns knem off. */
TEST_F(ShmKnem, device_problems_turn_knem_off)
{
    struct {
        const char *name, *value;
        const char *log;
    } cases[] = {
        {"QRV_SOFTKNEM_ABI", "12",
         "KNEM ABI mismatch: KNEM_ABI_VERSION: 13, Driver binary interface version: 12"},
        {"QRV_SOFTKNEM_FAIL", "info", nullptr},
        {"QRV_SOFTKNEM_FAIL", "open", "Could not open the KNEM device file at /dev/knem"},
    };
    for (int i = 0; i < (int)std::size(cases); ++i) {
        auto &c = cases[i];
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        if (!under_knem({{c.name, c.value}}, i)) {
            continue;
        }
        std::string log = create();
        EXPECT_EQ(-1, knem_fd());
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.log)) << log;
        }
        ASSERT_NE(nullptr, qrv_find_registered_mm(context_, "shm"));
    }
}

/* Without its memory manager the component is of no use: a failed
 * registration fails it, and the device is not left open. */
TEST_F(ShmKnem, FailedManagerRegistrationFailsTheComponent)
{
    static const qrv_mm_t impostor = {.name = "shm", .map_obj_size = 8, .mem_key_size = 0};

    UNDER_KNEM();
    create();
    ASSERT_GE(knem_fd(), 0);
    qrv_shm_comp_cleanup(context_);
    ASSERT_EQ(QRV_OK, qrv_register_mm(context_, &impostor));

    testing::internal::CaptureStdout();
    EXPECT_NE(QRV_OK, qrv_shm_comp_init(context_));
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("failed to register the shm memory manager")) << log;
    EXPECT_EQ(-1, knem_fd());

    /* the context's clean-up finds nothing of the component left */
    qrv_unregister_mm(context_, &impostor);
}

TEST_F(ShmKnem, kcopy_mode_off_does_not_open_the_device)
{
    UNDER_KNEM();
    std::string log = create(QRV_SHM_KCOPY_MODE_OFF);
    EXPECT_EQ(-1, knem_fd());
    EXPECT_NE(std::string::npos,
              log.find("No kernel copy mode will be used - disabled from the command line."))
        << log;
}

/* Registered user memory becomes a knem region whose cookie travels in the
 * key: another process copies the owner's data out of it by that cookie. */
TEST_F(ShmKnem, peer_reads_registered_memory_by_the_key_cookie)
{
    UNDER_KNEM();
    create();
    ASSERT_GE(knem_fd(), 0);

    const size_t length = 3 * 4096 + 17;
    std::vector<unsigned char> data(length);
    for (size_t i = 0; i < length; ++i) {
        data[i] = (unsigned char)(i * 13 + 1);
    }
    void *address = data.data();
    size_t mapped = length;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &mapped, 0, nullptr, 0));
    EXPECT_EQ(QRV_MM_MAPPING_VALID, shm_state(address));

    qrv_shm_mem_key_t slice = shm_slice(address);
    EXPECT_NE(0u, slice.knem_cookie);
    EXPECT_EQ((uintptr_t)address, slice.base_address);
    EXPECT_FALSE(qrv_shm_mem_key_has_segment(&slice));

    qrv_test::TwoProcess peers;
    peers.start([&](qrv_test::PeerLink &link) {
        /* The peer: its own device descriptor, plain system calls only. */
        std::vector<unsigned char> copy(length - 100);
        knem_cmd_param_iovec iov = {(uintptr_t)copy.data(), copy.size()};
        knem_cmd_inline_copy cmd{};
        int fd = open(KNEM_DEVICE_FILENAME, O_RDWR);

        ASSERT_GE(fd, 0);
        cmd.local_iovec_array = (uintptr_t)&iov;
        cmd.local_iovec_nr    = 1;
        cmd.write             = 0;
        cmd.remote_cookie     = slice.knem_cookie;
        cmd.remote_offset     = 100;
        ASSERT_EQ(0, ioctl(fd, KNEM_CMD_INLINE_COPY, &cmd));
        EXPECT_EQ(KNEM_STATUS_SUCCESS, cmd.current_status);
        EXPECT_EQ(0, memcmp(copy.data(), data.data() + 100, copy.size()))
            << "the peer did not copy the owner's data by the cookie";
        link.send("done");
    });
    std::string done;
    EXPECT_TRUE(peers.link().recv(&done));
    EXPECT_TRUE(peers.join());

    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, 1, 0));
}

/* A region the device refuses leaves only the "shm" mapping failed: the
 * registration itself stands. */
TEST_F(ShmKnem, refused_region_fails_only_the_shm_mapping)
{
    UNDER_KNEM({{"QRV_SOFTKNEM_FAIL", "create"}});
    create();
    ASSERT_GE(knem_fd(), 0);

    std::vector<unsigned char> data(8192);
    void *address = data.data();
    size_t length = data.size();
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));
    EXPECT_EQ(QRV_MM_MAPPING_FAILED, shm_state(address));
    EXPECT_EQ(0u, shm_slice(address).knem_cookie);
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, length, 0));
}

/* Allocated memory is a System V segment with a knem region on top, or
 * without one when the device refuses: the allocation stands either way. */
TEST_F(ShmKnem, allocation_carries_segment_and_cookie)
{
    struct {
        const char *fail;
        bool cookie;
    } cases[] = {{"", true}, {"create", false}};
    for (int i = 0; i < (int)std::size(cases); ++i) {
        auto &c = cases[i];
        SCOPED_TRACE(c.fail);
        if (!under_knem({{"QRV_SOFTKNEM_FAIL", c.fail}}, i)) {
            continue;
        }
        create();
        ASSERT_GE(knem_fd(), 0);

        void *address = nullptr;
        size_t length = 5000;
        ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));
        qrv_shm_mem_key_t slice = shm_slice(address);
        EXPECT_TRUE(qrv_shm_mem_key_has_segment(&slice));
        EXPECT_EQ((uintptr_t)address, slice.base_address);
        EXPECT_EQ(c.cookie, slice.knem_cookie != 0);
        EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, length, 0));
    }
}

} // namespace
