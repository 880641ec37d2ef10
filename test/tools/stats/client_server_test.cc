#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qrv/core/global_opts.h"
#include "qrv/util/debug/memtrack.h"
#include "tools/stats/stats_server.h"
#include "util/stats/stats_tree.h"

namespace {

QRV_STATS_CLASS_DEFINE(class_conn, "conn", 3, "tx", "rx", "resends");

/* A tree of about `children` x 14 bytes in binary, named `name`. */
void build_tree(stats_tree &tree, const std::string &name, unsigned children, uint64_t seed = 1)
{
    qrv_stats_node_t *root = tree.add(&class_conn, nullptr, name.c_str(), {seed, 2, 3});
    for (unsigned i = 0; i < children; ++i) {
        tree.add(&class_conn, root, ("peer" + std::to_string(i)).c_str(),
                 {seed * i, 70000 + i, i % 3});
    }
}

std::string binary(qrv_stats_node_t *root)
{
    return stats_serialize(root, QRV_STATS_SERIALIZE_BINARY);
}

std::string datagram(uint64_t timestamp, uint32_t total, uint32_t offset, const std::string &data,
                     const char *magic = "QRVSTAT1")
{
    qrv_stats_packet_hdr_t hdr;
    memcpy(hdr.magic, magic, sizeof(hdr.magic));
    hdr.timestamp   = timestamp;
    hdr.total_size  = total;
    hdr.frag_offset = offset;
    hdr.frag_size   = (uint32_t)data.size();
    return std::string(reinterpret_cast<char *>(&hdr), sizeof(hdr)) + data;
}

/* The datagrams of one dump, as the client cuts it. */
std::vector<std::string> fragments(const std::string &tree, uint64_t timestamp)
{
    std::vector<std::string> out;
    for (size_t offset = 0; offset < tree.size(); offset += QRV_STATS_FRAG_SIZE) {
        out.push_back(datagram(timestamp, (uint32_t)tree.size(), (uint32_t)offset,
                               tree.substr(offset, QRV_STATS_FRAG_SIZE)));
    }
    return out;
}

struct sockaddr_in sender(const char *ip, uint16_t port)
{
    struct sockaddr_in addr = {};
    addr.sin_family         = AF_INET;
    addr.sin_port           = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

double now_sec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Collector fed directly, datagram by datagram: deterministic. */
class Collector : public ::testing::Test {
protected:
    /* Quiet: every test here feeds bad datagrams on purpose. The level is
     * set before the receiver thread starts, which reads it. */
    void SetUp() override
    {
        m_saved_level             = qrv_global_opts.log_level;
        qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL;
        ASSERT_EQ(QRV_OK, qrv_stats_server_start(0, &m_server));
    }

    void TearDown() override
    {
        if (m_server != nullptr) {
            qrv_stats_server_destroy(m_server);
        }
        qrv_global_opts.log_level = m_saved_level;
    }

    qrv_error_t apply(const struct sockaddr_in &from, const std::string &dgram)
    {
        return qrv_stats_server_update_context(m_server, &from, dgram.data(), dgram.size());
    }

    /* Binary form of every tree the collector hands out, by root name. */
    std::map<std::string, std::string> trees()
    {
        std::map<std::string, std::string> out;
        list_link_t *list = qrv_stats_server_get_stats(m_server);
        qrv_stats_node_t *root;
        list_for_each(root, list, list)
        {
            out[root->name] = binary(root);
        }
        return out;
    }

    qrv_stats_server_h m_server = nullptr;
    qrv_log_level_t m_saved_level;
};

} // namespace

/* A tree goes out in fragments of at most 1372 bytes, in offset order, with
 * one time stamp and the whole size in each. */
TEST(StatsClient, SendsFragments)
{
    int rx                  = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = sender("127.0.0.1", 0);
    socklen_t addrlen       = sizeof(addr);
    ASSERT_EQ(0, bind(rx, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
    ASSERT_EQ(0, getsockname(rx, reinterpret_cast<struct sockaddr *>(&addr), &addrlen));

    stats_tree tree;
    build_tree(tree, "frags", 200);
    std::string expected = binary(tree.root());
    ASSERT_GT(expected.size(), 2u * QRV_STATS_FRAG_SIZE);
    ASSERT_LT(expected.size(), 3u * QRV_STATS_FRAG_SIZE);

    qrv_stats_client_h client;
    ASSERT_EQ(QRV_OK, qrv_stats_client_init("127.0.0.1", ntohs(addr.sin_port), &client));
    ASSERT_EQ(QRV_OK, qrv_stats_client_send(client, tree.root(), 0x1122334455ull));
    qrv_stats_client_cleanup(client);

    std::string assembled;
    for (int i = 0; i < 3; ++i) {
        struct pollfd pfd = {rx, POLLIN, 0};
        ASSERT_EQ(1, poll(&pfd, 1, 60000));
        char buf[2000];
        ssize_t n = recv(rx, buf, sizeof(buf), 0);
        qrv_stats_packet_hdr_t hdr;
        ASSERT_GE(n, (ssize_t)sizeof(hdr));
        memcpy(&hdr, buf, sizeof(hdr));
        EXPECT_EQ(0, memcmp(hdr.magic, "QRVSTAT1", 8));
        EXPECT_EQ(0x1122334455ull, hdr.timestamp);
        EXPECT_EQ(expected.size(), hdr.total_size);
        EXPECT_EQ(i * QRV_STATS_FRAG_SIZE, hdr.frag_offset);
        EXPECT_EQ((i < 2) ? QRV_STATS_FRAG_SIZE : expected.size() - 2 * QRV_STATS_FRAG_SIZE,
                  hdr.frag_size);
        EXPECT_EQ(sizeof(hdr) + hdr.frag_size, (size_t)n);
        assembled.append(buf + sizeof(hdr), n - sizeof(hdr));
    }
    EXPECT_EQ(expected, assembled);
    close(rx);
}

/* Nobody listening is not a failed dump. */
TEST(StatsClient, SendingToNobodySucceeds)
{
    int probe               = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = sender("127.0.0.1", 0);
    socklen_t addrlen       = sizeof(addr);
    ASSERT_EQ(0, bind(probe, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<struct sockaddr *>(&addr), &addrlen));
    close(probe); /* a port where nobody listens now */

    stats_tree tree;
    build_tree(tree, "nobody", 300);
    qrv_stats_client_h client;
    ASSERT_EQ(QRV_OK, qrv_stats_client_init("127.0.0.1", ntohs(addr.sin_port), &client));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QRV_OK, qrv_stats_client_send(client, tree.root(), i + 1));
    }
    qrv_stats_client_cleanup(client);
}

TEST_F(Collector, ReorderedFragmentsAssemble)
{
    stats_tree tree;
    build_tree(tree, "reordered", 200);
    std::vector<std::string> frags = fragments(binary(tree.root()), 7);
    ASSERT_EQ(3u, frags.size());
    struct sockaddr_in from = sender("10.0.0.1", 4000);

    EXPECT_EQ(QRV_OK, apply(from, frags[2]));
    EXPECT_EQ(QRV_OK, apply(from, frags[0]));
    EXPECT_TRUE(trees().empty());
    EXPECT_EQ(QRV_OK, apply(from, frags[1]));
    EXPECT_EQ((std::map<std::string, std::string>{{"reordered", binary(tree.root())}}), trees());
}

/* A repeated or overlapping fragment is dropped; the dump still completes. */
TEST_F(Collector, RepeatedAndOverlappingFragmentsAreDropped)
{
    stats_tree tree;
    build_tree(tree, "repeated", 200);
    std::string bytes              = binary(tree.root());
    std::vector<std::string> frags = fragments(bytes, 3);
    struct sockaddr_in from        = sender("10.0.0.1", 4000);

    EXPECT_EQ(QRV_OK, apply(from, frags[1]));
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, apply(from, frags[1]));
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED,
              apply(from, datagram(3, bytes.size(), QRV_STATS_FRAG_SIZE - 100,
                                   bytes.substr(QRV_STATS_FRAG_SIZE - 100, 200))));
    /* a piece too small to keep as a hole is refused as well */
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, apply(from, datagram(3, bytes.size(), 1, "x")));
    EXPECT_EQ(QRV_OK, apply(from, frags[0]));
    EXPECT_EQ(QRV_OK, apply(from, frags[2]));
    EXPECT_EQ(QRV_ERR_MESSAGE_TRUNCATED, apply(from, frags[2])); /* after completion */
    EXPECT_EQ(bytes, trees()["repeated"]);
}

/*
 * A newer dump abandons an incomplete one; until it completes, the last
 * complete dump is handed out whole, also when the new one has another
 * size. Older fragments are ignored.
 */
TEST_F(Collector, NewerDumpKeepsLastCompleteOne)
{
    stats_tree big, small;
    build_tree(big, "node", 250, 1);
    build_tree(small, "node", 120, 2);
    std::string big_bytes = binary(big.root()), small_bytes = binary(small.root());
    std::vector<std::string> small_frags = fragments(small_bytes, 12);
    ASSERT_EQ(2u, small_frags.size());
    struct sockaddr_in from = sender("10.0.0.1", 4000);

    for (const std::string &frag : fragments(big_bytes, 10)) {
        EXPECT_EQ(QRV_OK, apply(from, frag));
    }
    EXPECT_EQ(big_bytes, trees()["node"]);

    EXPECT_EQ(QRV_OK, apply(from, small_frags[0]));
    EXPECT_EQ(big_bytes, trees()["node"]);
    EXPECT_EQ(QRV_OK, apply(from, fragments(big_bytes, 11)[1])); /* older: ignored */
    EXPECT_EQ(big_bytes, trees()["node"]);
    EXPECT_EQ(QRV_OK, apply(from, small_frags[1]));
    EXPECT_EQ(small_bytes, trees()["node"]);
}

/* Within one dump the total cannot change: such a fragment is dropped
 * rather than written past the buffer. */
TEST_F(Collector, OtherTotalForSameDumpIsDropped)
{
    stats_tree tree;
    build_tree(tree, "total", 200);
    std::string bytes              = binary(tree.root());
    std::vector<std::string> frags = fragments(bytes, 5);
    struct sockaddr_in from        = sender("10.0.0.1", 4000);

    EXPECT_EQ(QRV_OK, apply(from, frags[0]));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              apply(from, datagram(5, bytes.size() + 5000, bytes.size(), std::string(1000, 'x'))));
    EXPECT_EQ(QRV_OK, apply(from, frags[1]));
    EXPECT_EQ(QRV_OK, apply(from, frags[2]));
    EXPECT_EQ(bytes, trees()["total"]);
}

/* Bad datagrams are refused one by one, and the collector goes on. */
TEST_F(Collector, BadDatagramsAreDropped)
{
    struct sockaddr_in from = sender("10.0.0.1", 4000);
    std::string good        = datagram(1, 100, 0, std::string(100, 'a'));
    struct {
        const char *name;
        std::string dgram;
        qrv_error_t status;
    } cases[] = {
        {"shorter than a header", good.substr(0, 27), QRV_ERR_MESSAGE_TRUNCATED},
        {"longer than its fragment", good + "x", QRV_ERR_MESSAGE_TRUNCATED},
        {"shorter than its fragment", good.substr(0, good.size() - 1), QRV_ERR_MESSAGE_TRUNCATED},
        {"other magic", datagram(1, 100, 0, std::string(100, 'a'), "QRVSTAT2"),
         QRV_ERR_INVALID_PARAM},
        {"total 0", datagram(1, 0, 0, "abc"), QRV_ERR_OUT_OF_RANGE},
        {"empty fragment", datagram(1, 100, 0, ""), QRV_ERR_OUT_OF_RANGE},
        {"total beyond 16 MiB", datagram(1, (16u << 20) + 1, 0, "abc"), QRV_ERR_OUT_OF_RANGE},
        {"fragment past total", datagram(1, 100, 90, std::string(20, 'a')), QRV_ERR_OUT_OF_RANGE},
        {"offset that wraps 32 bits", datagram(1, 100, 0xfffffff0u, std::string(32, 'a')),
         QRV_ERR_OUT_OF_RANGE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.status, apply(from, c.dgram)) << c.name;
    }
    EXPECT_TRUE(trees().empty());

    stats_tree tree;
    build_tree(tree, "after", 10);
    EXPECT_EQ(QRV_OK, apply(from, fragments(binary(tree.root()), 2)[0]));
    EXPECT_EQ(binary(tree.root()), trees()["after"]);
}

/* Memory that cannot be had drops the datagram; what was complete stays. */
TEST_F(Collector, AllocationFailureDropsTheDatagram)
{
    if (!QRV_ENABLE_FAULT_INJECTION) {
        GTEST_SKIP() << "fault injection is not built into this configuration";
    }
    stats_tree first, second, third;
    build_tree(first, "node", 10, 1);
    build_tree(second, "node", 200, 2);
    build_tree(third, "node", 20, 3);
    /* every datagram and expected form is made before a failure is armed */
    std::string first_bytes = binary(first.root()), third_bytes = binary(third.root());
    std::string first_frag                = fragments(first_bytes, 1)[0];
    std::string third_frag                = fragments(third_bytes, 3)[0];
    std::vector<std::string> second_frags = fragments(binary(second.root()), 2);
    struct sockaddr_in from               = sender("10.0.0.1", 4000);

    qrv_memtrack_inject_failures(1); /* the sender's record */
    EXPECT_EQ(QRV_ERR_NO_MEMORY, apply(from, first_frag));
    EXPECT_EQ(QRV_OK, apply(from, first_frag));
    EXPECT_EQ(first_bytes, trees()["node"]);

    qrv_memtrack_inject_failures(1); /* the larger reassembly buffer */
    EXPECT_EQ(QRV_ERR_NO_MEMORY, apply(from, second_frags[0]));
    EXPECT_EQ(first_bytes, trees()["node"]);

    for (size_t i = 0; i < second_frags.size(); ++i) {
        if (i + 1 == second_frags.size()) {
            qrv_memtrack_inject_failures(1); /* the larger completed copy */
        }
        EXPECT_EQ(QRV_OK, apply(from, second_frags[i]));
    }
    EXPECT_EQ(first_bytes, trees()["node"]);

    EXPECT_EQ(QRV_OK, apply(from, third_frag));
    EXPECT_EQ(third_bytes, trees()["node"]);
}

/* One host, two ports: two senders. */
TEST_F(Collector, SendersAreAddressAndPort)
{
    stats_tree first, second;
    build_tree(first, "first", 10, 1);
    build_tree(second, "second", 10, 2);
    EXPECT_EQ(QRV_OK, apply(sender("10.0.0.1", 4000), fragments(binary(first.root()), 1)[0]));
    EXPECT_EQ(QRV_OK, apply(sender("10.0.0.1", 4001), fragments(binary(second.root()), 1)[0]));
    EXPECT_EQ((std::map<std::string, std::string>{{"first", binary(first.root())},
                                                  {"second", binary(second.root())}}),
              trees());
}

namespace {

/* Datagrams of every kind a network can bring. */
class datagram_fuzzer {
public:
    explicit datagram_fuzzer(uint64_t seed) : m_random(seed)
    {
        for (unsigned i = 0; i < 3; ++i) {
            stats_tree tree;
            build_tree(tree, "fuzz" + std::to_string(i), 50 + 100 * i, i + 1);
            m_trees.push_back(binary(tree.root()));
        }
    }

    std::string next()
    {
        ++m_clock;
        switch (m_random() % 5) {
        case 0: /* noise */
            return random_bytes(m_random() % 1500);
        case 1: /* a header with any fields and a consistent length */
            return datagram(timestamp(), random_total(), random_u32() % 4096,
                            random_bytes(1 + m_random() % QRV_STATS_FRAG_SIZE));
        case 2: /* a whole dump of random bytes: the reader gets garbage */
            return whole_random_dump();
        default: { /* fragments of real dumps, in any order, repeated, damaged */
            const std::string &tree        = m_trees[m_random() % m_trees.size()];
            std::vector<std::string> frags = fragments(tree, timestamp());
            std::string frag               = frags[m_random() % frags.size()];
            if (m_random() % 4 == 0) {
                frag[m_random() % frag.size()] = (char)m_random();
            }
            return frag;
        }
        }
    }

    struct sockaddr_in from()
    {
        static const char *ips[] = {"10.0.0.1", "10.0.0.2", "192.168.1.9", "127.0.0.1"};
        return sender(ips[m_random() % 4], (uint16_t)(5000 + m_random() % 2));
    }

private:
    uint32_t random_u32() { return (uint32_t)m_random(); }

    /* Dumps follow each other: mostly recent stamps, some older, now and
     * then any value at all. */
    uint64_t timestamp()
    {
        return (m_random() % 5000 == 0) ? m_random() : (m_clock / 64 + m_random() % 4);
    }

    uint32_t random_total()
    {
        unsigned kind = m_random() % 10;
        return (kind < 7)   ? (1 + m_random() % 8192)
               : (kind < 9) ? (1 + m_random() % (1u << 20))
                            : random_u32();
    }

    std::string random_bytes(size_t length)
    {
        std::string s(length, '\0');
        for (char &c : s) {
            c = (char)m_random();
        }
        return s;
    }

    std::string whole_random_dump()
    {
        std::string data = random_bytes(16 + m_random() % 200);
        if (m_random() % 2) {
            data.replace(0, 16,
                         std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12) +
                             std::string(1, (char)(m_random() % 4)) + std::string(3, '\0'));
        }
        return datagram(timestamp(), (uint32_t)data.size(), 0, data);
    }

    std::mt19937_64 m_random;
    std::vector<std::string> m_trees;
    uint64_t m_clock = 0;
};

unsigned long fuzz_count()
{
    const char *value = getenv("QRV_TEST_STATS_FUZZ_COUNT");
    return (value != nullptr) ? strtoul(value, nullptr, 0) : 20000;
}

} // namespace

/*
 * Seeded random datagrams from several senders (QRV_TEST_STATS_FUZZ_COUNT of
 * them, a short run by default): whatever arrives, the collector neither
 * faults nor stops, and the trees it hands out read back; afterwards a
 * sender's good dump still assembles.
 */
TEST_F(Collector, FuzzedDatagrams)
{
    unsigned long count = fuzz_count();
    datagram_fuzzer fuzzer(20240611);
    double start = now_sec();

    /* the run reaches assembly and the reader, not only the early checks */
    unsigned long accepted = 0, handed_out = 0;
    for (unsigned long i = 0; i < count; ++i) {
        struct sockaddr_in from = fuzzer.from();
        accepted += (apply(from, fuzzer.next()) == QRV_OK);
        if (i % 997 == 0) {
            handed_out += trees().size();
        }
    }
    EXPECT_GT(accepted, count / 10);
    EXPECT_GT(handed_out, 0u);

    stats_tree tree;
    build_tree(tree, "clean", 300);
    std::vector<std::string> frags = fragments(binary(tree.root()), 1);
    struct sockaddr_in clean       = sender("10.9.9.9", 9999);
    for (auto it = frags.rbegin(); it != frags.rend(); ++it) {
        EXPECT_EQ(QRV_OK, apply(clean, *it));
    }
    EXPECT_EQ(binary(tree.root()), trees()["clean"]);
    RecordProperty("datagrams", std::to_string(count));
    RecordProperty("accepted", std::to_string(accepted));
    RecordProperty("trees", std::to_string(handed_out));
    RecordProperty("seconds", std::to_string(now_sec() - start));
}

/*
 * Over real sockets: bursts of garbage, duplicates and reordered fragments
 * from several senders, then each sender's dump. The collector's receiver
 * must still be running and assemble them. Datagrams may be lost to full
 * socket buffers, so the good dumps go again until they are seen.
 */
TEST(StatsCollector, KeepsReceivingAfterGarbage)
{
    qrv_log_level_t saved     = qrv_global_opts.log_level;
    qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL;
    qrv_stats_server_h server;
    ASSERT_EQ(QRV_OK, qrv_stats_server_start(0, &server));
    int port              = qrv_stats_server_get_port(server);
    struct sockaddr_in to = sender("127.0.0.1", (uint16_t)port);

    constexpr int kSenders = 3;
    stats_tree trees[kSenders];
    qrv_stats_client_h clients[kSenders];
    int raw[kSenders];
    datagram_fuzzer fuzzer(7);
    for (int i = 0; i < kSenders; ++i) {
        build_tree(trees[i], "sender" + std::to_string(i), 150, i + 1);
        ASSERT_EQ(QRV_OK, qrv_stats_client_init("127.0.0.1", port, &clients[i]));
        raw[i] = socket(AF_INET, SOCK_DGRAM, 0);
        /* garbage from a socket of its own, and stray copies of real
         * fragments, reordered, from the sender's own port via a connected
         * client would look the same: both reach the collector */
        for (int n = 0; n < 200; ++n) {
            std::string dgram = fuzzer.next();
            sendto(raw[i], dgram.data(), dgram.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                   sizeof(to));
        }
        std::vector<std::string> frags = fragments(binary(trees[i].root()), 1000);
        for (int n = (int)frags.size() - 1; n >= 0; --n) {
            for (int copy = 0; copy < 2; ++copy) {
                sendto(raw[i], frags[n].data(), frags[n].size(), 0,
                       reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
            }
        }
    }

    std::set<std::string> seen;
    double deadline = now_sec() + 120;
    for (uint64_t timestamp = 1; (seen.size() < kSenders) && (now_sec() < deadline); ++timestamp) {
        for (int i = 0; i < kSenders; ++i) {
            EXPECT_EQ(QRV_OK, qrv_stats_client_send(clients[i], trees[i].root(), timestamp));
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        list_link_t *list = qrv_stats_server_get_stats(server);
        qrv_stats_node_t *root;
        list_for_each(root, list, list)
        {
            for (int i = 0; i < kSenders; ++i) {
                if (binary(root) == binary(trees[i].root())) {
                    seen.insert(root->name);
                }
            }
        }
    }
    EXPECT_EQ(kSenders, (int)seen.size());

    for (int i = 0; i < kSenders; ++i) {
        qrv_stats_client_cleanup(clients[i]);
        close(raw[i]);
    }
    qrv_stats_server_destroy(server);
    qrv_global_opts.log_level = saved;
}
