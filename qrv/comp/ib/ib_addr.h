/*
 * The address of an InfiniBand port, embedded in the out-of-band, UD and
 * connected-IB channel addresses, and the fixed Q_Key of every UD queue pair.
 */
#ifndef QRV_COMP_IB_IB_ADDR_H_
#define QRV_COMP_IB_IB_ADDR_H_

#include <stddef.h>
#include <stdint.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

/* Wire format, host byte order. */
typedef struct qrv_ib_addr {
    uint8_t  is_global;  /* 1: the peer is reached through a global route header */
    uint8_t  reserved;
    uint16_t lid;
    uint8_t  gid[16];    /* all zero unless is_global */
} qrv_ib_addr_t;

/*
 * The Q_Key of every UD queue pair of the system (out-of-band and UD
 * transports): peers only hear each other when they agree on it, so every
 * process of a job must run with the same value. It is a setting, read once
 * from QRV_IB_UD_QKEY (default QRV_IB_UD_QKEY_DEFAULT). Bit 31 must stay
 * clear: a set bit 31 means "use the queue pair's own key" on a send, which
 * would defeat the sends that use a wrong key on purpose to be dropped.
 */
#define QRV_IB_UD_QKEY_DEFAULT 0x1e2d3c4bu
#define QRV_IB_UD_QKEY_ENV     "QRV_IB_UD_QKEY"

/* The system's UD Q_Key; a malformed value or one with bit 31 set is
 * refused with a warning and the default is used. */
uint32_t qrv_ib_ud_qkey(void) QRV_NOEXCEPT;

/* Parses a Q_Key setting; QRV_ERR_INVALID_PARAM unless it is a whole number
 * below 2^31. */
qrv_error_t qrv_ib_ud_qkey_parse(const char *text, uint32_t *qkey_p) QRV_NOEXCEPT;

/* "lid %u", and for a global address "mac xx:xx:xx:xx:xx:xx" right behind it. */
char *qrv_ib_addr_to_str(const qrv_ib_addr_t *addr, char *buf, size_t max) QRV_NOEXCEPT;

/* Bytes of an IB MTU code (1..5); 0 with an error line for any other code. */
unsigned qrv_ib_mtu_to_size(int ib_mtu) QRV_NOEXCEPT;

QRV_END_C_DECLS

#ifdef __cplusplus
static_assert(sizeof(qrv_ib_addr_t) == 20, "port address");
static_assert(offsetof(qrv_ib_addr_t, lid) == 2, "port address lid");
static_assert(offsetof(qrv_ib_addr_t, gid) == 4, "port address gid");
static_assert((QRV_IB_UD_QKEY_DEFAULT & 0x80000000u) == 0,
              "the UD Q_Key must have bit 31 clear");
#endif

#endif
