// The transport manager: scores fed by the send completions of UD, RC and DC
// and by peers' CREQs, the walk that keeps an endpoint's connections ordered
// by score, and the deferred swap of two connections' transports.
#include "qrv/proto/proto_tm.h"

#include <math.h>

#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"

/* Scores may come from a peer: sums saturate instead of wrapping, so that a
 * huge score only ever looks busy. */
static inline uint64_t qrv_proto_tm_add(uint64_t score, uint64_t more)
{
    uint64_t sum;

    return __builtin_add_overflow(score, more, &sum) ? UINT64_MAX : sum;
}

static inline qrv_tl_id_t qrv_proto_tm_tl_id(const qrv_proto_conn_t *conn)
{
    return qrv_proto_channel_tl_id(conn->channel);
}

/* On a data channel, with no switch under way. */
static inline int qrv_proto_tm_can_switch(const qrv_proto_conn_t *conn)
{
    return (conn->switch_status &
            (QRV_PROTO_CONN_TRANSPORT_VALID | QRV_PROTO_CONN_SWITCH_STARTED)) ==
           QRV_PROTO_CONN_TRANSPORT_VALID;
}

static void qrv_proto_tm_set_score(qrv_proto_conn_t *conn, uint64_t score)
{
    conn->tm_score = score;
    QRV_STATS_SET_COUNTER(conn->stats, QRV_PROTO_CONN_STAT_TM_SCORE, score);
}

/* The decay of a score by the promotions started on the endpoint since the
 * connection's last update. The factor is meant to lie in [0, 1]; a setting
 * outside (it can be changed at run time) is taken at the nearer bound, so
 * that a score never grows by decay nor leaves the 64-bit range. */
static uint64_t qrv_proto_tm_backoff(uint64_t score, double factor, unsigned promotions)
{
    double scaled;

    if (!(factor < 1.0)) {
        return score;
    }
    if (!(factor > 0.0)) {
        return 0;
    }
    scaled = pow(factor, (double)promotions) * (double)score;
    return (scaled >= 0x1p64) ? UINT64_MAX : (uint64_t)scaled;
}

void qrv_proto_tm_update(qrv_proto_conn_t *conn, uint64_t score) noexcept
{
    qrv_proto_ep_t *ep = conn->ep;
    uint64_t new_score = qrv_proto_tm_add(conn->tm_score, score);

    if (conn->tm_backoff_count != ep->tm_backoff_counter) {
        new_score = qrv_proto_tm_backoff(new_score, ep->opts.tm.backoff_factor,
                                         ep->tm_backoff_counter - conn->tm_backoff_count);
        conn->tm_backoff_count = ep->tm_backoff_counter;
    }
    qrv_proto_tm_set_score(conn, new_score);

    if ((conn->tm_score & ep->opts.tm.update_threshold_mask) ||
        (conn->switch_status & QRV_PROTO_CONN_SWITCH_STARTED)) {
        return;
    }
    qrv_proto_tm_conn_promote(conn, conn->valid_tl_bitmap);
}

void qrv_proto_tm_update_peer(qrv_proto_conn_t *conn, uint64_t peer_score,
                              qrv_tl_id_t tl_id) noexcept
{
    qrv_tl_map_t valid_tls;

    if (conn->tm_score >= peer_score) {
        return;
    }
    qrv_proto_tm_set_score(conn, peer_score);

    /* The peer names the transport: only one that reaches it from here can
     * be a candidate. */
    valid_tls = ((unsigned)tl_id < QRV_TL_LAST) ?
                        (qrv_tl_map_t)((1u << tl_id) & conn->valid_tl_bitmap) : 0;
    qrv_proto_tm_conn_promote(conn, valid_tls);
}

static void qrv_proto_tm_switch_invoked(unsigned long promoted, unsigned long demoted,
                                        unsigned long, unsigned long, unsigned long,
                                        unsigned long, unsigned long, unsigned long)
{
    qrv_proto_tm_switch(reinterpret_cast<qrv_proto_conn_t *>(promoted),
                        reinterpret_cast<qrv_proto_conn_t *>(demoted));
}

void qrv_proto_tm_conn_promote(qrv_proto_conn_t *conn, qrv_tl_map_t valid_tls) noexcept
{
    qrv_proto_ep_t *ep              = conn->ep;
    unsigned best                   = qrv_proto_tm_tl_id(conn);
    qrv_proto_conn_t *candidate     = nullptr;
    const uint64_t walk_limit       = qrv_proto_tm_add(conn->tm_score,
                                                       ep->opts.tm.promote_threshold);
    qrv_proto_conn_t *prev;
    unsigned prev_tl;

    qrv_assertv_always(!(valid_tls & ~conn->valid_tl_bitmap),
                       "transports 0x%x beyond the connection's 0x%x", (unsigned)valid_tls,
                       (unsigned)conn->valid_tl_bitmap);

    if (!(valid_tls & ((1u << best) - 1))) {
        return;   /* nothing better to move to */
    }

    /* Pass every predecessor that is not clearly busier; the candidate is
     * the passed one on the best transport, the nearest among equals. */
    while (conn->list.prev != &ep->conn_list) {
        prev = list_entry(conn->list.prev, qrv_proto_conn_t, list);
        if (prev->tm_score >= walk_limit) {
            break;
        }
        list_del(&conn->list);
        list_insert_before(&prev->list, &conn->list);

        prev_tl = qrv_proto_tm_tl_id(prev);
        if ((valid_tls & (1u << prev_tl)) && (prev_tl < best)) {
            best      = prev_tl;
            candidate = prev;
        }
    }

    if (candidate == nullptr) {
        return;
    }

    qrv_proto_conn_hold(conn);
    qrv_proto_conn_hold(candidate);
    ++ep->tm_backoff_counter;
    qrv_trace("TM backoff counter incremented to %i (score is %lu)", (int)ep->tm_backoff_counter,
              (unsigned long)conn->tm_score);
    __qrv_invoke(ep->context, qrv_proto_tm_switch_invoked, 2, (unsigned long)conn,
                 (unsigned long)candidate);
}

/* A swap that did not happen: the walk has already put the promoted
 * connection ahead of the demoted one, and from there no later walk of the
 * promoted connection would meet the demoted one again. Back behind it, the
 * next update that walks queues the swap anew. */
static void qrv_proto_tm_swap_refused(qrv_proto_conn_t *promoted, qrv_proto_conn_t *demoted)
{
    qrv_proto_conn_t *conn;

    if (qrv_proto_tm_tl_id(demoted) >= qrv_proto_tm_tl_id(promoted)) {
        return;   /* the order no longer hides a better transport */
    }
    for (conn = promoted; conn->list.next != &promoted->ep->conn_list;) {
        conn = list_entry(conn->list.next, qrv_proto_conn_t, list);
        if (conn == demoted) {
            list_del(&promoted->list);
            list_insert_after(&demoted->list, &promoted->list);
            return;
        }
    }
}

void qrv_proto_tm_switch(qrv_proto_conn_t *promoted, qrv_proto_conn_t *demoted) noexcept
{
    qrv_tl_id_t promoted_tl, demoted_tl;

    qrv_proto_conn_put(promoted);
    qrv_proto_conn_put(demoted);

    /* A connection torn down meanwhile has left the list and its channel. */
    if ((promoted->channel == nullptr) || (demoted->channel == nullptr)) {
        return;
    }
    promoted_tl = qrv_proto_tm_tl_id(promoted);
    demoted_tl  = qrv_proto_tm_tl_id(demoted);

    /* Either may have moved or started moving since the swap was queued. */
    if (!qrv_proto_tm_can_switch(promoted) || !qrv_proto_tm_can_switch(demoted) ||
        (demoted_tl >= promoted_tl) ||
        (promoted->tm_score <=
         qrv_proto_tm_add(demoted->tm_score, promoted->ep->opts.tm.promote_threshold))) {
        qrv_proto_tm_swap_refused(promoted, demoted);
        return;
    }

    qrv_trace("conn <%p:%s:%lu> switches with conn <%p:%s:%lu>", (void *)promoted,
              qrv_tl_names[promoted_tl], (unsigned long)promoted->tm_score, (void *)demoted,
              qrv_tl_names[demoted_tl], (unsigned long)demoted->tm_score);

    if (qrv_proto_conn_switch_transport(demoted, promoted_tl, 0, "tm demotion") != QRV_OK) {
        qrv_proto_tm_swap_refused(promoted, demoted);
        return;
    }
    qrv_proto_conn_stat_add(demoted, QRV_PROTO_CONN_STAT_TL_SWITCH_DEMOTE, 1);

    /* The new channel replaces the one the demoted connection gives up, so
     * a transport with a channel limit takes it. */
    if (qrv_proto_conn_switch_transport(promoted, demoted_tl, 1, "tm promotion") == QRV_OK) {
        qrv_proto_conn_stat_add(promoted, QRV_PROTO_CONN_STAT_TL_SWITCH_PROMOTE, 1);
    }
}
