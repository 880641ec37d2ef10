/*
 * Checks the configuration parser in two layers. Value types are driven directly through their
 * read, write, clone, release and help callbacks, mostly from one table of texts and the results
 * each must give. Then a nest of field tables, a common table under an "IB_" table under "UD_" and
 * "RC_", is filled from defaults, "NAME=value" default overrides, environment variables and
 * explicit set calls, and is read back through get, clone and print. The fixture releases each
 * record it fills; ScopedEnv restores the environment and LogCapture collects the error messages
 * checked.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/config_parser.h"

using qrv_test::LogCapture;
using qrv_test::ScopedEnv;

namespace {

/* Value types: one table of (type, text, parses, printed text). */

struct type_case {
    // The printed name of the type, used only in the trace of failing rows.
    const char *type_name;
    // The parser under test; its arg is passed back to each of its callbacks.
    qrv_config_parser_t parser;
    const char *text;
    // Whether read must return 1. A failing row checks nothing else.
    bool parses;
    const char *printed; /* null: same as text */
};

// A null-terminated name list for the enum and bitmap types. A bitmap sets bit i for name i, so
// "self,ud" is bits 0 and 4, 0x11.
const char *test_names[] = {"self", "shm", "rc", "dc", "ud", "oob", nullptr};

// An int reads "0x10" as 16 and "010" as octal 8 while "08" fails, but a uint reads "010" as
// decimal 10 and refuses "0x1000". "-1" wraps to the maximum for uint and ulong and means "inf"
// for memory units. Times print in microseconds, so "1.5m" is 90 s, printed "90000000.00us".
// Signal names print without SIG, a signal without a name prints its number, and a lowercase "sig"
// prefix fails. Bitmap names ignore case, duplicates merge, and they print in list order.
const type_case type_cases[] = {
    {"string", QRV_CONFIG_TYPE_STRING, "", true, nullptr},
    {"string", QRV_CONFIG_TYPE_STRING, "%h:%p", true, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "-32", true, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "0x10", true, "16"},
    {"int", QRV_CONFIG_TYPE_INT, "010", true, "8"},
    /* a number is the whole text (blanks aside), never read in part */
    {"int", QRV_CONFIG_TYPE_INT, "12abc", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "08", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, " 12 ", true, "12"},
    {"uint", QRV_CONFIG_TYPE_UINT, "0x1000", false, nullptr},
    {"uint", QRV_CONFIG_TYPE_UINT, "1000 ", true, "1000"},
    {"uint", QRV_CONFIG_TYPE_UINT, "1000k", false, nullptr},
    {"ulong", QRV_CONFIG_TYPE_ULONG, "5.5", false, nullptr},
    {"double", QRV_CONFIG_TYPE_DOUBLE, "0.5x", false, nullptr},
    {"double", QRV_CONFIG_TYPE_DOUBLE, "1e3", true, "1000.000"},
    {"bitmask", QRV_CONFIG_TYPE_BITMASK, "8bits", false, nullptr},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_path_bits), "1,2x", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "abc", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "4294967296", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "-2147483648", true, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "-2147483649", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "2147483648", false, nullptr},
    {"int", QRV_CONFIG_TYPE_INT, "-0x10", true, "-16"},
    {"uint", QRV_CONFIG_TYPE_UINT, "4096", true, nullptr},
    {"uint", QRV_CONFIG_TYPE_UINT, "-1", true, "4294967295"},
    {"uint", QRV_CONFIG_TYPE_UINT, "4294967296", false, nullptr},
    {"uint", QRV_CONFIG_TYPE_UINT, "-2147483649", false, nullptr},
    {"uint", QRV_CONFIG_TYPE_UINT, "010", true, "10"},
    {"uint", QRV_CONFIG_TYPE_UINT, "", false, nullptr},
    {"ulong", QRV_CONFIG_TYPE_ULONG, "18446744073709551615", true, nullptr},
    {"ulong", QRV_CONFIG_TYPE_ULONG, "18446744073709551616", false, nullptr},
    {"ulong", QRV_CONFIG_TYPE_ULONG, "-1", true, "18446744073709551615"},
    {"ulong", QRV_CONFIG_TYPE_ULONG, "-9223372036854775809", false, nullptr},
    {"double", QRV_CONFIG_TYPE_DOUBLE, "0.5", true, "0.500"},
    {"double", QRV_CONFIG_TYPE_DOUBLE, "nan", false, nullptr},
    {"double", QRV_CONFIG_TYPE_DOUBLE, "x", false, nullptr},
    {"bool", QRV_CONFIG_TYPE_BOOL, "Yes", true, "y"},
    {"bool", QRV_CONFIG_TYPE_BOOL, "1", true, "y"},
    {"bool", QRV_CONFIG_TYPE_BOOL, "NO", true, "n"},
    {"bool", QRV_CONFIG_TYPE_BOOL, "2", false, nullptr},
    {"bool", QRV_CONFIG_TYPE_BOOL, "try", false, nullptr},
    {"ternary", QRV_CONFIG_TYPE_TERNARY, "MAYBE", true, "try"},
    {"ternary", QRV_CONFIG_TYPE_TERNARY, "y", true, nullptr},
    {"ternary", QRV_CONFIG_TYPE_TERNARY, "perhaps", false, nullptr},
    {"enum", QRV_CONFIG_TYPE_ENUM(qrv_log_level_names), "warn", true, "WARN"},
    {"enum", QRV_CONFIG_TYPE_ENUM(qrv_log_level_names), "Poll", true, "POLL"},
    {"enum", QRV_CONFIG_TYPE_ENUM(qrv_log_level_names), "loud", false, nullptr},
    {"bitmap", QRV_CONFIG_TYPE_BITMAP(test_names), "ud,self,shm", true, "self,shm,ud"},
    {"bitmap", QRV_CONFIG_TYPE_BITMAP(test_names), "ud,UD", true, "ud"},
    {"bitmap", QRV_CONFIG_TYPE_BITMAP(test_names), "", true, ""},
    {"bitmap", QRV_CONFIG_TYPE_BITMAP(test_names), "ud,tcp", false, nullptr},
    {"bitmask", QRV_CONFIG_TYPE_BITMASK, "0", true, nullptr},
    {"bitmask", QRV_CONFIG_TYPE_BITMASK, "8", true, nullptr},
    {"bitmask", QRV_CONFIG_TYPE_BITMASK, "32", true, nullptr},
    {"bitmask", QRV_CONFIG_TYPE_BITMASK, "33", false, nullptr},
    {"bitmask", QRV_CONFIG_TYPE_BITMASK, "4294967295", false, nullptr},
    {"time", QRV_CONFIG_TYPE_TIME, "1.5m", true, "90000000.00us"},
    {"time", QRV_CONFIG_TYPE_TIME, "50ms", true, "50000.00us"},
    {"time", QRV_CONFIG_TYPE_TIME, "2", true, "2000000.00us"},
    {"time", QRV_CONFIG_TYPE_TIME, "3s", true, "3000000.00us"},
    {"time", QRV_CONFIG_TYPE_TIME, "1024us", true, "1024.00us"},
    {"time", QRV_CONFIG_TYPE_TIME, "1500ns", true, "1.50us"},
    {"time", QRV_CONFIG_TYPE_TIME, "10M", false, nullptr},
    {"time", QRV_CONFIG_TYPE_TIME, "10msec", false, nullptr},
    {"time", QRV_CONFIG_TYPE_TIME, "ms", false, nullptr},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "SIGUSR1", true, "USR1"},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "USR1", true, "USR1"},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "usr1", true, "USR1"},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "10", true, "USR1"},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "1", true, "HUP"},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "SIGNAL0", true, nullptr},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "40", true, "40"},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "sigusr1", false, nullptr},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "SIGFOO", false, nullptr},
    {"signo", QRV_CONFIG_TYPE_SIGNAL, "999", false, nullptr},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "10M", true, "10485760"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "256k", true, "262144"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "64MB", true, "67108864"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "2gb", true, "2147483648"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "12b", true, "12"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "-1", true, "inf"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "INF", true, "inf"},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "-2", false, nullptr},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "10tb", false, nullptr},
    {"memunits", QRV_CONFIG_TYPE_MEMUNITS, "99999999999999gb", false, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "dev0:1", true, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "?:?", true, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "*:*", true, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "dev0", false, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "dev0:x", false, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "dev0:", false, nullptr},
    {"port_spec", QRV_CONFIG_TYPE_PORT_SPEC, "dev0:99999999", false, nullptr},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_signo), "SIGILL,SIGSEGV,7", true, "ILL,SEGV,BUS"},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_signo), "", true, nullptr},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_signo), "SIGILL,SIGFOO", false, nullptr},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_port_spec), "a:1,?:?,*:2", true, nullptr},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_port_spec), "a:1,b", false, nullptr},
    {"array", QRV_CONFIG_TYPE_ARRAY(qrv_array_path_bits), "0,1,2", true, nullptr},
};

// For each row, read into a zeroed buffer large and aligned enough for every type; write must then
// give back the expected text, where a null printed text means the input itself.
TEST(config_types, read_write_table)
{
    for (const type_case &c : type_cases) {
        SCOPED_TRACE(std::string(c.type_name) + " '" + c.text + "'");
        alignas(16) char value[32] = {};
        char printed[128];

        int ret = c.parser.read(c.text, value, c.parser.arg);
        ASSERT_EQ(c.parses, ret == 1);
        if (!c.parses) {
            continue;
        }
        ASSERT_EQ(1, c.parser.write(printed, sizeof(printed), value, c.parser.arg));
        EXPECT_STREQ(c.printed ? c.printed : c.text, printed);

        /* a clone prints the same and survives the original's release */
        alignas(16) char copy[32] = {};
        // Releasing the original before writing the clone shows that the clone does not depend on
        // memory that release frees.
        ASSERT_EQ(QRV_OK, c.parser.clone(value, copy, c.parser.arg));
        c.parser.release(value, c.parser.arg);
        ASSERT_EQ(1, c.parser.write(printed, sizeof(printed), copy, c.parser.arg));
        EXPECT_STREQ(c.printed ? c.printed : c.text, printed);
        c.parser.release(copy, c.parser.arg);
    }
}

TEST(config_types, parsed_values)
{
    const qrv_config_parser_t time_type = QRV_CONFIG_TYPE_TIME, mask = QRV_CONFIG_TYPE_BITMASK,
                              mem = QRV_CONFIG_TYPE_MEMUNITS, sig = QRV_CONFIG_TYPE_SIGNAL,
                              port = QRV_CONFIG_TYPE_PORT_SPEC;
    double seconds                 = 0;
    unsigned bits                  = 0;
    size_t bytes                   = 0;
    int signo                      = 0;
    qrv_ib_port_spec_t spec;

    // Times are read as seconds in a double: "1.5m" is 1.5 × 60 = 90.
    ASSERT_EQ(1, time_type.read("1.5m", &seconds, time_type.arg));
    EXPECT_DOUBLE_EQ(90.0, seconds);
    ASSERT_EQ(1, time_type.read("0", &seconds, time_type.arg));
    EXPECT_EQ(0.0, seconds);
    /* durations are never negative (nor not-a-number) */
    for (const char *text : {"-1", "-50ms", "-1e-9", "-inf", "nan", "10M"}) {
        // Each refused text must leave the destination as it was, here the marker 7.0.
        seconds = 7.0;
        EXPECT_EQ(0, time_type.read(text, &seconds, time_type.arg)) << text;
        EXPECT_EQ(7.0, seconds) << text;
    }
    // A bitmask of n gives the low n bits set: 8 is 0xff, and 32 sets all 32 bits.
    ASSERT_EQ(1, mask.read("8", &bits, mask.arg));
    EXPECT_EQ(0xffu, bits);
    ASSERT_EQ(1, mask.read("32", &bits, mask.arg));
    EXPECT_EQ(0xffffffffu, bits);
    // -1 as memory units reads as SIZE_MAX, the value printed as "inf".
    ASSERT_EQ(1, mem.read("-1", &bytes, mem.arg));
    EXPECT_EQ(SIZE_MAX, bytes);
    ASSERT_EQ(1, sig.read("SIGUSR1", &signo, sig.arg));
    EXPECT_EQ(SIGUSR1, signo);
    // "?" picks the automatic device name and "*" any port. The release after it pairs with the
    // read, as for the other types.
    ASSERT_EQ(1, port.read("?:*", &spec, port.arg));
    EXPECT_EQ(QRV_IB_CFG_DEVICE_NAME_AUTO, spec.device_name);
    EXPECT_EQ(QRV_IB_CFG_PORT_ANY, spec.port_num);
    port.release(&spec, port.arg);
}

TEST(config_types, array_keeps_first_128_elements)
{
    const qrv_config_parser_t array = QRV_CONFIG_TYPE_ARRAY(qrv_array_path_bits);
    qrv_config_array_field_t field  = {};
    std::string text;

    // Builds "0,1,...,129", 130 numbers. Read keeps only the first 128, so the last kept is 127,
    // and release clears the data pointer.
    for (int i = 0; i < 130; ++i) {
        text.append(i ? "," : "").append(std::to_string(i));
    }
    ASSERT_EQ(1, array.read(text.c_str(), &field, array.arg));
    ASSERT_EQ(128u, field.count);
    EXPECT_EQ(127u, static_cast<unsigned *>(field.data)[127]);
    array.release(&field, array.arg);
    EXPECT_EQ(nullptr, field.data);
}

TEST(config_types, write_refuses_to_cut)
{
    const qrv_config_parser_t str = QRV_CONFIG_TYPE_STRING;
    const char *value             = "0123456789";
    char buf[8];

    // A 10-character string needs 11 bytes with its terminator, so in an 8-byte buffer write
    // returns 0 rather than a cut text. Seven characters fill the buffer exactly and succeed.
    EXPECT_EQ(0, str.write(buf, sizeof(buf), &value, str.arg));
    EXPECT_EQ(1, str.write(buf, sizeof(buf), &(value = "0123456"), str.arg));
}

TEST(config_types, help_texts)
{
    const qrv_config_parser_t modes = QRV_CONFIG_TYPE_ENUM(test_names);
    const qrv_config_parser_t set   = QRV_CONFIG_TYPE_BITMAP(test_names);
    const qrv_config_parser_t list  = QRV_CONFIG_TYPE_ARRAY(qrv_array_signo);
    char buf[256];

    // An enum's help lists its names in brackets joined by "|". The bitmap and array forms put
    // "comma-separated list of: " before the element's help.
    modes.help(buf, sizeof(buf), modes.arg);
    EXPECT_STREQ("[self|shm|rc|dc|ud|oob]", buf);
    set.help(buf, sizeof(buf), set.arg);
    EXPECT_STREQ("comma-separated list of: [self|shm|rc|dc|ud|oob]", buf);
    list.help(buf, sizeof(buf), list.arg);
    EXPECT_STREQ("comma-separated list of: system signal (number or SIGxxx)", buf);
    // A 6-byte buffer holds five characters and the terminator.
    modes.help(buf, 6, modes.arg); /* cut, still terminated */
    EXPECT_STREQ("[self", buf);
}

/*
 * A small nest of tables shaped like the transport options: a common table
 * nested without prefix in an "IB_" table, nested in two transports.
 */
struct t_common {
    size_t mss;
    unsigned thresh;
};

struct t_ib {
    // Reached through the empty-named row of t_ib_table, so its names appear under IB_ with no
    // further prefix.
    t_common tl;
    unsigned rx_queue_len;
    size_t max_inline;
};

struct t_ud {
    t_ib ib;
    double timeout;
};

struct t_rc {
    t_ib ib;
};

struct t_rec {
    int level;
    char *name;
    // Filled by the array type with a count and an element buffer that release clears.
    qrv_config_array_field_t sigs;
    // A bitmap over the indexes of test_names.
    unsigned tls;
    t_ud ud;
    t_rc rc;
};

// The innermost table. Each row gives name, default text, doc, offset and type, and the all-null
// row ends it.
const qrv_config_field_t t_common_table[] = {
    {"MSS", "8192", "Segment size.", offsetof(t_common, mss), QRV_CONFIG_TYPE_MEMUNITS},
    {"THRESH", "16", "A threshold.", offsetof(t_common, thresh), QRV_CONFIG_TYPE_UINT},
    {nullptr, nullptr, nullptr, 0, {}},
};

// The empty-named table row merges the common names into this table. MAX_INLINE_RECV has no
// default and shares RX_MAX_INLINE's offset, making it an alias that prints only with hidden rows.
const qrv_config_field_t t_ib_table[] = {
    {"", "", "Common.", offsetof(t_ib, tl), QRV_CONFIG_TYPE_TABLE(t_common_table)},
    {"RX_QUEUE_LEN", "4096", "Receive queue.", offsetof(t_ib, rx_queue_len), QRV_CONFIG_TYPE_UINT},
    {"RX_MAX_INLINE", "0", "Inline.", offsetof(t_ib, max_inline), QRV_CONFIG_TYPE_MEMUNITS},
    {"MAX_INLINE_RECV", nullptr, "", offsetof(t_ib, max_inline), QRV_CONFIG_TYPE_MEMUNITS},
    {nullptr, nullptr, nullptr, 0, {}},
};

// The IB_ row's default is a ";"-separated list of overrides applied to the sub-table. The
// malformed "TX=" pair here makes default setting fail for t_bad_default_table. TIMEOUT's default
// of 10m is 600 s, and MTU aliases the nested MSS.
const qrv_config_field_t t_ud_table[] = {
    {"IB_", "MSS=65536;TX=", "IB.", offsetof(t_ud, ib), QRV_CONFIG_TYPE_TABLE(t_ib_table)},
    {"TIMEOUT", "10m", "Line one.\nLine two.\n", offsetof(t_ud, timeout), QRV_CONFIG_TYPE_TIME},
    {"MTU", nullptr, "", offsetof(t_ud, ib.tl.mss), QRV_CONFIG_TYPE_MEMUNITS},
    {nullptr, nullptr, nullptr, 0, {}},
};

/* The same with well-formed default pairs (above, "TX=" has no value). */
const qrv_config_field_t t_ud_table_ok[] = {
    {"IB_", "MSS=65536", "IB.", offsetof(t_ud, ib), QRV_CONFIG_TYPE_TABLE(t_ib_table)},
    {"TIMEOUT", "10m", "Line one.\nLine two.\n", offsetof(t_ud, timeout), QRV_CONFIG_TYPE_TIME},
    {"MTU", nullptr, "", offsetof(t_ud, ib.tl.mss), QRV_CONFIG_TYPE_MEMUNITS},
    {nullptr, nullptr, nullptr, 0, {}},
};

// By default RC overrides two values of its IB sub-table: RX_QUEUE_LEN to 16000 and, two levels
// down, MSS to 4224.
const qrv_config_field_t t_rc_table[] = {
    {"IB_", "RX_QUEUE_LEN=16000;MSS=4224", "IB.", offsetof(t_rc, ib),
     QRV_CONFIG_TYPE_TABLE(t_ib_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};

// The top table of the record: four plain values and two transports, with UD_ using the
// well-formed UD table.
const qrv_config_field_t t_rec_table[] = {
    {"LEVEL", "warn", "Level.", offsetof(t_rec, level), QRV_CONFIG_TYPE_ENUM(qrv_log_level_names)},
    {"NAME", "%h:%p", "Name.", offsetof(t_rec, name), QRV_CONFIG_TYPE_STRING},
    {"SIGNALS", "SIGILL,SIGSEGV", "Signals.", offsetof(t_rec, sigs),
     QRV_CONFIG_TYPE_ARRAY(qrv_array_signo)},
    {"TLS", "self,ud", "Transports.", offsetof(t_rec, tls), QRV_CONFIG_TYPE_BITMAP(test_names)},
    {"UD_", "", "UD.", offsetof(t_rec, ud), QRV_CONFIG_TYPE_TABLE(t_ud_table_ok)},
    {"RC_", "", "RC.", offsetof(t_rec, rc), QRV_CONFIG_TYPE_TABLE(t_rc_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};

const qrv_config_field_t t_bad_default_table[] = {
    {"UD_", "", "UD.", offsetof(t_rec, ud), QRV_CONFIG_TYPE_TABLE(t_ud_table)},
    {nullptr, nullptr, nullptr, 0, {}},
};

/* The argument of a table type is the sub-table: its help must not print it as text. */
TEST(config_types, table_help_is_fixed_text)
{
    const qrv_config_parser_t table = QRV_CONFIG_TYPE_TABLE(t_common_table);
    char buf[256];

    table.help(buf, sizeof(buf), table.arg);
    EXPECT_STREQ("Table", buf);
}

class config_parser : public ::testing::Test {
protected:
    // release_opts frees what the values hold, such as the NAME string and the SIGNALS data,
    // before the record itself is freed.
    void TearDown() override
    {
        for (t_rec *opts : m_records) {
            qrv_config_parser_release_opts(opts, t_rec_table);
            free(opts);
        }
    }

    t_rec *read(const char *user_prefix = nullptr)
    {
        // Zeroed, so release in TearDown sees null pointers for anything fill_opts did not set.
        t_rec *opts = static_cast<t_rec *>(calloc(1, sizeof(t_rec)));
        // fill_opts applies the defaults and then the environment. A user prefix adds variable
        // names after QRV_, such as QRV_APP_LEVEL.
        EXPECT_EQ(QRV_OK, qrv_config_parser_fill_opts(opts, t_rec_table, user_prefix));
        m_records.push_back(opts);
        return opts;
    }

    // Renders print_opts into a memory stream so whole outputs can be compared.
    static std::string print(const void *opts, const qrv_config_field_t *fields, unsigned flags)
    {
        char *buf   = nullptr;
        size_t size = 0;
        FILE *f     = open_memstream(&buf, &size);
        qrv_config_parser_print_opts(f, "Test options", opts, fields, flags);
        fclose(f);
        std::string text(buf, size);
        free(buf);
        return text;
    }

    // Variables set through m_env are undone when the fixture ends.
    ScopedEnv m_env;
    std::vector<t_rec *> m_records;
};

TEST_F(config_parser, defaults_with_table_overrides)
{
    t_rec *opts = read();

    EXPECT_EQ(QRV_LOG_LEVEL_WARN, opts->level);
    EXPECT_STREQ("%h:%p", opts->name);
    ASSERT_EQ(2u, opts->sigs.count);
    EXPECT_EQ(SIGSEGV, static_cast<int *>(opts->sigs.data)[1]);
    // The TLS default "self,ud" is bits 0 and 4, 0x11.
    EXPECT_EQ(0x11u, opts->tls);
    EXPECT_EQ(65536u, opts->ud.ib.tl.mss); /* overridden through two levels */
    EXPECT_EQ(4096u, opts->ud.ib.rx_queue_len);
    // 10m is 600 s.
    EXPECT_EQ(600.0, opts->ud.timeout);
    // RC's own overrides replace the common 8192, while THRESH keeps the common default of 16.
    EXPECT_EQ(4224u, opts->rc.ib.tl.mss);
    EXPECT_EQ(16000u, opts->rc.ib.rx_queue_len);
    EXPECT_EQ(16u, opts->rc.ib.tl.thresh);
}

TEST_F(config_parser, bad_table_default_fails)
{
    t_rec opts = {};
    // The malformed "TX=" in the UD table's IB_ default fails the whole call. Release still runs
    // on the partly filled record.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_set_default_values(&opts, t_bad_default_table));
    qrv_config_parser_release_opts(&opts, t_bad_default_table);
}

/* Each option answers to one variable per enclosing table; the outermost wins. */
TEST_F(config_parser, environment_prefix_precedence)
{
    // Each case sets some variables and gives the receive-queue length and segment size expected
    // for both transports.
    struct env_case {
        std::vector<std::pair<const char *, const char *>> vars;
        unsigned ud_rx, rc_rx;
        size_t ud_mss, rc_mss;
    } cases[] = {
        {{{"QRV_IB_RX_QUEUE_LEN", "1000"}, {"QRV_UD_RX_QUEUE_LEN", "2000"}},
         2000,
         1000,
         65536,
         4224},
        {{{"QRV_MSS", "100"}}, 4096, 16000, 100, 100},
        {{{"QRV_MSS", "100"}, {"QRV_IB_MSS", "200"}}, 4096, 16000, 200, 200},
        {{{"QRV_IB_MSS", "200"}, {"QRV_RC_MSS", "300"}}, 4096, 16000, 200, 300},
        {{{"QRV_UD_MTU", "1k"}}, 4096, 16000, 1024, 4224},
        {{{"QRV_UD_MTU", "1k"}, {"QRV_UD_MSS", "2k"}}, 4096, 16000, 1024, 4224},
        {{{"QRV_RX_QUEUE_LEN", "7"}}, 4096, 16000, 65536, 4224}, /* IB rows need IB_ */
    };

    // QRV_IB_ reaches both transports, but UD_ overrides it for UD, so UD gets 2000 and RC 1000. A
    // bare QRV_MSS reaches both because MSS lives in the common table. QRV_IB_MSS beats QRV_MSS,
    // and QRV_RC_MSS beats QRV_IB_MSS for RC alone. With QRV_UD_MTU and QRV_UD_MSS both set, the
    // alias's 1k is what stays. RX_QUEUE_LEN sits in the IB table, so the bare name matches
    // nothing.
    for (const env_case &c : cases) {
        // A fresh ScopedEnv per case removes that case's variables before the next one.
        ScopedEnv env;
        std::string trace;
        for (auto &v : c.vars) {
            env.set(v.first, v.second);
            trace += std::string(v.first) + "=" + v.second + " ";
        }
        SCOPED_TRACE(trace);
        // Each read adds a record that TearDown releases.
        t_rec *opts = read();
        EXPECT_EQ(c.ud_rx, opts->ud.ib.rx_queue_len);
        EXPECT_EQ(c.rc_rx, opts->rc.ib.rx_queue_len);
        EXPECT_EQ(c.ud_mss, opts->ud.ib.tl.mss);
        EXPECT_EQ(c.rc_mss, opts->rc.ib.tl.mss);
    }
}

TEST_F(config_parser, user_prefix_pass_overrides)
{
    // QRV_LEVEL applies without a user prefix. With "APP", the QRV_APP_ variable wins over
    // QRV_LEVEL, and prefixed names reach nested options too.
    m_env.set("QRV_LEVEL", "info");
    m_env.set("QRV_APP_LEVEL", "debug");
    m_env.set("QRV_APP_UD_RX_QUEUE_LEN", "77");

    EXPECT_EQ(QRV_LOG_LEVEL_INFO, read()->level);
    t_rec *opts = read("APP");
    EXPECT_EQ(QRV_LOG_LEVEL_DEBUG, opts->level);
    EXPECT_EQ(77u, opts->ud.ib.rx_queue_len);
}

TEST_F(config_parser, environment_errors)
{
    /* A value that is only partly a number is refused with its text, not read
     * in part (0x1000 as a decimal number would be 0). */
    static const struct {
        const char *var, *value, *line;
    } cases[] = {
        {"QRV_UD_TIMEOUT", "10M", "Invalid value for TIMEOUT: '10M'"},
        {"QRV_UD_RX_QUEUE_LEN", "0x1000", "Invalid value for RX_QUEUE_LEN: '0x1000'"},
        {"QRV_UD_RX_QUEUE_LEN", "4096 bytes", "Invalid value for RX_QUEUE_LEN: '4096 bytes'"},
    };
    // read_opts allocates and fills a record of the given size; on failure it must leave opts
    // null.
    void *opts = nullptr;

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        // The environment and the log capture are scoped to one case, so each message check sees
        // only its own case.
        ScopedEnv env({{c.var, c.value}});
        LogCapture log;
        EXPECT_EQ(QRV_ERR_INVALID_PARAM,
                  qrv_config_parser_read_opts(t_rec_table, sizeof(t_rec), nullptr, &opts));
        EXPECT_EQ(nullptr, opts);
        EXPECT_TRUE(log.has(c.line)) << log.text();
    }

    /* a name that does not fit the name buffer is refused, not cut */
    std::string prefix(300, 'X');
    // 300 characters of prefix do not fit the buffer that variable names are built in.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_read_opts(t_rec_table, sizeof(t_rec), prefix.c_str(), &opts));
    EXPECT_EQ(nullptr, opts);

    // A successful read is released and then freed with qrv_free, the pairing used here.
    ASSERT_EQ(QRV_OK, qrv_config_parser_read_opts(t_rec_table, sizeof(t_rec), "APP", &opts));
    qrv_config_parser_release_opts(opts, t_rec_table);
    qrv_free(opts);
}

TEST_F(config_parser, invalid_value_message)
{
    const qrv_config_field_t flag[] = {
        {"FLAG", "n", "A flag.", 0, QRV_CONFIG_TYPE_BOOL},
        {nullptr, nullptr, nullptr, 0, {}},
    };
    int value = 0;

    LogCapture log;
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_parser_set_value(&value, flag, "FLAG", "2"));
    // The message quotes the option name and the rejected text and ends with the type's help,
    // "<y|n>" for a bool.
    EXPECT_TRUE(log.has("Invalid value for FLAG: '2'. Expected: <y|n>")) << log.text();
}

TEST_F(config_parser, set_value_by_name)
{
    t_rec *opts = read();

    /* the IB name reaches every IB sub-table, the UD name only UD's */
    EXPECT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "IB_RX_QUEUE_LEN", "10"));
    EXPECT_EQ(10u, opts->ud.ib.rx_queue_len);
    EXPECT_EQ(10u, opts->rc.ib.rx_queue_len);
    // UD_RX_QUEUE_LEN reaches only the UD copy, leaving RC at 10.
    EXPECT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "UD_RX_QUEUE_LEN", "20"));
    EXPECT_EQ(20u, opts->ud.ib.rx_queue_len);
    EXPECT_EQ(10u, opts->rc.ib.rx_queue_len);
    // The alias name sets the field it shares, max_inline, in UD alone.
    EXPECT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "UD_MAX_INLINE_RECV", "64"));
    EXPECT_EQ(64u, opts->ud.ib.max_inline);
    EXPECT_EQ(0u, opts->rc.ib.max_inline);
    // A bare common name reaches every transport's MSS.
    EXPECT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "MSS", "1"));
    EXPECT_EQ(1u, opts->rc.ib.tl.mss);

    // Names are case-sensitive and must exist. An unparsable value is refused, and UD's MSS stays
    // at the 1 set above.
    EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_config_parser_set_value(opts, t_rec_table, "UD_NOPE", "1"));
    EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_config_parser_set_value(opts, t_rec_table, "ud_mss", "1"));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_set_value(opts, t_rec_table, "UD_MSS", "lots"));
    EXPECT_EQ(1u, opts->ud.ib.tl.mss);
}

/* A value that does not parse leaves the old one in place and owned. */
TEST_F(config_parser, failed_set_keeps_old_value)
{
    t_rec *opts = read();
    char buf[128];

    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "SIGNALS", "SIGBUS"));
    // The pointer is kept for comparison: a failed set must neither free nor replace the existing
    // array.
    const void *old_data = opts->sigs.data;
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_set_value(opts, t_rec_table, "SIGNALS", "SIGBUS,SIGNOPE"));
    EXPECT_EQ(old_data, opts->sigs.data);
    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(opts, t_rec_table, "SIGNALS", buf, sizeof(buf)));
    EXPECT_STREQ("BUS", buf);

    // A bad enum name leaves the default, WARN.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_config_parser_set_value(opts, t_rec_table, "LEVEL", "x"));
    EXPECT_EQ(QRV_LOG_LEVEL_WARN, opts->level);

    m_env.set("QRV_NAME", "from-env");
    m_env.set("QRV_TLS", "self,nope");
    // The call fails on the unknown "nope" in QRV_TLS, yet QRV_NAME is still applied and TLS keeps
    // its default of 0x11.
    t_rec copy = {};
    ASSERT_EQ(QRV_OK, qrv_config_parser_set_default_values(&copy, t_rec_table));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_apply_env_vars(&copy, t_rec_table, "QRV_", nullptr, 1));
    EXPECT_STREQ("from-env", copy.name);
    EXPECT_EQ(0x11u, copy.tls);
    /* released once here, and the fixture's records once in TearDown: no double free */
    qrv_config_parser_release_opts(&copy, t_rec_table);
}

/* A value type the parser cannot size: counts what the parser asks of it. */
int opaque_reads, opaque_releases;

// Counts each read and parses as an int, so the test can prove the parser never called it.
int opaque_read(const char *buf, void *dest, const void *arg)
{
    ++opaque_reads;
    return qrv_config_sscanf_int(buf, dest, arg);
}

// Only counts calls, so the test can prove no release happened.
void opaque_release(void *ptr, const void *arg)
{
    ++opaque_releases;
}

/*
 * Updating a value of unknown size is refused before anything is parsed: no
 * read into a buffer it may not fit, no release of the old value first.
 */
TEST_F(config_parser, update_of_unknown_type_is_refused)
{
    // A row with these callbacks and the generic help. Reading its default of 7 is allowed; only
    // updates are refused.
    const qrv_config_field_t opaque[] = {
        {"OPAQUE",
         "7",
         "Opaque.",
         0,
         {opaque_read, qrv_config_sprintf_int, qrv_config_clone_int, opaque_release,
          qrv_config_help_generic, "opaque"}},
        {nullptr, nullptr, nullptr, 0, {}},
    };
    int value = 0;

    ASSERT_EQ(QRV_OK, qrv_config_parser_set_default_values(&value, opaque));
    ASSERT_EQ(7, value);
    // The counters are reset after the default read, so only the update attempts are measured.
    opaque_reads = opaque_releases = 0;

    EXPECT_EQ(QRV_ERR_UNSUPPORTED, qrv_config_parser_set_value(&value, opaque, "OPAQUE", "8"));
    m_env.set("QRV_OPAQUE", "9");
    EXPECT_EQ(QRV_ERR_UNSUPPORTED, qrv_config_apply_env_vars(&value, opaque, "QRV_", nullptr, 1));
    // Both refusals happen before any read or release, so the value stays 7 and both counts stay
    // 0.
    EXPECT_EQ(7, value);
    EXPECT_EQ(0, opaque_reads);
    EXPECT_EQ(0, opaque_releases);
}

TEST_F(config_parser, table_text)
{
    t_rec *opts = read();

    // Table text is "NAME=value" pieces separated by ";". The empty piece and the trailing ";" are
    // skipped, and the names are those of the UD table, prefixed sub-table names included.
    EXPECT_EQ(1,
              qrv_config_sscanf_table("IB_RX_QUEUE_LEN=5;;TIMEOUT=1s;", &opts->ud, t_ud_table_ok));
    EXPECT_EQ(5u, opts->ud.ib.rx_queue_len);
    EXPECT_EQ(1.0, opts->ud.timeout);

    /* a piece without "=" fails the text; the pairs before it stay set */
    EXPECT_EQ(0, qrv_config_sscanf_table("TIMEOUT=2s;IB_RX_QUEUE_LEN", &opts->ud, t_ud_table_ok));
    EXPECT_EQ(2.0, opts->ud.timeout);
    // An empty name, an unknown name and a bad value each fail; the bad value leaves TIMEOUT at 2
    // s.
    EXPECT_EQ(0, qrv_config_sscanf_table("=3", &opts->ud, t_ud_table_ok));
    EXPECT_EQ(0, qrv_config_sscanf_table("NOPE=3", &opts->ud, t_ud_table_ok));
    EXPECT_EQ(0, qrv_config_sscanf_table("TIMEOUT=3x", &opts->ud, t_ud_table_ok));
    EXPECT_EQ(2.0, opts->ud.timeout);
    // Empty text has no pairs and succeeds.
    EXPECT_EQ(1, qrv_config_sscanf_table("", &opts->ud, t_ud_table_ok));
}

TEST_F(config_parser, get_value_top_level_only)
{
    t_rec *opts = read();
    char buf[64];

    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(opts, t_rec_table, "LEVEL", buf, sizeof(buf)));
    EXPECT_STREQ("WARN", buf);
    ASSERT_EQ(QRV_OK, qrv_config_parser_get_value(opts, t_rec_table, "TLS", buf, sizeof(buf)));
    EXPECT_STREQ("self,ud", buf);
    // get_value knows only top-level rows: a nested name is refused, and a table row has no single
    // value to print.
    EXPECT_EQ(QRV_ERR_INVALID_PARAM,
              qrv_config_parser_get_value(opts, t_rec_table, "UD_MSS", buf, sizeof(buf)));
    EXPECT_EQ(QRV_ERR_UNSUPPORTED,
              qrv_config_parser_get_value(opts, t_rec_table, "UD_", buf, sizeof(buf)));

    /* the caller's buffer bounds the text */
    EXPECT_EQ(QRV_OK, qrv_config_parser_get_value(opts, t_rec_table, "NAME", buf, 3));
    // A 3-byte buffer gives the first two characters and a terminator.
    EXPECT_STREQ("%h", buf);
    /* a value without a text gives the empty text, not what the buffer held */
    opts->level = 99;
    // 99 is no level name, so the text is empty.
    EXPECT_EQ(QRV_OK, qrv_config_parser_get_value(opts, t_rec_table, "LEVEL", buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
}

TEST_F(config_parser, clone_is_deep)
{
    t_rec *opts = read();
    t_rec copy  = {};

    // The clone is printed before the original changes. A deep copy still prints that text
    // afterwards, with its own NAME string and SIGNALS array.
    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "NAME", "original"));
    ASSERT_EQ(QRV_OK, qrv_config_parser_clone_opts(opts, &copy, t_rec_table));
    std::string before = print(opts, t_rec_table, 0);
    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "NAME", "changed"));
    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "SIGNALS", "1"));
    EXPECT_EQ(before, print(&copy, t_rec_table, 0));
    // The copy is on the stack, so only the values it holds are released.
    qrv_config_parser_release_opts(&copy, t_rec_table);
}

TEST_F(config_parser, print_format)
{
    t_rec *opts = read();

    // Each option prints once, as QRV_ plus the outermost prefix and its name, in table order with
    // sub-table names flattened. Aliases are left out, and the 600 s timeout prints as
    // 600000000.00us.
    EXPECT_EQ("QRV_LEVEL=WARN\n"
              "QRV_NAME=%h:%p\n"
              "QRV_SIGNALS=ILL,SEGV\n"
              "QRV_TLS=self,ud\n"
              "QRV_UD_MSS=65536\n"
              "QRV_UD_THRESH=16\n"
              "QRV_UD_RX_QUEUE_LEN=4096\n"
              "QRV_UD_RX_MAX_INLINE=0\n"
              "QRV_UD_TIMEOUT=600000000.00us\n"
              "QRV_RC_MSS=4224\n"
              "QRV_RC_THRESH=16\n"
              "QRV_RC_RX_QUEUE_LEN=16000\n"
              "QRV_RC_RX_MAX_INLINE=0\n",
              print(opts, t_rec_table, 0));

    /* aliases only with hidden rows, under their own name with the main row's value */
    std::string hidden = print(opts, t_rec_table, QRV_CONFIG_PRINT_HIDDEN);
    // Aliases show with hidden rows, under their own names and with the values of the fields they
    // share.
    EXPECT_NE(std::string::npos, hidden.find("QRV_UD_MAX_INLINE_RECV=0\n"));
    EXPECT_NE(std::string::npos, hidden.find("QRV_UD_MTU=65536\n"));
    EXPECT_NE(std::string::npos, hidden.find("QRV_RC_MAX_INLINE_RECV=0\n"));

    // With a header and docs, the output opens with a titled comment block. Each option then gets
    // its doc lines prefixed "# ", a "Value:" line from its type's help, an alias note where one
    // applies, and the assignment followed by a blank line.
    std::string doc = print(opts, t_rec_table,
                            QRV_CONFIG_PRINT_HEADER | QRV_CONFIG_PRINT_DOC |
                                QRV_CONFIG_PRINT_HIDDEN);
    EXPECT_EQ(0u, doc.find("\n#\n# Test options\n#\n\n#\n# Level.\n#\n"
                           "# Value: [FATAL|ERROR|WARN|INFO|DEBUG|TRACE|REQ|DATA|ASYNC|FUNC|POLL]"
                           "\n#\n"
                           "QRV_LEVEL=WARN\n\n"))
        << doc;
    EXPECT_NE(std::string::npos, doc.find("#\n# Line one.\n# Line two.\n#\n"
                                          "# Value: time value: <number>[s|us|ms|ns]\n#\n"
                                          "QRV_UD_TIMEOUT=600000000.00us\n\n"));
    EXPECT_NE(std::string::npos, doc.find("# Value: memory units: <number>[b|kb|mb|gb], or "
                                          "\"inf\"\n#\n# (alias of QRV_UD_MSS)\n"
                                          "QRV_UD_MTU=65536\n\n"))
        << doc;
}

TEST_F(config_parser, long_value_prints_whole)
{
    t_rec *opts = read();
    // A 1000-character value is longer than any buffer used elsewhere in these tests, yet it
    // prints whole.
    std::string name(1000, 'n');

    ASSERT_EQ(QRV_OK, qrv_config_parser_set_value(opts, t_rec_table, "NAME", name.c_str()));
    EXPECT_NE(std::string::npos, print(opts, t_rec_table, 0).find("QRV_NAME=" + name + "\n"));
}

} // namespace
