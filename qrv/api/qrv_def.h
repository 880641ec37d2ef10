/*
 * Basic public definitions of libqrv: error codes, log levels, handles and
 * the context calls.
 */
#ifndef QRV_API_QRV_DEF_H_
#define QRV_API_QRV_DEF_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QRV_BEGIN_C_DECLS extern "C" {
#define QRV_END_C_DECLS   }
#define QRV_NOEXCEPT      noexcept
#else
#define QRV_BEGIN_C_DECLS
#define QRV_END_C_DECLS
#define QRV_NOEXCEPT
#endif

/* Symbols of the public interface; everything else the library hides. */
#define QRV_API __attribute__((visibility("default")))

QRV_BEGIN_C_DECLS

typedef enum {
    QRV_ERR_FIRST                = -1,
    QRV_OK                       = 0,
    QRV_ERR_NO_MESSAGE           = 1,
    QRV_ERR_WOULD_BLOCK          = 2,
    QRV_ERR_IO_ERROR             = 3,
    QRV_ERR_NO_MEMORY            = 4,
    QRV_ERR_INVALID_PARAM        = 5,
    QRV_ERR_UNREACHABLE          = 6,
    QRV_ERR_INVALID_ADDR         = 7,
    QRV_ERR_NOT_IMPLEMENTED      = 8,
    QRV_ERR_MESSAGE_TRUNCATED    = 9,
    QRV_ERR_NO_PROGRESS          = 10,
    QRV_ERR_BUFFER_TOO_SMALL     = 11,
    QRV_ERR_NO_ELEM              = 12,
    QRV_ERR_SOME_CONNECTS_FAILED = 13,
    QRV_ERR_NO_DEVICE            = 14,
    QRV_ERR_BUSY                 = 15,
    QRV_ERR_CANCELED             = 16,
    QRV_ERR_SHMEM_SEGMENT        = 17,
    QRV_ERR_ALREADY_EXISTS       = 18,
    QRV_ERR_OUT_OF_RANGE         = 19,
    QRV_ERR_TIMED_OUT            = 20,
    QRV_ERR_EXCEEDS_LIMIT        = 21,
    QRV_ERR_UNSUPPORTED          = 22,
    QRV_ERR_LAST                 = 23
} qrv_error_t;

typedef enum {
    QRV_LOG_LEVEL_FATAL       = 0,
    QRV_LOG_LEVEL_ERROR       = 1,
    QRV_LOG_LEVEL_WARN        = 2,
    QRV_LOG_LEVEL_INFO        = 3,
    QRV_LOG_LEVEL_DEBUG       = 4,
    QRV_LOG_LEVEL_TRACE       = 5,
    QRV_LOG_LEVEL_TRACE_REQ   = 6,
    QRV_LOG_LEVEL_TRACE_DATA  = 7,
    QRV_LOG_LEVEL_TRACE_ASYNC = 8,
    QRV_LOG_LEVEL_TRACE_FUNC  = 9,
    QRV_LOG_LEVEL_TRACE_POLL  = 10,
    QRV_LOG_LEVEL_LAST        = 11
} qrv_log_level_t;

enum {
    QRV_LOG_CATEGORY_QRV   = 0,
    QRV_LOG_CATEGORY_ASYNC = 1,
    QRV_LOG_CATEGORY_CONN  = 2,
    QRV_LOG_CATEGORY_EP    = 3,
    QRV_LOG_CATEGORY_MQ    = 4,
    QRV_LOG_CATEGORY_MEM   = 5
};

QRV_API extern const char *qrv_log_level_names[];
QRV_API extern const char *qrv_log_category_names[];

/*
 * Transports, by id. The id also ranks them: a lower id is preferred when a
 * connection chooses its transport. The out-of-band transport only carries
 * connection establishment.
 */
typedef enum qrv_tl_id {
    QRV_TL_FIRST = 0,
    QRV_TL_SELF  = 0,
    QRV_TL_SHM   = 1,
    QRV_TL_RC    = 2,
    QRV_TL_DC    = 3,
    QRV_TL_UD    = 4,
    QRV_TL_OOB   = 5,
    QRV_TL_LAST  = 6
} qrv_tl_id_t;

/* A library context. */
typedef struct qrv_context *qrv_h;

/* An endpoint of a context: the unit that connects to peers. */
typedef struct qrv_proto_ep *qrv_ep_h;

/* A connection of an endpoint's address slot to one slot of a peer. */
typedef struct qrv_proto_conn *qrv_conn_h;

/* Context and endpoint options (qrv_config.h). */
typedef struct qrv_context_opts qrv_context_opts_t;
typedef struct qrv_ep_opts      qrv_ep_opts_t;

/* A callback of the progress chain, or run between passes of qrv_wait. */
typedef void (*qrv_progress_cb_t)(void *arg);

QRV_API const char *qrv_error_string(qrv_error_t error) QRV_NOEXCEPT;

/* What qrv_config_print prints. */
enum {
    QRV_CONFIG_PRINT_HEADER         = 1,
    QRV_CONFIG_PRINT_VERSION        = 2,
    QRV_CONFIG_PRINT_DOC            = 4,
    QRV_CONFIG_PRINT_GLOBAL_OPTS    = 8,
    QRV_CONFIG_PRINT_CONTEXT_OPTS   = 16,
    QRV_CONFIG_PRINT_ENDPOINT_OPTS  = 32,
    QRV_CONFIG_PRINT_HIDDEN         = 64,
    QRV_CONFIG_PRINT_BUILD_CONFIG   = 128,
    QRV_CONFIG_PRINT_FULL           = 255
};

/* Library version: major in bits 24-31, minor in bits 16-23. */
QRV_API unsigned long qrv_get_version(void) QRV_NOEXCEPT;
QRV_API const char *qrv_get_version_string(void) QRV_NOEXCEPT;

/*
 * Creates a context from a copy of opts (the caller keeps opts). The handle
 * is stored in *context_p only when QRV_OK is returned.
 */
QRV_API qrv_error_t qrv_init(const qrv_context_opts_t *opts, qrv_h *context_p) QRV_NOEXCEPT;

/* Destroys a context; its endpoints must be destroyed before. Null is ignored. */
QRV_API void qrv_cleanup(qrv_h context) QRV_NOEXCEPT;

/* One progress pass; must not be called from inside a progress callback of
 * the same context. */
QRV_API qrv_error_t qrv_progress(qrv_h context) QRV_NOEXCEPT;

/* Adds (progress_cb, arg) to the progress chain (at most 16 entries); the
 * same pair added again only counts one more reference. */
QRV_API qrv_error_t qrv_progress_register(qrv_h context, qrv_progress_cb_t progress_cb,
                                          void *arg) QRV_NOEXCEPT;

/* Drops one reference of the first entry whose function is progress_cb,
 * whatever its argument; QRV_ERR_NO_ELEM when there is none. */
QRV_API qrv_error_t qrv_progress_unregister(qrv_h context,
                                            qrv_progress_cb_t progress_cb) QRV_NOEXCEPT;

/* The 48-byte memory key that the application exchanges (qrv_req.h). */
typedef struct qrv_mem_key qrv_mem_key_t;

/* qrv_mem_map flags */
enum {
    QRV_MEM_MAP_ODP_REG = 2  /* register with on-demand paging where possible */
};

/* qrv_mem_unmap flags */
enum {
    QRV_MEM_UNMAP_MARK_INVALID = 1  /* only queue the unmap: safe from any thread and memory hooks */
};

/*
 * Registers *length_p bytes at *address_p for zero-copy transfers, or, when
 * *address_p is null, allocates registered memory and returns its address and
 * real length. remote_mkey must be null; offset is not used.
 */
QRV_API qrv_error_t qrv_mem_map(qrv_h context, void **address_p, size_t *length_p, int flags,
                                qrv_mem_key_t *remote_mkey, size_t offset) QRV_NOEXCEPT;

/* Forgets every region overlapping [address, address + length); may be
 * called from any thread. QRV_ERR_NO_ELEM when nothing was mapped there. */
QRV_API qrv_error_t qrv_mem_unmap(qrv_h context, void *address, size_t length,
                                  int flags) QRV_NOEXCEPT;

/* Fills *mkey for the region holding address, for a peer to reach it. */
QRV_API qrv_error_t qrv_mem_get_key(qrv_h context, void *address,
                                    qrv_mem_key_t *mkey) QRV_NOEXCEPT;

/* A key that names no memory: 48 zero bytes. */
QRV_API extern const qrv_mem_key_t qrv_empty_mem_key;

/*
 * Endpoints and connections. An endpoint has one or more address slots; the
 * address of a slot is an opaque record that the application passes to its
 * peers by its own means. Every call holds the context's async block, so it
 * may come from any application thread; none may be called from inside a
 * progress callback of the same context.
 */

/* An endpoint with one address slot, from a copy of opts. */
QRV_API qrv_error_t qrv_ep_create(qrv_h context, const qrv_ep_opts_t *opts,
                                  qrv_ep_h *ep_p) QRV_NOEXCEPT;
/* An endpoint with num_slots address slots (at least 1); each slot has its
 * own identity, so one endpoint may hold several connections to one peer. */
QRV_API qrv_error_t qrv_ep_create_internal(qrv_h context, const qrv_ep_opts_t *opts,
                                           unsigned num_slots, qrv_ep_h *ep_p) QRV_NOEXCEPT;
/*
 * Destroys the endpoint and its connections. Each connection is first brought
 * back to the out-of-band transport with its peer's help, within the
 * endpoint's DISCONNECT_TIMEOUT; requests may still complete meanwhile. What
 * a connection then still holds completes with QRV_ERR_CANCELED. A connection
 * whose peer does not answer in time ends alone: its requests complete with
 * QRV_ERR_TIMED_OUT (QRV_ERR_UNREACHABLE, or the transport's error, when the
 * peer is found gone), and sends that a transport still had in flight with
 * the transport's own error. A connection that had failed before ended its
 * requests then, with its error.
 */
QRV_API void qrv_ep_destroy(qrv_ep_h ep) QRV_NOEXCEPT;

/* The address of slot 0, or of one slot. With *addrlen_p too small,
 * QRV_ERR_BUFFER_TOO_SMALL and *addrlen_p is set to the length needed. */
QRV_API qrv_error_t qrv_ep_get_address(qrv_ep_h ep, void *address,
                                       size_t *addrlen_p) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_ep_get_address_internal(qrv_ep_h ep, unsigned slot_index, void *address,
                                                size_t *addrlen_p) QRV_NOEXCEPT;

/* A connection from slot 0, or from one slot, to the peer slot whose address
 * is given. The data transport is chosen and connected on first use. */
QRV_API qrv_error_t qrv_ep_connect(qrv_ep_h ep, const void *address,
                                   qrv_conn_h *conn_p) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_ep_connect_internal(qrv_ep_h ep, unsigned slot_index,
                                            const void *address, qrv_conn_h *conn_p) QRV_NOEXCEPT;

/* Starts connecting a data transport on every connection that has none. */
QRV_API qrv_error_t qrv_ep_wireup(qrv_ep_h ep) QRV_NOEXCEPT;
/* Starts moving every connection back to the out-of-band transport. */
QRV_API qrv_error_t qrv_ep_powerdown(qrv_ep_h ep) QRV_NOEXCEPT;
/* Destroys one connection, after a handshake that tells the peer; its
 * requests end as those of qrv_ep_destroy do. */
QRV_API qrv_error_t qrv_ep_disconnect(qrv_conn_h conn) QRV_NOEXCEPT;

/* The application's pointer kept in a connection (null after creation). */
QRV_API void qrv_conn_ctx_set(qrv_conn_h conn, void *ctx) QRV_NOEXCEPT;
QRV_API void *qrv_conn_ctx_get(qrv_conn_h conn) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
