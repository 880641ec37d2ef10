/*
 * Statistics nodes: names, initialisation, and the release of trees that the
 * binary reader built.
 */
#include "qrv/util/stats/libstats.h"

#include <string.h>

#include "qrv/util/debug/log.h"

// Accepts names of at most 31 characters from [A-Za-z0-9_] and logs the first fault. An empty name
// passes, because the loop then checks nothing.
qrv_error_t qrv_stats_name_check(const char *name) noexcept
{
    size_t length = strlen(name);

    if (length > QRV_STATS_NAME_MAX) {
        qrv_error("stats name '%s' is too long (%zu)", name, length);
        return QRV_ERR_INVALID_PARAM;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!(((name[i] >= 'a') && (name[i] <= 'z')) || ((name[i] >= 'A') && (name[i] <= 'Z')) ||
              ((name[i] >= '0') && (name[i] <= '9')) || (name[i] == '_'))) {
            qrv_error("stats name '%s' contains invalid character at offset %zu", name, i);
            return QRV_ERR_INVALID_PARAM;
        }
    }
    return QRV_OK;
}

qrv_error_t qrv_stats_node_initv(qrv_stats_node_t *node, qrv_stats_class_t *cls, const char *name,
                                 va_list ap) noexcept
{
    qrv_error_t status;

    // Every name is checked before the node is touched, so a failure leaves the node as it was.
    if ((status = qrv_stats_name_check(cls->name)) != QRV_OK) {
        return status;
    }
    for (unsigned i = 0; i < cls->num_counters; ++i) {
        if ((status = qrv_stats_name_check(cls->counter_names[i])) != QRV_OK) {
            return status;
        }
    }

    node->cls    = cls;
    node->parent = nullptr;
    // A size of NAME_MAX + 1 lets vsnprintf write at most 30 characters plus the terminator and
    // cut longer names.
    vsnprintf(node->name, QRV_STATS_NODE_NAME_MAX + 1, name, ap);
    list_head_init(&node->list);
    list_head_init(&node->children[QRV_STATS_INACTIVE_CHILDREN]);
    list_head_init(&node->children[QRV_STATS_ACTIVE_CHILDREN]);
    // Only num_counters counters are cleared, so the node must have been allocated with at least
    // that many trailing slots.
    memset(node->counters, 0, sizeof(node->counters[0]) * cls->num_counters);
    return QRV_OK;
}
