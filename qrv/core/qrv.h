/*
 * The library context: the root object of a library user. Its record is
 * followed, in the same allocation, by the private areas of the components.
 */
#ifndef QRV_CORE_QRV_H_
#define QRV_CORE_QRV_H_

#include <pthread.h>
#include <stdint.h>

#include <qrv/api/qrv_config.h>
#include <qrv/api/qrv_def.h>
#include "qrv/core/async.h"
#include "qrv/core/mem.h"
#include "qrv/proto/proto.h"
#include "qrv/util/datatype/callback.h"
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/queue.h"
#include "qrv/util/stats/stats.h"
#include "qrv/util/sys/config_parser.h"
#include "qrv/util/time/timerq.h"
#include "qrv_build_config.h"

QRV_BEGIN_C_DECLS

#define QRV_CONTEXT_NAME_MAX    41
#define QRV_INVOKE_MAX_ARGS     8

enum {
    QRV_CTX_STAT_WILD_EXP_Q_LEN,
    QRV_CTX_STAT_UNEXP_CONN_Q_LEN,
    QRV_CTX_STAT_LAST
};

typedef struct qrv_context {
    qrv_async_context_t  async;           /* first: the context is also its async state */
    qrv_notifier_chain_t progress_chain;
    uint64_t             exp_seq;
    queue_head_t         wild_exp_q;
    queue_head_t         unexp_conns_q;
    queue_head_t         ready_q;         /* requests whose callback is still to run */
    queue_head_t         am_q;            /* stored active messages */
    qrv_am_handler_map_t amh_map[QRV_PROTO_AM_HANDLERS_MAX];
    qrv_mem_context_t    mem;
    qrv_callback_t       timer_cb;        /* function: qrv_timer */
    qrv_timer_queue_t    timerq;
    list_link_t          ep_list;
    list_link_t          mms;             /* registered memory managers */
    queue_head_t         invoke_q;        /* deferred calls, qrv_invoke_closure_t */
    qrv_context_opts_t   opts;            /* the context's own copy */
    int                  in_progress;     /* recursion guard of the progress pass */
    list_link_t          ctx_list;        /* link on qrv_context_list */
    char                 name[QRV_CONTEXT_NAME_MAX];
    qrv_stats_node_t     *stats;
} qrv_context_t;

/* A deferred call: always called with eight word arguments, those the
 * caller did not give being 0. */
typedef void (*qrv_invoke_func_t)(unsigned long arg0, unsigned long arg1, unsigned long arg2,
                                  unsigned long arg3, unsigned long arg4, unsigned long arg5,
                                  unsigned long arg6, unsigned long arg7);

typedef struct qrv_sched_func_cb {
    queue_elem_t      queue;
    qrv_invoke_func_t func;
    uint32_t          num_args;
    unsigned long     args[QRV_INVOKE_MAX_ARGS];
} qrv_invoke_closure_t;

/* Every live context, for the tuning service, which walks it under the
 * lock. Context names contain no ':'. */
QRV_API extern list_link_t     qrv_context_list;
QRV_API extern pthread_mutex_t qrv_context_list_lock;

extern qrv_stats_class_t qrv_ctx_stats_class;

/* The context option table, exported for the tools; the context keeps a
 * copy of its options made with it. */
QRV_API extern const qrv_config_field_t qrv_context_opts_table[];

/*
 * Queues func(args...) to run from the progress chain, after the code that
 * queued it has returned. At most QRV_INVOKE_MAX_ARGS word arguments, each
 * passed as unsigned long (pointers cast to it).
 */
void __qrv_invoke(qrv_h context, qrv_invoke_func_t func, unsigned num_args, ...) QRV_NOEXCEPT;

void qrv_invoke_dispatcher(void *arg) QRV_NOEXCEPT;
void qrv_timer(qrv_callback_t *self) QRV_NOEXCEPT;
void qrv_progress_internal(qrv_h context) QRV_NOEXCEPT;
void qrv_proto_progress(qrv_h context) QRV_NOEXCEPT;

#if QRV_ENABLE_FAULT_INJECTION
/*
 * Test hook over the set-up steps of qrv_init: called with undo = 0 before a
 * step runs (a status other than QRV_OK makes the step fail with it, having
 * done nothing) and with undo = 1 when the step is undone. Steps: "alloc",
 * "stats", "opts", "timerq", "async", "proto", "comp:<name>", "mem",
 * "rlimit"; and "invoke closure" before a deferred call's allocation.
 */
typedef qrv_error_t (*qrv_context_fault_hook_t)(const char *step, int undo);
extern qrv_context_fault_hook_t qrv_context_fault_hook;

qrv_error_t qrv_context_fault_check(const char *step) QRV_NOEXCEPT;
void qrv_context_fault_undo(const char *step) QRV_NOEXCEPT;
#else
static inline qrv_error_t qrv_context_fault_check(const char *step)
{
    (void)step;
    return QRV_OK;
}

static inline void qrv_context_fault_undo(const char *step)
{
    (void)step;
}
#endif

QRV_END_C_DECLS

#endif
