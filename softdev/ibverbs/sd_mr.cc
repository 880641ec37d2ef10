/*
 * softdev protection domains and memory registrations. A key holds the
 * registration's table index (bits 8-31) and a tag (bits 0-7) that changes at
 * every reuse of the index, so a stale key is refused. Keys are local to the
 * process: every access to registered memory runs in the owner's engine.
 */
#include "sd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#undef ibv_reg_mr

static sd_mr *sd_mrs[SD_MAX_MRS];
static uint8_t sd_mr_tags[SD_MAX_MRS];
static uint32_t sd_mr_next;
static pthread_mutex_t sd_mr_lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t sd_mr_locked; /* bytes pinned, with QRV_SOFTDEV_MEMLOCK (under sd_mr_lock) */

/*
 * Pinned memory counts against RLIMIT_MEMLOCK, as the kernel counts it: every
 * registration its pages, overlaps counted twice, on-demand ones not at all.
 * A registration beyond the limit fails with ENOMEM.
 */
static size_t sd_mr_pinned_len(const void *addr, size_t len)
{
    long page       = sysconf(_SC_PAGESIZE);
    uintptr_t start = (uintptr_t)addr & ~(uintptr_t)(page - 1);
    uintptr_t end   = ((uintptr_t)addr + len + page - 1) & ~(uintptr_t)(page - 1);
    return end - start;
}

static bool sd_mr_lock_pages(size_t bytes)
{
    struct rlimit rl;
    if (!sd_cfg.memlock || bytes == 0) {
        return true;
    }
    if (getrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
        return true;
    }
    pthread_mutex_lock(&sd_mr_lock);
    bool ok = rl.rlim_cur == RLIM_INFINITY || sd_mr_locked + bytes <= rl.rlim_cur;
    if (ok) {
        sd_mr_locked += bytes;
    }
    pthread_mutex_unlock(&sd_mr_lock);
    if (!ok) {
        sd_debug("registration of %zu bytes exceeds RLIMIT_MEMLOCK (%llu bytes, %llu pinned)",
                 bytes, (unsigned long long)rl.rlim_cur, (unsigned long long)sd_mr_locked);
    }
    return ok;
}

static void sd_mr_unlock_pages(size_t bytes)
{
    if (bytes == 0) {
        return;
    }
    pthread_mutex_lock(&sd_mr_lock);
    sd_mr_locked -= bytes < sd_mr_locked ? bytes : sd_mr_locked;
    pthread_mutex_unlock(&sd_mr_lock);
}

SD_API struct ibv_pd *ibv_alloc_pd(struct ibv_context *context)
{
    static std::atomic<uint32_t> handles{1};
    if (sd_ctx_dead(sd_ctx(context))) {
        errno = EIO;
        return nullptr;
    }
    sd_pd *pd = (sd_pd *)calloc(1, sizeof(*pd));
    if (pd == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pd->super.context = context;
    pd->super.handle  = handles.fetch_add(1, std::memory_order_relaxed);
    return &pd->super;
}

SD_API int ibv_dealloc_pd(struct ibv_pd *pd)
{
    sd_pd *p  = sd_pd_of(pd);
    int users = p->users.load(std::memory_order_acquire);
    if (users != 0) {
        /* The kernel keeps a domain that objects still name. */
        sd_debug("protection domain %u still has %d object(s)", pd->handle, users);
        return EBUSY;
    }
    free(p);
    return 0;
}

/* Registration requires mapped memory, as pinning does. */
bool sd_range_mapped(const void *addr, size_t len)
{
    long page       = sysconf(_SC_PAGESIZE);
    uintptr_t start = (uintptr_t)addr & ~(uintptr_t)(page - 1);
    uintptr_t end   = ((uintptr_t)addr + len + page - 1) & ~(uintptr_t)(page - 1);
    unsigned char vec[256];
    while (start < end) {
        size_t pages = (end - start) / page;
        if (pages > sizeof(vec)) {
            pages = sizeof(vec);
        }
        if (mincore((void *)start, pages * page, vec) != 0) {
            return false;
        }
        start += pages * page;
    }
    return true;
}

sd_mr *sd_mr_lookup(uint32_t key)
{
    uint32_t idx = key >> 8;
    if (idx >= SD_MAX_MRS) {
        return nullptr;
    }
    sd_mr *mr = sd_mrs[idx];
    if (mr == nullptr || mr->super.lkey != key) {
        return nullptr;
    }
    return mr;
}

static int sd_mr_insert(sd_mr *mr)
{
    pthread_mutex_lock(&sd_mr_lock);
    for (uint32_t n = 0; n < SD_MAX_MRS - 1; ++n) {
        uint32_t idx = 1 + (sd_mr_next + n) % (SD_MAX_MRS - 1);
        if (sd_mrs[idx] == nullptr) {
            uint32_t key     = (idx << 8) | ++sd_mr_tags[idx];
            mr->super.lkey   = key;
            mr->super.rkey   = key;
            mr->super.handle = idx;
            sd_mrs[idx]      = mr;
            sd_mr_next       = idx;
            pthread_mutex_unlock(&sd_mr_lock);
            return 0;
        }
    }
    pthread_mutex_unlock(&sd_mr_lock);
    return ENOMEM;
}

/* Shared by ibv_reg_mr and the extended registration. */
struct ibv_mr *sd_reg_mr(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova,
                         uint32_t access, sd_mr_kind kind)
{
    if (sd_ctx_dead(sd_ctx(pd->context))) {
        errno = EIO;
        return nullptr;
    }
    /* Remote write and atomic access need local write, as on hardware. */
    if ((access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) &&
        !(access & IBV_ACCESS_LOCAL_WRITE)) {
        errno = EINVAL;
        return nullptr;
    }
    size_t alloc_len = 0;
    if (kind == SD_MR_ALLOCATED) {
        if (length == 0) {
            errno = EINVAL;
            return nullptr;
        }
        alloc_len = (length + 4095) & ~(size_t)4095;
        addr = mmap(nullptr, alloc_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr == MAP_FAILED) {
            errno = ENOMEM;
            return nullptr;
        }
        iova = (uint64_t)(uintptr_t)addr;
    } else if (kind == SD_MR_PLAIN) {
        if (length == 0 || (uintptr_t)addr + length < (uintptr_t)addr) {
            errno = EINVAL;
            return nullptr;
        }
        if (!sd_range_mapped(addr, length)) {
            errno = EFAULT;
            return nullptr;
        }
    }
    size_t pinned = (kind == SD_MR_PLAIN || kind == SD_MR_ALLOCATED) && sd_cfg.memlock
                        ? sd_mr_pinned_len(addr, length)
                        : 0;
    sd_mr *mr     = nullptr;
    if (!sd_mr_lock_pages(pinned)) {
        errno = ENOMEM;
        goto err_unmap;
    }
    mr = (sd_mr *)calloc(1, sizeof(*mr));
    if (mr == nullptr) {
        sd_mr_unlock_pages(pinned);
        errno = ENOMEM;
        goto err_unmap;
    }
    mr->pinned        = pinned;
    mr->super.context = pd->context;
    mr->super.pd      = pd;
    mr->super.addr    = addr;
    mr->super.length  = length;
    mr->access        = access;
    mr->kind          = kind;
    mr->alloc_len     = alloc_len;
    (void)iova;
    if (sd_mr_insert(mr) != 0) {
        sd_mr_unlock_pages(pinned);
        free(mr);
        errno = ENOMEM;
        goto err_unmap;
    }
    mr->pub = -1;
    if ((kind == SD_MR_PLAIN || kind == SD_MR_ALLOCATED) && (access & IBV_ACCESS_REMOTE_WRITE)) {
        mr->pub = sd_place_publish_mr(mr->super.rkey, pd->handle, addr, length, &mr->pub_gen);
    }
    sd_pd_of(pd)->users.fetch_add(1, std::memory_order_relaxed);
    return &mr->super;

err_unmap:
    if (alloc_len) {
        munmap(addr, alloc_len);
    }
    return nullptr;
}

SD_API struct ibv_mr *ibv_reg_mr(struct ibv_pd *pd, void *addr, size_t length, int access)
{
    return sd_reg_mr(pd, addr, length, (uintptr_t)addr, (uint32_t)access, SD_MR_PLAIN);
}

SD_API struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova,
                                       unsigned int access)
{
    return sd_reg_mr(pd, addr, length, iova, access & ~IBV_ACCESS_OPTIONAL_RANGE, SD_MR_PLAIN);
}

SD_API int ibv_dereg_mr(struct ibv_mr *ibmr)
{
    sd_mr *mr    = sd_container_of(ibmr, sd_mr, super);
    uint32_t idx = ibmr->lkey >> 8;
    /* Requesters may be placing into it right now. */
    sd_place_unpublish_mr(mr->pub, mr->pub_gen);
    /* The engine may be reading this registration right now. */
    pthread_mutex_lock(&sd_proc.lock);
    pthread_mutex_lock(&sd_mr_lock);
    if (idx < SD_MAX_MRS && sd_mrs[idx] == mr) {
        sd_mrs[idx] = nullptr;
    }
    pthread_mutex_unlock(&sd_mr_lock);
    pthread_mutex_unlock(&sd_proc.lock);
    sd_pd_of(ibmr->pd)->users.fetch_sub(1, std::memory_order_release);
    sd_mr_unlock_pages(mr->pinned);
    if (mr->alloc_len) {
        munmap(mr->super.addr, mr->alloc_len);
    }
    free(mr);
    return 0;
}

/*
 * Checks that [addr, addr + len) lies in the registration of key on pd (any
 * domain when pd is null) with the rights in need; returns the address to use
 * (indirect keys translate) and whether its pages are resolved on access.
 */
void *sd_mr_translate(sd_pd *pd, uint32_t key, uint64_t addr, uint64_t len, int need, bool *paged)
{
    sd_mr *mr = sd_mr_lookup(key);
    if (mr == nullptr || (pd != nullptr && mr->super.pd != &pd->super)) {
        return nullptr;
    }
    if ((need & ~mr->access) & (IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                                IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC)) {
        return nullptr;
    }
    if (addr + len < addr) {
        return nullptr;
    }
    *paged = false;
    switch (mr->kind) {
    case SD_MR_IMPLICIT:
        *paged = true;
        return (void *)(uintptr_t)addr;
    case SD_MR_INDIRECT:
        if (!mr->indirect_valid || addr < mr->ind_base || addr + len > mr->ind_base + mr->ind_len) {
            return nullptr;
        }
        return sd_mr_translate(pd, mr->ind_lkey, mr->ind_target + (addr - mr->ind_base), len, need,
                               paged);
    default: {
        uint64_t start = (uintptr_t)mr->super.addr;
        if (addr < start || addr + len > start + mr->super.length) {
            return nullptr;
        }
        *paged = mr->kind == SD_MR_ODP;
        return (void *)(uintptr_t)addr;
    }
    }
}

/* Datagrams: on-demand pages are checked before they are copied. */
void *sd_mr_check(sd_pd *pd, uint32_t lkey, uint64_t addr, uint64_t len, int need)
{
    bool paged;
    void *p = sd_mr_translate(pd, lkey, addr, len, need, &paged);
    /* Pages are not pinned: an unmapped address is an access error, not a crash. */
    if (p != nullptr && paged && !sd_range_mapped(p, len)) {
        return nullptr;
    }
    return p;
}

/*
 * Copies of on-demand memory go through the kernel on the process itself, so
 * that an address that is not mapped (or not writable) fails the copy instead
 * of the engine.
 */
bool sd_mem_read(void *dst, const void *src, size_t len, bool paged)
{
    sd_dma_scope dma;

    if (!paged) {
        memcpy(dst, src, len);
        return true;
    }
    if (len == 0) {
        return true;
    }
    struct iovec l = {dst, len}, r = {(void *)src, len};
    return process_vm_readv(getpid(), &l, 1, &r, 1, 0) == (ssize_t)len;
}

bool sd_mem_write(void *dst, const void *src, size_t len, bool paged)
{
    sd_dma_scope dma;

    if (!paged) {
        memcpy(dst, src, len);
        return true;
    }
    if (len == 0) {
        return true;
    }
    struct iovec l = {(void *)src, len}, r = {dst, len};
    return process_vm_writev(getpid(), &l, 1, &r, 1, 0) == (ssize_t)len;
}

bool sd_segs_copy(sd_pd *pd, const trv5_wqe_data_seg *segs, uint32_t nseg, uint32_t off,
                  uint8_t *buf, uint32_t n, bool gather)
{
    for (uint32_t i = 0; i < nseg && n != 0; ++i) {
        uint32_t len = sd_be32(segs[i].byte_count);
        if (off >= len) {
            off -= len;
            continue;
        }
        uint32_t k = len - off < n ? len - off : n;
        bool paged;
        uint8_t *p = (uint8_t *)sd_mr_translate(pd, sd_be32(segs[i].lkey),
                                                sd_be64(segs[i].addr) + off, k,
                                                gather ? 0 : IBV_ACCESS_LOCAL_WRITE, &paged);
        if (p == nullptr ||
            !(gather ? sd_mem_read(buf, p, k, paged) : sd_mem_write(p, buf, k, paged))) {
            return false;
        }
        buf += k;
        n -= k;
        off = 0;
    }
    return n == 0;
}
