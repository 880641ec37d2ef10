/*
 * softdev devices and contexts: the device list, open and close, the device,
 * port, GID and P_Key queries, async events, fork behaviour and the helper
 * texts of the verbs library.
 */
#include "sd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#undef ibv_query_port

// Process-wide state shared by every context of this library. Its lock guards the QP, CQ and SRQ
// tables, the context list and the open count. The mutex is adaptive, and sd_atfork_child
// re-creates it in the child with the same type.
sd_proc_state sd_proc = {.lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};

// Static device records. ibv_get_device_list refills the first num_devices of them on each call,
// so an ibv_device pointer outlives the list array that named it. ibv_open_device accepts only
// pointers that fall inside this array.
static sd_device sd_devices[SD_MAX_DEVICES];

/* Operations of sd_cq.cc, sd_qp.cc and sd_srq.cc installed in every context. */
int sd_poll_cq(ibv_cq *cq, int num, ibv_wc *wc);
int sd_req_notify_cq(ibv_cq *cq, int solicited_only);
int sd_post_send(ibv_qp *qp, ibv_send_wr *wr, ibv_send_wr **bad);
int sd_post_recv(ibv_qp *qp, ibv_recv_wr *wr, ibv_recv_wr **bad);
int sd_post_srq_recv(ibv_srq *srq, ibv_recv_wr *wr, ibv_recv_wr **bad);

// Runs in the child after fork. The lock is initialised again because a parent thread may have
// held it at the moment of the fork, and no thread of the child could ever release it.
static void sd_atfork_child()
{
    /* The child's contexts are dead: the engine thread and the process slot
     * belong to the parent. A child forked with nothing open starts afresh. */
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&sd_proc.lock, &a);
    pthread_mutexattr_destroy(&a);
    // With no context open, forked_child stays false, so the child may open devices and attach to
    // the fabric on its own.
    if (sd_proc.open_contexts == 0) {
        return;
    }
    // From here ibv_open_device fails with EIO, ibv_close_device only closes the pipe ends, and
    // the destructor does nothing.
    sd_proc.forked_child = true;
    for (sd_context *c = sd_proc.contexts; c; c = c->next) {
        c->dead = true;
    }
}

__attribute__((constructor)) static void sd_device_init()
{
    // Registered at load time, so the child handler is in place before any fork that could copy
    // open contexts.
    pthread_atfork(nullptr, nullptr, sd_atfork_child);
}

/*
 * A process that exits with a device open leaves the fabric as a close would
 * (the last one removes it from /dev/shm). Other threads may still run: the
 * mapping stays, and a device lock or an engine that cannot be had quickly
 * leaves the slot to the next process that finds this one dead.
 */
__attribute__((destructor)) static void sd_device_fini()
{
    // Nothing to leave when no context is open, when the fabric was never attached, or in a forked
    // child whose slot belongs to the parent.
    if (sd_proc.forked_child || sd_proc.open_contexts == 0 || sd_proc.fab == nullptr) {
        return;
    }
    // Waits at most 1000000000 ns, that is one second, for the engine to stop. If it has not
    // stopped by then, the slot is left as it is.
    if (!sd_engine_stop_within(1000000000ull)) {
        return;
    }
    // trylock, because a thread still running at exit may hold the lock indefinitely, and blocking
    // here would hang the exit.
    if (pthread_mutex_trylock(&sd_proc.lock) != 0) {
        return;
    }
    sd_fabric_leave(false);
    pthread_mutex_unlock(&sd_proc.lock);
}

/* All processes of the host share one machine id, as they share one adapter
 * (read when the settings are, not per datagram). */
uint64_t sd_machine_hash()
{
    // Hash seed. Each byte of the id is folded in by xor and then multiply. With no readable file
    // the buffer stays empty, the loop does nothing, and every such host gets the same value.
    uint64_t h   = 1469598103934665603ull;
    // Zero-filled, and at most 63 bytes are read, so the buffer always ends in a NUL for the loop.
    // A trailing newline in the file is hashed along with the rest.
    char buf[64] = {0};
    int fd       = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        (void)n;
        close(fd);
    }
    for (const char *p = buf; *p; ++p) {
        h = (h ^ (uint8_t)*p) * 1099511628211ull;
    }
    return h;
}

uint16_t sd_port_lid(unsigned dev, unsigned port)
{
    // base = dev * SD_MAX_PORTS + port, so it is never 0 for port >= 1. It is shifted left by lmc,
    // which leaves the low lmc bits free for path bits. Example: device 0, port 1, lmc 2 gives
    // base 1 and LID 4.
    return (uint16_t)((dev * SD_MAX_PORTS + (port - 1) + 1) << sd_cfg.lmc);
}

void sd_port_gid(unsigned dev, unsigned port, uint8_t gid[16])
{
    // The interface id is the machine hash with the port's global index xored into the top byte.
    // Ports whose index fits in one byte therefore differ in that byte.
    uint64_t iid = sd_cfg.machine_hash ^ ((uint64_t)(dev * SD_MAX_PORTS + port) << 56);
    iid |= 1; /* never all zero */
    memset(gid, 0, 16);
    // Link-local subnet prefix fe80::/64 in bytes 0 to 7.
    gid[0] = 0xfe;
    gid[1] = 0x80;
    // The interface id is stored big-endian, most significant byte first, in gid[8..15].
    for (int i = 0; i < 8; ++i) {
        gid[8 + i] = (uint8_t)(iid >> (56 - 8 * i));
    }
}

// Inverse of sd_port_lid. It also returns the path bits that the LMC leaves in the low bits of the
// LID.
bool sd_lid_lookup(uint16_t lid, unsigned *dev, unsigned *port, uint8_t *path_bits)
{
    // Drop the path bits to recover the base.
    unsigned base = lid >> sd_cfg.lmc;
    // sd_port_lid never produces base 0, so LIDs 0 to 2^lmc-1 name no port.
    if (base == 0) {
        return false;
    }
    unsigned idx = base - 1;
    // Arithmetic alone would accept ports and devices beyond the current configuration, so each
    // part is checked against it.
    if (idx / SD_MAX_PORTS >= sd_cfg.num_devices || idx % SD_MAX_PORTS >= sd_cfg.num_ports) {
        return false;
    }
    *dev       = idx / SD_MAX_PORTS;
    *port      = idx % SD_MAX_PORTS + 1;
    *path_bits = (uint8_t)(lid & ((1u << sd_cfg.lmc) - 1));
    return true;
}

// Linear search that recomputes every configured port's GID, so the cost is num_devices times
// num_ports. A GID made from another machine hash matches none of them.
bool sd_gid_lookup(const uint8_t gid[16], unsigned *dev, unsigned *port)
{
    uint8_t g[16];
    for (unsigned d = 0; d < sd_cfg.num_devices; ++d) {
        for (unsigned p = 1; p <= sd_cfg.num_ports; ++p) {
            sd_port_gid(d, p, g);
            if (memcmp(g, gid, 16) == 0) {
                *dev  = d;
                *port = p;
                return true;
            }
        }
    }
    return false;
}

bool sd_port_valid(sd_context *ctx, unsigned port)
{
    // Ports are numbered from 1 to num_ports on every device. Port 0 is refused.
    return port >= 1 && port <= sd_cfg.num_ports;
}

/* A real adapter next to softdev would be shadowed: refuse unless forced. */
static bool sd_real_adapter_present()
{
    // Any entry under /sys/class/infiniband other than dot-names counts as an adapter. A missing
    // directory counts as none.
    DIR *d     = opendir("/sys/class/infiniband");
    bool found = false;
    if (d == nullptr) {
        return false;
    }
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] != '.') {
            found = true;
        }
    }
    closedir(d);
    return found;
}

/* snprintf into a path buffer; false when the name does not fit (a cut name
 * would create, or rename over, another file). */
static bool sd_format_path(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static bool sd_format_path(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write. A value of size or more means the output
    // was cut, and a negative value means an error; both give false.
    return (n >= 0) && ((size_t)n < size);
}

// Writes to path.<pid> and then renames it over path, so a reader sees either the old file or the
// complete new one. The pid suffix keeps processes that write the same file at once from sharing a
// temporary file.
static void sd_write_file(const char *path, const char *text)
{
    char tmp[512];
    if (!sd_format_path(tmp, sizeof(tmp), "%s.%d", path, (int)getpid())) {
        return;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t n = write(fd, text, strlen(text));
    (void)n;
    close(fd);
    rename(tmp, path);
}

/* <ibdev_path>/device/local_cpus: every CPU of the host is local. */
static void sd_make_sysfs(sd_device *dev)
{
    // The parent of ibdev_path, the .sysfs root, is created first, because mkdir makes one level
    // only. An existing directory is left as it is.
    char path[512];
    if (!sd_format_path(path, sizeof(path), "%s", dev->super.ibdev_path)) {
        return;
    }
    char *slash = strrchr(path, '/');
    if (slash) {
        *slash = '\0';
        mkdir(path, 0755);
    }
    mkdir(dev->super.ibdev_path, 0755);
    if (!sd_format_path(path, sizeof(path), "%s/device", dev->super.ibdev_path)) {
        return;
    }
    mkdir(path, 0755);
    // The CPU count is clamped to the range 1 to 1024, which keeps the mask within its buffer: at
    // most 32 words of 9 characters.
    long ncpu = sysconf(_SC_NPROCESSORS_CONF);
    if (ncpu < 1) {
        ncpu = 1;
    }
    if (ncpu > 1024) {
        ncpu = 1024;
    }
    char mask[512] = "";
    size_t len     = 0;
    // Builds a sysfs-style cpumask of 32-bit hex words, highest group first, separated by commas.
    // Example: 40 CPUs gives g=1 with 8 bits, 000000ff, then g=0 with all bits set, so the text is
    // "000000ff,ffffffff\n".
    for (long g = (ncpu + 31) / 32 - 1; g >= 0; --g) {
        long bits  = ncpu - g * 32;
        uint32_t w = bits >= 32 ? 0xffffffffu : ((1u << bits) - 1);
        len += snprintf(mask + len, sizeof(mask) - len, "%s%08x", len ? "," : "", w);
    }
    snprintf(mask + len, sizeof(mask) - len, "\n");
    if (sd_format_path(path, sizeof(path), "%s/device/local_cpus", dev->super.ibdev_path)) {
        sd_write_file(path, mask);
    }
    if (sd_format_path(path, sizeof(path), "%s/board_id", dev->super.ibdev_path)) {
        sd_write_file(path, "QRV_SOFTDEV\n");
    }
}

SD_API struct ibv_device **ibv_get_device_list(int *num_devices)
{
    if (num_devices) {
        *num_devices = 0;
    }
    // Settings are reloaded only while no context is open, so open contexts never see them change
    // underneath.
    pthread_mutex_lock(&sd_proc.lock);
    if (sd_proc.open_contexts == 0) {
        sd_config_load();
    }
    pthread_mutex_unlock(&sd_proc.lock);

    if (!sd_cfg.force && sd_real_adapter_present()) {
        sd_warn(
            "a real adapter is present; softdev offers no device (QRV_SOFTDEV_FORCE=1 overrides)");
        errno = ENOSYS;
        return nullptr;
    }

    /* The sysfs stand-in is made when a device is opened (and removed with the fabric). */
    char root[160];
    // Device paths are named under /dev/shm after the fabric. sd_make_sysfs creates the
    // directories on open.
    snprintf(root, sizeof(root), "/dev/shm/%s.sysfs", sd_cfg.fabric);

    // One extra entry: calloc leaves the last pointer NULL, which ends the list.
    struct ibv_device **list = (struct ibv_device **)calloc(sd_cfg.num_devices + 1, sizeof(*list));
    if (list == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    uint64_t mh = sd_cfg.machine_hash;
    for (unsigned i = 0; i < sd_cfg.num_devices; ++i) {
        sd_device *d            = &sd_devices[i];
        d->index                = i;
        d->super.node_type      = IBV_NODE_CA;
        d->super.transport_type = IBV_TRANSPORT_IB;
        snprintf(d->super.name, sizeof(d->super.name), "softdev_%u", i);
        snprintf(d->super.dev_name, sizeof(d->super.dev_name), "uverbs%u", i);
        snprintf(d->super.dev_path, sizeof(d->super.dev_path), "%s/uverbs%u", root, i);
        snprintf(d->super.ibdev_path, sizeof(d->super.ibdev_path), "%s/softdev_%u", root, i);
        // GUID = machine hash with its low byte replaced by the device index, stored big-endian.
        d->guid = sd_be64((mh & ~0xffull) | i);
        list[i] = &d->super;
    }
    if (num_devices) {
        *num_devices = (int)sd_cfg.num_devices;
    }
    return list;
}

SD_API void ibv_free_device_list(struct ibv_device **list)
{
    // Frees only the array. The device records it points to are static.
    free(list);
}

SD_API const char *ibv_get_device_name(struct ibv_device *device)
{
    return device ? device->name : nullptr;
}

SD_API __be64 ibv_get_device_guid(struct ibv_device *device)
{
    // Recovers the record that embeds the ibv_device. This is valid only for pointers handed out
    // by ibv_get_device_list.
    return sd_container_of(device, sd_device, super)->guid;
}

SD_API int ibv_get_device_index(struct ibv_device *device)
{
    return (int)sd_container_of(device, sd_device, super)->index;
}

SD_API struct ibv_context *ibv_open_device(struct ibv_device *device)
{
    if (device == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (sd_proc.forked_child) {
        errno = EIO;
        return nullptr;
    }
    sd_device *dev = sd_container_of(device, sd_device, super);
    // The pointer must lie in sd_devices, and its index must be within the current configuration,
    // which a reload may have shrunk.
    if (dev < sd_devices || dev >= sd_devices + SD_MAX_DEVICES ||
        dev->index >= sd_cfg.num_devices) {
        errno = ENODEV;
        return nullptr;
    }

    sd_context *ctx = (sd_context *)calloc(1, sizeof(*ctx));
    int fds[2]      = {-1, -1};
    if (ctx == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The pipe carries sd_async_rec records from the engine to ibv_get_async_event. The read end
    // is the context's async_fd and keeps its default blocking mode.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        goto err_free;
    }
    /* The writer is the engine, which must never block. */
    fcntl(fds[1], F_SETFL, O_NONBLOCK);

    ctx->dev                    = dev;
    ctx->async_wr               = fds[1];
    ctx->super.device           = device;
    // There is no kernel command channel behind this context.
    ctx->super.cmd_fd           = -1;
    ctx->super.async_fd         = fds[0];
    ctx->super.num_comp_vectors = sd_cfg.num_comp_vectors;
    pthread_mutex_init(&ctx->super.mutex, nullptr);
    ctx->super.ops.poll_cq         = sd_poll_cq;
    ctx->super.ops.req_notify_cq   = sd_req_notify_cq;
    ctx->super.ops.post_send       = sd_post_send;
    ctx->super.ops.post_recv       = sd_post_recv;
    ctx->super.ops.post_srq_recv   = sd_post_srq_recv;
    /* An extended context without calls of its own (see sd_context). */
    ctx->super.abi_compat          = __VERBS_ABI_IS_EXTENDED;
    verbs_get_ctx(&ctx->super)->sz = sizeof(struct verbs_context);

    pthread_mutex_lock(&sd_proc.lock);
    // Only the first open in the process loads the injection rules, attaches the fabric and starts
    // the engine. If the engine fails to start, the fabric is detached again, so a failed open
    // leaves nothing attached.
    if (sd_proc.open_contexts == 0) {
        sd_inject_load_env();
        int ret = sd_fabric_attach();
        if (ret == 0 && (ret = sd_engine_start()) != 0) {
            sd_fabric_detach();
        }
        if (ret != 0) {
            pthread_mutex_unlock(&sd_proc.lock);
            errno = ret;
            goto err_pipe;
        }
    }
    // The count rises only after a successful attach, and under the lock, so the first-open test
    // above stays consistent between threads.
    ++sd_proc.open_contexts;
    /* The last process to leave the fabric may have removed it meanwhile. */
    sd_make_sysfs(dev);
    // Pushed onto the context list that the fork handler and ibv_close_device walk.
    ctx->next        = sd_proc.contexts;
    sd_proc.contexts = ctx;
    pthread_mutex_unlock(&sd_proc.lock);
    sd_debug("opened %s", device->name);
    return &ctx->super;

err_pipe:
    close(fds[0]);
    close(fds[1]);
err_free:
    free(ctx);
    return nullptr;
}

SD_API int ibv_close_device(struct ibv_context *context)
{
    sd_context *ctx = sd_ctx(context);
    bool last       = false;

    // In a forked child the process tables belong to the parent's fabric slot, so only the
    // descriptors and the record are released.
    if (sd_proc.forked_child) {
        /* Leave the parent's slot and engine alone; release only memory. */
        close(ctx->super.async_fd);
        close(ctx->async_wr);
        return 0;
    }
    pthread_mutex_lock(&sd_proc.lock);
    /* Objects left open die with the context, as the kernel destroys them: the
     * engine must not reach them through the closed context afterwards. */
    unsigned left = 0;
    // Contexts keep no list of their own queues, so the whole QP table is scanned. Each QP of this
    // context leaves the direct and kicked lists, drops its receive interest if it was direct, and
    // leaves the counters. Its slot is cleared with release order so the engine reads NULL, and
    // its number is freed.
    for (uint32_t i = 0; i < SD_MAX_QPS; ++i) {
        sd_qp *qp = sd_proc.qps[i];
        if (qp != nullptr && qp->ctx == ctx) {
            sd_proc.direct_qps.remove(qp);
            sd_proc.kicked_qps.remove(qp);
            sd_rc_forget(qp);
            if (qp->direct) {
                sd_fabric_want_rx(-1);
            }
            sd_proc.n_qps.fetch_sub(1, std::memory_order_relaxed);
            if (sd_qp_counts_connected(qp)) {
                sd_proc.n_connected.fetch_sub(1, std::memory_order_relaxed);
            }
            __atomic_store_n(&sd_proc.qps[i], (sd_qp *)nullptr, __ATOMIC_RELEASE);
            sd_fabric_free_qpn(qp->super.qp_num);
            ++left;
        }
    }
    // CQs are matched through super.context, not through a ctx field.
    for (uint32_t i = 0; i < SD_MAX_CQS; ++i) {
        sd_cq *cq = sd_proc.cqs[i];
        if (cq != nullptr && cq->super.context == context) {
            sd_proc.cmp_cqs.remove(cq);
            if (cq->direct) {
                sd_fabric_want_rx(-1);
            }
            /* seq_cst as every take of the arm (see ibv_destroy_cq) */
            if (cq->arm.exchange(0, std::memory_order_seq_cst) != 0) {
                sd_fabric_want_rx(-1);
            }
            sd_proc.cqs[i] = nullptr;
            ++left;
        }
    }
    for (uint32_t i = 0; i < SD_MAX_SRQS; ++i) {
        if (sd_proc.srqs[i] != nullptr && sd_proc.srqs[i]->ctx == ctx) {
            sd_proc.srqs[i] = nullptr;
            ++left;
        }
    }
    if (left) {
        sd_warn("%s closed with %u queue(s) still open; they are gone", ctx->dev->super.name, left);
    }
    // Unlinks the context by pointer-to-pointer, so the head of the list needs no special case.
    for (sd_context **pp = &sd_proc.contexts; *pp; pp = &(*pp)->next) {
        if (*pp == ctx) {
            *pp = ctx->next;
            break;
        }
    }
    // The engine is stopped with the lock released. The count is then checked again under the
    // lock, because another thread may have opened a context in between; in that case the fabric
    // stays attached.
    last = --sd_proc.open_contexts == 0;
    pthread_mutex_unlock(&sd_proc.lock);
    if (last) {
        sd_engine_stop();
        pthread_mutex_lock(&sd_proc.lock);
        if (sd_proc.open_contexts == 0) {
            sd_fabric_detach();
        }
        pthread_mutex_unlock(&sd_proc.lock);
    }
    close(ctx->super.async_fd);
    close(ctx->async_wr);
    free(ctx);
    return 0;
}

static void sd_fill_device_attr(sd_context *ctx, struct ibv_device_attr *a)
{
    memset(a, 0, sizeof(*a));
    snprintf(a->fw_ver, sizeof(a->fw_ver), "5.0.1");
    a->node_guid        = ctx->dev->guid;
    a->sys_image_guid   = ctx->dev->guid;
    // No limit on region size.
    a->max_mr_size      = ~0ull;
    a->page_size_cap    = 0xfffff000;
    a->vendor_id        = sd_cfg.vendor_id;
    a->vendor_part_id   = sd_cfg.vendor_part_id;
    a->hw_ver           = 5;
    a->max_qp           = SD_MAX_QPS;
    a->max_qp_wr        = (int)sd_cfg.max_qp_wr;
    /* Only what is emulated. Atomics run with the CPU's atomic instructions
     * on the target memory: atomic against the CPU as well. */
    a->device_cap_flags = IBV_DEVICE_PORT_ACTIVE_EVENT | IBV_DEVICE_N_NOTIFY_CQ |
                          IBV_DEVICE_RC_RNR_NAK_GEN;
    a->max_sge             = SD_MAX_SGE;
    a->max_sge_rd          = SD_MAX_SGE;
    a->max_cq              = SD_MAX_CQS;
    a->max_cqe             = (int)sd_cfg.max_cqe;
    a->max_mr              = SD_MAX_MRS;
    a->max_pd              = 1 << 16;
    a->max_qp_rd_atom      = 16;
    // 16 per QP, the same as max_qp_rd_atom, times the QP table size.
    a->max_res_rd_atom     = 16 * SD_MAX_QPS;
    a->max_qp_init_rd_atom = 16;
    // Atomics are offered only when the configuration enables them.
    a->atomic_cap          = (sd_cfg.caps & SD_CAP_ATOMICS) ? IBV_ATOMIC_GLOB : IBV_ATOMIC_NONE;
    a->max_ah              = 1 << 20;
    a->max_srq             = SD_MAX_SRQS;
    a->max_srq_wr          = (int)sd_cfg.max_srq_wr;
    a->max_srq_sge         = SD_MAX_SGE;
    // One P_Key, matching ibv_query_pkey and ibv_get_pkey_index.
    a->max_pkeys           = 1;
    a->local_ca_ack_delay  = 16;
    a->phys_port_cnt       = (uint8_t)sd_cfg.num_ports;
}

SD_API int ibv_query_device(struct ibv_context *context, struct ibv_device_attr *attr)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    sd_fill_device_attr(ctx, attr);
    return 0;
}

void sd_query_device_attr(sd_context *ctx, struct ibv_device_attr *attr)
{
    sd_fill_device_attr(ctx, attr);
}

SD_API int ibv_query_port(struct ibv_context *context, uint8_t port_num,
                          struct _compat_ibv_port_attr *port_attr)
{
    sd_context *ctx         = sd_ctx(context);
    struct ibv_port_attr *a = (struct ibv_port_attr *)port_attr;
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    if (!sd_port_valid(ctx, port_num)) {
        return EINVAL;
    }
    memset(a, 0, sizeof(*a));
    // The port reads DOWN when its whole device is configured down, or when the fabric reports
    // this port's link down for this process's slot. Otherwise it takes the configured state.
    a->state          = ((int)ctx->dev->index == sd_cfg.down_device ||
                sd_link_is_down(sd_proc.slot, ctx->dev->index, port_num))
                            ? IBV_PORT_DOWN
                            : sd_cfg.port_state;
    a->max_mtu        = IBV_MTU_4096;
    a->active_mtu     = sd_cfg.mtu;
    a->gid_tbl_len    = 4;
    a->port_cap_flags = 0;
    a->max_msg_sz     = 1u << 30;
    a->qkey_viol_cntr = sd_fabric_counter(ctx->dev->index, port_num, SD_CNT_QKEY_VIOL);
    a->pkey_tbl_len   = 1;
    // An Ethernet link layer reports LID 0. InfiniBand reports the LID from sd_port_lid with the
    // configured lmc.
    a->lid            = sd_cfg.link_layer == IBV_LINK_LAYER_ETHERNET ? 0
                                                                     : sd_port_lid(ctx->dev->index, port_num);
    a->sm_lid         = 1;
    a->lmc            = sd_cfg.lmc;
    a->max_vl_num     = 4;
    a->subnet_timeout = 18;
    a->active_width   = 2;  /* 4x */
    a->active_speed   = 32; /* EDR */
    // The physical state follows the logical one: one value for ACTIVE, another for every other
    // state.
    a->phys_state     = a->state == IBV_PORT_ACTIVE ? 5 : 3;
    a->link_layer     = sd_cfg.link_layer;
    return 0;
}

SD_API int ibv_query_gid(struct ibv_context *context, uint8_t port_num, int index,
                         union ibv_gid *gid)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        return EIO;
    }
    // Indexes 0 to 3 match gid_tbl_len.
    if (!sd_port_valid(ctx, port_num) || index < 0 || index >= 4) {
        return EINVAL;
    }
    memset(gid, 0, sizeof(*gid));
    /* Only index 0 holds an address; the rest of the table is empty (zero). */
    if (index == 0) {
        sd_port_gid(ctx->dev->index, port_num, gid->raw);
    }
    return 0;
}

SD_API int ibv_query_gid_type(struct ibv_context *context, uint8_t port_num, unsigned index,
                              int *type)
{
    // Checks only the port and the index. A dead context is not refused here.
    if (!sd_port_valid(sd_ctx(context), port_num) || index >= 4) {
        return EINVAL;
    }
    *type = 0; /* IB / RoCE v1 */
    return 0;
}

SD_API int ibv_query_pkey(struct ibv_context *context, uint8_t port_num, int index, __be16 *pkey)
{
    if (!sd_port_valid(sd_ctx(context), port_num) || index != 0) {
        return EINVAL;
    }
    *pkey = sd_be16(0xffff);
    return 0;
}

SD_API int ibv_get_pkey_index(struct ibv_context *context, uint8_t port_num, __be16 pkey)
{
    if (!sd_port_valid(sd_ctx(context), port_num)) {
        return -EINVAL;
    }
    // Only the low 15 bits are compared, so both the full and the limited member of the default
    // partition map to index 0. Example: 0xffff and 0x7fff give 0, while 0x8001 gives -ENOENT.
    // Errors are returned negated.
    return (sd_be16(pkey) & 0x7fff) == 0x7fff ? 0 : -ENOENT;
}

void sd_async_post(sd_context *ctx, ibv_event_type type, sd_obj_kind kind, uint32_t handle,
                   uint32_t gen)
{
    sd_async_rec rec = {(uint32_t)type, (uint32_t)kind, handle, gen};
    // The write end is non-blocking. When the pipe is full, the event is dropped with a warning
    // instead of stalling the engine.
    if (write(ctx->async_wr, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) {
        sd_warn("%s: async event %d lost (%m)", ctx->dev->super.name, (int)type);
    }
}

SD_API int ibv_get_async_event(struct ibv_context *context, struct ibv_async_event *event)
{
    sd_context *ctx = sd_ctx(context);
    // One record per read. The call blocks while the pipe is empty. The handle is resolved to a
    // live object under the lock, and the generation check keeps an event for a slot that has
    // since been reused from reaching the new object: QPs use their qp_num as generation, CQs and
    // SRQs a gen field.
    for (;;) {
        sd_async_rec rec;
        ssize_t n = read(ctx->super.async_fd, &rec, sizeof(rec));
        if (n < 0) {
            return -1;
        }
        if (n != (ssize_t)sizeof(rec)) {
            errno = EIO;
            return -1;
        }
        memset(event, 0, sizeof(*event));
        event->event_type = (ibv_event_type)rec.type;
        pthread_mutex_lock(&sd_proc.lock);
        bool ok = true;
        switch (rec.kind) {
        case SD_OBJ_CQ: {
            sd_cq *cq = sd_cq_by_handle(rec.handle, rec.gen);
            ok        = cq != nullptr;
            if (ok) {
                event->element.cq = &cq->super;
            }
            break;
        }
        case SD_OBJ_QP: {
            sd_qp *qp = rec.handle < SD_MAX_QPS ? sd_proc.qps[rec.handle] : nullptr;
            ok        = qp != nullptr && qp->super.qp_num == rec.gen;
            if (ok) {
                event->element.qp = &qp->super;
            }
            break;
        }
        case SD_OBJ_SRQ: {
            sd_srq *srq = rec.handle < SD_MAX_SRQS ? sd_proc.srqs[rec.handle] : nullptr;
            ok          = srq != nullptr && srq->gen == rec.gen;
            if (ok) {
                event->element.srq = &srq->super;
            }
            break;
        }
        case SD_OBJ_PORT:
            // Port events carry the port number in the handle field. Other kinds are returned with
            // no element.
            event->element.port_num = (int)rec.handle;
            break;
        default:
            break;
        }
        pthread_mutex_unlock(&sd_proc.lock);
        if (ok) {
            return 0;
        }
        /* The object is gone: its event goes with it. */
    }
}

// Nothing to release: an event holds no reference on its object here.
SD_API void ibv_ack_async_event(struct ibv_async_event *event) {}

SD_API int ibv_fork_init(void)
{
    // Only the flag is recorded. The range calls below do nothing and report success.
    sd_proc.fork_init = true;
    return 0;
}

SD_API enum ibv_fork_status ibv_is_fork_initialized(void)
{
    return sd_proc.fork_init ? IBV_FORK_ENABLED : IBV_FORK_DISABLED;
}

SD_API int ibv_dontfork_range(void *base, size_t size)
{
    return 0;
}
SD_API int ibv_dofork_range(void *base, size_t size)
{
    return 0;
}

SD_API int ibv_attach_mcast(struct ibv_qp *qp, const union ibv_gid *gid, uint16_t lid)
{
    return EOPNOTSUPP;
}

SD_API int ibv_detach_mcast(struct ibv_qp *qp, const union ibv_gid *gid, uint16_t lid)
{
    return EOPNOTSUPP;
}

SD_API const char *ibv_node_type_str(enum ibv_node_type node_type)
{
    static const char *const names[] = {"unknown",           "InfiniBand channel adapter",
                                        "InfiniBand switch", "InfiniBand router",
                                        "iWARP NIC",         "usNIC",
                                        "usNIC UDP",         "unspecified"};
    // The negative check keeps a signed enum value from indexing before the array.
    return (node_type >= 0 && (size_t)node_type < sizeof(names) / sizeof(names[0]))
               ? names[node_type]
               : "unknown";
}

SD_API const char *ibv_port_state_str(enum ibv_port_state port_state)
{
    static const char *const names[] = {"PORT_NOP",   "PORT_DOWN",   "PORT_INIT",
                                        "PORT_ARMED", "PORT_ACTIVE", "PORT_ACTIVE_DEFER"};
    // A negative value becomes a huge size_t, so it falls to "unknown".
    return ((size_t)port_state < sizeof(names) / sizeof(names[0])) ? names[port_state] : "unknown";
}

SD_API const char *ibv_event_type_str(enum ibv_event_type event)
{
    static const char *const names[] = {"CQ error",
                                        "local work queue catastrophic error",
                                        "invalid request local work queue error",
                                        "local access violation work queue error",
                                        "communication established",
                                        "send queue drained",
                                        "path migrated",
                                        "path migration request error",
                                        "local catastrophic error",
                                        "port active",
                                        "port error",
                                        "LID change",
                                        "P_Key change",
                                        "SM change",
                                        "SRQ catastrophic error",
                                        "SRQ limit reached",
                                        "last WQE reached",
                                        "client reregistration",
                                        "GID table change",
                                        "WQ fatal"};
    return ((size_t)event < sizeof(names) / sizeof(names[0])) ? names[event] : "unknown";
}

SD_API const char *ibv_wc_status_str(enum ibv_wc_status status)
{
    static const char *const names[] = {"success",
                                        "local length error",
                                        "local QP operation error",
                                        "local EE context operation error",
                                        "local protection error",
                                        "Work Request Flushed Error",
                                        "memory management operation error",
                                        "bad response error",
                                        "local access error",
                                        "remote invalid request error",
                                        "remote access error",
                                        "remote operation error",
                                        "transport retry counter exceeded",
                                        "RNR retry counter exceeded",
                                        "local RDD violation error",
                                        "remote invalid RD request",
                                        "aborted error",
                                        "invalid EE context number",
                                        "invalid EE context state",
                                        "fatal error",
                                        "response timeout error",
                                        "general error",
                                        "TM error",
                                        "TM rendezvous incomplete"};
    return ((size_t)status < sizeof(names) / sizeof(names[0])) ? names[status] : "unknown";
}

SD_API int ibv_rate_to_mult(enum ibv_rate rate)
{
    // Returns the multiple of 2.5 Gb/s; a rate not listed gives -1.
    switch (rate) {
    case IBV_RATE_2_5_GBPS:
        return 1;
    case IBV_RATE_5_GBPS:
        return 2;
    case IBV_RATE_10_GBPS:
        return 4;
    case IBV_RATE_20_GBPS:
        return 8;
    case IBV_RATE_30_GBPS:
        return 12;
    case IBV_RATE_40_GBPS:
        return 16;
    case IBV_RATE_60_GBPS:
        return 24;
    case IBV_RATE_80_GBPS:
        return 32;
    case IBV_RATE_120_GBPS:
        return 48;
    default:
        return -1;
    }
}

SD_API enum ibv_rate mult_to_ibv_rate(int mult)
{
    switch (mult) {
    case 1:
        return IBV_RATE_2_5_GBPS;
    case 2:
        return IBV_RATE_5_GBPS;
    case 4:
        return IBV_RATE_10_GBPS;
    case 8:
        return IBV_RATE_20_GBPS;
    case 12:
        return IBV_RATE_30_GBPS;
    case 16:
        return IBV_RATE_40_GBPS;
    case 24:
        return IBV_RATE_60_GBPS;
    case 32:
        return IBV_RATE_80_GBPS;
    case 48:
        return IBV_RATE_120_GBPS;
    default:
        return IBV_RATE_MAX;
    }
}

SD_API int ibv_rate_to_mbps(enum ibv_rate rate)
{
    int m = ibv_rate_to_mult(rate);
    // Example: 40 Gb/s is multiple 16, which gives 40000 Mb/s.
    return m > 0 ? m * 2500 : -1;
}

SD_API enum ibv_rate mbps_to_ibv_rate(int mbps)
{
    // mbps must be an exact multiple of 2500 with a listed multiple. Example: 25000 gives multiple
    // 10, which has no case, so the result is IBV_RATE_MAX.
    return mbps % 2500 == 0 ? mult_to_ibv_rate(mbps / 2500) : IBV_RATE_MAX;
}

SD_API const char *ibv_get_sysfs_path(void)
{
    // Fixed root. The device paths of this library point under /dev/shm instead.
    return "/sys";
}

SD_API int ibv_read_sysfs_file(const char *dir, const char *file, char *buf, size_t size)
{
    char path[512];
    if (size == 0) {
        return -1;
    }
    // Reads at most size bytes in a single read. If the buffer fills, the last byte gives way to
    // the terminating NUL, and one trailing newline is removed. Example: size 8 and a file holding
    // "abc\n" give n=4, then buf "abc" and a return value of 3.
    snprintf(path, sizeof(path), "%s/%s", dir, file);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = read(fd, buf, size);
    close(fd);
    if (n < 0) {
        return -1;
    }
    if ((size_t)n == size) {
        --n;
    }
    buf[n] = '\0';
    if (n > 0 && buf[n - 1] == '\n') {
        buf[--n] = '\0';
    }
    return (int)n;
}
