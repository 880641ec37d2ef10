/*
 * The messaging body: one table of cases run over any transport and any
 * process layout. Tagged sends (eager and synchronous), active messages,
 * puts (plain and synchronous) and atomic swaps carry buffer, stream and
 * I/O-vector data of sizes around every limit of the connection (0, 1, the
 * inline limit +-1, one packet +-1, 64 KiB, 1 MiB, 4 MiB); the receiver
 * checks data byte for byte, tags, lengths, truncation and completion states.
 * Then cancellation of sends and receives in each state.
 *
 * A layout gives the two ends: a sender and a receiver connected to each
 * other, in one process (both ends here) or in two (each process plays one
 * end and the two meet over the layout's exchange):
 *
 *   class MyLayout : public qrv_test::MsgLayout { ... };
 *   MyLayout layout(...);                // connection established
 *   qrv_test::RunMessagingBody(layout);
 *
 * Every case is derived from its index and the sender's limits, so both
 * ends know what to expect without being told more.
 */
#ifndef TEST_COMMON_MSG_BODY_H_
#define TEST_COMMON_MSG_BODY_H_

#include <stddef.h>

#include <string>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>

namespace qrv_test {

class MsgLayout {
public:
    virtual ~MsgLayout() = default;

    /* The ends this process plays (both in a one-process layout). */
    virtual bool is_sender() const   = 0;
    virtual bool is_receiver() const = 0;

    virtual qrv_h context()        = 0;
    /* The sender's connection to the receiver, and the receiver's to the
     * sender (what its completions name as the source). */
    virtual qrv_conn_h send_conn() = 0;
    virtual qrv_conn_h recv_conn() = 0;
    /* The message queue of this process's end (one context id on both). */
    virtual qrv_mq_h mq()          = 0;

    /* Gives this end's record to the other end and returns the other end's
     * (a one-process layout returns mine), progressing meanwhile. */
    virtual std::string exchange(const std::string &mine) = 0;

    /* How long any one wait may take. */
    double deadline_sec = 120;
};

/* Runs the whole table; failures are the test's. */
void RunMessagingBody(MsgLayout &layout);

/* The buffer to buffer sends of the table that do not fit one packet of
 * max_send bytes and reach the rendezvous threshold: those a transport may
 * copy in place. A larger packet carries the smaller ones eagerly. */
unsigned BufferToBufferRendezvous(size_t max_send, size_t rndv_thresh);

} // namespace qrv_test

#endif
