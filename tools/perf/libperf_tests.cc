/*
 * The engine's tests: the requests they post, the windowed sends, puts,
 * gets and active messages, the receive loop, the bidirectional sends, the
 * three ping-pongs and the idle side, the drain of the window and the quit
 * message that ends the peer's passive loops.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <qrv/api/qrv_wait.h>

#include "tools/perf/libperf_int.h"

/* Active-message handler ids of the tests. */
enum {
    QRV_PERF_AM_QUIT = 0, /* ends the peer's passive loop */
    QRV_PERF_AM_LAT  = 1, /* the active-message ping-pong */
    QRV_PERF_AM_BW   = 2  /* windowed active messages, dropped on arrival */
};

/* Sends the bidirectional test lets run ahead of the receives it posted. */
#define QRV_PERF_SEND_RECV_AHEAD 8192

static qrv_error_t qrv_perf_wait(qrv_req_base_t *req)
{
    qrv_wait_t wait = {req, QRV_REQ_COMPLETED, nullptr, nullptr};

    qrv_wait(&wait);
    return req->error;
}

static bool qrv_perf_req_done(qrv_req_base_t *req)
{
    return std::atomic_ref<qrv_req_state_t>(req->state).load(std::memory_order_acquire) ==
           QRV_REQ_COMPLETED;
}

static qrv_conn_h qrv_perf_choose_conn(qrv_perf_state_t *perf)
{
    return perf->conns[qrv_perf_conn_index(perf)];
}

/* Posts a send request again, to conn. */
static qrv_error_t qrv_perf_post_send(qrv_send_req_t *sreq, qrv_conn_h conn)
{
    sreq->base.state = QRV_REQ_NEW;
    sreq->base.conn  = conn;
    sreq->base.error = QRV_OK;
    return qrv_req_send(sreq);
}

/* Posts a receive request again: from conn, or from any with null. */
static void qrv_perf_post_recv(qrv_recv_req_t *rreq, qrv_conn_h conn)
{
    rreq->base.state = QRV_REQ_NEW;
    rreq->base.conn  = conn;
    rreq->base.error = QRV_OK;
    (void)qrv_req_recv(rreq);
}

/* The connection a receive names: the chosen one, or any. */
static qrv_conn_h qrv_perf_recv_conn(qrv_perf_state_t *perf, qrv_conn_h chosen)
{
    return (perf->params.flags & QRV_PERF_FLAG_RECV_CONN) ? chosen : nullptr;
}

static void qrv_perf_init_data(qrv_perf_state_t *perf, qrv_req_base_t *base, bool send)
{
    memset(base, 0, sizeof(*base));
    base->state     = QRV_REQ_NEW;
    base->mq        = perf->mq;
    base->data_type = (qrv_req_data_type_t)perf->params.data_type;
    base->context   = perf;
    switch (perf->params.data_type) {
    case QRV_REQ_DATA_STREAM:
        base->data.stream.cb     = send ? __stream_send : __stream_recv;
        base->data.stream.length = perf->params.message_size;
        break;
    case QRV_REQ_DATA_IOV:
        base->data.iov.count  = perf->params.iov_entries;
        base->data.iov.vector = perf->iov;
        break;
    case QRV_REQ_DATA_BUFFER:
    default:
        base->data.buffer.ptr    = perf->test_buffer;
        base->data.buffer.length = perf->params.message_size;
        break;
    }
}

void qrv_perf_init_req(qrv_perf_state_t *perf, qrv_recv_req_t *rreq)
{
    memset(rreq, 0, sizeof(*rreq));
    qrv_perf_init_data(perf, &rreq->base, false);
    rreq->tag      = 1;
    rreq->tag_mask = (qrv_tag_t)-1;
}

qrv_error_t qrv_perf_init_send_req(qrv_perf_state_t *perf, qrv_send_req_t *sreq)
{
    const uint32_t flags = perf->params.flags;
    const bool sync      = flags & QRV_PERF_FLAG_SYNC;

    memset(sreq, 0, sizeof(*sreq));
    qrv_perf_init_data(perf, &sreq->base, true);
    sreq->flags = ((flags & QRV_PERF_FLAG_REQ_WAIT) ? QRV_REQ_SEND_FLAG_WAIT : 0) |
                  ((flags & QRV_PERF_FLAG_LAZY) ? QRV_REQ_SEND_FLAG_LAZY : 0);

    switch (perf->params.command) {
    case QRV_PERF_CMD_RECV:
        return QRV_ERR_INVALID_PARAM;
    case QRV_PERF_CMD_PUT:
    case QRV_PERF_CMD_PUT_PINGPONG:
        sreq->opcode              = sync ? QRV_REQ_OP_PUT_SYNC : QRV_REQ_OP_PUT;
        sreq->op.mem.remote_vaddr = perf->params.remote_addr;
        sreq->op.mem.remote_mkey  = &perf->params.remote_key;
        return QRV_OK;
    case QRV_PERF_CMD_GET:
        sreq->opcode              = QRV_REQ_OP_GET;
        sreq->op.mem.remote_vaddr = perf->params.remote_addr;
        sreq->op.mem.remote_mkey  = &perf->params.remote_key;
        return QRV_OK;
    case QRV_PERF_CMD_AM:
    case QRV_PERF_CMD_AM_PINGPONG:
        sreq->opcode         = QRV_REQ_OP_AM;
        sreq->op.am.hid      = QRV_PERF_AM_BW;
        sreq->op.am.imm_data = 0;
        return QRV_OK;
    case QRV_PERF_CMD_SEND:
    case QRV_PERF_CMD_SEND_RECV:
    case QRV_PERF_CMD_PINGPONG:
        sreq->opcode      = sync ? QRV_REQ_OP_SEND_SYNC : QRV_REQ_OP_SEND;
        sreq->op.send.tag = 1;
        return QRV_OK;
    default:
        return QRV_ERR_INVALID_PARAM;
    }
}

qrv_error_t qrv_perf_window_create(qrv_perf_state_t *perf)
{
    const unsigned window = perf->params.window;
    const unsigned count  = perf->params.iov_entries;

    perf->sreq_window_size = window;
    perf->sreq_head        = 0;
    perf->sreq_outstanding = 0;
    perf->sreqs            = static_cast<qrv_send_req_t *>(calloc(window, sizeof(*perf->sreqs)));
    if (perf->sreqs == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    perf->am_sreq = static_cast<qrv_send_req_t *>(calloc(1, sizeof(*perf->am_sreq)));
    if (perf->am_sreq == nullptr) {
        goto err_free_window;
    }
    if (perf->params.data_type == QRV_REQ_DATA_IOV) {
        perf->iov = static_cast<qrv_req_buffer_t *>(calloc(count, sizeof(*perf->iov)));
        if (perf->iov == nullptr) {
            goto err_free_am;
        }
        qrv_perf_fill_iov(perf->iov, count, perf->test_buffer, perf->params.message_size);
    }
    return QRV_OK;

err_free_am:
    free(perf->am_sreq);
    perf->am_sreq = nullptr;
err_free_window:
    free(perf->sreqs);
    perf->sreqs = nullptr;
    return QRV_ERR_NO_MEMORY;
}

void qrv_perf_window_destroy(qrv_perf_state_t *perf)
{
    free(perf->iov);
    free(perf->am_sreq);
    free(perf->sreqs);
    perf->iov     = nullptr;
    perf->am_sreq = nullptr;
    perf->sreqs   = nullptr;
}

/* ---- ending a test ---- */

static void qrv_perf_am_handler_quit(qrv_conn_h conn, qrv_imm_t imm, void *data, size_t length,
                                     size_t offset, unsigned last)
{
    auto *perf = static_cast<qrv_perf_state_t *>(qrv_conn_ctx_get(conn));

    perf->quits.fetch_add(1, std::memory_order_release);
}

/* Whether the peer's quit message of this run is here: one more than the
 * runs before this one took. */
static bool qrv_perf_quit_seen(const qrv_perf_state_t *perf)
{
    return perf->quits.load(std::memory_order_acquire) != perf->quits_taken;
}

/* Waits for the peer's quit message of this run and takes it, so that a
 * quit of the peer's next run that is here already ends that run. */
static void qrv_perf_take_quit(qrv_perf_state_t *perf)
{
    while (!qrv_perf_quit_seen(perf)) {
        qrv_progress(perf->context);
    }
    ++perf->quits_taken;
}

/*
 * Waits for a send of this side. Where the run has stopped receiving but the
 * peer may still send (drop_peer_msgs), its messages are dropped meanwhile:
 * kept, they fill the connection's share of unexpected messages, the peer's
 * window closes, and the answer this send waits for (a synchronous put's)
 * or the acknowledgements that free its room never come.
 */
static qrv_error_t qrv_perf_wait_send(qrv_perf_state_t *perf, qrv_req_base_t *req)
{
    qrv_recv_req_t probe;
    qrv_message_h msg;

    if (!perf->drop_peer_msgs) {
        return qrv_perf_wait(req);
    }
    qrv_perf_init_req(perf, &probe);
    while (!qrv_perf_req_done(req)) {
        if (qrv_req_mprobe(&probe, &msg) == QRV_OK) {
            qrv_message_release(msg);
        }
    }
    return req->error;
}

/* The peer's passive loop ends with this: an empty active message. */
static qrv_error_t qrv_perf_send_quit(qrv_perf_state_t *perf)
{
    qrv_send_req_t sreq;
    qrv_error_t status;

    memset(&sreq, 0, sizeof(sreq));
    sreq.base.mq              = perf->mq;
    sreq.base.data_type       = QRV_REQ_DATA_BUFFER;
    sreq.base.data.buffer.ptr = perf->test_buffer;
    sreq.opcode               = QRV_REQ_OP_AM;
    sreq.op.am.hid            = QRV_PERF_AM_QUIT;
    status                    = qrv_perf_post_send(&sreq, perf->conns[0]);
    return (status != QRV_OK) ? status : qrv_perf_wait_send(perf, &sreq.base);
}

/* Waits for the window's outstanding sends from the oldest on; the first
 * error. The window is empty afterwards. */
static qrv_error_t qrv_perf_wait_window(qrv_perf_state_t *perf)
{
    qrv_error_t first = QRV_OK, status;

    while (perf->sreq_outstanding > 0) {
        status = qrv_perf_wait_send(perf, &perf->sreqs[qrv_perf_window_oldest(perf)].base);
        if (first == QRV_OK) {
            first = status;
        }
        qrv_perf_window_retire(perf);
    }
    return first;
}

qrv_error_t qrv_perf_wait_all_sreqs(qrv_perf_state_t *perf)
{
    qrv_send_req_t fence;
    qrv_error_t status;

    /* A fenced synchronous put completes after everything sent before it
     * on its connection has arrived. */
    for (unsigned i = 0; i < perf->num_conns; ++i) {
        memset(&fence, 0, sizeof(fence));
        fence.base.mq              = perf->mq;
        fence.base.data_type       = QRV_REQ_DATA_BUFFER;
        fence.base.data.buffer.ptr = perf->test_buffer;
        fence.opcode               = QRV_REQ_OP_PUT_SYNC;
        fence.flags                = QRV_REQ_SEND_FLAG_FENCE;
        fence.op.mem.remote_vaddr  = 0;
        fence.op.mem.remote_mkey   = const_cast<qrv_mem_key_t *>(&qrv_empty_mem_key);
        status                     = qrv_perf_post_send(&fence, perf->conns[i]);
        if (status == QRV_OK) {
            status = qrv_perf_wait_send(perf, &fence.base);
        }
        if (status != QRV_OK) {
            (void)qrv_perf_wait_window(perf);
            return status;
        }
    }
    return qrv_perf_wait_window(perf);
}

/* ---- the tests ---- */

/* Sends, puts, gets or active messages with the window full. */
static qrv_error_t qrv_perf_run_windowed(qrv_perf_state_t *perf)
{
    qrv_error_t status;
    unsigned slot;

    for (unsigned i = 0; i < perf->sreq_window_size; ++i) {
        status = qrv_perf_init_send_req(perf, &perf->sreqs[i]);
        if (status != QRV_OK) {
            return status;
        }
    }

    while (qrv_perf_go_on(perf)) {
        while (qrv_perf_window_full(perf)) {
            status = qrv_perf_wait(&perf->sreqs[qrv_perf_window_oldest(perf)].base);
            qrv_perf_window_retire(perf);
            if (status != QRV_OK) {
                (void)qrv_perf_wait_window(perf);
                return status;
            }
        }
        slot   = qrv_perf_window_take(perf);
        status = qrv_perf_post_send(&perf->sreqs[slot], qrv_perf_choose_conn(perf));
        if (status != QRV_OK) {
            /* Never posted: the slot is free again. */
            perf->sreq_head = slot;
            qrv_perf_window_retire(perf);
            (void)qrv_perf_wait_window(perf);
            return status;
        }
        qrv_perf_record(perf, perf->params.message_size, 1);
    }

    status = qrv_perf_wait_all_sreqs(perf);
    if (status == QRV_OK) {
        status = qrv_perf_send_quit(perf);
    }
    /* A put is complete once the peer's transport has it, not once the peer
     * has stored it: when the peer sends too, this side goes on serving it
     * until its quit message, which comes after everything it sent. */
    if (perf->params.flags & QRV_PERF_FLAG_BIDIR) {
        qrv_perf_take_quit(perf);
    }
    return status;
}

/*
 * Keeps as many receives posted as the sender keeps sends in flight, the way
 * bandwidth is measured between libraries: a rendezvous is answered as its
 * request-to-send arrives, so the data of the next message follows this
 * one's instead of waiting for a receive posted after it. Receives of one
 * tag complete in the order posted. Up to N + 1 are posted, as the sender
 * sends; a run that its deadline ends may leave some without a message, which
 * the peer's quit (after everything it sent) withdraws.
 */
static qrv_error_t qrv_perf_run_recv(qrv_perf_state_t *perf)
{
    const unsigned window = perf->params.window;
    qrv_recv_req_t *rreqs;
    qrv_recv_req_t *oldest;
    qrv_error_t status = QRV_OK;
    unsigned head = 0, outstanding = 0;
    uint64_t posted = 0;

    rreqs = static_cast<qrv_recv_req_t *>(calloc(window, sizeof(*rreqs)));
    if (rreqs == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    for (unsigned i = 0; i < window; ++i) {
        qrv_perf_init_req(perf, &rreqs[i]);
    }

    for (;;) {
        while ((outstanding < window) && (posted <= perf->iter_limit) &&
               (perf->last_event_time <= perf->deadline)) {
            qrv_perf_post_recv(&rreqs[(head + outstanding) % window],
                               qrv_perf_recv_conn(perf, qrv_perf_choose_conn(perf)));
            ++outstanding;
            ++posted;
        }
        if (outstanding == 0) {
            break;
        }
        oldest = &rreqs[head];
        while (!qrv_perf_req_done(&oldest->base) && !qrv_perf_quit_seen(perf)) {
            qrv_progress(perf->context);
        }
        if (!qrv_perf_req_done(&oldest->base)) {
            break; /* the peer has sent all it will */
        }
        if ((oldest->base.error != QRV_OK) && (status == QRV_OK)) {
            status = oldest->base.error;
        }
        if (status == QRV_OK) {
            qrv_perf_record(perf, oldest->completion.actual_len, 1);
        }
        head = (head + 1) % window;
        --outstanding;
        if (status != QRV_OK) {
            break;
        }
    }

    /* Withdrawn, or finished meanwhile; either way they leave the queue
     * before their records go. */
    for (; outstanding > 0; --outstanding, head = (head + 1) % window) {
        (void)qrv_req_cancel_recv(&rreqs[head]);
        while (!qrv_perf_req_done(&rreqs[head].base)) {
            qrv_progress(perf->context);
        }
    }
    free(rreqs);
    if (status == QRV_OK) {
        qrv_perf_take_quit(perf);
    }
    return status;
}

/* Both sides send and receive at once; the peer's quit message, or this
 * side's limit, ends the loop. */
static qrv_error_t qrv_perf_run_send_recv(qrv_perf_state_t *perf)
{
    uint64_t sends = 0, recvs_posted = 0;
    qrv_error_t status = QRV_OK, ret;
    qrv_recv_req_t rreq;
    qrv_message_h msg;
    qrv_recv_req_t probe;
    unsigned slot;

    for (unsigned i = 0; i < perf->sreq_window_size; ++i) {
        status = qrv_perf_init_send_req(perf, &perf->sreqs[i]);
        if (status != QRV_OK) {
            return status;
        }
    }
    qrv_perf_init_req(perf, &rreq);

    while (qrv_perf_go_on(perf) && !qrv_perf_quit_seen(perf)) {
        /* A receive may complete as it is posted, from what waits already:
         * the limit is checked after each. */
        while (rreq.base.state & (QRV_REQ_NEW | QRV_REQ_COMPLETED)) {
            if (rreq.base.state == QRV_REQ_COMPLETED) {
                qrv_perf_record(perf, rreq.completion.actual_len, 1);
                if (!qrv_perf_go_on(perf)) {
                    break;
                }
            }
            qrv_perf_post_recv(&rreq, qrv_perf_recv_conn(perf, qrv_perf_choose_conn(perf)));
            ++recvs_posted;
        }
        if (!qrv_perf_go_on(perf)) {
            break;
        }

        if ((sends < recvs_posted + QRV_PERF_SEND_RECV_AHEAD) && !qrv_perf_window_full(perf)) {
            slot   = qrv_perf_window_take(perf);
            status = qrv_perf_post_send(&perf->sreqs[slot], qrv_perf_choose_conn(perf));
            if (status != QRV_OK) {
                perf->sreq_head = slot;
                qrv_perf_window_retire(perf);
                break;
            }
            ++sends;
            qrv_perf_record(perf, perf->params.message_size, 0);
        } else if ((perf->sreq_outstanding > 0) &&
                   qrv_perf_req_done(&perf->sreqs[qrv_perf_window_oldest(perf)].base)) {
            status = perf->sreqs[qrv_perf_window_oldest(perf)].base.error;
            qrv_perf_window_retire(perf);
            if (status != QRV_OK) {
                break;
            }
        } else {
            qrv_progress(perf->context);
        }
    }

    /* The receive may be filled right now: then it completes by itself. */
    (void)qrv_req_cancel_recv(&rreq);
    /* The peer may still be sending until it has this side's quit. */
    perf->drop_peer_msgs = true;
    ret                  = qrv_perf_send_quit(perf);
    if (status == QRV_OK) {
        status = ret;
    }
    ret = qrv_perf_wait_all_sreqs(perf);
    if (status == QRV_OK) {
        status = ret;
    }
    (void)qrv_perf_wait(&rreq.base);

    /* What the peer sent before its quit message is dropped, also what came
     * before a quit seen already: a message left waiting would be taken by
     * a receive of the next run. */
    qrv_perf_init_req(perf, &probe);
    for (;;) {
        if (qrv_req_mprobe(&probe, &msg) == QRV_OK) {
            qrv_message_release(msg);
        } else if (qrv_perf_quit_seen(perf)) {
            break;
        }
    }
    qrv_perf_take_quit(perf);
    perf->drop_peer_msgs = false;
    return status;
}

/* The server sends first; one connection choice serves both directions. */
static qrv_error_t qrv_perf_run_pingpong(qrv_perf_state_t *perf)
{
    const bool client = perf->params.client;
    qrv_send_req_t sreq;
    qrv_recv_req_t rreq;
    qrv_error_t status;
    qrv_conn_h conn;

    status = qrv_perf_init_send_req(perf, &sreq);
    if (status != QRV_OK) {
        return status;
    }
    qrv_perf_init_req(perf, &rreq);

    while (qrv_perf_go_on(perf)) {
        conn = qrv_perf_choose_conn(perf);
        for (int step = 0; step < 2; ++step) {
            if ((step == 0) != client) {
                status = qrv_perf_post_send(&sreq, conn);
                if (status == QRV_OK) {
                    status = qrv_perf_wait(&sreq.base);
                }
            } else {
                qrv_perf_post_recv(&rreq, qrv_perf_recv_conn(perf, conn));
                status = qrv_perf_wait(&rreq.base);
            }
            if (status != QRV_OK) {
                return status;
            }
        }
        qrv_perf_record(perf, 2 * perf->params.message_size, 1);
    }
    return QRV_OK;
}

/* The peer writes it from outside this process (or the library from a
 * progress pass). */
static uint32_t qrv_perf_read_word(const void *address)
{
    return std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(const_cast<void *>(address)))
        .load(std::memory_order_acquire);
}

/*
 * The last word of each buffer counts: the peer's puts change the incoming
 * one, and each side waits for a change before it answers (the server) or
 * after it put (the client).
 */
static qrv_error_t qrv_perf_run_put_pingpong(qrv_perf_state_t *perf)
{
    const size_t size    = perf->params.message_size;
    const bool client    = perf->params.client;
    const char *incoming = static_cast<const char *>(perf->params.local_buffer) + size -
                           sizeof(uint32_t);
    char *outgoing = static_cast<char *>(perf->test_buffer) + size - sizeof(uint32_t);
    qrv_send_req_t sreq;
    qrv_error_t status;
    uint32_t count;

    status = qrv_perf_init_send_req(perf, &sreq);
    if (status != QRV_OK) {
        return status;
    }

    while (qrv_perf_go_on(perf)) {
        if (!client) {
            while (qrv_perf_read_word(incoming) == perf->put_seen) {
                qrv_progress(perf->context);
            }
        }
        memcpy(&count, outgoing, sizeof(count));
        ++count;
        memcpy(outgoing, &count, sizeof(count));
        perf->put_seen = qrv_perf_read_word(incoming);

        status = qrv_perf_post_send(&sreq, qrv_perf_choose_conn(perf));
        if (status == QRV_OK) {
            status = qrv_perf_wait(&sreq.base);
        }
        if (status != QRV_OK) {
            return status;
        }

        if (client) {
            while (qrv_perf_read_word(incoming) == perf->put_seen) {
                qrv_progress(perf->context);
            }
        }
        qrv_perf_record(perf, 2 * size, 1);
    }
    return QRV_OK;
}

/*
 * Sends the active-message ping-pong's answers that are due. An arrival met
 * while an answer is on its way (waiting for it runs progress, and with it
 * the handler) is only counted, and answered here once the request is free
 * again: it is never posted twice.
 */
static void qrv_perf_am_answer(qrv_perf_state_t *perf)
{
    qrv_send_req_t *sreq = perf->am_sreq;
    qrv_error_t status;

    if (perf->am_in_handler) {
        return;
    }
    perf->am_in_handler = 1;
    while ((perf->am_pending > 0) && qrv_perf_go_on(perf) && (sreq->base.error == QRV_OK)) {
        --perf->am_pending;
        status = qrv_perf_post_send(sreq, qrv_perf_choose_conn(perf));
        if (status == QRV_OK) {
            status = qrv_perf_wait(&sreq->base);
        }
        sreq->base.error = status;
        qrv_perf_record(perf, perf->params.message_size, 1);
    }
    /* The run ended with an arrival still counted: the client's last
     * message came while the last answer was on its way. */
    if ((perf->am_pending > 0) && !qrv_perf_go_on(perf)) {
        perf->am_pending = 0;
        perf->am_done    = 1;
    }
    perf->am_in_handler = 0;
}

/* Each arrival is answered from inside the handler. */
static void qrv_perf_am_lat_handler(qrv_conn_h conn, qrv_imm_t imm, void *data, size_t length,
                                    size_t offset, unsigned last)
{
    auto *perf = static_cast<qrv_perf_state_t *>(qrv_conn_ctx_get(conn));

    if (!last) {
        return;
    }
    if (perf->am_done) {
        /* The client's first of its next run, met in the same progress
         * pass as its last of this one. */
        ++perf->am_early;
        return;
    }
    if (!qrv_perf_go_on(perf)) {
        /* The client's last message, which nobody answers. */
        perf->am_done = 1;
        return;
    }
    ++perf->am_pending;
    qrv_perf_am_answer(perf);
}

/*
 * The client sends first and both answer from the handler. Both count N + 1
 * messages of their own; the server starts at one and leaves the client's
 * last message unanswered, and it waits for that message, so that none
 * arrives in its next run.
 */
static qrv_error_t qrv_perf_run_am_pingpong(qrv_perf_state_t *perf)
{
    qrv_send_req_t *sreq = perf->am_sreq;
    qrv_error_t status;

    status = qrv_perf_init_send_req(perf, sreq);
    if (status != QRV_OK) {
        return status;
    }
    sreq->op.am.hid     = QRV_PERF_AM_LAT;
    perf->am_in_handler = 0;
    perf->am_pending    = (perf->params.client ? 1 : 0) + perf->am_early;
    perf->am_early      = 0;
    perf->am_done       = 0;
    perf->iterations    = perf->params.client ? 0 : 1;

    status = qrv_set_am_handler(perf->context, QRV_PERF_AM_LAT, qrv_perf_am_lat_handler,
                                QRV_AM_FLAG_DEFAULT);
    if (status != QRV_OK) {
        return status;
    }

    /* The client's first message, or the server's answer to one that came
     * early. */
    qrv_perf_am_answer(perf);
    if (perf->params.client) {
        while (qrv_perf_go_on(perf) && (sreq->base.error == QRV_OK)) {
            qrv_progress(perf->context);
        }
    } else {
        while (!perf->am_done && (sreq->base.error == QRV_OK)) {
            qrv_progress(perf->context);
        }
    }

    qrv_set_am_handler(perf->context, QRV_PERF_AM_LAT, nullptr, QRV_AM_FLAG_DEFAULT);
    return sreq->base.error;
}

static void qrv_perf_empty_am_handler(qrv_conn_h conn, qrv_imm_t imm, void *data, size_t length,
                                      size_t offset, unsigned last)
{}

/* The passive side of one-sided tests: serves the peer until its quit. */
static qrv_error_t qrv_perf_run_idle(qrv_perf_state_t *perf)
{
    qrv_perf_take_quit(perf);
    return QRV_OK;
}

/*
 * The handlers stay set from before the warm-up until after the measured
 * run: a message that finds no handler is dropped, and the peer's quit can
 * come at any time, delivered by this side's progress or by the transport's
 * timer on the progress thread (over RC the peer's puts need neither).
 */
qrv_error_t qrv_perf_handlers_set(qrv_perf_state_t *perf)
{
    qrv_error_t status;

    for (unsigned i = 0; i < perf->num_conns; ++i) {
        qrv_conn_ctx_set(perf->conns[i], perf);
    }
    status = qrv_set_am_handler(perf->context, QRV_PERF_AM_QUIT, qrv_perf_am_handler_quit,
                                QRV_AM_FLAG_DEFAULT);
    if (status != QRV_OK) {
        return status;
    }
    /* Windowed active messages land here, on either side of a
     * bidirectional test. */
    status = qrv_set_am_handler(perf->context, QRV_PERF_AM_BW, qrv_perf_empty_am_handler,
                                QRV_AM_FLAG_THREAD_SAFE);
    if (status != QRV_OK) {
        qrv_set_am_handler(perf->context, QRV_PERF_AM_QUIT, nullptr, QRV_AM_FLAG_DEFAULT);
    }
    return status;
}

void qrv_perf_handlers_clear(qrv_perf_state_t *perf)
{
    qrv_set_am_handler(perf->context, QRV_PERF_AM_BW, nullptr, QRV_AM_FLAG_DEFAULT);
    qrv_set_am_handler(perf->context, QRV_PERF_AM_QUIT, nullptr, QRV_AM_FLAG_DEFAULT);
}

qrv_error_t qrv_perf_run_test(qrv_perf_state_t *perf)
{
    switch (perf->params.command) {
    case QRV_PERF_CMD_SEND:
    case QRV_PERF_CMD_PUT:
    case QRV_PERF_CMD_GET:
    case QRV_PERF_CMD_AM:
        return qrv_perf_run_windowed(perf);
    case QRV_PERF_CMD_RECV:
        return qrv_perf_run_recv(perf);
    case QRV_PERF_CMD_SEND_RECV:
        return qrv_perf_run_send_recv(perf);
    case QRV_PERF_CMD_PINGPONG:
        return qrv_perf_run_pingpong(perf);
    case QRV_PERF_CMD_PUT_PINGPONG:
        return qrv_perf_run_put_pingpong(perf);
    case QRV_PERF_CMD_AM_PINGPONG:
        return qrv_perf_run_am_pingpong(perf);
    case QRV_PERF_CMD_IDLE:
        return qrv_perf_run_idle(perf);
    default:
        return QRV_ERR_INVALID_PARAM;
    }
}
