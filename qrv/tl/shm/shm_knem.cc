// Remote reads and writes of registered memory through the knem device: one
// inline-copy command per fragment, completed inside the send hook or, with
// a status array, reaped in submission order by progress.
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "qrv/comp/shm/shm_context.h"
#include "qrv/tl/shm/shm.h"
#include "qrv/util/debug/memtrack.h"

/* How long teardown waits for copies in flight before it gives up on them. */
#define QRV_SHM_KNEM_DRAIN_SEC 30.0

void qrv_shm_ep_knem_caps(qrv_h context, unsigned *rkey_offset_p, unsigned *flags_p) noexcept
{
    // A non-negative knem_fd means the context opened the knem device; without it the endpoint
    // advertises no zero-copy remote access, and its remote keys carry no cookie offset.
    if (qrv_shm_context(context)->knem_fd >= 0) {
        /* A region's remote key is its knem cookie; remote addresses are
         * offsets into the region. */
        *rkey_offset_p = QRV_SHM_MM_KNEM_COOKIE_OFFSET;
        *flags_p       = QRV_TL_EP_FLAG_ZCOPY_RDMA | QRV_TL_EP_FLAG_RELATIVE_REMOTE_ADDR;
    } else {
        *rkey_offset_p = 0;
        *flags_p       = 0;
    }
}

/* The flags are the endpoint's own: another endpoint of the context may copy
 * synchronously while this one uses a status array. */
qrv_error_t qrv_shm_ep_knem_init(qrv_shm_ep_t *ep, const qrv_shm_ep_opts_t *opts) noexcept
{
    qrv_shm_context_t *shm = qrv_shm_context(ep->context);
    unsigned n             = opts->knem_max_simultaneous;
    int dma                = 0;
    void *array;
    qrv_error_t status;

    // Every knem field is reset before any early return, so qrv_shm_ep_knem_cleanup finds a null
    // status array and does nothing when the endpoint copies synchronously or has no device.
    ep->knem_fd                  = shm->knem_fd;
    ep->knem_flags               = 0;
    ep->knem_max_simultaneous    = 0;
    ep->knem_status_array        = nullptr;
    ep->knem_array_curr_location = 0;
    ep->knem_array_first_used    = 0;
    ep->knem_array_num_used      = 0;
    ep->rdma_pending_ops_array   = nullptr;
    ep->knem_op_mpool            = nullptr;
    // A zero limit turns zero-copy remote access off for this endpoint.
    if (ep->knem_fd < 0) {
        ep->super.max_zcopy_rdma = 0;
        return QRV_OK;
    }

    // Synchronous CPU copies put no bound on a fragment's size; DMA narrows this below.
    ep->super.max_zcopy_rdma = SIZE_MAX;
    // DMA is used only when both the options ask for it and the device reports the DMA feature;
    // each fragment is then at most dma_chunk_size bytes.
    if (opts->is_using_knem_dma && (shm->knem_info.features & KNEM_FEATURE_DMA)) {
        dma                      = 1;
        ep->knem_flags           = KNEM_FLAG_DMA;
        ep->super.max_zcopy_rdma = opts->dma_chunk_size;
    } else {
        qrv_debug("Not using DMA - not supported or not requested from the command line");
    }
    // With no simultaneous copies allowed, the status array stays null and every copy takes the
    // synchronous path.
    if (n == 0) {
        return QRV_OK;
    }

    // The device's status area is mapped n bytes long, one status per slot, and unmapped with the
    // same length.
    array = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, ep->knem_fd, 0);
    if (array == MAP_FAILED) {
        qrv_debug("mmap failed for knem %m");
        return QRV_OK; /* synchronous copies */
    }

    // Maps each status slot to the record of the operation whose fragment occupies it, so progress
    // can find it.
    ep->rdma_pending_ops_array = static_cast<qrv_shm_knem_op_t **>(
            qrv_calloc(n, sizeof(*ep->rdma_pending_ops_array), "shm pending rdma array"));
    if (ep->rdma_pending_ops_array == nullptr) {
        qrv_error("failed to allocate an rdma pending operations array at shm tl");
        status = QRV_ERR_NO_MEMORY;
        goto err_unmap;
    }
    // Records are bounded only by UINT_MAX: one is taken per operation in flight, not per slot.
    status = qrv_mpool_create("shm_knem_op", sizeof(qrv_shm_knem_op_t), 0, 8,
                              qrv_min(n, 64u), UINT_MAX, nullptr, qrv_mpool_chunk_malloc,
                              qrv_mpool_chunk_free, nullptr, nullptr, &ep->knem_op_mpool);
    if (status != QRV_OK) {
        goto err_free_array;
    }

    // Set only after every allocation succeeded, so the error path leaves the endpoint looking
    // synchronous and cleanup has nothing to drain.
    ep->knem_status_array     = static_cast<knem_status_t *>(array);
    ep->knem_max_simultaneous = n;
    if (dma) {
        ep->knem_flags          |= KNEM_FLAG_ASYNCDMACOMPLETE;
        // The DMA budget is shared among the slots: for example dma_chunk_size 1048576 and n 16
        // give fragments of 65536 bytes; if n exceeds the chunk size, fragments are 1 byte.
        ep->super.max_zcopy_rdma = qrv_max(opts->dma_chunk_size / n, (size_t)1);
    } else {
        // Assigned rather than OR-ed: without DMA the flags were still 0.
        ep->knem_flags = KNEM_FLAG_MEMCPYTHREAD;
    }
    return QRV_OK;

// Unwinds in the reverse order of the allocations above.
err_free_array:
    qrv_free(ep->rdma_pending_ops_array);
    ep->rdma_pending_ops_array = nullptr;
err_unmap:
    munmap(array, n);
    return status;
}

/* Copies in flight still write into the status array and into the
 * protocol's buffers: they are reaped (and their operations released) before
 * the array goes. */
void qrv_shm_ep_knem_cleanup(qrv_shm_ep_t *ep) noexcept
{
    qrv_time_t deadline;

    if (ep->knem_status_array == nullptr) {
        return;
    }

    deadline = qrv_get_time() + qrv_time_from_sec(QRV_SHM_KNEM_DRAIN_SEC);
    for (;;) {
        // Reaps finished slots and releases operations whose last fragment completes, which lowers
        // knem_array_num_used.
        qrv_shm_progress_knem_status_array(ep);
        if (ep->knem_array_num_used == 0) {
            break;
        }
        if (qrv_get_time() > deadline) {
            /* Left mapped, with their operations, rather than freed under them. */
            qrv_error("%d knem copies still in flight after %.0f s", ep->knem_array_num_used,
                      QRV_SHM_KNEM_DRAIN_SEC);
            return;
        }
        // Lets the copying side run before the status array is looked at again.
        sched_yield();
    }

    if (munmap(ep->knem_status_array, ep->knem_max_simultaneous) != 0) {
        qrv_warn("Unable to unmap for knem: %m");
    }
    ep->knem_status_array = nullptr;
    qrv_free(ep->rdma_pending_ops_array);
    ep->rdma_pending_ops_array = nullptr;
    // Destroyed only once the drain released every record.
    qrv_mpool_destroy(ep->knem_op_mpool);
    ep->knem_op_mpool = nullptr;
}

// Used when no record tracks the operation: it is the head of txq, so it is pulled and the
// fragment position reset for the next operation before the operation is released.
static void qrv_shm_channel_knem_op_done(qrv_shm_channel_t *channel, qrv_tl_send_op_t *op,
                                         qrv_error_t status)
{
    queue_pull_non_empty(&channel->super.txq);
    qrv_frag_pos_init(&channel->tx.pos);
    op->send.release(op, status);
}

// Releases the operation with the worst status seen across its fragments, then returns the record
// to its pool.
static void qrv_shm_knem_op_release(qrv_shm_knem_op_t *rec)
{
    rec->op->send.release(rec->op, rec->status);
    qrv_mpool_put(rec);
}

/* No further fragment of the operation will be submitted: it leaves txq now
 * and is released once its last copy in flight is reaped. */
static void qrv_shm_channel_knem_op_submitted(qrv_shm_channel_t *channel, qrv_shm_knem_op_t *rec)
{
    qrv_assert(queue_head_elem_non_empty(&channel->super.txq, qrv_tl_send_op_t, queue) ==
               rec->op);
    queue_pull_non_empty(&channel->super.txq);
    qrv_frag_pos_init(&channel->tx.pos);
    channel->tx.knem_op = nullptr;
    rec->submitted      = 1;
    // If every fragment was already reaped, or none reached the device, nothing else would release
    // the operation; otherwise progress releases it when the last slot is reaped.
    if (rec->inflight == 0) {
        qrv_shm_knem_op_release(rec);
    }
}

void qrv_shm_channel_knem_abort(qrv_shm_channel_t *channel, qrv_error_t status) noexcept
{
    // Only an asynchronous operation with fragments already issued has a record; its in-flight
    // copies are still reaped before it is released.
    qrv_shm_knem_op_t *rec = channel->tx.knem_op;

    if (rec != nullptr) {
        rec->status = status;
        qrv_shm_channel_knem_op_submitted(channel, rec);
    }
}

static void qrv_shm_knem_copy_sync(qrv_shm_ep_t *ep, qrv_shm_channel_t *channel,
                                   qrv_tl_send_op_t *op, struct knem_cmd_inline_copy *cmd,
                                   const struct knem_cmd_param_iovec *iov, int last)
{
    int ret;

    qrv_assert_always(iov->len != 0);
    qrv_trace_data("knem cookie=0x%lx remote_offset=%zu local address: %p len %zu",
                   (unsigned long)cmd->remote_cookie, (size_t)cmd->remote_offset,
                   (void *)(uintptr_t)iov->base, (size_t)iov->len);

    // The ioctl returns once the copy ended, so the status is known at once; a failed fragment
    // completes the whole operation with an error even if fragments remain.
    ret = ioctl(ep->knem_fd, KNEM_CMD_INLINE_COPY, cmd);
    if (ret < 0) {
        qrv_error("KNEM inline copy failed, err = %d %m", ret);
        qrv_shm_channel_knem_op_done(channel, op, QRV_ERR_IO_ERROR);
        return;
    }
    if (cmd->current_status != KNEM_STATUS_SUCCESS) {
        qrv_error("KNEM inline copy status (%u) != KNEM_STATUS_SUCCESS", cmd->current_status);
        qrv_shm_channel_knem_op_done(channel, op, QRV_ERR_IO_ERROR);
        return;
    }
    // Earlier fragments succeeded without completing anything: only the last completes the
    // operation.
    if (last) {
        qrv_shm_channel_knem_op_done(channel, op, QRV_OK);
    }
}

static void qrv_shm_knem_copy_async(qrv_shm_ep_t *ep, qrv_shm_channel_t *channel,
                                    qrv_tl_send_op_t *op, struct knem_cmd_inline_copy *cmd,
                                    const struct knem_cmd_param_iovec *iov, int last)
{
    // The caller has already checked that a slot is free, so the next location is never occupied.
    int slot               = ep->knem_array_curr_location;
    qrv_shm_knem_op_t *rec = channel->tx.knem_op;
    int ret;

    qrv_assert_always(iov->len != 0);
    qrv_trace_data("knem cookie=0x%lx remote_offset=%zu local address: %p len %zu "
                   "location in status array: %d",
                   (unsigned long)cmd->remote_cookie, (size_t)cmd->remote_offset,
                   (void *)(uintptr_t)iov->base, (size_t)iov->len, slot);

    // The first fragment of an operation creates its record, which stays in the channel across
    // fragments until the operation is marked submitted.
    if (rec == nullptr) {
        rec = static_cast<qrv_shm_knem_op_t *>(qrv_mpool_get(ep->knem_op_mpool));
        if (rec == nullptr) {
            qrv_error("shm: no record for an asynchronous knem copy");
            qrv_shm_channel_knem_op_done(channel, op, QRV_ERR_NO_MEMORY);
            return;
        }
        rec->op             = op;
        rec->inflight       = 0;
        rec->status         = QRV_OK;
        rec->submitted      = 0;
        channel->tx.knem_op = rec;
    }

    // Names the status byte the device writes when this copy ends.
    cmd->async_status_index = (uint32_t)slot;
    ret = ioctl(ep->knem_fd, KNEM_CMD_INLINE_COPY, cmd);
    if (ret < 0) {
        /* The slot stays free; fragments already in flight still end first. */
        qrv_error("KNEM inline copy failed, err = %d %m", ret);
        rec->status = QRV_ERR_IO_ERROR;
        qrv_shm_channel_knem_op_submitted(channel, rec);
        return;
    }

    // Wraps around the ring: with n 4, slot 3 is followed by slot 0.
    ep->knem_array_curr_location = (slot + 1 == (int)ep->knem_max_simultaneous) ? 0 : slot + 1;
    ++ep->knem_array_num_used;
    ep->rdma_pending_ops_array[slot] = rec;
    ++rec->inflight;
    if (last) {
        qrv_shm_channel_knem_op_submitted(channel, rec);
    }
}

// Returns 0 when every status slot is busy, leaving the operation where it is for a later try, and
// 1 when a fragment was handled, whether it succeeded or failed.
int qrv_shm_channel_rdma_with_knem(qrv_shm_channel_t *channel, qrv_tl_send_op_t *op,
                                   qrv_tl_send_spec_t *spec, int is_write) noexcept
{
    qrv_shm_ep_t *ep = qrv_shm_channel_ep(channel);
    struct knem_cmd_inline_copy cmd;
    struct knem_cmd_param_iovec iov;
    int last;

    qrv_assert_always(ep->knem_fd >= 0);
    if ((ep->knem_status_array != nullptr) &&
        (ep->knem_array_num_used >= (int)ep->knem_max_simultaneous)) {
        return 0;
    }

    /* No bounce buffer: the callback names the local buffer, the remote
     * cookie and the offset inside the remote region. */
    spec->num_sge               = 1;
    spec->sg_list[0].data       = nullptr;
    spec->sg_list[0].length     = 0;
    spec->sg_list[0].mem_region = nullptr;
    // The operation's callback fills one entry with the next fragment and advances tx.pos; a
    // nonzero result marks the last fragment.
    last = op->send.xmit_sg(op, &channel->tx.pos, spec);

    iov.base = (uintptr_t)spec->sg_list[0].data;
    iov.len  = spec->sg_list[0].length;
    memset(&cmd, 0, sizeof(cmd));
    cmd.local_iovec_array = (uintptr_t)&iov;
    cmd.local_iovec_nr    = 1;
    cmd.write             = (uint32_t)is_write;
    cmd.remote_cookie     = spec->remote.key;
    // The offset is relative to the remote region, matching the relative-address flag set for knem
    // endpoints.
    cmd.remote_offset     = spec->remote_vaddr;
    cmd.flags             = ep->knem_flags;

    if (ep->knem_status_array == nullptr) {
        qrv_shm_knem_copy_sync(ep, channel, op, &cmd, &iov, last);
    } else {
        qrv_shm_knem_copy_async(ep, channel, op, &cmd, &iov, last);
    }
    return 1;
}

/*
 * Slots complete in submission order. An operation is released when its last
 * slot is reaped, with QRV_ERR_IO_ERROR if any of its fragments failed.
 */
void qrv_shm_progress_knem_status_array(qrv_shm_ep_t *ep) noexcept
{
    int slot;
    knem_status_t status;
    qrv_shm_knem_op_t *rec;

    while (ep->knem_array_num_used > 0) {
        slot   = ep->knem_array_first_used;
        /* Acquire: the copied data is visible once the byte says so. */
        status = std::atomic_ref<knem_status_t>(ep->knem_status_array[slot])
                         .load(std::memory_order_acquire);
        // Slots are reaped strictly in order, so a pending slot stops the loop even if later slots
        // have already finished.
        if (status == KNEM_STATUS_PENDING) {
            break;
        }

        rec = ep->rdma_pending_ops_array[slot];
        // Cleared so that a reused slot never points at a released record.
        ep->rdma_pending_ops_array[slot] = nullptr;
        if (status != KNEM_STATUS_SUCCESS) {
            qrv_error("KNEM inline copy status (%u) != KNEM_STATUS_SUCCESS in slot number %d. %m",
                      (unsigned)status, slot);
            rec->status = QRV_ERR_IO_ERROR;
        }
        --ep->knem_array_num_used;
        ep->knem_array_first_used = (slot + 1 == (int)ep->knem_max_simultaneous) ? 0 : slot + 1;

        // Both conditions are needed: for an operation of three fragments whose first two are
        // reaped before the third is issued, inflight reaches 0 early while submitted is still 0,
        // and the release waits for the third.
        if ((--rec->inflight == 0) && rec->submitted) {
            qrv_shm_knem_op_release(rec);
        }
    }
}
