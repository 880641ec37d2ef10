/*
 * The protocol endpoint: its transport endpoints, address slots,
 * connections, the pool of internal operations and the transaction table.
 * Transports reach it only through proto_tl.h (and tl.h).
 */
#ifndef QRV_PROTO_PROTO_EP_H_
#define QRV_PROTO_PROTO_EP_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/core/config.h"
#include "qrv/proto/proto_hdr.h"
#include "qrv/proto/proto_req.h"
#include "qrv/tl/tl/tl.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/mpool.h"
#include "qrv/util/debug/log_ratelimit.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/time/time.h"

QRV_BEGIN_C_DECLS

#define QRV_PROTO_EP_NAME_MAX      41     /* 40 characters and the terminator */
#define QRV_PROTO_TXN_HASH_SIZE    997
#define QRV_PROTO_CONN_HASH_SIZE   7559
#define QRV_PROTO_EP_CLOSED_PEERS  64     /* peer slots whose CREQ is refused */

struct qrv_proto_ep {
    qrv_mpool_h         internal_req_mpool;                      /* qrv_proto_internal_op_t */
    qrv_proto_txn_t     *transactions[QRV_PROTO_TXN_HASH_SIZE];  /* chain tid % 997 */
    qrv_tid_t           next_tid;                                /* from 1 */
    qrv_h               context;
    list_link_t         list;                                    /* in context->ep_list */
    qrv_ep_opts_t       opts;                                    /* the endpoint's own copy */
    qrv_stats_node_t    *stats;
    qrv_tl_ep_t         *tl_eps[QRV_TL_LAST];                    /* null where not used */
    uint8_t             tl_ep_errors[QRV_TL_LAST];               /* why not, for error texts */
    list_link_t         conn_list;                               /* in creation order */
    qrv_proto_conn_t    *conn_hash[QRV_PROTO_CONN_HASH_SIZE];    /* by peer_uuid % 7559 */
    char                name[QRV_PROTO_EP_NAME_MAX];
    unsigned            tm_backoff_counter;                      /* promotions started */
    struct {                                                     /* packets dropped, by kind */
        qrv_log_ratelimit_t empty;
        qrv_log_ratelimit_t short_packet;                        /* shorter than its header */
        qrv_log_ratelimit_t bad_type;
        qrv_log_ratelimit_t bad_transport;                       /* beyond the table, or not run */
        qrv_log_ratelimit_t short_address;                       /* past the end of the packet */
        qrv_log_ratelimit_t wrong_slot;                          /* for another connection */
        qrv_log_ratelimit_t no_transfer;                         /* continuation without its message */
        qrv_log_ratelimit_t bad_length;                          /* wrong length for what it carries */
        qrv_log_ratelimit_t bad_access;                          /* outside the mapped memory */
    } drop_log;
    /* Peer slots this endpoint closed its connection to, newest last: their
     * CREQ is answered with a close notice rather than dropped (a peer that
     * merely connects later is not among them). */
    qrv_proto_ep_uuid_t closed_peers[QRV_PROTO_EP_CLOSED_PEERS];
    unsigned            closed_next;
    qrv_time_t          teardown_deadline;                       /* of qrv_ep_destroy, else 0 */
    qrv_proto_conn_t    *lost_conns;                             /* to fail in the next progress */
    int                 watching_switches;                       /* the check is on the chain */
    qrv_time_t          switch_check_time;                       /* its next look */
    unsigned            num_slots;
    qrv_proto_ep_uuid_t uuids[];                                 /* one per address slot */
};

/*
 * Creates an endpoint with the transports of a descriptor table (QRV_TL_LAST
 * entries, null where a transport is not built): the public calls pass
 * qrv_tls; tests pass transports of their own. Called inside the async block.
 */
qrv_error_t qrv_proto_ep_create(qrv_h context, const qrv_ep_opts_t *opts, unsigned num_slots,
                                const qrv_tl_t *const *tls, qrv_proto_ep_t **ep_p) QRV_NOEXCEPT;

/* The endpoint's connection to a peer slot, or null. */
qrv_proto_conn_t *qrv_proto_ep_find_conn(qrv_proto_ep_t *ep,
                                         qrv_proto_ep_uuid_t peer_uuid) QRV_NOEXCEPT;

/* Transactions: a request that waits for a reply is entered with the next
 * id; the reply finds it by that id. The table never allocates. */
void qrv_proto_sreq_set_txn(qrv_proto_ep_t *ep, qrv_send_req_t *sreq) QRV_NOEXCEPT;
void qrv_proto_rreq_set_txn(qrv_proto_ep_t *ep, qrv_recv_req_t *rreq) QRV_NOEXCEPT;
qrv_proto_txn_t *qrv_proto_ep_find_txn(qrv_proto_ep_t *ep, qrv_tid_t tid) QRV_NOEXCEPT;
/* Takes a record out; it must be in the table. */
void qrv_proto_ep_remove_txn(qrv_proto_ep_t *ep, qrv_proto_txn_t *txn) QRV_NOEXCEPT;
/*
 * The receive path's look-up of a reply's transaction: the record of tid
 * that waits for a packet of this type is taken out and returned. Without
 * one, "ignoring <name>, transaction <tid> not found" is logged and null
 * returned; a record of another kind stays.
 */
qrv_proto_txn_t *qrv_proto_ep_get_txn(qrv_proto_ep_t *ep, qrv_tid_t tid, unsigned packet_type,
                                      const char *name) QRV_NOEXCEPT;

/* The transaction of a send request that waits for a reply, or null; the
 * request is compared, never read. */
qrv_proto_txn_t *qrv_proto_ep_find_sreq_txn(qrv_proto_ep_t *ep,
                                            const qrv_send_req_t *sreq) QRV_NOEXCEPT;

void qrv_proto_ep_remember_closed(qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t peer_uuid) QRV_NOEXCEPT;
void qrv_proto_ep_forget_closed(qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t peer_uuid) QRV_NOEXCEPT;
/* Fails the connections that transports found lost since the last progress
 * pass (qrv_proto_conn_peer_lost); runs from the progress chain, and from
 * the endpoint's teardown so that nothing is left on the chain. */
void qrv_proto_ep_fail_lost_conns(qrv_proto_ep_t *ep) QRV_NOEXCEPT;
/* Takes the check of switches that wait for their peer off the progress
 * chain (the endpoint's teardown). */
void qrv_proto_ep_stop_watching_switches(qrv_proto_ep_t *ep) QRV_NOEXCEPT;
int qrv_proto_ep_is_closed(const qrv_proto_ep_t *ep, qrv_proto_ep_uuid_t peer_uuid) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
