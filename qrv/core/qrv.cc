/*
 * Context life cycle, progress passes and deferred calls.
 */
#include "qrv/core/qrv.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <qrv/api/qrv_wait.h>
#include "qrv/comp/comp.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/config_parser.h"
#include "qrv/util/sys/sys.h"

#define QRV_SYMBOL_NAME_MAX 200

list_link_t     qrv_context_list      = QRV_LIST_HEAD_INITIALIZER(qrv_context_list);
pthread_mutex_t qrv_context_list_lock = PTHREAD_MUTEX_INITIALIZER;

QRV_STATS_CLASS_DEFINE(qrv_ctx_stats_class, "qrv", QRV_CTX_STAT_LAST,
                       "wild_exp_q_len", "unexp_conn_q_len");

#if QRV_ENABLE_FAULT_INJECTION
qrv_context_fault_hook_t qrv_context_fault_hook = nullptr;

qrv_error_t qrv_context_fault_check(const char *step) noexcept
{
    return (qrv_context_fault_hook == nullptr) ? QRV_OK : qrv_context_fault_hook(step, 0);
}

void qrv_context_fault_undo(const char *step) noexcept
{
    if (qrv_context_fault_hook != nullptr) {
        qrv_context_fault_hook(step, 1);
    }
}
#endif

static const char *qrv_func_name(void *func, char *buf)
{
    return qrv_debug_get_symbol_name(func, buf, QRV_SYMBOL_NAME_MAX);
}

/*
 * Tear-down steps, shared by qrv_cleanup and by the unwinding of a failed
 * qrv_init, so that both undo the same things in the same order.
 */
static void qrv_context_stats_free(qrv_context_t *context)
{
    qrv_context_fault_undo("stats");
    qrv_stats_node_free(context->stats);
}

static void qrv_context_opts_release(qrv_context_t *context)
{
    qrv_context_fault_undo("opts");
    qrv_config_parser_release_opts(&context->opts, qrv_context_opts_table);
}

static void qrv_context_timerq_cleanup(qrv_context_t *context)
{
    qrv_context_fault_undo("timerq");
    qrv_timerq_cleanup(&context->timerq);
}

static void qrv_context_async_cleanup(qrv_context_t *context)
{
    qrv_context_fault_undo("async");
    qrv_async_cleanup(&context->async);
}

static void qrv_context_proto_cleanup(qrv_context_t *context)
{
    qrv_context_fault_undo("proto");
    qrv_proto_cleanup(context);
}

static void qrv_context_mem_cleanup(qrv_context_t *context)
{
    qrv_context_fault_undo("mem");
    qrv_mem_cleanup(context);
}

/* Calls still queued at destruction are dropped: the objects they refer to
 * are being destroyed with the context. */
static void qrv_context_invoke_q_purge(qrv_context_t *context)
{
    unsigned count = 0;

    while (!queue_is_empty(&context->invoke_q)) {
        qrv_free(queue_pull_elem_non_empty(&context->invoke_q, qrv_invoke_closure_t, queue));
        ++count;
    }
    if (count > 0) {
        qrv_warn("context %p destroyed with %u deferred calls not run", (void *)context, count);
    }
}

static void qrv_run_init_hook(qrv_context_t *context)
{
    const char *hook = context->opts.init_hook;
    int ret;

    if ((hook == nullptr) || (hook[0] == '\0')) {
        return;
    }

    /* Through the shell, synchronously: the hook prepares the machine for
     * this process, so creation goes on only after it ended. Its outcome is
     * only reported. */
    qrv_info("Running external init hook %s", hook);
    ret = system(hook);
    if (ret == -1) {
        qrv_error("failed to run external init hook %s: %m", hook);
    } else if (WIFSIGNALED(ret)) {
        qrv_info("Command %s was terminated by signal %d", hook, WTERMSIG(ret));
    } else {
        qrv_info("Command %s completed with status %d", hook, WEXITSTATUS(ret));
    }
}

static qrv_error_t qrv_check_stack_limit(void)
{
    struct rlimit limit;
    qrv_error_t status;

    status = qrv_context_fault_check("rlimit");
    if (status != QRV_OK) {
        errno = EIO;
    } else if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        status = QRV_ERR_IO_ERROR;
    }
    if (status != QRV_OK) {
        qrv_error("getrlimit() failed: %m. Unable to read system limits");
        return status;
    }

    if (limit.rlim_cur == RLIM_INFINITY) {
        qrv_warn("The 'ulimit -s' on the system is set to 'unlimited'. This may have negative "
                 "performance implications. Please set the stack size to the default value "
                 "(10240) ");
    }
    return QRV_OK;
}

static void qrv_context_list_add(qrv_context_t *context)
{
    static unsigned serial = 0;

    pthread_mutex_lock(&qrv_context_list_lock);
    snprintf(context->name, sizeof(context->name), "qrv-%d-%u", (int)getpid(), serial++);
    list_insert_before(&qrv_context_list, &context->ctx_list);
    pthread_mutex_unlock(&qrv_context_list_lock);
}

static void qrv_context_list_remove(qrv_context_t *context)
{
    pthread_mutex_lock(&qrv_context_list_lock);
    list_del(&context->ctx_list);
    pthread_mutex_unlock(&qrv_context_list_lock);
}

qrv_error_t qrv_init(const qrv_context_opts_t *opts, qrv_h *context_p) noexcept
{
    qrv_context_t *context = nullptr;
    qrv_error_t status;

    status = qrv_context_fault_check("alloc");
    if (status == QRV_OK) {
        context = static_cast<qrv_context_t *>(
            qrv_calloc(1, sizeof(*context) + qrv_components_total_size(), "qrv context"));
        status  = (context == nullptr) ? QRV_ERR_NO_MEMORY : QRV_OK;
    }
    if (status != QRV_OK) {
        qrv_error("failed to allocate context");
        return status;
    }

    context->timer_cb.func = qrv_timer;
    qrv_notifier_chain_init(&context->progress_chain);
    list_head_init(&context->mms);
    queue_head_init(&context->invoke_q);
    list_head_init(&context->ctx_list);
    context->in_progress = 0;

    if ((status = qrv_context_fault_check("stats")) != QRV_OK ||
        (status = qrv_stats_node_alloc(&context->stats, &qrv_ctx_stats_class, nullptr, "-%p",
                                       (void *)context)) != QRV_OK) {
        goto err_free;
    }

    if ((status = qrv_context_fault_check("opts")) != QRV_OK) {
        goto err_free_stats;
    }
    status = qrv_config_parser_clone_opts(opts, &context->opts, qrv_context_opts_table);
    if (status != QRV_OK) {
        /* The rows cloned before the failing one own copies; the rest are
         * still zero, which releases as empty. */
        qrv_config_parser_release_opts(&context->opts, qrv_context_opts_table);
        goto err_free_stats;
    }

    if ((status = qrv_context_fault_check("timerq")) != QRV_OK ||
        (status = qrv_timerq_init(&context->timerq)) != QRV_OK) {
        goto err_release_opts;
    }

    if ((status = qrv_context_fault_check("async")) != QRV_OK ||
        (status = qrv_async_init(&context->async, &context->timer_cb, opts->async_mode)) !=
            QRV_OK) {
        goto err_timerq_cleanup;
    }

    /* From here on the engine may run the context timer and descriptor
     * handlers: hold them off until the context is whole (the progress
     * thread only tries the lock, the signal handler only counts, and what
     * they find blocked is replayed by the first progress pass). */
    qrv_async_block(&context->async);

    if ((status = qrv_context_fault_check("proto")) != QRV_OK ||
        (status = qrv_proto_init(context)) != QRV_OK) {
        goto err_async_cleanup;
    }

    if ((status = qrv_components_init(context)) != QRV_OK) {
        goto err_proto_cleanup;
    }

    if ((status = qrv_context_fault_check("mem")) != QRV_OK ||
        (status = qrv_mem_init(context)) != QRV_OK) {
        goto err_components_cleanup;
    }

    qrv_debug("context %p created, process command line: %s", (void *)context,
              qrv_get_process_cmdline());

    qrv_run_init_hook(context);

    if ((status = qrv_check_stack_limit()) != QRV_OK) {
        goto err_mem_cleanup;
    }

    /* The handle reaches the caller only now: a handle of a context that
     * failed late must not be cleaned up a second time. */
    qrv_context_list_add(context);
    qrv_async_unblock(&context->async);
    *context_p = context;
    return QRV_OK;

err_mem_cleanup:
    qrv_context_mem_cleanup(context);
err_components_cleanup:
    qrv_components_cleanup(context);
err_proto_cleanup:
    qrv_context_proto_cleanup(context);
err_async_cleanup:
    qrv_async_unblock(&context->async);
    qrv_context_async_cleanup(context);
err_timerq_cleanup:
    qrv_context_timerq_cleanup(context);
err_release_opts:
    qrv_context_opts_release(context);
err_free_stats:
    qrv_context_stats_free(context);
err_free:
    qrv_free(context);
    return status;
}

void qrv_cleanup(qrv_h context) noexcept
{
    if (context == nullptr) {
        return;
    }

    qrv_debug("destroying context %p", (void *)context);
    qrv_context_list_remove(context);
    if (qrv_async_is_creator(&context->async)) {
        /* The context is still served in the background until its async
         * part goes: hold that work off while the parts its timers and
         * handlers reach are torn down (the lock nests, the progress thread
         * only tries it, and the signal handler only counts). */
        qrv_async_block(&context->async);
        qrv_context_mem_cleanup(context);
        qrv_components_cleanup(context);
        qrv_context_proto_cleanup(context);
        qrv_async_unblock(&context->async);
    } else {
        /* A copy in a forked child: adapters, knem regions, the epoll set
         * and the descriptors' flags are shared with the creator, which
         * still uses them. Only this process's own memory is released; what
         * the skipped parts hold stays until the process ends. */
        qrv_debug("context %p was created by process %d: its resources stay with it",
                  (void *)context, (int)context->async.pid);
    }
    qrv_context_async_cleanup(context);
    qrv_context_timerq_cleanup(context);
    qrv_context_opts_release(context);
    qrv_context_stats_free(context);
    qrv_context_invoke_q_purge(context);
    qrv_free(context);
}

void qrv_timer(qrv_callback_t *self) noexcept
{
    qrv_context_t *context = qrv_container_of(self, qrv_context_t, timer_cb);

    /* The transports' timers poll their queues and hand packets to the
     * protocol, which allocates (connections, replies, address handles,
     * memory registrations): not from a signal handler that may have
     * interrupted the allocator. The next progress pass runs them. */
    if (qrv_async_in_signal_handler(&context->async)) {
        qrv_async_defer_timer(&context->async);
        return;
    }

    qrv_timerq_sweep(&context->timerq, qrv_get_time());
    qrv_log_flush();
}

/* The body of qrv_progress_internal, inline in qrv_wait's loop: a waiting
 * loop runs passes back to back, and a call per pass saved and restored
 * five registers around a pass that mostly finds nothing. */
static inline void qrv_progress_pass(qrv_h context)
{
    qrv_assertv_always(context->in_progress == 0, "%s called recursively",
                       "qrv_progress_internal");

    /* Only this function changes in_progress, so the body runs once. */
    context->in_progress = 1;
    while (context->in_progress > 0) {
        qrv_notifier_chain_call(&context->progress_chain);
        qrv_async_check_miss(&context->async);
        --context->in_progress;
    }
}

void qrv_progress_internal(qrv_h context) noexcept
{
    qrv_progress_pass(context);
}

static inline qrv_req_base_t *qrv_req_from_priv(qrv_req_priv_t *priv)
{
    return reinterpret_cast<qrv_req_base_t *>(reinterpret_cast<char *>(priv) -
                                              offsetof(qrv_req_base_t, reserved));
}

void qrv_proto_progress(qrv_h context) noexcept
{
    qrv_req_base_t *req;

    /* Handlers may store more messages; all run before the callbacks. The
     * queue link is the segment's first member. */
    while (!queue_is_empty(&context->am_q)) {
        qrv_proto_call_am(reinterpret_cast<qrv_proto_recv_seg_t *>(
            queue_pull_non_empty(&context->am_q)));
    }

    /* Callbacks may post requests; those completed meanwhile are served by
     * this same loop. */
    while (!queue_is_empty(&context->ready_q)) {
        req = qrv_req_from_priv(queue_pull_elem_non_empty(&context->ready_q, qrv_req_priv_t,
                                                          queue));
        qrv_assert_always(req->state == QRV_REQ_READY);
        req->state = QRV_REQ_COMPLETED;
        req->completed_cb(req->context);
    }
}

/* Whether stored active messages or completed requests wait for
 * qrv_proto_progress: most passes of a waiting loop find neither, and spare
 * themselves the call. */
static inline int qrv_proto_progress_has_work(qrv_h context)
{
    return !queue_is_empty(&context->am_q) || !queue_is_empty(&context->ready_q);
}

qrv_error_t qrv_progress(qrv_h context) noexcept
{
    qrv_async_block(&context->async);
    qrv_progress_internal(context);
    if (qrv_proto_progress_has_work(context)) {
        qrv_proto_progress(context);
    }
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

static inline unsigned qrv_req_state_read(qrv_req_base_t *req)
{
    /* Completion may be written by another thread or a signal handler. */
    return std::atomic_ref<qrv_req_state_t>(req->state).load(std::memory_order_acquire);
}

void qrv_wait(qrv_wait_t *wait) noexcept
{
    qrv_req_base_t *req    = wait->req;
    qrv_context_t *context = req->mq->context;

    qrv_trace_func("req=%p state=%u", (void *)req, (unsigned)wait->state);

    if (qrv_req_state_read(req) & wait->state) {
        if (qrv_async_is_missed(&context->async)) {
            qrv_async_block(&context->async);
            qrv_async_check_miss(&context->async);
            qrv_async_unblock(&context->async);
        }
        return;
    }

    qrv_async_block(&context->async);
    qrv_progress_internal(context);
    if (qrv_proto_progress_has_work(context)) {
        qrv_proto_progress(context);
    }
    while (!(qrv_req_state_read(req) & wait->state)) {
        if (wait->progress_cb != nullptr) {
            wait->progress_cb(wait->progress_arg);
        }
        qrv_progress_pass(context);
        if (qrv_proto_progress_has_work(context)) {
            qrv_proto_progress(context);
        }
    }
    qrv_async_unblock(&context->async);
}

qrv_error_t qrv_progress_register(qrv_h context, qrv_progress_cb_t progress_cb,
                                  void *arg) noexcept
{
    qrv_async_block(&context->async);
    qrv_notifier_chain_add(&context->progress_chain, progress_cb, arg);
    qrv_async_unblock(&context->async);
    return QRV_OK;
}

qrv_error_t qrv_progress_unregister(qrv_h context, qrv_progress_cb_t progress_cb) noexcept
{
    qrv_notifier_chain_elem_t *elem;
    qrv_error_t status = QRV_ERR_NO_ELEM;

    qrv_async_block(&context->async);
    for (elem = context->progress_chain.elems;
         (elem < context->progress_chain.elems + QRV_NOTIFIER_CHAIN_MAX) &&
         (elem->func != nullptr);
         ++elem) {
        if (elem->func == progress_cb) {
            qrv_notifier_chain_remove(&context->progress_chain, progress_cb, elem->arg);
            status = QRV_OK;
            break;
        }
    }
    qrv_async_unblock(&context->async);
    return status;
}

void __qrv_invoke(qrv_h context, qrv_invoke_func_t func, unsigned num_args, ...) noexcept
{
    char name[QRV_SYMBOL_NAME_MAX];
    qrv_invoke_closure_t *closure = nullptr;
    va_list ap;
    unsigned i;

    qrv_assertv_always(num_args <= QRV_INVOKE_MAX_ARGS, "num_args=%u", num_args);

    if (qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE)) {
        qrv_trace("invoke %s", qrv_func_name(reinterpret_cast<void *>(func), name));
    }

    if (qrv_context_fault_check("invoke closure") == QRV_OK) {
        closure = static_cast<qrv_invoke_closure_t *>(
            qrv_malloc(sizeof(*closure), "invoke closure"));
    }
    if (closure == nullptr) {
        /* The caller cannot react, and losing the call would leave its
         * work (a connection switch, a transport swap) half done. */
        qrv_fatal("failed to allocate a deferred call of %s()",
                  qrv_func_name(reinterpret_cast<void *>(func), name));
    }

    closure->func     = func;
    closure->num_args = num_args;
    va_start(ap, num_args);
    for (i = 0; i < num_args; ++i) {
        closure->args[i] = va_arg(ap, unsigned long);
    }
    va_end(ap);
    for (; i < QRV_INVOKE_MAX_ARGS; ++i) {
        closure->args[i] = 0;
    }

    /* One chain reference per queued call keeps the dispatcher in the chain
     * until the queue is drained. */
    queue_push(&context->invoke_q, &closure->queue);
    qrv_notifier_chain_add(&context->progress_chain, qrv_invoke_dispatcher, context);
}

void qrv_invoke_dispatcher(void *arg) noexcept
{
    qrv_context_t *context = static_cast<qrv_context_t *>(arg);
    qrv_invoke_closure_t *closure;
    char name[QRV_SYMBOL_NAME_MAX];

    /* Calls queued by a running call are run by this same loop, so the
     * calls run in the order they were queued. */
    while (!queue_is_empty(&context->invoke_q)) {
        closure = queue_pull_elem_non_empty(&context->invoke_q, qrv_invoke_closure_t, queue);
        if (qrv_log_is_enabled(QRV_LOG_LEVEL_TRACE)) {
            qrv_trace("dispatch %s", qrv_func_name(reinterpret_cast<void *>(closure->func), name));
        }
        closure->func(closure->args[0], closure->args[1], closure->args[2], closure->args[3],
                      closure->args[4], closure->args[5], closure->args[6], closure->args[7]);
        qrv_free(closure);
        qrv_notifier_chain_remove(&context->progress_chain, qrv_invoke_dispatcher, context);
    }
}
