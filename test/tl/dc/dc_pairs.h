/* Pairs of channels of one DC endpoint, in one process over softdev, each
 * channel connected to the other of its pair: one (the writer) sends, the
 * other (the owner) receives, and the test stands in for the protocol. */
#ifndef QRV_TEST_TL_DC_DC_PAIRS_H_
#define QRV_TEST_TL_DC_DC_PAIRS_H_

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/proto_stand_in.h"
#include "common/scoped_env.h"
#include "qrv/core/qrv.h"
#include "qrv/tl/dc/dc.h"

namespace qrv_test {

class DcPairs {
public:
    struct Pair {
        std::unique_ptr<Conn> writer;
        std::unique_ptr<Conn> owner;
    };

    /* settings: the DC options the endpoint is made with. */
    explicit DcPairs(std::initializer_list<std::pair<const char *, const char *>> settings)
        : env_(settings)
    {
        if ((open_status = ep.open(4)) != QRV_OK) {
            return;
        }
        open_status = ep.create_tl(QRV_TL_DC);
    }

    ~DcPairs()
    {
        pairs.clear();
        if (open_status == QRV_OK) {
            ep.destroy_tl(QRV_TL_DC);
        }
    }

    qrv_dc_ep_t *dc() const { return qrv_dc_ep(ep.tl_ep(QRV_TL_DC)); }
    qrv_wyn_ep_t *wyn() const { return &dc()->super; }
    static qrv_wyn_channel_t *wyn_channel(const std::unique_ptr<Conn> &conn)
    {
        return qrv_wyn_channel(conn->channel());
    }

    /* Slots 2i and 2i+1, each connected to the other. */
    ::testing::AssertionResult open_pair(unsigned i)
    {
        Pair pair;
        pair.writer = std::make_unique<Conn>(ep, 2 * i, ep.uuid(2 * i + 1));
        pair.owner  = std::make_unique<Conn>(ep, 2 * i + 1, ep.uuid(2 * i));
        if ((pair.writer->create_channel(QRV_TL_DC) != QRV_OK) ||
            (pair.owner->create_channel(QRV_TL_DC) != QRV_OK)) {
            return ::testing::AssertionFailure() << "pair " << i << " not created";
        }
        std::string writer_address = pair.writer->address();
        if ((pair.writer->connect_channel(pair.owner->address()) != QRV_OK) ||
            (pair.owner->connect_channel(writer_address) != QRV_OK)) {
            return ::testing::AssertionFailure() << "pair " << i << " not connected";
        }
        pairs.push_back(std::move(pair));
        return ::testing::AssertionSuccess();
    }

    /* Posts bytes from the pair's writer; nothing waits for them. */
    void post(Pair &pair, const std::string &bytes)
    {
        ops.push_back(std::make_unique<SendOp>(pair.writer->channel(), bytes));
        pair.writer->post(*ops.back());
    }

    /* Sends bytes from the pair's writer and waits until its owner has them. */
    ::testing::AssertionResult send(Pair &pair, const std::string &bytes)
    {
        size_t before = proto.packets.size();
        post(pair, bytes);
        if (!ep.progress_until([&] { return proto.packets.size() > before; })) {
            return ::testing::AssertionFailure() << "not delivered";
        }
        const ProtoStandIn::Packet &last = proto.packets.back();
        if (last.conn != pair.owner->get()) {
            return ::testing::AssertionFailure() << "delivered to another connection";
        }
        return SameBytes(bytes, last.data);
    }

    ScopedEnv env_;
    ProtoStandIn proto;
    ProtoEp ep;
    std::deque<Pair> pairs; /* stays where it is as pairs are added */
    /* Outlive the channels, which hand back what is still posted. */
    std::vector<std::unique_ptr<SendOp>> ops;
    qrv_error_t open_status = QRV_ERR_LAST;
};

} // namespace qrv_test

#endif
