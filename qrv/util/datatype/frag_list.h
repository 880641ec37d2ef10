/*
 * Puts packets that arrive with 32-bit serial numbers back into order. An
 * in-order packet is handed up at once; an early one is held in a run of
 * consecutive serial numbers, and when the gap before the first run closes,
 * the run is released in order. Serial numbers wrap: a is before b when
 * (int32_t)(a - b) < 0. Elements are linked through their own records, so the
 * list never allocates.
 */
#ifndef QRV_UTIL_DATATYPE_FRAG_LIST_H_
#define QRV_UTIL_DATATYPE_FRAG_LIST_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/util/datatype/queue.h"
#include "qrv/util/stats/stats.h"

QRV_BEGIN_C_DECLS

typedef uint32_t qrv_frag_list_sn_t;

#define QRV_FRAG_LIST_SN_BEFORE(_a, _b) ((int32_t)((_a) - (_b)) < 0)
#define QRV_FRAG_LIST_SN_AFTER(_a, _b)  ((int32_t)((_a) - (_b)) > 0)

enum {
    QRV_FRAG_LIST_STAT_GAPS,
    QRV_FRAG_LIST_STAT_GAP_LEN,
    QRV_FRAG_LIST_STAT_GAP_OUT,
    QRV_FRAG_LIST_STAT_BURSTS,
    QRV_FRAG_LIST_STAT_BURST_LEN,
    QRV_FRAG_LIST_STAT_LAST
};

typedef enum {
    QRV_FRAG_LIST_INSERT_FAST  = 0,  /* in order: process it, nothing else waits */
    QRV_FRAG_LIST_INSERT_FIRST = 1,  /* in order, the first run follows: process, then pull */
    QRV_FRAG_LIST_INSERT_SLOW  = 2,  /* early: kept in a run */
    QRV_FRAG_LIST_INSERT_DUP   = 3,  /* delivered or held already: drop it */
    QRV_FRAG_LIST_INSERT_READY = 4,  /* in order, queued behind the ready list */
    QRV_FRAG_LIST_INSERT_FAIL  = 5   /* early, and early packets are not held */
} qrv_frag_list_ooo_type_t;

/* A run's head: its other elements, in order, and its first and last numbers. */
typedef struct qrv_frag_list_head {
    queue_head_t       list;
    qrv_frag_list_sn_t first_sn;
    qrv_frag_list_sn_t last_sn;
} qrv_frag_list_head_t;

/* Embedded at the start of the owner's packet record. */
typedef struct qrv_frag_list_elem {
    queue_elem_t         list;   /* in the list of runs, a run or the ready list */
    qrv_frag_list_head_t head;   /* meaningful only while the element heads a run */
} qrv_frag_list_elem_t;

typedef struct qrv_frag_list {
    queue_head_t       list;        /* run heads in increasing order; runs never touch */
    queue_head_t       ready_list;  /* in order, waiting to be pulled */
    qrv_frag_list_sn_t head_sn;     /* last number delivered or released to ready_list */
    uint32_t           elem_count;  /* held in runs and on the ready list */
    uint32_t           list_count;  /* runs */
    int                max_holes;   /* 0: early packets are refused, -1: held */
    qrv_stats_node_t   *stats;      /* null while statistics are off */
    qrv_frag_list_sn_t prev_sn;     /* newest packet seen, for burst counting */
} qrv_frag_list_t;

extern qrv_stats_class_t qrv_frag_list_stats_class;

qrv_error_t qrv_frag_list_init(qrv_frag_list_sn_t initial_sn, qrv_frag_list_t *frag_list,
                               int max_holes, qrv_stats_node_t *stats_parent) QRV_NOEXCEPT;
void qrv_frag_list_cleanup(qrv_frag_list_t *frag_list) QRV_NOEXCEPT;
qrv_frag_list_ooo_type_t qrv_frag_list_insert_slow(qrv_frag_list_t *frag_list,
                                                   qrv_frag_list_elem_t *elem,
                                                   qrv_frag_list_sn_t sn) QRV_NOEXCEPT;
qrv_frag_list_elem_t *qrv_frag_list_pull_slow(qrv_frag_list_t *frag_list) QRV_NOEXCEPT;
/* Recounts elements and runs (logged at "DATA" when how is 1) and asserts
 * that the counts match. */
void qrv_frag_list_dump(qrv_frag_list_t *frag_list, int how) QRV_NOEXCEPT;

/* Statistics updates, made only where the list has a node. */
void __qrv_frag_list_count_burst(qrv_frag_list_t *frag_list, qrv_frag_list_sn_t sn) QRV_NOEXCEPT;
void __qrv_frag_list_stat_add(qrv_frag_list_t *frag_list, unsigned counter,
                              uint64_t value) QRV_NOEXCEPT;

static inline qrv_frag_list_sn_t qrv_frag_list_sn(const qrv_frag_list_t *frag_list)
{
    return frag_list->head_sn;
}

static inline qrv_frag_list_ooo_type_t qrv_frag_list_insert(qrv_frag_list_t *frag_list,
                                                            qrv_frag_list_elem_t *elem,
                                                            qrv_frag_list_sn_t sn)
{
    qrv_frag_list_ooo_type_t result;

    if (QRV_FRAG_LIST_SN_AFTER(sn, frag_list->head_sn)) {
        if (frag_list->stats != NULL) {
            __qrv_frag_list_count_burst(frag_list, sn);
        }
        frag_list->prev_sn = sn;
    }

    /* The common case: the next number, and nothing is held. */
    if ((sn == frag_list->head_sn + 1) && (frag_list->elem_count == 0)) {
        frag_list->head_sn = sn;
        return QRV_FRAG_LIST_INSERT_FAST;
    }

    result = qrv_frag_list_insert_slow(frag_list, elem, sn);
    if ((result != QRV_FRAG_LIST_INSERT_DUP) && (frag_list->stats != NULL)) {
        __qrv_frag_list_stat_add(frag_list, QRV_FRAG_LIST_STAT_GAP_OUT, frag_list->list_count);
    }
    return result;
}

static inline qrv_frag_list_elem_t *qrv_frag_list_pull(qrv_frag_list_t *frag_list)
{
    if (!queue_is_empty(&frag_list->ready_list)) {
        --frag_list->elem_count;
        return queue_pull_elem_non_empty(&frag_list->ready_list, qrv_frag_list_elem_t, list);
    }
    if (queue_is_empty(&frag_list->list)) {
        return NULL;
    }
    return qrv_frag_list_pull_slow(frag_list);
}

QRV_END_C_DECLS

#endif
