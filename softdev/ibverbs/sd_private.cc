/*
 * The verbs library's private provider interface (version node
 * IBVERBS_PRIVATE_34). Only hardware providers call it; softdev is its own
 * provider, but a program that links a library built against this interface
 * must load. Every call fails as its kind does (an errno value, -1, NULL) with
 * one log line; none is reached by a verbs program running on softdev. The
 * parameters are not read, so none are declared.
 *
 * A provider library that a program loads anyway (the system's fabric
 * library links several) registers here in vain and then meets softdev's
 * devices through its own calls: it finds no provider table of its own after
 * a device and an extended context without calls, and declines them.
 */
#include "sd.h"

#include <errno.h>

void sd_unemulated(std::atomic<bool> *said, const char *name);

#define SD_PRIVATE_ERR(name) \
    SD_API int name() noexcept \
    { \
        static std::atomic<bool> said; \
        sd_unemulated(&said, #name); \
        return EOPNOTSUPP; \
    }

#define SD_PRIVATE_NULL(name) \
    SD_API void *name() noexcept \
    { \
        static std::atomic<bool> said; \
        sd_unemulated(&said, #name); \
        errno = EOPNOTSUPP; \
        return nullptr; \
    }

#define SD_PRIVATE_VOID(name) \
    SD_API void name() noexcept \
    { \
        static std::atomic<bool> said; \
        sd_unemulated(&said, #name); \
    }

/* Commands to the kernel: an errno value each. */
SD_PRIVATE_ERR(execute_ioctl)
SD_PRIVATE_ERR(ibv_cmd_advise_mr)
SD_PRIVATE_ERR(ibv_cmd_alloc_dm)
SD_PRIVATE_ERR(ibv_cmd_alloc_mw)
SD_PRIVATE_ERR(ibv_cmd_alloc_pd)
SD_PRIVATE_ERR(ibv_cmd_attach_mcast)
SD_PRIVATE_ERR(ibv_cmd_close_xrcd)
SD_PRIVATE_ERR(ibv_cmd_create_ah)
SD_PRIVATE_ERR(ibv_cmd_create_counters)
SD_PRIVATE_ERR(ibv_cmd_create_cq)
SD_PRIVATE_ERR(ibv_cmd_create_cq_ex)
SD_PRIVATE_ERR(ibv_cmd_create_flow)
SD_PRIVATE_ERR(ibv_cmd_create_flow_action_esp)
SD_PRIVATE_ERR(ibv_cmd_create_qp)
SD_PRIVATE_ERR(ibv_cmd_create_qp_ex)
SD_PRIVATE_ERR(ibv_cmd_create_qp_ex2)
SD_PRIVATE_ERR(ibv_cmd_create_rwq_ind_table)
SD_PRIVATE_ERR(ibv_cmd_create_srq)
SD_PRIVATE_ERR(ibv_cmd_create_srq_ex)
SD_PRIVATE_ERR(ibv_cmd_create_wq)
SD_PRIVATE_ERR(ibv_cmd_dealloc_mw)
SD_PRIVATE_ERR(ibv_cmd_dealloc_pd)
SD_PRIVATE_ERR(ibv_cmd_dereg_mr)
SD_PRIVATE_ERR(ibv_cmd_destroy_ah)
SD_PRIVATE_ERR(ibv_cmd_destroy_counters)
SD_PRIVATE_ERR(ibv_cmd_destroy_cq)
SD_PRIVATE_ERR(ibv_cmd_destroy_flow)
SD_PRIVATE_ERR(ibv_cmd_destroy_flow_action)
SD_PRIVATE_ERR(ibv_cmd_destroy_qp)
SD_PRIVATE_ERR(ibv_cmd_destroy_rwq_ind_table)
SD_PRIVATE_ERR(ibv_cmd_destroy_srq)
SD_PRIVATE_ERR(ibv_cmd_destroy_wq)
SD_PRIVATE_ERR(ibv_cmd_detach_mcast)
SD_PRIVATE_ERR(ibv_cmd_free_dm)
SD_PRIVATE_ERR(ibv_cmd_get_context)
SD_PRIVATE_ERR(ibv_cmd_modify_cq)
SD_PRIVATE_ERR(ibv_cmd_modify_flow_action_esp)
SD_PRIVATE_ERR(ibv_cmd_modify_qp)
SD_PRIVATE_ERR(ibv_cmd_modify_qp_ex)
SD_PRIVATE_ERR(ibv_cmd_modify_srq)
SD_PRIVATE_ERR(ibv_cmd_modify_wq)
SD_PRIVATE_ERR(ibv_cmd_open_qp)
SD_PRIVATE_ERR(ibv_cmd_open_xrcd)
SD_PRIVATE_ERR(ibv_cmd_post_recv)
SD_PRIVATE_ERR(ibv_cmd_post_send)
SD_PRIVATE_ERR(ibv_cmd_post_srq_recv)
SD_PRIVATE_ERR(ibv_cmd_query_context)
SD_PRIVATE_ERR(ibv_cmd_query_device_any)
SD_PRIVATE_ERR(ibv_cmd_query_mr)
SD_PRIVATE_ERR(ibv_cmd_query_port)
SD_PRIVATE_ERR(ibv_cmd_query_qp)
SD_PRIVATE_ERR(ibv_cmd_query_srq)
SD_PRIVATE_ERR(ibv_cmd_read_counters)
SD_PRIVATE_ERR(ibv_cmd_reg_dm_mr)
SD_PRIVATE_ERR(ibv_cmd_reg_dmabuf_mr)
SD_PRIVATE_ERR(ibv_cmd_reg_mr)
SD_PRIVATE_ERR(ibv_cmd_req_notify_cq)
SD_PRIVATE_ERR(ibv_cmd_rereg_mr)
SD_PRIVATE_ERR(ibv_cmd_resize_cq)

/* Polling through the kernel returns a count, or a negative errno value. */
SD_API int ibv_cmd_poll_cq() noexcept
{
    static std::atomic<bool> said;
    sd_unemulated(&said, "ibv_cmd_poll_cq");
    return -EOPNOTSUPP;
}

/* A sysfs read returns its length, or -1 with errno. */
SD_API int ibv_read_ibdev_sysfs_file() noexcept
{
    static std::atomic<bool> said;
    sd_unemulated(&said, "ibv_read_ibdev_sysfs_file");
    errno = EOPNOTSUPP;
    return -1;
}

/* Objects and contexts of a provider. */
SD_PRIVATE_NULL(_verbs_init_and_alloc_context)
SD_PRIVATE_NULL(verbs_open_device)
SD_PRIVATE_VOID(verbs_init_cq)
SD_PRIVATE_VOID(verbs_register_driver_34)
SD_PRIVATE_VOID(verbs_set_ops)
SD_PRIVATE_VOID(verbs_uninit_context)

/* A failed destroy is never taken for a device that went away. */
SD_API bool verbs_allow_disassociate_destroy() noexcept
{
    return false;
}

/* The provider's log and the command-buffer helper. */
SD_API void __verbs_log() noexcept {}

SD_API unsigned int __ioctl_final_num_attrs() noexcept
{
    static std::atomic<bool> said;
    sd_unemulated(&said, "__ioctl_final_num_attrs");
    return 0;
}
