// The level loop: reads the levels a request needs one after another into
// the two buffers of the engine's pair, each in parallel ranges on the
// worker pool. A level is delivered range by range while its later ranges
// and the next level are still read; its end is announced once all of it
// has been delivered, and only then does the next level start.

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/file_ops.h"
#include "foundation/open_failure.h"
#include "foundation/path_names.h"
#include "format/archive_layout.h"
#include "reader/archive_registry.h"
#include "reader/buffer_pool.h"
#include "reader/callback_scope.h"
#include "reader/level_delivery.h"
#include "reader/level_range.h"
#include "reader/nebu_file_reader.h"
#include "reader/reader_settings.h"
#include "reader/worker_pool.h"

namespace nebu {
namespace {

// Runs shorter than this are read ahead into the buffer and copied out by
// the next call: a read of their own would cost more than the copy.
constexpr std::uint64_t kLeastRunInPlace = 32u << 10;

// A fill request as the call found it: deliveries move the live one on
// while the level read ahead is planned.
struct FillStart {
    std::int64_t firstPoint = 0;
    std::int64_t remaining = 0;
    Point* destination = nullptr;
};

// Where in the host's memory the run of `count` points from `levelStart` in
// its block's sequence belongs, when the request wants all of the run and
// the run is long enough to be read there on its own; null otherwise.
char* PlaceInHostMemory(const FillStart& start, std::uint64_t levelStart, std::uint32_t count) {
    if (start.destination == nullptr || start.firstPoint < 0 || start.remaining < 1) return nullptr;
    if (std::uint64_t{count} * kPointSize < kLeastRunInPlace) return nullptr;
    const auto first = static_cast<std::uint64_t>(start.firstPoint);
    if (levelStart < first || levelStart - first > static_cast<std::uint64_t>(start.remaining) ||
        count > static_cast<std::uint64_t>(start.remaining) - (levelStart - first)) {
        return nullptr;
    }
    return reinterpret_cast<char*>(start.destination + (levelStart - first));
}

// Whether `request` goes on where its run of `count` points from
// `levelStart`, read into the host's memory at `place` by the call before,
// lies: its first point within the run and its destination that point's
// place.
bool RequestMovedOnTo(const InternalRequest& request, std::uint64_t levelStart, std::uint32_t count, std::uint64_t place) {
    const std::int64_t firstPoint = request.firstPoint.Load();
    if (firstPoint < 0 || static_cast<std::uint64_t>(firstPoint) < levelStart) return false;
    const std::uint64_t offset = static_cast<std::uint64_t>(firstPoint) - levelStart;
    return offset < count && reinterpret_cast<std::uint64_t>(request.destination) == place + offset * kPointSize;
}

// Bytes of a level that hold points; the rest is padding.
std::uint64_t RunBytes(const ArchiveTables& tables, std::uint32_t level) {
    std::uint64_t points = 0;
    for (const std::uint32_t block : tables.levels[level].blockIndices) points += BlockPointsInLevel(tables, block, level);
    return points * kPointSize;
}

// Ranges of a level's reads: enough of them to keep every core busy, none
// so small that starting it costs more than it reads. Each range may wake a
// sleeping worker, tens of microseconds on a virtual machine, about what
// copying half a megabyte from the page cache takes. A request's first level
// is what its host waits for and is read with nothing beside it: it is cut
// finer, since the caller and the workers already looking share it out.
std::uint64_t ReadRangeBytes(std::uint64_t levelBytes, bool firstLevel) {
    constexpr std::uint64_t kSmallestRange = 512u << 10;
    constexpr std::uint64_t kSmallestFirstRange = 64u << 10;
    // Asked once: the system reads it from a file each time.
    static const std::uint64_t cores = std::max(std::thread::hardware_concurrency(), 1u);
    const std::uint64_t smallest = firstLevel ? kSmallestFirstRange : kSmallestRange;
    return std::min(MaxReadRangeBytes().load(), std::max(levelBytes / cores, smallest));
}

bool HasLength(FileHandle file, std::int64_t length) {
    return length >= 0 && LengthOfFile(file) == static_cast<std::uint64_t>(length);
}

// Opens a level file as the root's two streams: its path once, for the
// overlapped stream that the reads use, the plain one on the same file. False, with the reason, when the
// system refuses it.
bool OpenLevelFile(const std::wstring& levelFile, FileParameters& root, OpenFailure& failure) {
    if (!root.overlappedStream.Open(levelFile, true)) {
        failure = FailureOfSystemError(root.overlappedStream.OpenError());
        return false;
    }
    if (root.plainStream.OpenSameFile(root.overlappedStream)) return true;
    failure = FailureOfSystemError(root.plainStream.OpenError());
    root.overlappedStream.Close();
    return false;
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
    loadFailure = OpenFailure{};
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
    // Runs read into a host's memory serve only the call right after the
    // one that read them there, and only at that call's first level.
    const std::uint32_t withHostRuns = std::exchange(levelWithHostRuns, kNoLevel);
    if (withHostRuns < levelCount && (!fillMode || withHostRuns != first)) tables.levels[withHostRuns].ForgetCache();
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
    // Opening checked that no block holds more of a level than its capacity,
    // so capacity times blocks bounds a level's runs: the exact count, a walk
    // over every block of every level, is needed only when that bound is
    // more than the buffers hold.
    LevelBuffer& bufferA = *params->bufferA;
    LevelBuffer& bufferB = *params->bufferB;
    std::uint64_t need = 0;
    for (std::uint32_t level = first; level <= last && level < levelCount; ++level) {
        const LevelRecord& record = tables.levels[level];
        need = std::max<std::uint64_t>(need, std::uint64_t{record.capacity} * record.blockIndices.size() * kPointSize);
    }
    if (need > std::min(bufferA.committedSize, bufferB.committedSize)) {
        need = 0;
        for (std::uint32_t level = first; level <= last && level < levelCount; ++level) {
            need = std::max<std::uint64_t>(need, RunBytes(tables, level));
        }
    }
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

    // However the loop is left, no read or delivery task outlives the request.
    struct SlotDrain {
        RequestState& state;
        ~SlotDrain() {
            state.slots[0].Drain();
            state.slots[1].Drain();
        }
    } slotDrain{state};
    WorkerPool& pool = ProcessWorkerPool();
    const bool fill = requestKind == kFillRequest;

    // A fill reads the level it reads ahead for the next call straight into
    // the host's memory where its requests want whole runs, so that the next
    // call, its requests moved on, finds them in place and copies nothing.
    std::vector<FillStart> fillStarts;
    if (fill && fillMode && !hyperLevels) {
        fillStarts.reserve(requestList.size());
        for (const InternalRequest& request : requestList) {
            fillStarts.push_back(FillStart{request.firstPoint.Load(), request.remaining.Load(), request.destination});
        }
    }
    auto placeInHostMemory = [&](std::uint32_t block, std::uint32_t level, std::uint32_t count) -> char* {
        const std::uint32_t index = blockToRequest[block];
        if (index == kNoRequestIndex || index >= fillStarts.size()) return nullptr;
        return PlaceInHostMemory(fillStarts[index], levelStarts[level], count);
    };

    // A level on its way: read (or reading) into `memory` by `slot`.
    struct InFlight {
        std::uint32_t level = kNoLevel;
        LevelSlot* slot = nullptr;
        char* memory = nullptr;
        bool cached = false;
        bool ended = false;  // its end announced already
    };

    auto announceEnd = [&](std::uint32_t level) {
        if (fill) {
            fillCallback(static_cast<int>(~level), 0, tables.levels[level].capacity);
        } else {
            levelEndCallback(level);
        }
    };

    // Picks the level's memory (its cached copy or the next buffer), lists
    // the runs it needs and starts their reads on the worker pool. `reading`
    // is the level whose reads may still run. False when the level's file
    // cannot be used.
    auto startLevel = [&](InFlight& next, const InFlight& reading) {
        const std::uint32_t level = next.level;
        LevelRecord& record = tables.levels[level];
        std::uint64_t levelOffset = record.offset;
        if (hyperLevels) {
            // The streams give way to the level's file once nothing reads them.
            if (reading.slot != nullptr) reading.slot->WaitForReads();
            // The path is opened once; the second stream and the length
            // check use that same file.
            root.plainStream.Close();
            root.overlappedStream.Close();
            if (!OpenLevelFile(LongPathName(path) + std::to_wstring(level), root, loadFailure)) return false;
            wholeHandle = root.plainStream.File();
            blockHandle = root.overlappedStream.File();
            // A level file of another length is not this level's (another
            // level's file put in its place, one cut short or grown).
            if (!HasLength(wholeHandle, record.byteSize)) {
                loadFailure = OpenFailure{OpenReason::Damaged, 0};
                return false;
            }
            levelOffset = 0;
        }

        if (fill) fillCallback(0, level, 0);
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
                keep = std::includes(record.cacheList.begin(), record.cacheList.end(), needed.begin(), needed.end()) &&
                       record.cachePlaces.size() == record.cacheList.size();
                // A run in a host's memory serves a request that went on
                // where it lies; any other request wants the level read again.
                for (std::size_t i = 0; keep && i < record.cacheList.size(); ++i) {
                    const std::uint32_t block = record.cacheList[i];
                    if (record.cachePlaces[i] == 0 || !std::binary_search(needed.begin(), needed.end(), block)) continue;
                    keep = RequestMovedOnTo(requestList[blockToRequest[block]], levelStarts[level],
                                            BlockPointsInLevel(tables, block, level), record.cachePlaces[i]);
                }
            }
            if (!keep) record.ForgetCache();
        }

        next.cached = record.cacheWord != 0 && !nextLevelStarted;
        if (next.cached) {
            if (currentBuffer->level == level) currentBuffer = currentBuffer->next;
            next.memory = reinterpret_cast<char*>(record.cacheWord);
        } else {
            if (currentBuffer->level != kNoLevel && currentBuffer->level < levelCount) {
                tables.levels[currentBuffer->level].ForgetCache();
            }
            currentBuffer->level = level;
            next.memory = currentBuffer->memory;
            currentBuffer = currentBuffer->next;
            record.cacheList.clear();
            record.cachePlaces.clear();
        }

        // The runs in level order, each where a whole-level read puts it. A
        // nearly whole level is read whole, so that it takes few reads; a
        // cached level serves the blocks it holds, from the host's memory
        // those read there.
        const bool readAheadInPlace = !fillStarts.empty() && nextLevelStarted && !next.cached;
        std::vector<BlockSpan>& spans = next.slot->Spans();
        spans.clear();
        std::uint64_t position = 0;
        std::size_t listed = 0;  // the cached blocks before `block`
        for (const std::uint32_t block : record.blockIndices) {
            const std::uint32_t count = BlockPointsInLevel(tables, block, level);
            const bool wanted = BlockWanted(*this, block, level);
            if ((wholeLevel && !next.cached) || wanted) {
                char* target = nullptr;
                if (next.cached) {
                    while (listed < record.cacheList.size() && record.cacheList[listed] < block) ++listed;
                    if (listed < record.cacheList.size() && listed < record.cachePlaces.size() &&
                        record.cacheList[listed] == block) {
                        target = reinterpret_cast<char*>(record.cachePlaces[listed]);
                    }
                } else {
                    if (readAheadInPlace && wanted) target = placeInHostMemory(block, level, count);
                    record.cacheList.push_back(block);
                    record.cachePlaces.push_back(reinterpret_cast<std::uint64_t>(target));
                }
                spans.push_back(BlockSpan{block, count, position, target});
                if (target != nullptr && !next.cached) levelWithHostRuns = level;
            }
            position += std::uint64_t{count} * kPointSize;
        }
        // The host's memory is the host's once this call has reported it:
        // without its places, the level is not kept for another call.
        if (next.cached && std::any_of(spans.begin(), spans.end(), [](const BlockSpan& s) { return s.target != nullptr; })) {
            record.cachePlaces.clear();
        }
        const std::uint64_t memory = reinterpret_cast<std::uint64_t>(next.memory);
        const std::uint64_t start = levelStarts[level];
        const bool firstLevel = reading.slot == nullptr;
        next.slot->Plan(ReadRangeBytes(position, firstLevel), [this, level, memory, start](const BlockSpan* a, const BlockSpan* b) {
            DeliverSpans(*this, level, reinterpret_cast<const char*>(memory), start, a, b);
        });
        if (next.cached) {
            next.slot->MarkRead();
            Log(L"[LOG] End of level (cache) : ", level);
        } else {
            next.slot->StartReads(pool, blockHandle, levelOffset, next.memory);
        }
        return true;
    };

    // Waits for the level's reads; once they all succeeded the level is
    // cached in its buffer. False when one failed.
    auto completeRead = [&](const InFlight& done) {
        LevelRecord& record = tables.levels[done.level];
        if (!done.cached) {
            done.slot->WaitForReads();
            if (!done.slot->ReadsSucceeded()) {
                record.ForgetCache();
                return false;
            }
            Log(L"[LOG] End of read level : ", done.level);
        }
        if (fill) {
            fillCallback(0, done.level,
                         static_cast<std::int64_t>(record.capacity) * static_cast<std::int64_t>(record.cacheList.size()));
        }
        record.cacheWord = reinterpret_cast<std::uint64_t>(done.memory);
        return true;
    };

    // Fill requests report a level's read before anything of the level
    // before it ends; point requests start delivering while it is read.
    InFlight current{first, &state.slots[0]};
    if (FastLoadingMode().load() && first != 0) return true;
    if (!startLevel(current, InFlight{})) return false;
    if (fill && !completeRead(current)) return false;
    InFlight previous;  // delivered from, its end still to come
    for (;;) {
        if (previous.level != kNoLevel && !previous.ended) {
            if (!fill && !completeRead(previous)) return false;
            if (!previous.slot->Join()) return false;
            announceEnd(previous.level);
        }
        if (cancelRequested.load()) {
            if (!fill && !completeRead(current)) return false;
            announceEnd(current.level);
            return true;
        }

        const std::uint32_t level = current.level;
        if (fill) {
            fillCallback(static_cast<int>(~level), 1, tables.levels[level].capacity);
        } else {
            levelStartCallback(level);
        }

        // Settled before the delivery runs, which reads the requests' ranges.
        std::uint32_t next = NextLevel(requestList, level, levelCount);
        if (fillMode && level + 1 == last && level + 1 < levelCount) {
            // The level after the one delivered is read ahead for the next call.
            nextLevelStarted = true;
            next = level + 1;
            for (const std::uint32_t block : tables.levels[level + 1].blockIndices) {
                const std::uint32_t index = blockToRequest[block];
                if (index != kNoRequestIndex && requestList[index].maxLevel == level) requestList[index].maxLevel = level + 1;
            }
        }
        const bool more = next < levelCount && (level != last || nextLevelStarted) && !(FastLoadingMode().load() && next != 0);
        current.slot->OpenDelivery(pool);
        InFlight ahead{kNoLevel, current.slot == &state.slots[0] ? &state.slots[1] : &state.slots[0]};
        if (more) {
            // The request's first level has the workers to itself, and its
            // end is announced before the next level's reads are queued: it
            // is what a host waits for before it can show anything.
            if (!fill && previous.level == kNoLevel) {
                if (!completeRead(current) || !current.slot->Join()) return false;
                announceEnd(level);
                current.ended = true;
            }
            ahead.level = next;
            if (!startLevel(ahead, current)) return false;
            if (fill && !completeRead(ahead)) return false;
        }
        if (!more || nextLevelStarted) {
            if (current.ended) return true;
            if (!fill && !completeRead(current)) return false;
            if (!current.slot->Join()) return false;
            announceEnd(level);
            return true;
        }
        previous = current;
        current = ahead;
    }
}

}  // namespace nebu
