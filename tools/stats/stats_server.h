/*
 * The collector of statistics over UDP: an exported service that a
 * monitoring program starts in its own process to receive the trees that
 * the clients of any number of processes send.
 */
#ifndef QRV_TOOLS_STATS_STATS_SERVER_H_
#define QRV_TOOLS_STATS_STATS_SERVER_H_

#include <netinet/in.h>
#include <stdint.h>

#include "qrv/util/datatype/list.h"
#include "qrv/util/stats/stats_client.h"

/* The largest tree a sender may announce: the collector allocates it. */
#define QRV_STATS_SERVER_MAX_TOTAL (16u << 20)

QRV_BEGIN_C_DECLS

/* Collector: receives the trees of any number of senders. */
typedef struct qrv_stats_server *qrv_stats_server_h;

QRV_API qrv_error_t qrv_stats_server_start(int port, qrv_stats_server_h *p_server) QRV_NOEXCEPT;
QRV_API void qrv_stats_server_destroy(qrv_stats_server_h server) QRV_NOEXCEPT;
QRV_API int qrv_stats_server_get_port(qrv_stats_server_h server) QRV_NOEXCEPT;
/* The latest complete tree of every sender, linked through their roots'
 * `list`; valid until the next call, a purge or destroy. */
QRV_API list_link_t *qrv_stats_server_get_stats(qrv_stats_server_h server) QRV_NOEXCEPT;
QRV_API void qrv_stats_server_purge_stats(qrv_stats_server_h server) QRV_NOEXCEPT;

/* Applies one datagram from a sender; a bad one is reported (at most a few
 * reports per second) and refused with an error, and changes nothing. */
qrv_error_t qrv_stats_server_update_context(qrv_stats_server_h server,
                                            const struct sockaddr_in *sender, const void *data,
                                            size_t length) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
