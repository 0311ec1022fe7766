/*
 * Passes the points of a loaded level to the requests that want them. The level loop fills
 * blockToRequest first, plans a level's spans with the helpers here, and has its delivery tasks
 * run DeliverSpans. A request carries its own position from level to level, so a block's levels
 * must be served in ascending order, while different blocks touch different requests.
 */
#include "reader/level_delivery.h"

#include <algorithm>

#include "format/archive_layout.h"
#include "foundation/streaming_copy.h"

namespace nebu {
namespace {

// The request that serves `block`, or null.
InternalRequest* RequestOf(const NEBUFileReaderV2& engine, std::uint32_t block) {
    const std::uint32_t index = engine.blockToRequest[block];
    // When several requests name one block, the index holds the first, so later ones are not
    // served.
    return index == kNoRequestIndex ? nullptr : &(*engine.requests)[index];
}

}  // namespace

std::uint32_t BlockPointsInLevel(const ArchiveTables& tables, std::uint32_t block, std::uint32_t level) {
    const BlockRecord& record = tables.blocks[block];
    // With capacity 100, lastLevel 2 and lastLevelCount 30, levels 0 and 1 hold 100 points, level
    // 2 holds 30 and level 3 none.
    if (level > record.lastLevel) return 0;
    return level == record.lastLevel ? record.lastLevelCount : tables.levels[level].capacity;
}

// Once nextLevelStarted is set, a request with nothing remaining still counts, because the level
// is read ahead for the next call.
bool BlockWanted(const NEBUFileReaderV2& engine, std::uint32_t block, std::uint32_t level) {
    const InternalRequest* request = RequestOf(engine, block);
    return request != nullptr && request->minLevel <= level && level <= request->maxLevel &&
           (request->remaining.Load() >= 1 || engine.nextLevelStarted);
}

void DeliverSpans(NEBUFileReaderV2& engine, std::uint32_t level, const char* memory, std::uint64_t levelStart,
                  const BlockSpan* first, const BlockSpan* last) {
    RequestState& state = *engine.requestState;
    const bool fill = state.kind == kFillRequest;
    for (const BlockSpan* span = first; span != last; ++span) {
        InternalRequest* request = RequestOf(engine, span->block);
        if (request == nullptr || request->remaining.Load() < 1 || request->minLevel > level ||
            level > request->maxLevel) {
            continue;
        }
        const std::int64_t firstPoint = request->firstPoint.Load();
        if (firstPoint < 0 || static_cast<std::uint64_t>(firstPoint) < levelStart) continue;
        const std::uint64_t offset = static_cast<std::uint64_t>(firstPoint) - levelStart;
        if (offset >= span->count) continue;
        // With levelStart 100, firstPoint 130, remaining 500 and a run of 100, offset is 30 and 70
        // points are served; firstPoint becomes 200 and remaining 430.
        const auto served =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(request->remaining.Load()), span->count - offset);
        const char* run = span->target != nullptr ? span->target : memory + span->position;
        const char* points = run + kPointSize * offset;
        if (fill) {
            // The host's memory is filled level by level across many calls,
            // tens of megabytes at a time: nothing reads it back soon. Runs
            // read ahead into their place there are in place already.
            if (points != reinterpret_cast<const char*>(request->destination)) {
                CopyPastCaches(request->destination, points, served * kPointSize);
            }
            // Advances even when the copy was skipped, so the next level's points land right
            // behind these.
            request->destination += served;
        }
        request->firstPoint.Store(firstPoint + static_cast<std::int64_t>(served));
        request->remaining.Store(request->remaining.Load() - static_cast<std::int64_t>(served));
        if (fill) {
            // Blocks count from 1 here because the level loop passes 0 and the negative ~level
            // through the same callback for its level reports.
            state.fillCallback(static_cast<int>(span->block) + 1, firstPoint, static_cast<std::int64_t>(served));
        } else {
            state.pointsCallback(static_cast<int>(span->block), firstPoint, static_cast<std::int64_t>(served),
                                 reinterpret_cast<Point*>(const_cast<char*>(points)));
        }
    }
}

}  // namespace nebu
