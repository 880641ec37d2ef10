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

static bool sd_env_uint(const char *name, unsigned long lo, unsigned long hi, unsigned long *out)
{
    const char *v = getenv(name);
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
static void sd_config_caps(const char *spec)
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

void sd_config_load()
{
    unsigned long v;
    const char *s;

    if ((s = getenv("QRV_SOFTDEV_LOG")) != nullptr) {
        static const char *lv[] = {"none", "error", "warn", "info", "debug", "trace"};
        for (int i = 0; i < 6; ++i) {
            if (strcasecmp(s, lv[i]) == 0) {
                sd_log_level = i;
            }
        }
    }

    memset(&sd_cfg, 0, sizeof(sd_cfg));
    s = getenv("QRV_SOFTDEV_FABRIC");
    if (s != nullptr && *s != '\0' && strlen(s) < sizeof(sd_cfg.fabric) - 16 &&
        strchr(s, '/') == nullptr) {
        snprintf(sd_cfg.fabric, sizeof(sd_cfg.fabric), "%s", s);
    } else {
        snprintf(sd_cfg.fabric, sizeof(sd_cfg.fabric), "qrv-softdev-%u", (unsigned)getuid());
    }

    sd_cfg.num_devices      = sd_env_uint("QRV_SOFTDEV_DEVICES", 1, SD_MAX_DEVICES, &v) ? v : 1;
    sd_cfg.num_ports        = sd_env_uint("QRV_SOFTDEV_PORTS", 1, SD_MAX_PORTS, &v) ? v : 1;
    sd_cfg.lmc              = sd_env_uint("QRV_SOFTDEV_LMC", 0, 7, &v) ? v : 0;
    sd_cfg.max_qp_wr        = sd_env_uint("QRV_SOFTDEV_MAX_QP_WR", 16, 32768, &v) ? v : 16384;
    sd_cfg.max_cqe          = sd_env_uint("QRV_SOFTDEV_MAX_CQE", 16, 4194303, &v) ? v : 4194303;
    sd_cfg.max_srq_wr       = sd_env_uint("QRV_SOFTDEV_MAX_SRQ_WR", 16, 32767, &v) ? v : 32767;
    sd_cfg.num_comp_vectors = sd_env_uint("QRV_SOFTDEV_COMP_VECTORS", 1, 64, &v) ? v : 8;
    sd_cfg.rgate_size       = sd_env_uint("QRV_SOFTDEV_RGATE_SIZE", 0, 4096, &v) ? v : 256;
    if (sd_cfg.rgate_size & (sd_cfg.rgate_size - 1)) {
        sd_warn("QRV_SOFTDEV_RGATE_SIZE=%u is not a power of two; using 256", sd_cfg.rgate_size);
        sd_cfg.rgate_size = 256;
    }
    sd_cfg.ring_size = sd_env_uint("QRV_SOFTDEV_RING_SIZE", 65536, 64u << 20, &v) ? v : 1u << 20;
    sd_cfg.ring_size = sd_roundup_pow2(sd_cfg.ring_size);

    sd_cfg.mtu = IBV_MTU_4096;
    if (sd_env_uint("QRV_SOFTDEV_MTU", 256, 4096, &v)) {
        if (v == 256) {
            sd_cfg.mtu = IBV_MTU_256;
        } else if (v == 512) {
            sd_cfg.mtu = IBV_MTU_512;
        } else if (v == 1024) {
            sd_cfg.mtu = IBV_MTU_1024;
        } else if (v == 2048) {
            sd_cfg.mtu = IBV_MTU_2048;
        } else if (v == 4096) {
            sd_cfg.mtu = IBV_MTU_4096;
        } else {
            sd_warn("QRV_SOFTDEV_MTU=%lu is not an IB MTU; using 4096", v);
        }
    }

    sd_cfg.port_state = IBV_PORT_ACTIVE;
    if ((s = getenv("QRV_SOFTDEV_PORT_STATE")) != nullptr) {
        if (strcasecmp(s, "down") == 0) {
            sd_cfg.port_state = IBV_PORT_DOWN;
        } else if (strcasecmp(s, "init") == 0) {
            sd_cfg.port_state = IBV_PORT_INIT;
        } else if (strcasecmp(s, "active") != 0) {
            sd_warn("QRV_SOFTDEV_PORT_STATE='%s' unknown", s);
        }
    }
    /* One adapter down while the others are up (the first-active-port choice). */
    sd_cfg.down_device = sd_env_uint("QRV_SOFTDEV_DOWN_DEVICE", 0, SD_MAX_DEVICES - 1, &v) ? (int)v
                                                                                           : -1;
    sd_cfg.link_layer  = IBV_LINK_LAYER_INFINIBAND;
    if ((s = getenv("QRV_SOFTDEV_LINK_LAYER")) != nullptr) {
        if (strcasecmp(s, "eth") == 0 || strcasecmp(s, "ethernet") == 0) {
            sd_cfg.link_layer = IBV_LINK_LAYER_ETHERNET;
        } else if (strcasecmp(s, "unspecified") == 0) {
            sd_cfg.link_layer = IBV_LINK_LAYER_UNSPECIFIED;
        } else if (strcasecmp(s, "ib") != 0) {
            sd_warn("QRV_SOFTDEV_LINK_LAYER='%s' unknown", s);
        }
    }

    /* Ids from the project's tables: generation 5 unless asked otherwise. */
    sd_cfg.vendor_id      = 0x1f3a;
    sd_cfg.vendor_part_id = 0x6601;
    if ((s = getenv("QRV_SOFTDEV_GENERATION")) != nullptr) {
        if (strcmp(s, "3") == 0) {
            sd_cfg.vendor_part_id = 0x6201;
        } else if (strcmp(s, "4") == 0) {
            sd_cfg.vendor_part_id = 0x6501;
        } else if (strcmp(s, "ib") == 0) {
            sd_cfg.vendor_part_id = 0x6401;
        } else if (strcmp(s, "unknown") == 0) {
            sd_cfg.vendor_part_id = 0x7fff;
        } else if (strcmp(s, "5") != 0) {
            sd_warn("QRV_SOFTDEV_GENERATION='%s' unknown", s);
        }
    }
    if (sd_env_uint("QRV_SOFTDEV_VENDOR_ID", 0, 0xffff, &v)) {
        sd_cfg.vendor_id = v;
    }
    if (sd_env_uint("QRV_SOFTDEV_PART_ID", 0, 0xffff, &v)) {
        sd_cfg.vendor_part_id = v;
    }

    /* Everything is emulated; big-endian atomic replies are a mode of their
     * own (the library's byte-swapping release), off unless asked for. */
    sd_cfg.caps = SD_CAP_UMR | SD_CAP_MR_ALLOCATE | SD_CAP_ODP | SD_CAP_ODP_UD | SD_CAP_ODP_RC |
                  SD_CAP_ODP_DC | SD_CAP_OOO | SD_CAP_COMPRESS | SD_CAP_ATOMICS | SD_CAP_DC |
                  SD_CAP_EXT_ATOMICS;
    if ((s = getenv("QRV_SOFTDEV_CAPS")) != nullptr) {
        sd_config_caps(s);
    }
    /* Extended atomics and big-endian replies are atomics too. */
    if (!(sd_cfg.caps & SD_CAP_ATOMICS)) {
        sd_cfg.caps &= ~(SD_CAP_EXT_ATOMICS | SD_CAP_REPLY_BE);
    }

    /* IB timeouts (4.096 us x 2^timeout) are multiplied by this: tests of
     * retry exceeded need not wait seconds. */
    sd_cfg.time_scale = 1.0;
    if ((s = getenv("QRV_SOFTDEV_TIME_SCALE")) != nullptr && *s != '\0') {
        char *end;
        errno    = 0;
        double x = strtod(s, &end);
        if (errno != 0 || *end != '\0' || !(x > 0) || x > 1e6) {
            sd_warn("QRV_SOFTDEV_TIME_SCALE='%s' is not a positive number; keeping 1", s);
        } else {
            sd_cfg.time_scale = x;
        }
    }
    s                = getenv("QRV_SOFTDEV_FAST_FAIL");
    sd_cfg.fast_fail = s != nullptr && strcmp(s, "1") == 0;
    s                = getenv("QRV_SOFTDEV_MEMLOCK");
    sd_cfg.memlock   = s != nullptr && strcmp(s, "1") == 0;

    sd_cfg.engine_cpus_set = false;
    if ((s = getenv("QRV_SOFTDEV_ENGINE_CPUS")) != nullptr && *s != '\0') {
        if (sd_parse_cpu_list(s, &sd_cfg.engine_cpus)) {
            sd_cfg.engine_cpus_set = true;
        } else {
            sd_warn("QRV_SOFTDEV_ENGINE_CPUS='%s' is not a list of CPUs (\"2,3\", \"4-7\"); "
                    "the engine runs where the process may",
                    s);
        }
    }

    s                   = getenv("QRV_SOFTDEV_FORCE");
    sd_cfg.force        = s != nullptr && (strcmp(s, "1") == 0 || strcasecmp(s, "y") == 0);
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
