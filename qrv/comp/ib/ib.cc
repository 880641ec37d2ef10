/*
 * The "ib" component: finds the host's adapters when a context is created,
 * opens at most two of them with the active ports that IB_PORTS allows, and
 * registers the "ib" memory manager.
 */
#include "qrv/comp/ib/ib.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>

#include "qrv/comp/ib/ib_exp_bind.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/core/qrv.h"
#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/config_parser.h"
#include "qrv/util/sys/sys.h"

// Filled by the registration constructor at the bottom of this file before any context exists;
// qrv_ib_context adds it to the context to reach this component's area.
size_t qrv_ib_component_offset;

static const uint32_t qrv_ib_vendor_ids[] = QRV_IB_VENDOR_ID_TABLE;

static const struct {
    uint32_t part_id;
    unsigned dev_type;
} qrv_ib_part_ids[] = QRV_IB_PART_ID_TABLE;

/* Every spec matches when the list is empty (a record filled by hand). */
static const qrv_ib_port_spec_t qrv_ib_default_port_spec = {
    QRV_IB_CFG_DEVICE_NAME_AUTO, QRV_IB_CFG_PORT_AUTO};

int qrv_ib_is_supported_vendor(uint32_t vendor_id) noexcept
{
    for (uint32_t id : qrv_ib_vendor_ids) {
        if (id == vendor_id) {
            return 1;
        }
    }
    return 0;
}

qrv_ib_dev_type_t qrv_ib_dev_type_of_part(uint32_t part_id) noexcept
{
    // The first entry with this part id decides the type; a part not in the table is
    // QRV_IB_DEV_TYPE_UNKNOWN.
    for (const auto &entry : qrv_ib_part_ids) {
        if (entry.part_id == part_id) {
            return (qrv_ib_dev_type_t)entry.dev_type;
        }
    }
    return QRV_IB_DEV_TYPE_UNKNOWN;
}

int qrv_ib_port_spec_match(const qrv_ib_port_spec_t *spec, const char *dev_name) noexcept
{
    // Both sentinels match any adapter; otherwise the name must equal dev_name, and a null name
    // matches none.
    if ((spec->device_name == QRV_IB_CFG_DEVICE_NAME_AUTO) ||
        (spec->device_name == QRV_IB_CFG_DEVICE_NAME_ANY)) {
        return 1;
    }
    return (spec->device_name != nullptr) && !strcmp(spec->device_name, dev_name);
}

static qrv_ib_port_spec_t *qrv_ib_find_port_spec(qrv_context_opts_t *opts, const char *dev_name)
{
    // With no specs configured, every adapter is taken under the shared default; that spec is
    // never written, since qrv_ib_dev_add skips renaming it.
    if (opts->ib.ports.count == 0) {
        return const_cast<qrv_ib_port_spec_t *>(&qrv_ib_default_port_spec);
    }
    // Otherwise the first matching spec wins, and an adapter that no spec matches gets null and is
    // skipped.
    for (unsigned i = 0; i < opts->ib.ports.count; ++i) {
        if (qrv_ib_port_spec_match(&opts->ib.ports.specs[i], dev_name)) {
            return &opts->ib.ports.specs[i];
        }
    }
    return nullptr;
}

unsigned qrv_ib_port_map_from_spec(const char *dev_name, unsigned phys_port_cnt,
                                   unsigned spec_port) noexcept
{
    unsigned num_ports = phys_port_cnt;

    /* Only ports 1 and 2 have room for their attributes. */
    if (num_ports > QRV_IB_DEV_MAX_PORTS) {
        qrv_warn("IB device '%s' has %u ports: only ports 1 and %u are used", dev_name,
                 phys_port_cnt, QRV_IB_DEV_MAX_PORTS);
        num_ports = QRV_IB_DEV_MAX_PORTS;
    }

    // Any or automatic port selects every kept port, e.g. (1u << 2) - 1 = 0x3 on a two-port
    // adapter and 0x1 on a one-port one.
    if ((spec_port == QRV_IB_CFG_PORT_ANY) || (spec_port == QRV_IB_CFG_PORT_AUTO)) {
        return (1u << num_ports) - 1;
    }

    // Checked against the adapter's real count: on a four-port adapter, port 3 passes here and is
    // then dropped below without a second warning, because 3 > 2.
    if ((spec_port < 1) || (spec_port > phys_port_cnt)) {
        qrv_warn("Skipping IB device '%s' - user-defined port does not exist", dev_name);
        return 0;
    }

    if (spec_port > num_ports) {
        /* the warning above named the limit */
        return 0;
    }
    // A single port: port 2 gives bit 1, 0x2.
    return 1u << (spec_port - 1);
}

/* ibv_fork_init() must come before the first device list of the process and
 * only makes sense once; the environment variable it reads goes with it. */
static void qrv_ib_fork_init(const qrv_context_opts_t *opts)
{
    // Process-wide: every context shares the flag, so only the first context with fork_safe set
    // runs the init, and a failed init is not retried.
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static int done;

    pthread_mutex_lock(&lock);
    if (!done) {
        if (opts->ib.hugetlb_safe) {
            qrv_debug("setting RDMAV_HUGEPAGES_SAFE=1 for ibv_fork_init()");
            setenv("RDMAV_HUGEPAGES_SAFE", "1", 1);
        }
        if (ibv_fork_init() != 0) {
            qrv_warn("fork() safety requested but ibv_fork_init() failed: %m");
        }
        done = 1;
    }
    pthread_mutex_unlock(&lock);
}

static void qrv_ib_dev_release(qrv_ib_dev_t *ibdev)
{
    // Undoes qrv_ib_dev_add in reverse: the async handler goes first, objects made on the
    // protection domain and context go before them, and the context closes last. Each field is
    // checked and cleared, so a slot zeroed by memset and only partly set up is released without
    // touching what was never created.
    if (ibdev->async_fd_registered) {
        qrv_async_remove_fd_handler(&ibdev->context->async, ibdev->ibv_context->async_fd);
        ibdev->async_fd_registered = 0;
    }
    qrv_ib_dev_destroy_umr_qp(ibdev);
    if (ibdev->global_mr != nullptr) {
        ibv_dereg_mr(ibdev->global_mr);
        ibdev->global_mr = nullptr;
    }
    if (ibdev->pd != nullptr) {
        ibv_dealloc_pd(ibdev->pd);
        ibdev->pd = nullptr;
    }
    if (ibdev->ibv_context != nullptr) {
        ibv_close_device(ibdev->ibv_context);
        ibdev->ibv_context = nullptr;
    }
}

/*
 * Opens one listed adapter into the next free slot. QRV_OK: added;
 * QRV_ERR_UNSUPPORTED: skipped, nothing left open; other errors: the
 * component fails, nothing of this adapter left open.
 */
static qrv_error_t qrv_ib_dev_add(qrv_h context, qrv_ib_context_t *ibctx,
                                  struct ibv_device *device, qrv_ib_port_spec_t *spec,
                                  qrv_context_opts_t *opts)
{
    const char *name     = ibv_get_device_name(device);
    // The next free slot; the caller has checked that num_devices is below QRV_IB_MAX_DEVICES. The
    // slot only counts once num_devices grows at the end, so a failed adapter's slot is reused by
    // the next one.
    qrv_ib_dev_t *ibdev  = &ibctx->devices[ibctx->num_devices];
    qrv_error_t status;
    unsigned port_map, port_num;
    char *spec_name;
    int ret;

    // Zeroing leaves every resource null and async_fd_registered 0, which the error path's release
    // relies on.
    memset(ibdev, 0, sizeof(*ibdev));
    ibdev->context   = context;
    ibdev->dev_index = ibctx->num_devices;

    ibdev->ibv_context = ibv_open_device(device);
    if (ibdev->ibv_context == nullptr) {
        qrv_error("Failed to open %s: %m", name);
        return QRV_ERR_IO_ERROR;
    }

    if (QRV_IB_EXP_CALL(ibv_exp_use_priv_env, ibdev->ibv_context) != 0) {
        qrv_warn("failed call to ibv_exp_use_priv_env(): %m");
    }

    /* every attribute group */
    ibdev->dev_attr.comp_mask = IBV_EXP_DEVICE_ATTR_RESERVED - 1;
    ret = QRV_IB_EXP_CALL(ibv_exp_query_device, ibdev->ibv_context, &ibdev->dev_attr);
    if (ret != 0) {
        qrv_error("ibv_query_device() returned %d: %m", ret);
        /* a verbs library without the extension cannot drive this adapter:
         * skip it; any other failure is the adapter's */
        status = (qrv_ib_exp.ibv_exp_query_device == nullptr) ? QRV_ERR_UNSUPPORTED :
                                                                  QRV_ERR_IO_ERROR;
        goto err;
    }

    // Adapters of other vendors are skipped, not failed.
    if (!qrv_ib_is_supported_vendor(ibdev->dev_attr.vendor_id)) {
        qrv_warn("skipping device %s (vendor_id/part_id = 0x%x/0x%x) - not a Tarvenn device",
                 name, ibdev->dev_attr.vendor_id, ibdev->dev_attr.vendor_part_id);
        status = QRV_ERR_UNSUPPORTED;
        goto err;
    }

    qrv_assert(ibdev->dev_attr.phys_port_cnt < 31);
    port_map = qrv_ib_port_map_from_spec(name, ibdev->dev_attr.phys_port_cnt, spec->port_num);
    if (port_map == 0) {
        status = QRV_ERR_UNSUPPORTED;
        goto err;
    }

    ibdev->dev_type = qrv_ib_dev_type_of_part(ibdev->dev_attr.vendor_part_id);

    // Queries only those of ports 1 and 2 that the map selected. An inactive port loses its bit;
    // with the automatic spec, the first active port becomes the whole map and the loop stops, so
    // later ports are not queried. E.g. map 0x3 with port 1 down and port 2 active gives 0x2.
    for (port_num = 1; port_num <= QRV_IB_DEV_MAX_PORTS; ++port_num) {
        if (!(port_map & (1u << (port_num - 1)))) {
            continue;
        }
        ret = ibv_query_port(ibdev->ibv_context, port_num, &ibdev->ports_attrs[port_num - 1]);
        if (ret != 0) {
            qrv_error("ibv_query_port() returned %d: %m", ret);
            status = QRV_ERR_IO_ERROR;
            goto err;
        }
        qrv_debug("IB device '%s' port #%d: port is %s.", name, port_num,
                  ibv_port_state_str(ibdev->ports_attrs[port_num - 1].state));
        if (ibdev->ports_attrs[port_num - 1].state != IBV_PORT_ACTIVE) {
            port_map &= ~(1u << (port_num - 1));
        } else if (spec->port_num == QRV_IB_CFG_PORT_AUTO) {
            port_map = 1u << (port_num - 1);
            break;
        }
    }

    // All selected ports are inactive, so the adapter is skipped.
    if (port_map == 0) {
        qrv_debug("No suitable active ports were found on IB device '%s'.", name);
        status = QRV_ERR_UNSUPPORTED;
        goto err;
    }

    ibdev->pd = ibv_alloc_pd(ibdev->ibv_context);
    if (ibdev->pd == nullptr) {
        qrv_error("Failed to allocate protection domain: %m");
        status = QRV_ERR_IO_ERROR;
        goto err;
    }

    status = qrv_ib_get_device_affinity(device->ibdev_path, &ibdev->cpu_mask);
    if (status != QRV_OK) {
        goto err;
    }

    /* "?" means the first adapter that qualifies: from now on this one. */
    if ((spec->device_name == QRV_IB_CFG_DEVICE_NAME_AUTO) &&
        (spec != &qrv_ib_default_port_spec)) {
        // The name is copied into the user's spec, so qrv_ib_port_spec_match compares names from
        // now on and later adapters no longer match this spec.
        spec_name = (char *)qrv_malloc(strlen(name) + 1, "config_str");
        if (spec_name == nullptr) {
            status = QRV_ERR_NO_MEMORY;
            goto err;
        }
        strcpy(spec_name, name);
        spec->device_name = spec_name;
    }

    status = qrv_ib_dev_init_global_mr(ibdev, opts);
    if (status != QRV_OK) {
        goto err;
    }

    // An adapter without UMR is kept with umr_qp null; any other error fails the component.
    status = qrv_ib_dev_create_umr_qp(ibdev, port_map);
    if (status == QRV_ERR_UNSUPPORTED) {
        qrv_debug("%s: UMR is unsupported", name);
    } else if (status != QRV_OK) {
        goto err;
    }

    if ((opts->ib.hw_atomic_algo == 1) && (ibdev->umr_qp != nullptr)) {
        // A random offset below the page size, cleared down to a multiple of 8: with 4096-byte
        // pages it lies in 0..4088.
        ibdev->atomic_va_offset = qrv_generate_uuid(0) & (qrv_get_page_size() - 1) & ~7ull;
        qrv_debug("%s: using offset 0x%lx for atomics", name,
                  (unsigned long)ibdev->atomic_va_offset);
    }

    qrv_notifier_chain_init(&ibdev->srq_event_handlers);
    qrv_notifier_chain_init(&ibdev->qp_error_handlers);
    // The descriptor becomes non-blocking before the async loop watches it, so reads on it return
    // instead of blocking when no event is queued.
    status = qrv_sys_fcntl_modfl(ibdev->ibv_context->async_fd, O_NONBLOCK, 0);
    if (status != QRV_OK) {
        goto err;
    }
    status = qrv_async_set_fd_handler(&context->async, ibdev->ibv_context->async_fd, EPOLLIN,
                                      qrv_ib_dev_async_event_handler, ibdev);
    if (status != QRV_OK) {
        goto err;
    }
    ibdev->async_fd_registered = 1;

    // The port map is stored and the slot counted only once every step has succeeded.
    ibctx->port_maps[ibctx->num_devices] = port_map;
    ++ibctx->num_devices;
    qrv_debug("added device %s", name);
    return QRV_OK;

err:
    qrv_ib_dev_release(ibdev);
    return status;
}

qrv_error_t qrv_ib_init_devices(qrv_h context, qrv_context_opts_t *opts) noexcept
{
    qrv_ib_context_t *ibctx = qrv_ib_context(context);
    struct ibv_device **dev_list;
    qrv_ib_port_spec_t *spec;
    qrv_error_t status;
    const char *name;
    int num_devices;

    // A missing list means no adapters: the context's area is left untouched and the component
    // fails with QRV_ERR_NO_DEVICE.
    dev_list = ibv_get_device_list(&num_devices);
    if (dev_list == nullptr) {
        qrv_debug("failed to get IB device list, assuming no devices are present");
        return QRV_ERR_NO_DEVICE;
    }

    // Clears num_devices so each context starts with no adapters before any slot is filled.
    memset(ibctx, 0, sizeof(*ibctx));

    for (int i = 0; i < num_devices; ++i) {
        name = ibv_get_device_name(dev_list[i]);

        if (ibctx->num_devices >= QRV_IB_MAX_DEVICES) {
            qrv_warn("Skipping IB device '%s' - up to %d devices are supported", name,
                     QRV_IB_MAX_DEVICES);
            continue;
        }

        spec = qrv_ib_find_port_spec(opts, name);
        if (spec == nullptr) {
            qrv_debug("Skipping IB device '%s' - device not in user-defined list", name);
            continue;
        }

        status = qrv_ib_dev_add(context, ibctx, dev_list[i], spec, opts);
        // Skipped adapters leave no slot in use; any other error releases the adapters already
        // added.
        if (status == QRV_ERR_UNSUPPORTED) {
            continue;
        } else if (status != QRV_OK) {
            goto err;
        }
    }

    // Listing succeeded but no adapter qualified, so the component fails.
    if (ibctx->num_devices == 0) {
        qrv_error("There are no Tarvenn cards detected.");
        status = QRV_ERR_NO_DEVICE;
        goto err;
    }

    ibv_free_device_list(dev_list);
    return QRV_OK;

err:
    // Releases every adapter added so far; the device list is freed on both paths.
    qrv_ib_cleanup_devices(context);
    ibv_free_device_list(dev_list);
    return status;
}

void qrv_ib_cleanup_devices(qrv_h context) noexcept
{
    qrv_ib_context_t *ibctx = qrv_ib_context(context);

    // Only the first num_devices slots hold open adapters; resetting the count makes a second call
    // release nothing.
    for (unsigned i = 0; i < ibctx->num_devices; ++i) {
        qrv_ib_dev_release(&ibctx->devices[i]);
    }
    ibctx->num_devices = 0;
}

qrv_error_t qrv_ib_comp_init(qrv_h context) noexcept
{
    qrv_error_t status;

    qrv_trace_func("context=%p", context);

    // Must come before qrv_ib_init_devices lists the adapters; see qrv_ib_fork_init.
    if (context->opts.ib.fork_safe) {
        qrv_ib_fork_init(&context->opts);
    }

    // Runs before any adapter is opened, since qrv_ib_dev_add tests
    // qrv_ib_exp.ibv_exp_query_device.
    qrv_ib_exp_bind();

    status = qrv_ib_init_devices(context, &context->opts);
    if (status != QRV_OK) {
        return status;
    }

    /* Transports dereference the manager's offsets: without it the
     * component is of no use. */
    status = qrv_register_mm(context, &qrv_ib_mm);
    if (status != QRV_OK) {
        qrv_error("failed to register the ib memory manager: %s", qrv_error_string(status));
        // The adapters are released so that a failed init leaves nothing behind, as
        // qrv_components_init expects of the failing component.
        qrv_ib_cleanup_devices(context);
        return status;
    }
    return QRV_OK;
}

void qrv_ib_comp_cleanup(qrv_h context) noexcept
{
    // The reverse of init: the memory manager is unregistered before the adapters are closed.
    qrv_unregister_mm(context, &qrv_ib_mm);
    qrv_ib_cleanup_devices(context);
}

// The component's descriptor: its area is a qrv_ib_context_t, and offset and list are filled at
// registration.
qrv_component_def_t qrv_ib_component = {
    .name    = "ib",
    .init    = qrv_ib_comp_init,
    .cleanup = qrv_ib_comp_cleanup,
    .size    = sizeof(qrv_ib_context_t),
    .offset  = 0,
    .list    = {nullptr, nullptr},
};

// Priority 201 runs before the "self" and "shm" constructors, so this area is added to the layout
// before theirs.
QRV_COMPONENT_REGISTER(ib, qrv_ib_component, qrv_ib_component_offset, QRV_COMPONENT_PRIO_IB)
