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
 * transports): peers only hear each other when they agree on it, so it is a
 * build setting, never a per-process option. Bit 31 must stay clear: a set
 * bit 31 means "use the queue pair's own key" on a send, which would defeat
 * the sends that use a wrong key on purpose to be dropped.
 */
#ifndef QRV_IB_UD_QKEY
#define QRV_IB_UD_QKEY 0x1e2d3c4bu
#endif

/* "lid %u", and for a global address "mac xx:xx:xx:xx:xx:xx" right behind it. */
char *qrv_ib_addr_to_str(const qrv_ib_addr_t *addr, char *buf, size_t max) QRV_NOEXCEPT;

/* Bytes of an IB MTU code (1..5); 0 with an error line for any other code. */
unsigned qrv_ib_mtu_to_size(int ib_mtu) QRV_NOEXCEPT;

QRV_END_C_DECLS

#ifdef __cplusplus
static_assert(sizeof(qrv_ib_addr_t) == 20, "port address");
static_assert(offsetof(qrv_ib_addr_t, lid) == 2, "port address lid");
static_assert(offsetof(qrv_ib_addr_t, gid) == 4, "port address gid");
static_assert((QRV_IB_UD_QKEY & 0x80000000u) == 0, "the UD Q_Key must have bit 31 clear");
#endif

#endif
