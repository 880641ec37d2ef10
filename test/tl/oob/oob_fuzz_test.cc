/*
 * Random datagrams into an out-of-band endpoint, from a raw queue pair on
 * its port: SENDs with establishment-sized packets and ACKs of the
 * endpoint's own datagrams in flight, mutated in their type, transaction
 * id, the sender's address (machine, queue pair, transport bits, route kind,
 * LID, GID) and length, up to longer than the receive room. Meanwhile the
 * endpoint sends to the raw queue pair, which never answers, so that its
 * in-flight table holds sends to acknowledge and its timer resends them.
 * Nothing may crash, assert, read or write out of bounds, hand up a
 * datagram shorter than its header, or leak.
 *
 * QRV_TEST_FUZZ_INPUTS sets the number of datagrams (common/fuzz_mutator.h).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/fuzz_mutator.h"
#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "oob_raw_sender.h"
#include "qrv/core/global_opts.h"
#include "qrv/core/qrv.h"

using qrv_test::Conn;
using qrv_test::Mutator;
using qrv_test::MutatorRandom;
using qrv_test::ProtoEp;
using qrv_test::ProtoStandIn;
using qrv_test::RawSender;
using qrv_test::SendOp;

namespace {

constexpr size_t kSenderAddr = offsetof(qrv_oob_header_t, sender_addr);

class OobFuzzer {
public:
    /* ops keeps the endpoint's own sends: they outlive this object, since
     * the endpoint hands back what is in flight only when it goes. */
    OobFuzzer(qrv_oob_ep_t *oob, RawSender &raw, std::vector<std::unique_ptr<SendOp>> &ops)
        : oob_(oob), raw_(raw), rand_(qrv_test::FuzzSeed()), ops_(ops)
    {
        mutations_ = Mutator::ByteRows();
        mutations_.push_back(Mutator::SetField(offsetof(qrv_oob_header_t, packet_type),
                                               sizeof(uint8_t), [](MutatorRandom &r) {
                                                   return (uint8_t)(r.below(4) ? r.below(2)
                                                                               : r.below(256));
                                               }));
        mutations_.push_back(Mutator::SetField(offsetof(qrv_oob_header_t, tid), sizeof(uint32_t),
                                               [this](MutatorRandom &r) { return tid(r); }));
        mutations_.push_back(
            Mutator::SetField(kSenderAddr + offsetof(qrv_oob_address_t, machine_guid),
                              sizeof(uint64_t),
                              [](MutatorRandom &r) { return (uint64_t)r.below(UINT64_MAX); }));
        mutations_.push_back(
            Mutator::SetField(kSenderAddr + offsetof(qrv_oob_address_t, tlmap_qpnum),
                              sizeof(uint32_t), [this](MutatorRandom &r) { return qpnum(r); }));
        mutations_.push_back(
            Mutator::SetField(kSenderAddr + offsetof(qrv_oob_address_t, port_addr.is_global),
                              sizeof(uint8_t), [](MutatorRandom &r) {
                                  return (uint8_t)(r.below(4) ? r.below(2) : r.below(256));
                              }));
        mutations_.push_back(
            Mutator::SetField(kSenderAddr + offsetof(qrv_oob_address_t, port_addr.lid),
                              sizeof(uint16_t),
                              [](MutatorRandom &r) { return (uint16_t)r.below(65536); }));
        mutations_.push_back([](std::string &s, MutatorRandom &r) {
            size_t gid = kSenderAddr + offsetof(qrv_oob_address_t, port_addr.gid);
            if (s.size() >= gid + 16) {
                s[gid + r.below(16)] = (char)r.below(256);
            }
        });
    }

    ~OobFuzzer() { channel_.reset(); /* what it still holds is handed back */ }

    void run(ProtoEp &ep, unsigned long inputs)
    {
        sender_ = raw_.address();
        std::string raw_address((const char *)&sender_, sizeof(sender_));
        channel_ = std::make_unique<Conn>(ep, 0, 0x7e57, "raw");
        ASSERT_EQ(QRV_OK, channel_->open_channel(QRV_TL_OOB, raw_address.data()));

        const Mutator mutate(mutations_);

        for (unsigned long i = 0; i < inputs; ++i) {
            std::string datagram = mutate(seed(), rand_);
            datagram.resize(std::min(datagram.size(), RawSender::max_size()));
            raw_.send(datagram);
            act(ep);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

private:
    /* Of a datagram in flight (acknowledgements that match), near them, or
     * any. */
    uint32_t tid(MutatorRandom &r)
    {
        uint32_t next = oob_->next_tid;
        switch (r.below(3)) {
        case 0:
            return next - 1 - (uint32_t)r.below(std::min<uint32_t>(next, 64));
        case 1:
            return next + (uint32_t)r.below(8);
        default:
            return (uint32_t)r.below(UINT32_MAX);
        }
    }

    /* The raw queue pair, the endpoint itself, or any, with any transports. */
    uint32_t qpnum(MutatorRandom &r)
    {
        uint32_t qpn;
        switch (r.below(3)) {
        case 0:
            qpn = qrv_oob_address_qpnum(&sender_);
            break;
        case 1:
            qpn = qrv_oob_address_qpnum(&oob_->address);
            break;
        default:
            qpn = (uint32_t)r.below(1u << 24);
            break;
        }
        return qpn | ((uint32_t)r.below(256) << QRV_OOB_TLMAP_SHIFT);
    }

    std::string seed()
    {
        switch (rand_.below(8)) {
        case 0:
            return rand_.bytes(rand_.below(64));
        case 1:
        case 2:
        case 3:
            return qrv_test::oob_datagram(QRV_OOB_PACKET_ACK, tid(rand_), sender_, "");
        default:
            return qrv_test::oob_datagram(QRV_OOB_PACKET_SEND, tid(rand_), sender_,
                                          rand_.bytes(rand_.below(QRV_OOB_MAX_PACKET + 1)));
        }
    }

    void act(ProtoEp &ep)
    {
        switch (rand_.below(8)) {
        case 0:
            /* a send of the endpoint's own, while few wait */
            if (oob_->num_inflight < 64) {
                ops_.push_back(std::make_unique<SendOp>(channel_->channel(),
                                                        rand_.bytes(1 + rand_.below(80))));
                channel_->post(*ops_.back());
            }
            break;
        default:
            qrv_progress(ep.context());
            break;
        }
        std::erase_if(ops_, [](const std::unique_ptr<SendOp> &op) { return op->released != 0; });
    }

    qrv_oob_ep_t *oob_;
    RawSender &raw_;
    MutatorRandom rand_;
    std::vector<Mutator::Mutation> mutations_;
    qrv_oob_address_t sender_ = {};
    std::unique_ptr<Conn> channel_;
    std::vector<std::unique_ptr<SendOp>> &ops_;
};

TEST(OobFuzz, RandomDatagramsIntoTheEndpoint)
{
    scoped_env env;
    env.set("QRV_OOB_ACK_TIMEOUT", "2ms"); /* resends between the datagrams */
    qrv_log_level_t saved = qrv_global_opts.log_level;
    unsigned long inputs  = qrv_test::FuzzInputs();
    std::vector<std::unique_ptr<SendOp>> ops;
    ProtoStandIn proto;
    proto.record     = false;
    proto.on_receive = [](qrv_proto_conn_t *, qrv_proto_recv_seg_t *seg) {
        EXPECT_LE(seg->len, (unsigned)QRV_OOB_MAX_PACKET) << "more than the receive room";
    };
    ProtoEp ep;
    ASSERT_EQ(QRV_OK, ep.open());
    ASSERT_EQ(QRV_OK, ep.create_tl(QRV_TL_OOB));
    qrv_oob_ep_t *oob = qrv_oob_ep(ep.tl_ep(QRV_TL_OOB));
    {
        RawSender raw(oob);
        ASSERT_FALSE(::testing::Test::HasFailure());
        qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL; /* a line per datagram otherwise */
        {
            OobFuzzer fuzzer(oob, raw, ops);
            fuzzer.run(ep, inputs);
        }
        qrv_global_opts.log_level = saved;
        qrv_progress(ep.context());
    }
    RecordProperty("inputs", std::to_string(inputs));
    printf("fuzzed %lu datagrams (seed %lu), %lu dropped as malformed\n", inputs,
           (unsigned long)qrv_test::FuzzSeed(), oob->rx_dropped);
}

} // namespace
