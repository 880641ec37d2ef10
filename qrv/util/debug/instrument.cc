/*
 * Keeps an in-memory ring of fixed-size event records and writes it to a file at cleanup.
 * qrv_instrument_init opens the output file, allocates the ring, resets count and sets enable
 * last. __qrv_instrument_record claims a slot by atomically incrementing count, then fills that
 * slot. qrv_instrument_cleanup clears enable, writes a header followed by the surviving records
 * oldest first, then closes the file and frees the ring. count keeps growing past the capacity, so
 * record n lands in slot n % capacity and is overwritten by record n + capacity.
 */
#include "qrv/util/debug/instrument.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "qrv/core/global_opts.h"
#include "qrv/util/debug/debug.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/sys.h"

// These checks pin the file's byte layout, so a change to a field's size or order fails the build
// instead of silently changing the format.
static_assert(sizeof(qrv_instrument_record_t) == 24);
static_assert(offsetof(qrv_instrument_record_t, lparam) == 8);
static_assert(offsetof(qrv_instrument_record_t, wparam) == 16);
static_assert(offsetof(qrv_instrument_record_t, location) == 20);
static_assert(sizeof(qrv_instrument_header_t) == 2144);
static_assert(offsetof(qrv_instrument_header_t, lib.path) == 4);
static_assert(offsetof(qrv_instrument_header_t, lib.chksum) == 1028);
static_assert(offsetof(qrv_instrument_header_t, lib.base) == 1032);
static_assert(offsetof(qrv_instrument_header_t, app.cmdline) == 1040);
static_assert(offsetof(qrv_instrument_header_t, app.pid) == 2064);
static_assert(offsetof(qrv_instrument_header_t, app.hostname) == 2068);
static_assert(offsetof(qrv_instrument_header_t, num_records) == 2112);
static_assert(offsetof(qrv_instrument_header_t, record_offset) == 2120);
static_assert(offsetof(qrv_instrument_header_t, start_time) == 2128);
static_assert(offsetof(qrv_instrument_header_t, one_second) == 2136);
// Recording uses fetch_add through atomic_ref on a plain field; this check guarantees that never
// needs a lock.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

// Initialised in field order: disabled, no start time, no ring, count 0 and fd -1.
qrv_instrument_context_t qrv_instr_ctx = {0, 0, nullptr, nullptr, 0, -1};

namespace {

// Capacity in records, found from the pointer difference; it is 0 without a ring, and callers take
// count modulo it, so they run only while the ring exists.
size_t qrv_instrument_capacity()
{
    return qrv_instr_ctx.end - qrv_instr_ctx.start;
}

uint64_t qrv_instrument_count()
{
    return std::atomic_ref<uint64_t>(qrv_instr_ctx.count).load(std::memory_order_acquire);
}

bool qrv_instrument_open_file(char *fullpath, size_t max)
{
    char filename[QRV_INSTRUMENT_PATH_MAX];

    qrv_fill_filename_template(qrv_global_opts.instrument_file, filename, sizeof(filename));
    qrv_expand_path(filename, fullpath, max);
    qrv_instr_ctx.fd = open(fullpath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (qrv_instr_ctx.fd < 0) {
        qrv_warn("failed to open %s for writing: %m", fullpath);
        return false;
    }
    return true;
}

void qrv_instrument_fill_header(qrv_instrument_header_t *header)
{
    // Example: with capacity 1000, count 2500 gives num_records 1000 and record_offset 1500, while
    // count 300 gives 300 and 0.
    uint64_t count    = qrv_instrument_count();
    uint64_t capacity = qrv_instrument_capacity();
    const char *path  = qrv_debug_get_lib_path();

    memset(header, 0, sizeof(*header));
    header->lib.api_version = QRV_INSTRUMENT_API_VERSION;
    header->lib.base        = qrv_debug_get_lib_base_addr();
    snprintf(header->lib.path, sizeof(header->lib.path), "%s", path);
    // With no library path, chksum keeps the 0 set by memset.
    if (path[0] != '\0') {
        header->lib.chksum = qrv_file_checksum(path);
    }

    /* Arguments keep their NUL separators; the file read stops one short */
    if (qrv_read_file(header->app.cmdline, sizeof(header->app.cmdline), 1,
                      "/proc/self/cmdline") < 0) {
        header->app.cmdline[0] = '\0';
    }
    header->app.pid = getpid();
    snprintf(header->app.hostname, sizeof(header->app.hostname), "%s", qrv_get_host_name());

    header->num_records   = (count < capacity) ? count : capacity;
    header->record_offset = count - header->num_records;
    header->start_time    = qrv_instr_ctx.start_time;
    header->one_second    = qrv_time_from_sec(1.0);
}

void qrv_instrument_write_records(const qrv_instrument_record_t *from,
                                  const qrv_instrument_record_t *to)
{
    // The pointer difference counts records; multiplying by the record size gives bytes.
    size_t size = (to - from) * sizeof(*from);
    ssize_t ret;

    if (size == 0) {
        return;
    }
    ret = write(qrv_instr_ctx.fd, from, size);
    // A failed or short write is only reported, not retried, so the file then holds fewer records
    // than the header states.
    if (ret < 0) {
        qrv_warn("failed to write %zu bytes to instrumentation file: %m", size);
    } else if ((size_t)ret < size) {
        qrv_warn("wrote only %zd of %zu bytes to instrumentation file: %m", ret, size);
    }
}

void qrv_instrument_write()
{
    qrv_instrument_header_t header;
    const qrv_instrument_record_t *current;
    uint64_t count = qrv_instrument_count();
    ssize_t ret;

    qrv_instrument_fill_header(&header);
    ret = write(qrv_instr_ctx.fd, &header, sizeof(header));
    // A header failure is only warned about, and the records are still written after it.
    if ((ret < 0) || ((size_t)ret < sizeof(header))) {
        qrv_warn("failed to write instrument header");
    }

    /* Oldest first: once the ring has wrapped, the oldest is the next slot */
    current = qrv_instr_ctx.start + (count % qrv_instrument_capacity());
    // Example: with capacity 1000 and count 2500, current is slot 500, so slots 500..999 (records
    // 1500..1999) go first, then slots 0..499 (records 2000..2499); with count 300, only slots
    // 0..299 are written.
    if (count >= qrv_instrument_capacity()) {
        qrv_instrument_write_records(current, qrv_instr_ctx.end);
    }
    qrv_instrument_write_records(qrv_instr_ctx.start, current);
}

} // namespace

void qrv_instrument_init(void) noexcept
{
    char fullpath[QRV_INSTRUMENT_PATH_MAX];
    size_t num_records;

    // enable is cleared before any check, so every early return below leaves instrumentation off.
    qrv_instr_ctx.enable = 0;
    if (!QRV_ENABLE_INSTRUMENTATION || (qrv_global_opts.instrument_file == nullptr) ||
        (qrv_global_opts.instrument_file[0] == '\0')) {
        qrv_trace("instrumentation is disabled");
        return;
    }

    // Example: a maximum size of 100 bytes holds 4 records of 24 bytes; anything under 24 bytes
    // gives 0 and disables instrumentation.
    num_records = qrv_global_opts.instrument_max_size / sizeof(qrv_instrument_record_t);
    if (num_records == 0) {
        qrv_warn("INSTRUMENT_SIZE=%zu holds no record (%zu bytes), instrumentation is disabled",
                 qrv_global_opts.instrument_max_size, sizeof(qrv_instrument_record_t));
        return;
    }

    if (!qrv_instrument_open_file(fullpath, sizeof(fullpath))) {
        return;
    }

    qrv_instr_ctx.start = static_cast<qrv_instrument_record_t *>(
            qrv_calloc(num_records, sizeof(qrv_instrument_record_t), "instrumentation buffer"));
    // On allocation failure the file opened above is closed again, so fd is -1 whenever there is
    // no ring.
    if (qrv_instr_ctx.start == nullptr) {
        qrv_warn("failed to allocate instrumentation buffer");
        close(qrv_instr_ctx.fd);
        qrv_instr_ctx.fd = -1;
        return;
    }

    qrv_instr_ctx.end        = qrv_instr_ctx.start + num_records;
    qrv_instr_ctx.start_time = qrv_get_time();
    std::atomic_ref<uint64_t>(qrv_instr_ctx.count).store(0, std::memory_order_relaxed);
    // enable is set only after the ring, its end and count are in place.
    qrv_instr_ctx.enable = 1;
    qrv_info("saving instrumentation records to %s", fullpath);
}

void qrv_instrument_cleanup(void) noexcept
{
    if (!qrv_instr_ctx.enable) {
        return;
    }

    // Clearing enable first means instrumentation points that check it afterwards no longer record
    // into the ring being written out and freed.
    qrv_instr_ctx.enable = 0;
    qrv_instrument_write();
    close(qrv_instr_ctx.fd);
    qrv_free(qrv_instr_ctx.start);
    qrv_instr_ctx.fd    = -1;
    qrv_instr_ctx.start = nullptr;
    qrv_instr_ctx.end   = nullptr;
}

void __qrv_instrument_record(uint64_t location, uint64_t lparam, uint32_t wparam) noexcept
{
    // Each caller gets a distinct index; once the count passes the capacity, the index wraps and
    // overwrites the oldest slot.
    uint64_t index = std::atomic_ref<uint64_t>(qrv_instr_ctx.count)
                             .fetch_add(1, std::memory_order_relaxed);
    qrv_instrument_record_t *record = qrv_instr_ctx.start + (index % qrv_instrument_capacity());

    record->timestamp = qrv_get_time();
    record->lparam    = lparam;
    record->wparam    = wparam;
    // Only the low 32 bits of the code address are kept.
    record->location  = (uint32_t)location;
}
