/*
 * PLACEHOLDER until the public headers declare the endpoint handle: the
 * same type the protocol layer's endpoint calls take (a repeated identical
 * typedef is allowed, so this line may go once they land).
 */
#ifndef QRV_TOOLS_PERF_PERF_PLACEHOLDER_H_
#define QRV_TOOLS_PERF_PERF_PLACEHOLDER_H_

typedef struct qrv_proto_ep *qrv_ep_h;

#endif
