/* The two-process fixture itself: messages both ways, the peer's failures in
 * this test's result, a shared fresh fabric, and a peer that hangs or is
 * left running. */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <infiniband/verbs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/two_process.h"

using qrv_test::PeerLink;
using qrv_test::TwoProcess;

namespace {

TEST(TwoProcess, ExchangeBothWaysOnAFabricOfItsOwn)
{
    std::string outer = getenv("QRV_SOFTDEV_FABRIC") ? getenv("QRV_SOFTDEV_FABRIC") : "";
    {
        TwoProcess peers;
        peers.start([](PeerLink &link) {
            const char *fabric = getenv("QRV_SOFTDEV_FABRIC");
            ASSERT_NE(nullptr, fabric);
            EXPECT_EQ(fabric, link.exchange(fabric));
            int value = 0;
            ASSERT_TRUE(link.recv_value(&value));
            link.send_value(value + 1);
        });
        std::string fabric = getenv("QRV_SOFTDEV_FABRIC");
        EXPECT_NE(outer, fabric);
        EXPECT_EQ(fabric, peers.link().exchange(fabric));
        ASSERT_TRUE(peers.link().send_value(41));
        int value = 0;
        ASSERT_TRUE(peers.link().recv_value(&value));
        EXPECT_EQ(42, value);
        EXPECT_TRUE(peers.join());
    }
    std::string after = getenv("QRV_SOFTDEV_FABRIC") ? getenv("QRV_SOFTDEV_FABRIC") : "";
    EXPECT_EQ(outer, after);
}

/* Something left under the name of the next fabric, by an earlier process
 * of this pid (here of a size no adapter build makes), does not keep the
 * peer from opening the adapter; names that only begin alike stay. */
TEST(TwoProcess, LeftoverUnderTheFabricNameIsReplaced)
{
    std::string fabric;
    {
        TwoProcess peers;
        peers.start([](PeerLink &link) { link.send("up"); });
        fabric = getenv("QRV_SOFTDEV_FABRIC");
        std::string up;
        ASSERT_TRUE(peers.link().recv(&up));
        EXPECT_TRUE(peers.join());
    }
    size_t dash      = fabric.rfind('-');
    std::string next = fabric.substr(0, dash + 1) +
                       std::to_string(std::stoul(fabric.substr(dash + 1)) + 1);
    std::string shm         = "/dev/shm/" + next;
    std::string alike       = shm + "0";
    std::string leftovers[] = {shm, shm + ".r0g1-0g1", alike};
    for (const std::string &path : leftovers) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(5, write(fd, "stale", 5));
        close(fd);
    }
    ASSERT_EQ(0, mkdir((shm + ".sysfs").c_str(), 0700));
    close(open((shm + ".sysfs/stale").c_str(), O_WRONLY | O_CREAT, 0600));

    {
        TwoProcess peers;
        peers.start([](PeerLink &link) {
            int count                = 0;
            struct ibv_device **list = ibv_get_device_list(&count);
            ASSERT_NE(nullptr, list);
            ASSERT_GT(count, 0);
            struct ibv_context *device = ibv_open_device(list[0]);
            EXPECT_NE(nullptr, device);
            if (device != nullptr) {
                ibv_close_device(device);
            }
            ibv_free_device_list(list);
            link.send("opened");
        });
        EXPECT_EQ(next, getenv("QRV_SOFTDEV_FABRIC"));
        EXPECT_NE(0, access((shm + ".sysfs/stale").c_str(), F_OK));
        std::string opened;
        ASSERT_TRUE(peers.link().recv(&opened));
        EXPECT_TRUE(peers.join());
    }
    EXPECT_EQ(0, access(alike.c_str(), F_OK));
    unlink(alike.c_str());
}

/* The failure lines that f reports, caught instead of failing this test. */
std::vector<std::string> failures_of(const std::function<void()> &f)
{
    ::testing::TestPartResultArray results;
    std::vector<std::string> texts;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        f();
    }
    for (int i = 0; i < results.size(); ++i) {
        texts.push_back(results.GetTestPartResult(i).message());
    }
    return texts;
}

bool has(const std::vector<std::string> &texts, const std::string &part)
{
    for (const std::string &t : texts) {
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

/* The peer is started outside the interception: a peer forked inside it
 * would inherit it and keep its failures to itself. */
TEST(TwoProcess, PeerFailuresAreThisTestsFailures)
{
    TwoProcess peers;
    peers.start([](PeerLink &) { EXPECT_EQ(1, 2) << "the peer's own check"; });
    auto texts = failures_of([&] { EXPECT_FALSE(peers.join()); });
    ASSERT_EQ(1u, texts.size());
    EXPECT_TRUE(has(texts, "the peer's own check")) << texts[0];
    EXPECT_TRUE(has(texts, "two_process_test.cc:")) << texts[0];
}

TEST(TwoProcess, EveryWaitHasADeadline)
{
    TwoProcess peers(1);
    peers.start([](PeerLink &) { pause(); });
    auto texts = failures_of([&] {
        std::string nothing;
        EXPECT_FALSE(peers.link().recv(&nothing));
        EXPECT_FALSE(peers.join());
    });
    EXPECT_TRUE(has(texts, "no message from the peer within 1 s"));
    EXPECT_TRUE(has(texts, "did not end within 1 s; killed"));
}

TEST(TwoProcess, PeerLeftRunningIsKilledAndReaped)
{
    pid_t pid;
    {
        TwoProcess peers;
        peers.start([](PeerLink &link) {
            link.send("up");
            pause();
        });
        std::string up;
        ASSERT_TRUE(peers.link().recv(&up));
        pid = peers.pid();
    }
    EXPECT_EQ(-1, kill(pid, 0)) << "the peer is gone";
}

/* More peers on one fixture: all on the fabric of the first, each on a link
 * of its own; one peer's failure and another's hang are reported, and every
 * peer is reaped. */
TEST(TwoProcess, SeveralPeersShareTheFabricEachWithItsLink)
{
    /* Short for the hung peer only: the exchanges may wait their turn. */
    TwoProcess peers(3);
    for (int id = 0; id < 3; ++id) {
        peers.start([id](PeerLink &link) {
            link.deadline_sec = qrv_test::kTwoProcessDeadlineSec;
            link.exchange(std::to_string(id) + " " + getenv("QRV_SOFTDEV_FABRIC"));
            if (id == 1) {
                EXPECT_EQ(1, 2) << "peer 1's own check";
            } else if (id == 2) {
                pause();
            }
        });
    }
    ASSERT_EQ(3u, peers.size());
    std::string fabric = getenv("QRV_SOFTDEV_FABRIC");
    for (int id = 2; id >= 0; --id) {
        peers.link(id).deadline_sec = qrv_test::kTwoProcessDeadlineSec;
        EXPECT_EQ(std::to_string(id) + " " + fabric, peers.link(id).exchange("go"));
    }
    pid_t hung = peers.pid(2);
    auto texts = failures_of([&] { EXPECT_FALSE(peers.join()); });
    EXPECT_TRUE(has(texts, "peer 1's own check"));
    EXPECT_TRUE(has(texts, "did not end within 3 s; killed"));
    EXPECT_EQ(-1, kill(hung, 0)) << "the hung peer is gone";
}

} // namespace
