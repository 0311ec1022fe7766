#include "build/nebu_write_impl.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include <nebuapi/exceptions.h>

#include "build/block_shuffle.h"
#include "build/bucket_trees.h"
#include "build/buffer_budget.h"
#include "build/parallel_shuffle.h"
#include "format/archive_layout.h"
#include "foundation/open_failure.h"

namespace nebuapi {
namespace {

using nebu::kSmallSetPoints;
// Sets larger than this are cut into blocks of kSplitBlockPoints.
constexpr std::uint64_t kLargestUnsplitSet = 262144;
constexpr std::uint64_t kSplitBlockPoints = 65536;

}  // namespace

nebu_write_impl::nebu_write_impl(const std::wstring& path, double memoryFraction, bool seededShuffle)
    : memoryFraction(memoryFraction), seededShuffle(seededShuffle) {
    if (!engine.Open(path)) {
        const nebu::OpenFailure failure = engine.WhyNotOpened();
        throw OpenFileError(path, failure.reason, failure.systemError);
    }
    if (seededShuffle) engine.StampEpoch();
}

nebu_write_impl::~nebu_write_impl() {
    // Destroyed by an exception unwinding the host's stack, the writer was
    // cut short of what the host meant to give it: nothing is published.
    const bool unwinding = std::uncaught_exceptions() > uncaughtAtConstruction;
    try {
        if (unwinding) {
            Discard();
        } else {
            Close();
        }
    } catch (...) {
        // A destructor cannot report; a host that cares calls Close.
        flush.Abandon();
        engine.Discard();
    }
}

bool nebu_write_impl::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    return CloseLocked();
}

bool nebu_write_impl::CloseLocked() {
    if (closed) {
        failure = L"the writer is closed";
        return false;
    }
    closed = true;
    try {
        // A flush still running ends first, whatever happened since.
        const bool flushed = SettleFlush();
        if (!failed && (!flushed || !FlushTrees(true, false))) failed = true;
    } catch (const std::exception& error) {
        // Points are lost (memory ran out, say): nothing may be published.
        failed = true;
        failure = L"points lost: " + std::wstring(error.what(), error.what() + std::strlen(error.what()));
    }
    if (failed) {
        engine.Discard();
        if (failure.empty()) failure = engine.LastError();
        return false;
    }
    if (nebu::CloseReleasingTrees(engine, cloudTree, smallBlockTree)) return true;
    failed = true;
    failure = engine.LastError();
    return false;
}

std::wstring nebu_write_impl::LastError() {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
}

bool nebu_write_impl::SetDescription(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] {
        engine.SetDescription(text);
        return true;
    });
}

void nebu_write_impl::Discard() {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    closed = true;
    flush.Abandon();
    engine.Discard();
}

bool nebu_write_impl::Accepting() {
    if (closed) {
        failure = L"the writer is closed";
        return false;
    }
    if (failed) return false;
    return true;
}

bool nebu_write_impl::Adding(const std::function<bool()>& call) {
    return Guarded([&] { return SettleFlush() && call(); });
}

bool nebu_write_impl::Guarded(const std::function<bool()>& call) {
    if (!Accepting()) return false;
    try {
        const bool done = call();
        // A flush that runs owns the engine until it is settled.
        if (!flush.Running() && engine.Failed()) {
            failed = true;
            failure = engine.LastError();
        }
        return done && !failed;
    } catch (const std::exception& error) {
        // Points may be half buffered: the archive could not hold them all.
        failed = true;
        failure = L"points lost: " + std::wstring(error.what(), error.what() + std::strlen(error.what()));
        throw;
    }
}

bool nebu_write_impl::WriteIndexed(const Point* points, std::uint32_t count) {
    const std::uint32_t index = nextBlockIndex++;
    return engine.WriteBlock(index, points, count, 0);
}

bool nebu_write_impl::WriteOneBlock(Point* points, std::uint32_t count) {
    if (seededShuffle) {
        nebu::ShufflePoints(points, count, true);
    } else {
        nebu::ShuffleRandomly(points, count);
    }
    return WriteIndexed(points, count);
}

bool nebu_write_impl::WriteBlocks(Point* points, std::uint64_t count) {
    if (count == 0) return true;
    if (count <= kLargestUnsplitSet) return WriteOneBlock(points, static_cast<std::uint32_t>(count));
    const std::uint64_t pieces = count / kSplitBlockPoints;
    for (std::uint64_t piece = 0; piece + 1 < pieces; ++piece) {
        if (!WriteOneBlock(points, kSplitBlockPoints)) return false;
        points += kSplitBlockPoints;
    }
    const std::uint64_t rest = count - (pieces - 1) * kSplitBlockPoints;
    return WriteOneBlock(points, static_cast<std::uint32_t>(rest));
}

bool nebu_write_impl::AddSpatialBlock(std::vector<Point>& points) {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] {
        if (points.empty()) return true;
        if (points.size() >= kSmallSetPoints) return WriteBlocks(points.data(), points.size());
        smallBlockTree.Insert(points.begin(), points.end());
        return true;
    });
}

bool nebu_write_impl::AddSpatialBlock(const Point* points, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] {
        if (count == 0) return true;
        if (count >= kSmallSetPoints) {
            std::vector<Point> copy(points, points + count);
            return WriteBlocks(copy.data(), copy.size());
        }
        smallBlockTree.Insert(points, count);
        return true;
    });
}

bool nebu_write_impl::AddToPointCloud(const Point* points, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    return Guarded([&] {
        // A flush that has ended tells how it went at once, here and before
        // the points go in.
        if (flush.Running() && flush.Ended() && !SettleFlush()) return false;
        if (count == 0 && cloudTree.Count() == 0) return true;
        // The budget is checked before the new points go in, so the trees may
        // exceed it by one call's points. Which points a flush takes depends
        // on the points alone: the trees flush when they reach the budget.
        const std::uint64_t buffered = cloudTree.Count() + smallBlockTree.Count();
        const std::uint64_t limit = nebu::MaxBufferedPoints(memoryFraction);
        const auto tenth = static_cast<std::uint64_t>(static_cast<float>(limit) * 0.1f);
        if (buffered >= limit) {
            if (!SettleFlush()) return false;
            slotPoolPoints = engine.SlotWritePoolBytes() / nebu::kPointSize;
            flush.Start(cloudTree, smallBlockTree, smallBlockTree.Count() >= tenth, seededShuffle,
                        [this](Point* blockPoints, std::uint32_t blockCount) { return WriteIndexed(blockPoints, blockCount); });
        }
        if (count == 0) return true;
        // The points a flush still holds count against the budget too: the
        // new ones wait for the room its written blocks give back. Beside a
        // flush the trees and the flush stay within the budget with the new
        // points: a flush into the temporary file goes out through one writer
        // and lasts longer than the calls that refill the trees, so an
        // allowance of one call more would be reached every time.
        const std::uint64_t inTrees = cloudTree.Count() + smallBlockTree.Count();
        if (flush.Running()) flush.WaitForRoom(limit, inTrees + slotPoolPoints, count);
        if (flush.Running() && flush.Ended() && !SettleFlush()) return false;
        cloudTree.Insert(points, count);
        return true;
    });
}

bool nebu_write_impl::SettleFlush() {
    if (!flush.Running()) return true;
    if (flush.Finish() && !engine.Failed()) return true;
    // A writer that failed before keeps its first reason.
    if (!failed) failure = engine.LastError().empty() ? L"a block was refused" : engine.LastError();
    failed = true;
    return false;
}

bool nebu_write_impl::AddLegacyBlock(const Point* points, std::size_t count, bool shuffle) {
    return Adding([&] {
        std::vector<Point> block(points, points + count);
        const auto stored = static_cast<std::uint32_t>(block.size());
        if (shuffle) nebu::ShufflePoints(block.data(), stored, true);
        return WriteIndexed(block.data(), stored);
    });
}

bool nebu_write_impl::AddLegacyBlock(const Point* points, std::size_t count, const std::vector<unsigned int>& order) {
    if (order.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (order[i] >= count) return false;
    }
    return Adding([&] {
        std::vector<Point> block(count);
        for (std::size_t i = 0; i < count; ++i) block[i] = points[order[i]];
        return WriteIndexed(block.data(), static_cast<std::uint32_t>(count));
    });
}

// Every leaf is one block: the tree's leaves are never cut.
static_assert(nebu::SpatialBucketNode<Point>::kLeafCapacity <= kLargestUnsplitSet, "a leaf is one block");

bool nebu_write_impl::FlushTrees(bool flushSmall, bool release) {
    return nebu::FlushBucketTrees(cloudTree, smallBlockTree, flushSmall, release, seededShuffle,
                                  [this](Point* points, std::uint32_t count) { return WriteIndexed(points, count); });
}

bool nebu_write_impl::NewLevel(int level) {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] { return engine.NewLevel(level); });
}

bool nebu_write_impl::EndLevel() {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] { return engine.EndLevel(); });
}

bool nebu_write_impl::AddBlobToCurrentLevel(int blockIndex, const Point* points, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] {
        if (count == 0) return true;
        if (blockIndex < 0) return false;
        return engine.AddBlobToCurrentLevel(static_cast<std::uint32_t>(blockIndex), points, count);
    });
}

bool nebu_write_impl::WriteBlockBoundingBox(int blockIndex, const qkbase::tBoundingBox<double>& box) {
    std::lock_guard<std::mutex> lock(mutex);
    return Adding([&] { return blockIndex >= 0 && engine.WriteBlockBoundingBox(static_cast<std::uint32_t>(blockIndex), box); });
}

bool nebu_write_impl::Abandon() {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        flush.Abandon();
        if (engine.IsOpen()) engine.Abandon();
        closed = true;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace nebuapi
