/* One adapter: its CPUs, ports, addresses, completion queues and events. */
#include "qrv/comp/ib/ib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/sys.h"

/* Words of 32 CPUs in the local-CPU text. */
#define QRV_IB_CPU_WORDS (QRV_IB_MAX_CPUS / 32)

const char *qrv_ib_device_name(qrv_ib_dev_t *ibdev) noexcept
{
    return ibv_get_device_name(ibdev->ibv_context->device);
}

void qrv_ib_parse_local_cpus(const char *text, cpu_set_t *cpu_mask) noexcept
{
    // end starts at the terminating NUL and is moved back over trailing newlines and blanks.
    // Groups are then read right to left, each ending just before end.
    const char *end = text + strlen(text);
    const char *start;
    unsigned word, digit;
    const char *p;

    CPU_ZERO(cpu_mask);

    /* trailing newline and blanks */
    while ((end > text) && ((end[-1] == '\n') || (end[-1] == ' '))) {
        --end;
    }

    /* Groups from the end: the last one holds CPUs 0-31. */
    for (word = 0; (word < QRV_IB_CPU_WORDS) && (end > text); ++word) {
        // start walks back to the byte after the previous comma, or to the text start, so a group
        // is the span [start, end).
        start = end;
        while ((start > text) && (start[-1] != ',')) {
            --start;
        }

        uint32_t value = 0;
        // A group is valid only if it holds 1-8 characters. An empty group (as in "1,,2") or one
        // longer than 8 digits counts as zero.
        int valid      = (start < end) && (end - start <= 8);
        for (p = start; valid && (p < end); ++p) {
            if ((*p >= '0') && (*p <= '9')) {
                digit = *p - '0';
            } else if ((*p >= 'a') && (*p <= 'f')) {
                digit = *p - 'a' + 10;
            } else if ((*p >= 'A') && (*p <= 'F')) {
                digit = *p - 'A' + 10;
            } else {
                valid = 0;
                break;
            }
            // For example, the text "00000000,00000003" gives word 0 the value 3, which sets CPUs
            // 0 and 1, and gives word 1 the value 0.
            value = (value << 4) | digit;
        }
        if (!valid) {
            qrv_debug("ignoring malformed local CPU group '%.*s'", (int)(end - start), start);
            value = 0;
        }

        for (unsigned bit = 0; bit < 32; ++bit) {
            if (value & (1u << bit)) {
                CPU_SET(word * 32 + bit, cpu_mask);
            }
        }

        // Stepping back one more byte skips the comma. At the first group, end becomes text and
        // the loop ends; it also stops after QRV_IB_CPU_WORDS groups.
        end = (start > text) ? start - 1 : text;
    }
}

qrv_error_t qrv_ib_get_device_affinity(const char *ibdev_path, cpu_set_t *cpu_mask) noexcept
{
    char buf[QRV_IB_MAX_CPUS + 1];

    // The device's local_cpus text is read into a buffer of QRV_IB_MAX_CPUS + 1 bytes. A read
    // failure maps to QRV_ERR_IO_ERROR.
    if (qrv_read_file(buf, sizeof(buf), 0, "%s/device/local_cpus", ibdev_path) < 0) {
        return QRV_ERR_IO_ERROR;
    }
    qrv_ib_parse_local_cpus(buf, cpu_mask);
    return QRV_OK;
}

int qrv_ib_is_device_local(qrv_ib_dev_t *ibdev) noexcept
{
    cpu_set_t process_mask;
    long num_cpus;

    if (sched_getaffinity(0, sizeof(process_mask), &process_mask) != 0) {
        qrv_error("sched_getaffinity() failed: %m");
        // If the process affinity cannot be read, the device is treated as local.
        return 1;
    }

    num_cpus = sysconf(_SC_NPROCESSORS_CONF);
    // The device is local when any CPU below both the configured count and QRV_IB_MAX_CPUS is in
    // both the process mask and the device mask.
    for (long cpu = 0; (cpu < num_cpus) && (cpu < QRV_IB_MAX_CPUS); ++cpu) {
        if (CPU_ISSET(cpu, &process_mask) && CPU_ISSET(cpu, &ibdev->cpu_mask)) {
            return 1;
        }
    }
    return 0;
}

struct ibv_port_attr *qrv_ib_dev_port_attr(qrv_ib_dev_t *ibdev, unsigned port_num) noexcept
{
    // Ports are numbered from 1, so port 1 is stored at index 0.
    qrv_assertv((port_num >= 1) && (port_num <= QRV_IB_DEV_MAX_PORTS), "port_num=%u", port_num);
    return &ibdev->ports_attrs[port_num - 1];
}

uint8_t qrv_ib_port_get_link_layer(qrv_ib_dev_t *ibdev, unsigned port_num) noexcept
{
    uint8_t link_layer = qrv_ib_dev_port_attr(ibdev, port_num)->link_layer;

    // A device of unknown type that reports an unspecified link layer is treated as InfiniBand.
    if ((ibdev->dev_type == QRV_IB_DEV_TYPE_UNKNOWN) &&
        (link_layer == IBV_LINK_LAYER_UNSPECIFIED)) {
        return IBV_LINK_LAYER_INFINIBAND;
    }
    return link_layer;
}

qrv_error_t qrv_ib_port_get_addr(qrv_ib_dev_t *ibdev, unsigned port_num, unsigned gid_index,
                                 qrv_ternary_value_t use_grh, qrv_ib_addr_t *addr) noexcept
{
    static const uint8_t zero_gid[16] = {};
    uint8_t link_layer                = qrv_ib_port_get_link_layer(ibdev, port_num);
    union ibv_gid gid;

    // Zeroing first leaves gid all zeros and lid at 0 on the error paths, and leaves gid zero when
    // the address is not global.
    memset(addr, 0, sizeof(*addr));

    if (link_layer > IBV_LINK_LAYER_ETHERNET) {
        qrv_error("invalid link layer: %d", link_layer);
        return QRV_ERR_INVALID_ADDR;
    }

    // Ethernet ports use a GRH unless use_grh is QRV_NO; other ports use one only when it is
    // QRV_YES.
    if (link_layer == IBV_LINK_LAYER_ETHERNET) {
        addr->is_global = (use_grh != QRV_NO);
    } else {
        addr->is_global = (use_grh == QRV_YES);
    }
    addr->lid = qrv_ib_dev_port_attr(ibdev, port_num)->lid;

    if (addr->is_global) {
        if (ibv_query_gid(ibdev->ibv_context, port_num, gid_index, &gid) != 0) {
            qrv_error("ibv_query_gid(port=%d) failed: %m", port_num);
            return QRV_ERR_IO_ERROR;
        }
        // A GID of all zero bytes is refused as a bad index for that port.
        if (!memcmp(gid.raw, zero_gid, sizeof(zero_gid))) {
            qrv_error("Bad GID index (= %d) for port num %d was provided", gid_index, port_num);
            return QRV_ERR_IO_ERROR;
        }
        memcpy(addr->gid, gid.raw, sizeof(addr->gid));
    }
    return QRV_OK;
}

qrv_error_t qrv_ib_arm_cq(struct ibv_cq *cq, int solicited_only) noexcept
{
    if (ibv_req_notify_cq(cq, solicited_only) != 0) {
        qrv_error("failed to arm CQ: %m");
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

int qrv_ib_dev_setenv(qrv_ib_dev_t *ibdev, const char *name, const char *value,
                      int overwrite) noexcept
{
    return QRV_IB_EXP_CALL(ibv_exp_setenv, ibdev->ibv_context, name, value, overwrite);
}

struct ibv_cq *qrv_ib_create_recv_cq(qrv_ib_dev_t *ibdev, int cq_len,
                                     struct ibv_comp_channel *comp_channel, int comp_vector,
                                     const char *cqe_size) noexcept
{
    struct ibv_cq *cq;

    // The environment variable is set on the verbs context before the CQ is created. If setting it
    // fails, no CQ is made and nullptr is returned.
    if ((cqe_size != nullptr) && (qrv_ib_dev_setenv(ibdev, "TRV5_CQE_SIZE", cqe_size, 1) != 0)) {
        qrv_error("failed to set TRV5_CQE_SIZE to %s", cqe_size);
        return nullptr;
    }

    cq = ibv_create_cq(ibdev->ibv_context, cq_len, nullptr, comp_channel, comp_vector);
    if (cq == nullptr) {
        qrv_error("failed to create CQ with %d entries: %m", cq_len);
    }
    return cq;
}

int qrv_ib_ud_qp_to_rts(struct ibv_qp *qp, unsigned port_num) noexcept
{
    struct ibv_qp_attr attr;
    int ret;

    // The verbs state order INIT, RTR, RTS is required. INIT sets P_Key index 0, the port and the
    // UD Q_Key; RTS starts the send PSN at 0. The first failing transition's verbs result is
    // returned.
    memset(&attr, 0, sizeof(attr));
    attr.qp_state   = IBV_QPS_INIT;
    attr.pkey_index = 0;
    attr.port_num   = port_num;
    attr.qkey       = qrv_ib_ud_qkey();
    ret = ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY);
    if (ret != 0) {
        qrv_error("Failed to modify UD QP to INIT: %m");
        return ret;
    }

    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_RTR;
    ret           = ibv_modify_qp(qp, &attr, IBV_QP_STATE);
    if (ret != 0) {
        qrv_error("Failed to modify UD QP to RTR: %m");
        return ret;
    }

    memset(&attr, 0, sizeof(attr));
    attr.qp_state = IBV_QPS_RTS;
    attr.sq_psn   = 0;
    ret           = ibv_modify_qp(qp, &attr, IBV_QP_STATE | IBV_QP_SQ_PSN);
    if (ret != 0) {
        qrv_error("Failed to modify UD QP to RTS: %m");
        return ret;
    }
    return 0;
}

/* The verbs result is an errno value (EINVAL would read as
 * QRV_ERR_UNSUPPORTED, "try the next one"): every failure is an I/O error. */
qrv_error_t qrv_ib_ud_qp_to_rts_status(struct ibv_qp *qp, unsigned port_num) noexcept
{
    return (qrv_ib_ud_qp_to_rts(qp, port_num) == 0) ? QRV_OK : QRV_ERR_IO_ERROR;
}

int __dev_atomic_support(qrv_ib_dev_t *ibdev) noexcept
{
    const struct ibv_exp_device_attr *attr = &ibdev->dev_attr;

    // Returns 2 for big-endian-reply atomics, 1 for any other form of hardware or extended
    // atomics, and 0 for none.
    if (attr->exp_atomic_cap == IBV_EXP_ATOMIC_HCA_REPLY_BE) {
        return 2;
    }
    if ((attr->exp_atomic_cap == IBV_EXP_ATOMIC_HCA) ||
        (attr->exp_atomic_cap == IBV_EXP_ATOMIC_GLOB) ||
        (attr->exp_device_cap_flags & IBV_EXP_DEVICE_EXT_ATOMICS)) {
        return 1;
    }
    return 0;
}

int qrv_ib_device_atomic_support(qrv_ib_dev_t *ibdev) noexcept
{
    // Collapses the 0/1/2 level to a plain yes or no.
    return __dev_atomic_support(ibdev) != 0;
}

int qrv_ib_dev_atomic_be_reply(qrv_ib_dev_t *ibdev, unsigned size, int is_masked) noexcept
{
    /* The size masks have bit n set for n-byte arguments (4 or 8). */
    if (is_masked) {
        // For example, a size of 8 tests bit 3 of the network-endianness mask. Unmasked atomics
        // reply big-endian only with the reply-BE capability.
        return !!(ibdev->dev_attr.masked_atomic.masked_log_atomic_arg_sizes_network_endianness &
                  size);
    }
    return ibdev->dev_attr.exp_atomic_cap == IBV_EXP_ATOMIC_HCA_REPLY_BE;
}

static const char *qrv_ib_event_text(enum ibv_event_type type)
{
    return ibv_event_type_str(type);
}

void qrv_ib_dev_async_event_handler(void *arg) noexcept
{
    qrv_ib_dev_t *ibdev        = (qrv_ib_dev_t *)arg;
    qrv_async_context_t *async = &ibdev->context->async;
    struct ibv_async_event event;

    /* Events log and call the SRQ handlers, neither of which may run in a
     * signal handler that interrupted the allocator or a lock holder: the
     * next progress pass reads them. */
    if (qrv_async_in_signal_handler(async)) {
        // Reading is deferred: the async fd is handed back to the engine to be read by the next
        // progress pass.
        qrv_async_defer_fd(async, ibdev->ibv_context->async_fd);
        return;
    }

    /* The descriptor is watched edge-triggered: an event left unread now
     * would not be announced again. */
    for (;;) {
        // EINTR retries the read. EAGAIN means the queue is empty and ends the loop quietly; any
        // other failure is logged first.
        if (ibv_get_async_event(ibdev->ibv_context, &event) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                qrv_warn("Failed to get IB async event: %m");
            }
            return;
        }

        switch (event.event_type) {
        case IBV_EVENT_QP_FATAL:
        case IBV_EVENT_QP_REQ_ERR:
        case IBV_EVENT_QP_ACCESS_ERR:
            /* The queue pair is in error: its transport fails what used it,
             * which may be the only sign of a fault its peer caused. */
            qrv_error("Fatal error event on %s: %s qp 0x%x", qrv_ib_device_name(ibdev),
                      qrv_ib_event_text(event.event_type), event.element.qp->qp_num);
            // The QP number is stored before the handlers run so each of them can read which queue
            // pair failed.
            ibdev->qp_error_num = event.element.qp->qp_num;
            qrv_notifier_chain_call(&ibdev->qp_error_handlers);
            break;
        case IBV_EVENT_CQ_ERR:
        case IBV_EVENT_PATH_MIG_ERR:
        case IBV_EVENT_DEVICE_FATAL:
        case IBV_EVENT_SRQ_ERR:
            qrv_error("Fatal error event on %s: %s", qrv_ib_device_name(ibdev),
                      qrv_ib_event_text(event.event_type));
            break;
        case IBV_EVENT_SRQ_LIMIT_REACHED:
            qrv_notifier_chain_call(&ibdev->srq_event_handlers);
            break;
        default:
            // Event types up to CLIENT_REREGISTER are ignored without a log.
            if ((int)event.event_type > IBV_EVENT_CLIENT_REREGISTER) {
                qrv_warn("Got unknown IB event %d (%s)", (int)event.event_type,
                         qrv_ib_event_text(event.event_type));
            }
            break;
        }

        // Every event read is acknowledged after handling.
        ibv_ack_async_event(&event);
    }
}

void __qrv_ib_log_tx_wr(const char *file, int line, const char *function, int level,
                        qrv_ib_tx_log_func_t tl_log, void *channel,
                        const struct ibv_send_wr *send_wr) noexcept
{
    char data[QRV_IB_LOG_DATA_SIZE];
    size_t length = 0, n;
    char text[32];

    /* Only as much as the buffer holds: the trace shows the head. */
    for (int i = 0; i < send_wr->num_sge; ++i) {
        // Scatter entries are copied in order until the buffer is full, so length never exceeds
        // sizeof(data).
        n = qrv_min((size_t)send_wr->sg_list[i].length, sizeof(data) - length);
        memcpy(data + length, (const void *)(uintptr_t)send_wr->sg_list[i].addr, n);
        length += n;
        if (length == sizeof(data)) {
            break;
        }
    }

    // For example, two entries sent signaled and inline give the text "2 sg s-i".
    snprintf(text, sizeof(text), "%d sg %c%c%c", send_wr->num_sge,
             (send_wr->send_flags & IBV_SEND_SIGNALED) ? 's' : '-',
             (send_wr->send_flags & IBV_SEND_SOLICITED) ? 'l' : '-',
             (send_wr->send_flags & IBV_SEND_INLINE) ? 'i' : '-');
    tl_log(channel, data, length, text);
}
