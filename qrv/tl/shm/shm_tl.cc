// Descriptor and options table of the shared-memory transport.
#include "qrv/tl/shm/shm.h"

/* alias rows find their main row through sub-records at offset 0 */
static_assert(offsetof(qrv_shm_ep_opts_t, tl) == 0, "common options lead the record");

/* Medium buffers of 32 KiB of data: a message the sender copies in and the
 * receiver copies out goes in four times fewer packets than with 8 KiB, and
 * each packet costs each side a progress pass, a FIFO claim and a locked
 * instruction that waits for the copy's stores; at 64 KiB and above that
 * overhead, not the copies, bounded the default path. The protocol's header
 * travels in the same buffer, so the buffer holds 32 KiB plus 64 bytes (the
 * payload alignment): a buffer of exactly 32 KiB sent every message of a
 * power-of-two size as whole fragments plus one of a few bytes, which cost
 * as much as a whole one and halved the bandwidth at 32 KiB. */
constinit const qrv_config_field_t qrv_shm_ep_opts_table[] = {
    {"", "HARD_ZCOPY_THRESH=2048;RNDV_THRESH=16384;MSS=32832", "", offsetof(qrv_shm_ep_opts_t, tl),
     QRV_CONFIG_TYPE_TABLE(qrv_tl_ep_opts_table)},
    {"RX_MAX_BUFFERS", "-1",
     "Maximal number of receive buffers for endpoint. -1 is infinite.",
     offsetof(qrv_shm_ep_opts_t, rx.max_bufs), QRV_CONFIG_TYPE_INT},
    {"RX_MAX_MEDIUM_BUFFERS", "-1",
     "Maximal number of medium sized receive buffers for one endpoint. -1 is infinite.",
     offsetof(qrv_shm_ep_opts_t, rx.max_medium_bufs), QRV_CONFIG_TYPE_INT},
    {"FIFO_SIZE", "64",
     "Size of the shmem tl's fifo.",
     offsetof(qrv_shm_ep_opts_t, fifo_size), QRV_CONFIG_TYPE_UINT},
    {"WRITE_RETRY_COUNT", "64",
     "Number of retries in case where can't write to the remote process.",
     offsetof(qrv_shm_ep_opts_t, write_retry_count), QRV_CONFIG_TYPE_UINT},
    {"READ_RETRY_COUNT", "64",
     "Number of retries in case where can't read from the shmem FIFO (for multi-thread support).",
     offsetof(qrv_shm_ep_opts_t, read_retry_count), QRV_CONFIG_TYPE_UINT},
    {"KNEM_MAX_SIMULTANEOUS", "0",
     "Maximum number of simultaneous ongoing knem operations to support in shmem tl.",
     offsetof(qrv_shm_ep_opts_t, knem_max_simultaneous), QRV_CONFIG_TYPE_UINT},
    {"USE_KNEM_DMA", "n",
     "Whether or not to offload to the DMA engine when using KNEM",
     offsetof(qrv_shm_ep_opts_t, is_using_knem_dma), QRV_CONFIG_TYPE_BOOL},
    {"KNEM_DMA_CHUNK_SIZE", "64MB",
     "Size of a single chunk to be transfered in one dma operation.\nLarger values may not work since they are not supported by the dma engine",
     offsetof(qrv_shm_ep_opts_t, dma_chunk_size), QRV_CONFIG_TYPE_MEMUNITS},
    {"RELEASE_FIFO_FACTOR", "0.5",
     "Frequency of resource releasing on the receiver's side in shmem tl.\nThis value refers to the percentage of the fifo size. (must be >= 0 and < 1)",
     offsetof(qrv_shm_ep_opts_t, release_fifo_factor), QRV_CONFIG_TYPE_DOUBLE},
    {"HUGETLB_MODE", "try",
     "Enable using huge pages for internal shared memory buffers.Possible values are:\n y   - Allocate memory using huge pages only.\n n   - Allocate memory using regular pages only.\n try - Try to allocate memory using huge pages and if it fails, allocate regular pages.\n",
     offsetof(qrv_shm_ep_opts_t, hugetlb_mode), QRV_CONFIG_TYPE_TERNARY},
    {"RX_BUFF_LEN", nullptr, "", offsetof(qrv_shm_ep_opts_t, tl.mss), QRV_CONFIG_TYPE_MEMUNITS},
    {nullptr, nullptr, nullptr, 0, {}},
};

/* The transport has no header of its own. */
void qrv_shm_dump_header(const void **data_p, size_t *size_p, char *buf, size_t max) noexcept
{
    buf[0] = '\0';
}

constinit const qrv_tl_t qrv_shm_tl = {
    .tl_id                   = QRV_TL_SHM,
    .address_len             = sizeof(qrv_shm_channel_address_t),
    .reachability            = QRV_TL_PROXIMITY_MACHINE,
    .ep_create               = qrv_shm_ep_create,
    .ep_destroy              = qrv_shm_ep_destroy,
    .channel_create          = qrv_shm_channel_create,
    .channel_get_address     = qrv_shm_channel_get_address,
    .channel_connect         = qrv_shm_channel_connect,
    .channel_destroy         = qrv_shm_channel_destroy,
    .channel_update_credits  = qrv_shm_channel_update_credits,
    .dump_header             = qrv_shm_dump_header,
    .channel_get_remote_data = nullptr,
    .channel_sw_rdma_release = nullptr,
};
