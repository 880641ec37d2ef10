/*
 * The messaging body (common/msg_body.h) between two processes of a fresh
 * fabric (common/two_process.h), over one transport configuration. The
 * parent sends and its peer receives; each side opens a poll-mode context
 * and an endpoint, trades addresses over the link, connects, wires up and
 * progresses until the connection is established, then runs the body with
 * every exchange progressing its context (the other side answers only while
 * it progresses too).
 *
 * A transport configuration is one row of a table: the case's name, the
 * transport the connection must take, the environment of both sides
 * (QRV_TLS picks the transport), that of the sender's and the receiver's
 * side alone (a driver each), whether the knem stand-in runs, softdev's
 * injection rules, and a check of each side after the body. The table is
 * kMsgTransports in test/proto/proto_msg_two_process_test.cc; adding a
 * transport is adding a line there:
 *
 *   {.name = "Rc", .tl = QRV_TL_RC, .env = {{"QRV_TLS", "rc"}}},
 *
 * A test of another exchange over the same layout uses one end alone, and
 * may open it otherwise (MsgEndSetup):
 *
 *   qrv_test::MsgEnd end(link, sender, {{"QRV_TLS", "shm"}});
 *   ASSERT_TRUE(end.ready());
 */
#ifndef TEST_COMMON_MSG_TWO_PROCESS_H_
#define TEST_COMMON_MSG_TWO_PROCESS_H_

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>

#include "common/msg_body.h"
#include "common/scoped_env.h"
#include "common/two_process.h"

namespace qrv_test {

class MsgEnd;

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct MsgTransport {
    const char *name;
    /* The transport the connection must go over. */
    qrv_tl_id_t tl;
    /* Both sides: set before the peer starts. */
    EnvList env;
    /* One side's own: set while its end lives. */
    EnvList sender_env                                        = {};
    EnvList receiver_env                                      = {};
    /* Runs again under the knem stand-in (common/knem_preload.h). */
    bool knem                                                 = false;
    /* softdev's injection rules on both sides, cleared before the endpoints
     * go: their last exchange must not be lost for good, since a peer that
     * has destroyed its endpoint never answers a repeat. */
    const char *inject                                        = nullptr;
    /* Checks one side after the body (the path taken, the driver...). */
    void (*check)(MsgEnd &end, const MsgTransport &transport) = nullptr;
};

/* Named in test listings by its name, not its bytes. */
inline void PrintTo(const MsgTransport &transport, std::ostream *os)
{
    *os << transport.name;
}

/* How an end opens; the defaults are the messaging body's. */
struct MsgEndSetup {
    qrv_async_mode_t async_mode           = QRV_ASYNC_MODE_POLL;
    /* Runs once the context exists, before the endpoint is created. */
    std::function<void(qrv_h)> on_context = nullptr;
    /* Wires up, progresses until the connection is established and meets
     * the other end; else the end is done once it has connected. */
    bool wire_up                          = true;
};

/* One process's end: its context, an endpoint connected to the other
 * process's, and a message queue of context id 3 on both. */
class MsgEnd : public MsgLayout {
public:
    MsgEnd(PeerLink &link, bool sender, const EnvList &env = {});
    MsgEnd(PeerLink &link, bool sender, const EnvList &env, const MsgEndSetup &setup);
    ~MsgEnd() override;

    /* The connection is established. */
    bool ready() const;
    /* The endpoint has connected and the message queue exists. */
    bool opened() const { return mq_ != nullptr; }

    bool is_sender() const override { return sender_; }
    bool is_receiver() const override { return !sender_; }
    qrv_h context() override { return context_; }
    qrv_conn_h send_conn() override { return conn_; }
    qrv_conn_h recv_conn() override { return conn_; }
    qrv_mq_h mq() override { return mq_; }
    std::string exchange(const std::string &mine) override;

    qrv_conn_h conn() const { return conn_; }

private:
    ScopedEnv env_;
    PeerLink &link_;
    bool sender_;
    qrv_h context_   = nullptr;
    qrv_ep_h ep_     = nullptr;
    qrv_conn_h conn_ = nullptr;
    qrv_mq_h mq_     = nullptr;
};

/* The whole body over one configuration; failures (and a skip where the
 * transport is not built) are the calling test's. */
void RunMessagingBetweenProcesses(const MsgTransport &transport);

} // namespace qrv_test

#endif
