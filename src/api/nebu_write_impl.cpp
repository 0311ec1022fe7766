#include "api/nebu_write_impl.h"

#include <stdexcept>

#include "api/block_shuffle.h"
#include "api/buffer_budget.h"

namespace nebuapi {
namespace {

// Sets smaller than this are regrouped before they become blocks.
constexpr std::size_t kSmallSetPoints = 512;
// Sets larger than this are cut into blocks of kSplitBlockPoints.
constexpr std::uint64_t kLargestUnsplitSet = 262144;
constexpr std::uint64_t kSplitBlockPoints = 65536;

}  // namespace

nebu_write_impl::nebu_write_impl(const std::wstring& path, double memoryFraction, bool seededShuffle)
    : memoryFraction(memoryFraction), seededShuffle(seededShuffle) {
    if (!engine.Open(path)) throw std::runtime_error("Cannot open file");
}

nebu_write_impl::~nebu_write_impl() {
    try {
        FinalFlush();
    } catch (...) {
        // A destructor cannot report; what was written before stays written.
    }
}

bool nebu_write_impl::WriteIndexed(const Point* points, std::uint32_t count) {
    const std::uint32_t index = nextBlockIndex++;
    return engine.WriteBlock(index, points, count, 0);
}

bool nebu_write_impl::WriteOneBlock(Point* points, std::uint32_t count) {
    nebu::ShufflePoints(points, count, seededShuffle);
    return WriteIndexed(points, count);
}

bool nebu_write_impl::WriteBlocks(Point* points, std::uint64_t count) {
    if (count == 0) return true;
    if (count <= kLargestUnsplitSet) return WriteOneBlock(points, static_cast<std::uint32_t>(count));
    const std::uint64_t pieces = count / kSplitBlockPoints;
    bool written = true;
    for (std::uint64_t piece = 0; piece + 1 < pieces; ++piece) {
        written = WriteOneBlock(points, kSplitBlockPoints) && written;
        points += kSplitBlockPoints;
    }
    const std::uint64_t rest = count - (pieces - 1) * kSplitBlockPoints;
    return WriteOneBlock(points, static_cast<std::uint32_t>(rest)) && written;
}

bool nebu_write_impl::AddSpatialBlock(std::vector<Point>& points) {
    std::lock_guard<std::mutex> lock(mutex);
    if (points.empty()) return true;
    if (points.size() >= kSmallSetPoints) return WriteBlocks(points.data(), points.size());
    smallBlockTree.Insert(points.begin(), points.end());
    return true;
}

bool nebu_write_impl::AddToPointCloud(const std::vector<Point>& points) {
    std::lock_guard<std::mutex> lock(mutex);
    if (points.empty() && cloudTree.Count() == 0) return true;
    // The budget is checked before the new points go in, so the trees may
    // exceed it by one call's points.
    const std::uint64_t buffered = cloudTree.Count() + smallBlockTree.Count();
    const std::uint64_t limit = nebu::MaxBufferedPoints(memoryFraction);
    const auto tenth = static_cast<std::uint64_t>(static_cast<float>(limit) * 0.1f);
    if (buffered >= limit) FlushTrees(smallBlockTree.Count() >= tenth);
    cloudTree.Insert(points.begin(), points.end());
    return true;
}

bool nebu_write_impl::AddLegacyBlock(const std::vector<Point>& points, bool shuffle) {
    std::vector<Point> block = points;
    const auto count = static_cast<std::uint32_t>(block.size());
    if (shuffle) nebu::ShufflePoints(block.data(), count, true);
    return WriteIndexed(block.data(), count);
}

bool nebu_write_impl::AddLegacyBlock(const std::vector<Point>& points, const std::vector<unsigned int>& order) {
    const std::size_t count = points.size();
    if (order.size() < count) return false;
    std::vector<Point> block(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (order[i] >= count) return false;
        block[i] = points[order[i]];
    }
    return WriteIndexed(block.data(), static_cast<std::uint32_t>(count));
}

// Refusals of the engine during a flush are not reported: the sinks return
// nothing and the final flush runs in a destructor. The other leaves are
// still written.
void nebu_write_impl::SinkCloudLeaf(std::vector<Point>& leaf) {
    if (leaf.size() >= kSmallSetPoints) {
        WriteBlocks(leaf.data(), leaf.size());
    } else {
        smallBlockTree.Insert(leaf.begin(), leaf.end());
    }
}

void nebu_write_impl::SinkSmallLeaf(std::vector<Point>& leaf) { WriteBlocks(leaf.data(), leaf.size()); }

void nebu_write_impl::FlushTrees(bool flushSmall) {
    cloudTree.Visit([this](std::vector<Point>& leaf) { SinkCloudLeaf(leaf); });
    cloudTree.Clear();
    if (!flushSmall) return;
    smallBlockTree.Visit([this](std::vector<Point>& leaf) { SinkSmallLeaf(leaf); });
    smallBlockTree.Clear();
}

void nebu_write_impl::FinalFlush() {
    std::lock_guard<std::mutex> lock(mutex);
    FlushTrees(true);
    engine.Close();
}

}  // namespace nebuapi
