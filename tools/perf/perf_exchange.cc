/*
 * Holds the checks a server applies to a received test block, the IOV bound that option parsing
 * also uses, and the blocking TCP helpers both processes use. The send and receive helpers loop
 * until the whole length has moved or a non-EINTR error occurs, so each message is one call.
 * perf_listen and perf_connect return a ready descriptor, or -1 after printing the failing call.
 */
#include "tools/perf/perf_exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/perf/libperf.h"

const char *perf_test_params_check(const perf_test_params_t *params)
{
    if (params->test > TEST_NONE) {
        return "unknown test";
    }
    if (params->test_method > TEST_LATENCY) {
        return "unknown test method";
    }
    if (params->conn_choice >= QRV_PERF_CONN_LAST) {
        return "unknown connection choice";
    }
    if (params->data_type > QRV_REQ_DATA_IOV) {
        return "unknown data type";
    }
    // This is the same range -e enforces, and each side sizes its peer information from this
    // count.
    if ((params->connections < 1) || (params->connections > PERF_MAX_CONNS)) {
        return "connections out of range";
    }
    if (params->window < 1) {
        return "window out of range";
    }
    // The lower bound holds for every data type, but the upper bound applies only to IOV: a buffer
    // test with -c 5 and -s 1 passes.
    if ((params->iov_entries < 1) ||
        ((params->data_type == QRV_REQ_DATA_IOV) &&
         (params->iov_entries > perf_max_iov_entries(params->message_size)))) {
        return "IOV entries out of range";
    }
    return nullptr;
}

uint32_t perf_max_iov_entries(uint64_t message_size)
{
    // Sizes 0 and 1 still allow the default of 2 entries. For example, 100 bytes allows 100
    // entries, and 2^30 bytes allows PERF_MAX_IOV.
    if (message_size < 2) {
        return 2;
    }
    return (message_size < PERF_MAX_IOV) ? (uint32_t)message_size : PERF_MAX_IOV;
}

bool perf_peer_address_fits(const char *field, size_t oob_len)
{
    const size_t name_start = sizeof(uint64_t);

    /* The name and its NUL must leave room for the out-of-band address. */
    if (oob_len > PERF_ADDR_FIELD - name_start - 1) {
        return false;
    }
    // The NUL must lie within the first 248 - oob_len bytes after the 8-byte id, so that the name,
    // its NUL and the out-of-band part fit in the 248 bytes that follow the id. With oob_len 100,
    // a NUL among the first 148 bytes leaves at least 100 bytes behind it.
    return memchr(field + name_start, '\0', PERF_ADDR_FIELD - name_start - oob_len) != nullptr;
}

int perf_send_all(int fd, const void *buffer, size_t length)
{
    const char *p = static_cast<const char *>(buffer);
    ssize_t n;

    while (length > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error here, instead of a
        // SIGPIPE that would end the process.
        n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "send() failed: %m\n");
            return -1;
        }
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

int perf_recv_all(int fd, void *buffer, size_t length)
{
    char *p = static_cast<char *>(buffer);
    ssize_t n;

    while (length > 0) {
        n = recv(fd, p, length, 0);
        // The errno set here is what %m below prints, rather than whatever errno held before.
        if (n == 0) {
            errno = ECONNRESET; /* the peer left while data was due */
        }
        if (n <= 0) {
            if ((n < 0) && (errno == EINTR)) {
                continue;
            }
            fprintf(stderr, "recv() failed: %m\n");
            return -1;
        }
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

int perf_listen(int port, bool quiet_in_use)
{
    struct sockaddr_in addr;
    int fd, optval = 1;

    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "socket() failed: %m\n");
        return -1;
    }
    // SO_REUSEADDR lets the port be bound again while connections from an earlier run are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof(optval)) < 0) {
        fprintf(stderr, "setsockopt(SO_REUSEADDR) failed: %m\n");
        goto err_close;
    }

    memset(&addr, 0, sizeof(addr));
    addr.sin_family      = AF_INET;
    addr.sin_port        = htons((uint16_t)port);
    addr.sin_addr.s_addr = INADDR_ANY;
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        // Only EADDRINUSE is kept quiet, and only when asked; fork_server tests errno to decide
        // whether to try another port.
        if (!quiet_in_use || (errno != EADDRINUSE)) {
            fprintf(stderr, "bind() failed: %m\n");
        }
        goto err_close;
    }
    if (listen(fd, 10) < 0) {
        fprintf(stderr, "listen() failed: %m\n");
        goto err_close;
    }
    return fd;

err_close:
    // close may change errno, so errno is saved across the call for the caller's EADDRINUSE test.
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return -1;
}

int perf_connect(const char *host, int port)
{
    struct sockaddr_in addr;
    struct hostent *he;
    int fd;

    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "socket() failed: %m\n");
        return -1;
    }

    // Only the first address is used, and the check below rejects anything that is not a 4-byte
    // IPv4 address before it is copied.
    he = gethostbyname(host);
    if ((he == nullptr) || (he->h_addr_list[0] == nullptr)) {
        fprintf(stderr, "host %s not found: %s\n", host, hstrerror(h_errno));
        goto err_close;
    }
    if ((he->h_addrtype != AF_INET) || (he->h_length != sizeof(addr.sin_addr))) {
        fprintf(stderr, "host %s has no IPv4 address\n", host);
        goto err_close;
    }

    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port   = htons((uint16_t)port);
    memcpy(&addr.sin_addr, he->h_addr_list[0], sizeof(addr.sin_addr));
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        fprintf(stderr, "connect() failed: %m\n");
        goto err_close;
    }
    return fd;

err_close:
    close(fd);
    return -1;
}

int safe_fcntl(int fd, int cmd, long arg)
{
    int ret = fcntl(fd, cmd, arg);

    if (ret < 0) {
        fprintf(stderr, "fcntl(fd=%d cmd=%d) failed: %m\n", fd, cmd);
    }
    return ret;
}
