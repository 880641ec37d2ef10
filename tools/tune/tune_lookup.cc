// Parameter names of the tuning service: which option row a name means, and
// the records of the process that hold it.
#include "tools/tune/tune_service.h"

#include <stdlib.h>
#include <string.h>

#include "qrv/core/config.h"

/* A sub-table row has no text of its own. */
static int qrv_tune_row_is_table(const qrv_config_field_t *row) noexcept
{
    return row->parser.write == nullptr;
}

/*
 * Finds the row whose whole name is name in table, a sub-table row's name
 * leading into its sub-table as a prefix (an unnamed sub-table is entered
 * with the name as it is). A sub-table that holds no such row sends the
 * search on to the rows after it. Sets *table_p to the table holding the row
 * and *offset_p to that table's record offset.
 */
static const qrv_config_field_t *qrv_tune_search_table(const qrv_config_field_t *table,
                                                       const char *name,
                                                       const qrv_config_field_t **table_p,
                                                       size_t *offset_p) noexcept
{
    const qrv_config_field_t *found;
    size_t prefix_len;

    for (const qrv_config_field_t *row = table; row->name != nullptr; ++row) {
        if (!qrv_tune_row_is_table(row)) {
            if (strcmp(row->name, name) == 0) {
                *table_p  = table;
                *offset_p = 0;
                return row;
            }
            continue;
        }

        prefix_len = strlen(row->name);
        if (strncmp(name, row->name, prefix_len) != 0) {
            continue;
        }
        found = qrv_tune_search_table(static_cast<const qrv_config_field_t *>(row->parser.arg),
                                      name + prefix_len, table_p, offset_p);
        if (found != nullptr) {
            *offset_p += row->offset;
            return found;
        }
    }
    return nullptr;
}

static char *qrv_tune_strndup(const char *text, size_t length) noexcept
{
    char *copy = static_cast<char *>(malloc(length + 1));

    if (copy != nullptr) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/*
 * PARAM, CONTEXT:PARAM or CONTEXT:ENDPOINT:PARAM. A context name has no
 * colon and an option name none, but an endpoint name may have several (its
 * default is "host:pid"): the endpoint is what lies between the first colon
 * and the last.
 */
qrv_error_t qrv_tune_find_param(const char *text, qrv_tune_param_t *param) noexcept
{
    static const struct {
        const qrv_config_field_t *table;
        qrv_tune_scope_t scope;
    } scopes[] = {
        {qrv_global_opts_table, QRV_TUNE_SCOPE_GLOBAL},
        {qrv_context_opts_table, QRV_TUNE_SCOPE_CONTEXT},
        {qrv_ep_opts_table, QRV_TUNE_SCOPE_EP},
    };
    const char *first = strchr(text, ':');
    const char *last  = strrchr(text, ':');
    const char *name  = (last != nullptr) ? last + 1 : text;
    const qrv_config_field_t *row;

    memset(param, 0, sizeof(*param));
    if (strncmp(name, "QRV_", 4) == 0) {
        name += 4;
    }

    for (const auto &scope : scopes) {
        row = qrv_tune_search_table(scope.table, name, &param->table, &param->offset);
        if (row == nullptr) {
            continue;
        }
        param->scope = scope.scope;
        param->name  = row->name;
        if (first != nullptr) {
            param->ctx_name = qrv_tune_strndup(text, first - text);
        }
        if (first != last) {
            param->ep_name = qrv_tune_strndup(first + 1, last - first - 1);
        }
        if (((first != nullptr) && (param->ctx_name == nullptr)) ||
            ((first != last) && (param->ep_name == nullptr))) {
            qrv_tune_param_release(param);
            return QRV_ERR_NO_MEMORY;
        }
        return QRV_OK;
    }
    return QRV_ERR_INVALID_PARAM;
}

void qrv_tune_param_release(qrv_tune_param_t *param) noexcept
{
    free(param->ctx_name);
    free(param->ep_name);
    param->ctx_name = nullptr;
    param->ep_name  = nullptr;
}

typedef struct {
    const qrv_tune_param_t *param;
    qrv_tune_visit_t visit;
    void *arg;
} qrv_tune_walk_t;

static void qrv_tune_visit_ep(qrv_context_t *context, const char *ep_name, void *ep_opts,
                              void *arg) noexcept
{
    const qrv_tune_walk_t *walk  = static_cast<const qrv_tune_walk_t *>(arg);
    const qrv_tune_entry_t entry = {
        .ctx_name = context->name,
        .ep_name  = ep_name,
        .opts     = static_cast<char *>(ep_opts) + walk->param->offset,
    };

    walk->visit(walk->param, &entry, walk->arg);
}

static void qrv_tune_visit_context(qrv_context_t *context, const qrv_tune_walk_t *walk) noexcept
{
    const qrv_tune_param_t *param = walk->param;
    qrv_tune_entry_t entry;

    if (param->scope == QRV_TUNE_SCOPE_CONTEXT) {
        entry.ctx_name = context->name;
        entry.ep_name  = "";
        entry.opts     = reinterpret_cast<char *>(&context->opts) + param->offset;
        walk->visit(param, &entry, walk->arg);
    } else {
        qrv_tune_for_each_ep(context, param->ep_name, qrv_tune_visit_ep,
                             const_cast<qrv_tune_walk_t *>(walk));
    }
}

void qrv_tune_for_each_entry(const qrv_tune_param_t *param, qrv_tune_visit_t visit,
                             void *arg) noexcept
{
    const qrv_tune_walk_t walk = {param, visit, arg};
    qrv_context_t *context;
    qrv_tune_entry_t entry;

    if (param->scope == QRV_TUNE_SCOPE_GLOBAL) {
        /* the global options exist for the whole life of the process */
        entry.ctx_name = "";
        entry.ep_name  = "";
        entry.opts     = reinterpret_cast<char *>(&qrv_global_opts) + param->offset;
        visit(param, &entry, arg);
        return;
    }

    /* A context leaves the list under the lock before it is torn down, and
     * its endpoints and options change only under its async block. */
    pthread_mutex_lock(&qrv_context_list_lock);
    list_for_each(context, &qrv_context_list, ctx_list)
    {
        if ((param->ctx_name != nullptr) && (strcmp(context->name, param->ctx_name) != 0)) {
            continue;
        }
        qrv_async_block(&context->async);
        qrv_tune_visit_context(context, &walk);
        qrv_async_unblock(&context->async);
    }
    pthread_mutex_unlock(&qrv_context_list_lock);
}

static void qrv_tune_enum_ep(qrv_context_t *context, const char *ep_name, void *ep_opts,
                             void *arg) noexcept
{
    qrv_tune_text_append(static_cast<qrv_tune_text_t *>(arg), " %s\n", ep_name);
}

void qrv_tune_enum_contexts(qrv_tune_text_t *text) noexcept
{
    qrv_context_t *context;

    pthread_mutex_lock(&qrv_context_list_lock);
    list_for_each(context, &qrv_context_list, ctx_list)
    {
        qrv_tune_text_append(text, "%s\n", context->name);
        qrv_async_block(&context->async);
        qrv_tune_for_each_ep(context, nullptr, qrv_tune_enum_ep, text);
        qrv_async_unblock(&context->async);
    }
    pthread_mutex_unlock(&qrv_context_list_lock);
}
