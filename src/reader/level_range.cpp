#include "reader/level_range.h"

#include <algorithm>
#include <limits>

namespace nebu {

// The loops below are plain loops: they cost a few nanoseconds per request,
// far less than starting tasks to share them out would.
void ComputeLevelRange(const std::vector<LevelRecord>& levels, std::vector<InternalRequest>& requests,
                       std::uint32_t& first, std::uint32_t& last) {
    const auto levelCount = static_cast<std::uint32_t>(levels.size());
    first = levelCount;
    last = 0;
    if (levels.empty()) return;
    std::vector<std::uint64_t> reach(levelCount + 1);  // cumulative capacity up to each level
    std::uint64_t sum = 0;
    for (std::uint32_t level = 0; level <= levelCount; ++level) {
        sum += levels[std::min(level, levelCount - 1)].capacity;
        reach[level] = sum;
    }
    for (InternalRequest& request : requests) {
        const std::int64_t remaining = request.remaining.Load();
        if (remaining < 1) continue;
        const std::int64_t start = request.firstPoint.Load();
        const std::int64_t end =
            start > std::numeric_limits<std::int64_t>::max() - remaining ? std::numeric_limits<std::int64_t>::max()
                                                                         : start + remaining;
        // The first level whose levels up to it hold more than `start`
        // points, then the first that holds at least `end`: searched, since
        // a request over a whole block would walk every level.
        const auto firstBeyond =
            start < 0 ? reach.begin() : std::upper_bound(reach.begin(), reach.end(), static_cast<std::uint64_t>(start));
        if (firstBeyond == reach.end()) continue;  // starts beyond every level
        request.minLevel = static_cast<std::uint32_t>(firstBeyond - reach.begin());
        const auto firstUpTo =
            end <= 0 ? firstBeyond : std::lower_bound(firstBeyond, reach.end(), static_cast<std::uint64_t>(end));
        request.maxLevel = std::min(static_cast<std::uint32_t>(firstUpTo - reach.begin()), levelCount);
        first = std::min(first, request.minLevel);
        last = std::max(last, request.maxLevel);
    }
}

std::uint32_t CountRequestsInLevel(const std::vector<InternalRequest>& requests, std::uint32_t level) {
    return static_cast<std::uint32_t>(std::count_if(requests.begin(), requests.end(), [level](const InternalRequest& r) {
        return r.minLevel <= level && level <= r.maxLevel;
    }));
}

std::uint32_t NextLevel(const std::vector<InternalRequest>& requests, std::uint32_t level, std::uint32_t levelCount) {
    std::uint32_t next = levelCount;
    for (const InternalRequest& request : requests) {
        if (next <= level + 1) break;
        if (request.maxLevel == level) continue;
        if (request.minLevel > level) {
            next = std::min(next, request.minLevel);
        } else if (level < request.maxLevel) {
            next = std::min(next, level + 1);
        }
    }
    return std::max(next, level + 1);
}

}  // namespace nebu
