/*
 * The datagram of statistics over UDP, and the collector's entry point for
 * one received datagram.
 */
#ifndef QRV_TOOLS_STATS_CLIENT_SERVER_H_
#define QRV_TOOLS_STATS_CLIENT_SERVER_H_

#include <netinet/in.h>
#include <stdint.h>

#include "tools/stats/libstats.h"

#define QRV_STATS_PACKET_HDR_SIZE  28
#define QRV_STATS_PACKET_MAX       1400
#define QRV_STATS_FRAG_SIZE        (QRV_STATS_PACKET_MAX - QRV_STATS_PACKET_HDR_SIZE)
/* The largest tree a sender may announce: the collector allocates it. */
#define QRV_STATS_SERVER_MAX_TOTAL (16u << 20)

typedef struct __attribute__((packed)) qrv_stats_packet_hdr {
    char magic[8];        /* "QRVSTAT1" */
    uint64_t timestamp;   /* of the dump: every fragment has the same */
    uint32_t total_size;  /* of the whole tree */
    uint32_t frag_offset; /* of this fragment in the tree */
    uint32_t frag_size;   /* tree bytes behind the header */
} qrv_stats_packet_hdr_t;

QRV_BEGIN_C_DECLS

/* Applies one datagram from a sender; a bad one is reported (at most a few
 * reports per second) and refused with an error, and changes nothing. */
qrv_error_t qrv_stats_server_update_context(qrv_stats_server_h server,
                                            const struct sockaddr_in *sender, const void *data,
                                            size_t length) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
