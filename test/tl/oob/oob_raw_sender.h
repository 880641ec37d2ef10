/*
 * A raw UD queue pair on an out-of-band endpoint's port that sends whatever
 * bytes a test gives it, as a broken or hostile peer might, and the header
 * of a datagram as the transport writes it.
 *
 *   qrv_test::RawSender raw(oob_ep);
 *   raw.send(qrv_test::oob_datagram(QRV_OOB_PACKET_SEND, 5, raw.address(), "hi"));
 */
#ifndef TEST_TL_OOB_OOB_RAW_SENDER_H_
#define TEST_TL_OOB_OOB_RAW_SENDER_H_

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>

#include "qrv/tl/oob/oob.h"

namespace qrv_test {

class RawSender {
public:
    explicit RawSender(qrv_oob_ep_t *target) : target_(target)
    {
        qrv_ib_dev_t *ibdev          = target->super.ibdev;
        struct ibv_qp_init_attr attr = {};

        cq_                   = ibv_create_cq(ibdev->ibv_context, 64, nullptr, nullptr, 0);
        attr.send_cq          = cq_;
        attr.recv_cq          = cq_;
        attr.qp_type          = IBV_QPT_UD;
        attr.cap.max_send_wr  = 32;
        attr.cap.max_recv_wr  = 1;
        attr.cap.max_send_sge = 1;
        attr.cap.max_recv_sge = 1;
        qp_                   = ibv_create_qp(ibdev->pd, &attr);
        mr_                   = ibv_reg_mr(ibdev->pd, buf_, sizeof(buf_), IBV_ACCESS_LOCAL_WRITE);
        EXPECT_TRUE((cq_ != nullptr) && (qp_ != nullptr) && (mr_ != nullptr));
        EXPECT_EQ(0, qrv_ib_ud_qp_to_rts(qp_, target->super.port_num));
        EXPECT_EQ(QRV_OK, qrv_ib_ep_create_ah(&target->super, &target->super.port_addr, &ah_, 0));
    }
    ~RawSender()
    {
        ibv_destroy_ah(ah_);
        ibv_destroy_qp(qp_);
        ibv_dereg_mr(mr_);
        ibv_destroy_cq(cq_);
    }
    RawSender(const RawSender &)            = delete;
    RawSender &operator=(const RawSender &) = delete;

    /* An address that names this queue pair as the sender. */
    qrv_oob_address_t address() const
    {
        qrv_oob_address_t a = target_->address;
        a.tlmap_qpnum       = qp_->qp_num & 0xffffff;
        return a;
    }

    /* Posts the bytes (at most max_size()) and waits for the completion. */
    void send(const std::string &datagram)
    {
        struct ibv_sge sge    = {(uintptr_t)buf_, (uint32_t)datagram.size(), mr_->lkey};
        struct ibv_send_wr wr = {}, *bad;
        struct ibv_wc wc;

        ASSERT_LE(datagram.size(), sizeof(buf_));
        memcpy(buf_, datagram.data(), datagram.size());
        wr.sg_list           = &sge;
        wr.num_sge           = datagram.empty() ? 0 : 1;
        wr.opcode            = IBV_WR_SEND;
        wr.send_flags        = IBV_SEND_SIGNALED;
        wr.wr.ud.ah          = ah_;
        wr.wr.ud.remote_qpn  = target_->qp->qp_num;
        wr.wr.ud.remote_qkey = qrv_ib_ud_qkey();
        ASSERT_EQ(0, ibv_post_send(qp_, &wr, &bad));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ibv_poll_cq(cq_, 1, &wc) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no send completion";
        }
        EXPECT_EQ(IBV_WC_SUCCESS, wc.status);
    }

    static constexpr size_t max_size() { return sizeof(buf_); }

private:
    qrv_oob_ep_t *target_;
    struct ibv_cq *cq_ = nullptr;
    struct ibv_qp *qp_ = nullptr;
    struct ibv_mr *mr_ = nullptr;
    struct ibv_ah *ah_ = nullptr;
    char buf_[512];
};

/* A datagram: the out-of-band header, then the packet. */
inline std::string oob_datagram(uint8_t type, uint32_t tid, const qrv_oob_address_t &sender,
                                const std::string &packet)
{
    qrv_oob_header_t hdr;

    hdr.packet_type = type;
    hdr.tid         = tid;
    hdr.sender_addr = sender;
    return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr)) + packet;
}

} // namespace qrv_test

#endif
