// The level loop: reads the levels a request needs one after another into
// the two buffers of the engine's pair and hands each to a delivery task,
// which runs while the next level is read.

#include <algorithm>
#include <future>
#include <mutex>

#include "foundation/file_ops.h"
#include "foundation/path_names.h"
#include "format/archive_layout.h"
#include "reader/archive_registry.h"
#include "reader/buffer_pool.h"
#include "reader/callback_scope.h"
#include "reader/level_delivery.h"
#include "reader/level_range.h"
#include "reader/nebu_file_reader.h"
#include "reader/reader_settings.h"

namespace nebu {
namespace {

void DropFromCache(LevelRecord& level) {
    level.cacheWord = 0;
    level.cacheList.clear();
}

// Bytes of a level that hold points; the rest is padding.
std::uint64_t RunBytes(const ArchiveTables& tables, std::uint32_t level) {
    std::uint64_t points = 0;
    for (const std::uint32_t block : tables.levels[level].blockIndices) points += BlockPointsInLevel(tables, block, level);
    return points * kPointSize;
}

bool HasLength(FileHandle file, std::int64_t length) {
    return length >= 0 && SeekFile(file, 0, SeekFrom::End) && TellFile(file) == static_cast<std::uint64_t>(length);
}

}  // namespace

bool NEBUFileReaderV2::ExecuteRequests(std::vector<InternalRequest>& requestList, bool points) {
    // A request from inside a callback would wait for itself or run on the
    // running request's buffers.
    if (InsideCallback()) return false;
    std::lock_guard<std::recursive_mutex> registryLock(RegistryMutex());
    // Readers closed by callbacks leave their entries as the request ends.
    struct DeferredLeaves {
        ~DeferredLeaves() { ReleaseDeferredEntries(); }
    } deferredLeaves;
    const auto entry = FindOwnEntry();
    if (entry == Registry().end() || !params) return true;
    FileParameters& root = *entry->second;
    std::lock_guard<std::recursive_mutex> rootLock(root.mutex);

    FileHandle wholeHandle = root.plainStream.File();
    FileHandle blockHandle = root.overlappedStream.File();
    if (!hyperLevels && !wholeHandle.IsOpen()) return false;

    RequestState& state = *requestState;
    state.kind = requestKind;
    state.fillCallback = fillCallback;
    state.pointsCallback = pointsCallback;
    state.started = true;

    ArchiveTables& tables = params->tables;
    requests = &requestList;
    blockToRequest.assign(tables.blocks.size(), kNoRequestIndex);
    for (std::size_t i = 0; i < requestList.size(); ++i) {
        const std::int32_t block = requestList[i].blockIndex;
        if (block >= 0 && static_cast<std::size_t>(block) < blockToRequest.size() && blockToRequest[block] == kNoRequestIndex) {
            blockToRequest[block] = static_cast<std::uint32_t>(i);
        }
    }

    const auto levelCount = static_cast<std::uint32_t>(tables.levels.size());
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    ComputeLevelRange(tables.levels, requestList, first, last);
    if (first >= levelCount) return true;
    if (fillMode) last = first + 1;
    if (!AcquireBufferPair(*this, first)) return false;
    struct PairUse {
        NEBUFileReaderV2& engine;
        ~PairUse() { EndBufferPairUse(engine); }
    } pairUse{*this};
    nextLevelStarted = false;

    // The buffers hold the points of a level, never its padding, so what is
    // committed follows the block table rather than the sizes claimed.
    std::uint64_t need = 0;
    for (std::uint32_t level = first; level <= last && level < levelCount; ++level) {
        need = std::max<std::uint64_t>(need, RunBytes(tables, level));
    }
    LevelBuffer& bufferA = *params->bufferA;
    LevelBuffer& bufferB = *params->bufferB;
    if (need > bufferA.reservedSize) InvalidatePairLevels(*params);
    if (need > bufferA.committedSize || need > bufferB.committedSize) {
        EnsureCommitted(bufferA, need);
        EnsureCommitted(bufferB, need);
    }
    if (bufferA.committedSize < need || bufferB.committedSize < need) return false;

    // Each level's first point within every block's sequence.
    std::vector<std::uint64_t> levelStarts(levelCount, 0);
    for (std::uint32_t level = 1; level < levelCount; ++level) {
        levelStarts[level] = levelStarts[level - 1] + tables.levels[level - 1].capacity;
    }

    // However the loop is left, no delivery task outlives the request.
    struct DeliveryJoin {
        std::future<bool>& pending;
        ~DeliveryJoin() {
            if (pending.valid()) pending.wait();
            pending = std::future<bool>();
        }
    } deliveryJoin{state.pendingDelivery};
    bool delivering = false;
    std::uint32_t delivered = kNoLevel;  // the level whose delivery ran last
    auto joinDelivery = [&] {
        if (!delivering) return;
        delivering = false;
        state.pendingDelivery.get();
    };
    auto announceEnd = [&](std::uint32_t level) {
        if (requestKind == kFillRequest) {
            fillCallback(static_cast<int>(~level), 0, tables.levels[level].capacity);
        } else {
            levelEndCallback(level);
        }
    };
    auto fail = [&] {
        if (delivering) {
            delivering = false;
            state.pendingDelivery.wait();
        }
        return false;
    };

    std::uint32_t endLevel = kNoLevel;  // the level the closing end call is for
    std::uint32_t level = first;
    while (level <= last) {
        if (FastLoadingMode().load() && level != 0) {
            ++level;
            endLevel = delivered;
            continue;
        }
        if (level >= levelCount) {
            endLevel = delivered;
            break;
        }
        LevelRecord& record = tables.levels[level];
        const std::uint64_t runBytes = RunBytes(tables, level);
        std::uint64_t levelOffset = record.offset;
        if (hyperLevels) {
            const std::wstring levelFile = LongPathName(path) + std::to_wstring(level);
            root.plainStream.Close();
            root.overlappedStream.Close();
            if (!root.overlappedStream.Open(levelFile, true) || !root.plainStream.Open(levelFile, false)) return fail();
            wholeHandle = root.plainStream.File();
            blockHandle = root.overlappedStream.File();
            // A level file of another length is not this level's (another
            // level's file put in its place, one cut short or grown).
            if (!HasLength(wholeHandle, record.byteSize) || !HasLength(blockHandle, record.byteSize)) return fail();
            levelOffset = 0;
        }

        if (requestKind == kFillRequest) fillCallback(0, level, 0);
        Log(L"[LOG] Start to load level : ", level);

        const std::uint32_t wanted = CountRequestsInLevel(requestList, level);
        const auto blocks = static_cast<std::int64_t>(record.blockIndices.size());
        const bool wholeLevel = std::abs(blocks - static_cast<std::int64_t>(wanted)) <= 1;

        if (record.cacheWord != 0 && !nextLevelStarted) {
            bool keep = false;
            if (!points && !hyperLevels && HoldsLevel(*params, level, record.cacheWord)) {
                std::vector<std::uint32_t> needed;
                for (const InternalRequest& request : requestList) {
                    if (request.minLevel <= level && level <= request.maxLevel && request.remaining.Load() > 0) {
                        needed.push_back(static_cast<std::uint32_t>(request.blockIndex));
                    }
                }
                std::sort(needed.begin(), needed.end());
                keep = std::includes(record.cacheList.begin(), record.cacheList.end(), needed.begin(), needed.end());
            }
            if (!keep) DropFromCache(record);
        }

        char* memory = nullptr;
        bool read = true;
        if (record.cacheWord != 0 && !nextLevelStarted) {
            if (currentBuffer->level == level) currentBuffer = currentBuffer->next;
            memory = reinterpret_cast<char*>(record.cacheWord);
            Log(L"[LOG] End of level (cache) : ", level);
        } else {
            if (currentBuffer->level != kNoLevel && currentBuffer->level < levelCount) {
                DropFromCache(tables.levels[currentBuffer->level]);
            }
            currentBuffer->level = level;
            memory = currentBuffer->memory;
            currentBuffer = currentBuffer->next;
            record.cacheList.clear();
            if (wholeLevel) {
                // The points only: a level cut short in its padding still
                // holds all of them.
                if (!SeekFile(wholeHandle, static_cast<std::int64_t>(levelOffset), SeekFrom::Start)) return fail();
                read = ReadFromFile(wholeHandle, memory, runBytes, nullptr, 0, kNoEvent);
                record.cacheList = record.blockIndices;
            } else {
                read = ReadLevelRuns(*this, level, blockHandle, memory, record.cacheList, levelOffset);
            }
            Log(L"[LOG] End of read level : ", level);
        }
        if (requestKind == kFillRequest) {
            fillCallback(0, level, static_cast<std::int64_t>(record.capacity) * static_cast<std::int64_t>(record.cacheList.size()));
        }
        record.cacheWord = reinterpret_cast<std::uint64_t>(memory);
        if (!read) {
            DropFromCache(record);
            return fail();
        }

        std::uint32_t next = NextLevel(requestList, level, levelCount);
        joinDelivery();
        if (delivered != kNoLevel) announceEnd(delivered);
        if (cancelRequested.load() || nextLevelStarted) {
            endLevel = nextLevelStarted ? kNoLevel : level;
            break;
        }

        if (fillMode && level + 1 == last && level + 1 < levelCount) {
            nextLevelStarted = true;
            next = level + 1;
            for (const std::uint32_t block : tables.levels[level + 1].blockIndices) {
                const std::uint32_t index = blockToRequest[block];
                if (index != kNoRequestIndex && requestList[index].maxLevel == level) requestList[index].maxLevel = level + 1;
            }
        }

        {
            std::unique_lock<std::mutex> lock(state.mutex);
            state.started = false;
        }
        state.pendingDelivery = std::async(std::launch::async, DeliverLevel, std::ref(*this), level, memory, levelStarts[level]);
        delivering = true;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            state.startedChanged.wait(lock, [&state] { return state.started; });
        }
        delivered = level;

        if (next >= levelCount || level == last) {
            endLevel = level;
            break;
        }
        level = next;
        endLevel = delivered;
    }

    joinDelivery();
    if (!nextLevelStarted && endLevel != kNoLevel) announceEnd(endLevel);
    return true;
}

}  // namespace nebu
