// The data-level trace of each request the connected engine posts: a SEND
// as the packet it carries, the one-sided requests as what they ask of the
// peer's memory. NOPs leave no line (their post says so itself).
#include "qrv/core/qrv.h"
#include "qrv/tl/wyn/wyn.h"

// Writes one data-level trace line for a prepared request, chosen by its opcode: a SEND traces the
// bytes it carries, and one-sided requests print their remote address, key, operands and the first
// entry's length.
void qrv_wyn_channel_log_tx(qrv_wyn_channel_t *channel, const struct ibv_exp_send_wr *wr) noexcept
{
    qrv_tl_channel_t *tl_channel = &channel->super;
    // The masked fields are read only in the extended cases below.
    const auto &masked           = wr->ext_op.masked_atomics;

    switch (wr->exp_opcode) {
    // Entry 0 holds the header followed by the payload, so the packet is traced as it goes on the
    // wire.
    case IBV_EXP_WR_SEND:
    case IBV_EXP_WR_SEND_WITH_IMM:
        qrv_tl_trace_tx(tl_channel->ep->tl, tl_channel, (void *)(uintptr_t)wr->sg_list[0].addr,
                        wr->sg_list[0].length, nullptr);
        break;
    // The length shown is that of entry 0 alone, not the sum of a gather list.
    case IBV_EXP_WR_RDMA_WRITE:
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, tl_channel,
                           "RDMA WRITE remote_vaddr 0x%lx rkey 0x%x length %u",
                           (unsigned long)wr->wr.rdma.remote_addr, wr->wr.rdma.rkey,
                           wr->sg_list[0].length);
        break;
    case IBV_EXP_WR_RDMA_READ:
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, tl_channel,
                           "RDMA READ remote_vaddr 0x%lx rkey 0x%x length %u",
                           (unsigned long)wr->wr.rdma.remote_addr, wr->wr.rdma.rkey,
                           wr->sg_list[0].length);
        break;
    // For fetch-and-add, compare_add holds the addend.
    case IBV_EXP_WR_ATOMIC_FETCH_AND_ADD:
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, tl_channel,
                           "ATOMIC_FETCH_AND_ADD remote_vaddr 0x%lx rkey 0x%x add 0x%lx length %u",
                           (unsigned long)wr->wr.atomic.remote_addr, wr->wr.atomic.rkey,
                           (unsigned long)wr->wr.atomic.compare_add, wr->sg_list[0].length);
        break;
    // For compare-and-swap, compare_add holds the comparand. The swap value is not printed.
    case IBV_EXP_WR_ATOMIC_CMP_AND_SWP:
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, tl_channel,
                           "ATOMIC_CMP_AND_SWP remote_vaddr 0x%lx rkey 0x%x compare 0x%lx length %u",
                           (unsigned long)wr->wr.atomic.remote_addr, wr->wr.atomic.rkey,
                           (unsigned long)wr->wr.atomic.compare_add, wr->sg_list[0].length);
        break;
    // Prints the addend, then the field boundary, as one value/boundary pair.
    case IBV_EXP_WR_EXT_MASKED_ATOMIC_FETCH_AND_ADD:
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, tl_channel,
                           "ATOMIC_MASKED_FETCH_AND_ADD remote_vaddr 0x%lx rkey 0x%x "
                           "log_arg_sz %d add 0x%lx/%lx length %u",
                           (unsigned long)masked.remote_addr, masked.rkey, (int)masked.log_arg_sz,
                           (unsigned long)masked.wr_data.fetch_add.add_val,
                           (unsigned long)masked.wr_data.fetch_add.field_boundary,
                           wr->sg_list[0].length);
        break;
    // Prints the compare value with its mask and the swap value with its mask, each pair separated
    // by a slash.
    case IBV_EXP_WR_EXT_MASKED_ATOMIC_CMP_AND_SWP:
        qrv_tl_channel_log(QRV_LOG_LEVEL_TRACE_DATA, tl_channel,
                           "ATOMIC_MASKED_CMP_AND_SWP remote_vaddr 0x%lx rkey 0x%x "
                           "log_arg_sz %d compare 0x%lx/%lx swap 0x%lx/%lx length %u",
                           (unsigned long)masked.remote_addr, masked.rkey, (int)masked.log_arg_sz,
                           (unsigned long)masked.wr_data.cmp_swap.compare_val,
                           (unsigned long)masked.wr_data.cmp_swap.compare_mask,
                           (unsigned long)masked.wr_data.cmp_swap.swap_val,
                           (unsigned long)masked.wr_data.cmp_swap.swap_mask,
                           wr->sg_list[0].length);
        break;
    // Any other opcode writes no line.
    default:
        break;
    }
}
