/*
 * Fragment copies: message data moved between the data of a request (a
 * buffer, a stream callback or an I/O vector) and plain memory, resuming at a
 * position, so that a message is packed or unpacked one fragment at a time.
 */
#ifndef QRV_UTIL_DATATYPE_FRAG_H_
#define QRV_UTIL_DATATYPE_FRAG_H_

#include <stdint.h>
#include <string.h>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_req.h>
#include "qrv/util/sys/compiler.h"

QRV_BEGIN_C_DECLS

/* A position inside request data: a byte offset in the buffer or stream, or
 * inside I/O vector entry iov_index (0 for the other data types). */
typedef struct qrv_frag_pos {
    uint64_t offset;
    uint32_t iov_index;
} qrv_frag_pos_t;

size_t qrv_frag_copy_mem_to_iov(qrv_req_base_t *req, qrv_frag_pos_t *rpos, const void *src,
                                size_t max) QRV_NOEXCEPT;
size_t qrv_frag_copy_iov_to_mem(void *dest, size_t max, qrv_req_base_t *req,
                                qrv_frag_pos_t *spos) QRV_NOEXCEPT;

/* Copies from one request's data to another's, resuming at both positions and
 * advancing both; returns the bytes copied (less than asked when a side
 * ends). For applications: the library itself packs through the forms below. */
QRV_API size_t qrv_frag_copy(qrv_req_base_t *dst_req, qrv_frag_pos_t *dst_pos,
                             qrv_req_base_t *src_req, qrv_frag_pos_t *src_pos) QRV_NOEXCEPT;

static inline void qrv_frag_pos_init(qrv_frag_pos_t *pos)
{
    pos->offset    = 0;
    pos->iov_index = 0;
}

static inline size_t qrv_frag_pos_absolute_offset(const qrv_req_base_t *req,
                                                  const qrv_frag_pos_t *pos)
{
    size_t offset = pos->offset;

    if (req->data_type == QRV_REQ_DATA_IOV) {
        for (uint32_t i = 0; i < pos->iov_index; ++i) {
            offset += req->data.iov.vector[i].length;
        }
    }
    return offset;
}

/* Unpacks up to max bytes of plain memory into the request at rpos. */
static inline size_t qrv_frag_copy_from_mem(qrv_req_base_t *req, qrv_frag_pos_t *rpos,
                                            const void *src, size_t max)
{
    size_t length;

    switch (req->data_type) {
    case QRV_REQ_DATA_BUFFER:
        length = qrv_min(max, req->data.buffer.length - rpos->offset);
        memcpy((char *)req->data.buffer.ptr + rpos->offset, src, length);
        break;
    case QRV_REQ_DATA_STREAM:
        length = qrv_min(max, req->data.stream.length - rpos->offset);
        length = req->data.stream.cb((void *)src, length, rpos->offset, req->context);
        break;
    case QRV_REQ_DATA_IOV:
        return qrv_frag_copy_mem_to_iov(req, rpos, src, max);
    default:
        return 0;
    }
    rpos->offset += length;
    return length;
}

/* Packs a stream request from its start into plain memory: min(length, max)
 * bytes in all, ending early when a call handles nothing. */
static inline size_t qrv_frag_copy_stream_to_mem(void *dest, size_t max, qrv_req_base_t *req)
{
    size_t total = qrv_min(req->data.stream.length, max);
    size_t done  = 0, n;

    while (done < total) {
        n = req->data.stream.cb((char *)dest + done, total - done, done, req->context);
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

QRV_END_C_DECLS

#endif
