/*
 * The statistics client: cuts a tree's binary form into datagrams of at
 * most QRV_STATS_PACKET_MAX bytes and sends them to the collector.
 */
#include "qrv/util/stats/stats_client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

// The header is declared packed so that it has no padding. These checks stop the build if its size
// or any field offset moves away from the 28-byte layout that the collector reads.
static_assert(sizeof(qrv_stats_packet_hdr_t) == QRV_STATS_PACKET_HDR_SIZE);
static_assert(offsetof(qrv_stats_packet_hdr_t, timestamp) == 8);
static_assert(offsetof(qrv_stats_packet_hdr_t, total_size) == 16);
static_assert(offsetof(qrv_stats_packet_hdr_t, frag_offset) == 20);
static_assert(offsetof(qrv_stats_packet_hdr_t, frag_size) == 24);

// Backs the opaque handle. It holds only a UDP socket that qrv_stats_client_init has connected to
// the collector, so every later write goes to that peer.
struct qrv_stats_client {
    int sockfd;
};

namespace {

// Sends one serialized tree as consecutive fragments, each with a full header in front. Example: a
// tree of 3000 bytes with QRV_STATS_FRAG_SIZE = 1400 - 28 = 1372 goes out as fragments at offsets
// 0, 1372 and 2744, of sizes 1372, 1372 and 256. No datagram is larger than 1400 bytes. A size of
// 0 sends nothing and returns QRV_OK.
qrv_error_t qrv_stats_sock_send_frags(int sockfd, const void *buffer, size_t size,
                                      uint64_t timestamp)
{
    qrv_stats_packet_hdr_t hdr;
    struct iovec iov[2];
    size_t offset;

    // total_size and frag_offset are 32-bit fields, so a larger tree could not be described and is
    // refused before anything is sent.
    if (size > UINT32_MAX) {
        qrv_error("statistics tree of %zu bytes does not fit a datagram header", size);
        return QRV_ERR_OUT_OF_RANGE;
    }

    memcpy(hdr.magic, QRV_STATS_MAGIC, sizeof(hdr.magic));
    hdr.timestamp  = timestamp;
    hdr.total_size = (uint32_t)size;
    // The same header is reused for every fragment. Only frag_offset and frag_size change, so
    // magic, timestamp and total_size stay identical across one dump.
    for (offset = 0; offset < size; offset += QRV_STATS_FRAG_SIZE) {
        hdr.frag_offset = (uint32_t)offset;
        hdr.frag_size   = (uint32_t)qrv_min(size - offset, (size_t)QRV_STATS_FRAG_SIZE);
        iov[0].iov_base = &hdr;
        iov[0].iov_len  = sizeof(hdr);
        iov[1].iov_base = (char *)buffer + offset;
        iov[1].iov_len  = hdr.frag_size;
        // writev joins the header and this slice of the buffer into one datagram without copying
        // them together first. The socket is connected, so no destination address is needed.
        if (writev(sockfd, iov, 2) < 0) {
            // With no collector listening, the rest of this dump's fragments are dropped and the
            // send still reports success. A stats dump therefore never fails only because the
            // collector is absent.
            if (errno == ECONNREFUSED) {
                /* nobody listens (learnt from an earlier datagram) */
                qrv_trace("stats server is down");
                return QRV_OK;
            }
            qrv_error("writev() failed: %m");
            return QRV_ERR_IO_ERROR;
        }
    }
    return QRV_OK;
}

} // namespace

// Resolves server_addr to an IPv4 UDP address, takes the first result and replaces its port with
// port. It then opens a socket and connects it. connect on a datagram socket sends nothing; it
// fixes the peer. *p_client is written only on success.
qrv_error_t qrv_stats_client_init(const char *server_addr, int port,
                                  qrv_stats_client_h *p_client) noexcept
{
    struct addrinfo hints = {}, *result;
    struct sockaddr_in addr;
    qrv_stats_client_h client;
    qrv_error_t status;

    hints.ai_family   = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if ((getaddrinfo(server_addr, nullptr, &hints, &result) != 0) || (result == nullptr)) {
        qrv_error("failed to resolve address of '%s'", server_addr);
        return QRV_ERR_INVALID_ADDR;
    }
    // The AF_INET hint means ai_addr is a sockaddr_in, so copying exactly that size is enough.
    memcpy(&addr, result->ai_addr, sizeof(addr));
    freeaddrinfo(result);
    // port is taken in host order and cut to 16 bits before conversion to network order.
    addr.sin_port = htons((uint16_t)port);

    client = static_cast<qrv_stats_client_h>(qrv_malloc(sizeof(*client), "stats client"));
    if (client == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    client->sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client->sockfd < 0) {
        qrv_error("socket() failed: %m");
        status = QRV_ERR_IO_ERROR;
        goto err_free;
    }
    if (connect(client->sockfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        qrv_error("connect(%d) failed: %m", client->sockfd);
        status = QRV_ERR_IO_ERROR;
        goto err_close;
    }

    *p_client = client;
    return QRV_OK;

// The labels undo the steps in reverse order. A socket failure jumps past close, because there is
// no descriptor yet.
err_close:
    close(client->sockfd);
err_free:
    qrv_free(client);
    return status;
}

// Closes the socket and frees the handle; the handle must not be used afterwards.
void qrv_stats_client_cleanup(qrv_stats_client_h client) noexcept
{
    close(client->sockfd);
    qrv_free(client);
}

// Serializes root in the binary format into a heap buffer that grows as needed, then sends that
// buffer as fragments. The buffer is freed on every path once the stream has been opened, whether
// serialization or sending failed.
qrv_error_t qrv_stats_client_send(qrv_stats_client_h client, qrv_stats_node_t *root,
                                  uint64_t timestamp) noexcept
{
    qrv_error_t status;
    char *buffer = nullptr;
    size_t size  = 0;
    FILE *stream;

    stream = open_memstream(&buffer, &size);
    if (stream == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    status = qrv_stats_serialize(stream, root, QRV_STATS_SERIALIZE_BINARY);
    // The stream must be closed before buffer and size are read. open_memstream updates them only
    // on flush or close.
    fclose(stream);
    if (status == QRV_OK) {
        status = qrv_stats_sock_send_frags(client->sockfd, buffer, size, timestamp);
    }
    // The buffer came from open_memstream's own allocation, so it is released with free and not
    // qrv_free.
    free(buffer);
    return status;
}
