// Log lines about channels and the traces of the packets transports send
// and receive.
#include <alloca.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qrv/proto/proto_tl.h"
#include "qrv/tl/tl/tl.h"

// Turns transport channel events and packets into log lines under the connection category.
// qrv_tl_channel_vlog prefixes each line with "[transport:peer] ", capped at QRV_TL_LOG_PREFIX_MAX
// characters. A packet line prints the transport header through its dump_header, then the
// protocol's dump of the rest, then an optional caller comment in parentheses.
#define QRV_TL_LOG_PREFIX_MAX 63

// A null channel logs with an empty prefix. A channel without a connection gets an empty peer
// name, as in "[ud:] ".
static void qrv_tl_channel_vlog(const qrv_tl_channel_t *channel, const char *file,
                                unsigned line, const char *function, qrv_log_level_t level,
                                const char *format, va_list ap)
{
    char prefix[QRV_TL_LOG_PREFIX_MAX + 1] = "";
    const char *peer;

    if (channel != nullptr) {
        peer = (channel->conn != nullptr) ? qrv_proto_conn_peer_name(channel->conn) : "";
        snprintf(prefix, sizeof(prefix), "[%s:%s] ", qrv_tl_name(channel->ep->tl), peer);
    }
    __qrv_vlog(file, line, function, QRV_LOG_CATEGORY_CONN, level, prefix, format, ap);
}

void __qrv_tl_channel_log(const qrv_tl_channel_t *channel, const char *file, unsigned line,
                          const char *function, qrv_log_level_t level, const char *format,
                          ...) noexcept
{
    va_list ap;

    va_start(ap, format);
    qrv_tl_channel_vlog(channel, file, line, function, level, format, ap);
    va_end(ap);
}

void __qrv_tl_packet_to_str(const qrv_tl_t *tl, qrv_tl_channel_t *channel, const void *data,
                            size_t size, char *buf, size_t max) noexcept
{
    size_t length;

    // buf must hold max + 1 bytes, since the terminator is written at buf[max]. Clearing it first
    // leaves an empty string if dump_header writes nothing.
    buf[0] = '\0';
    // data and size are passed by address so that the protocol dump below starts where the
    // transport header ends.
    tl->dump_header(&data, &size, buf, max);
    buf[max] = '\0';
    if (data == nullptr) {
        return; /* no protocol packet behind the header (an acknowledgement) */
    }

    length = strlen(buf);
    // The separating space is added only while room is left. With max 10 and a 10-character
    // header, no space is added and the protocol dump gets max + 1 - 10 = 1 byte, room only for
    // its terminator.
    if (length < max) {
        buf[length++] = ' ';
        buf[length]   = '\0';
    }
    qrv_proto_dump_packet(channel, data, size, buf + length, max + 1 - length);
    buf[max] = '\0';
}

static void qrv_tl_channel_vlog_packet(const char *file, unsigned line, const char *function,
                                       qrv_log_level_t level, const char *direction,
                                       const qrv_tl_t *tl, qrv_tl_channel_t *channel,
                                       const void *data, size_t size, const char *comment,
                                       va_list ap)
{
    // Both buffers sit on the stack for this call only, each one log buffer plus its terminator.
    size_t max   = qrv_log_buffer_size();
    char *packet = static_cast<char *>(alloca(max + 1));
    char *text;

    __qrv_tl_packet_to_str(tl, channel, data, size, packet, max);
    if (comment == nullptr) {
        __qrv_tl_channel_log(channel, file, line, function, level, "%s: %s", direction, packet);
        return;
    }

    text = static_cast<char *>(alloca(max + 1));
    // The comment is formatted on its own, so its arguments are read only when a comment is given.
    // Its text is cut at max characters.
    vsnprintf(text, max + 1, comment, ap);
    __qrv_tl_channel_log(channel, file, line, function, level, "%s: %s (%s)", direction, packet,
                         text);
}

void __qrv_tl_channel_log_tx(const char *file, unsigned line, const char *function,
                             qrv_log_level_t level, const qrv_tl_t *tl,
                             qrv_tl_channel_t *channel, const void *data, size_t size,
                             const char *comment, ...) noexcept
{
    va_list ap;

    va_start(ap, comment);
    qrv_tl_channel_vlog_packet(file, line, function, level, "TX", tl, channel, data, size,
                               comment, ap);
    va_end(ap);
}

void __qrv_tl_channel_log_rx(const char *file, unsigned line, const char *function,
                             qrv_log_level_t level, const qrv_tl_t *tl,
                             qrv_tl_channel_t *channel, const void *data, size_t size,
                             const char *comment, ...) noexcept
{
    va_list ap;

    va_start(ap, comment);
    qrv_tl_channel_vlog_packet(file, line, function, level, "RX", tl, channel, data, size,
                               comment, ap);
    va_end(ap);
}
