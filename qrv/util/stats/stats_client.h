/*
 * The client that sends a process's statistics tree, in the binary format,
 * as UDP datagrams to a collector (tools/stats, built into the library);
 * and the datagram both ends share.
 *
 * Datagram (sender's byte order, little-endian on the supported processors):
 *   +0  magic "QRVSTAT1" (8 characters, no terminator)
 *   +8  u64 time stamp of the dump (all its fragments carry the same, a
 *       later dump a larger one)
 *   +16 u32 size of the whole tree
 *   +20 u32 offset of this fragment in the tree
 *   +24 u32 bytes of tree data behind the header
 *   +28 the data
 */
#ifndef QRV_UTIL_STATS_STATS_CLIENT_H_
#define QRV_UTIL_STATS_STATS_CLIENT_H_

#include <stdint.h>

#include "qrv/util/stats/libstats.h"

#define QRV_STATS_DEFAULT_UDP_PORT 37873

#define QRV_STATS_MAGIC           "QRVSTAT1"
#define QRV_STATS_PACKET_HDR_SIZE 28
#define QRV_STATS_PACKET_MAX      1400
#define QRV_STATS_FRAG_SIZE       (QRV_STATS_PACKET_MAX - QRV_STATS_PACKET_HDR_SIZE)

typedef struct __attribute__((packed)) qrv_stats_packet_hdr {
    char magic[8];        /* "QRVSTAT1" */
    uint64_t timestamp;   /* of the dump: every fragment has the same */
    uint32_t total_size;  /* of the whole tree */
    uint32_t frag_offset; /* of this fragment in the tree */
    uint32_t frag_size;   /* tree bytes behind the header */
} qrv_stats_packet_hdr_t;

QRV_BEGIN_C_DECLS

typedef struct qrv_stats_client *qrv_stats_client_h;

qrv_error_t qrv_stats_client_init(const char *server_addr, int port,
                                  qrv_stats_client_h *p_client) QRV_NOEXCEPT;
void qrv_stats_client_cleanup(qrv_stats_client_h client) QRV_NOEXCEPT;
qrv_error_t qrv_stats_client_send(qrv_stats_client_h client, qrv_stats_node_t *root,
                                  uint64_t timestamp) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
