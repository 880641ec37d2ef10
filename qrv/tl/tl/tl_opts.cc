// Table of the options every transport has.
#include "qrv/tl/tl/tl_opts.h"

#include <iterator>

// Names indexed by qrv_rndv_mode_t. The null entry ends the list for the enum parser.
const char *rndv_modes[]   = {"read", "write", "default", nullptr};
const char *qrv_tl_names[] = {"self", "shm", "rc", "dc", "ud", "oob", nullptr};

// Each list holds one name per enum value plus its null end, so adding a value without its name
// stops the build.
static_assert(std::size(rndv_modes) == QRV_RNDV_MODE_LAST + 1);
static_assert(std::size(qrv_tl_names) == QRV_TL_LAST + 1);

// Each row gives the name, default text, help, offset into qrv_tl_ep_opts_t and parser type, and
// the all-null row ends the table. constinit makes the table constant-initialized, so it is ready
// before any dynamic initializer reads it. TIMER's "100ms" lands in timer as seconds, 0.1.
constinit const qrv_config_field_t qrv_tl_ep_opts_table[] = {
    {"RNDV_THRESH", "16384",
     "Threshold for using rendezvous protocol. Smaller value may harm performance but too large value can cause a deadlock in the application.",
     offsetof(qrv_tl_ep_opts_t, rndv_thresh), QRV_CONFIG_TYPE_MEMUNITS},
    {"RNDV_MODE", "default",
     "Rendezvous protocol mode (use remote \"read\" or \"write\"). \"default\" is device-optimal.",
     offsetof(qrv_tl_ep_opts_t, rndv_mode), QRV_CONFIG_TYPE_ENUM(rndv_modes)},
    {"RNDV_WAKEUP_THRESH", "-1",
     "Threshold for forcibly waking up remote side when doing rendezvous protocol.",
     offsetof(qrv_tl_ep_opts_t, rndv_wakeup_thresh), QRV_CONFIG_TYPE_MEMUNITS},
    {"ZCOPY_THRESH", "2040",
     "Threshold for checking zero copy.",
     offsetof(qrv_tl_ep_opts_t, zcopy_thresh), QRV_CONFIG_TYPE_MEMUNITS},
    {"HARD_ZCOPY_THRESH", "65536",
     "QRV will try to map the memory buffer given for send/receive if the usage count times the buffer size is bigger than this value.",
     offsetof(qrv_tl_ep_opts_t, hard_zcopy_thresh), QRV_CONFIG_TYPE_MEMUNITS},
    {"MSS", "8192",
     "Size of the send buffer.",
     offsetof(qrv_tl_ep_opts_t, mss), QRV_CONFIG_TYPE_MEMUNITS},
    {"TIMER", "100ms",
     "Timer to progress the transport asynchronously",
     offsetof(qrv_tl_ep_opts_t, timer), QRV_CONFIG_TYPE_TIME},
    {nullptr, nullptr, nullptr, 0, {}},
};
