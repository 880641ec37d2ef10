#include "common/knem_preload.h"
#include "common/now_sec.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qrv_test {

namespace {

/* Path of a loaded object whose name contains part, or "". */
std::string LoadedObjectPath(const char *part)
{
    struct search {
        const char *part;
        std::string found;
    } s = {part, {}};

    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *arg) {
            auto *s = static_cast<search *>(arg);
            if ((info->dlpi_name != nullptr) && (strstr(info->dlpi_name, s->part) != nullptr)) {
                s->found = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &s);
    return s.found;
}

/* A sanitizer runtime must come first in the preload list. */
std::string PreloadList()
{
    std::string list;

    for (const char *runtime : {"libasan.so", "libtsan.so"}) {
        std::string path = LoadedObjectPath(runtime);
        if (!path.empty()) {
            list += path + ":";
        }
    }
    return list + SOFTKNEM_LIBRARY;
}

/* The run under the stand-in: generous for a loaded machine, and short of
 * the test's own timeout, so that a hang is reported here with the run's
 * output rather than by the runner killing the test. */
constexpr double kRunSec = 270;

/* Reaps pid into *status; at the deadline kills and reaps it, false. */
bool WaitWithin(pid_t pid, double timeout_sec, int *status)
{
    const double deadline = NowSec() + timeout_sec;

    if (pid <= 0) {
        return false;
    }
    while (NowSec() < deadline) {
        pid_t ret = waitpid(pid, status, WNOHANG);
        if (ret == pid) {
            return true;
        }
        if ((ret < 0) && (errno != EINTR)) {
            return false;
        }
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

} // namespace

bool KnemPreloaded()
{
    return !LoadedObjectPath("libsoftknem.so").empty();
}

std::string KnemRegistryName()
{
    const char *name = getenv("QRV_SOFTKNEM_REGISTRY");

    return (KnemPreloaded() && (name != nullptr)) ? name : "";
}

bool KnemEnter()
{
    const auto *info   = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." +
                         info->name();
    std::string preload;
    int status = 0;
    pid_t pid;

    if (KnemPreloaded()) {
        return true;
    }
    preload = PreloadList();
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid == 0) {
        char registry[64];
        snprintf(registry, sizeof(registry), "/qrv-knem-test-%d", (int)getpid());
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("QRV_SOFTKNEM_REGISTRY", registry, 1);
        execl("/proc/self/exe", "qrv-knem-test", filter.c_str(), (char *)nullptr);
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (!WaitWithin(pid, kRunSec, &status)) {
        ADD_FAILURE() << "the run of " << filter << " under the knem stand-in did not end within "
                      << kRunSec << " s; killed";
        return false;
    }
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0))
        << "the run of " << filter << " under the knem stand-in failed (wait status " << status
        << ")";
    /* Its processes are gone, and the stand-in's registry with them. */
    std::string registry = "/dev/shm/qrv-knem-test-" + std::to_string(pid);
    EXPECT_NE(0, access(registry.c_str(), F_OK)) << registry << " was left behind";
    return false;
}

} // namespace qrv_test
