/*
 * The collector of statistics over UDP: reassembles each sender's latest
 * dump from its datagrams (stats_client.h) and hands out the trees on
 * request.
 *
 * The collector takes datagrams from anyone: a bad, repeated or stray one
 * is reported and dropped, and the collector goes on receiving.
 */
#include "tools/stats/stats_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

// Number of buckets in the sender table; qrv_stats_entity_bucket reduces each sender's address and
// port modulo this count.
#define QRV_STATS_ENTITY_HASH_SIZE 997
/* A sender silent for longer is forgotten. */
#define QRV_STATS_ENTITY_IDLE_SEC  5
/* Reports of dropped datagrams per second, at most. */
#define QRV_STATS_DROP_LOG_RATE    10

namespace {

// Ends the hole list. No real offset can equal it, because a dump is at most
// QRV_STATS_SERVER_MAX_TOTAL bytes.
constexpr uint64_t kNoHole = UINT64_MAX;

/*
 * A missing range of the dump being assembled. Its record is kept inside
 * the reassembly buffer at the hole's own start (copied in and out: holes
 * start at any byte), so that the holes of a dump cost no memory of their
 * own; hence the spare bytes behind the buffer, and why a hole must be at
 * least one record long unless it ends the buffer.
 */
struct frag_hole_t {
    uint64_t size;
    uint64_t next; /* offset of the next hole, or kNoHole */
};

// Two 64-bit fields. This is the smallest piece of a hole that can carry its own record, and
// qrv_stats_entity_reset allocates this many spare bytes behind every reassembly buffer.
constexpr size_t kHoleRecordSize = sizeof(frag_hole_t);

} // namespace

/* One sender, known by its IPv4 address and UDP port. */
typedef struct stats_entity {
    struct sockaddr_in in_addr;
    uint64_t timestamp;             /* of the dump being assembled */
    // SIZE_MAX marks an entity that has never been reset. qrv_stats_server_entity_update uses it
    // to accept the first datagram's timestamp, whatever its value.
    size_t buffer_size;             /* its size; SIZE_MAX before the first */
    char *inprogress_buffer;        /* buffer_size + a hole record */
    // Holes are kept sorted by offset, because qrv_stats_entity_fill only ever splits a hole into
    // a front part and a back part linked in place.
    uint64_t first_hole;            /* offset, or kNoHole when complete */
    struct stats_entity *next;      /* bucket link */
    pthread_mutex_t lock;           /* the completed dump and update_time */
    std::atomic<unsigned> refcount; /* the table's, and one per user */
    char *completed_buffer;
    size_t completed_size; /* 0 before the first complete dump */
    // Can exceed completed_size after a smaller dump, because qrv_stats_entity_complete only ever
    // grows this buffer.
    size_t completed_capacity;
    struct timeval update_time;
} stats_entity_t;

struct qrv_stats_server {
    int sockfd;
    int udp_port;
    pthread_t server_thread;
    // Set by qrv_stats_server_destroy and checked by the receive thread before each recvfrom and
    // after each failed one.
    std::atomic<int> stop;
    // Trees built by the last qrv_stats_server_get_stats call. The server owns them, and
    // qrv_stats_server_purge_stats frees them.
    list_link_t curr_stats;
    // Guards the bucket chains and the table's references. Each entity's own lock is always taken
    // inside this one, never the other way round.
    pthread_mutex_t entities_lock;
    stats_entity_t *entities_hash[QRV_STATS_ENTITY_HASH_SIZE];
    /* reports of dropped datagrams in the current second */
    time_t drop_log_second;
    unsigned drop_log_count;
    // Counted while the per-second quota is used up, then logged in one line by the first report
    // of a later second.
    unsigned long drops_unreported;
};

namespace {

/* Collector: reporting drops */

/* A flood of bad datagrams must not become a flood of log lines. */
bool qrv_stats_server_may_report(qrv_stats_server_h server)
{
    // Works at one-second resolution. For example, if 14 bad datagrams arrive within one second,
    // the first 10 are reported and 4 are counted; the next report in a later second logs "4 more"
    // before its own line.
    time_t now = time(nullptr);

    if (now != server->drop_log_second) {
        if (server->drops_unreported > 0) {
            qrv_error("%lu more bad statistics datagrams were dropped", server->drops_unreported);
        }
        server->drop_log_second  = now;
        server->drop_log_count   = 0;
        server->drops_unreported = 0;
    }
    if (server->drop_log_count < QRV_STATS_DROP_LOG_RATE) {
        ++server->drop_log_count;
        return true;
    }
    ++server->drops_unreported;
    return false;
}

#define qrv_stats_server_drop(_server, _fmt, ...) \
    do { \
        if (qrv_log_is_enabled(QRV_LOG_LEVEL_ERROR) && qrv_stats_server_may_report(_server)) { \
            qrv_error(_fmt, ##__VA_ARGS__); \
        } \
    } while (0)

/* Collector: entities */

void qrv_stats_entity_put(stats_entity_t *entity)
{
    // The last reference frees everything. The table holds one reference until the entity is
    // unlinked; each qrv_stats_entity_get caller holds another until its put.
    if (entity->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    pthread_mutex_destroy(&entity->lock);
    qrv_free(entity->inprogress_buffer);
    qrv_free(entity->completed_buffer);
    // The object was built with placement new, so its destructor runs by hand before the raw
    // memory is freed.
    entity->~stats_entity_t();
    qrv_free(entity);
}

unsigned qrv_stats_entity_bucket(const struct sockaddr_in *addr)
{
    // Example: s_addr 1 and port 80 give (65536 + 80) % 997 = 811. s_addr is taken in its stored
    // byte order, while the port is converted to host order.
    return (unsigned)((((uint64_t)addr->sin_addr.s_addr << 16) + ntohs(addr->sin_port)) %
                      QRV_STATS_ENTITY_HASH_SIZE);
}

/* The sender's entity with one more reference, created on first contact. */
stats_entity_t *qrv_stats_entity_get(qrv_stats_server_h server, const struct sockaddr_in *addr)
{
    // The lookup and the insertion both happen under entities_lock, so two callers for a new
    // sender cannot create two entities for it.
    stats_entity_t **bucket = &server->entities_hash[qrv_stats_entity_bucket(addr)];
    stats_entity_t *entity;

    pthread_mutex_lock(&server->entities_lock);
    for (entity = *bucket; entity != nullptr; entity = entity->next) {
        if ((entity->in_addr.sin_addr.s_addr == addr->sin_addr.s_addr) &&
            (entity->in_addr.sin_port == addr->sin_port)) {
            break;
        }
    }
    if (entity == nullptr) {
        entity = static_cast<stats_entity_t *>(qrv_malloc(sizeof(*entity), "stats entity"));
        if (entity != nullptr) {
            new (entity) stats_entity_t();
            entity->in_addr     = *addr;
            // buffer_size and first_hole start as "never reset". update_time stays zero here;
            // qrv_stats_server_update_context stamps it right after this returns.
            entity->buffer_size = SIZE_MAX;
            entity->first_hole  = kNoHole;
            entity->refcount.store(1, std::memory_order_relaxed);
            pthread_mutex_init(&entity->lock, nullptr);
            entity->next = *bucket;
            *bucket      = entity;
        }
    }
    if (entity != nullptr) {
        // Adds the caller's reference, so a new entity ends at 2: one for the table and one for
        // the caller.
        entity->refcount.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&server->entities_lock);
    return entity;
}

frag_hole_t qrv_stats_hole_read(const stats_entity_t *entity, uint64_t offset)
{
    frag_hole_t hole;

    // Hole offsets can be any byte, so the record is copied out rather than read through a cast
    // pointer.
    memcpy(&hole, entity->inprogress_buffer + offset, sizeof(hole));
    return hole;
}

void qrv_stats_hole_write(stats_entity_t *entity, uint64_t offset, const frag_hole_t &hole)
{
    memcpy(entity->inprogress_buffer + offset, &hole, sizeof(hole));
}

/* A newer dump: the whole buffer becomes one hole. The completed dump stays. */
qrv_error_t qrv_stats_entity_reset(qrv_stats_server_h server, stats_entity_t *entity,
                                   uint64_t timestamp, size_t total)
{
    char *buffer;

    qrv_debug("New timestamp, resetting buffer with size %zu", total);
    // Reallocates only when the size changes. The extra kHoleRecordSize bytes let a hole shorter
    // than a record, at the very end, still store its record. On failure the old buffer, size and
    // timestamp all stay, and a later datagram of the new dump retries the reset.
    if (total != entity->buffer_size) {
        buffer = static_cast<char *>(
            qrv_realloc(entity->inprogress_buffer, total + kHoleRecordSize));
        if (buffer == nullptr) {
            qrv_stats_server_drop(server, "failed to allocate %zu bytes for statistics of %s:%d",
                                  total, inet_ntoa(entity->in_addr.sin_addr),
                                  ntohs(entity->in_addr.sin_port));
            return QRV_ERR_NO_MEMORY;
        }
        entity->inprogress_buffer = buffer;
        entity->buffer_size       = total;
    }
    entity->timestamp  = timestamp;
    // Discards any partial progress of the older dump: the whole buffer becomes one hole, {total,
    // kNoHole}.
    entity->first_hole = 0;
    qrv_stats_hole_write(entity, 0, {total, kNoHole});
    return QRV_OK;
}

// Copies the assembled dump under the entity's lock, so qrv_stats_server_get_stats never sees a
// half-copied dump.
void qrv_stats_entity_complete(stats_entity_t *entity)
{
    char *buffer;

    qrv_debug("timestamp %lu fully assembled", (unsigned long)entity->timestamp);
    pthread_mutex_lock(&entity->lock);
    if (entity->completed_capacity < entity->buffer_size) {
        buffer = static_cast<char *>(qrv_realloc(entity->completed_buffer, entity->buffer_size));
        if (buffer == nullptr) {
            /* the previous complete dump stays */
            pthread_mutex_unlock(&entity->lock);
            qrv_error("failed to keep a statistics dump of %zu bytes", entity->buffer_size);
            return;
        }
        entity->completed_buffer   = buffer;
        entity->completed_capacity = entity->buffer_size;
    }
    // The in-progress buffer is left as it is; the next reset turns it back into holes.
    memcpy(entity->completed_buffer, entity->inprogress_buffer, entity->buffer_size);
    entity->completed_size = entity->buffer_size;
    pthread_mutex_unlock(&entity->lock);
}

/*
 * Fills the first hole that holds the whole fragment. The rest of the hole
 * behind the fragment becomes a hole of its own right after it; the part in
 * front stays (shrunk). Pieces shorter than a hole record cannot be kept
 * (except one that ends the buffer): such a fragment is refused like a
 * repeated or overlapping one.
 */
qrv_error_t qrv_stats_entity_fill(qrv_stats_server_h server, stats_entity_t *entity,
                                  uint64_t offset, uint64_t size, const void *data)
{
    uint64_t end = offset + size, prev = kNoHole, pos, front, back;
    frag_hole_t hole;

    // First-fit search. prev trails pos so the hole can be unlinked when the fragment starts
    // exactly at it.
    for (pos = entity->first_hole; pos != kNoHole; prev = pos, pos = hole.next) {
        hole = qrv_stats_hole_read(entity, pos);
        // The fragment must lie entirely inside one hole. Any overlap with filled bytes, or a span
        // across two holes, leaves pos at kNoHole.
        if ((pos <= offset) && (end <= pos + hole.size)) {
            break;
        }
    }
    if (pos == kNoHole) {
        goto err_refuse;
    }

    // Example with a 16-byte record and one hole {0, 100}: a fragment 40..70 gives front 40 and
    // back 30, both keepable. A fragment 10..60 gives front 10 and is refused. A fragment 0..90
    // gives back 10, which is kept only because 90 + 10 reaches the buffer's end.
    front = offset - pos;
    back  = pos + hole.size - end;
    if (((front > 0) && (front < kHoleRecordSize)) ||
        ((back > 0) && (back < kHoleRecordSize) && (end + back != entity->buffer_size))) {
        goto err_refuse;
    }

    qrv_debug("inserting into a hole of %lu..%lu", (unsigned long)pos,
              (unsigned long)(pos + hole.size));
    if (back > 0) {
        // The back hole's record goes at the fragment's end. Its record may extend into the spare
        // bytes, but only when that hole ends the buffer.
        qrv_stats_hole_write(entity, end, {back, hole.next});
        hole.next = end;
    }
    if (front > 0) {
        // The front part keeps its place in the list. hole.next already points at the new back
        // hole, or at the old next one.
        hole.size = front;
        qrv_stats_hole_write(entity, pos, hole);
    } else if (prev == kNoHole) {
        // With no front part, the hole is removed by linking around it, from first_hole or from
        // the previous hole's record.
        entity->first_hole = hole.next;
    } else {
        frag_hole_t prev_hole = qrv_stats_hole_read(entity, prev);
        prev_hole.next        = hole.next;
        qrv_stats_hole_write(entity, prev, prev_hole);
    }
    // Copied only after every hole record is written. A back record sits at end, outside the
    // fragment, so the data cannot overwrite a record still needed.
    memcpy(entity->inprogress_buffer + offset, data, size);

    // An empty hole list means every byte has arrived exactly once.
    if (entity->first_hole == kNoHole) {
        qrv_stats_entity_complete(entity);
    }
    return QRV_OK;

err_refuse:
    qrv_stats_server_drop(server, "cannot fill fragment (offset %lu size %lu)",
                          (unsigned long)offset, (unsigned long)size);
    return QRV_ERR_MESSAGE_TRUNCATED;
}

qrv_error_t qrv_stats_server_entity_update(qrv_stats_server_h server, stats_entity_t *entity,
                                           const qrv_stats_packet_hdr_t *hdr, const void *data)
{
    /* 64 bits: offset + size must not wrap */
    uint64_t offset = hdr->frag_offset, size = hdr->frag_size, total = hdr->total_size;
    qrv_error_t status;

    qrv_debug("From %s:%d - timestamp %lu, %lu..%lu / %lu", inet_ntoa(entity->in_addr.sin_addr),
              ntohs(entity->in_addr.sin_port), (unsigned long)hdr->timestamp, (unsigned long)offset,
              (unsigned long)(offset + size), (unsigned long)total);

    // Example: offset 1000 with size 600 against a total of 1500 is dropped, since 1600 > 1500.
    // Overlaps and repeats inside the range are left for qrv_stats_entity_fill.
    if ((total == 0) || (total > QRV_STATS_SERVER_MAX_TOTAL) || (size == 0) ||
        (offset + size > total)) {
        qrv_stats_server_drop(server, "Invalid fragment %lu..%lu of %lu bytes",
                              (unsigned long)offset, (unsigned long)(offset + size),
                              (unsigned long)total);
        return QRV_ERR_OUT_OF_RANGE;
    }

    // A datagram from an older dump is ignored with QRV_OK and no report, so late arrivals from
    // the previous dump do not spend the report quota.
    if ((entity->buffer_size != SIZE_MAX) && (hdr->timestamp < entity->timestamp)) {
        qrv_debug("Dropping - old timestamp");
        return QRV_OK;
    }
    // A newer timestamp abandons any partial dump. Fragments are accepted only for the newest
    // timestamp seen, and the last completed dump is still served until the new one is whole.
    if ((entity->buffer_size == SIZE_MAX) || (hdr->timestamp > entity->timestamp)) {
        if ((status = qrv_stats_entity_reset(server, entity, hdr->timestamp, total)) != QRV_OK) {
            return status;
        }
    } else if (total != entity->buffer_size) {
        /* the same dump cannot change its size: a stray or forged datagram */
        qrv_stats_server_drop(server, "Total size in the packet is %lu, but expected is %zu",
                              (unsigned long)total, entity->buffer_size);
        // The sizes disagree, so the dump is not reset, and its progress so far is kept.
        return QRV_ERR_INVALID_PARAM;
    }

    return qrv_stats_entity_fill(server, entity, offset, size, data);
}

// Runs after every datagram and walks all buckets, removing only the table's reference. An entity
// still held by a caller lives until that caller's put.
void qrv_stats_server_clear_old_entities(qrv_stats_server_h server)
{
    stats_entity_t **link, *entity;
    struct timeval now, update_time;
    long seconds;

    gettimeofday(&now, nullptr);
    pthread_mutex_lock(&server->entities_lock);
    for (auto &bucket : server->entities_hash) {
        for (link = &bucket; (entity = *link) != nullptr;) {
            pthread_mutex_lock(&entity->lock);
            update_time = entity->update_time;
            pthread_mutex_unlock(&entity->lock);

            // Whole seconds, with borrowing. Example: now 10.2 s and update 4.5 s give 6, then 5
            // after the borrow. Since 5 is not above the limit, the entity is kept.
            seconds = now.tv_sec - update_time.tv_sec;
            if (now.tv_usec < update_time.tv_usec) {
                --seconds;
            }
            if (seconds > QRV_STATS_ENTITY_IDLE_SEC) {
                *link = entity->next;
                qrv_stats_entity_put(entity);
            } else {
                link = &entity->next;
            }
        }
    }
    pthread_mutex_unlock(&server->entities_lock);
}

// Handles datagrams one at a time, so reassembly of each sender runs on this one thread when fed
// from here.
void *qrv_stats_server_thread_func(void *arg)
{
    qrv_stats_server_h server = static_cast<qrv_stats_server_h>(arg);
    char buffer[QRV_STATS_PACKET_MAX];
    struct sockaddr_storage addr;
    socklen_t addrlen;
    ssize_t length;

    qrv_debug("starting server thread");
    while (!server->stop.load(std::memory_order_acquire)) {
        addrlen = sizeof(addr);
        /* MSG_TRUNC: the real length, so that a longer datagram never passes
         * as a shorter one */
        length  = recvfrom(server->sockfd, buffer, sizeof(buffer), MSG_TRUNC,
                           reinterpret_cast<struct sockaddr *>(&addr), &addrlen);
        // When stop is set, the loop condition ends the thread on the next pass, instead of
        // logging the error.
        if (length < 0) {
            if ((errno == EINTR) || server->stop.load(std::memory_order_acquire)) {
                continue;
            }
            qrv_error("recvfrom() failed: %m (return value: %ld)", (long)length);
            // These errors mean the socket itself is unusable, so retrying would only repeat them.
            // Other errors are logged and the thread keeps receiving.
            if ((errno == EBADF) || (errno == ENOTSOCK) || (errno == EINVAL)) {
                break;
            }
            continue;
        }
        if (length == 0) {
            qrv_debug("Empty receive - ignoring");
            continue;
        }
        // Entities are keyed by sockaddr_in, so anything other than IPv4 cannot be looked up.
        if (addr.ss_family != AF_INET) {
            qrv_stats_server_drop(server, "invalid address family from recvfrom()");
            continue;
        }

        qrv_stats_server_update_context(server, reinterpret_cast<struct sockaddr_in *>(&addr),
                                        buffer, (size_t)length);
        // Idle senders are pruned only when some datagram arrives.
        qrv_stats_server_clear_old_entities(server);
    }
    qrv_debug("terminating server thread");
    return nullptr;
}

// Removes the table's references only. Used at teardown after the receive thread has been joined.
void qrv_stats_server_drop_entities(qrv_stats_server_h server)
{
    stats_entity_t *entity;

    pthread_mutex_lock(&server->entities_lock);
    for (auto &bucket : server->entities_hash) {
        while ((entity = bucket) != nullptr) {
            bucket = entity->next;
            qrv_stats_entity_put(entity);
        }
    }
    pthread_mutex_unlock(&server->entities_lock);
}

} // namespace

qrv_error_t qrv_stats_server_update_context(qrv_stats_server_h server,
                                            const struct sockaddr_in *sender, const void *data,
                                            size_t length) noexcept
{
    qrv_stats_packet_hdr_t hdr;
    stats_entity_t *entity;
    qrv_error_t status;

    // The header is copied out because the datagram buffer has no alignment guarantee for the
    // packed fields.
    if (length < sizeof(hdr)) {
        qrv_stats_server_drop(server, "Invalid receive size: expected %zu, got %zu", sizeof(hdr),
                              length);
        return QRV_ERR_MESSAGE_TRUNCATED;
    }
    memcpy(&hdr, data, sizeof(hdr));
    // The datagram must hold exactly one header and frag_size bytes. Example: a frag_size of 100
    // needs a length of exactly 128.
    if (length != sizeof(hdr) + (uint64_t)hdr.frag_size) {
        qrv_stats_server_drop(server, "Invalid receive size: expected %zu, got %zu",
                              sizeof(hdr) + (size_t)hdr.frag_size, length);
        return QRV_ERR_MESSAGE_TRUNCATED;
    }
    if (memcmp(hdr.magic, QRV_STATS_MAGIC, sizeof(hdr.magic)) != 0) {
        qrv_stats_server_drop(server, "Invalid magic in packet header");
        return QRV_ERR_INVALID_PARAM;
    }

    // Checks that need no sender come first, so a malformed datagram never creates an entity.
    entity = qrv_stats_entity_get(server, sender);
    if (entity == nullptr) {
        qrv_stats_server_drop(server, "failed to allocate a statistics sender");
        return QRV_ERR_NO_MEMORY;
    }
    pthread_mutex_lock(&entity->lock);
    // Stamped before validation of the fragment, so even a refused fragment keeps its sender from
    // being pruned as idle.
    gettimeofday(&entity->update_time, nullptr);
    pthread_mutex_unlock(&entity->lock);

    status = qrv_stats_server_entity_update(server, entity, &hdr,
                                            static_cast<const char *>(data) + sizeof(hdr));
    // Releases this call's reference. The table still holds its own unless the entity was pruned
    // meanwhile.
    qrv_stats_entity_put(entity);
    return status;
}

// The order of steps matters: the lock and list are set up before the thread exists, and each
// failure label undoes only the steps that completed.
qrv_error_t qrv_stats_server_start(int port, qrv_stats_server_h *p_server) noexcept
{
    struct sockaddr_in addr = {};
    qrv_stats_server_h server;
    socklen_t addrlen;
    qrv_error_t status;
    int ret;

    server = static_cast<qrv_stats_server_h>(qrv_malloc(sizeof(*server), "stats server"));
    if (server == nullptr) {
        qrv_error("Failed to allocate stats context");
        return QRV_ERR_NO_MEMORY;
    }
    new (server) qrv_stats_server();
    server->stop.store(0, std::memory_order_relaxed);
    list_head_init(&server->curr_stats);
    pthread_mutex_init(&server->entities_lock, nullptr);

    server->sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (server->sockfd < 0) {
        qrv_error("socked() failed: %m");
        status = QRV_ERR_IO_ERROR;
        goto err_free;
    }

    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port        = htons((uint16_t)port);
    if (bind(server->sockfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        qrv_error("Failed to bind socket (%d) to port %u: %m", server->sockfd, (unsigned)port);
        status = QRV_ERR_INVALID_ADDR;
        goto err_close;
    }
    // With port 0 the kernel picks a free port. getsockname reads it back, and
    // qrv_stats_server_get_port returns it.
    addrlen = sizeof(addr);
    if (getsockname(server->sockfd, reinterpret_cast<struct sockaddr *>(&addr), &addrlen) != 0) {
        qrv_error("getsockname(%d) failed: %m", server->sockfd);
        status = QRV_ERR_IO_ERROR;
        goto err_close;
    }
    server->udp_port = ntohs(addr.sin_port);

    ret = pthread_create(&server->server_thread, nullptr, qrv_stats_server_thread_func, server);
    if (ret != 0) {
        qrv_error("failed to start the statistics server thread: %s", strerror(ret));
        status = QRV_ERR_IO_ERROR;
        goto err_close;
    }

    *p_server = server;
    return QRV_OK;

err_close:
    close(server->sockfd);
err_free:
    pthread_mutex_destroy(&server->entities_lock);
    server->~qrv_stats_server();
    qrv_free(server);
    return status;
}

int qrv_stats_server_get_port(qrv_stats_server_h server) noexcept
{
    return server->udp_port;
}

void qrv_stats_server_purge_stats(qrv_stats_server_h server) noexcept
{
    qrv_stats_node_t *root, *tmp;

    // The safe iterator is needed because each node is unlinked and freed while walking.
    list_for_each_safe(root, tmp, &server->curr_stats, list)
    {
        list_del(&root->list);
        qrv_stats_free(root);
    }
}

// Rebuilds the list from scratch on every call. The returned list is valid until the next call or
// qrv_stats_server_destroy.
list_link_t *qrv_stats_server_get_stats(qrv_stats_server_h server) noexcept
{
    stats_entity_t *entity;
    qrv_stats_node_t *root;
    FILE *stream;

    qrv_stats_server_purge_stats(server);

    pthread_mutex_lock(&server->entities_lock);
    for (auto bucket : server->entities_hash) {
        for (entity = bucket; entity != nullptr; entity = entity->next) {
            pthread_mutex_lock(&entity->lock);
            if (entity->completed_size > 0) {
                // Parses a dump straight from the completed buffer, holding the entity's lock so
                // it cannot be replaced mid-parse. A dump that fails to deserialize is skipped
                // silently.
                stream = fmemopen(entity->completed_buffer, entity->completed_size, "r");
                if (stream != nullptr) {
                    if (qrv_stats_deserialize(stream, &root) == QRV_OK) {
                        list_insert_before(&server->curr_stats, &root->list);
                    }
                    fclose(stream);
                }
            }
            pthread_mutex_unlock(&entity->lock);
        }
    }
    pthread_mutex_unlock(&server->entities_lock);
    return &server->curr_stats;
}

void qrv_stats_server_destroy(qrv_stats_server_h server) noexcept
{
    // Stop is set before the wake-up, so the loop's check after the returned receive sees it.
    server->stop.store(1, std::memory_order_release);
    /* ends a waiting receive: it returns 0 */
    shutdown(server->sockfd, SHUT_RDWR);
    pthread_join(server->server_thread, nullptr);
    // Closed only after the join, so the thread never uses a closed or reused descriptor.
    close(server->sockfd);
    qrv_stats_server_purge_stats(server);
    // After the join, no datagram can recreate an entity, and the table's references are the last
    // ones left.
    qrv_stats_server_drop_entities(server);
    pthread_mutex_destroy(&server->entities_lock);
    server->~qrv_stats_server();
    qrv_free(server);
}
