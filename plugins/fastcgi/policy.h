// How a pool grows and shrinks, as pure decisions over counts and a clock
// value; the pool applies them to real processes. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/fastcgi/config.h"

namespace korva::fcgi {

// Processes a spawn batch attempts: StartServers for an empty pool, else
// IncrementServers. The batch also stops once the pool holds MaxServers.
int BatchSize(int live, const PoolLimits& limits);
// Whether another attempt of a batch may start.
inline bool MayStartAnother(int attempts_made, int batch, int live, const PoolLimits& limits) {
    return attempts_made < batch && live < limits.max_servers;
}

// One retirement pass over the live processes in start order. `stamps` holds
// each process's surplus stamp (0 = not stamped) and is updated; `live` is
// lowered for every process asked to exit. Returns the indexes to ask.
// While more than StartServers remain, an unstamped process is stamped with
// `now`, a stamped one whose stamp + Timeout lies before `now` is asked to
// exit (never with Timeout 0). Stamps are never cleared.
std::vector<std::size_t> RetirePass(std::vector<int64_t>& stamps, int* live,
                                    const PoolLimits& limits, int64_t now);

// A connection that finds every live process already serving one (or a
// pool without processes) means the pool is too small.
inline bool AllBusy(int open_connections_before, int live) {
    return open_connections_before >= live;
}

}  // namespace korva::fcgi
