/*
 * KNEM_CMD_INLINE_COPY. Everything the command names is checked when it is
 * submitted (the ioctl fails with an errno: unknown cookie or flags, range
 * outside the region, protection); the copy itself then ends with a status,
 * SUCCESS or FAILED: in current_status for a synchronous copy, in the slot's
 * byte of the status array for an asynchronous one, which the device's worker
 * thread writes once the copy is done. Asynchronous copies of one descriptor
 * complete in submission order.
 */
#include "softknem.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef SOFTKNEM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#define SOFTKNEM_COPY_FLAGS_KNOWN \
    (KNEM_FLAG_DMA | KNEM_FLAG_ASYNCDMACOMPLETE | KNEM_FLAG_MEMCPYTHREAD)

/* Segments a synchronous copy keeps on the caller's stack: one local segment
 * (or a few) and a region of up to SOFTKNEM_REGION_IOVEC_MAX. */
#define SOFTKNEM_STACK_IOVECS (2 * 16 + SOFTKNEM_REGION_IOVEC_MAX)

/* The copy alone: the owner was found alive just before. */
static uint8_t softknem_job_copy(const softknem_job *job)
{
    if (job->forced_failure) {
        return KNEM_STATUS_FAILED;
    }
    return (softknem_vm_copy(job->owner.pid, job->write, job->local, job->local_nr,
                             job->local + job->local_nr, job->remote_nr) == 0)
               ? KNEM_STATUS_SUCCESS
               : KNEM_STATUS_FAILED;
}

uint8_t softknem_job_run(const softknem_job *job)
{
    if (!softknem_owner_alive(&job->owner)) {
        return KNEM_STATUS_FAILED;
    }
    return softknem_job_copy(job);
}

static void *softknem_worker_main(void *arg)
{
    softknem_device *dev = (softknem_device *)arg;
    softknem_job *job;
    uint8_t status;

    pthread_mutex_lock(&dev->lock);
    for (;;) {
        while ((dev->queue_head == nullptr) && !dev->stopping) {
            pthread_cond_wait(&dev->cond, &dev->lock);
        }
        job = dev->queue_head;
        if (job == nullptr) {
            break; /* stopping, and nothing left */
        }
        dev->queue_head = job->next;
        if (dev->queue_head == nullptr) {
            dev->queue_tail = nullptr;
        }
        pthread_mutex_unlock(&dev->lock);

        if (dev->config.async_delay_us > 0) {
            usleep(dev->config.async_delay_us);
        }
        status = softknem_job_run(job);
#ifdef SOFTKNEM_TSAN
        /* The caller acquires the byte at its own address, not at ours. */
        if (job->user_status != nullptr) {
            __tsan_release(job->user_status);
        }
#endif
        /* Release: the caller that sees the byte sees the copied data. */
        std::atomic_ref<uint8_t>(dev->status[job->index]).store(status, std::memory_order_release);
        free(job);
        pthread_mutex_lock(&dev->lock);
    }
    pthread_mutex_unlock(&dev->lock);
    return nullptr;
}

/* Under dev->lock. The worker takes no signal: programs aim timer and I/O
 * signals at their own threads. */
static int softknem_worker_start(softknem_device *dev)
{
    sigset_t all, saved;
    int ret;

    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    ret = pthread_create(&dev->worker, nullptr, softknem_worker_main, dev);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (ret == 0) {
        dev->worker_running = true;
    }
    return ret;
}

int softknem_device_submit(softknem_device *dev, softknem_job *job)
{
    int ret = 0;

    pthread_mutex_lock(&dev->lock);
    if (!dev->worker_running) {
        ret = softknem_worker_start(dev);
    }
    if (ret == 0) {
        job->next = nullptr;
        if (dev->queue_tail != nullptr) {
            dev->queue_tail->next = job;
        } else {
            dev->queue_head = job;
        }
        dev->queue_tail = job;
        pthread_cond_signal(&dev->cond);
    }
    pthread_mutex_unlock(&dev->lock);
    return ret;
}

void softknem_device_stop_worker(softknem_device *dev)
{
    pthread_mutex_lock(&dev->lock);
    if (!dev->worker_running) {
        pthread_mutex_unlock(&dev->lock);
        return;
    }
    dev->stopping = true;
    pthread_cond_broadcast(&dev->cond);
    pthread_mutex_unlock(&dev->lock);

    pthread_join(dev->worker, nullptr);
    dev->worker_running = false;
    dev->stopping       = false;
}

/* Checks flags against the device's features; *async_p tells the mode. */
static int softknem_copy_check_flags(const softknem_device *dev, uint32_t flags, bool *async_p)
{
    if (flags & ~(uint32_t)SOFTKNEM_COPY_FLAGS_KNOWN) {
        return EINVAL;
    }
    if ((flags & KNEM_FLAG_DMA) && !(dev->config.features & KNEM_FEATURE_DMA)) {
        return EINVAL;
    }
    if ((flags & KNEM_FLAG_ASYNCDMACOMPLETE) && !(flags & KNEM_FLAG_DMA)) {
        return EINVAL;
    }
    *async_p = (flags & (KNEM_FLAG_ASYNCDMACOMPLETE | KNEM_FLAG_MEMCPYTHREAD)) != 0;
    return 0;
}

/* Reads the caller's local segments into job->local and sums them. */
static int softknem_copy_read_local(const knem_cmd_inline_copy *cmd, softknem_job *job,
                                    uint64_t *length_p)
{
    knem_cmd_param_iovec *param;
    uint64_t length = 0;
    int ret;

    /* The remote half of job->local is not in use yet and is at least as large. */
    static_assert(sizeof(knem_cmd_param_iovec) == sizeof(struct iovec));
    param = (knem_cmd_param_iovec *)(job->local + cmd->local_iovec_nr);
    ret   = softknem_copy_from_user(param, cmd->local_iovec_array,
                                    cmd->local_iovec_nr * sizeof(*param));
    if (ret != 0) {
        return ret;
    }
    for (uint32_t i = 0; i < cmd->local_iovec_nr; ++i) {
        if ((param[i].base + param[i].len < param[i].base) || (length + param[i].len < length)) {
            return EINVAL;
        }
        job->local[i].iov_base = (void *)(uintptr_t)param[i].base;
        job->local[i].iov_len  = param[i].len;
        length += param[i].len;
    }
    job->local_nr = cmd->local_iovec_nr;
    *length_p     = length;
    return 0;
}

/* Remote segments covering [offset, offset + length) of the region. */
static int softknem_copy_map_remote(const softknem_region *region, uint64_t offset, uint64_t length,
                                    softknem_job *job)
{
    struct iovec *remote = job->local + job->local_nr;
    size_t n             = 0;

    if ((offset > region->length) || (length > region->length - offset)) {
        return EINVAL;
    }
    for (uint32_t i = 0; (i < region->iovec_nr) && (length > 0); ++i) {
        uint64_t seg_len = region->iovec[i].len;
        uint64_t take;

        if (offset >= seg_len) {
            offset -= seg_len;
            continue;
        }
        take               = (seg_len - offset < length) ? (seg_len - offset) : length;
        remote[n].iov_base = (void *)(uintptr_t)(region->iovec[i].base + offset);
        remote[n].iov_len  = take;
        ++n;
        length -= take;
        offset = 0;
    }
    job->remote_nr = n;
    return 0;
}

int softknem_cmd_inline_copy(softknem_device *dev, void *arg)
{
    knem_cmd_inline_copy cmd;
    softknem_region region;
    struct {
        softknem_job job;
        struct iovec iovecs[SOFTKNEM_STACK_IOVECS];
    } stack_job;
    softknem_job *job;
    size_t iovecs;
    uint64_t length;
    bool async = false;
    uint32_t status;
    int ret;

    ret = softknem_copy_from_user(&cmd, (uintptr_t)arg, sizeof(cmd));
    if (ret != 0) {
        return ret;
    }
    if (softknem_device_fail(dev, SOFTKNEM_FAIL_COPY)) {
        return EIO;
    }
    ret = softknem_copy_check_flags(dev, cmd.flags, &async);
    if (ret != 0) {
        return ret;
    }
    if ((cmd.write > 1) || (cmd.local_iovec_nr > SOFTKNEM_COPY_IOVEC_MAX) ||
        (async && (cmd.async_status_index >= SOFTKNEM_STATUS_ARRAY_MAX))) {
        return EINVAL;
    }
    ret = softknem_registry_lookup(cmd.remote_cookie, &region);
    if (ret != 0) {
        return ret;
    }
    if (!(region.protection & (cmd.write ? KNEM_PROT_WRITE : KNEM_PROT_READ))) {
        return EPERM;
    }

    /* One block: the job, then local and remote segments. The local half
     * first holds the caller's raw segments, so it needs room for both. A
     * synchronous copy keeps it on the stack when it fits: no allocation
     * per copy. */
    iovecs = 2 * (size_t)cmd.local_iovec_nr + region.iovec_nr;
    if (!async && (iovecs <= SOFTKNEM_STACK_IOVECS)) {
        job = &stack_job.job;
        memset(job, 0, sizeof(*job));
        job->local = stack_job.iovecs;
    } else {
        job = (softknem_job *)calloc(1, sizeof(*job) + iovecs * sizeof(struct iovec));
        if (job == nullptr) {
            return ENOMEM;
        }
        job->local = (struct iovec *)(job + 1);
    }
    job->owner          = region.owner;
    job->write          = (cmd.write != 0);
    job->index          = cmd.async_status_index;
    job->forced_failure = softknem_device_fail(dev, SOFTKNEM_FAIL_STATUS);

    ret = softknem_copy_read_local(&cmd, job, &length);
    if (ret == 0) {
        ret = softknem_copy_map_remote(&region, cmd.remote_offset, length, job);
    }
    if (!async) {
        /* The lookup found the owner alive: no second question, unless the
         * copy fails, which it does against an owner that has just exited
         * (its region is then gone, as the lookup would have said). */
        if (ret == 0) {
            status = softknem_job_copy(job);
            if ((status != KNEM_STATUS_SUCCESS) && !job->forced_failure) {
                ret = softknem_registry_recheck(cmd.remote_cookie, &region);
            }
        }
        if (ret == 0) {
            ret = softknem_copy_to_user((uintptr_t)arg +
                                            offsetof(knem_cmd_inline_copy, current_status),
                                        &status, sizeof(status));
        }
        if (job != &stack_job.job) {
            free(job);
        }
        return ret;
    }
    if (ret != 0) {
        free(job);
        return ret;
    }

    status = KNEM_STATUS_PENDING;
    ret    = softknem_copy_to_user((uintptr_t)arg + offsetof(knem_cmd_inline_copy, current_status),
                                   &status, sizeof(status));
    if (ret != 0) {
        free(job);
        return ret;
    }
    std::atomic_ref<uint8_t>(dev->status[job->index])
        .store(KNEM_STATUS_PENDING, std::memory_order_relaxed);
#ifdef SOFTKNEM_TSAN
    job->user_status = softknem_device_user_status(dev, job->index);
#endif
    ret = softknem_device_submit(dev, job);
    if (ret != 0) {
        free(job);
    }
    return ret;
}
