#include "build/nebu_scanstream_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include <nebuapi/exceptions.h>

#include "build/bucket_trees.h"
#include "build/buffer_budget.h"
#include "build/leaves_freed_behind.h"
#include "foundation/open_failure.h"
#include "foundation/wide_text.h"

namespace nebuapi {
namespace {

using nebu::Point;
using nebu::RankedPoint;

// A set larger than this would be cut into several blocks; a leaf never is.
constexpr std::size_t kLargestUnsplitSet = 262144;
static_assert(nebu::SpatialBucketNode<RankedPoint>::kLeafCapacity <= kLargestUnsplitSet, "a leaf is one block");
// Points ranked and inserted at a time: a call's ranked copies take no more
// memory than this (8 MiB) beside the trees, and enough of them go in at once
// for the tree to route and settle them on several threads.
constexpr std::size_t kRankedChunkPoints = 262144;
// Points ranked on one thread at a time.
constexpr std::size_t kRankSlicePoints = 32768;

// The exception being handled, in words.
std::wstring CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return nebu::Utf8ToWide(error.what());
    } catch (...) {
        return L"an exception of unknown type";
    }
}

// Parts a shuffled leaf of n ranked points, in its own memory, into the n
// points as the archive stores them, then their n ranks: the leaf's 28 bytes
// a point hold exactly the 20 of a point and the 8 of its rank. The points
// move down in order, each written below the ones still to be read; the
// ranks wait beside the leaf meanwhile.
void PartLeaf(RankedPoint* leaf, std::size_t count) {
    static_assert(sizeof(RankedPoint) == sizeof(Point) + sizeof(std::int64_t), "a leaf parts without a gap");
    std::vector<std::int64_t> ranks(count);
    for (std::size_t i = 0; i < count; ++i) ranks[i] = leaf[i].attribute.rank;
    auto* bytes = reinterpret_cast<unsigned char*>(leaf);
    for (std::size_t i = 0; i < count; ++i) {
        const RankedPoint point = leaf[i];
        new (bytes + i * sizeof(Point)) Point{point.x, point.y, point.z, point.attribute.attribute};
    }
    std::memcpy(bytes + count * sizeof(Point), ranks.data(), count * sizeof(std::int64_t));
}

}  // namespace

nebu_scanstream_impl::nebu_scanstream_impl(const std::wstring& path, BlockCallback callback, double memoryFraction,
                                           bool seededShuffle)
    : memoryFraction(memoryFraction), seededShuffle(seededShuffle), blockCallback(std::move(callback)) {
    if (!engine.Open(path)) {
        const nebu::OpenFailure failure = engine.WhyNotOpened();
        throw OpenFileError(path, failure.reason, failure.systemError);
    }
    if (seededShuffle) engine.StampEpoch();
}

nebu_scanstream_impl::~nebu_scanstream_impl() {
    try {
        engine.Discard();
    } catch (...) {
        // Out of memory while naming the files: the engine has been closed
        // first all the same, so its destructor publishes nothing, and the
        // next writer of the path sweeps the files left.
    }
}

bool nebu_scanstream_impl::Accepting() {
    if (closed) {
        failure = L"the writer is closed";
        return false;
    }
    return !failed;
}

void nebu_scanstream_impl::Fail(const std::wstring& why) {
    failed = true;
    if (failure.empty()) failure = why;
}

bool nebu_scanstream_impl::Guarded(const std::function<bool()>& step) {
    try {
        if (step() && !engine.Failed()) return true;
        Fail(engine.LastError().empty() ? L"a block was refused" : engine.LastError());
    } catch (...) {
        // Failed first: putting the reason into words may run out of memory.
        failed = true;
        Fail(L"points lost: " + CurrentExceptionText());
    }
    return false;
}

bool nebu_scanstream_impl::AddToPointCloud(const Point* points, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!Accepting()) return false;
    return Guarded([&] {
        if (count == 0 && cloudTree.Count() == 0) return true;
        // The budget is checked before the new points go in, so the trees may
        // exceed it by one call's points.
        const std::uint64_t buffered = cloudTree.Count() + smallBlockTree.Count();
        const std::uint64_t limit = nebu::MaxBufferedPoints(memoryFraction);
        const auto tenth = static_cast<std::uint64_t>(static_cast<float>(limit) * 0.1f);
        if (buffered >= limit && !FlushTrees(smallBlockTree.Count() >= tenth)) return false;
        InsertRanked(points, count);
        return true;
    });
}

bool nebu_scanstream_impl::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        failure = L"the writer is closed";
        return false;
    }
    closed = true;
    std::vector<RankedPoint>().swap(rankedChunk);
    if (!failed) Guarded([&] { return FlushTrees(true, false); });
    if (failed) {
        engine.Discard();
        return false;
    }
    if (nebu::CloseReleasingTrees(engine, cloudTree, smallBlockTree)) return true;
    Fail(engine.LastError());
    return false;
}

std::wstring nebu_scanstream_impl::LastError() {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
}

bool nebu_scanstream_impl::SetDescription(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || failed) return false;
    engine.SetDescription(text);
    return true;
}

void nebu_scanstream_impl::Discard() {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    closed = true;
    engine.Discard();
}

void nebu_scanstream_impl::InsertRanked(const Point* points, std::size_t total) {
    std::vector<RankedPoint>& ranked = rankedChunk;
    ranked.resize(std::max(ranked.size(), std::min(total, kRankedChunkPoints)));
    for (std::size_t first = 0; first < total; first += kRankedChunkPoints) {
        const std::size_t count = std::min(kRankedChunkPoints, total - first);
        const std::uint64_t firstRank = nextRank;
        nebu::RunInParallel((count + kRankSlicePoints - 1) / kRankSlicePoints, [&](std::size_t slice) {
            const std::size_t end = std::min(count, (slice + 1) * kRankSlicePoints);
            for (std::size_t i = slice * kRankSlicePoints; i < end; ++i) {
                const Point& point = points[first + i];
                ranked[i] = RankedPoint{point.x, point.y, point.z,
                                        nebu::HNormalRGBRank{point.attribute, static_cast<std::int64_t>(firstRank + i)}};
            }
        });
        nextRank += count;
        cloudTree.Insert(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

// Blocks are reported and written in order; the first that could not be
// written stops the flush, and no later block is reported. The compute
// threads part each leaf as they shuffle it ahead of the writes, and free
// each one written behind them; the trees go only once those are freed.
bool nebu_scanstream_impl::FlushTrees(bool flushSmall, bool release) {
    using Points = nebu::SpatialBucketNode<RankedPoint>::Points;
    const bool written = nebu::FlushFreeingBehind<Points>([&](const auto& freeLater) {
        return nebu::FlushBucketTrees(
            cloudTree, smallBlockTree, flushSmall, false, seededShuffle,
            [](Points& leaf) { PartLeaf(leaf.data(), leaf.size()); },
            [this](const RankedPoint* leaf, std::uint32_t count) { return WritePartedLeaf(leaf, count); }, freeLater);
    });
    if (release) {
        cloudTree.Clear();
        if (flushSmall) smallBlockTree.Clear();
    }
    return written;
}

bool nebu_scanstream_impl::WritePartedLeaf(const RankedPoint* leaf, std::uint32_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(leaf);
    blockRanks.resize(count);
    std::memcpy(blockRanks.data(), bytes + std::size_t{count} * sizeof(Point), std::size_t{count} * sizeof(std::int64_t));
    // The host hears of the block under the index it is then written with.
    ReportBlock();
    const std::uint32_t index = nextBlockIndex++;
    return engine.WriteBlock(index, std::launder(reinterpret_cast<const Point*>(bytes)), count, 0);
}

void nebu_scanstream_impl::ReportBlock() {
    if (!blockCallback) {
        Fail(L"points lost: the writer has no block callback");
        throw std::bad_function_call();
    }
    try {
        blockCallback(static_cast<int>(nextBlockIndex), blockRanks);
    } catch (...) {
        failed = true;
        Fail(L"points lost: the block callback threw: " + CurrentExceptionText());
        throw;
    }
}

}  // namespace nebuapi
