/*
 * Keeps a fixed table of (function, argument) slots that are called in slot order, with a count of
 * how many times each pair was added. Adding a pair that is already present only raises its count;
 * removing it lowers the count and frees the slot at zero. The used slots stay packed at the
 * front, so the scans here and the inline caller all stop at the first empty slot. Function names
 * are looked up only for log and fatal messages.
 */
#include "qrv/util/datatype/callback.h"

#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/log.h"

namespace {

// Size of the stack buffer that each caller passes for a symbol name.
constexpr size_t kSymbolNameMax = 200;

const char *qrv_notifier_chain_func_name(qrv_notifier_chain_func_t func, char *buf)
{
    return qrv_debug_get_symbol_name(reinterpret_cast<void *>(func), buf, kSymbolNameMax);
}

} // namespace

void qrv_notifier_chain_init(qrv_notifier_chain_t *chain) noexcept
{
    for (auto &elem : chain->elems) {
        elem.func     = nullptr;
        elem.arg      = nullptr;
        elem.refcount = 0;
    }
}

int qrv_notifier_chain_add(qrv_notifier_chain_t *chain, qrv_notifier_chain_func_t func,
                           void *arg) noexcept
{
    char name[kSymbolNameMax];
    qrv_notifier_chain_elem_t *elem;

    // Thanks to the dense layout, the scan can stop at the first empty slot; any duplicate would
    // sit before it.
    for (elem = chain->elems; elem < chain->elems + QRV_NOTIFIER_CHAIN_MAX; ++elem) {
        if (elem->func == nullptr) {
            break;
        }
        if ((elem->func == func) && (elem->arg == arg)) {
            ++elem->refcount;
            return 0;
        }
    }

    // All QRV_NOTIFIER_CHAIN_MAX slots are in use and none matched.
    if (elem == chain->elems + QRV_NOTIFIER_CHAIN_MAX) {
        qrv_fatal("overflow in progress chain while adding %s",
                  qrv_notifier_chain_func_name(func, name));
    }

    // Checking the level first means the symbol lookup is paid for only when debug logging is on.
    if (qrv_log_is_enabled(QRV_LOG_LEVEL_DEBUG)) {
        qrv_debug("add %s to progress chain %p", qrv_notifier_chain_func_name(func, name),
                  (void *)chain);
    }
    elem->func     = func;
    elem->arg      = arg;
    elem->refcount = 1;
    // Returns 1 for a newly used slot and 0 when only the count was raised.
    return 1;
}

int qrv_notifier_chain_remove(qrv_notifier_chain_t *chain, qrv_notifier_chain_func_t func,
                              void *arg) noexcept
{
    char name[kSymbolNameMax];
    qrv_notifier_chain_elem_t *elem, *match = nullptr, *last = nullptr;

    // Also records the last used slot, which will fill the hole.
    for (elem = chain->elems;
         (elem < chain->elems + QRV_NOTIFIER_CHAIN_MAX) && (elem->func != nullptr); ++elem) {
        if ((elem->func == func) && (elem->arg == arg)) {
            match = elem;
        }
        last = elem;
    }

    if (match == nullptr) {
        qrv_debug("callback not found in progress chain");
        return 0;
    }

    // Returns 0 while other additions of the same pair remain.
    if (--match->refcount > 0) {
        return 0;
    }

    if (qrv_log_is_enabled(QRV_LOG_LEVEL_DEBUG)) {
        qrv_debug("remove %s from progress chain %p", qrv_notifier_chain_func_name(func, name),
                  (void *)chain);
    }

    /* Keep the used slots dense: the last one moves into the hole. */
    *match         = *last;
    // Example: slots A,B,C and A is removed; C moves to slot 0 and slot 2 is cleared, so the call
    // order becomes C,B.
    last->func     = nullptr;
    last->arg      = nullptr;
    last->refcount = 0;
    return 1;
}
