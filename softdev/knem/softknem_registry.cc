/*
 * The region registry: a POSIX shm object shared by every process that opens
 * the device with the same registry name. Regions are found by cookie in
 * constant time (the cookie's low half is the slot number, its high half a
 * per-slot generation mixed with a per-registry salt, so that a destroyed or
 * foreign cookie does not name a later region).
 *
 * Creation, attachment and the final unlink are serialised by flock on the
 * object; everything else by a robust process-shared mutex inside it, so that
 * a process dying while holding it does not stop the others.
 */
#include "softknem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#define SOFTKNEM_REGISTRY_MAGIC   0x7172766b6e656d31ULL /* "qrvknem1" */
#define SOFTKNEM_REGISTRY_VERSION 1
/* A fresh object may be unlinked by its last user between our shm_open and
 * our flock; we then open again, a few times at most. */
#define SOFTKNEM_ATTACH_RETRIES   100

struct softknem_region_slot {
    uint64_t cookie;     /* 0: free; written last, cleared first */
    uint64_t device;     /* serial of the owner's descriptor */
    uint32_t generation; /* bumped at every use of the slot */
    uint32_t pad;
    softknem_region region;
};

struct softknem_registry {
    uint64_t magic; /* written last at creation */
    uint32_t version;
    uint32_t region_max;
    uint64_t size;
    uint32_t salt;
    uint32_t next_slot; /* where the search for a free slot starts */
    pthread_mutex_t lock;
    softknem_owner attached[SOFTKNEM_ATTACH_MAX]; /* pid 0: free */
    softknem_region_slot slots[SOFTKNEM_REGION_MAX];
};

static_assert(std::is_trivially_copyable_v<softknem_registry>);
static_assert(offsetof(softknem_registry, magic) == 0);
static_assert(sizeof(softknem_region_slot) % 8 == 0);

/* This process's view of the registry. */
static struct {
    pthread_mutex_t lock;
    softknem_registry *reg;
    char name[NAME_MAX];
    ino_t ino;
    pid_t attached_pid; /* the pid whose entry is in attached[] */
    pid_t ptracer_pid;  /* the pid that opened itself to peers */
} softknem_registry_process = {PTHREAD_MUTEX_INITIALIZER, nullptr, {}, 0, 0, 0};

/* Slots this process has filled (a forked child starts with its parent's):
 * only these can hold its regions, so that closing a descriptor or exiting
 * looks at them and not at every slot of the registry, whose pages a
 * process has mostly never touched. Read and written under the registry's
 * lock. */
static uint64_t softknem_registry_filled[SOFTKNEM_REGION_MAX / 64];
static_assert(SOFTKNEM_REGION_MAX % 64 == 0);

/* Clears the cookies of this process's slots that match; forgets the slots
 * that are no longer its own. Under the registry's lock. */
template <typename Match>
static void softknem_registry_clear_own(softknem_registry *reg, pid_t pid, Match match)
{
    for (uint32_t w = 0; w < SOFTKNEM_REGION_MAX / 64; ++w) {
        for (uint64_t bits = softknem_registry_filled[w]; bits != 0; bits &= bits - 1) {
            uint32_t index             = w * 64 + (uint32_t)__builtin_ctzll(bits);
            softknem_region_slot &slot = reg->slots[index];

            if ((slot.cookie == 0) || (slot.region.owner.pid != pid)) {
                softknem_registry_filled[w] &= ~(1ULL << (index % 64));
            } else if (match(slot)) {
                slot.cookie = 0;
                softknem_registry_filled[w] &= ~(1ULL << (index % 64));
            }
        }
    }
}

static int softknem_registry_lock(softknem_registry *reg)
{
    int ret = pthread_mutex_lock(&reg->lock);

    if (ret == EOWNERDEAD) {
        /* Slots are published by their cookie, written last: a dead holder
         * left nothing half-visible. */
        pthread_mutex_consistent(&reg->lock);
        ret = 0;
    }
    return ret;
}

static void softknem_registry_unlock(softknem_registry *reg)
{
    pthread_mutex_unlock(&reg->lock);
}

static int softknem_registry_init(softknem_registry *reg)
{
    pthread_mutexattr_t attr;
    uint32_t salt = 0;

    if (getrandom(&salt, sizeof(salt), GRND_NONBLOCK) != sizeof(salt)) {
        salt = (uint32_t)getpid() * 2654435761U;
    }
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&reg->lock, &attr);
    pthread_mutexattr_destroy(&attr);

    reg->version    = SOFTKNEM_REGISTRY_VERSION;
    reg->region_max = SOFTKNEM_REGION_MAX;
    reg->size       = sizeof(*reg);
    reg->salt       = salt;
    reg->next_slot  = 0;
    std::atomic_ref<uint64_t>(reg->magic).store(SOFTKNEM_REGISTRY_MAGIC, std::memory_order_release);
    return 0;
}

/* Under the registry lock: forgets attached processes that are gone and
 * returns how many remain. The last process to leave asks afresh: a peer
 * that exited within the liveness cache's period would otherwise still
 * count, and the object would outlive every user. */
static int softknem_registry_prune_attached(softknem_registry *reg, bool fresh)
{
    int live = 0;

    for (softknem_owner &entry : reg->attached) {
        if (entry.pid == 0) {
            continue;
        }
        if (fresh ? softknem_owner_alive_now(&entry) : softknem_owner_alive(&entry)) {
            ++live;
        } else {
            memset(&entry, 0, sizeof(entry));
        }
    }
    return live;
}

/* Under the registry lock: adds the calling process to attached[]. */
static int softknem_registry_add_self(softknem_registry *reg)
{
    softknem_owner self;

    if (!softknem_self(&self)) {
        return ESRCH;
    }
    softknem_registry_prune_attached(reg, false);
    for (softknem_owner &entry : reg->attached) {
        if (entry.pid == 0) {
            entry = self;
            return 0;
        }
    }
    softknem_log("registry %s: more than %d processes attached", softknem_registry_process.name,
                 SOFTKNEM_ATTACH_MAX);
    return EMFILE;
}

/* Opens (or creates) the object, holding its flock on return. */
static int softknem_registry_open_locked(const char *name, int *fd_p, struct stat *st)
{
    for (int attempt = 0; attempt < SOFTKNEM_ATTACH_RETRIES; ++attempt) {
        int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);

        if (fd < 0) {
            softknem_log("registry %s: shm_open failed: %s", name, strerror(errno));
            return errno;
        }
        if ((flock(fd, LOCK_EX) != 0) || (fstat(fd, st) != 0)) {
            int err = errno;
            close(fd);
            return err;
        }
        if (st->st_nlink > 0) {
            *fd_p = fd;
            return 0;
        }
        /* Unlinked by its last user while we waited: take the new one. */
        close(fd);
    }
    return EAGAIN;
}

/* The mapping keeps the open file description, and with it the flock, alive
 * past close: unlock first. */
static void softknem_registry_close_locked(int fd)
{
    flock(fd, LOCK_UN);
    close(fd);
}

static int softknem_registry_map(const char *name, softknem_registry **reg_p, ino_t *ino_p)
{
    softknem_registry *reg;
    struct stat st;
    int fd = -1, ret;
    bool fresh;

    ret = softknem_registry_open_locked(name, &fd, &st);
    if (ret != 0) {
        return ret;
    }
    fresh = (st.st_size == 0);
    if (fresh && (ftruncate(fd, sizeof(softknem_registry)) != 0)) {
        ret = errno;
        softknem_log("registry %s: cannot size it: %s", name, strerror(ret));
        goto err_close;
    }
    if (!fresh && ((size_t)st.st_size != sizeof(softknem_registry))) {
        softknem_log("registry %s: size %lld, expected %zu (another build?)", name,
                     (long long)st.st_size, sizeof(softknem_registry));
        ret = EPROTO;
        goto err_close;
    }
    reg = (softknem_registry *)softknem_real()->mmap(nullptr, sizeof(*reg), PROT_READ | PROT_WRITE,
                                                     MAP_SHARED, fd, 0);
    if (reg == MAP_FAILED) {
        ret = errno;
        goto err_close;
    }
    if (fresh) {
        softknem_registry_init(reg);
    } else if ((std::atomic_ref<uint64_t>(reg->magic).load(std::memory_order_acquire) !=
                SOFTKNEM_REGISTRY_MAGIC) ||
               (reg->version != SOFTKNEM_REGISTRY_VERSION) ||
               (reg->region_max != SOFTKNEM_REGION_MAX) || (reg->size != sizeof(*reg))) {
        softknem_log("registry %s: not a registry of this build", name);
        ret = EPROTO;
        goto err_unmap;
    }
    ret = softknem_registry_lock(reg);
    if (ret != 0) {
        goto err_unmap;
    }
    /* Still under the flock, so that a detaching last user counts us. */
    ret = softknem_registry_add_self(reg);
    softknem_registry_unlock(reg);
    if (ret != 0) {
        goto err_unmap;
    }
    softknem_registry_close_locked(fd);
    *reg_p = reg;
    *ino_p = st.st_ino;
    return 0;

err_unmap:
    softknem_real()->munmap(reg, sizeof(*reg));
err_close:
    softknem_registry_close_locked(fd);
    return ret;
}

int softknem_registry_attach(const char *name)
{
    auto &proc = softknem_registry_process;
    int ret    = 0;

    if ((std::atomic_ref<pid_t>(proc.attached_pid).load(std::memory_order_acquire) ==
         softknem_getpid()) &&
        (strcmp(proc.name, name) == 0)) {
        return 0;
    }
    pthread_mutex_lock(&proc.lock);
    if (proc.reg == nullptr) {
        ret = softknem_registry_map(name, &proc.reg, &proc.ino);
        if (ret == 0) {
            strcpy(proc.name, name);
            std::atomic_ref<pid_t>(proc.attached_pid)
                .store(softknem_getpid(), std::memory_order_release);
        }
    } else if (strcmp(proc.name, name) != 0) {
        softknem_log("registry %s requested, but this process uses %s", name, proc.name);
        ret = EINVAL;
    } else if (proc.attached_pid != softknem_getpid()) {
        /* A forked child: the mapping is inherited, the entry is not. */
        ret = softknem_registry_lock(proc.reg);
        if (ret == 0) {
            ret = softknem_registry_add_self(proc.reg);
            softknem_registry_unlock(proc.reg);
        }
        if (ret == 0) {
            std::atomic_ref<pid_t>(proc.attached_pid)
                .store(softknem_getpid(), std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&proc.lock);
    return ret;
}

/* A fork while another thread attached leaves the lock held in the child. */
static void softknem_registry_atfork_child(void)
{
    pthread_mutex_init(&softknem_registry_process.lock, nullptr);
}

__attribute__((constructor)) static void softknem_registry_init_process(void)
{
    pthread_atfork(nullptr, nullptr, softknem_registry_atfork_child);
}

/* The registry, or null before the process attached. */
static softknem_registry *softknem_registry_get(void)
{
    return softknem_registry_process.reg;
}

/* Copies at most SOFTKNEM_REGION_IOVEC_MAX segments; the count comes from
 * shared memory and is bounded before use. */
static bool softknem_region_copy_out(const softknem_region *src, softknem_region *dst)
{
    uint32_t nr = src->iovec_nr;

    if (nr > SOFTKNEM_REGION_IOVEC_MAX) {
        return false;
    }
    dst->owner      = src->owner;
    dst->length     = src->length;
    dst->protection = src->protection;
    dst->iovec_nr   = nr;
    memcpy(dst->iovec, src->iovec, nr * sizeof(src->iovec[0]));
    return true;
}

/* Lets processes that are not our ancestors read our memory where Yama
 * restricts ptrace to descendants; without Yama the call fails harmlessly. */
static void softknem_registry_allow_peers(void)
{
    pid_t pid = softknem_getpid();

    if (softknem_registry_process.ptracer_pid != pid) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        softknem_registry_process.ptracer_pid = pid;
    }
}

/* Under the registry lock: frees the slots of processes that are gone. */
static void softknem_registry_prune_regions(softknem_registry *reg)
{
    for (softknem_region_slot &slot : reg->slots) {
        if ((slot.cookie != 0) && !softknem_owner_alive(&slot.region.owner)) {
            slot.cookie = 0;
        }
    }
}

static int softknem_registry_find_free(softknem_registry *reg, uint32_t *index_p)
{
    for (uint32_t n = 0; n < SOFTKNEM_REGION_MAX; ++n) {
        uint32_t index = (reg->next_slot + n) % SOFTKNEM_REGION_MAX;

        if (reg->slots[index].cookie == 0) {
            *index_p = index;
            return 0;
        }
    }
    return ENOMEM;
}

int softknem_registry_insert(uint64_t device, const softknem_region *region, uint64_t *cookie_p)
{
    softknem_registry *reg = softknem_registry_get();
    softknem_region_slot *slot;
    uint32_t index, generation;
    uint64_t cookie;
    int ret;

    if (reg == nullptr) {
        return ENODEV;
    }
    softknem_registry_allow_peers();
    ret = softknem_registry_lock(reg);
    if (ret != 0) {
        return ret;
    }
    ret = softknem_registry_find_free(reg, &index);
    if (ret != 0) {
        softknem_registry_prune_regions(reg);
        ret = softknem_registry_find_free(reg, &index);
    }
    if (ret != 0) {
        softknem_registry_unlock(reg);
        softknem_log("registry %s: all %d regions in use", softknem_registry_process.name,
                     SOFTKNEM_REGION_MAX);
        return ret;
    }

    slot       = &reg->slots[index];
    generation = slot->generation + 1;
    if (((generation ^ reg->salt) == 0)) {
        ++generation;
    }
    cookie           = ((uint64_t)(generation ^ reg->salt) << 32) | (index + 1);
    slot->generation = generation;
    slot->device     = device;
    softknem_region_copy_out(region, &slot->region);
    std::atomic_ref<uint64_t>(slot->cookie).store(cookie, std::memory_order_release);
    softknem_registry_filled[index / 64] |= 1ULL << (index % 64);
    reg->next_slot = (index + 1) % SOFTKNEM_REGION_MAX;
    softknem_registry_unlock(reg);

    *cookie_p = cookie;
    return 0;
}

/* The slot that a cookie names, or null for a cookie no slot can carry. */
static softknem_region_slot *softknem_registry_slot(softknem_registry *reg, uint64_t cookie)
{
    uint32_t index = (uint32_t)cookie;

    if ((reg == nullptr) || (index == 0) || (index > SOFTKNEM_REGION_MAX)) {
        return nullptr;
    }
    return &reg->slots[index - 1];
}

int softknem_registry_remove(uint64_t device, uint64_t cookie)
{
    softknem_registry *reg     = softknem_registry_get();
    softknem_region_slot *slot = softknem_registry_slot(reg, cookie);
    int ret;

    if (slot == nullptr) {
        return EINVAL;
    }
    ret = softknem_registry_lock(reg);
    if (ret != 0) {
        return ret;
    }
    /* Only the descriptor that created a region destroys it. */
    if ((slot->cookie == cookie) && (slot->device == device) &&
        (slot->region.owner.pid == softknem_getpid())) {
        std::atomic_ref<uint64_t>(slot->cookie).store(0, std::memory_order_relaxed);
    } else {
        ret = EINVAL;
    }
    softknem_registry_unlock(reg);
    return ret;
}

void softknem_registry_remove_device(uint64_t device)
{
    softknem_registry *reg = softknem_registry_get();
    pid_t pid              = softknem_getpid();

    if ((reg == nullptr) || (softknem_registry_lock(reg) != 0)) {
        return;
    }
    softknem_registry_clear_own(reg, pid, [device](const softknem_region_slot &slot) {
        return slot.device == device;
    });
    softknem_registry_unlock(reg);
}

/* The owner is gone, and with it its descriptors and regions. */
static void softknem_registry_drop_slot(softknem_registry *reg, softknem_region_slot *slot,
                                        uint64_t cookie)
{
    if (softknem_registry_lock(reg) == 0) {
        if (slot->cookie == cookie) {
            slot->cookie = 0;
        }
        softknem_registry_unlock(reg);
    }
}

int softknem_registry_lookup(uint64_t cookie, softknem_region *region)
{
    softknem_registry *reg     = softknem_registry_get();
    softknem_region_slot *slot = softknem_registry_slot(reg, cookie);
    bool valid;
    int ret;

    if (slot == nullptr) {
        return EINVAL;
    }
    ret = softknem_registry_lock(reg);
    if (ret != 0) {
        return ret;
    }
    valid = (slot->cookie == cookie) && softknem_region_copy_out(&slot->region, region);
    softknem_registry_unlock(reg);
    if (!valid) {
        return EINVAL;
    }

    if (!softknem_owner_alive(&region->owner)) {
        softknem_registry_drop_slot(reg, slot, cookie);
        return EINVAL;
    }
    return 0;
}

int softknem_registry_recheck(uint64_t cookie, const softknem_region *region)
{
    softknem_registry *reg     = softknem_registry_get();
    softknem_region_slot *slot = softknem_registry_slot(reg, cookie);

    if ((slot == nullptr) || softknem_owner_alive_now(&region->owner)) {
        return 0;
    }
    softknem_registry_drop_slot(reg, slot, cookie);
    return EINVAL;
}

/* At exit: the process's regions go, as with its descriptors; the last
 * process of the registry removes the object. */
__attribute__((destructor)) static void softknem_registry_detach(void)
{
    auto &proc             = softknem_registry_process;
    softknem_registry *reg = proc.reg;
    pid_t pid              = softknem_getpid();
    struct stat st;
    int fd, live = 1;

    if ((reg == nullptr) || (proc.attached_pid != pid)) {
        return;
    }
    fd = shm_open(proc.name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    if ((flock(fd, LOCK_EX) == 0) && (fstat(fd, &st) == 0) && (st.st_ino == proc.ino) &&
        (st.st_nlink > 0) && (softknem_registry_lock(reg) == 0)) {
        softknem_registry_clear_own(reg, pid, [](const softknem_region_slot &) { return true; });
        for (softknem_owner &entry : reg->attached) {
            if (entry.pid == pid) {
                memset(&entry, 0, sizeof(entry));
            }
        }
        live = softknem_registry_prune_attached(reg, true);
        softknem_registry_unlock(reg);
        if (live == 0) {
            shm_unlink(proc.name);
        }
    }
    proc.attached_pid = 0;
    softknem_registry_close_locked(fd);
}
