// The endpoints of a context, as the tuning service sees them: each one's
// name and options, read from the protocol layer's endpoint record.
#include "tools/tune/tune_service.h"

#include <string.h>

#include "qrv/proto/proto_ep.h"
#include "qrv/util/debug/log.h"

/*
 * The walk is compiled for a record that has the context's list link; until
 * the protocol layer lists its endpoints in their context, the list stays
 * empty and there is nothing to walk.
 */
template <typename Ep>
static void qrv_tune_walk_eps(qrv_context_t *context, const char *ep_name,
                              qrv_tune_ep_visit_t visit, void *arg) noexcept
{
    if constexpr (qrv_tune_listed_ep<Ep>) {
        Ep *ep;

        list_for_each(ep, &context->ep_list, list) {
            if ((ep_name == nullptr) || (strcmp(ep->name, ep_name) == 0)) {
                visit(context, ep->name, &ep->opts, arg);
            }
        }
    } else {
        qrv_assert(list_is_empty(&context->ep_list));
    }
}

void qrv_tune_for_each_ep(qrv_context_t *context, const char *ep_name, qrv_tune_ep_visit_t visit,
                          void *arg) noexcept
{
    qrv_tune_walk_eps<qrv_proto_ep_t>(context, ep_name, visit, arg);
}
