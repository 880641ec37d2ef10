/* Statistics for a test's duration (in a build that keeps them): counters
 * of connections and endpoints tell which path a message took. */
#ifndef TEST_COMMON_STATS_ON_H_
#define TEST_COMMON_STATS_ON_H_

#include "qrv/core/global_opts.h"
#include "qrv/util/stats/stats.h"

namespace qrv_test {

/* A counter of a statistics node, or -1 where the build keeps none. */
inline long long StatsCounter(const qrv_stats_node_t *node, unsigned index)
{
    return (node == nullptr) ? -1 : (long long)node->counters[index];
}

class StatsOn {
public:
    StatsOn()
    {
        qrv_stats_cleanup();
        saved_                     = qrv_global_opts.stats_dest;
        qrv_global_opts.stats_dest = const_cast<char *>("file:/dev/null");
        qrv_stats_init();
    }
    ~StatsOn()
    {
        qrv_stats_cleanup();
        qrv_global_opts.stats_dest = saved_;
        qrv_stats_init();
    }
    StatsOn(const StatsOn &)            = delete;
    StatsOn &operator=(const StatsOn &) = delete;

private:
    char *saved_;
};

} // namespace qrv_test

#endif
