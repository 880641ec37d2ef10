// Shared-memory channels: the slot in the endpoint's table, the peer's FIFO
// and buffer segments attached by id, and whether the peer process lives.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_tl.h"
#include "qrv/tl/shm/shm.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

// Each channel takes the lowest free slot of the endpoint's table. That slot number is what
// get_address hands the peer, and the peer puts it in every element it writes to our FIFO.
qrv_error_t qrv_shm_channel_create(qrv_tl_ep_t *tl_ep, qrv_proto_conn_t *conn,
                                   int is_replacement, qrv_stats_node_t *stats_parent,
                                   qrv_tl_channel_t **channel_p) noexcept
{
    qrv_shm_ep_t *ep = qrv_shm_ep(tl_ep);
    qrv_shm_channel_t *channel;
    unsigned index;

    // Zeroed memory leaves fifo_ctl null, which connect asserts and destroy tests, and leaves
    // every hash bucket and last_base_address empty.
    channel = static_cast<qrv_shm_channel_t *>(qrv_calloc(1, sizeof(*channel), "shm channel"));
    if (channel == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    qrv_trace_func("shm_ep=%p shm_channel=%p", (void *)ep, (void *)channel);

    // Slots freed by channel_destroy are reused, so at most 256 channels exist at once. With slots
    // 0 and 2 taken, the new channel gets 1.
    for (index = 0; index < QRV_SHM_MAX_CHANNELS; ++index) {
        if (ep->channels[index] == nullptr) {
            break;
        }
    }
    // Every slot is taken. Failing with UNREACHABLE lets the connection choose another transport
    // instead of failing outright.
    if (index == QRV_SHM_MAX_CHANNELS) {
        /* The connection takes another transport. */
        qrv_debug("shm_tl: Can't create a shm tl channel - no room in the channels table");
        qrv_free(channel);
        return QRV_ERR_UNREACHABLE;
    }

    qrv_tl_channel_init(&channel->super, tl_ep, conn);
    channel->super.max_send_sge = QRV_SHM_CHANNEL_MAX_SEND_SGE;
    channel->super.max_inline   = QRV_SHM_FIFO_ELEM_DATA;
    channel->super.max_send     = (unsigned)ep->mss;
    channel->super.send         = qrv_shm_channel_send;
    // These stay as placeholders until connect fills them from the peer's address.
    channel->sender_index       = QRV_SHM_SENDER_INDEX_NONE;
    channel->remote_shmid       = -1;
    channel->flags              = 0;
    channel->index              = index;
    qrv_frag_pos_init(&channel->tx.pos);

    ep->channels[index] = channel;
    ++ep->num_channels;
    qrv_debug("shm_tl: channel created:%p ", (void *)channel);
    /* One chain entry per endpoint, counted once per channel. */
    qrv_notifier_chain_add(&ep->context->progress_chain, qrv_shm_ep_progress, ep);
    *channel_p = &channel->super;
    return QRV_OK;
}

// The address is our own FIFO's shmid and this channel's slot. The caller's buffer must hold a
// qrv_shm_channel_address_t.
void qrv_shm_channel_get_address(qrv_tl_channel_t *tl_channel, void *address) noexcept
{
    qrv_shm_channel_t *channel = qrv_shm_channel(tl_channel);
    qrv_shm_channel_address_t addr;

    addr.shmid        = qrv_shm_channel_ep(channel)->recv_fifo_shmid;
    addr.sender_index = channel->index;
    memcpy(address, &addr, sizeof(addr));
}

/* The peer's address comes from the network: a bad one fails the connect. */
qrv_error_t qrv_shm_channel_connect(qrv_tl_channel_t *tl_channel, const void *address) noexcept
{
    qrv_shm_channel_t *channel = qrv_shm_channel(tl_channel);
    qrv_shm_ep_t *ep           = qrv_shm_channel_ep(channel);
    size_t fifo_bytes          = qrv_shm_fifo_bytes(ep->fifo_size);
    qrv_shm_channel_address_t addr;
    struct shmid_ds ds;
    void *fifo;

    qrv_trace_func("channel=%p", (void *)channel);
    // Copying into a local avoids reading fields through a pointer of unknown alignment.
    memcpy(&addr, address, sizeof(addr));
    // A channel connects at most once.
    qrv_assert_always(channel->fifo_ctl == nullptr);

    // A sender index must fit the peer's channel table of 256 entries. A negative shmid cannot
    // name a segment.
    if ((addr.shmid < 0) || (addr.sender_index >= QRV_SHM_MAX_CHANNELS)) {
        qrv_tl_channel_log(QRV_LOG_LEVEL_ERROR, tl_channel,
                           "invalid shm channel address: shmid %d sender index %u", addr.shmid,
                           addr.sender_index);
        return QRV_ERR_INVALID_ADDR;
    }
    // The segment is inspected before it is attached, for its size and for the process that
    // created it.
    if (shmctl(addr.shmid, IPC_STAT, &ds) < 0) {
        qrv_error("Error attaching to shmid:%d (error=%m)", addr.shmid);
        return QRV_ERR_SHMEM_SEGMENT;
    }
    // Elements are written through channel->fifo with this endpoint's FIFO size, so a smaller
    // segment would put those writes outside the mapping.
    if (ds.shm_segsz < fifo_bytes) {
        qrv_error("shmid %d holds %zu bytes, less than a FIFO of %u elements", addr.shmid,
                  (size_t)ds.shm_segsz, ep->fifo_size);
        return QRV_ERR_SHMEM_SEGMENT;
    }
    fifo = shmat(addr.shmid, nullptr, 0);
    if (fifo == (void *)-1) {
        qrv_error("Error attaching to shmid:%d (error=%m)", addr.shmid);
        return QRV_ERR_SHMEM_SEGMENT;
    }
    qrv_debug("Mapped shmid:%d", addr.shmid);

    // The segment holds the control block followed directly by the element array.
    channel->fifo_ctl     = static_cast<qrv_shm_fifo_ctl_t *>(fifo);
    channel->fifo         = reinterpret_cast<qrv_shm_fifo_element_t *>(channel->fifo_ctl + 1);
    channel->remote_shmid = addr.shmid;
    // The creator's pid is later checked by attach_remote_seg against the creator of every buffer
    // segment the peer names.
    channel->peer_pid     = ds.shm_cpid;
    channel->sender_index = addr.sender_index;
    qrv_debug("shm_tl: channel connected:%p, remote_shmid:%d", (void *)channel, addr.shmid);
    return QRV_OK;
}

void qrv_shm_channel_destroy(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_shm_channel_t *channel = qrv_shm_channel(tl_channel);
    qrv_shm_ep_t *ep           = qrv_shm_channel_ep(channel);

    qrv_tl_channel_log(QRV_LOG_LEVEL_DEBUG, tl_channel, "disconnecting");
    // This removal balances the one added in channel_create for this channel.
    qrv_notifier_chain_remove(&ep->context->progress_chain, qrv_shm_ep_progress, ep);
    // The channel must be off the endpoint's pending list before its memory is freed.
    qrv_shm_channel_leave_pending(channel);
    qrv_assert(channel->tx.knem_op == nullptr);
    qrv_shm_channel_detach_remote_segs(channel);
    // A channel that never connected has no FIFO to detach.
    if ((channel->fifo_ctl != nullptr) && (shmdt(channel->fifo_ctl) != 0)) {
        qrv_warn("Unable to detach shared memory segment: %m");
    }
    // The slot must still hold this channel; clearing it frees the index for the next
    // channel_create.
    qrv_assertv_always(ep->channels[channel->index] == channel, "slot %u holds %p, not %p",
                       channel->index, (void *)ep->channels[channel->index], (void *)channel);
    ep->channels[channel->index] = nullptr;
    --ep->num_channels;
    qrv_free(channel);
}

// There are no credits to refresh here, so a segment release needs no work.
void qrv_shm_channel_update_credits(qrv_tl_channel_t *channel) noexcept
{
}

/* ---- peer buffer segments ---- */

qrv_shm_base_address_t *qrv_shm_channel_attach_remote_seg(qrv_shm_channel_t *channel,
                                                          int shmid) noexcept
{
    qrv_shm_ep_t *ep = qrv_shm_channel_ep(channel);
    // Buckets are chosen by shmid modulo 64; for example, shmid 130 goes to bucket 2.
    qrv_shm_base_address_t **bucket =
            &channel->base_addresses_hash[shmid % QRV_SHM_BASE_ADDRESS_HASH];
    qrv_shm_base_address_t *entry;
    struct shmid_ds ds;
    void *address;

    // A segment already attached is returned without any system call, so each shmid is attached at
    // most once per channel.
    for (entry = *bucket; entry != nullptr; entry = entry->next) {
        if (entry->shmid_key == shmid) {
            return entry;
        }
    }

    /* The size bounds every write into the segment from now on. */
    if (shmctl(shmid, IPC_STAT, &ds) < 0) {
        // A null return makes the caller drop the element. The line is rate-limited because a peer
        // can repeat it at will.
        qrv_shm_ep_log_drop(ep, segment, "Failed to attach to skb's shmid:%d (error=%m)", shmid);
        return nullptr;
    }
    /* The peer's buffers are its own process's segments: an element that
     * names one of a third process must not make us write there. */
    if (ds.shm_cpid != channel->peer_pid) {
        qrv_shm_ep_log_drop(ep, segment,
                            "the peer's element names segment %d of process %d, not of the peer %d",
                            shmid, (int)ds.shm_cpid, (int)channel->peer_pid);
        return nullptr;
    }
    // Between the check above and this attach, the segment's creator is not checked again.
    address = shmat(shmid, nullptr, 0);
    if (address == (void *)-1) {
        qrv_shm_ep_log_drop(ep, segment, "Failed to attach to skb's shmid:%d (error=%m)", shmid);
        return nullptr;
    }
    // If no entry can be had, the fresh mapping is detached so it is not left behind. Null is
    // returned without a log line.
    entry = static_cast<qrv_shm_base_address_t *>(qrv_malloc(sizeof(*entry), "shm address"));
    if (entry == nullptr) {
        shmdt(address);
        return nullptr;
    }
    entry->address   = address;
    entry->shmid_key = shmid;
    entry->size      = ds.shm_segsz;
    // New entries go to the front of their bucket.
    entry->next      = *bucket;
    *bucket          = entry;
    return entry;
}

void qrv_shm_channel_detach_remote_segs(qrv_shm_channel_t *channel) noexcept
{
    qrv_shm_base_address_t *entry, *next;

    // Every attached buffer segment is detached and its entry freed. Each bucket is reset, so the
    // table is empty afterwards.
    for (auto &bucket : channel->base_addresses_hash) {
        for (entry = bucket; entry != nullptr; entry = next) {
            next = entry->next;
            if (shmdt(entry->address) != 0) {
                qrv_warn("Unable to detach shared memory segment of skb's: %m");
            }
            qrv_free(entry);
        }
        bucket = nullptr;
    }
    // This cached pointer would point at a freed entry.
    channel->last_base_address = nullptr;
}

/* ---- the peer process ---- */

/* A process that exited but was not reaped yet counts as gone. */
static int qrv_shm_process_alive(pid_t pid)
{
    char stat[512];
    const char *state;
    ssize_t length;

    // Signal 0 only tests whether the process exists. Only ESRCH counts as gone here, so a
    // permission error leaves the process counted as alive.
    if ((kill(pid, 0) < 0) && (errno == ESRCH)) {
        return 0;
    }
    // A stat file that cannot be read counts as gone.
    length = qrv_read_file(stat, sizeof(stat), 1, "/proc/%d/stat", (int)pid);
    if (length <= 0) {
        return 0;
    }
    // The process name in parentheses may itself contain ')' and spaces, so the state letter is
    // taken after the last ')'. For "12 (a) b) Z 1", that gives " Z", so the process counts as
    // gone. Any other layout counts as alive.
    state = strrchr(stat, ')');
    return (state == nullptr) || ((state[1] != ' ') || ((state[2] != 'Z') && (state[2] != 'X')));
}

int qrv_shm_channel_check_peer(qrv_shm_channel_t *channel) noexcept
{
    // Zeroing means a failed shmctl reports the peer as pid 0 in the line below.
    struct shmid_ds ds = {};

    // Once set, the flag makes every later check fail at once, with no system calls.
    if (channel->flags & QRV_SHM_CHANNEL_FLAG_PEER_GONE) {
        return 0;
    }
    if (channel->fifo_ctl == nullptr) {
        return 1; /* not connected: nothing to wait for */
    }
    /* The FIFO's creator is the peer's process; the segment stays while we
     * have it attached. */
    if ((shmctl(channel->remote_shmid, IPC_STAT, &ds) == 0) &&
        qrv_shm_process_alive(ds.shm_cpid)) {
        return 1;
    }

    qrv_tl_channel_log(QRV_LOG_LEVEL_ERROR, &channel->super,
                       "the peer process %d of FIFO shmid %d is gone: its sends fail",
                       (int)ds.shm_cpid, channel->remote_shmid);
    // The flag is set before the queued sends are failed, so any send attempted while they are
    // released fails too.
    channel->flags |= QRV_SHM_CHANNEL_FLAG_PEER_GONE;
    qrv_shm_channel_fail_sends(channel, QRV_ERR_UNREACHABLE);
    /* What the connection waits for from the peer will never come. */
    qrv_proto_conn_peer_lost(channel->super.conn, QRV_ERR_UNREACHABLE);
    return 0;
}
