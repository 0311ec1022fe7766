#include "reader/level_delivery.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/file_ops.h"
#include "foundation/parallel_for.h"
#include "foundation/read_event_pool.h"
#include "format/archive_layout.h"
#include "reader/worker_pool.h"

namespace nebu {
namespace {

// The request that serves `block`, or null.
InternalRequest* RequestOf(NEBUFileReaderV2& engine, std::uint32_t block) {
    const std::uint32_t index = engine.blockToRequest[block];
    return index == kNoRequestIndex ? nullptr : &(*engine.requests)[index];
}

}  // namespace

std::uint32_t BlockPointsInLevel(const ArchiveTables& tables, std::uint32_t block, std::uint32_t level) {
    const BlockRecord& record = tables.blocks[block];
    if (level > record.lastLevel) return 0;
    return level == record.lastLevel ? record.lastLevelCount : tables.levels[level].capacity;
}

bool ReadLevelRuns(NEBUFileReaderV2& engine, std::uint32_t level, FileHandle handle, char* buffer,
                   std::vector<std::uint32_t>& cacheList, std::uint64_t levelOffset) {
    const ArchiveTables& tables = engine.params->tables;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t position = levelOffset;
    char* target = buffer;
    std::uint64_t run = 0;
    std::uint64_t gap = 0;
    auto queueRun = [&] {
        const NativeEvent event = AcquireReadEvent();
        const std::uint64_t bytes = run * kPointSize;
        ProcessWorkerPool().EnqueueTask([=] {
            if (!ReadFromFile(handle, target, bytes, nullptr, position, event)) failed->store(true);
            ReleaseReadEvent(event);
        });
        position += bytes;
        target += bytes;
        run = 0;
    };
    for (const std::uint32_t block : tables.levels[level].blockIndices) {
        const std::uint32_t count = BlockPointsInLevel(tables, block, level);
        const InternalRequest* request = RequestOf(engine, block);
        const bool needed = request != nullptr && request->minLevel <= level && level <= request->maxLevel &&
                            (request->remaining.Load() >= 1 || engine.nextLevelStarted);
        if (needed) {
            position += gap * kPointSize;
            target += gap * kPointSize;
            gap = 0;
            cacheList.push_back(block);
            run += count;
        } else {
            if (run > 0) queueRun();
            gap += count;
        }
    }
    if (run > 0) queueRun();
    ProcessWorkerPool().WaitUntilIdle();
    return !failed->load();
}

bool DeliverLevel(NEBUFileReaderV2& engine, std::uint32_t level, char* memory, std::uint64_t levelStart) {
    RequestState& state = *engine.requestState;
    const ArchiveTables& tables = engine.params->tables;
    const std::uint32_t capacity = tables.levels[level].capacity;
    const bool fill = state.kind == kFillRequest;
    auto announceStarted = [&state] {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.started = true;
        state.startedChanged.notify_all();
    };
    try {
        if (fill) {
            state.fillCallback(static_cast<int>(~level), 1, capacity);
        } else {
            engine.levelStartCallback(level);
        }
    } catch (...) {
        // The level loop waits for the start; it must hear of it even now.
        announceStarted();
        throw;
    }
    announceStarted();

    const std::uint64_t pointSize = tables.pointSize;
    std::vector<DeliveryItem> items;
    std::uint64_t position = 0;
    for (const std::uint32_t block : tables.levels[level].blockIndices) {
        const std::uint32_t count = BlockPointsInLevel(tables, block, level);
        InternalRequest* request = RequestOf(engine, block);
        if (request != nullptr && request->remaining.Load() >= 1 && request->minLevel <= level &&
            level <= request->maxLevel) {
            const std::int64_t firstPoint = request->firstPoint.Load();
            if (firstPoint >= 0 && static_cast<std::uint64_t>(firstPoint) >= levelStart) {
                const std::uint64_t offset = static_cast<std::uint64_t>(firstPoint) - levelStart;
                if (offset < count) {
                    const auto served =
                        std::min<std::uint64_t>(static_cast<std::uint64_t>(request->remaining.Load()), count - offset);
                    char* points = memory + position + pointSize * offset;
                    if (fill) {
                        std::memcpy(request->destination, points, served * pointSize);
                        request->destination += served;
                    }
                    items.push_back(DeliveryItem{static_cast<std::int32_t>(block), static_cast<std::int64_t>(served),
                                                 firstPoint, reinterpret_cast<Point*>(points)});
                    request->firstPoint.Store(firstPoint + static_cast<std::int64_t>(served));
                    request->remaining.Store(request->remaining.Load() - static_cast<std::int64_t>(served));
                }
            }
        }
        position += pointSize * count;
    }

    ParallelForEach(items.begin(), items.end(), [&](const DeliveryItem& item) {
        if (fill) {
            state.fillCallback(item.blockIndex + 1, item.firstPoint, item.count);
        } else {
            state.pointsCallback(item.blockIndex, item.firstPoint, item.count, item.points);
        }
    });
    return true;
}

}  // namespace nebu
