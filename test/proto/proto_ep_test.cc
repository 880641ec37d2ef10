/* Endpoints: transports, names, addresses, connecting and the calls over
 * all connections. */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "proto/proto_fixture.h"

using qrv_test::LogCapture;
using qrv_test::MockFabric;
using qrv_test::MockProtoTest;
using qrv_test::TestSend;

namespace {

constexpr unsigned kRc = 1u << QRV_TL_RC, kDc = 1u << QRV_TL_DC, kUd = 1u << QRV_TL_UD;

/* The transports an endpoint gets: UNSUPPORTED skips one, any other error
 * ends the creation, and without an out-of-band transport or with nothing
 * else there is no endpoint. */
TEST_F(MockProtoTest, TransportsOfAnEndpoint)
{
    struct Case {
        const char *name;
        unsigned tls;
        qrv_tl_id_t failing;
        qrv_error_t error;
        qrv_error_t expect;
        unsigned created; /* transports besides out-of-band */
    } cases[] = {
        {"all", kRc | kDc | kUd, QRV_TL_LAST, QRV_OK, QRV_OK, kRc | kDc | kUd},
        {"self only", 1u << QRV_TL_SELF, QRV_TL_LAST, QRV_OK, QRV_OK, 1u << QRV_TL_SELF},
        {"one unsupported", kRc | kDc, QRV_TL_RC, QRV_ERR_UNSUPPORTED, QRV_OK, kDc},
        {"every one unsupported", kDc, QRV_TL_DC, QRV_ERR_UNSUPPORTED, QRV_ERR_UNSUPPORTED, 0},
        {"one failing", kRc | kDc, QRV_TL_DC, QRV_ERR_NO_MEMORY, QRV_ERR_NO_MEMORY, 0},
        {"no out-of-band", kRc, QRV_TL_OOB, QRV_ERR_UNSUPPORTED, QRV_ERR_NO_DEVICE, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qrv_proto_ep_t *ep = nullptr;

        fabric_.ep_create_error = [&](unsigned, qrv_tl_id_t tl) {
            return (tl == c.failing) ? c.error : QRV_OK;
        };
        ASSERT_EQ(c.expect, fabric_.try_create_ep(c.tls, &ep));
        if (c.expect != QRV_OK) {
            continue;
        }
        for (int id = QRV_TL_FIRST; id < QRV_TL_OOB; ++id) {
            EXPECT_EQ(!!(c.created & (1u << id)), ep->tl_eps[id] != nullptr) << id;
        }
        EXPECT_NE(nullptr, ep->tl_eps[QRV_TL_OOB]);
        EXPECT_EQ((c.failing < QRV_TL_LAST) ? (uint8_t)c.error : (uint8_t)QRV_ERR_NO_ELEM,
                  ep->tl_ep_errors[(c.failing < QRV_TL_LAST) ? c.failing : QRV_TL_SHM]);
        fabric_.destroy_ep(ep);
    }
}

/* The name is the expanded template cut by EP_NAME_MAX: its end (negative),
 * its start (positive) or nothing (0); the address carries it. */
TEST_F(MockProtoTest, NameAndAddress)
{
    const std::string forty = "abcdefghij0123456789ABCDEFGHIJklmnopqrst";
    struct Case {
        const char *max;
        std::string name;
    } cases[] = {
        {"-32", forty.substr(8)},
        {"5", "abcde"},
        {"0", ""},
        {"-50", forty},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.max);
        scoped_env env;
        env.set("QRV_EP_NAME", forty.c_str());
        env.set("QRV_EP_NAME_MAX", c.max);
        qrv_proto_ep_t *ep = fabric_.create_ep();
        ASSERT_NE(nullptr, ep);
        EXPECT_EQ(c.name, ep->name);

        /* uuid, name and terminator, the out-of-band address (16 bytes). */
        size_t length = 0;
        EXPECT_EQ(QRV_ERR_BUFFER_TOO_SMALL, qrv_ep_get_address(ep, nullptr, &length));
        EXPECT_EQ(8 + c.name.size() + 1 + 16, length);
        std::string address(length, '\0');
        EXPECT_EQ(QRV_OK, qrv_ep_get_address(ep, address.data(), &length));
        EXPECT_EQ(8 + c.name.size() + 1 + 16, length);
        EXPECT_EQ(0, memcmp(address.data(), &ep->uuids[0], 8));
        EXPECT_EQ(c.name, std::string(address.data() + 8));

        EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_ep_get_address(ep, address.data(), nullptr));
        EXPECT_EQ(QRV_ERR_INVALID_PARAM,
                  qrv_ep_get_address_internal(ep, 1, address.data(), &length));
        fabric_.destroy_ep(ep);
    }
}

TEST_F(MockProtoTest, SlotsHaveTheirOwnUuids)
{
    qrv_proto_ep_t *a                   = fabric_.create_ep(0, 3);
    qrv_proto_ep_t *b                   = fabric_.create_ep(0, 2);
    std::set<qrv_proto_ep_uuid_t> uuids = {a->uuids[0], a->uuids[1], a->uuids[2], b->uuids[0],
                                           b->uuids[1]};

    EXPECT_EQ(5u, uuids.size());
    fabric_.destroy_ep(a);
    fabric_.destroy_ep(b);
}

/* Refusals of connect: a peer slot connected already, a peer that no data
 * transport reaches, an address without a terminated name, a slot out of
 * range. */
TEST_F(MockProtoTest, ConnectRefusals)
{
    qrv_proto_ep_t *a   = fabric_.create_ep(0, 2);
    qrv_proto_ep_t *b   = fabric_.create_ep();
    std::string address = fabric_.address(b);
    size_t name_end     = address.find('\0', 8);
    qrv_conn_h conn;

    ASSERT_NE(nullptr, fabric_.connect(a, b));
    LogCapture log(QRV_LOG_LEVEL_ERROR);

    /* One connection per peer slot, from whichever local slot. */
    EXPECT_EQ(QRV_ERR_INVALID_ADDR, qrv_ep_connect(a, address.data(), &conn));
    EXPECT_EQ(QRV_ERR_INVALID_ADDR, qrv_ep_connect_internal(a, 1, address.data(), &conn));

    /* The transport set inside the out-of-band address (mock: byte 4): only
     * out-of-band, or nothing at all. */
    for (uint8_t tls : {(uint8_t)(1u << QRV_TL_OOB), (uint8_t)0}) {
        std::string unreachable       = address;
        unreachable[name_end + 1 + 4] = (char)tls;
        unreachable[0] ^= 1; /* another slot of that endpoint */
        EXPECT_EQ(QRV_ERR_UNREACHABLE, qrv_ep_connect(a, unreachable.data(), &conn));
    }

    std::string unterminated = address.substr(0, 8) + std::string(60, 'n');
    EXPECT_EQ(QRV_ERR_INVALID_ADDR, qrv_ep_connect(a, unterminated.data(), &conn));
    std::string longest = address.substr(0, 8) + std::string(40, 'n') + '\0' +
                          address.substr(name_end + 1);
    longest[0] ^= 2;
    EXPECT_EQ(QRV_OK, qrv_ep_connect(b, longest.data(), &conn));
    EXPECT_EQ(std::string(40, 'n'), conn->peer_name);

    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_ep_connect_internal(a, 2, address.data(), &conn));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_ep_connect(a, nullptr, &conn));

    EXPECT_TRUE(log.has("already connected to"));
    EXPECT_TRUE(log.has("is unreachable"));
    EXPECT_TRUE(log.has("peer address has no name of at most 40 characters"));

    fabric_.destroy_ep(a);
    fabric_.destroy_ep(b);
}

/* Wire-up starts every connection without a data channel and leaves the
 * others; powerdown brings them all back; the application's pointer stays. */
TEST_F(MockProtoTest, WireupAndPowerdown)
{
    qrv_proto_ep_t *a = fabric_.create_ep();
    qrv_proto_ep_t *b = fabric_.create_ep();
    qrv_proto_ep_t *c = fabric_.create_ep();
    qrv_conn_h ab = fabric_.connect(a, b), ba = fabric_.connect(b, a);
    qrv_conn_h ac = fabric_.connect(a, c), ca = fabric_.connect(c, a);
    int mine;

    EXPECT_EQ(nullptr, qrv_conn_ctx_get(ab));
    qrv_conn_ctx_set(ab, &mine);
    EXPECT_EQ(&mine, qrv_conn_ctx_get(ab));

    EXPECT_EQ(QRV_OK, qrv_ep_wireup(a));
    ASSERT_TRUE(fabric_.run_until([&] {
        return MockFabric::established(ab) && MockFabric::established(ba) &&
               MockFabric::established(ac) && MockFabric::established(ca);
    }));

    size_t packets = fabric_.delivered.size();
    EXPECT_EQ(QRV_OK, qrv_ep_wireup(a));
    fabric_.progress(5);
    EXPECT_EQ(packets, fabric_.delivered.size());

    EXPECT_EQ(QRV_OK, qrv_ep_powerdown(a));
    ASSERT_TRUE(fabric_.run_until([&] {
        return (MockFabric::tl_of(ab) == QRV_TL_OOB) && (MockFabric::tl_of(ba) == QRV_TL_OOB) &&
               (MockFabric::tl_of(ac) == QRV_TL_OOB) && (MockFabric::tl_of(ca) == QRV_TL_OOB);
    }));
    EXPECT_EQ(&mine, qrv_conn_ctx_get(ab));

    for (qrv_proto_ep_t *ep : {a, b, c}) {
        fabric_.destroy_ep(ep);
    }
}

/* With PRECONNECT a connection starts its handshake when it is made. */
TEST_F(MockProtoTest, PreconnectWiresUpAtConnect)
{
    qrv_proto_ep_t *a = fabric_.create_ep(0, 1, true);
    qrv_proto_ep_t *b = fabric_.create_ep(0, 1, true);
    qrv_conn_h ab = fabric_.connect(a, b), ba = fabric_.connect(b, a);

    ASSERT_TRUE(fabric_.run_until(
        [&] { return MockFabric::established(ab) && MockFabric::established(ba); }));
    fabric_.destroy_ep(a);
    fabric_.destroy_ep(b);
}

} // namespace
