/*
 * What the two qrvbench processes say to each other over TCP before the
 * test: the server's greeting, the client's test block, then each side's
 * peer information (its registered buffer, the buffer's key and the address
 * of every endpoint slot). Host byte order throughout: both processes run on
 * machines of one kind.
 */
#ifndef QRV_TOOLS_PERF_PERF_EXCHANGE_H_
#define QRV_TOOLS_PERF_PERF_EXCHANGE_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_req.h>

#define PERF_DEFAULT_PORT 13337
#define PERF_GREETING     0x0008E110u /* server to client, u32 */
#define PERF_ADDR_FIELD   256         /* room of one slot's address */
#define PERF_MAX_CONNS    1024        /* address slots per endpoint */
#define PERF_MAX_IOV      (1u << 20)  /* IOV entries: a list of 24 MiB per side */

typedef enum {
    TEST_SEND = 0,
    TEST_PUT  = 1,
    TEST_GET  = 2,
    TEST_AM   = 3,
    TEST_NONE = 4 /* none chosen */
} perf_test_t;

typedef enum {
    TEST_BANDWIDTH = 0,
    TEST_LATENCY   = 1
} perf_test_method_t;

/* Test block flags, one per command-line switch. */
enum {
    TEST_FLAG_RECV_ANY    = 0x001, /* -a */
    TEST_FLAG_NO_REQ_WAIT = 0x002, /* -i */
    TEST_FLAG_ALL_SIZES   = 0x004, /* -A: carried, not acted on */
    TEST_FLAG_REGISTER    = 0x008, /* -r */
    TEST_FLAG_SYNC        = 0x010, /* -S */
    TEST_FLAG_LAZY        = 0x020, /* -L */
    TEST_FLAG_BIDIR       = 0x040, /* -b */
    TEST_FLAG_SUMMARY     = 0x080, /* -j */
    TEST_FLAG_TUNE_ENV    = 0x100, /* cleared by -o */
    TEST_FLAG_NUMERIC_FMT = 0x200  /* cleared by -N */
};

/* The test block, client to server. */
typedef struct perf_test_params {
    uint32_t test;        /* perf_test_t */
    uint32_t test_method; /* perf_test_method_t */
    uint32_t conn_choice; /* qrv_perf_conn_choice_t */
    uint32_t reserved0;
    uint64_t message_size;
    uint64_t iterations;
    uint32_t window;    /* requests in flight */
    uint32_t flags;     /* TEST_FLAG_* */
    uint32_t data_type; /* qrv_req_data_type_t */
    uint32_t iov_entries;
    uint32_t connections; /* address slots per endpoint */
    uint32_t reserved1;
} perf_test_params_t;

static_assert(sizeof(perf_test_params_t) == 56, "test block");
static_assert(offsetof(perf_test_params_t, message_size) == 16, "test block");
static_assert(offsetof(perf_test_params_t, iterations) == 24, "test block");
static_assert(offsetof(perf_test_params_t, window) == 32, "test block");
static_assert(offsetof(perf_test_params_t, flags) == 36, "test block");
static_assert(offsetof(perf_test_params_t, data_type) == 40, "test block");
static_assert(offsetof(perf_test_params_t, connections) == 48, "test block");

/* Peer information: the registered buffer, its key, then one address field
 * per slot holding the address as the endpoint wrote it (the bytes after it
 * undefined). */
typedef struct perf_peer_info {
    uint64_t buffer_addr;
    qrv_mem_key_t mkey;
    char addresses[];
} perf_peer_info_t;

static_assert(offsetof(perf_peer_info_t, mkey) == 8, "peer information");
static_assert(offsetof(perf_peer_info_t, addresses) == 56, "peer information");

static inline size_t perf_peer_info_size(unsigned connections)
{
    return sizeof(perf_peer_info_t) + ((size_t)connections * PERF_ADDR_FIELD);
}

static inline char *perf_peer_info_address(perf_peer_info_t *info, unsigned slot)
{
    return info->addresses + ((size_t)slot * PERF_ADDR_FIELD);
}

/*
 * Why a test block cannot be used, or null when it can. A block that names
 * no known combination of test and method is valid: the server runs nothing.
 */
const char *perf_test_params_check(const perf_test_params_t *params);

/*
 * The most IOV entries a message of size bytes is split into: one a byte
 * (entries beyond would be empty, and each side allocates the list), at
 * least 2 (the default, for any size) and at most PERF_MAX_IOV.
 */
uint32_t perf_max_iov_entries(uint64_t message_size);

/*
 * Whether a peer's address field holds an address this side can read: the
 * 8-byte slot id, a name that ends within its room, and behind it an
 * out-of-band address of oob_len bytes, all inside the field.
 */
bool perf_peer_address_fits(const char *field, size_t oob_len);

/* The whole buffer or -1, with "send() failed" / "recv() failed" printed.
 * An end of stream while data is expected is a failed receive. */
int perf_send_all(int fd, const void *buffer, size_t length);
int perf_recv_all(int fd, void *buffer, size_t length);

/* A TCP socket listening on every address at port: its descriptor, or -1
 * with the failing call printed. A port in use is not printed when
 * quiet_in_use is set (errno tells): the caller tries another. */
int perf_listen(int port, bool quiet_in_use);

/* A TCP connection to host:port (IPv4), or -1 with the reason printed. */
int perf_connect(const char *host, int port);

/* fcntl that prints its failure. */
int safe_fcntl(int fd, int cmd, long arg);

#endif
