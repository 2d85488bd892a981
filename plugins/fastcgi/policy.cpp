/*
 * Turns a pool's counts, surplus stamps and a clock value into spawn batch sizes and retirement
 * choices, without touching any process.
 */
#include "plugins/fastcgi/policy.h"

namespace korva::fcgi {

int BatchSize(int live, const PoolLimits& limits) {
    return live == 0 ? limits.start_servers : limits.increment_servers;
}

std::vector<std::size_t> RetirePass(std::vector<int64_t>& stamps, int* live,
                                    const PoolLimits& limits, int64_t now) {
    std::vector<std::size_t> retire;
    // Each retirement lowers *live, so the walk stops once only StartServers remain. For example,
    // with StartServers 1, live 3, Timeout 600, stamps 1000 and now 1601, indexes 0 and 1 are
    // retired and index 2 is left unvisited.
    for (std::size_t i = 0; i < stamps.size() && *live > limits.start_servers; ++i) {
        if (stamps[i] == 0) {
            stamps[i] = now;
        } else if (limits.timeout != 0 && stamps[i] + static_cast<int64_t>(limits.timeout) < now) {
            retire.push_back(i);
            --*live;
        }
    }
    return retire;
}

}  // namespace korva::fcgi
