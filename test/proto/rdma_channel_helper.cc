/*
 * Implements the test RDMA channel and its memory manager. The constructor swaps a connection's
 * channel, transmit queue and send hook for the record's own copies, and the destructor puts the
 * saved ones back. Queued operations go through run, which hands each to execute: sends are
 * gathered into packets for the peer's deliver, RDMA and atomic operations copy process memory at
 * once. The test memory manager must be registered in the context before an RdmaChannel is built,
 * and every queued operation must be run or dropped before it is destroyed.
 */
#include "proto/rdma_channel.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "qrv/core/qrv.h"
#include "qrv/proto/proto_recv.h"
#include "qrv/proto/proto_rndv.h"

namespace qrv_test {

namespace {

/* Its mapping: state word, then the remote key (the region's start). */
struct TestMapping {
    // super must stay first: test_map_local reinterprets the library's mapping pointer as a
    // TestMapping.
    qrv_mm_mapping_t super;
    uint32_t pad;
    uint64_t rkey;
};

qrv_error_t test_map_local(qrv_h, void *address, size_t, qrv_mm_mapping_t *mapping, int, int)
{
    // The remote key is the mapped address itself, so ep.rkey_offset below points the protocol at
    // this field.
    reinterpret_cast<TestMapping *>(mapping)->rkey = (uint64_t)(uintptr_t)address;
    return QRV_OK;
}

// Mappings hold no resource, so there is nothing to undo.
void test_unmap(qrv_h, qrv_mm_mapping_t *) {}

const qrv_mm_t test_mm = {
    .name           = "rdma-test",
    .map_obj_size   = sizeof(TestMapping),
    .mem_key_size   = 0,
    .alloc          = nullptr,
    .free           = nullptr,
    .map_local      = test_map_local,
    .unmap          = test_unmap,
    .get_mkey       = nullptr,
    .mapping_desc   = nullptr,
    .mem_key_desc   = nullptr,
    .map_odp_region = nullptr,
};

qrv_error_t test_get_remote_data(qrv_tl_channel_t *channel, qrv_mem_region_t *,
                                 qrv_proto_rndv_sge_t *sge)
{
    // The cast relies on channel being RdmaChannel's first member.
    if (reinterpret_cast<RdmaChannel *>(channel)->refuse_remote_data) {
        return QRV_ERR_UNSUPPORTED;
    }
    // The key is the segment's own address, which execute turns back into a pointer when software
    // keys are on.
    sge->remote.key = sge->address;
    return QRV_OK;
}

void test_sw_rdma_release(qrv_tl_channel_t *channel, uint64_t rkey)
{
    reinterpret_cast<RdmaChannel *>(channel)->sw_released.push_back(rkey);
}

void test_send(qrv_tl_channel_t *channel)
{
    // Drains the queue at once unless the test holds it.
    reinterpret_cast<RdmaChannel *>(channel)->run();
}

} // namespace

qrv_registered_mm_t *rdma_test_mm(qrv_h context)
{
    // Looked up first, so repeated calls within one context register only once.
    qrv_registered_mm_t *reg_mm = qrv_find_registered_mm(context, test_mm.name);

    if (reg_mm == nullptr) {
        EXPECT_EQ(QRV_OK, qrv_register_mm(context, &test_mm));
        reg_mm = qrv_find_registered_mm(context, test_mm.name);
    }
    return reg_mm;
}

void rdma_test_mm_remove(qrv_h context)
{
    qrv_unregister_mm(context, &test_mm);
}

qrv_proto_recv_seg_t *copied_recv_seg(const std::string &packet)
{
    // One allocation holds the segment header followed by the packet bytes, so release = free
    // frees both.
    auto *seg = static_cast<qrv_proto_recv_seg_t *>(
        malloc(sizeof(qrv_proto_recv_seg_t) + packet.size()));

    memset(seg, 0, sizeof(*seg));
    // seg + 1 is the first byte past the header; an empty packet gives len 0.
    seg->data    = seg + 1;
    seg->len     = (uint32_t)packet.size();
    seg->release = free;
    memcpy(seg->data, packet.data(), packet.size());
    return seg;
}

RdmaChannel::RdmaChannel(qrv_proto_conn_t *c)
    : conn(c), saved_channel_(c->channel), saved_txq_(c->current_txq), saved_send_(c->channel_send)
{
    qrv_h context               = qrv_proto_conn_context(c);
    qrv_registered_mm_t *reg_mm = rdma_test_mm(context);

    // The transport is copied so that replacing its two hooks affects only this channel's
    // endpoint.
    tl                         = *saved_channel_->ep->tl;
    tl.channel_get_remote_data = test_get_remote_data;
    tl.channel_sw_rdma_release = test_sw_rdma_release;
    ep                         = *saved_channel_->ep;
    ep.tl                      = &tl;
    ep.reg_mm                  = reg_mm;
    // Byte offset from a region's start to TestMapping::rkey: the region header, then this
    // manager's mapping slot, then the field.
    ep.rkey_offset             = (unsigned)(sizeof(qrv_mem_region_t) + reg_mm->map_obj_offset +
                                offsetof(TestMapping, rkey));
    // Starts with no capability flags and no software RDMA mask; tests set what they need.
    ep.zcopy_thresh            = 0;
    ep.hard_zcopy_thresh       = 0;
    ep.max_bcopy_rdma          = 1024;
    ep.max_zcopy_rdma          = 8192;
    ep.alignment               = 1;
    ep.mtu                     = 0;
    ep.flags                   = 0;
    ep.rndv_sw_rdma_mask       = 0;
    ep.rndv_wakeup_thresh      = SIZE_MAX;

    channel      = *saved_channel_;
    channel.ep   = &ep;
    channel.conn = c;
    channel.send = test_send;
    queue_head_init(&channel.txq);

    // Turned on for the whole context.
    context->opts.mem.on_demand_map = 1;
    // From here every send on c lands in channel.txq and is run by test_send.
    c->channel                      = &channel;
    c->current_txq                  = &channel.txq;
    c->channel_send                 = test_send;
}

RdmaChannel::~RdmaChannel()
{
    // The connection's original channel, queue and hook are restored only after the queue is
    // checked empty.
    EXPECT_EQ(0u, queued());
    conn->channel      = saved_channel_;
    conn->current_txq  = saved_txq_;
    conn->channel_send = saved_send_;
}

size_t RdmaChannel::queued() const
{
    return queue_length(&channel.txq);
}

void RdmaChannel::run()
{
    // Stops at the first operation whose opcode shares bits with hold_opcode_flags, so later ones
    // stay queued behind it in order.
    while (!hold && !queue_is_empty(&channel.txq)) {
        if (queue_head_elem_non_empty(&channel.txq, qrv_tl_send_op_t, queue)->send.opcode &
            hold_opcode_flags) {
            break;
        }
        execute(queue_pull_elem_non_empty(&channel.txq, qrv_tl_send_op_t, queue));
    }
}

void RdmaChannel::execute(qrv_tl_send_op_t *op)
{
    // Room for a spec with two scatter entries.
    alignas(8) char spec_buf[QRV_TL_SEND_SPEC_SIZE(2)];
    auto *spec = reinterpret_cast<qrv_tl_send_spec_t *>(spec_buf);
    std::vector<char> bounce(65536);
    unsigned operation = op->send.opcode & QRV_TL_SEND_OP_MASK;
    qrv_error_t status = QRV_OK;
    qrv_frag_pos_t pos;
    std::string packet;
    int last;

    qrv_frag_pos_init(&pos);
    // An inline operation is produced by one xmit_inline call into the bounce buffer: an RDMA
    // write is copied straight to remote_vaddr, anything else is released and then delivered as
    // one packet.
    if (op->send.opcode & QRV_TL_SEND_FLAG_INLINE) {
        memset(spec_buf, 0, sizeof(spec_buf));
        size_t n = op->send.xmit_inline(op, bounce.data(), spec);
        if (operation == QRV_TL_SEND_OP_RDMA_WRITE) {
            rdma_fragments.push_back(n);
            rdma_remote.push_back(spec->remote_vaddr);
            memcpy((void *)(uintptr_t)spec->remote_vaddr, bounce.data(), n);
            op->send.release(op, QRV_OK);
            return;
        }
        op->send.release(op, QRV_OK);
        peer->deliver(std::string(bounce.data(), n));
        return;
    }

    // Send packets are collected and handed to the peer only after the operation is released.
    std::vector<std::string> packets;
    do {
        memset(spec_buf, 0, sizeof(spec_buf));
        // The first entry is preset to the bounce buffer for xmit_sg to fill; a send's packet is
        // the concatenation of every entry.
        spec->sg_list[0].data = bounce.data();
        last                  = op->send.xmit_sg(op, &pos, spec);
        if (operation == QRV_TL_SEND_OP_SEND) {
            packet.clear();
            for (int i = 0; i < spec->num_sge; ++i) {
                packet.append((const char *)spec->sg_list[i].data, spec->sg_list[i].length);
            }
            packets.push_back(packet);
            continue;
        }

        EXPECT_EQ(1, spec->num_sge);
        size_t length = spec->sg_list[0].length;
        rdma_fragments.push_back(length);
        rdma_remote.push_back(spec->remote_vaddr);
        // With rdma_status set, fragments are still recorded but no memory is touched, and the
        // operation is released with that status.
        if (rdma_status != QRV_OK) {
            status = rdma_status;
            continue;
        }
        /* A software key names the receiver's aligned part; offsets count
         * from the message's start. */
        char *remote = (ep.rndv_sw_rdma_mask != 0) ? (char *)(uintptr_t)spec->remote.key
                                                   : (char *)(uintptr_t)spec->remote_vaddr;
        if ((operation == QRV_TL_SEND_OP_ATOMIC_FADD) || (operation == QRV_TL_SEND_OP_ATOMIC_CAS) ||
            (operation == QRV_TL_SEND_OP_ATOMIC_SWAP)) {
            atomic(operation, remote, spec, length);
        } else if (operation == QRV_TL_SEND_OP_RDMA_READ) {
            memcpy(spec->sg_list[0].data, remote, length);
        } else {
            ASSERT_EQ(QRV_TL_SEND_OP_RDMA_WRITE, operation);
            // With software keys, a write's base is the key and remote_vaddr is its offset.
            if (ep.rndv_sw_rdma_mask != 0) {
                remote += spec->remote_vaddr;
            }
            memcpy(remote, spec->sg_list[0].data, length);
        }
    } while (!last);

    op->send.release(op, status);
    for (const std::string &p : packets) {
        peer->deliver(p);
    }
}

/* The old value of the remote word replaces the operand in the buffer. */
void RdmaChannel::atomic(unsigned operation, char *remote, qrv_tl_send_spec_t *spec, size_t length)
{
    uint64_t old = 0, operand = 0, value;
    // Length 4 gives 0xffffffff; length 8 is handled apart because a 64-bit shift would be
    // undefined.
    uint64_t mask = (length == 8) ? ~(uint64_t)0 : (((uint64_t)1 << (8 * length)) - 1);

    memcpy(&old, remote, length);
    memcpy(&operand, spec->sg_list[0].data, length);
    switch (operation) {
    case QRV_TL_SEND_OP_ATOMIC_FADD:
        // The sum is not masked; the copy back keeps only length bytes.
        value = old + spec->compare_add;
        break;
    case QRV_TL_SEND_OP_ATOMIC_CAS:
        // Only the compare value is masked: with length 4, compare_add 0x100000005 matches an old
        // word of 5.
        value = (old == (spec->compare_add & mask)) ? operand : old;
        break;
    default:
        value = operand;
        break;
    }
    memcpy(remote, &value, length);
    memcpy(spec->sg_list[0].data, &old, length);
}

void RdmaChannel::deliver(const std::string &packet)
{
    qrv_proto_rts_header_t rtsh;

    received.push_back(packet);
    switch (qrv_proto_packet_type(packet.data())) {
    case QRV_PROTO_PACKET_RNDV_RTS:
        // An RTS must be exactly one header long and needs the receive the test posted.
        ASSERT_EQ(sizeof(rtsh), packet.size());
        ASSERT_NE(nullptr, posted);
        memcpy(&rtsh, packet.data(), sizeof(rtsh));
        posted->base.state            = QRV_REQ_INPROGRESS;
        posted->completion.source     = conn;
        posted->completion.sender_tag = rtsh.match.tag;
        posted->completion.sender_len = rtsh.sg.length;
        // The completion is filled first, then the receive is matched to the sender's transaction.
        qrv_proto_reply_to_rts(conn, posted, rtsh.txnh.tid, &rtsh.sg);
        break;
    default: {
        /* Everything else through the receive path. */
        qrv_proto_conn_process_data(conn, copied_recv_seg(packet));
        break;
    }
    }
}

} // namespace qrv_test
