/* Helpers of the InfiniBand component tests: contexts on the software
 * adapter, and fake adapters for the pure parts; log capture and
 * environment settings come from test/common. */
#ifndef TEST_COMP_IB_IB_TEST_UTIL_H_
#define TEST_COMP_IB_IB_TEST_UTIL_H_

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/scoped_env.h"

#include "qrv/comp/ib/ib.h"
#include "qrv/core/global_opts.h"
#include "qrv/core/qrv.h"
#include "qrv/util/sys/config_parser.h"
#include "qrv_build_config.h"

namespace ibtest {

/* The shared helpers of test/common, under the names these tests use. */
using qrv_test::LogCapture;
using qrv_test::ScopedEnv;
inline constexpr bool kDebugLogged = qrv_test::LogLevelBuilt(QRV_LOG_LEVEL_DEBUG);

/* An adapter record with what the pure helpers read: ports in the map are
 * active with the given link layer, LID and LMC. */
inline void fake_dev(qrv_ib_dev_t *ibdev, unsigned dev_index, unsigned num_ports,
                     uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND, uint16_t lid = 0x10,
                     uint8_t lmc = 0)
{
    memset(ibdev, 0, sizeof(*ibdev));
    ibdev->dev_index              = dev_index;
    ibdev->dev_type               = QRV_IB_DEV_TYPE_ZENTRIX5;
    ibdev->dev_attr.phys_port_cnt = (uint8_t)num_ports;
    for (unsigned p = 0; p < QRV_IB_DEV_MAX_PORTS; ++p) {
        ibdev->ports_attrs[p].state       = IBV_PORT_ACTIVE;
        ibdev->ports_attrs[p].link_layer  = link_layer;
        ibdev->ports_attrs[p].lid         = lid;
        ibdev->ports_attrs[p].lmc         = lmc;
        ibdev->ports_attrs[p].gid_tbl_len = 4;
        ibdev->ports_attrs[p].active_mtu  = IBV_MTU_4096;
    }
}

struct Spec {
    const char *device; /* "*", "?" or a name */
    unsigned port;      /* QRV_IB_CFG_PORT_* or a number */
};

/* A poll-mode context with the given port specs (the rest of the options
 * from the option table's defaults). */
class IbContext {
public:
    qrv_error_t open(std::vector<Spec> specs, int hw_atomic_algo = 1, int enable_odp = 0)
    {
        opts_                        = {};
        opts_.async_mode             = QRV_ASYNC_MODE_POLL;
        opts_.ib.hw_atomic_algo      = hw_atomic_algo;
        opts_.mem.enable_odp         = enable_odp;
        opts_.ib.odp.prefetch_thresh = 65536;
        specs_.clear();
        names_.clear();
        names_.reserve(specs.size());
        for (const auto &s : specs) {
            char *device;
            if (!strcmp(s.device, "*")) {
                device = QRV_IB_CFG_DEVICE_NAME_ANY;
            } else if (!strcmp(s.device, "?")) {
                device = QRV_IB_CFG_DEVICE_NAME_AUTO;
            } else {
                names_.emplace_back(s.device);
                device = names_.back().data();
            }
            specs_.push_back({device, s.port});
        }
        opts_.ib.ports.specs = specs_.data();
        opts_.ib.ports.count = (unsigned)specs_.size();
        return qrv_init(&opts_, &context_);
    }

    ~IbContext()
    {
        if (context_ != nullptr) {
            qrv_cleanup(context_);
        }
    }

    qrv_ib_context_t *ib() { return qrv_ib_context(context_); }

    std::vector<std::string> devices()
    {
        std::vector<std::string> names;
        for (unsigned i = 0; i < ib()->num_devices; ++i) {
            names.push_back(qrv_ib_device_name(&ib()->devices[i]));
        }
        return names;
    }

    qrv_h context_ = nullptr;

private:
    qrv_context_opts_t opts_;
    std::vector<qrv_ib_port_spec_t> specs_;
    std::vector<std::string> names_;
};

inline constexpr unsigned ANY  = QRV_IB_CFG_PORT_ANY;
inline constexpr unsigned AUTO = QRV_IB_CFG_PORT_AUTO;

} // namespace ibtest

#endif
