// Fragment copies between request data and plain memory, and between two
// requests.
#include "qrv/util/datatype/frag.h"

// Largest piece moved per source call in a stream-to-stream copy; the buffer lives on the stack.
#define QRV_FRAG_BOUNCE_SIZE 4096

/* Advances an I/O vector position; a finished entry moves it to the start of
 * the next one, so empty entries are passed over. */
static void qrv_frag_iov_pos_step(const qrv_req_base_t *req, qrv_frag_pos_t *pos, size_t length)
{
    pos->offset += length;
    // Example: entries of lengths 4,0,6 and position {iov_index 0, offset 3}; a step of 1 gives
    // offset 4, which ends entry 0, then the empty entry 1 is passed, ending at {2,0}. Once the
    // vector is done, iov_index equals count.
    while ((pos->iov_index < req->data.iov.count) &&
           (pos->offset >= req->data.iov.vector[pos->iov_index].length)) {
        pos->offset = 0;
        ++pos->iov_index;
    }
}

size_t qrv_frag_copy_mem_to_iov(qrv_req_base_t *req, qrv_frag_pos_t *rpos, const void *src,
                                size_t max) noexcept
{
    size_t done = 0, length;
    const qrv_req_buffer_t *entry;

    // Copies entry by entry and stops when max bytes are done or the vector ends, so the result
    // can be less than max.
    while ((done < max) && (rpos->iov_index < req->data.iov.count)) {
        entry  = &req->data.iov.vector[rpos->iov_index];
        // Example: entries of lengths 4 and 6, rpos {0,2}, max 5: 2 bytes fill entry 0, the
        // position moves to {1,0}, then 3 bytes go in and it stops at {1,3}.
        length = qrv_min(entry->length - rpos->offset, max - done);
        memcpy((char *)entry->ptr + rpos->offset, (const char *)src + done, length);
        done += length;
        qrv_frag_iov_pos_step(req, rpos, length);
    }
    return done;
}

size_t qrv_frag_copy_iov_to_mem(void *dest, size_t max, qrv_req_base_t *req,
                                qrv_frag_pos_t *spos) noexcept
{
    size_t done = 0, length;
    const qrv_req_buffer_t *entry;

    // Mirror of the copy above: reads from the entries into dest and leaves spos after the last
    // byte read.
    while ((done < max) && (spos->iov_index < req->data.iov.count)) {
        entry  = &req->data.iov.vector[spos->iov_index];
        length = qrv_min(entry->length - spos->offset, max - done);
        memcpy((char *)dest + done, (const char *)entry->ptr + spos->offset, length);
        done += length;
        qrv_frag_iov_pos_step(req, spos, length);
    }
    return done;
}

/* Offers the stream callback the I/O vector's entries in turn (the stream
 * packs into them for a stream source, unpacks from them for a stream
 * destination); stops when it takes less than offered. */
static size_t __iov_to_stream(qrv_req_base_t *iov_req, qrv_frag_pos_t *iov_pos,
                              qrv_req_base_t *stream_req, qrv_frag_pos_t *stream_pos)
{
    size_t done = 0, offered, handled;
    const qrv_req_buffer_t *entry;

    // Stops when either the vector or the stream length is used up.
    while ((iov_pos->iov_index < iov_req->data.iov.count) &&
           (stream_pos->offset < stream_req->data.stream.length)) {
        entry   = &iov_req->data.iov.vector[iov_pos->iov_index];
        offered = qrv_min(entry->length - iov_pos->offset,
                          stream_req->data.stream.length - stream_pos->offset);
        // The callback gets the stream offset, so a stream resumes where the last call left off.
        handled = stream_req->data.stream.cb((char *)entry->ptr + iov_pos->offset, offered,
                                             stream_pos->offset, stream_req->context);
        // A callback that claims more than it was offered is clipped, so neither position can pass
        // its end.
        handled = qrv_min(handled, offered);
        stream_pos->offset += handled;
        qrv_frag_iov_pos_step(iov_req, iov_pos, handled);
        done += handled;
        // A short answer means the stream can take or give no more for now; the next call retries
        // from the advanced positions.
        if (handled < offered) {
            break;
        }
    }
    return done;
}

static size_t __iov_to_iov(qrv_req_base_t *dst_req, qrv_frag_pos_t *dst_pos,
                           qrv_req_base_t *src_req, qrv_frag_pos_t *src_pos)
{
    size_t done = 0, length;
    const qrv_req_buffer_t *dst, *src;

    // Each pass copies the overlap of the two current entries. Example: destination entries 3,5
    // and source entries 4,4 take copies of 3, 1 and 4 bytes, 8 in all, with both positions at
    // {2,0} at the end.
    while ((dst_pos->iov_index < dst_req->data.iov.count) &&
           (src_pos->iov_index < src_req->data.iov.count)) {
        dst    = &dst_req->data.iov.vector[dst_pos->iov_index];
        src    = &src_req->data.iov.vector[src_pos->iov_index];
        length = qrv_min(dst->length - dst_pos->offset, src->length - src_pos->offset);
        memcpy((char *)dst->ptr + dst_pos->offset, (const char *)src->ptr + src_pos->offset,
               length);
        qrv_frag_iov_pos_step(dst_req, dst_pos, length);
        qrv_frag_iov_pos_step(src_req, src_pos, length);
        done += length;
    }
    return done;
}

/* Through a bounce buffer; the result counts what the source produced and the
 * destination took. A destination that takes nothing ends the copy. */
static size_t __stream_to_stream(qrv_req_base_t *dst_req, qrv_frag_pos_t *dst_pos,
                                 qrv_req_base_t *src_req, qrv_frag_pos_t *src_pos)
{
    char bounce[QRV_FRAG_BOUNCE_SIZE];
    size_t done = 0, chunk, taken, n;

    while ((src_pos->offset < src_req->data.stream.length) &&
           (dst_pos->offset < dst_req->data.stream.length)) {
        // The chunk is bounded by the bounce buffer and by what is left in both streams.
        chunk = qrv_min((size_t)QRV_FRAG_BOUNCE_SIZE,
                        src_req->data.stream.length - src_pos->offset);
        chunk = qrv_min(chunk, dst_req->data.stream.length - dst_pos->offset);
        // The source fills the bounce buffer from its own offset; its answer is clipped to the
        // chunk.
        chunk = qrv_min(src_req->data.stream.cb(bounce, chunk, src_pos->offset,
                                                src_req->context),
                        chunk);
        if (chunk == 0) {
            break;
        }
        // The destination may take the chunk over several calls; its offset moves after each one.
        for (taken = 0; taken < chunk; taken += n) {
            n = dst_req->data.stream.cb(bounce + taken, chunk - taken, dst_pos->offset,
                                        dst_req->context);
            n = qrv_min(n, chunk - taken);
            if (n == 0) {
                break;
            }
            dst_pos->offset += n;
        }
        // The source moves only by what the destination took, so any tail it produced but was not
        // taken is asked for again on the next call, from the same offset.
        src_pos->offset += taken;
        done            += taken;
        if (taken < chunk) {
            break;
        }
    }
    return done;
}

/* The buffer side of a pair with another data type, seen as an I/O vector of
 * one entry that starts at the buffer's position. */
static void qrv_frag_buffer_as_iov(qrv_req_base_t *buf_req, const qrv_frag_pos_t *buf_pos,
                                   qrv_req_buffer_t *entry, qrv_req_base_t *iov_req,
                                   qrv_frag_pos_t *iov_pos)
{
    // The entry starts at the buffer's position, so the local I/O vector position starts at 0, and
    // the caller adds the bytes moved to the buffer's offset itself.
    entry->ptr    = (char *)buf_req->data.buffer.ptr + buf_pos->offset;
    entry->length = buf_req->data.buffer.length - buf_pos->offset;
    entry->memh   = nullptr;
    memset(iov_req, 0, sizeof(*iov_req));
    iov_req->data_type       = QRV_REQ_DATA_IOV;
    iov_req->data.iov.count  = 1;
    iov_req->data.iov.vector = entry;
    qrv_frag_pos_init(iov_pos);
}

// One switch key per (destination, source) pair: the destination type sits above bit 8 and the
// source type in the low 8 bits.
#define QRV_FRAG_PAIR(_dst, _src) (((unsigned)(_dst) << 8) | (unsigned)(_src))

size_t qrv_frag_copy(qrv_req_base_t *dst_req, qrv_frag_pos_t *dst_pos, qrv_req_base_t *src_req,
                     qrv_frag_pos_t *src_pos) noexcept
{
    qrv_req_buffer_t entry;
    qrv_req_base_t as_iov;
    qrv_frag_pos_t iov_pos;
    size_t length;

    switch (QRV_FRAG_PAIR(dst_req->data_type, src_req->data_type)) {
    // Example: destination length 10 at offset 4 and source length 8 at offset 5 give min(6, 3) =
    // 3 bytes.
    case QRV_FRAG_PAIR(QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_BUFFER):
        length = qrv_min(dst_req->data.buffer.length - dst_pos->offset,
                         src_req->data.buffer.length - src_pos->offset);
        memcpy((char *)dst_req->data.buffer.ptr + dst_pos->offset,
               (const char *)src_req->data.buffer.ptr + src_pos->offset, length);
        dst_pos->offset += length;
        src_pos->offset += length;
        return length;
    case QRV_FRAG_PAIR(QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_STREAM):
        // entry, as_iov and iov_pos live only for this call; the buffer's own position is moved
        // here by the result.
        qrv_frag_buffer_as_iov(dst_req, dst_pos, &entry, &as_iov, &iov_pos);
        length = __iov_to_stream(&as_iov, &iov_pos, src_req, src_pos);
        dst_pos->offset += length;
        return length;
    case QRV_FRAG_PAIR(QRV_REQ_DATA_BUFFER, QRV_REQ_DATA_IOV):
        qrv_frag_buffer_as_iov(dst_req, dst_pos, &entry, &as_iov, &iov_pos);
        length = __iov_to_iov(&as_iov, &iov_pos, src_req, src_pos);
        dst_pos->offset += length;
        return length;
    case QRV_FRAG_PAIR(QRV_REQ_DATA_STREAM, QRV_REQ_DATA_BUFFER):
        qrv_frag_buffer_as_iov(src_req, src_pos, &entry, &as_iov, &iov_pos);
        length = __iov_to_stream(&as_iov, &iov_pos, dst_req, dst_pos);
        src_pos->offset += length;
        return length;
    case QRV_FRAG_PAIR(QRV_REQ_DATA_IOV, QRV_REQ_DATA_BUFFER):
        qrv_frag_buffer_as_iov(src_req, src_pos, &entry, &as_iov, &iov_pos);
        length = __iov_to_iov(dst_req, dst_pos, &as_iov, &iov_pos);
        src_pos->offset += length;
        return length;
    // Stream destination: the stream callback unpacks from the source's entries.
    case QRV_FRAG_PAIR(QRV_REQ_DATA_STREAM, QRV_REQ_DATA_IOV):
        return __iov_to_stream(src_req, src_pos, dst_req, dst_pos);
    case QRV_FRAG_PAIR(QRV_REQ_DATA_IOV, QRV_REQ_DATA_STREAM):
        // Stream source: the stream callback packs into the destination's entries.
        return __iov_to_stream(dst_req, dst_pos, src_req, src_pos);
    case QRV_FRAG_PAIR(QRV_REQ_DATA_IOV, QRV_REQ_DATA_IOV):
        return __iov_to_iov(dst_req, dst_pos, src_req, src_pos);
    case QRV_FRAG_PAIR(QRV_REQ_DATA_STREAM, QRV_REQ_DATA_STREAM):
        return __stream_to_stream(dst_req, dst_pos, src_req, src_pos);
    // Any other pair of types copies nothing and leaves both positions alone.
    default:
        return 0;
    }
}
