// PLACEHOLDER until the send-function table lands: every entry is empty, so
// a rendezvous answered without a key has no message path yet.
#include <array>

#include "qrv/tl/tl/tl.h"

extern const std::array<qrv_tl_send_t, 348> qrv_proto_send_funcs;
const std::array<qrv_tl_send_t, 348> qrv_proto_send_funcs{};
