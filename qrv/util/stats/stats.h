// Minimal interface; extended by its owner.
#ifndef QRV_UTIL_STATS_STATS_H_
#define QRV_UTIL_STATS_STATS_H_

#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef uint64_t qrv_stats_counter_t;

/* Names a node's counters; static data of the owner. The names live in an
 * array of their own (num_counters entries) that the owner defines beside
 * the class. */
typedef struct qrv_stats_class {
    const char        *name;
    unsigned          num_counters;
    const char *const *counter_names;
} qrv_stats_class_t;

typedef struct qrv_stats_node qrv_stats_node_t;

/* Defines the class _var with its counter names (as many as _count):
 *   QRV_STATS_CLASS_DEFINE(qrv_frag_list_stats_class, "frag_list",
 *                          QRV_FRAG_LIST_STAT_LAST, "gaps", "gap_len", ...); */
#define QRV_STATS_CLASS_DEFINE(_var, _name, _count, ...) \
    static const char *const _var##_counter_names[] = {__VA_ARGS__}; \
    static_assert(sizeof(_var##_counter_names) / sizeof(_var##_counter_names[0]) == (_count), \
                  "one name per counter"); \
    qrv_stats_class_t _var = {_name, _count, _var##_counter_names}

void qrv_stats_init(void) QRV_NOEXCEPT;
void qrv_stats_cleanup(void) QRV_NOEXCEPT;

/* With statistics off *p_node becomes null and QRV_OK is returned; every
 * counter update tests the node first. */
qrv_error_t qrv_stats_node_alloc(qrv_stats_node_t **p_node, qrv_stats_class_t *cls,
                                 qrv_stats_node_t *parent, const char *name, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 4, 5)));
void qrv_stats_node_free(qrv_stats_node_t *node) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
