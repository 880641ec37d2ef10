/* Statistics trees built by hand, without the process-wide tree. */
#ifndef TEST_TOOLS_STATS_STATS_TREE_H_
#define TEST_TOOLS_STATS_STATS_TREE_H_

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qrv/util/stats/libstats.h"

/* Owns the nodes it makes; the first one made is the root. */
class stats_tree {
public:
    ~stats_tree()
    {
        for (qrv_stats_node_t *node : m_nodes) {
            free(node);
        }
    }

    qrv_stats_node_t *add(qrv_stats_class_t *cls, qrv_stats_node_t *parent, const char *name,
                          std::vector<qrv_stats_counter_t> counters = {})
    {
        auto *node = static_cast<qrv_stats_node_t *>(
            calloc(1, sizeof(qrv_stats_node_t) + cls->num_counters * sizeof(uint64_t)));
        init(node, cls, "%s", name);
        for (size_t i = 0; i < counters.size(); ++i) {
            node->counters[i] = counters[i];
        }
        if (parent != nullptr) {
            node->parent = parent;
            list_insert_before(&parent->children[QRV_STATS_ACTIVE_CHILDREN], &node->list);
        }
        m_nodes.push_back(node);
        return node;
    }

    qrv_stats_node_t *root() const { return m_nodes.front(); }

private:
    static void init(qrv_stats_node_t *node, qrv_stats_class_t *cls, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        qrv_stats_node_initv(node, cls, fmt, ap);
        va_end(ap);
    }

    std::vector<qrv_stats_node_t *> m_nodes;
};

/* The text or binary form of a tree. */
static inline std::string stats_serialize(qrv_stats_node_t *root, int options,
                                          qrv_error_t *status = nullptr)
{
    char *buf       = nullptr;
    size_t size     = 0;
    FILE *stream    = open_memstream(&buf, &size);
    qrv_error_t ret = qrv_stats_serialize(stream, root, options);
    fclose(stream);
    std::string bytes(buf, size);
    free(buf);
    if (status != nullptr) {
        *status = ret;
    }
    return bytes;
}

/* Reads a tree from bytes; the caller frees it with qrv_stats_free. */
static inline qrv_error_t stats_deserialize(const std::string &bytes, qrv_stats_node_t **root)
{
    /* fmemopen refuses a buffer of 0 bytes */
    std::string copy = bytes.empty() ? std::string(1, '\0') : bytes;
    FILE *stream     = fmemopen(copy.data(), copy.size(), "r");
    if (bytes.empty()) {
        fgetc(stream);
    }
    qrv_error_t status = qrv_stats_deserialize(stream, root);
    fclose(stream);
    return status;
}

#endif
