/*
 * softdev configuration: the knobs every test needs, read from the
 * environment. Bad values are refused with a log line and the default kept.
 */
#include "sd.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

int sd_log_level = SD_LOG_WARN;
sd_config sd_cfg;

void sd_log_emit(int level, const char *file, int line, const char *fmt, ...)
{
    static const char *names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    char buf[512];
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    const char *base = strrchr(file, '/');
    fprintf(stderr, "[softdev %d] %s:%d %s %s\n", (int)getpid(), base ? base + 1 : file, line,
            names[level], buf);
    errno = saved;
}

uint64_t sd_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

unsigned sd_mtu_bytes(ibv_mtu mtu)
{
    return (mtu >= IBV_MTU_256 && mtu <= IBV_MTU_4096) ? 128u << mtu : 0;
}

/* "0,2-3": CPU numbers and ranges; false (set untouched) on anything else. */
static bool sd_parse_cpu_list(const char *text, cpu_set_t *set)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const char *p = text;
    for (;;) {
        char *end;
        errno            = 0;
        unsigned long lo = strtoul(p, &end, 10), hi = lo;
        if (errno != 0 || end == p || *p == '-' || *p == '+') {
            return false;
        }
        p = end;
        if (*p == '-') {
            ++p;
            hi = strtoul(p, &end, 10);
            if (errno != 0 || end == p || *p == '-' || *p == '+') {
                return false;
            }
            p = end;
        }
        if (lo > hi || hi >= CPU_SETSIZE) {
            return false;
        }
        for (unsigned long c = lo; c <= hi; ++c) {
            CPU_SET(c, &cpus);
        }
        if (*p == '\0') {
            break;
        }
        if (*p++ != ',') {
            return false;
        }
    }
    *set = cpus;
    return true;
}

/* A number of a setting in [lo, hi]; false when unset or empty, and with a
 * log line when it is not such a number. */
static bool sd_env_uint(const char *name, const char *v, unsigned long lo, unsigned long hi,
                        unsigned long *out)
{
    char *end;
    if (v == nullptr || *v == '\0') {
        return false;
    }
    errno           = 0;
    unsigned long x = strtoul(v, &end, 0);
    if (errno != 0 || *end != '\0' || x < lo || x > hi) {
        sd_warn("%s='%s' is not a number in [%lu, %lu]; keeping the default", name, v, lo, hi);
        return false;
    }
    *out = x;
    return true;
}

struct sd_cap_name {
    const char *name;
    uint32_t bit;
};
static const sd_cap_name sd_cap_names[] = {
    {"umr", SD_CAP_UMR},
    {"dc", SD_CAP_DC},
    {"ext_atomics", SD_CAP_EXT_ATOMICS},
    {"reply_be", SD_CAP_REPLY_BE},
    {"mr_allocate", SD_CAP_MR_ALLOCATE},
    {"odp", SD_CAP_ODP},
    {"odp_ud", SD_CAP_ODP_UD},
    {"odp_rc", SD_CAP_ODP_RC},
    {"odp_dc", SD_CAP_ODP_DC},
    {"ooo", SD_CAP_OOO},
    {"compress", SD_CAP_COMPRESS},
    {"atomics", SD_CAP_ATOMICS},
};

/* "-umr,+odp,dc": a sign-less name enables. */
static void sd_config_caps_change(const char *spec)
{
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", spec);
    char *save = nullptr;
    for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        bool on = true;
        if (*tok == '-' || *tok == '+') {
            on = *tok == '+';
            ++tok;
        }
        bool found = false;
        for (const sd_cap_name &c : sd_cap_names) {
            if (strcasecmp(tok, c.name) == 0) {
                sd_cfg.caps = on ? (sd_cfg.caps | c.bit) : (sd_cfg.caps & ~c.bit);
                found       = true;
            }
        }
        if (!found) {
            sd_warn("QRV_SOFTDEV_CAPS: unknown capability '%s'", tok);
        }
    }
}

/* The settings that are more than a number or a word. Each is given the
 * variable's text, or null when it is unset, and sets its default itself. */

static void sd_config_fabric(const char *s)
{
    if (s != nullptr && *s != '\0' && strlen(s) < sizeof(sd_cfg.fabric) - 16 &&
        strchr(s, '/') == nullptr) {
        snprintf(sd_cfg.fabric, sizeof(sd_cfg.fabric), "%s", s);
    } else {
        snprintf(sd_cfg.fabric, sizeof(sd_cfg.fabric), "qrv-softdev-%u", (unsigned)getuid());
    }
}

static void sd_config_caps(const char *s)
{
    /* Everything is emulated; big-endian atomic replies are a mode of their
     * own (the library's byte-swapping release), off unless asked for. */
    sd_cfg.caps = SD_CAP_UMR | SD_CAP_MR_ALLOCATE | SD_CAP_ODP | SD_CAP_ODP_UD | SD_CAP_ODP_RC |
                  SD_CAP_ODP_DC | SD_CAP_OOO | SD_CAP_COMPRESS | SD_CAP_ATOMICS | SD_CAP_DC |
                  SD_CAP_EXT_ATOMICS;
    if (s != nullptr) {
        sd_config_caps_change(s);
    }
    /* Extended atomics and big-endian replies are atomics too. */
    if (!(sd_cfg.caps & SD_CAP_ATOMICS)) {
        sd_cfg.caps &= ~(SD_CAP_EXT_ATOMICS | SD_CAP_REPLY_BE);
    }
}

/* IB timeouts (4.096 us x 2^timeout) are multiplied by this: tests of retry
 * exceeded need not wait seconds. */
static void sd_config_time_scale(const char *s)
{
    sd_cfg.time_scale = 1.0;
    if (s != nullptr && *s != '\0') {
        char *end;
        errno    = 0;
        double x = strtod(s, &end);
        if (errno != 0 || *end != '\0' || !(x > 0) || x > 1e6) {
            sd_warn("QRV_SOFTDEV_TIME_SCALE='%s' is not a positive number; keeping 1", s);
        } else {
            sd_cfg.time_scale = x;
        }
    }
}

static void sd_config_engine_cpus(const char *s)
{
    sd_cfg.engine_cpus_set = false;
    if (s != nullptr && *s != '\0') {
        if (sd_parse_cpu_list(s, &sd_cfg.engine_cpus)) {
            sd_cfg.engine_cpus_set = true;
        } else {
            sd_warn("QRV_SOFTDEV_ENGINE_CPUS='%s' is not a list of CPUs (\"2,3\", \"4-7\"); "
                    "the engine runs where the process may",
                    s);
        }
    }
}

/* The numbers that need more than bounds. */

static void sd_config_rgate_size(long v)
{
    sd_cfg.rgate_size = (unsigned)v;
    if (sd_cfg.rgate_size & (sd_cfg.rgate_size - 1)) {
        sd_warn("QRV_SOFTDEV_RGATE_SIZE=%u is not a power of two; using 256", sd_cfg.rgate_size);
        sd_cfg.rgate_size = 256;
    }
}

static void sd_config_mtu(long v)
{
    switch (v) {
    case 256:
        sd_cfg.mtu = IBV_MTU_256;
        break;
    case 512:
        sd_cfg.mtu = IBV_MTU_512;
        break;
    case 1024:
        sd_cfg.mtu = IBV_MTU_1024;
        break;
    case 2048:
        sd_cfg.mtu = IBV_MTU_2048;
        break;
    case 4096:
        sd_cfg.mtu = IBV_MTU_4096;
        break;
    default:
        sd_warn("QRV_SOFTDEV_MTU=%lu is not an IB MTU; using 4096", (unsigned long)v);
        sd_cfg.mtu = IBV_MTU_4096;
    }
}

/* How the text of a setting becomes its value. */
enum sd_setting_kind : uint8_t {
    SD_SETTING_NUMBER, /* an unsigned number (C notation) in [lo, hi] */
    SD_SETTING_WORD,   /* one of the setting's words, which gives the value */
    SD_SETTING_TEXT,   /* read by the setting's own function (load) */
};

enum : uint8_t {
    SD_WORD_EXACT_CASE = 1, /* compared case-sensitively */
    SD_WORD_QUIET      = 2, /* anything else is refused without a log line */
};

struct sd_setting_word {
    const char *word;
    long value;
};

/* A default that keeps what the settings before this one chose. */
constexpr long SD_SETTING_KEEP = -2;

/*
 * One environment variable. A number out of bounds, or a word that is not
 * one of the setting's, is refused with a log line (not when quiet) and
 * the default taken, as when the variable is unset.
 */
struct sd_setting {
    const char *name;
    sd_setting_kind kind;
    unsigned long lo, hi;         /* numbers: the bounds */
    long def;                     /* numbers and words: the default, or SD_SETTING_KEEP */
    void (*store)(long v);        /* numbers and words: the field */
    const sd_setting_word *words; /* words: the list */
    unsigned n_words;
    uint8_t flags;                  /* words: SD_WORD_* */
    void (*load)(const char *text); /* text */
};

static constexpr sd_setting_word sd_log_words[] = {
    {"none", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
};
static constexpr sd_setting_word sd_port_state_words[] = {
    {"active", IBV_PORT_ACTIVE},
    {"down", IBV_PORT_DOWN},
    {"init", IBV_PORT_INIT},
};
static constexpr sd_setting_word sd_link_layer_words[] = {
    {"ib", IBV_LINK_LAYER_INFINIBAND},
    {"eth", IBV_LINK_LAYER_ETHERNET},
    {"ethernet", IBV_LINK_LAYER_ETHERNET},
    {"unspecified", IBV_LINK_LAYER_UNSPECIFIED},
};
/* Part ids from the project's tables. */
static constexpr sd_setting_word sd_generation_words[] = {
    {"5", 0x6601}, {"4", 0x6501}, {"ib", 0x6401}, {"3", 0x6201}, {"unknown", 0x7fff},
};
static constexpr sd_setting_word sd_yes_words[]   = {{"1", 1}};
static constexpr sd_setting_word sd_force_words[] = {{"1", 1}, {"y", 1}};

static constexpr sd_setting sd_number(const char *name, unsigned long lo, unsigned long hi,
                                      long def, void (*store)(long))
{
    return {name, SD_SETTING_NUMBER, lo, hi, def, store, nullptr, 0, 0, nullptr};
}
template <size_t N>
static constexpr sd_setting sd_word(const char *name, const sd_setting_word (&words)[N],
                                    uint8_t flags, long def, void (*store)(long))
{
    return {name, SD_SETTING_WORD, 0, 0, def, store, words, N, flags, nullptr};
}
static constexpr sd_setting sd_text(const char *name, void (*load)(const char *))
{
    return {name, SD_SETTING_TEXT, 0, 0, 0, nullptr, nullptr, 0, 0, load};
}

/* Every setting, in the order it is read (a later one may refine an earlier
 * one's field); softdev's README lists them. */
static constexpr sd_setting sd_settings[] = {
    sd_word("QRV_SOFTDEV_LOG", sd_log_words, SD_WORD_QUIET, SD_SETTING_KEEP,
            [](long v) { sd_log_level = (int)v; }),
    sd_text("QRV_SOFTDEV_FABRIC", sd_config_fabric),
    sd_number("QRV_SOFTDEV_DEVICES", 1, SD_MAX_DEVICES, 1,
              [](long v) { sd_cfg.num_devices = (unsigned)v; }),
    sd_number("QRV_SOFTDEV_PORTS", 1, SD_MAX_PORTS, 1,
              [](long v) { sd_cfg.num_ports = (unsigned)v; }),
    sd_number("QRV_SOFTDEV_LMC", 0, 7, 0, [](long v) { sd_cfg.lmc = (uint8_t)v; }),
    sd_number("QRV_SOFTDEV_MAX_QP_WR", 16, 32768, 16384,
              [](long v) { sd_cfg.max_qp_wr = (uint32_t)v; }),
    sd_number("QRV_SOFTDEV_MAX_CQE", 16, 4194303, 4194303,
              [](long v) { sd_cfg.max_cqe = (uint32_t)v; }),
    sd_number("QRV_SOFTDEV_MAX_SRQ_WR", 16, 32767, 32767,
              [](long v) { sd_cfg.max_srq_wr = (uint32_t)v; }),
    sd_number("QRV_SOFTDEV_COMP_VECTORS", 1, 64, 8,
              [](long v) { sd_cfg.num_comp_vectors = (int)v; }),
    sd_number("QRV_SOFTDEV_RGATE_SIZE", 0, 4096, 256, sd_config_rgate_size),
    sd_number("QRV_SOFTDEV_RING_SIZE", 65536, 64u << 20, 1u << 20,
              [](long v) { sd_cfg.ring_size = sd_roundup_pow2((uint32_t)v); }),
    sd_number("QRV_SOFTDEV_MTU", 256, 4096, 4096, sd_config_mtu),
    sd_word("QRV_SOFTDEV_PORT_STATE", sd_port_state_words, 0, IBV_PORT_ACTIVE,
            [](long v) { sd_cfg.port_state = (ibv_port_state)v; }),
    /* One adapter down while the others are up (the first-active-port choice). */
    sd_number("QRV_SOFTDEV_DOWN_DEVICE", 0, SD_MAX_DEVICES - 1, -1,
              [](long v) { sd_cfg.down_device = (int)v; }),
    sd_word("QRV_SOFTDEV_LINK_LAYER", sd_link_layer_words, 0, IBV_LINK_LAYER_INFINIBAND,
            [](long v) { sd_cfg.link_layer = (uint8_t)v; }),
    sd_word("QRV_SOFTDEV_GENERATION", sd_generation_words, SD_WORD_EXACT_CASE, 0x6601,
            [](long v) { sd_cfg.vendor_part_id = (uint32_t)v; }),
    sd_number("QRV_SOFTDEV_VENDOR_ID", 0, 0xffff, 0x1f3a,
              [](long v) { sd_cfg.vendor_id = (uint32_t)v; }),
    sd_number("QRV_SOFTDEV_PART_ID", 0, 0xffff, SD_SETTING_KEEP,
              [](long v) { sd_cfg.vendor_part_id = (uint32_t)v; }),
    sd_text("QRV_SOFTDEV_CAPS", sd_config_caps),
    sd_text("QRV_SOFTDEV_TIME_SCALE", sd_config_time_scale),
    sd_word("QRV_SOFTDEV_FAST_FAIL", sd_yes_words, SD_WORD_QUIET, 0,
            [](long v) { sd_cfg.fast_fail = v != 0; }),
    sd_word("QRV_SOFTDEV_MEMLOCK", sd_yes_words, SD_WORD_QUIET, 0,
            [](long v) { sd_cfg.memlock = v != 0; }),
    sd_text("QRV_SOFTDEV_ENGINE_CPUS", sd_config_engine_cpus),
    sd_word("QRV_SOFTDEV_FORCE", sd_force_words, SD_WORD_QUIET, 0,
            [](long v) { sd_cfg.force = v != 0; }),
};

/* The value that the text of a word setting names; false, with a log line
 * unless the setting is quiet, when it names none. */
static bool sd_setting_word_value(const sd_setting &s, const char *text, long *v)
{
    for (unsigned i = 0; i < s.n_words; ++i) {
        if ((s.flags & SD_WORD_EXACT_CASE ? strcmp(text, s.words[i].word)
                                          : strcasecmp(text, s.words[i].word)) == 0) {
            *v = s.words[i].value;
            return true;
        }
    }
    if (!(s.flags & SD_WORD_QUIET)) {
        sd_warn("%s='%s' unknown", s.name, text);
    }
    return false;
}

void sd_config_load()
{
    memset(&sd_cfg, 0, sizeof(sd_cfg));
    for (const sd_setting &s : sd_settings) {
        const char *text = getenv(s.name);
        if (s.kind == SD_SETTING_TEXT) {
            s.load(text);
            continue;
        }
        long v    = s.def;
        bool read = false;
        if (s.kind == SD_SETTING_NUMBER) {
            unsigned long x;
            if (sd_env_uint(s.name, text, s.lo, s.hi, &x)) {
                v    = (long)x;
                read = true;
            }
        } else if (text != nullptr) {
            read = sd_setting_word_value(s, text, &v);
        }
        if (read || v != SD_SETTING_KEEP) {
            s.store(v);
        }
    }
    sd_cfg.machine_hash = sd_machine_hash();
}

/*
 * A fabric name may hold "%p": it is replaced by the pid of the process that
 * loads the library first and the time it did so, and the environment is
 * rewritten so that forked and executed children join the same fabric (one
 * fabric per test run). The time keeps a reused pid from meeting a fabric
 * that an earlier process of that pid left behind, perhaps in another
 * layout.
 */
__attribute__((constructor)) static void sd_config_expand_fabric()
{
    const char *s = getenv("QRV_SOFTDEV_FABRIC");
    const char *p;
    if (s == nullptr || (p = strstr(s, "%p")) == nullptr) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long usec = (unsigned long long)now.tv_sec * 1000000ull + now.tv_nsec / 1000;
    char buf[128];
    snprintf(buf, sizeof(buf), "%.*s%d.%llx%s", (int)(p - s), s, (int)getpid(), usec, p + 2);
    setenv("QRV_SOFTDEV_FABRIC", buf, 1);
}
