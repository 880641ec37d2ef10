/* Helpers of the InfiniBand component tests: log capture, environment
 * settings of the software adapter, and fake adapters for the pure parts. */
#ifndef TEST_COMP_IB_IB_TEST_UTIL_H_
#define TEST_COMP_IB_IB_TEST_UTIL_H_

#include <stdlib.h>
#include <string.h>

#include <string>
#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qrv/comp/ib/ib.h"
#include "qrv/core/global_opts.h"

namespace ibtest {

/* Log lines of the library at debug level while it lives. */
class LogCapture {
public:
    LogCapture() : saved_(qrv_global_opts.log_level)
    {
        qrv_global_opts.log_level = QRV_LOG_LEVEL_DEBUG;
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~LogCapture()
    {
        if (!done_) {
            text();
        }
    }
    const std::string &text()
    {
        if (!done_) {
            fflush(stdout);
            text_ = testing::internal::GetCapturedStdout();
            qrv_global_opts.log_level = saved_;
            done_ = true;
        }
        return text_;
    }
    bool has(const std::string &line) { return text().find(line) != std::string::npos; }

private:
    qrv_log_level_t saved_;
    std::string     text_;
    bool            done_ = false;
};

/* Environment variables set for the life of the object. */
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> vars)
    {
        for (auto &v : vars) {
            const char *old = getenv(v.first);
            saved_.emplace_back(v.first, old ? std::make_pair(true, std::string(old)) :
                                               std::make_pair(false, std::string()));
            setenv(v.first, v.second, 1);
        }
    }
    ~ScopedEnv()
    {
        for (auto &s : saved_) {
            if (s.second.first) {
                setenv(s.first.c_str(), s.second.second.c_str(), 1);
            } else {
                unsetenv(s.first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

/* An adapter record with what the pure helpers read: ports in the map are
 * active with the given link layer, LID and LMC. */
inline void fake_dev(qrv_ib_dev_t *ibdev, unsigned dev_index, unsigned num_ports,
                     uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND, uint16_t lid = 0x10,
                     uint8_t lmc = 0)
{
    memset(ibdev, 0, sizeof(*ibdev));
    ibdev->dev_index                = dev_index;
    ibdev->dev_type                 = QRV_IB_DEV_TYPE_ZENTRIX5;
    ibdev->dev_attr.phys_port_cnt   = (uint8_t)num_ports;
    for (unsigned p = 0; p < QRV_IB_DEV_MAX_PORTS; ++p) {
        ibdev->ports_attrs[p].state       = IBV_PORT_ACTIVE;
        ibdev->ports_attrs[p].link_layer  = link_layer;
        ibdev->ports_attrs[p].lid         = lid;
        ibdev->ports_attrs[p].lmc         = lmc;
        ibdev->ports_attrs[p].gid_tbl_len = 4;
        ibdev->ports_attrs[p].active_mtu  = IBV_MTU_4096;
    }
}

} // namespace ibtest

#endif
