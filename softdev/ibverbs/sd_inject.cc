/* softdev fault injection for datagrams (placeholder until rules exist). */
#include "sd.h"

sd_inject_verdict sd_inject_check(const sd_pkt_hdr *hdr, const uint8_t *payload, uint64_t *delay_ns)
{
    return SD_INJ_PASS;
}

void sd_inject_load_env() {}
void sd_inject_poll_delayed() {}

bool sd_inject_hold(int dst_slot, const sd_pkt_hdr *hdr, const uint8_t *payload, uint64_t delay_ns)
{
    return false;
}
