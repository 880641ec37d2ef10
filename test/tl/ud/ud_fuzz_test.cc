/*
 * Random datagrams into the UD receive path beside a live connection:
 * packets taken from the wire and crafted control records (ACK, CHK, NAK,
 * the rendezvous window records) of every type, mutated in their type and
 * flags, channel id (other slots, stale generations), sequence number,
 * acknowledged number, window, rendezvous fields and length, while both
 * sides send, lose, acknowledge, resend and run their timers. Nothing may
 * crash, assert, read or write out of bounds, keep the wire busy for ever,
 * or leak.
 *
 * QRV_TEST_FUZZ_INPUTS sets the number of datagrams (common/fuzz_mutator.h).
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/fuzz_mutator.h"
#include "common/scoped_env.h"
#include "qrv/core/global_opts.h"
#include "ud_fake_link.h"

using qrv_test::FakeLink;
using qrv_test::FakeUdSide;
using qrv_test::Mutator;
using qrv_test::MutatorRandom;

namespace {

constexpr size_t kMaxDatagram  = 4096;  /* the fake link's MTU */
constexpr unsigned long kRound = 10000; /* inputs into one link */

class UdFuzzer {
public:
    UdFuzzer(FakeLink &link, MutatorRandom &rand) : link_(link), rand_(rand)
    {
        mutations_ = Mutator::ByteRows();
        /* the type and its flags */
        mutations_.push_back([](std::string &s, MutatorRandom &r) {
            if (!s.empty()) {
                s[0] = (char)(r.below(2) ? r.below(256) : ((s[0] & ~0xf) | (char)r.below(8)));
            }
        });
        mutations_.push_back([](std::string &s, MutatorRandom &r) {
            if (!s.empty()) {
                s[0] ^= (char)(QRV_UD_PACKET_FLAG_REQ_ACK << r.below(2));
            }
        });
        mutations_.push_back(field<uint32_t>(offsetof(qrv_ud_net_header_t, channel_id),
                                             [this](MutatorRandom &r) { return channel_id(r); }));
        mutations_.push_back(field<uint32_t>(offsetof(qrv_ud_net_header_t, psn),
                                             [this](MutatorRandom &r) { return psn(r, true); }));
        mutations_.push_back(field<uint32_t>(offsetof(qrv_ud_net_header_t, ack_psn),
                                             [this](MutatorRandom &r) { return psn(r, false); }));
        mutations_.push_back(field<uint16_t>(offsetof(qrv_ud_net_header_t, window),
                                             [](MutatorRandom &r) { return window(r); }));
        mutations_.push_back(
            field<uint32_t>(offsetof(qrv_ud_rndv_ctrl_t, qp_num),
                            [](MutatorRandom &r) { return (uint32_t)r.below(1u << 24); }));
        mutations_.push_back(
            field<uint32_t>(offsetof(qrv_ud_rndv_ctrl_t, sn),
                            [](MutatorRandom &r) { return (uint32_t)r.below(4096); }));
        mutations_.push_back(
            field<uint8_t>(offsetof(qrv_ud_rndv_ctrl_t, transaction),
                           [](MutatorRandom &r) { return (uint8_t)r.below(256); }));
    }

    void run(unsigned long inputs)
    {
        const Mutator mutate(mutations_);

        for (unsigned long i = 0; i < inputs; ++i) {
            FakeUdSide &to       = rand_.below(2) ? link_.a : link_.b;
            std::string datagram = mutate(seed(to), rand_);
            datagram.resize(std::min(datagram.size(), kMaxDatagram));
            unsigned byte_count = (unsigned)(QRV_UD_GRH_LEN + datagram.size());
            if (rand_.below(16) == 0) {
                byte_count = (unsigned)rand_.below(byte_count + 1); /* cut by the adapter */
            }
            link_.receive(to, datagram, byte_count);
            act();
        }
        link_.run();
    }

private:
    template <typename T>
    Mutator::Mutation field(size_t offset, std::function<T(MutatorRandom &)> make)
    {
        return Mutator::SetField(offset, sizeof(T),
                                 [make](MutatorRandom &r) { return (uint64_t)make(r); });
    }

    /* The peer's real id, another slot, a stale generation, or any. */
    uint32_t channel_id(MutatorRandom &r)
    {
        uint32_t real = (r.below(2) ? link_.a.channel : link_.b.channel)->id;
        switch (r.below(4)) {
        case 0:
            return real;
        case 1:
            return real + (1u << QRV_UD_CHANNEL_GEN_SHIFT);
        case 2:
            return (real & ~QRV_UD_CHANNEL_INDEX_MASK) | (uint32_t)r.below(8);
        default:
            return (uint32_t)r.below(UINT32_MAX);
        }
    }

    /* Around the numbers in use on either side (both wrap), or any. */
    uint32_t psn(MutatorRandom &r, bool data)
    {
        const qrv_ud_channel_t *c = (r.below(2) ? link_.a.channel : link_.b.channel);
        uint32_t base             = data ? qrv_frag_list_sn(&c->rx.ooo_pkts) : c->tx.psn;
        switch (r.below(4)) {
        case 0:
            return (uint32_t)r.below(UINT32_MAX);
        case 1:
            return base + (uint32_t)r.below(2048) - 1024;
        default:
            return base + (uint32_t)r.below(8) - 4;
        }
    }

    static uint16_t window(MutatorRandom &r)
    {
        const uint16_t interesting[] = {0, 1, 2, 1023, 1024, 1025, 65535};
        return r.below(2) ? interesting[r.below(std::size(interesting))] : (uint16_t)r.below(65536);
    }

    /* A packet of this connection's history, a fresh control record for the
     * side it goes to, or random bytes. */
    std::string seed(FakeUdSide &to)
    {
        if (!link_.sent.empty() && (rand_.below(2) == 0)) {
            return link_.sent[rand_.below(link_.sent.size())].bytes;
        }
        if (rand_.below(8) == 0) {
            return rand_.bytes(rand_.below(64));
        }

        FakeUdSide &from        = (&to == &link_.a) ? link_.b : link_.a;
        qrv_ud_rndv_ctrl_t ctrl = {};
        ctrl.hdr.type_flags     = (uint8_t)(1 + rand_.below(6));
        if (rand_.below(4) == 0) {
            ctrl.hdr.type_flags |= QRV_UD_PACKET_FLAG_REQ_ACK;
        }
        ctrl.hdr.channel_id = to.channel->id;
        ctrl.hdr.psn        = from.channel->tx.psn;
        ctrl.hdr.ack_psn    = qrv_frag_list_sn(&from.channel->rx.ooo_pkts);
        ctrl.hdr.window     = 1024;
        std::string bytes((const char *)&ctrl, sizeof(ctrl));
        unsigned type = ctrl.hdr.type_flags & QRV_UD_PACKET_TYPE_MASK;
        if ((type == QRV_UD_PACKET_ACK) || (type == QRV_UD_PACKET_NAK)) {
            bytes.resize(sizeof(qrv_ud_net_header_t));
        } else if (type == QRV_UD_PACKET_SEND) {
            bytes.resize(sizeof(qrv_ud_net_header_t));
            bytes += rand_.bytes(rand_.below(200));
        }
        return bytes;
    }

    /* What the connection does between datagrams. */
    void act()
    {
        switch (rand_.below(16)) {
        case 0:
        case 1: {
            /* (a stream that forged acknowledgements broke takes no more) */
            FakeUdSide &side = rand_.below(2) ? link_.a : link_.b;
            size_t size      = rand_.below(4) ? rand_.below(64) : rand_.below(1500);
            if (::queue_length(&side.channel->super.txq) < 256) {
                link_.send(side, rand_.bytes(size), (size < 64) && rand_.below(2));
            }
            break;
        }
        case 2:
            /* the wire loses a tenth */
            link_.run([this](const qrv_test::FakeDatagram &) { return rand_.below(10) != 0; });
            break;
        case 3:
            link_.clock += qrv_time_from_sec(rand_.below(2) ? 0.002 : 0.5);
            link_.tick();
            break;
        case 4:
            link_.proto.keep = !link_.proto.keep;
            break;
        case 5:
            link_.proto.release_kept(rand_.below(64));
            break;
        default:
            if (!link_.wire.empty() && rand_.below(2)) {
                link_.deliver(rand_.below(link_.wire.size()));
            }
            break;
        }
        /* The history stays a sample; operations handed back may go. */
        if (link_.sent.size() > 4096) {
            link_.sent.erase(link_.sent.begin(), link_.sent.begin() + 2048);
        }
        if (++acts_ % 1024 == 0) {
            prune(link_.a);
            prune(link_.b);
        }
    }

    /* Operations handed back may go. */
    static void prune(FakeUdSide &side)
    {
        std::erase_if(side.ops, [](const std::unique_ptr<qrv_test::SendOp> &op) {
            return op->released != 0;
        });
    }

    FakeLink &link_;
    MutatorRandom &rand_;
    std::vector<Mutator::Mutation> mutations_;
    unsigned long acts_ = 0;
};

TEST(UdFuzz, RandomDatagramsIntoTheReceivePath)
{
    scoped_env env;
    /* Forged acknowledgements may leave a gap that the real peer never
     * fills: the fake clock must not reach the fatal timeout. */
    env.set("QRV_UD_TIMEOUT", "1000000s");
    qrv_log_level_t saved     = qrv_global_opts.log_level;
    qrv_global_opts.log_level = QRV_LOG_LEVEL_FATAL; /* a line per datagram otherwise */
    unsigned long inputs      = qrv_test::FuzzInputs();
    MutatorRandom rand(qrv_test::FuzzSeed());
    /* A fresh link now and then: forged acknowledgements leave gaps that the
     * real peer never fills, and a broken stream exercises less. */
    for (unsigned long done = 0; done < inputs; done += kRound) {
        FakeLink link;
        link.proto.record = false;
        UdFuzzer fuzzer(link, rand);
        fuzzer.run(std::min(kRound, inputs - done));
        link.proto.release_kept();
        if (HasFatalFailure()) {
            break;
        }
    }
    qrv_global_opts.log_level = saved;
    RecordProperty("inputs", std::to_string(inputs));
    printf("fuzzed %lu datagrams (seed %lu)\n", inputs, (unsigned long)qrv_test::FuzzSeed());
}

} // namespace
