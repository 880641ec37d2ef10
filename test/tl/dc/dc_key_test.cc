/* The DC access key setting: every process of a job must arrive at the
 * same key, so a malformed value is refused rather than read in part. */
#include <gtest/gtest.h>

#include "qrv/tl/dc/dc_key.h"

namespace {

TEST(DcAccessKey, ParsesWholeNumbersOnly)
{
    struct {
        const char *text;
        qrv_error_t status;
        uint64_t key;
    } cases[] = {
        {"0x1a2b3c4d5e6f7081", QRV_OK, 0x1a2b3c4d5e6f7081ull},
        {"0xffffffffffffffff", QRV_OK, ~0ull},
        {"12345", QRV_OK, 12345},
        {"0", QRV_OK, 0},
        {"", QRV_ERR_INVALID_PARAM, 0},
        {"-1", QRV_ERR_INVALID_PARAM, 0},
        {" 5", QRV_ERR_INVALID_PARAM, 0},
        {"12abc", QRV_ERR_INVALID_PARAM, 0},
        {"0x10000000000000000", QRV_ERR_INVALID_PARAM, 0},
    };

    for (const auto &c : cases) {
        uint64_t key = 7;
        EXPECT_EQ(c.status, qrv_dc_access_key_parse(c.text, &key)) << "'" << c.text << "'";
        EXPECT_EQ((c.status == QRV_OK) ? c.key : 7u, key) << "'" << c.text << "'";
    }
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_dc_access_key_parse(nullptr, nullptr));
}

} // namespace
