// The connected engine's send hook: operations of a channel's txq become
// batches of prepared work requests (inline, gather, eager ring write, RDMA
// read and write, plain and masked atomics), posted with one call each, and
// only every elem_signaled-th request (or one that must be reported) asks
// for a completion.
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/tl/wyn/wyn.h"

/* ---- buffers ---- */

static int qrv_wyn_op_is_atomic(unsigned opcode)
{
    // Masks off the flag bits, so an atomic carrying INLINE, FENCE or another flag still counts as
    // atomic here.
    unsigned kind = opcode & QRV_TL_SEND_OP_MASK;

    return (kind == QRV_TL_SEND_OP_ATOMIC_FADD) || (kind == QRV_TL_SEND_OP_ATOMIC_CAS) ||
           (kind == QRV_TL_SEND_OP_ATOMIC_SWAP);
}

// Pops the head of a singly linked free list and decrements its count. An empty list fails the
// assertion, so callers must never draw more buffers than the list holds.
static qrv_wyn_send_skb_t *qrv_wyn_cache_pop(qrv_wyn_send_skb_t **cache, unsigned *count)
{
    qrv_wyn_send_skb_t *skb = *cache;

    qrv_assert_always(nullptr != skb);
    *cache = skb->next;
    --*count;
    return skb;
}

static qrv_wyn_send_skb_t *qrv_wyn_ep_get_send_skb(qrv_wyn_ep_t *ep, unsigned opcode)
{
    qrv_wyn_send_skb_t *skb;

    // The INLINE flag is tested first, so an inline operation draws from the inline cache whatever
    // its kind. Only non-inline atomics use the atomic cache.
    if (opcode & QRV_TL_SEND_FLAG_INLINE) {
        skb = qrv_wyn_cache_pop(&ep->tx.inline_skbs, &ep->tx.inline_skbs_count);
    } else if (qrv_wyn_op_is_atomic(opcode)) {
        skb = qrv_wyn_cache_pop(&ep->tx.atomic_skbs, &ep->tx.atomic_skbs_count);
    } else {
        skb = qrv_wyn_cache_pop(&ep->tx.send_skbs, &ep->tx.send_skbs_count);
    }
    // The default release; the atomic setters may replace it with qrv_ep_release_atomic_be.
    // completions stays 0 unless the request turns out signalled, in which case
    // qrv_wyn_channel_progress_sends sets it.
    skb->release     = qrv_ep_release_send;
    skb->completions = 0;
    return skb;
}

/* ---- one request ---- */

static void qrv_wyn_write_data_header(qrv_wyn_channel_t *channel, void *at)
{
    qrv_wyn_net_header_t neth;

    // Packs the credits taken from the channel above the 2-bit packet type. For example, 5 credits
    // give (5 << 2) | REG = 20.
    neth.type_credits = (uint16_t)((qrv_wyn_rdma_take_credits(channel)
                                    << QRV_WYN_PACKET_CREDITS_SHIFT) |
                                   QRV_WYN_PACKET_REG);
    // Each data header consumes one sequence number. The header keeps only its low 16 bits.
    neth.psn          = channel->tx_psn++;
    memcpy(at, &neth, sizeof(neth));
}

/*
 * Send flags and buffer flags of a request. An operation that must not be
 * released before the peer has it (zero copy, SYNC, RDMA read, atomics)
 * keeps its buffer until a signalled completion covers it; the others are
 * released once posted.
 */
static void qrv_wyn_opcode_flags_check(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb,
                                       struct ibv_exp_send_wr *wr, unsigned opcode, int last,
                                       int is_inline)
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    unsigned kind    = opcode & QRV_TL_SEND_OP_MASK;
    // tx->signal counts requests since the last signalled one and was already incremented for this
    // request. With elem_signaled 4, the fourth request gets count 1 and may ask for a completion,
    // which bounds the run of unsignalled requests.
    int count        = channel->tx->signal >= ep->tx.elem_signaled;
    uint64_t flags   = 0;
    int sync;

    // A fragment that is not the operation's last never releases the operation. It is signalled
    // only to keep the unsignalled run bounded.
    if (!last) {
        skb->flags |= QRV_WYN_COMPLETION_NONEEDED;
        wr->exp_send_flags |= count ? (uint64_t)IBV_EXP_SEND_SIGNALED : 0;
        return;
    }

    if (opcode & QRV_TL_SEND_FLAG_FENCE) {
        flags |= IBV_EXP_SEND_FENCE;
    }
    if (opcode & QRV_TL_SEND_FLAG_WAKEUP) {
        flags |= IBV_EXP_SEND_SOLICITED;
    }
    // An inline request has already copied its bytes, so ZCOPY forces nothing there; only SYNC
    // does.
    sync = is_inline ? !!(opcode & QRV_TL_SEND_FLAG_SYNC)
                     : !!(opcode & (QRV_TL_SEND_FLAG_ZCOPY | QRV_TL_SEND_FLAG_SYNC));
    /* Their result is only there once the request completed. */
    sync = sync || (kind == QRV_TL_SEND_OP_RDMA_READ) || qrv_wyn_op_is_atomic(opcode);

    // The operation is handed back as soon as the batch is posted. qrv_wyn_channel_post_batch
    // releases exactly the buffers that carry both of these flags.
    if (!sync) {
        skb->flags |= QRV_WYN_SEND_RELEASE_OP | QRV_WYN_COMPLETION_NONEEDED;
        flags      |= count ? (uint64_t)IBV_EXP_SEND_SIGNALED : 0;
    } else if (opcode & QRV_TL_SEND_FLAG_FLUSH) {
        skb->flags     |= QRV_WYN_SEND_RELEASE_OP;
        flags          |= IBV_EXP_SEND_SIGNALED;
        channel->flags |= QRV_WYN_CHANNEL_FLUSH;
    } else if (opcode & QRV_TL_SEND_FLAG_SIGNAL) {
        skb->flags |= QRV_WYN_SEND_RELEASE_OP;
        flags      |= IBV_EXP_SEND_SIGNALED;
    } else {
        skb->flags |= QRV_WYN_SEND_RELEASE_OP;
        flags      |= count ? (uint64_t)IBV_EXP_SEND_SIGNALED : 0;
    }
    wr->exp_send_flags |= flags;
}

static void qrv_wyn_set_rdma_wr(struct ibv_exp_send_wr *wr, const qrv_tl_send_spec_t *spec)
{
    wr->wr.rdma.remote_addr = spec->remote_vaddr;
    // Only the low 32 bits of the key are used as the rkey.
    wr->wr.rdma.rkey        = (uint32_t)spec->remote.key;
}

static void qrv_wyn_set_tx_elem_inline(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb,
                                       struct ibv_exp_send_wr *wr, qrv_tl_send_op_t *op,
                                       const qrv_tl_send_spec_t *spec, size_t length)
{
    unsigned kind = op->send.opcode & QRV_TL_SEND_OP_MASK;

    // The bound applies to the payload alone, before a SEND's header is added below.
    qrv_assertv_always(length <= channel->super.max_inline, "inline packet of %zu bytes",
                       length);
    if (kind == QRV_TL_SEND_OP_SEND) {
        wr->exp_opcode = IBV_EXP_WR_SEND;
        qrv_wyn_write_data_header(channel, qrv_wyn_skb_data(skb));
        // xmit_inline wrote the payload right after the header slot. For example, 60 payload bytes
        // give a 64-byte scatter entry.
        length += sizeof(qrv_wyn_net_header_t);
    } else {
        qrv_assertv_always(kind == QRV_TL_SEND_OP_RDMA_WRITE, "inline opcode 0x%x",
                           op->send.opcode);
        wr->exp_opcode = IBV_EXP_WR_RDMA_WRITE;
        qrv_wyn_set_rdma_wr(wr, spec);
    }
    wr->num_sge           = 1;
    wr->sg_list[0].addr   = (uintptr_t)qrv_wyn_skb_data(skb);
    wr->sg_list[0].length = (uint32_t)length;
    wr->sg_list[0].lkey   = skb->lkey;
    // Plain assignment: any flags from earlier are dropped. qrv_wyn_opcode_flags_check then ORs
    // FENCE, SOLICITED or SIGNALED onto this.
    wr->exp_send_flags    = IBV_EXP_SEND_INLINE;
    qrv_wyn_opcode_flags_check(channel, skb, wr, op->send.opcode, 1, 1);
}

/* A data packet written straight into the peer's ring, ending at the end of
 * slot head so that its footer's flag lands last. */
static void qrv_wyn_set_tx_elem_eager_rdma(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb,
                                           struct ibv_exp_send_wr *wr, qrv_tl_send_op_t *op,
                                           size_t length, int last, int is_inline)
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);
    uint8_t *data    = (uint8_t *)qrv_wyn_skb_data(skb);
    // total is the full write: header, payload and footer.
    size_t total     = length + QRV_WYN_EAGER_OVERHEAD;
    qrv_wyn_rdma_footer_t footer;

    qrv_wyn_write_data_header(channel, data);
    // footer.size counts the header and payload but not the footer. For example, a 100-byte
    // payload gives size 104, and the footer is copied to data + 104, right behind the payload.
    footer.size = (uint32_t)(length + sizeof(qrv_wyn_net_header_t));
    footer.flag = QRV_WYN_RDMA_FLAG_FULL;
    memcpy(data + sizeof(qrv_wyn_net_header_t) + length, &footer, sizeof(footer));

    // Set before qrv_wyn_opcode_flags_check, because that function ORs onto these flags.
    wr->exp_send_flags = is_inline ? (uint64_t)IBV_EXP_SEND_INLINE : 0;
    qrv_wyn_opcode_flags_check(channel, skb, wr, op->send.opcode, last, is_inline);

    wr->num_sge             = 1;
    wr->sg_list[0].addr     = (uintptr_t)data;
    wr->sg_list[0].length   = (uint32_t)total;
    wr->sg_list[0].lkey     = skb->lkey;
    wr->exp_opcode          = IBV_EXP_WR_RDMA_WRITE;
    wr->wr.rdma.rkey        = channel->eager_rdma_remote.rkey;
    // The remote slot and address come from the channel for the write's full length, so the write
    // ends where the slot ends.
    wr->wr.rdma.remote_addr = qrv_wyn_channel_take_eager_slot(channel, ep, total);
    // This trace is why qrv_wyn_channel_progress_sends skips its own trace for a SEND turned into
    // an RDMA write.
    qrv_tl_trace_tx(channel->super.ep->tl, &channel->super, data,
                    length + sizeof(qrv_wyn_net_header_t), "head: %d",
                    (int)channel->eager_rdma_remote.head);
}

static unsigned qrv_wyn_log2(size_t size)
{
    // Only sizes 4 and 8 reach it from the masked atomics, giving 2 and 3.
    return (size >= 8) ? 3 : (size >= 4) ? 2 : (size >= 2) ? 1 : 0;
}

/* Masked atomics of 4 or 8 bytes; the result replaces the operand in the
 * buffer. With big-endian replies it lands right-aligned in the 8 bytes and
 * the release's 64-bit swap brings it to the front in host order. */
static void qrv_wyn_set_atomic_ext_wr(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb,
                                      struct ibv_exp_send_wr *wr, unsigned kind,
                                      const qrv_tl_send_spec_t *spec)
{
    qrv_ib_dev_t *ibdev = qrv_ib_ep(channel->super.ep)->ibdev;
    size_t size         = spec->sg_list[0].length;
    // The mask is the operand's width: size 4 gives 0xffffffff. Size 8 takes all ones directly,
    // because shifting 1ull by 64 is undefined.
    uint64_t mask       = (size >= 8) ? ~0ull : ((1ull << (8 * size)) - 1);
    uint64_t swap;

    qrv_assertv_always((size == 4) || (size == 8), "atomic of %zu bytes", size);
    // The swap operand is read from the first 8 bytes of the buffer, which later receives the
    // result.
    memcpy(&swap, qrv_wyn_skb_data(skb), sizeof(swap));
    wr->exp_send_flags |= IBV_EXP_SEND_EXT_ATOMIC_INLINE;
    wr->ext_op.masked_atomics.log_arg_sz  = qrv_wyn_log2(size);
    // The remote address is shifted by the peer's atomic offset, taken from its channel address.
    wr->ext_op.masked_atomics.remote_addr = spec->remote_vaddr + channel->peer_atomic_va_offset;
    wr->ext_op.masked_atomics.rkey        = (uint32_t)spec->remote.key;
    if (kind == QRV_TL_SEND_OP_ATOMIC_FADD) {
        wr->exp_opcode = IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD;
        wr->ext_op.masked_atomics.wr_data.fetch_add.add_val        = spec->compare_add;
        // The boundary is the operand's top bit: 1 << 31 for 4 bytes and 1 << 63 for 8 bytes.
        wr->ext_op.masked_atomics.wr_data.fetch_add.field_boundary = 1ull << (8 * size - 1);
    } else {
        wr->exp_opcode = IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP;
        wr->ext_op.masked_atomics.wr_data.cmp_swap.compare_val  = spec->compare_add;
        /* A swap is a compare-and-swap that compares nothing. */
        wr->ext_op.masked_atomics.wr_data.cmp_swap.compare_mask =
                (kind == QRV_TL_SEND_OP_ATOMIC_SWAP) ? 0 : mask;
        wr->ext_op.masked_atomics.wr_data.cmp_swap.swap_val     = swap & mask;
        wr->ext_op.masked_atomics.wr_data.cmp_swap.swap_mask    = mask;
    }
    wr->num_sge           = 1;
    wr->sg_list[0].lkey   = skb->lkey;
    wr->sg_list[0].length = (uint32_t)size;
    wr->sg_list[0].addr   = (uintptr_t)qrv_wyn_skb_data(skb);
    if (qrv_ib_dev_atomic_be_reply(ibdev, (unsigned)size, 1)) {
        // For a 4-byte operand the reply address moves 4 bytes in, so the result fills bytes 4 to
        // 7 of the 8.
        wr->sg_list[0].addr += 8 - size;
        skb->release         = qrv_ep_release_atomic_be;
    }
}

static void qrv_wyn_set_atomic_wr(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb,
                                  struct ibv_exp_send_wr *wr, unsigned kind,
                                  const qrv_tl_send_spec_t *spec)
{
    qrv_ib_dev_t *ibdev = qrv_ib_ep(channel->super.ep)->ibdev;
    uint64_t swap;

    /* Without extended atomics the adapter has no swap: the endpoint's
     * atomic map never offers it. */
    qrv_assertv_always(kind != QRV_TL_SEND_OP_ATOMIC_SWAP, "swap without extended atomics");
    // Without extended atomics only 8-byte operands can be sent.
    qrv_assertv_always(spec->sg_list[0].length == 8, "plain atomic of %zu bytes",
                       spec->sg_list[0].length);
    memcpy(&swap, qrv_wyn_skb_data(skb), sizeof(swap));
    wr->exp_opcode = (kind == QRV_TL_SEND_OP_ATOMIC_FADD) ? IBV_EXP_WR_ATOMIC_FETCH_AND_ADD
                                                          : IBV_EXP_WR_ATOMIC_CMP_AND_SWP;
    wr->wr.atomic.remote_addr = spec->remote_vaddr + channel->peer_atomic_va_offset;
    wr->wr.atomic.rkey        = (uint32_t)spec->remote.key;
    // compare_add is the addend for fetch-and-add and the comparand for compare-and-swap.
    wr->wr.atomic.compare_add = spec->compare_add;
    wr->wr.atomic.swap        = swap;
    wr->num_sge               = 1;
    wr->sg_list[0].addr       = (uintptr_t)qrv_wyn_skb_data(skb);
    wr->sg_list[0].length     = 8;
    wr->sg_list[0].lkey       = skb->lkey;
    if (qrv_ib_dev_atomic_be_reply(ibdev, 8, 0)) {
        skb->release = qrv_ep_release_atomic_be;
    }
}

static void qrv_wyn_set_tx_elem_sg(qrv_wyn_channel_t *channel, qrv_wyn_send_skb_t *skb,
                                   struct ibv_exp_send_wr *wr, qrv_tl_send_op_t *op,
                                   const qrv_tl_send_spec_t *spec, int last)
{
    qrv_tl_ep_t *tl_ep  = channel->super.ep;
    qrv_ib_dev_t *ibdev = qrv_ib_ep(tl_ep)->ibdev;
    unsigned kind       = op->send.opcode & QRV_TL_SEND_OP_MASK;
    // The device capability chooses between masked and plain atomics for every atomic on this
    // endpoint.
    int ext = !!(ibdev->dev_attr.exp_device_cap_flags & IBV_EXP_DEVICE_EXT_ATOMICS);
    const qrv_tl_sge_t *sge;
    int first = 0;

    // Rejects an empty gather list and one longer than the queue pair accepts.
    qrv_assertv_always((spec->num_sge > 0) && (spec->num_sge <= (int)channel->super.max_send_sge),
                       "num_sge=%d", spec->num_sge);
    wr->exp_send_flags = 0;
    wr->num_sge        = spec->num_sge;
    switch (kind) {
    // Entry 0 is the buffer with the header written in front of the payload, and its length grows
    // by the header. first = 1 leaves only entries 1 onward to the loop.
    case QRV_TL_SEND_OP_SEND:
        wr->exp_opcode        = IBV_EXP_WR_SEND;
        wr->sg_list[0].addr   = (uintptr_t)qrv_wyn_skb_data(skb);
        wr->sg_list[0].length = (uint32_t)(spec->sg_list[0].length + sizeof(qrv_wyn_net_header_t));
        wr->sg_list[0].lkey   = skb->lkey;
        qrv_wyn_write_data_header(channel, qrv_wyn_skb_data(skb));
        first = 1;
        break;
    // RDMA requests take every entry from spec, so the loop starts at 0.
    case QRV_TL_SEND_OP_RDMA_READ:
        wr->exp_opcode = IBV_EXP_WR_RDMA_READ;
        qrv_wyn_set_rdma_wr(wr, spec);
        break;
    case QRV_TL_SEND_OP_RDMA_WRITE:
        wr->exp_opcode = IBV_EXP_WR_RDMA_WRITE;
        qrv_wyn_set_rdma_wr(wr, spec);
        break;
    case QRV_TL_SEND_OP_ATOMIC_FADD:
    case QRV_TL_SEND_OP_ATOMIC_CAS:
    case QRV_TL_SEND_OP_ATOMIC_SWAP:
        if (ext) {
            qrv_wyn_set_atomic_ext_wr(channel, skb, wr, kind, spec);
        } else {
            qrv_wyn_set_atomic_wr(channel, skb, wr, kind, spec);
        }
        // The atomic setters already wrote their single entry and reset num_sge to 1. Starting at
        // num_sge skips the loop.
        first = spec->num_sge;
        break;
    default:
        qrv_fatal("Unknown send opcode: %d", (int)kind);
    }

    for (int i = first; i < spec->num_sge; ++i) {
        sge                   = &spec->sg_list[i];
        wr->sg_list[i].addr   = (uintptr_t)sge->data;
        wr->sg_list[i].length = (uint32_t)sge->length;
        // An entry without a memory region is taken to lie in the send buffer and uses its key.
        wr->sg_list[i].lkey   = (sge->mem_region != nullptr)
                                        ? qrv_tl_ep_get_lkey(tl_ep, sge->mem_region)
                                        : skb->lkey;
        qrv_trace_data("sge[%d]: addr 0x%lx length %u lkey 0x%08x", i,
                       (unsigned long)wr->sg_list[i].addr, wr->sg_list[i].length,
                       wr->sg_list[i].lkey);
    }
    qrv_wyn_opcode_flags_check(channel, skb, wr, op->send.opcode, last, 0);
    // A gather request never goes inline, because its entries may point to registered user memory.
    qrv_assert_always(!(IBV_EXP_SEND_INLINE & wr->exp_send_flags));
}

/* Eager ring writes need the peer's ring, a token, and a packet that fits a
 * slot with its header and footer and (inline) the granted inline room. */
static int qrv_wyn_channel_can_eager(qrv_wyn_channel_t *channel, unsigned opcode, size_t length,
                                     int is_inline)
{
    qrv_wyn_ep_t *ep = qrv_wyn_channel_ep(channel);

    // Only plain SENDs qualify. WAKEUP needs a solicited receive on the peer, which a plain RDMA
    // write does not consume. Non-inline ZCOPY bytes are not in the buffer.
    if (((opcode & QRV_TL_SEND_OP_MASK) != QRV_TL_SEND_OP_SEND) ||
        (opcode & (QRV_TL_SEND_FLAG_WAKEUP | (is_inline ? 0 : QRV_TL_SEND_FLAG_ZCOPY))) ||
        (channel->eager_rdma_remote.tokens == 0) ||
        (length + QRV_WYN_EAGER_OVERHEAD >= ep->eager_rdma.buff_length)) {
        return 0;
    }
    // An inline ring write also has to fit the inline room the channel was granted.
    return !is_inline || (length + QRV_WYN_EAGER_OVERHEAD <= channel->inline_granted);
}

/* ---- batches ---- */

static void qrv_wyn_channel_post_batch(qrv_wyn_channel_t *channel, int last_wr,
                                       queue_head_t *releases)
{
    qrv_wyn_ep_t *ep         = qrv_wyn_channel_ep(channel);
    qrv_wyn_channel_tx_t *tx = channel->tx;
    // Requests sit in a pre-linked array. The chain is cut after last_wr for the post, then
    // relinked so the array stays ready for the next batch.
    struct ibv_exp_send_wr *wr = &ep->tx.send_wr[last_wr];
    struct ibv_exp_send_wr *next = wr->next;
    struct ibv_exp_send_wr *bad_wr;
    qrv_wyn_send_skb_t *skb;
    int signaled;

    qrv_assert_always(last_wr < (int)ep->tx.max_batch);
    wr->next = nullptr;
    // A failed post is fatal. No request of the batch is accounted.
    if (ep->ops->post_send(tx->qp, ep->tx.send_wr, &bad_wr) != 0) {
        qrv_fatal("ibv_exp_post_send() failed: %m");
    }
    wr->next = next;

    // tm_bytes records the byte count of the batch's first request only.
    channel->tm_bytes = 0;
    for (int i = 0; i < ep->tx.send_wr[0].num_sge; ++i) {
        channel->tm_bytes += ep->tx.send_wr[0].sg_list[i].length;
    }

    // Each posted request uses one send queue slot. Each signalled request also adds one
    // outstanding completion and uses one send credit.
    for (int i = 0; i <= last_wr; ++i) {
        wr        = &ep->tx.send_wr[i];
        skb       = ep->tx.batch_skbs[i];
        signaled  = !!(wr->exp_send_flags & IBV_EXP_SEND_SIGNALED);
        if ((skb->flags & QRV_WYN_COMPLETION_NONEEDED) &&
            (skb->flags & QRV_WYN_SEND_RELEASE_OP)) {
            /* The operation's own queue link is free once it left txq. */
            queue_push(releases, &skb->op->queue);
            skb->flags &= ~QRV_WYN_SEND_RELEASE_OP;
        }
        if (signaled) {
            ++ep->tx.total_sig_outstand;
            --ep->tx.sd_credits;
        }
        --tx->max_send_wr;
        // wr_id 0 marks an inline request that needs no completion. Its buffer goes straight back
        // to the inline cache.
        if (wr->wr_id == 0) {
            /* Its bytes went with the request. */
            skb->next          = ep->tx.inline_skbs;
            ep->tx.inline_skbs = skb;
            ++ep->tx.inline_skbs_count;
            continue;
        }
        // All other buffers are appended in post order to the tail of the transmit queue's posted
        // list.
        skb->next         = nullptr;
        skb->flags       |= QRV_WYN_SEND_POSTED;
        *tx->posted_ptail = skb;
        tx->posted_ptail  = &skb->next;
    }
}

/* One batch: returns the operations to release, already off txq. */
static void qrv_wyn_channel_progress_sends(qrv_wyn_channel_t *channel, queue_head_t *releases)
{
    qrv_wyn_ep_t *ep          = qrv_wyn_channel_ep(channel);
    const qrv_wyn_ops_t *ops  = ep->ops;
    qrv_wyn_channel_tx_t *tx  = channel->tx;
    // The budget is the least of three limits. For example, max_batch 16, sd_credits 5 and
    // max_send_wr 100 allow 5 requests.
    unsigned budget = qrv_min(qrv_min(ep->tx.max_batch, ep->tx.sd_credits), tx->max_send_wr);
    qrv_wyn_send_spec_t spec_room;
    qrv_tl_send_spec_t *spec = qrv_wyn_send_spec(&spec_room);
    struct ibv_exp_send_wr *wr;
    qrv_wyn_send_skb_t *skb;
    qrv_tl_send_op_t *op;
    unsigned opcode, kind;
    int last_wr = -1, last;
    size_t length;
    void *data;

    while ((budget > 0) && !queue_is_empty(&channel->super.txq)) {
        op     = queue_head_elem_non_empty(&channel->super.txq, qrv_tl_send_op_t, queue);
        opcode = op->send.opcode;
        kind   = opcode & QRV_TL_SEND_OP_MASK;
        // Each pass prepares one fragment of the operation at the head of txq, until the
        // operation's last fragment is prepared or the budget runs out.
        do {
            skb = qrv_wyn_ep_get_send_skb(ep, opcode);
            wr  = &ep->tx.send_wr[++last_wr];
            skb->op    = op;
            skb->tx    = tx;
            skb->flags = 0;
            skb->channel_key = channel->hash_index;
            // Counts this request toward the next signalled one; flags_check compares this count
            // with elem_signaled.
            ++tx->signal;
            wr->exp_send_flags = 0;
            // The completion finds its buffer, and through it the operation, by this id.
            wr->wr_id          = (uintptr_t)skb;

            if (kind == QRV_TL_SEND_OP_SEND) {
                // A SEND's payload goes after room for the header that the setters write later.
                data = (uint8_t *)qrv_wyn_skb_data(skb) + sizeof(qrv_wyn_net_header_t);
            } else if ((kind >= QRV_TL_SEND_OP_RDMA_READ) && (kind <= QRV_TL_SEND_OP_RDMA_WRITE)) {
                data = qrv_wyn_skb_data(skb);
            } else {
                qrv_fatal("Unknown send opcode: %d", (int)kind);
            }

            memset(&spec_room, 0, sizeof(spec_room));
            if (opcode & QRV_TL_SEND_FLAG_INLINE) {
                // xmit_inline fills the buffer and returns the payload length. An inline operation
                // is always one request.
                length = op->send.xmit_inline(op, data, spec);
                last   = 1;
                if (qrv_wyn_channel_can_eager(channel, opcode, length, 1)) {
                    qrv_wyn_set_tx_elem_eager_rdma(channel, skb, wr, op, length, 1, 1);
                } else {
                    qrv_wyn_set_tx_elem_inline(channel, skb, wr, op, spec, length);
                }
            } else {
                // The default gather list points at the buffer's payload area. xmit_sg may fill it
                // or replace it, and returns whether this fragment ends the operation.
                spec->num_sge         = 1;
                spec->sg_list[0].data = data;
                last = op->send.xmit_sg(op, &channel->curr_op_pos, spec);
                /* The ring write sends the buffer's own bytes. */
                if ((spec->num_sge == 1) && (spec->sg_list[0].data == data) &&
                    qrv_wyn_channel_can_eager(channel, opcode, spec->sg_list[0].length, 0)) {
                    qrv_wyn_set_tx_elem_eager_rdma(channel, skb, wr, op,
                                                   spec->sg_list[0].length, last, 0);
                } else {
                    qrv_wyn_set_tx_elem_sg(channel, skb, wr, op, spec, last);
                }
                if (last) {
                    // The position is reset only when the operation is done, so a cut operation
                    // resumes mid-way.
                    qrv_frag_pos_init(&channel->curr_op_pos);
                }
            }
            if (wr->exp_send_flags & IBV_EXP_SEND_SIGNALED) {
                // A signalled request records how many requests its completion covers, itself
                // included. With elem_signaled 4 that is 4, and the count restarts from 0.
                skb->completions = tx->signal;
                tx->signal       = 0;
            } else if ((wr->exp_send_flags & IBV_EXP_SEND_INLINE) &&
                       (skb->flags & QRV_WYN_COMPLETION_NONEEDED)) {
                /* Its buffer goes back to the cache once posted, but a
                 * request that fails completes even unsignalled: it names
                 * no buffer, so that its completion finds none. */
                wr->wr_id = 0;
            }
            ep->tx.batch_skbs[last_wr] = skb;
            qrv_wyn_prepare_wr(ops, channel, wr);
            /* A ring write was traced as the packet it carries. */
            if (qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE_DATA) &&
                ((kind != QRV_TL_SEND_OP_SEND) || (wr->exp_opcode != IBV_EXP_WR_RDMA_WRITE))) {
                qrv_wyn_channel_log_tx(channel, wr);
            }
            // Every prepared fragment spends one unit of budget, whether or not it ends the
            // operation.
            --budget;
        } while ((budget > 0) && !last);

        if (!last) {
            /* Cut by the budget: it goes on from curr_op_pos next time. */
            break;
        }
        // The operation leaves txq only once all its fragments are prepared. A cut operation stays
        // at the head.
        queue_pull_non_empty(&channel->super.txq);
    }

    if (last_wr >= 0) {
        // One post covers every request prepared in this call, across operations.
        qrv_wyn_channel_post_batch(channel, last_wr, releases);
        qrv_wyn_ep_prepare_skbs(ep);
    }
}

static int qrv_wyn_channel_may_send(qrv_wyn_channel_t *channel)
{
    // Sending needs queued operations and room to post work on the transmit queue.
    return !queue_is_empty(&channel->super.txq) &&
           qrv_wyn_tx_may_post(qrv_wyn_channel_ep(channel), channel->tx,
                               QRV_WYN_POST_WORK);
}

void qrv_wyn_channel_send(qrv_tl_channel_t *tl_channel) noexcept
{
    qrv_wyn_channel_t *channel = qrv_wyn_channel(tl_channel);
    queue_head_t releases;
    qrv_tl_send_op_t *op;

    /* A failed channel's operations wait for its connection to end them;
     * a channel resumed after its connection ended them has nothing to
     * send. */
    if ((channel->flags & (QRV_WYN_CHANNEL_PENDING_SENDS | QRV_WYN_CHANNEL_FAILED)) ||
        queue_is_empty(&channel->super.txq)) {
        return;
    }

    // Each pass posts one batch and then releases its finished operations.
    while (qrv_wyn_channel_may_send(channel)) {
        queue_head_init(&releases);
        qrv_wyn_channel_progress_sends(channel, &releases);
        /* The batch's bookkeeping is done: a release may send again. */
        while (!queue_is_empty(&releases)) {
            op = queue_pull_elem_non_empty(&releases, qrv_tl_send_op_t, queue);
            // Releases run outside the batch. A release may queue and send again on this channel.
            op->send.release(op, QRV_OK);
        }
        if (channel->flags & QRV_WYN_CHANNEL_PENDING_SENDS) {
            /* A release sent again and this channel had to wait. */
            return;
        }
    }

    // Operations left on txq mean posting was blocked. The channel is pended with the same flag
    // the check at the top tests.
    if (!queue_is_empty(&channel->super.txq)) {
        qrv_wyn_channel_pend(channel, QRV_WYN_CHANNEL_PENDING_SENDS);
    }
}
