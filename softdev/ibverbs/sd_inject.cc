/*
 * softdev fault injection, applied by the sender. Datagrams: drop,
 * duplicate, delay or reorder packets that match a rule (destination or
 * source QPN, opcode, a payload byte). Messages of connected QPs: blackhole
 * (they go nowhere, and the requester's retries run out), cnak (a DC
 * initiator meets a connection NAK, reported through the DC information) and
 * ooo (a multi-packet RDMA write of a QP with out-of-order placement is
 * placed in a random order). Verbs calls: refuse (a queue pair's creation,
 * or its move to a state, fails with an error number, as an adapter that
 * runs out of resources or rejects the attributes would). A rule acts on
 * the first N matches, every Nth match, or with a probability from a seeded
 * generator. Rules come from QRV_SOFTDEV_INJECT
 * ("drop:dqpn=0x1002,every=3;dup:first=1") and from the exported control
 * call qrv_softdev_ctl("inject ..."), which also reads the port counters
 * ("count qkey_viol 0 1"), posts async events, takes a link down or up and
 * forces a CQ overrun.
 */
#include "sd.h"
#include "sd_fabric.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

enum sd_inj_action {
    SD_INJ_A_DROP,
    SD_INJ_A_DUP,
    SD_INJ_A_DELAY,
    SD_INJ_A_REORDER, /* datagrams */
    SD_INJ_A_BLACKHOLE,
    SD_INJ_A_CNAK,
    SD_INJ_A_OOO,    /* connected QPs */
    SD_INJ_A_REFUSE, /* verbs calls */
};
/* Opcode classes a rule may name. */
enum {
    SD_INJ_OP_SEND,
    SD_INJ_OP_IMM,
    SD_INJ_OP_WRITE,
    SD_INJ_OP_READ,
    SD_INJ_OP_ATOMIC
};
enum {
    SD_INJ_MAX_RULES = 16,
    SD_INJ_MAX_HELD  = 64
};

struct sd_inj_rule {
    sd_inj_action action;
    int call;            /* refuse: SD_INJ_CALL_* */
    int state;           /* refuse of modify_qp: the state moved to, -1 any */
    int type;            /* refuse: the QP type, -1 any */
    int err;             /* refuse: the error number */
    uint32_t dqpn, sqpn; /* 0: any */
    int opcode;          /* -1 any, else SD_INJ_OP_* */
    int off;             /* -1: no payload match */
    uint8_t byte;
    uint32_t first, every; /* 0: unused */
    uint32_t prob;         /* per million; 0: unused */
    uint64_t seed;
    uint32_t delay_us;
    uint32_t matched, hits;
};

struct sd_inj_held {
    sd_timer timer;
    bool used;
    bool after_next; /* reorder: goes out behind the next packet */
    int dst;
    sd_pkt_hdr hdr;
    uint8_t payload[4096];
};

static sd_inj_rule sd_inj_rules[SD_INJ_MAX_RULES];
static unsigned sd_inj_count;
std::atomic<unsigned> sd_inj_active;
static sd_inj_held *sd_inj_held_tab;
static pthread_mutex_t sd_inj_lock = PTHREAD_MUTEX_INITIALIZER;
static bool sd_inj_env_loaded;

static bool sd_inj_parse(const char *text, sd_inj_rule *r)
{
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", text);
    memset(r, 0, sizeof(*r));
    r->opcode   = -1;
    r->off      = -1;
    r->seed     = 1;
    r->delay_us = 1000;
    r->call     = -1;
    r->state    = -1;
    r->type     = -1;
    r->err      = EINVAL;
    char *args  = strchr(buf, ':');
    if (args) {
        *args++ = '\0';
    }
    if (strcasecmp(buf, "drop") == 0) {
        r->action = SD_INJ_A_DROP;
    } else if (strcasecmp(buf, "dup") == 0) {
        r->action = SD_INJ_A_DUP;
    } else if (strcasecmp(buf, "delay") == 0) {
        r->action = SD_INJ_A_DELAY;
    } else if (strcasecmp(buf, "reorder") == 0) {
        r->action = SD_INJ_A_REORDER;
    } else if (strcasecmp(buf, "blackhole") == 0) {
        r->action = SD_INJ_A_BLACKHOLE;
    } else if (strcasecmp(buf, "cnak") == 0) {
        r->action = SD_INJ_A_CNAK;
    } else if (strcasecmp(buf, "ooo") == 0) {
        r->action = SD_INJ_A_OOO;
    } else if (strcasecmp(buf, "refuse") == 0) {
        r->action = SD_INJ_A_REFUSE;
    } else {
        sd_warn("injection rule '%s': unknown action", text);
        return false;
    }
    char *save = nullptr;
    for (char *kv = args ? strtok_r(args, ",", &save) : nullptr; kv;
         kv       = strtok_r(nullptr, ",", &save)) {
        char *v = strchr(kv, '=');
        if (v == nullptr) {
            sd_warn("injection rule '%s': '%s' has no value", text, kv);
            return false;
        }
        *v++ = '\0';
        char *end;
        errno                = 0;
        unsigned long long x = strtoull(v, &end, 0);
        bool num             = errno == 0 && *end == '\0';
        if (strcmp(kv, "op") == 0) {
            if (strcmp(v, "send") == 0) {
                r->opcode = SD_INJ_OP_SEND;
            } else if (strcmp(v, "imm") == 0) {
                r->opcode = SD_INJ_OP_IMM;
            } else if (strcmp(v, "write") == 0) {
                r->opcode = SD_INJ_OP_WRITE;
            } else if (strcmp(v, "read") == 0) {
                r->opcode = SD_INJ_OP_READ;
            } else if (strcmp(v, "atomic") == 0) {
                r->opcode = SD_INJ_OP_ATOMIC;
            } else {
                sd_warn("injection rule '%s': unknown opcode '%s'", text, v);
                return false;
            }
        } else if (strcmp(kv, "call") == 0) {
            if (strcmp(v, "create_qp") == 0) {
                r->call = SD_INJ_CALL_CREATE_QP;
            } else if (strcmp(v, "modify_qp") == 0) {
                r->call = SD_INJ_CALL_MODIFY_QP;
            } else {
                sd_warn("injection rule '%s': unknown call '%s'", text, v);
                return false;
            }
        } else if (strcmp(kv, "type") == 0) {
            if (strcmp(v, "ud") == 0) {
                r->type = IBV_QPT_UD;
            } else if (strcmp(v, "rc") == 0) {
                r->type = IBV_QPT_RC;
            } else if (strcmp(v, "dci") == 0) {
                r->type = SD_QPT_DCI;
            } else {
                sd_warn("injection rule '%s': unknown QP type '%s'", text, v);
                return false;
            }
        } else if (strcmp(kv, "state") == 0) {
            if (strcmp(v, "reset") == 0) {
                r->state = IBV_QPS_RESET;
            } else if (strcmp(v, "init") == 0) {
                r->state = IBV_QPS_INIT;
            } else if (strcmp(v, "rtr") == 0) {
                r->state = IBV_QPS_RTR;
            } else if (strcmp(v, "rts") == 0) {
                r->state = IBV_QPS_RTS;
            } else if (strcmp(v, "err") == 0) {
                r->state = IBV_QPS_ERR;
            } else {
                sd_warn("injection rule '%s': unknown QP state '%s'", text, v);
                return false;
            }
        } else if (!num || x > 0xffffffffull) {
            sd_warn("injection rule '%s': bad value for '%s'", text, kv);
            return false;
        } else if (strcmp(kv, "dqpn") == 0) {
            r->dqpn = (uint32_t)x;
        } else if (strcmp(kv, "sqpn") == 0) {
            r->sqpn = (uint32_t)x;
        } else if (strcmp(kv, "off") == 0 && x < 4096) {
            r->off = (int)x;
        } else if (strcmp(kv, "byte") == 0 && x < 256) {
            r->byte = (uint8_t)x;
        } else if (strcmp(kv, "first") == 0) {
            r->first = (uint32_t)x;
        } else if (strcmp(kv, "every") == 0) {
            r->every = (uint32_t)x;
        } else if (strcmp(kv, "prob") == 0 && x <= 1000000) {
            r->prob = (uint32_t)x;
        } else if (strcmp(kv, "seed") == 0) {
            r->seed = x ? x : 1;
        } else if (strcmp(kv, "us") == 0) {
            r->delay_us = (uint32_t)x;
        } else if (strcmp(kv, "err") == 0 && x > 0 && x < 4096) {
            r->err = (int)x;
        } else {
            sd_warn("injection rule '%s': unknown or out-of-range key '%s'", text, kv);
            return false;
        }
    }
    /* A refusal names what it refuses; the other actions take no call. */
    if ((r->action == SD_INJ_A_REFUSE) != (r->call >= 0)) {
        sd_warn("injection rule '%s': %s", text,
                r->call >= 0 ? "only refuse names a call"
                             : "refuse needs call=create_qp|modify_qp");
        return false;
    }
    if (r->state >= 0 && r->call != SD_INJ_CALL_MODIFY_QP) {
        sd_warn("injection rule '%s': a state is for call=modify_qp", text);
        return false;
    }
    return true;
}

static int sd_inj_add(const char *text)
{
    sd_inj_rule r;
    if (!sd_inj_parse(text, &r)) {
        return -EINVAL;
    }
    pthread_mutex_lock(&sd_inj_lock);
    if (sd_inj_count == SD_INJ_MAX_RULES) {
        pthread_mutex_unlock(&sd_inj_lock);
        return -ENOSPC;
    }
    int idx                      = (int)sd_inj_count;
    sd_inj_rules[sd_inj_count++] = r;
    sd_inj_active.store(sd_inj_count, std::memory_order_release);
    pthread_mutex_unlock(&sd_inj_lock);
    return idx;
}

void sd_inject_load_env()
{
    if (sd_inj_env_loaded) {
        return;
    }
    sd_inj_env_loaded = true;
    const char *s     = getenv("QRV_SOFTDEV_INJECT");
    if (s == nullptr) {
        return;
    }
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", s);
    char *save = nullptr;
    for (char *tok = strtok_r(buf, ";", &save); tok; tok = strtok_r(nullptr, ";", &save)) {
        sd_inj_add(tok);
    }
}

/* xorshift64*: reproducible from the rule's seed. */
static uint32_t sd_inj_rand(uint64_t *s)
{
    uint64_t x = *s;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *s = x;
    return (uint32_t)((x * 0x2545F4914F6CDD1Dull) >> 32);
}

/* Counts a match and says whether the rule acts on it. */
static bool sd_inj_fires(sd_inj_rule *r)
{
    uint32_t n = ++r->matched;
    if (r->first) {
        return n <= r->first;
    }
    if (r->every) {
        return n % r->every == 0;
    }
    if (r->prob) {
        return sd_inj_rand(&r->seed) % 1000000u < r->prob;
    }
    return true;
}

static bool sd_inj_matches(sd_inj_rule *r, const sd_pkt_hdr *h, const uint8_t *payload)
{
    if (r->action >= SD_INJ_A_BLACKHOLE) {
        return false; /* a rule of the connected transports */
    }
    if ((r->dqpn && r->dqpn != h->dqpn) || (r->sqpn && r->sqpn != h->sqpn)) {
        return false;
    }
    if (r->opcode >= 0 &&
        r->opcode != ((h->flags & SD_PKT_F_IMM) ? SD_INJ_OP_IMM : SD_INJ_OP_SEND)) {
        return false;
    }
    if (r->off >= 0 && ((uint32_t)r->off >= h->len || payload[r->off] != r->byte)) {
        return false;
    }
    return sd_inj_fires(r);
}

static int sd_inj_op_class(uint8_t opcode)
{
    switch (opcode) {
    case TRV5_OPCODE_SEND:
        return SD_INJ_OP_SEND;
    case TRV5_OPCODE_SEND_IMM:
        return SD_INJ_OP_IMM;
    case TRV5_OPCODE_RDMA_WRITE:
    case TRV5_OPCODE_RDMA_WRITE_IMM:
        return SD_INJ_OP_WRITE;
    case TRV5_OPCODE_RDMA_READ:
        return SD_INJ_OP_READ;
    default:
        return SD_INJ_OP_ATOMIC;
    }
}

/*
 * What the rules do to a message of a connected QP (sqpn) to dqpn, a mask of
 * SD_INJ_RC_*; *seed gets random bits for the out-of-order placement.
 */
unsigned sd_inject_rc(uint32_t dqpn, uint32_t sqpn, uint8_t opcode, uint64_t *seed)
{
    unsigned what = 0;
    int op        = sd_inj_op_class(opcode);
    pthread_mutex_lock(&sd_inj_lock);
    for (unsigned i = 0; i < sd_inj_count; ++i) {
        sd_inj_rule *r = &sd_inj_rules[i];
        if (r->action < SD_INJ_A_BLACKHOLE || r->action == SD_INJ_A_REFUSE ||
            (r->dqpn && r->dqpn != dqpn) || (r->sqpn && r->sqpn != sqpn) ||
            (r->opcode >= 0 && r->opcode != op) || !sd_inj_fires(r)) {
            continue;
        }
        ++r->hits;
        what |= r->action == SD_INJ_A_BLACKHOLE ? SD_INJ_RC_BLACKHOLE
                : r->action == SD_INJ_A_CNAK    ? SD_INJ_RC_CNAK
                                                : SD_INJ_RC_OOO;
        if (r->action == SD_INJ_A_OOO) {
            *seed = (uint64_t)sd_inj_rand(&r->seed) << 32 | sd_inj_rand(&r->seed);
        }
    }
    pthread_mutex_unlock(&sd_inj_lock);
    return what;
}

/*
 * Whether a rule refuses this call on a QP of qp_type (the move to state, -1
 * for a creation or a modify that keeps the state): its error number, or 0.
 * Called without sd_proc.lock.
 */
int sd_inject_refuse(int call, int qp_type, int state)
{
    int err = 0;
    if (sd_inj_active.load(std::memory_order_acquire) == 0) {
        return 0;
    }
    pthread_mutex_lock(&sd_inj_lock);
    for (unsigned i = 0; i < sd_inj_count && err == 0; ++i) {
        sd_inj_rule *r = &sd_inj_rules[i];
        if (r->action != SD_INJ_A_REFUSE || r->call != call ||
            (r->type >= 0 && r->type != qp_type) || (r->state >= 0 && r->state != state) ||
            !sd_inj_fires(r)) {
            continue;
        }
        ++r->hits;
        err = r->err;
    }
    pthread_mutex_unlock(&sd_inj_lock);
    return err;
}

sd_inject_verdict sd_inject_check(const sd_pkt_hdr *h, const uint8_t *payload, uint64_t *delay_ns)
{
    if (sd_inj_active.load(std::memory_order_acquire) == 0) {
        return SD_INJ_PASS;
    }
    sd_inject_verdict v = SD_INJ_PASS;
    pthread_mutex_lock(&sd_inj_lock);
    for (unsigned i = 0; i < sd_inj_count && v == SD_INJ_PASS; ++i) {
        sd_inj_rule *r = &sd_inj_rules[i];
        if (!sd_inj_matches(r, h, payload)) {
            continue;
        }
        ++r->hits;
        switch (r->action) {
        case SD_INJ_A_DROP:
            v = SD_INJ_DROP;
            break;
        case SD_INJ_A_DUP:
            v = SD_INJ_DUP;
            break;
        case SD_INJ_A_DELAY:
            v         = SD_INJ_DELAY;
            *delay_ns = (uint64_t)r->delay_us * 1000;
            break;
        case SD_INJ_A_REORDER:
            v         = SD_INJ_DELAY;
            *delay_ns = 0;
            break;
        default:
            break;
        }
    }
    pthread_mutex_unlock(&sd_inj_lock);
    return v;
}

/* A held packet's time has come (engine, under sd_proc.lock). */
static void sd_inj_release(sd_timer *t)
{
    sd_inj_held *p = sd_container_of(t, sd_inj_held, timer);
    if (sd_ring_push(p->dst, &p->hdr, p->payload) == EAGAIN) {
        sd_timer_arm(&p->timer, sd_now_ns() + 50000); /* the ring is full: try again soon */
        return;
    }
    p->used = false;
}

/*
 * Holds a packet (under sd_proc.lock): for delay_ns, or (0) until the next
 * packet to the same destination has gone out. False when no room is left
 * (it then goes now).
 */
bool sd_inject_hold(int dst, const sd_pkt_hdr *h, const uint8_t *payload, uint64_t delay_ns)
{
    if (sd_inj_held_tab == nullptr) {
        sd_inj_held_tab = (sd_inj_held *)calloc(SD_INJ_MAX_HELD, sizeof(sd_inj_held));
        if (sd_inj_held_tab == nullptr) {
            return false;
        }
    }
    for (unsigned i = 0; i < SD_INJ_MAX_HELD; ++i) {
        sd_inj_held *p = &sd_inj_held_tab[i];
        if (p->used) {
            continue;
        }
        p->used       = true;
        p->after_next = delay_ns == 0;
        p->dst        = dst;
        p->hdr        = *h;
        memcpy(p->payload, payload, h->len);
        p->timer.fire = sd_inj_release;
        /* A reordered packet not overtaken within 10 ms goes out anyway. */
        sd_timer_arm(&p->timer, sd_now_ns() + (delay_ns ? delay_ns : 10000000ull));
        return true;
    }
    return false;
}

/* After a packet to dst went out: reordered packets held for dst follow it. */
void sd_inject_after_push(int dst)
{
    if (sd_inj_held_tab == nullptr) {
        return;
    }
    for (unsigned i = 0; i < SD_INJ_MAX_HELD; ++i) {
        sd_inj_held *p = &sd_inj_held_tab[i];
        if (p->used && p->after_next && p->dst == dst &&
            sd_ring_push(dst, &p->hdr, p->payload) != EAGAIN) {
            sd_timer_cancel(&p->timer);
            p->used = false;
        }
    }
}

static const char *const sd_cnt_names[SD_CNT_LAST] = {"qkey_viol",   "drop_no_qp", "drop_state",
                                                      "drop_no_rq",  "drop_dead",  "drop_route",
                                                      "drop_inject", "dup_inject", "rc_lost",
                                                      "rnr_nak",     "blackhole",  "cnak"};

/* A forced overrun is due on cq (under sd_proc.lock); it happens once. */
bool sd_inject_cq_overrun(sd_cq *cq)
{
    if (!cq->force_overrun) {
        return false;
    }
    cq->force_overrun = false;
    return true;
}

/*
 * Control call for tests:
 *   "inject <rule>"       add a rule, returns its index
 *   "inject clear"        remove every rule and held packet
 *   "hits <index>"        how often rule <index> acted
 *   "count <name> [dev port]"  a port counter of the fabric
 *   "rc_wakes"            how often connected packets woke this process's engine
 *   "engine_sleep"        how this process's engine sleeps now: 0 awake, 1 a
 *                          short nap, 2 until a wake or its next timer
 *   "event <type> [port]"  posts an async event to every open context
 *                          (port events name the port, default 1)
 *   "link down|up [port [dev]]"  takes a port's link down or up (the port
 *                          reads DOWN, connected traffic through it goes
 *                          nowhere) and posts PORT_ERR or PORT_ACTIVE
 *   "overrun [cq handle]"  the next completion of that CQ (every CQ of the
 *                          process when none is named) overruns it
 *   "placed"              how many RDMA writes this process placed in the
 *                          memory of others itself
 *   "publish_pid <pid>"   publishes pid (0: our own) as this process's in the
 *                          fabric: what a publication looks like that outlived
 *                          its process, whose pid then went to another
 * Returns a value >= 0 or -errno.
 */
SD_API long qrv_softdev_ctl(const char *cmd)
{
    if (cmd == nullptr) {
        return -EINVAL;
    }
    if (strncmp(cmd, "inject ", 7) == 0) {
        if (strcmp(cmd + 7, "clear") == 0) {
            pthread_mutex_lock(&sd_proc.lock);
            pthread_mutex_lock(&sd_inj_lock);
            sd_inj_count = 0;
            sd_inj_active.store(0, std::memory_order_release);
            if (sd_inj_held_tab) {
                for (unsigned i = 0; i < SD_INJ_MAX_HELD; ++i) {
                    sd_timer_cancel(&sd_inj_held_tab[i].timer);
                }
                memset(sd_inj_held_tab, 0, SD_INJ_MAX_HELD * sizeof(sd_inj_held));
            }
            pthread_mutex_unlock(&sd_inj_lock);
            pthread_mutex_unlock(&sd_proc.lock);
            return 0;
        }
        return sd_inj_add(cmd + 7);
    }
    if (strncmp(cmd, "hits ", 5) == 0) {
        unsigned i = (unsigned)strtoul(cmd + 5, nullptr, 0);
        return i < sd_inj_count ? (long)sd_inj_rules[i].hits : -EINVAL;
    }
    if (strncmp(cmd, "event ", 6) == 0) {
        unsigned type = 0, port = 1;
        if (sscanf(cmd + 6, "%u %u", &type, &port) < 1 || type > 31 || port < 1 ||
            port > SD_MAX_PORTS) {
            return -EINVAL;
        }
        bool port_event = type == IBV_EVENT_PORT_ACTIVE || type == IBV_EVENT_PORT_ERR ||
                          type == IBV_EVENT_LID_CHANGE || type == IBV_EVENT_PKEY_CHANGE ||
                          type == IBV_EVENT_SM_CHANGE || type == IBV_EVENT_CLIENT_REREGISTER ||
                          type == IBV_EVENT_GID_CHANGE;
        long n = 0;
        pthread_mutex_lock(&sd_proc.lock);
        for (sd_context *c = sd_proc.contexts; c; c = c->next, ++n) {
            sd_async_post(c, (ibv_event_type)type, port_event ? SD_OBJ_PORT : SD_OBJ_DEVICE, port,
                          0);
        }
        pthread_mutex_unlock(&sd_proc.lock);
        return n;
    }
    if (strncmp(cmd, "link ", 5) == 0) {
        char dir[8]   = "";
        unsigned port = 1, dev = 0;
        if (sscanf(cmd + 5, "%7s %u %u", dir, &port, &dev) < 1 || port < 1 || port > SD_MAX_PORTS ||
            dev >= SD_MAX_DEVICES || (strcmp(dir, "down") != 0 && strcmp(dir, "up") != 0)) {
            return -EINVAL;
        }
        bool down = strcmp(dir, "down") == 0;
        long n    = 0;
        pthread_mutex_lock(&sd_proc.lock);
        sd_link_set(dev, port, down);
        for (sd_context *c = sd_proc.contexts; c; c = c->next) {
            if (c->dev->index == dev) {
                sd_async_post(c, down ? IBV_EVENT_PORT_ERR : IBV_EVENT_PORT_ACTIVE, SD_OBJ_PORT,
                              port, 0);
                ++n;
            }
        }
        pthread_mutex_unlock(&sd_proc.lock);
        return n;
    }
    if (strncmp(cmd, "overrun", 7) == 0 && (cmd[7] == '\0' || cmd[7] == ' ')) {
        unsigned handle = 0;
        bool one        = sscanf(cmd + 7, "%u", &handle) == 1;
        long n          = 0;
        pthread_mutex_lock(&sd_proc.lock);
        for (uint32_t i = 0; i < SD_MAX_CQS; ++i) {
            sd_cq *cq = sd_proc.cqs[i];
            if (cq != nullptr && (!one || i == handle)) {
                cq->force_overrun = true;
                ++n;
            }
        }
        pthread_mutex_unlock(&sd_proc.lock);
        return one && n == 0 ? -ENOENT : n;
    }
    if (strcmp(cmd, "rc_wakes") == 0) {
        if (sd_proc.fab == nullptr || sd_proc.slot < 0) {
            return -ENODEV;
        }
        return (long)sd_proc.fab->procs[sd_proc.slot].rc_wakes.load(std::memory_order_relaxed);
    }
    if (strcmp(cmd, "placed") == 0) {
        return (long)sd_place_placed_count();
    }
    if (strncmp(cmd, "publish_pid ", 12) == 0) {
        char *end;
        long pid = strtol(cmd + 12, &end, 10);
        if (end == cmd + 12 || *end != '\0' || pid < 0 || pid > INT32_MAX) {
            return -EINVAL;
        }
        if (sd_proc.fab == nullptr || sd_proc.slot < 0) {
            return -ENODEV;
        }
        sd_proc.fab->procs[sd_proc.slot].pid = pid != 0 ? (int32_t)pid : (int32_t)getpid();
        return 0;
    }
    if (strcmp(cmd, "engine_sleep") == 0) {
        if (sd_proc.fab == nullptr || sd_proc.slot < 0) {
            return -ENODEV;
        }
        return (long)sd_proc.fab->procs[sd_proc.slot].sleeping.load(std::memory_order_seq_cst);
    }
    if (strncmp(cmd, "count ", 6) == 0) {
        char name[32] = "";
        unsigned dev = 0, port = 1;
        if (sscanf(cmd + 6, "%31s %u %u", name, &dev, &port) < 1) {
            return -EINVAL;
        }
        for (int i = 0; i < SD_CNT_LAST; ++i) {
            if (strcmp(name, sd_cnt_names[i]) == 0) {
                return sd_proc.fab ? (long)sd_fabric_counter(dev, port, i) : -ENODEV;
            }
        }
        return -EINVAL;
    }
    return -EINVAL;
}
