// The endpoints of a context, as the tuning service sees them: each one's
// name and options, read from the protocol layer's endpoint record.
#include "tools/tune/tune_service.h"

#include <string.h>

#include "qrv/proto/proto_ep.h"

void qrv_tune_for_each_ep(qrv_context_t *context, const char *ep_name, qrv_tune_ep_visit_t visit,
                          void *arg) noexcept
{
    qrv_proto_ep_t *ep;

    list_for_each(ep, &context->ep_list, list)
    {
        if ((ep_name == nullptr) || (strcmp(ep->name, ep_name) == 0)) {
            visit(context, ep->name, &ep->opts, arg);
        }
    }
}
