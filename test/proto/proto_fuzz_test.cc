/*
 * Random packets into a connection's receive path: valid packets of every
 * type, mutated in their type byte, flags, length, transaction ids and
 * bytes, while receives, probes, cancellations, stored active messages and
 * requests awaiting replies come and go. Nothing may crash, assert, read
 * or write out of bounds, or keep a segment once the endpoints are gone.
 *
 * QRV_TEST_FUZZ_INPUTS sets the number of packets (a short run by default),
 * QRV_TEST_FUZZ_SEED the generator's seed.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fuzz_mutator.h"
#include "proto/proto_recv_fixture.h"
#include "qrv/core/global_opts.h"

using qrv_test::PendingSend;
using qrv_test::Recv;
using qrv_test::RecvPathTest;
namespace packet = qrv_test::packet;

namespace {

/* Reads every byte it is given, so that a bad length shows. */
unsigned long am_bytes_seen;
void touch_am(qrv_conn_h, qrv_imm_t, void *data, size_t length, size_t, unsigned)
{
    for (size_t i = 0; i < length; ++i) {
        am_bytes_seen += static_cast<uint8_t *>(data)[i];
    }
}

class PacketFuzzer : public RecvPathTest {
protected:
    void SetUp() override
    {
        RecvPathTest::SetUp();
        mapped_ = nullptr;
        length_ = 4096;
        ASSERT_EQ(QRV_OK, qrv_mem_map(context(), &mapped_, &length_, 0, nullptr, 0));
        ASSERT_EQ(QRV_OK, qrv_mq_create(context(), 1, &mq1_));
        ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 0, touch_am, QRV_AM_FLAG_CONTEXT_SAFE));
        ASSERT_EQ(QRV_OK, qrv_set_am_handler(context(), 1, touch_am, QRV_AM_FLAG_DEFAULT));
        saved_level_              = qrv_global_opts.log_level;
        qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL; /* a line per packet otherwise */
    }

    void TearDown() override
    {
        qrv_global_opts.log_level = saved_level_;
        for (auto &r : recvs_) {
            if (r->req.base.state == QRV_REQ_EXPECTED) {
                EXPECT_EQ(QRV_OK, qrv_req_cancel_recv(&r->req));
            }
        }
        /* Stored active messages stay: the connections' destruction drops
         * them. Requests still waiting for a reply leave the transaction table
         * before they go away. */
        qrv_async_block(&context()->async);
        for (auto &s : sends_) {
            qrv_proto_txn_t *txn = &qrv_sreq_priv(&s->req)->txn;
            /* (A get whose reply is arriving has left the table already.) */
            if ((qrv_sreq_priv(&s->req)->flags & QRV_PROTO_SREQ_FLAG_ON_TXN) &&
                (qrv_proto_ep_find_txn(b_, txn->tid) == txn)) {
                qrv_proto_ep_remove_txn(b_, txn);
            }
        }
        /* So do receives that answered an RTS and wait for its data. */
        for (auto &r : recvs_) {
            qrv_proto_txn_t *txn = &qrv_rreq_priv(&r->req)->txn;
            if ((r->req.base.state == QRV_REQ_INPROGRESS) &&
                (qrv_proto_ep_find_txn(b_, txn->tid) == txn)) {
                qrv_proto_ep_remove_txn(b_, txn);
            }
        }
        qrv_async_unblock(&context()->async);
        qrv_mq_destroy(mq1_);
        RecvPathTest::TearDown();
        sends_.clear();
        EXPECT_EQ(QRV_OK, qrv_mem_unmap(context(), mapped_, length_, 0));
    }

    uint64_t random(uint64_t bound) { return rand_.below(bound); }
    std::string random_bytes(size_t n) { return rand_.bytes(n); }

    /* An address inside the mapped memory, sometimes at its very end or
     * just outside. */
    void *address()
    {
        switch (random(8)) {
        case 0:
            return static_cast<char *>(mapped_) + length_ - random(16);
        case 1:
            return static_cast<char *>(mapped_) - random(16);
        default:
            return static_cast<char *>(mapped_) + random(length_);
        }
    }

    /* A transaction id of a live request, or any. */
    qrv_tid_t tid()
    {
        if (!sends_.empty() && random(4) != 0) {
            return sends_[random(sends_.size())]->tid();
        }
        return (qrv_tid_t)random(64);
    }

    std::string seed_packet()
    {
        qrv_ctxid_t ctx  = (qrv_ctxid_t)random(2);
        qrv_tag_t tag    = (qrv_tag_t)random(4);
        std::string data = random_bytes(random(4) == 0 ? random(700) : random(40));
        size_t width     = (size_t)1 << random(4);

        switch (random(22)) {
        case 0:
            return packet::eager(ctx, tag, 1, data);
        case 1:
            return packet::eager(ctx, tag, 2, data, data.size() + random(300));
        case 2:
        case 3:
            return packet::data(data, random(2));
        case 4:
            return packet::eager_sync((qrv_tid_t)random(1000), ctx, tag, 3, data);
        case 5:
            return packet::eager_sync((qrv_tid_t)random(1000), ctx, tag, 4, data,
                                      data.size() + random(300));
        case 6:
            return packet::put(address(), data.substr(0, random(64)), random(2));
        case 7:
            return packet::get_req(tid(), address(), random(2) ? random(64) : random(1u << 20));
        case 8:
            return packet::txn(QRV_PROTO_PACKET_GET_RESP, tid(), data, random(2));
        case 9:
            return packet::am((qrv_hid_t)random(3), 5, data, random(2));
        case 10:
            return packet::put(address(), random_bytes(width), true, QRV_PROTO_PACKET_ATOMIC_ADD);
        case 11:
            return packet::atomic(QRV_PROTO_PACKET_ATOMIC_FADD + (unsigned)random(2), tid(),
                                  address(), random_bytes(width));
        case 12:
            return packet::atomic(QRV_PROTO_PACKET_ATOMIC_CSWAP, tid(), address(),
                                  random_bytes(2 * width));
        case 13:
            return packet::txn(QRV_PROTO_PACKET_ATOMIC_RESP, tid(), random_bytes(width));
        case 14:
            return packet::txn(QRV_PROTO_PACKET_SYNC_RESP, tid());
        case 15:
            return packet::rts((qrv_tid_t)random(1000), ctx, tag, 6, random(1u << 20));
        case 16:
            return packet::txn(QRV_PROTO_PACKET_RNDV_RESP + (unsigned)random(5), tid(),
                               random_bytes(32));
        case 17:
            return packet::txn(QRV_PROTO_PACKET_CANCEL, (qrv_tid_t)random(1000));
        case 18:
            return packet::txn(QRV_PROTO_PACKET_CANCEL_ACK, tid());
        case 19:
            return packet::type_byte(QRV_PROTO_PACKET_CREQ + (unsigned)random(6)) +
                   random_bytes(36 + random(40));
        default:
            return packet::type_byte((unsigned)random(64), random(2)) + data;
        }
    }

    /* The byte mutations, and the fields every protocol packet has: its
     * type byte, the last-fragment flag in it, and a transaction id behind
     * it (of a live request, or any). */
    std::string mutate(const std::string &p)
    {
        if (!mutate_) {
            std::vector<qrv_test::Mutator::Mutation> rows = qrv_test::Mutator::ByteRows();
            rows.push_back([](std::string &s, qrv_test::MutatorRandom &r) {
                if (!s.empty()) {
                    s[0] = (char)r.below(256);
                }
            });
            rows.push_back([](std::string &s, qrv_test::MutatorRandom &) {
                if (!s.empty()) {
                    s[0] ^= (char)QRV_PROTO_PACKET_FLAG_LF;
                }
            });
            rows.push_back(
                qrv_test::Mutator::SetField(1, sizeof(qrv_tid_t),
                                            [this](qrv_test::MutatorRandom &) { return tid(); }));
            mutate_.emplace(std::move(rows));
        }
        return (*mutate_)(p, rand_);
    }

    /* What the application does between packets. */
    void act()
    {
        switch (random(16)) {
        case 0:
        case 1: {
            Recv *r = recvs_[random(recvs_.size())].get();
            if (r->req.base.state == QRV_REQ_NEW) {
                r->post();
            } else if ((r->req.base.state == QRV_REQ_COMPLETED) && random(2)) {
                r->req.base.state = QRV_REQ_NEW;
                memset(&r->req.completion, 0, sizeof(r->req.completion));
            } else {
                qrv_req_cancel_recv(&r->req);
            }
            break;
        }
        case 2: {
            Recv probe(random(2) ? mq_ : mq1_, random(2) ? ba_ : nullptr, 0, 0);
            qrv_message_h msg = nullptr;
            if (qrv_req_mprobe(&probe.req, random(2) ? &msg : nullptr) == QRV_OK &&
                (msg != nullptr)) {
                Recv *r = recvs_[random(recvs_.size())].get();
                if ((r->req.base.state == QRV_REQ_NEW) && random(2)) {
                    qrv_message_recv(&r->req, msg);
                } else {
                    qrv_message_release(msg);
                }
            }
            break;
        }
        case 3: {
            static const qrv_req_opcode_t opcodes[] = {QRV_REQ_OP_SEND_SYNC, QRV_REQ_OP_GET,
                                                       QRV_REQ_OP_ATOMIC_FADD,
                                                       QRV_REQ_OP_ATOMIC_CSWAP};
            if (sends_.size() < 16) {
                sends_.push_back(std::make_unique<PendingSend>(ba_, opcodes[random(4)], random(64),
                                                               (uint8_t)random(4)));
                if (random(2)) {
                    sends_.back()->released();
                }
            }
            break;
        }
        case 4:
            for (auto &s : sends_) {
                if (!(qrv_sreq_priv(&s->req)->flags & QRV_PROTO_SREQ_FLAG_SENT)) {
                    s->released();
                }
            }
            break;
        default:
            if (random(4) == 0) {
                progress();
            }
            break;
        }
        /* Messages nobody receives are discarded now and then, as an
         * application would, so that the queues stay short. */
        while (!queue_is_empty(&ba_->unexp_q) && (ba_->unexp_nsegs > 64)) {
            auto *head = reinterpret_cast<qrv_proto_recv_seg_t *>(ba_->unexp_q.head);
            qrv_message_h msg;
            qrv_mq_h mq;

            ASSERT_EQ(QRV_OK, qrv_mq_create(context(), head->match.ctxid, &mq));
            Recv any(mq, ba_, 0, 0);
            ASSERT_EQ(QRV_OK, qrv_req_mprobe(&any.req, &msg));
            qrv_message_release(msg);
            qrv_mq_destroy(mq);
        }
        /* Finished requests make room; one whose get reply is still
         * arriving stays. */
        for (size_t i = 0; i < sends_.size();) {
            if (sends_[i]->done() && (ba_->getresp.sreq != &sends_[i]->req)) {
                sends_.erase(sends_.begin() + (long)i);
            } else {
                ++i;
            }
        }
    }

    void make_recvs()
    {
        const size_t sizes[] = {0, 7, 64, 300, 4096};
        for (int i = 0; i < 12; ++i) {
            recvs_.push_back(std::make_unique<Recv>((i % 3) ? mq_ : mq1_, (i % 2) ? ba_ : nullptr,
                                                    (qrv_tag_t)(i % 4), (i % 5) ? ~0u : 0,
                                                    sizes[i % 5]));
        }
    }

    void *mapped_  = nullptr;
    size_t length_ = 0;
    qrv_mq_h mq1_  = nullptr;
    qrv_test::MutatorRandom rand_{0};
    std::optional<qrv_test::Mutator> mutate_;
    std::vector<std::unique_ptr<Recv>> recvs_;
    std::vector<std::unique_ptr<PendingSend>> sends_;
    qrv_log_level_t saved_level_ = QRV_LOG_LEVEL_WARN;
};

TEST_F(PacketFuzzer, RandomPacketsIntoTheReceivePath)
{
    unsigned long inputs = qrv_test::FuzzInputs();
    unsigned long seed   = qrv_test::FuzzSeed();

    rand_.seed(seed);
    make_recvs();
    for (unsigned long i = 0; i < inputs; ++i) {
        std::string p = seed_packet();
        feed_(ba_, (random(3) == 0) ? p : mutate(p));
        act();
        /* Replies and establishment steps go back and forth meanwhile. */
        if ((i % 64) == 0) {
            fabric_.progress();
        }
    }
    RecordProperty("inputs", std::to_string(inputs));
    printf("fuzzed %lu packets (seed %lu)\n", inputs, seed);
}

} // namespace
