/* A poll-mode context: nothing runs in the background, so every callback of
 * a test runs from the test's own progress calls. */
#ifndef TEST_CORE_CONTEXT_FIXTURE_H_
#define TEST_CORE_CONTEXT_FIXTURE_H_

#include <string.h>

#include <gtest/gtest.h>

#include "qrv/core/qrv.h"

class PollContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&opts_, 0, sizeof(opts_));
        opts_.async_mode = QRV_ASYNC_MODE_POLL;
        ASSERT_EQ(QRV_OK, qrv_init(&opts_, &context_));
    }

    void TearDown() override { qrv_cleanup(context_); }

    /* Occupied slots of the progress chain. */
    unsigned chain_length() const
    {
        unsigned n = 0;
        while ((n < QRV_NOTIFIER_CHAIN_MAX) &&
               (context_->progress_chain.elems[n].func != nullptr)) {
            ++n;
        }
        return n;
    }

    const qrv_notifier_chain_elem_t &slot(unsigned i) const
    {
        return context_->progress_chain.elems[i];
    }

    qrv_context_opts_t opts_;
    qrv_h context_ = nullptr;
};

#endif
