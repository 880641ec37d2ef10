// Reordering of packets by serial number: runs of early packets and the
// ready list.
#include "qrv/util/datatype/frag_list.h"

#include "qrv/util/debug/log.h"

// The counter names follow the order of the QRV_FRAG_LIST_STAT_* values.
QRV_STATS_CLASS_DEFINE(qrv_frag_list_stats_class, "frag_list", QRV_FRAG_LIST_STAT_LAST,
                       "gaps", "gap_len", "gap_out", "bursts", "burst_len");

qrv_error_t qrv_frag_list_init(qrv_frag_list_sn_t initial_sn, qrv_frag_list_t *frag_list,
                               int max_holes, qrv_stats_node_t *stats_parent) noexcept
{
    // Only two hole policies exist: 0 refuses early packets, -1 holds them.
    qrv_assert_always(max_holes == 0 || max_holes == -1);

    // The first packet taken in order is initial_sn + 1.
    frag_list->head_sn    = initial_sn;
    frag_list->prev_sn    = initial_sn;
    frag_list->elem_count = 0;
    frag_list->list_count = 0;
    frag_list->max_holes  = max_holes;
    queue_head_init(&frag_list->list);
    queue_head_init(&frag_list->ready_list);
    // The function's result is that of allocating the statistics node.
    return qrv_stats_node_alloc(&frag_list->stats, &qrv_frag_list_stats_class, stats_parent,
                                "%s", "");
}

void qrv_frag_list_cleanup(qrv_frag_list_t *frag_list) noexcept
{
    // Every held element must have been pulled before cleanup.
    qrv_assert_always(frag_list->elem_count == 0);
    qrv_assert_always(frag_list->list_count == 0);
    qrv_assert_always(queue_is_empty(&frag_list->list));
    qrv_assert_always(queue_is_empty(&frag_list->ready_list));
    qrv_stats_node_free(frag_list->stats);
}

/* Reached only with a statistics node: the node's counters are the
 * statistics tree's, which hands out no node in this build. */
void __qrv_frag_list_stat_add(qrv_frag_list_t *frag_list, unsigned counter,
                              uint64_t value) noexcept
{
    qrv_assert(counter < QRV_FRAG_LIST_STAT_LAST);
    QRV_STATS_UPDATE_COUNTER(frag_list->stats, counter, value);
}

/* A packet after head_sn: a new burst starts unless it follows the newest;
 * the very first packet counted starts the first burst. Called only with a
 * statistics node. */
void __qrv_frag_list_count_burst(qrv_frag_list_t *frag_list, qrv_frag_list_sn_t sn) noexcept
{
    // A number that does not follow the newest one seen starts a burst. Example: prev_sn 10 and sn
    // 15 adds a burst; sn 11 adds none.
    if (sn != frag_list->prev_sn + 1) {
        __qrv_frag_list_stat_add(frag_list, QRV_FRAG_LIST_STAT_BURSTS, 1);
    } else if (frag_list->stats->counters[QRV_FRAG_LIST_STAT_BURST_LEN] == 0) {
        QRV_STATS_SET_COUNTER(frag_list->stats, QRV_FRAG_LIST_STAT_BURSTS, 1);
    }
    __qrv_frag_list_stat_add(frag_list, QRV_FRAG_LIST_STAT_BURST_LEN, 1);
}

static void qrv_frag_list_count_gap(qrv_frag_list_t *frag_list, qrv_frag_list_sn_t sn,
                                    qrv_frag_list_sn_t before)
{
    if (frag_list->stats == nullptr) {
        return;
    }
    // Example: head_sn 5 and sn 9 add 4 to the gap length.
    if (sn != before) {
        __qrv_frag_list_stat_add(frag_list, QRV_FRAG_LIST_STAT_GAP_LEN, sn - before);
    }
    __qrv_frag_list_stat_add(frag_list, QRV_FRAG_LIST_STAT_GAPS, 1);
}

static inline qrv_frag_list_elem_t *qrv_frag_list_elem(queue_elem_t *link)
{
    return qrv_container_of(link, qrv_frag_list_elem_t, list);
}

/* sn = head_sn + 1 while something is held. */
static qrv_frag_list_ooo_type_t qrv_frag_list_insert_head(qrv_frag_list_t *frag_list,
                                                          qrv_frag_list_elem_t *elem,
                                                          qrv_frag_list_sn_t sn)
{
    qrv_frag_list_elem_t *first = queue_is_empty(&frag_list->list) ?
                                          nullptr : qrv_frag_list_elem(frag_list->list.head);

    // A first run that begins at or before sn already holds it.
    if ((first != nullptr) && !QRV_FRAG_LIST_SN_AFTER(first->head.first_sn, sn)) {
        return QRV_FRAG_LIST_INSERT_DUP;
    }

    // Raised even when elem is not kept: for FAST and FIRST the caller processes the packet
    // itself.
    ++frag_list->head_sn;
    // Anything still on the ready list comes before sn, so elem queues behind it to keep order.
    if (!queue_is_empty(&frag_list->ready_list)) {
        queue_push(&frag_list->ready_list, &elem->list);
        ++frag_list->elem_count;
        return QRV_FRAG_LIST_INSERT_READY;
    }
    // FIRST tells the caller that the first run now follows directly and can be pulled.
    return ((first != nullptr) && (first->head.first_sn == sn + 1)) ?
                   QRV_FRAG_LIST_INSERT_FIRST : QRV_FRAG_LIST_INSERT_FAST;
}

static void qrv_frag_list_new_run(qrv_frag_list_elem_t *elem, qrv_frag_list_sn_t sn)
{
    queue_head_init(&elem->head.list);
    elem->head.first_sn = sn;
    elem->head.last_sn  = sn;
}

qrv_frag_list_ooo_type_t qrv_frag_list_insert_slow(qrv_frag_list_t *frag_list,
                                                   qrv_frag_list_elem_t *elem,
                                                   qrv_frag_list_sn_t sn) noexcept
{
    qrv_frag_list_elem_t *h, *prevh = nullptr, *next;
    queue_elem_t *after;
    queue_iter_t iter;
    int at_tail;

    if (sn == frag_list->head_sn + 1) {
        return qrv_frag_list_insert_head(frag_list, elem, sn);
    }
    // Comparison wraps: with head_sn 0xFFFFFFFE, sn 1 gives (int32_t)3 and counts as after.
    if (!QRV_FRAG_LIST_SN_AFTER(sn, frag_list->head_sn)) {
        return QRV_FRAG_LIST_INSERT_DUP;
    }
    if (frag_list->max_holes == 0) {
        return QRV_FRAG_LIST_INSERT_FAIL;
    }

    for (iter = queue_iter_begin(&frag_list->list); !queue_iter_end(&frag_list->list, iter);
         iter = queue_iter_next(iter)) {
        h = qrv_frag_list_elem(*iter);
        // sn falls inside this run.
        if (!QRV_FRAG_LIST_SN_BEFORE(sn, h->head.first_sn) &&
            !QRV_FRAG_LIST_SN_AFTER(sn, h->head.last_sn)) {
            return QRV_FRAG_LIST_INSERT_DUP;
        }

        if (sn == h->head.first_sn - 1) {
            /* The element takes the old head's place among the runs; the
             * old head and its queue follow it in the run. */
            qrv_trace_data("replace=%u %u", sn, h->head.first_sn);
            // h's next link and whether it is the tail are read before h's link is reused inside
            // elem's run. Example: run 7..9 and sn 6 give run 6..9 headed by elem; the run count
            // is unchanged.
            after   = h->list.next;
            at_tail = (frag_list->list.ptail == &h->list.next);
            elem->head.first_sn = sn;
            elem->head.last_sn  = h->head.last_sn;
            queue_head_init(&elem->head.list);
            queue_push(&elem->head.list, &h->list);
            queue_splice(&elem->head.list, &h->head.list);
            elem->list.next = after;
            *iter           = &elem->list;
            if (at_tail) {
                frag_list->list.ptail = &elem->list.next;
            }
            ++frag_list->elem_count;
            return QRV_FRAG_LIST_INSERT_SLOW;
        }

        if (sn == h->head.last_sn + 1) {
            qrv_trace_data("add_tail=%u %u", sn, h->head.last_sn);
            queue_push(&h->head.list, &elem->list);
            h->head.last_sn = sn;
            ++frag_list->elem_count;
            // A run extended at its tail may now touch the next one. Example: runs 3..5 and 7..9
            // with sn 6 merge into 3..9, one run fewer.
            next = queue_iter_end(&frag_list->list, queue_iter_next(iter)) ?
                           nullptr : qrv_frag_list_elem(h->list.next);
            if ((next != nullptr) && (next->head.first_sn == sn + 1)) {
                qrv_trace_data("merge_heads=%u %u", h->head.last_sn, next->head.first_sn);
                h->head.last_sn = next->head.last_sn;
                queue_del_iter(&frag_list->list, queue_iter_next(iter));
                queue_push(&h->head.list, &next->list);
                queue_splice(&h->head.list, &next->head.list);
                --frag_list->list_count;
            }
            return QRV_FRAG_LIST_INSERT_SLOW;
        }

        // sn lies before this run and does not touch it, so it starts a new run between prevh and
        // h; the gap is measured from prevh's end, or from head_sn before the first run.
        if (QRV_FRAG_LIST_SN_BEFORE(sn, h->head.first_sn)) {
            if (prevh != nullptr) {
                qrv_assert(((int32_t)((prevh->head.last_sn + 1) - (sn)) < 0));
            }
            qrv_trace_data("insert_head=%u prevh=%p", sn, (void *)prevh);
            qrv_frag_list_new_run(elem, sn);
            elem->list.next = *iter;
            *iter           = &elem->list;
            qrv_frag_list_count_gap(frag_list, sn,
                                    (prevh != nullptr) ? prevh->head.last_sn : frag_list->head_sn);
            ++frag_list->elem_count;
            ++frag_list->list_count;
            return QRV_FRAG_LIST_INSERT_SLOW;
        }

        qrv_assert(((int32_t)((h->head.last_sn + 1) - (sn)) < 0));
        prevh = h;
    }

    // sn is beyond every run, so a new run goes at the tail.
    qrv_trace_data("insert_tail=%u", sn);
    qrv_frag_list_new_run(elem, sn);
    queue_push(&frag_list->list, &elem->list);
    qrv_frag_list_count_gap(frag_list, sn, frag_list->head_sn);
    ++frag_list->elem_count;
    ++frag_list->list_count;
    return QRV_FRAG_LIST_INSERT_SLOW;
}

qrv_frag_list_elem_t *qrv_frag_list_pull_slow(qrv_frag_list_t *frag_list) noexcept
{
    // Called only with runs present; the inline pull checks that.
    qrv_frag_list_elem_t *h = qrv_frag_list_elem(frag_list->list.head);

    // The first run is released only once the gap before it has closed.
    if (h->head.first_sn != frag_list->head_sn + 1) {
        qrv_trace_data("first_sn(%u) != head_sn(%u) + 1", h->head.first_sn, frag_list->head_sn);
        return nullptr;
    }

    qrv_trace_data("ready list %d to %d", (int)frag_list->head_sn, (int)h->head.last_sn);
    // Example: head_sn 5 and run 6..9: 6 is returned, 7, 8 and 9 go to the ready list, and head_sn
    // becomes 9.
    frag_list->head_sn = h->head.last_sn;
    // Only h leaves the count; the moved members stay counted while on the ready list.
    --frag_list->elem_count;
    --frag_list->list_count;
    queue_pull_non_empty(&frag_list->list);
    queue_splice(&frag_list->ready_list, &h->head.list);
    return h;
}

void qrv_frag_list_dump(qrv_frag_list_t *frag_list, int how) noexcept
{
    qrv_frag_list_elem_t *h, *e;
    unsigned elem_count = 0, list_count = 0, run_elems;

    queue_for_each(e, &frag_list->ready_list, list) {
        ++elem_count;
    }
    queue_for_each(h, &frag_list->list, list) {
        run_elems = 0;
        queue_for_each(e, &h->head.list, list) {
            ++run_elems;
        }
        ++list_count;
        // A run counts its head plus its members.
        elem_count += run_elems + 1;
        if (how == 1) {
            qrv_trace_data("%d: %d-%d %d/%d", (int)list_count, (int)h->head.first_sn,
                           (int)h->head.last_sn, (int)(h->head.last_sn - h->head.first_sn),
                           (int)run_elems);
        }
    }
    if (how == 1) {
        qrv_trace_data("elem count(expected/real)=%d/%d list_count(expected/real)=%d/%d\n",
                       (int)frag_list->elem_count, (int)elem_count,
                       (int)frag_list->list_count, (int)list_count);
    }
    qrv_assert_always(frag_list->elem_count == elem_count);
    qrv_assert_always(frag_list->list_count == list_count);
}
