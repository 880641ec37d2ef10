/*
 * Paces a loop that waits for a peer while it progresses its own context,
 * which it cannot leave for a blocking wait: the peer may need this side's
 * answers (acknowledgements, rendezvous replies) before it can go on. The
 * first passes follow each other at once, for an answer already on its way;
 * after that every idle pass naps, from kFirstNapNs doubling up to
 * kMaxNapNs, so that a waiting process leaves the CPUs to its peer and to
 * the adapter's engines that must serve both. On a machine of two CPUs a
 * test of two processes that spin is four busy threads (each process and
 * its softdev engine), and two such tests at once eight; a nap of a fraction
 * of a millisecond costs a wait that long next to nothing.
 *
 *   qrv_test::WaitPace pace;
 *   while (!done()) {
 *       qrv_progress(context);
 *       pace.idle();
 *   }
 *
 * pause_ns() is the nap the next idle() takes, for a loop that blocks on a
 * descriptor of its own instead (poll with that timeout).
 */
#ifndef TEST_COMMON_WAIT_PACE_H_
#define TEST_COMMON_WAIT_PACE_H_

#include <stdint.h>
#include <time.h>

namespace qrv_test {

class WaitPace {
public:
    /* Passes before the first nap: a reply that is already on its way. */
    static constexpr unsigned kEagerPasses = 64;
    static constexpr uint64_t kFirstNapNs  = 1000;
    /* Short against any deadline, long against a progress pass. */
    static constexpr uint64_t kMaxNapNs    = 200000;

    /* After a pass that found nothing to do yet. */
    void idle()
    {
        uint64_t ns = pause_ns();
        if (ns != 0) {
            struct timespec ts = {0, (long)ns};
            nanosleep(&ts, nullptr);
        }
        advance();
    }

    /* The nap of the next idle pass (0: none yet). */
    uint64_t pause_ns() const { return (passes_ < kEagerPasses) ? 0 : nap_ns_; }

    /* Counts a pass that waited by other means for pause_ns(). */
    void advance()
    {
        if (passes_ < kEagerPasses) {
            ++passes_;
        } else if (nap_ns_ < kMaxNapNs) {
            nap_ns_ = (nap_ns_ * 2 < kMaxNapNs) ? nap_ns_ * 2 : kMaxNapNs;
        }
    }

    /* Something moved: the next answer may follow at once again. */
    void reset()
    {
        passes_ = 0;
        nap_ns_ = kFirstNapNs;
    }

private:
    unsigned passes_ = 0;
    uint64_t nap_ns_ = kFirstNapNs;
};

} // namespace qrv_test

#endif
