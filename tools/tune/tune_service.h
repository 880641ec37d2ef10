/*
 * The tuning service: a thread that answers the commands of one client at a
 * time on the tuning pipes, reading and setting options of the process's
 * global options, contexts and endpoints with the library's option parser.
 */
#ifndef QRV_TOOLS_TUNE_TUNE_SERVICE_H_
#define QRV_TOOLS_TUNE_TUNE_SERVICE_H_

#include <pthread.h>
#include <sys/types.h>

#include "qrv/core/qrv.h"
#include "qrv/util/sys/config_parser.h"
#include "tools/tune/libtune.h"

QRV_BEGIN_C_DECLS

/* A pipe the service created, which it alone may remove. */
typedef struct qrv_tune_pipe_id {
    int created;
    dev_t dev;
    ino_t ino;
} qrv_tune_pipe_id_t;

typedef struct qrv_tune_ctx {
    char *path;     /* expanded command pipe path; null: not serving */
    char *out_path; /* the answer pipe's */
    pid_t pid;      /* the process that serves the pipes */
    pthread_t thread;
    int cmd_fd; /* command pipe, read side */
    /* Answer pipe, held for reading and writing: its open never waits, a
     * client never sees it end while the service lives, stale answers of a
     * vanished client can be drained, and its lock marks the pipes served. */
    int out_fd;
    int stop_fd; /* eventfd: readable once the service must end */
    qrv_tune_pipe_id_t cmd_id;
    qrv_tune_pipe_id_t out_id;
} qrv_tune_ctx_t;

/*
 * Expands path_template (the file-name directives %p, %h, %u, ...), creates
 * the pipes that are missing, opens them and starts the thread. A failure is
 * logged and leaves nothing behind.
 */
qrv_error_t qrv_tune_service_start(qrv_tune_ctx_t *tune, const char *path_template) QRV_NOEXCEPT;

/* Ends the thread without waiting for any client and removes the pipes the
 * service created. In a forked child, which has no thread, it only forgets
 * the parent's service. */
void qrv_tune_service_stop(qrv_tune_ctx_t *tune) QRV_NOEXCEPT;

typedef enum {
    QRV_TUNE_SCOPE_GLOBAL,
    QRV_TUNE_SCOPE_CONTEXT,
    QRV_TUNE_SCOPE_EP
} qrv_tune_scope_t;

/* What a parameter name selects: one option row, and the records it lives in. */
typedef struct qrv_tune_param {
    char *ctx_name; /* null: every context */
    char *ep_name;  /* null: every endpoint */
    qrv_tune_scope_t scope;
    const qrv_config_field_t *table; /* the table that holds the row */
    size_t offset;                   /* of that table's record in the scope's record */
    const char *name;                /* the row's name */
} qrv_tune_param_t;

/* One record that a parameter selects. */
typedef struct qrv_tune_entry {
    const char *ctx_name; /* "" for a global option */
    const char *ep_name;  /* "" unless an endpoint option */
    void *opts;           /* the record that param->table describes */
} qrv_tune_entry_t;

typedef void (*qrv_tune_visit_t)(const qrv_tune_param_t *param, const qrv_tune_entry_t *entry,
                                 void *arg);

/*
 * Parses "[context:[endpoint:]]PARAM" (a leading "QRV_" of PARAM is dropped)
 * and finds the row that PARAM names in full in the global, context or
 * endpoint table, a sub-table's prefix leading into it. QRV_ERR_INVALID_PARAM
 * when PARAM names no row.
 */
qrv_error_t qrv_tune_find_param(const char *text, qrv_tune_param_t *param) QRV_NOEXCEPT;
void qrv_tune_param_release(qrv_tune_param_t *param) QRV_NOEXCEPT;

/*
 * Calls visit for every record that param selects, holding what keeps the
 * record alive and still: qrv_context_list_lock, and the async block of the
 * record's context (taken after the list lock).
 */
void qrv_tune_for_each_entry(const qrv_tune_param_t *param, qrv_tune_visit_t visit,
                             void *arg) QRV_NOEXCEPT;

/* Appends a line per listed context and, behind a blank, per endpoint. */
void qrv_tune_enum_contexts(qrv_tune_text_t *text) QRV_NOEXCEPT;

/*
 * Endpoints of a context whose name is ep_name (every one when null); the
 * caller holds the context's async block.
 */
typedef void (*qrv_tune_ep_visit_t)(qrv_context_t *context, const char *ep_name, void *ep_opts,
                                    void *arg);
void qrv_tune_for_each_ep(qrv_context_t *context, const char *ep_name, qrv_tune_ep_visit_t visit,
                          void *arg) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
