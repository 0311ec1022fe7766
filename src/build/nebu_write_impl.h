// The implementation behind the block, cloud, legacy and level writers:
// decides which points form a block, shuffles it and numbers it, and hands
// it to the writer engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "build/background_flush.h"
#include "build/spatial_bucket_node.h"
#include "foundation/point_types.h"
#include "writer/nebu_file_writer.h"

namespace nebuapi {

using nebu::Point;

struct nebu_write_impl {
    // Opens the archive; throws OpenFileError ("Cannot open file") when it
    // cannot be created. `memoryFraction` is the share of physical memory the
    // buffering trees may fill; `seededShuffle` makes every block's shuffle
    // reproducible (seeded with its point count).
    nebu_write_impl(const std::wstring& path, double memoryFraction, bool seededShuffle);
    nebu_write_impl(const nebu_write_impl&) = delete;
    nebu_write_impl& operator=(const nebu_write_impl&) = delete;
    // Closes the writer unless it was closed; destroyed while an exception
    // is in flight (one thrown after construction), discards it instead.
    virtual ~nebu_write_impl();

    // Writes everything still buffered and finishes the archive; true only
    // when every point handed over is in the complete archive at the path.
    // Once closed or failed, every call returns false.
    virtual bool Close();
    // What made the last call return false.
    std::wstring LastError();
    // Keeps a free text in the archive; false once closed or failed.
    bool SetDescription(const std::wstring& text);
    // Gives the archive up: nothing is published, the writer's files go, and
    // every later call returns false.
    virtual void Discard();

    // A block of the host's: 512 points or more are shuffled in place and
    // written at once (split when larger than 262144); fewer are buffered and
    // regrouped with other small sets when the writer is closed.
    bool AddSpatialBlock(std::vector<Point>& points);
    // The same for points the host keeps: a block written at once is copied
    // first, since it is shuffled in place.
    bool AddSpatialBlock(const Point* points, std::size_t count);
    // Points in any order; buffered in the cloud tree, flushed as blocks when
    // the trees reach the memory budget.
    bool AddToPointCloud(const std::vector<Point>& points) { return AddToPointCloud(points.data(), points.size()); }
    bool AddToPointCloud(const Point* points, std::size_t count);
    // One archive block exactly as given, optionally shuffled reproducibly.
    // Takes no lock.
    bool AddLegacyBlock(const Point* points, std::size_t count, bool shuffle);
    // One archive block whose point i is points[order[i]]. An order that does
    // not name a valid point for every position is refused and writes nothing.
    // Takes no lock.
    bool AddLegacyBlock(const Point* points, std::size_t count, const std::vector<unsigned int>& order);

    // Levels built by the host, passed to the engine as they come.
    bool NewLevel(int level);
    // Ends the current level; the hyper-level writer commits.
    virtual bool EndLevel();
    bool AddBlobToCurrentLevel(int blockIndex, const Point* points, std::size_t count);
    bool WriteBlockBoundingBox(int blockIndex, const qkbase::tBoundingBox<double>& box);
    // Puts the engine in the closed state without writing anything: what is
    // on disk stays as it is. False only when an exception was raised.
    bool Abandon();

    nebu::NEBUFileWriterV2 engine;
    std::uint32_t nextBlockIndex = 0;
    bool closed = false;
    // Points were lost (a write failed, or memory ran out while buffering):
    // the archive can no longer be complete, so nothing will be published.
    bool failed = false;
    std::wstring failure;
    nebu::SpatialBucketNode<Point> cloudTree;
    nebu::SpatialBucketNode<Point> smallBlockTree;
    // Writes full trees out while later points go into fresh ones.
    nebu::BackgroundFlush<Point> flush;
    // The points the engine's writes behind the flush may hold copies of,
    // which the budget leaves room for.
    std::uint64_t slotPoolPoints = 0;
    std::mutex mutex;
    double memoryFraction;
    bool seededShuffle;
    // Exceptions in flight when the writer was made; more at destruction
    // means it is destroyed by unwinding.
    int uncaughtAtConstruction = std::uncaught_exceptions();

protected:
    // Whether calls may still add points; records why not.
    bool Accepting();
    // Runs an adding call once a flush that runs has ended, failing the
    // writer when it throws or the engine has failed.
    bool Adding(const std::function<bool()>& call);
    // The same beside a flush that runs.
    bool Guarded(const std::function<bool()>& call);
    // Waits for a flush that runs to end; false (the writer failed) when it
    // could not write every block. Rethrows what the flush threw.
    bool SettleFlush();
    bool WriteIndexed(const Point* points, std::uint32_t count);
    bool WriteOneBlock(Point* points, std::uint32_t count);
    bool WriteBlocks(Point* points, std::uint64_t count);
    // Writes the trees' leaves out; `release` gives their memory back too.
    bool FlushTrees(bool flushSmall, bool release = true);
    bool CloseLocked();
};

}  // namespace nebuapi
