// The implementation behind the scan stream writer: ranks every streamed
// point, buffers the ranked points in the bucket trees, and writes their
// leaves as shuffled blocks, telling the host the ranks of each block before
// handing it to the writer engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "build/spatial_bucket_node.h"
#include "foundation/point_types.h"
#include "writer/nebu_file_writer.h"

namespace nebuapi {

// The budget counts points at 20 bytes each; a buffered ranked point takes
// this much.
static_assert(sizeof(nebu::RankedPoint) == 28, "ranked points are 28-byte records");

struct nebu_scanstream_impl {
    using BlockCallback = std::function<void(int, const std::vector<std::int64_t>&)>;

    // Opens the archive; throws OpenFileError ("Cannot open file") when it
    // cannot be created. `memoryFraction` is the share of physical memory the
    // trees may fill: the exported writer passes 1.0, benchmarks and tests
    // less, to see the trees flushed. `seededShuffle` shuffles every block
    // reproducibly (seeded with its point count).
    nebu_scanstream_impl(const std::wstring& path, BlockCallback callback, double memoryFraction,
                         bool seededShuffle = false);
    nebu_scanstream_impl(const nebu_scanstream_impl&) = delete;
    nebu_scanstream_impl& operator=(const nebu_scanstream_impl&) = delete;
    // Drops the buffered points unwritten and gives the archive up: nothing
    // is published and the writer's files go.
    ~nebu_scanstream_impl();

    // Ranks the points and buffers them, first writing the trees out when
    // they have reached the budget. False when a block could not be written
    // or an exception was raised (the writer has failed), or after Close.
    bool AddToPointCloud(const std::vector<nebu::Point>& points) { return AddToPointCloud(points.data(), points.size()); }
    bool AddToPointCloud(const nebu::Point* points, std::size_t count);
    // Writes everything buffered and finishes the archive; true only when
    // every point handed over is in the complete archive at the path.
    bool Close();
    // What made the last call return false.
    std::wstring LastError();
    // Keeps a free text in the archive; false once closed or failed.
    bool SetDescription(const std::wstring& text);
    // Gives the archive up: nothing is published and every later call
    // returns false.
    void Discard();

    nebu::NEBUFileWriterV2 engine;
    std::uint32_t nextBlockIndex = 0;
    nebu::SpatialBucketNode<nebu::RankedPoint> cloudTree;
    nebu::SpatialBucketNode<nebu::RankedPoint> smallBlockTree;
    std::mutex mutex;
    double memoryFraction;
    bool seededShuffle;
    std::uint64_t nextRank = 0;
    BlockCallback blockCallback;
    bool closed = false;
    // Points were lost (a block could not be written, or an exception was
    // raised): nothing will be published.
    bool failed = false;
    std::wstring failure;

private:
    bool Accepting();
    // Runs a step that may write blocks; a block not written or an exception
    // fails the writer.
    bool Guarded(const std::function<bool()>& step);
    // Fails the writer; the first reason is the one kept.
    void Fail(const std::wstring& why);
    void InsertRanked(const nebu::Point* points, std::size_t count);
    // Writes the trees' leaves out; `release` gives their memory back too.
    bool FlushTrees(bool flushSmall, bool release = true);
    // Reports and writes a leaf parted into its points and their ranks.
    bool WritePartedLeaf(const nebu::RankedPoint* leaf, std::uint32_t count);
    void ReportBlock();

    // A call's points, ranked, a chunk at a time; kept from call to call so
    // that its pages are not faulted in anew each time.
    std::vector<nebu::RankedPoint> rankedChunk;
    // The ranks of the block being written, as the callback gets them; kept
    // between blocks so that their memory is reused.
    std::vector<std::int64_t> blockRanks;
};

}  // namespace nebuapi
