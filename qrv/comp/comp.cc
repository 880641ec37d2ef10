/*
 * Lays out the private areas of all registered components behind the context record, and runs
 * their init and cleanup hooks. Registration constructors append descriptors, and each descriptor
 * receives an aligned offset past the areas registered before it. qrv_components_init runs the
 * inits in registration order, and qrv_components_cleanup runs every cleanup in that same order.
 */
#include "qrv/comp/comp.h"

#include <stdio.h>

#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"

list_link_t qrv_component_def_list = QRV_LIST_HEAD_INITIALIZER(qrv_component_def_list);

void *qrv_component_area(qrv_h context, size_t offset) noexcept
{
    return (char *)context + sizeof(qrv_context_t) + offset;
}

size_t qrv_components_total_size(void) noexcept
{
    qrv_component_def_t *last;

    if (list_is_empty(&qrv_component_def_list)) {
        return 0;
    }
    last = list_tail_elem(&qrv_component_def_list, qrv_component_def_t, list);
    // The last descriptor has the largest offset, so its end bounds all areas: offset 16 with size
    // 40 gives 56.
    return last->offset + last->size;
}

void __qrv_component_add(qrv_component_def_t *def) noexcept
{
    /* Each area starts aligned for the pointers and integers it holds, even
     * behind an area whose size is not a multiple of that. */
    def->offset = qrv_align_up(qrv_components_total_size(), QRV_COMPONENT_AREA_ALIGN);
    // Inserting before the head appends, which keeps the newest area last for
    // qrv_components_total_size; after areas ending at 13 bytes, the new one starts at 16.
    list_insert_before(&qrv_component_def_list, &def->list);
}

#if QRV_ENABLE_FAULT_INJECTION
static const char *qrv_component_step_name(const qrv_component_def_t *def, char *buf,
                                           size_t max)
{
    snprintf(buf, max, "comp:%s", def->name);
    return buf;
}
#endif

static qrv_error_t qrv_component_init_one(qrv_h context, qrv_component_def_t *def)
{
#if QRV_ENABLE_FAULT_INJECTION
    char step[64];
    // An injected fault for "comp:<name>" fails the component before its init runs, and the caller
    // treats it like any other init failure.
    qrv_error_t status = qrv_context_fault_check(qrv_component_step_name(def, step, sizeof(step)));

    if (status != QRV_OK) {
        return status;
    }
#endif
    return def->init(context);
}

static void qrv_component_cleanup_one(qrv_h context, qrv_component_def_t *def)
{
#if QRV_ENABLE_FAULT_INJECTION
    char step[64];
    qrv_context_fault_undo(qrv_component_step_name(def, step, sizeof(step)));
#endif
    def->cleanup(context);
}

/* Cleans up the components before 'end' (or all of them when end is the
 * list head), in registration order. */
static void qrv_components_cleanup_until(qrv_h context, list_link_t *end)
{
    list_link_t *link;
    qrv_component_def_t *def;

    // Walks from the first descriptor; passing the failing one's link as end skips that one and
    // everything after it.
    for (link = qrv_component_def_list.next; link != end; link = link->next) {
        def = list_entry(link, qrv_component_def_t, list);
        qrv_debug("cleaning up component '%s'", def->name);
        qrv_component_cleanup_one(context, def);
    }
}

qrv_error_t qrv_components_init(qrv_h context) noexcept
{
    qrv_component_def_t *def;
    qrv_error_t status;

    list_for_each(def, &qrv_component_def_list, list) {
        status = qrv_component_init_one(context, def);
        if (status != QRV_OK) {
            qrv_debug("component '%s' failed to initialize: %s", def->name,
                      qrv_error_string(status));
            qrv_components_cleanup_until(context, &def->list);
            return status;
        }
    }
    return QRV_OK;
}

void qrv_components_cleanup(qrv_h context) noexcept
{
    qrv_components_cleanup_until(context, &qrv_component_def_list);
}
