/*
 * Statistics trees: classes, nodes, and their text and binary formats (the
 * binary one also carried between processes, see stats_client.h).
 *
 * A class names a node's counters; a node has one class, a name, a parent
 * and two lists of children (active ones, and released ones kept for a dump
 * at exit).
 */
#ifndef QRV_UTIL_STATS_LIBSTATS_H_
#define QRV_UTIL_STATS_LIBSTATS_H_

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "qrv/util/datatype/list.h"
#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

/* Class and counter names: at most this many of [A-Za-z0-9_]. */
#define QRV_STATS_NAME_MAX      31
/* Node names: at most this many characters. */
#define QRV_STATS_NODE_NAME_MAX 30
/* Distinct classes in one binary tree: fewer than this. */
#define QRV_STATS_CLASSES_MAX   255
/* The binary reader refuses more counters per class, and deeper nesting. */
#define QRV_STATS_COUNTERS_MAX  1024
#define QRV_STATS_DEPTH_MAX     64

typedef uint64_t qrv_stats_counter_t;

/* Names a node's counters; static data of the owner, defined with
 * QRV_STATS_CLASS_DEFINE. The names live in an array of num_counters
 * entries beside the record (a class read from a binary tree keeps them in
 * the same allocation, right behind it). */
typedef struct qrv_stats_class {
    const char *name;
    unsigned num_counters;
    const char *const *counter_names;
} qrv_stats_class_t;

/* Defines the class _var with its counter names (as many as _count):
 *   QRV_STATS_CLASS_DEFINE(qrv_frag_list_stats_class, "frag_list",
 *                          QRV_FRAG_LIST_STAT_LAST, "gaps", "gap_len", ...);
 * (A flexible array of names initialised in place is a GNU extension that
 * clang refuses.) */
#define QRV_STATS_CLASS_DEFINE(_var, _name, _count, ...) \
    static const char *const _var##_counter_names[] = {__VA_ARGS__}; \
    static_assert(sizeof(_var##_counter_names) / sizeof(_var##_counter_names[0]) == (_count), \
                  "one name per counter"); \
    qrv_stats_class_t _var = {_name, _count, _var##_counter_names}

typedef enum {
    QRV_STATS_INACTIVE_CHILDREN = 0, /* released by their owner, kept for the exit dump */
    QRV_STATS_ACTIVE_CHILDREN   = 1,
    QRV_STATS_CHILDREN_LAST
} qrv_stats_children_sel_t;

typedef struct qrv_stats_node {
    qrv_stats_class_t *cls;
    struct qrv_stats_node *parent;
    char name[QRV_STATS_NODE_NAME_MAX + 2];
    list_link_t list; /* in the parent's child list */
    list_link_t children[QRV_STATS_CHILDREN_LAST];
    qrv_stats_counter_t counters[]; /* cls->num_counters */
} qrv_stats_node_t;

/* Options of qrv_stats_serialize. */
enum {
    QRV_STATS_SERIALIZE_INACTVIVE = 1, /* the inactive child lists instead of the active */
    QRV_STATS_SERIALIZE_BINARY    = 2,
    QRV_STATS_SERIALIZE_COMPRESS  = 4 /* declared, never set */
};

/* Checks the class's names, then fills the node: class, name (formatted,
 * cut to QRV_STATS_NODE_NAME_MAX), empty child lists, zero counters. */
qrv_error_t qrv_stats_node_initv(qrv_stats_node_t *node, qrv_stats_class_t *cls, const char *name,
                                 va_list ap) QRV_NOEXCEPT;
qrv_error_t qrv_stats_name_check(const char *name) QRV_NOEXCEPT;

QRV_API qrv_error_t qrv_stats_serialize(FILE *stream, qrv_stats_node_t *root,
                                        int options) QRV_NOEXCEPT;
/* Reads one binary tree, whose classes it owns; free it with qrv_stats_free. */
QRV_API qrv_error_t qrv_stats_deserialize(FILE *stream, qrv_stats_node_t **p_root) QRV_NOEXCEPT;
QRV_API void qrv_stats_free(qrv_stats_node_t *root) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
