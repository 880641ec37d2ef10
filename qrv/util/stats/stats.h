/*
 * Run-time statistics: every object that counts something owns a node in one
 * process-wide tree. Statistics are on only when STATS_DEST names a
 * destination (and only in the debug configuration); the tree is then
 * written as text or binary to a stream, or sent over UDP, on the trigger
 * STATS_TRIGGER chooses: at exit, on a timer, or on a signal.
 *
 * With statistics off a node is null, and every counter update is made only
 * behind a test that the node exists (the macros below, compiled out of
 * release).
 */
#ifndef QRV_UTIL_STATS_STATS_H_
#define QRV_UTIL_STATS_STATS_H_

#include <stdint.h>

#include <atomic>

#include <qrv/api/qrv_def.h>
#include "qrv_build_config.h"
#include "qrv/util/stats/libstats.h"

QRV_BEGIN_C_DECLS

/* Bits of the statistics state. */
enum {
    QRV_STATS_FLAG_ON_EXIT       = 1,
    QRV_STATS_FLAG_ON_TIMER      = 2,
    QRV_STATS_FLAG_ON_SIGNAL     = 4,
    QRV_STATS_FLAG_SOCKET        = 0x100,
    QRV_STATS_FLAG_STREAM        = 0x200,
    QRV_STATS_FLAG_STREAM_CLOSE  = 0x400,
    QRV_STATS_FLAG_STREAM_BINARY = 0x800
};

/* Counters of the root node. */
enum {
    QRV_ROOT_STATS_RUNTIME,   /* nanoseconds since statistics started, set at every dump */
    QRV_ROOT_STATS_LAST
};

void qrv_stats_init(void) QRV_NOEXCEPT;
void qrv_stats_cleanup(void) QRV_NOEXCEPT;
/* Whether a destination is open. */
int qrv_stats_is_active(void) QRV_NOEXCEPT;
unsigned qrv_stats_get_flags(void) QRV_NOEXCEPT;
/* Writes the active tree now. */
void qrv_stats_dump(void) QRV_NOEXCEPT;
/* The root of the tree (valid while statistics are active). */
qrv_stats_node_t *qrv_stats_get_root(void) QRV_NOEXCEPT;

/* With statistics off *p_node becomes null and QRV_OK is returned. A null
 * parent is the root. */
qrv_error_t qrv_stats_node_alloc(qrv_stats_node_t **p_node, qrv_stats_class_t *cls,
                                 qrv_stats_node_t *parent, const char *name, ...) QRV_NOEXCEPT
    __attribute__((format(printf, 4, 5)));
/* Null does nothing. With the exit trigger the node stays, released, under
 * its parent until the exit dump. */
void qrv_stats_node_free(qrv_stats_node_t *node) QRV_NOEXCEPT;

QRV_END_C_DECLS

/*
 * Counters are changed by their owner's thread without a lock while a dump
 * may read them: plain loads and stores, one addition each, no locked
 * instruction.
 */
static inline void qrv_stats_counter_add(qrv_stats_counter_t *counter, uint64_t delta)
{
    std::atomic_ref<qrv_stats_counter_t> ref(*counter);
    ref.store(ref.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

static inline void qrv_stats_counter_set(qrv_stats_counter_t *counter, uint64_t value)
{
    std::atomic_ref<qrv_stats_counter_t>(*counter).store(value, std::memory_order_relaxed);
}

static inline void qrv_stats_counter_max(qrv_stats_counter_t *counter, uint64_t value)
{
    std::atomic_ref<qrv_stats_counter_t> ref(*counter);
    if (value > ref.load(std::memory_order_relaxed)) {
        ref.store(value, std::memory_order_relaxed);
    }
}

#if QRV_ENABLE_STATS
#define QRV_STATS_UPDATE_COUNTER(_node, _index, _delta) \
    do { \
        qrv_stats_node_t *_qrv_stats_node = (_node); \
        if (_qrv_stats_node != nullptr) { \
            qrv_stats_counter_add(&_qrv_stats_node->counters[_index], (_delta)); \
        } \
    } while (0)

#define QRV_STATS_SET_COUNTER(_node, _index, _value) \
    do { \
        qrv_stats_node_t *_qrv_stats_node = (_node); \
        if (_qrv_stats_node != nullptr) { \
            qrv_stats_counter_set(&_qrv_stats_node->counters[_index], (_value)); \
        } \
    } while (0)

/* Raises the counter to _value when that is larger. */
#define QRV_STATS_MAX_COUNTER(_node, _index, _value) \
    do { \
        qrv_stats_node_t *_qrv_stats_node = (_node); \
        if (_qrv_stats_node != nullptr) { \
            qrv_stats_counter_max(&_qrv_stats_node->counters[_index], (_value)); \
        } \
    } while (0)
#else
#define QRV_STATS_UPDATE_COUNTER(_node, _index, _delta) \
    do { \
        (void)sizeof(_node); \
        (void)sizeof(_delta); \
    } while (0)
#define QRV_STATS_SET_COUNTER(_node, _index, _value)  QRV_STATS_UPDATE_COUNTER(_node, _index, _value)
#define QRV_STATS_MAX_COUNTER(_node, _index, _value)  QRV_STATS_UPDATE_COUNTER(_node, _index, _value)
#endif

#endif
