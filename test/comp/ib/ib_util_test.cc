/* Port addresses, MTU codes, port maps, the launcher rank and local CPUs. */
#include <sched.h>

#include "ib_test_util.h"
#include "qrv/comp/ib/ib.h"
#include "qrv/util/sys/config_parser.h"

using ibtest::LogCapture;
using ibtest::ScopedEnv;

// Each text is parsed on its own and the key is compared only when parsing succeeds; decimal and
// hexadecimal both parse, while a sign, trailing letters, an empty text or a value wider than 32
// bits is refused.
TEST(IbAddr, UdQkeySetting)
{
    struct {
        const char *text;
        qrv_error_t status;
        uint32_t qkey;
    } cases[] = {
        {"0x1234", QRV_OK, 0x1234},
        {"305419896", QRV_OK, 305419896},
        {"0x7fffffff", QRV_OK, 0x7fffffff},
        {"0x80000000", QRV_ERR_INVALID_PARAM, 0}, /* bit 31 would select the QP's own key */
        {"-1", QRV_ERR_INVALID_PARAM, 0},
        {"12abc", QRV_ERR_INVALID_PARAM, 0},
        {"", QRV_ERR_INVALID_PARAM, 0},
        {"0x1ffffffffff", QRV_ERR_INVALID_PARAM, 0},
    };

    for (const auto &c : cases) {
        uint32_t qkey = 0;
        EXPECT_EQ(c.status, qrv_ib_ud_qkey_parse(c.text, &qkey)) << c.text;
        if (c.status == QRV_OK) {
            EXPECT_EQ(c.qkey, qkey) << c.text;
        }
    }
    // The key in use keeps bit 31 clear, the same bit whose setting makes the parser refuse
    // 0x80000000.
    EXPECT_EQ(0u, qrv_ib_ud_qkey() & 0x80000000u);
}

TEST(IbAddr, TextOfLocalAndGlobalAddresses)
{
    qrv_ib_addr_t addr = {};
    char buf[64];

    addr.lid = 0x1234;
    // 0x1234 is 4660, so the LID is printed in decimal.
    EXPECT_STREQ("lid 4660", qrv_ib_addr_to_str(&addr, buf, sizeof(buf)));

    /* a global address: the MAC right behind the LID, no separator */
    addr.lid       = 0;
    addr.is_global = 1;
    for (int i = 0; i < 16; ++i) {
        addr.gid[i] = (uint8_t)(0xa0 + i);
    }
    // The GID bytes run 0xa0 to 0xaf, and the text shows only the last six, aa to af, as the MAC.
    EXPECT_STREQ("lid 0mac aa:ab:ac:ad:ae:af", qrv_ib_addr_to_str(&addr, buf, sizeof(buf)));

    /* a short buffer is cut and still terminated */
    memset(buf, 'x', sizeof(buf));
    // With 8 bytes, seven characters fit before the terminator, so "lid 0ma" is the first seven
    // characters of the full text; with 3 bytes it is "li".
    EXPECT_STREQ("lid 0ma", qrv_ib_addr_to_str(&addr, buf, 8));
    EXPECT_STREQ("li", qrv_ib_addr_to_str(&addr, buf, 3));
}

TEST(IbAddr, MtuCodes)
{
    static const struct {
        int code;
        unsigned size;
    } cases[] = {{1, 256}, {2, 512}, {3, 1024}, {4, 2048}, {5, 4096}, {0, 0}, {6, 0}, {-1, 0}};

    // A fresh capture per case, so each log check sees only its own code; codes 1 to 5 double from
    // 256, and any other code gives 0 and a log line naming it.
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.size, qrv_ib_mtu_to_size(c.code)) << c.code;
        EXPECT_EQ(c.size == 0, log.has("Invalid port MTU value: " + std::to_string(c.code)))
            << c.code;
    }
}

// Bit n-1 of the map stands for port n: port 2 alone gives 0x2, and both ports give 0x3.
TEST(IbPorts, PortMapFromSpec)
{
    static const struct {
        unsigned phys_ports;
        unsigned spec_port;
        unsigned map;
        const char *warning;
    } cases[] = {
        {1, QRV_IB_CFG_PORT_ANY, 0x1, nullptr},
        {2, QRV_IB_CFG_PORT_AUTO, 0x3, nullptr},
        {2, 2, 0x2, nullptr},
        {1, 2, 0x0, "user-defined port does not exist"},
        {2, 0, 0x0, "user-defined port does not exist"},
        /* ports past the second have no room for their attributes */
        {3, QRV_IB_CFG_PORT_ANY, 0x3, "has 3 ports: only ports 1 and 2 are used"},
        {3, 3, 0x0, "has 3 ports: only ports 1 and 2 are used"},
        {3, 1, 0x1, "has 3 ports"},
        {30, QRV_IB_CFG_PORT_AUTO, 0x3, "has 30 ports"},
    };

    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.map, qrv_ib_port_map_from_spec("dev0", c.phys_ports, c.spec_port))
            << c.phys_ports << " ports, spec port " << c.spec_port;
        // The warning is checked only where a case names one; the other cases do not check that
        // nothing was logged.
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(c.warning)) << log.text();
        }
    }
}

TEST(IbPorts, SpecMatch)
{
    char name[]              = "softdev_1";
    qrv_ib_port_spec_t any   = {QRV_IB_CFG_DEVICE_NAME_ANY, QRV_IB_CFG_PORT_ANY};
    qrv_ib_port_spec_t autod = {QRV_IB_CFG_DEVICE_NAME_AUTO, 1};
    qrv_ib_port_spec_t named = {name, 1};

    EXPECT_TRUE(qrv_ib_port_spec_match(&any, "x"));
    EXPECT_TRUE(qrv_ib_port_spec_match(&autod, "x"));
    EXPECT_TRUE(qrv_ib_port_spec_match(&named, "softdev_1"));
    // A named spec must match the whole name: "softdev_10" fails although it begins with
    // "softdev_1".
    EXPECT_FALSE(qrv_ib_port_spec_match(&named, "softdev_10"));
}

TEST(IbMap, LauncherLocalRank)
{
    static const struct {
        const char *value;
        unsigned rank;
    } cases[] = {
        {nullptr, 0}, {"1", 1},  {"17", 17}, {"", 0},
        {"abc", 0},   {"2x", 0}, {"-3", 0},  {"99999999999999999999", 0},
    };

    // Each case gets its own ScopedEnv, so its setting is undone before the next case; every text
    // that is not a plain decimal that fits gives rank 0.
    for (const auto &c : cases) {
        ScopedEnv env;
        if (c.value == nullptr) {
            env.unset("OMPI_COMM_WORLD_LOCAL_RANK");
            EXPECT_EQ(c.rank, qrv_ib_launcher_local_rank()) << "unset";
        } else {
            env.set("OMPI_COMM_WORLD_LOCAL_RANK", c.value);
            EXPECT_EQ(c.rank, qrv_ib_launcher_local_rank()) << c.value;
        }
    }
}

TEST(IbMap, RoundRobinFollowsTheLocalRank)
{
    ScopedEnv env({{"OMPI_COMM_WORLD_LOCAL_RANK", "3"}});

    // With local rank 3 and a count of 2, the round-robin metric gives 0 and 1 the values that the
    // first metric gives 1 and 0.
    EXPECT_EQ(1u, ib_map_metric_rr(0, 2, nullptr, 1));
    EXPECT_EQ(0u, ib_map_metric_rr(1, 2, nullptr, 1));
    EXPECT_EQ(0u, ib_map_metric_first(0, 2, nullptr, 1));
    EXPECT_EQ(1u, ib_map_metric_first(1, 2, nullptr, 1));
}

TEST(IbMapDeathTest, UnknownMapModeIsFatal)
{
    // The expected message is the assertion map_mode < QRV_IB_MAP_LAST, so mode 4 lies outside the
    // known modes.
    EXPECT_DEATH(qrv_ib_map_get_metric(4), "map_mode < QRV_IB_MAP_LAST");
}

TEST(IbDev, LocalCpusText)
{
    static const struct {
        const char *text;
        std::vector<unsigned> cpus;
    } cases[] = {
        {"ff\n", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"00000001,00000000\n", {32}},
        {"80000000,00000001", {0, 63}},
        {"0,0,0,1", {0}},
        {"", {}},
        /* a group that is no 32-bit hexadecimal word counts as empty */
        {"zz,00000002", {1}},
        {"123456789,00000004", {2}},
    };

    for (const auto &c : cases) {
        cpu_set_t mask;
        std::vector<unsigned> got;

        qrv_ib_parse_local_cpus(c.text, &mask);
        // Only CPUs below QRV_IB_MAX_CPUS are scanned.
        for (unsigned cpu = 0; cpu < QRV_IB_MAX_CPUS; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                got.push_back(cpu);
            }
        }
        EXPECT_EQ(c.cpus, got) << c.text;
    }
}

TEST(IbDev, LocalCpusBeyondTheLimitAreIgnored)
{
    std::string text = "ffffffff"; /* a 33rd group: CPUs 1024-1055 */
    cpu_set_t mask;

    for (int i = 0; i < 32; ++i) {
        text += (i == 31) ? ",00000001" : ",00000000";
    }
    qrv_ib_parse_local_cpus(text.c_str(), &mask);
    // A count of 1 shows that none of the 33rd group's CPUs entered the set; only CPU 0 from the
    // last group did.
    EXPECT_EQ(1, CPU_COUNT(&mask));
    EXPECT_TRUE(CPU_ISSET(0, &mask));
}

namespace {

// The callback fills these, and each check reads the most recent logged send.
std::string logged_data;
std::string logged_text;

void record_tx(void *channel, const void *data, size_t length, const char *text)
{
    logged_data.assign((const char *)data, length);
    logged_text = text;
}

} // namespace

TEST(IbDev, SendLogCopiesAtMostItsBuffer)
{
    std::string a(200, 'a'), b(200, 'b'), c(50, 'c');
    struct ibv_sge sges[3] = {{(uintptr_t)a.data(), (uint32_t)a.size(), 0},
                              {(uintptr_t)b.data(), (uint32_t)b.size(), 0},
                              {(uintptr_t)c.data(), (uint32_t)c.size(), 0}};
    struct ibv_send_wr wr  = {};

    wr.sg_list    = sges;
    wr.num_sge    = 3;
    wr.send_flags = IBV_SEND_SIGNALED | IBV_SEND_INLINE;
    __qrv_ib_log_tx_wr(__FILE__, __LINE__, __func__, QRV_LOG_LEVEL_TRACE_DATA, record_tx, nullptr,
                       &wr);
    // The entries hold 450 bytes, and the logged data is a prefix of a+b of at most
    // QRV_IB_LOG_DATA_SIZE bytes, so copying crosses from one entry into the next.
    EXPECT_EQ((a + b).substr(0, QRV_IB_LOG_DATA_SIZE), logged_data);
    // The entry count is followed by three flag letters, signaled 's', solicited 'l' and inline
    // 'i', with '-' for each flag that is clear.
    EXPECT_EQ("3 sg s-i", logged_text);

    wr.num_sge    = 1;
    wr.send_flags = IBV_SEND_SOLICITED;
    __qrv_ib_log_tx_wr(__FILE__, __LINE__, __func__, QRV_LOG_LEVEL_TRACE_DATA, record_tx, nullptr,
                       &wr);
    // With one entry only a's 200 bytes are copied, all of which fit the buffer.
    EXPECT_EQ(a, logged_data);
    EXPECT_EQ("1 sg -l-", logged_text);
}
