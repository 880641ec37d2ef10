/*
 * Open devices of the process: a memfd per open, its settings and its status
 * array, found by descriptor from the interposed ioctl and close.
 */
#include "softknem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

// Raised when a device enters the table and lowered when it leaves, so softknem_device_find
// returns at once while it is zero.
std::atomic<int> softknem_device_count{0};
// Counts devices whose user_map is set. softknem_device_mmap raises it; an overlapping munmap or
// the device's removal lowers it.
std::atomic<int> softknem_user_map_count{0};

/* Slots are written under the table lock and read without it by the
 * interposers; a device is freed only by close of its descriptor, which the
 * caller does not race with ioctl on the same descriptor. */
static std::atomic<softknem_device *> softknem_devices[SOFTKNEM_DEVICE_MAX];
// Guards writes to the table and to every device's user_map and user_map_len. The atfork handlers
// hold it across fork.
static pthread_mutex_t softknem_devices_lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<uint64_t> softknem_device_serial{0};

bool softknem_device_fail(softknem_device *dev, softknem_fail_point point)
{
    const softknem_fail_rule *rule = &dev->config.fail[point];
    uint64_t count;

    if (!rule->active) {
        return false;
    }
    // Counts are 1-based and kept only for active rules. With "copy@2", the first copy counts 1
    // and passes, and the second counts 2 and fails. nth 0 fails every one.
    count = dev->fail_count[point].fetch_add(1, std::memory_order_relaxed) + 1;
    return (rule->nth == 0) || (rule->nth == count);
}

/* Slot for a new device, under the table lock; -1 when the table is full. */
static int softknem_device_free_slot(void)
{
    for (int i = 0; i < SOFTKNEM_DEVICE_MAX; ++i) {
        if (softknem_devices[i].load(std::memory_order_relaxed) == nullptr) {
            return i;
        }
    }
    return -1;
}

int softknem_device_open(int flags)
{
    softknem_device *dev;
    struct stat st;
    void *status;
    int fd, slot, err;

    /* As opening an existing character device would. */
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (flags & O_DIRECTORY) {
        errno = ENOTDIR;
        return -1;
    }

    dev = (softknem_device *)calloc(1, sizeof(*dev));
    if (dev == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // Placement new constructs the atomic counters in the calloc'd memory; the explicit destructor
    // call runs before each free.
    new (dev) softknem_device();
    if (!softknem_config_read(&dev->config)) {
        err = EINVAL;
        goto err_free;
    }
    // Zeroed before the open failure point counts on this new device.
    for (auto &count : dev->fail_count) {
        count.store(0, std::memory_order_relaxed);
    }
    if (softknem_device_fail(dev, SOFTKNEM_FAIL_OPEN)) {
        err = ENODEV;
        goto err_free;
    }
    err = softknem_registry_attach(dev->config.registry_name);
    if (err != 0) {
        goto err_free;
    }

    // O_CLOEXEC becomes MFD_CLOEXEC, so that exec closes the descriptor as it would the real
    // device's.
    fd = memfd_create("knem", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        err = errno;
        goto err_free;
    }
    // Sizing the memfd lets any mapping up to SOFTKNEM_STATUS_ARRAY_MAX reach real pages; fstat
    // records the identity that softknem_device_is_current compares.
    if ((ftruncate(fd, SOFTKNEM_STATUS_ARRAY_MAX) != 0) || (fstat(fd, &st) != 0)) {
        err = errno;
        goto err_close;
    }
    // The library's own view of the array, taken through libc's mmap and not the interposed one.
    // The worker stores status bytes here, and the caller sees them through its own mapping of the
    // same memfd.
    status = softknem_real()->mmap(nullptr, SOFTKNEM_STATUS_ARRAY_MAX, PROT_READ | PROT_WRITE,
                                   MAP_SHARED, fd, 0);
    if (status == MAP_FAILED) {
        err = errno;
        goto err_close;
    }

    dev->fd     = fd;
    dev->st_dev = st.st_dev;
    dev->st_ino = st.st_ino;
    dev->serial = softknem_device_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    dev->status = (uint8_t *)status;
    pthread_mutex_init(&dev->lock, nullptr);
    pthread_cond_init(&dev->cond, nullptr);

    // The device is published only when fully set up; the release store pairs with the acquire
    // loads in softknem_device_find.
    pthread_mutex_lock(&softknem_devices_lock);
    slot = softknem_device_free_slot();
    if (slot >= 0) {
        softknem_devices[slot].store(dev, std::memory_order_release);
        softknem_device_count.fetch_add(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&softknem_devices_lock);
    if (slot < 0) {
        softknem_log("more than %d knem descriptors open", SOFTKNEM_DEVICE_MAX);
        err = EMFILE;
        goto err_destroy;
    }
    return fd;

// Unwinds in reverse order of setup; each label undoes only what was done before the goto that
// reaches it.
err_destroy:
    pthread_cond_destroy(&dev->cond);
    pthread_mutex_destroy(&dev->lock);
    softknem_real()->munmap(status, SOFTKNEM_STATUS_ARRAY_MAX);
err_close:
    close(fd);
err_free:
    dev->~softknem_device();
    free(dev);
    errno = err;
    return -1;
}

/* Is fd still the memfd we handed out? A descriptor closed behind our back
 * (close_range, dup2 over it, exec) and reused is someone else's. */
static bool softknem_device_is_current(const softknem_device *dev)
{
    struct stat st;

    // A number reused for another file fails this check even when fstat succeeds, because its
    // device and inode differ.
    return (fstat(dev->fd, &st) == 0) && (st.st_dev == dev->st_dev) && (st.st_ino == dev->st_ino);
}

static void softknem_device_forget(int slot)
{
    // Called with the table lock held. The slot and count are cleared first so that interposers
    // stop finding the device. The worker is then stopped, which waits for queued copies that
    // still write dev->status, before the regions are removed and the array is unmapped.
    softknem_device *dev = softknem_devices[slot].load(std::memory_order_relaxed);

    softknem_devices[slot].store(nullptr, std::memory_order_release);
    softknem_device_count.fetch_sub(1, std::memory_order_release);
    softknem_device_stop_worker(dev);
    softknem_registry_remove_device(dev->serial);
    /* The caller's mapping outlives the descriptor, but is no longer ours to
     * track. */
    if (dev->user_map != nullptr) {
        softknem_user_map_count.fetch_sub(1, std::memory_order_release);
    }
    softknem_real()->munmap(dev->status, SOFTKNEM_STATUS_ARRAY_MAX);
    pthread_cond_destroy(&dev->cond);
    pthread_mutex_destroy(&dev->lock);
    dev->~softknem_device();
    free(dev);
}

softknem_device *softknem_device_find(int fd, bool verify)
{
    if ((fd < 0) || (softknem_device_count.load(std::memory_order_acquire) == 0)) {
        return nullptr;
    }
    for (int i = 0; i < SOFTKNEM_DEVICE_MAX; ++i) {
        softknem_device *dev = softknem_devices[i].load(std::memory_order_acquire);

        if ((dev == nullptr) || (dev->fd != fd)) {
            continue;
        }
        // verify costs one fstat; without it, a matching fd in the table is taken as this
        // device's.
        if (!verify || softknem_device_is_current(dev)) {
            return dev;
        }
        /* Stale: drop it and let the call reach libc. */
        pthread_mutex_lock(&softknem_devices_lock);
        // Loaded again under the lock, because another thread may have forgotten and freed the
        // device since the unlocked load.
        if (softknem_devices[i].load(std::memory_order_relaxed) == dev) {
            softknem_device_forget(i);
        }
        pthread_mutex_unlock(&softknem_devices_lock);
        break;
    }
    return nullptr;
}

void softknem_device_close(softknem_device *dev)
{
    pthread_mutex_lock(&softknem_devices_lock);
    for (int i = 0; i < SOFTKNEM_DEVICE_MAX; ++i) {
        // Matched by pointer, so a device already dropped as stale is not forgotten twice.
        if (softknem_devices[i].load(std::memory_order_relaxed) == dev) {
            softknem_device_forget(i);
            break;
        }
    }
    pthread_mutex_unlock(&softknem_devices_lock);
}

void *softknem_device_mmap(softknem_device *dev, void *addr, size_t length, int prot, int flags,
                           off_t offset)
{
    void *map;

    // Only offset 0 and a shared mapping are accepted, since a private mapping would not see the
    // worker's status stores.
    if ((offset != 0) || (length == 0) || (length > SOFTKNEM_STATUS_ARRAY_MAX) ||
        !(flags & MAP_SHARED)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    pthread_mutex_lock(&softknem_devices_lock);
    // One mapping per descriptor at a time; a second is refused until munmap clears the first.
    if (dev->user_map != nullptr) {
        pthread_mutex_unlock(&softknem_devices_lock);
        errno = EBUSY;
        return MAP_FAILED;
    }
    map = softknem_real()->mmap(addr, length, prot, flags, dev->fd, 0);
    if (map != MAP_FAILED) {
        dev->user_map     = map;
        dev->user_map_len = length;
        softknem_user_map_count.fetch_add(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&softknem_devices_lock);
    return map;
}

void softknem_device_munmap(void *addr, size_t length)
{
    uintptr_t start = (uintptr_t)addr, end = start + length;

    pthread_mutex_lock(&softknem_devices_lock);
    for (auto &entry : softknem_devices) {
        softknem_device *dev = entry.load(std::memory_order_relaxed);
        uintptr_t map;

        if ((dev == nullptr) || (dev->user_map == nullptr)) {
            continue;
        }
        /* Any overlap ends the array: a partial unmap leaves slots unusable. */
        map = (uintptr_t)dev->user_map;
        // Half-open overlap test. An array at 0x1000 of 0x1000 bytes and an unmap of [0x1800,
        // 0x2800) overlap, since 0x1800 < 0x2000 and 0x1000 < 0x2800.
        if ((start < map + dev->user_map_len) && (map < end)) {
            dev->user_map     = nullptr;
            dev->user_map_len = 0;
            softknem_user_map_count.fetch_sub(1, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&softknem_devices_lock);
}

uint8_t *softknem_device_user_status(softknem_device *dev, uint32_t index)
{
    uint8_t *byte = nullptr;

    pthread_mutex_lock(&softknem_devices_lock);
    // A 4096-byte mapping gives slots 0 to 4095, and slot 4096 yields null. The fields are read
    // under the lock because munmap may clear user_map concurrently.
    if ((dev->user_map != nullptr) && (index < dev->user_map_len)) {
        byte = (uint8_t *)dev->user_map + index;
    }
    pthread_mutex_unlock(&softknem_devices_lock);
    return byte;
}

/* A forked child keeps the parent's descriptors, but not its worker threads:
 * queued copies were the parent's, and a worker starts again on demand. */
static void softknem_device_atfork_child(void)
{
    // Reinitialised rather than unlocked: prepare held it across fork, and the child starts from a
    // fresh mutex.
    pthread_mutex_init(&softknem_devices_lock, nullptr);
    for (auto &entry : softknem_devices) {
        softknem_device *dev = entry.load(std::memory_order_relaxed);

        if (dev == nullptr) {
            continue;
        }
        // Another parent thread may have held a device's lock at fork. The child has no worker, so
        // queued jobs are freed and the worker is marked stopped, to start again at the next
        // submit.
        pthread_mutex_init(&dev->lock, nullptr);
        pthread_cond_init(&dev->cond, nullptr);
        while (dev->queue_head != nullptr) {
            softknem_job *job = dev->queue_head;
            dev->queue_head   = job->next;
            free(job);
        }
        dev->queue_tail     = nullptr;
        dev->worker_running = false;
        dev->stopping       = false;
    }
}

static void softknem_device_atfork_prepare(void)
{
    pthread_mutex_lock(&softknem_devices_lock);
}

static void softknem_device_atfork_parent(void)
{
    pthread_mutex_unlock(&softknem_devices_lock);
}

__attribute__((constructor)) static void softknem_device_init(void)
{
    // Registered at load, so that every later fork takes the table lock first and the child never
    // copies a table in mid-update.
    pthread_atfork(softknem_device_atfork_prepare, softknem_device_atfork_parent,
                   softknem_device_atfork_child);
}
