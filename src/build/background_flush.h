// A flush of the cloud writer's trees that runs on a thread of its own, so
// that the writer's owner goes on inserting points into fresh trees while
// the full ones are shuffled and written.
//
// The blocks are those a flush in the adding call makes: the leaves too
// small for a block go into the small-block tree before the flush starts,
// and the flush writes the other leaves, then (when asked) the small-block
// tree's, in the same order through the same writeBlock. The owner must not
// touch what writeBlock touches (the engine, the block numbers) until
// Finish has returned. Each leaf is freed as its block is written, and the
// owner may wait for room in its memory budget, of which the points the
// flush holds are part.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "build/bucket_trees.h"
#include "build/spatial_bucket_node.h"

namespace nebu {

template <class P>
class BackgroundFlush {
public:
    using Tree = SpatialBucketNode<P>;
    using Points = typename Tree::Points;
    using WriteBlock = std::function<bool(P*, std::uint32_t)>;

    BackgroundFlush() = default;
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;
    ~BackgroundFlush() {
        Abandon();
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Takes the points of `cloudTree` (whose small leaves first go into
    // `smallTree`) and, with `flushSmall`, those of `smallTree`, leaving the
    // trees taken empty, and starts writing them. Only when none runs.
    void Start(Tree& cloudTree, Tree& smallTree, bool flushSmall, bool seeded, WriteBlock writeBlock) {
        std::vector<Points*> blocks = RegroupSmallLeaves(cloudTree, smallTree);
        std::uint64_t points = 0;
        for (const Points* leaf : blocks) points += leaf->size();
        cloud.SwapPoints(cloudTree);
        if (flushSmall) {
            small.SwapPoints(smallTree);
            points += small.Count();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = points;
            ended = false;
            written = false;
            error = nullptr;
            job = [this, blocks = std::move(blocks), flushSmall, seeded, writeBlock = std::move(writeBlock)] {
                Run(blocks, flushSmall, seeded, writeBlock);
            };
        }
        running = true;
        // One thread serves every flush of the writer: threads that come and
        // go per flush would churn the system's thread stacks.
        if (!thread.joinable()) {
            thread = std::thread([this] { Serve(); });
        } else {
            changed.notify_all();
        }
    }

    // A flush was started and has not been finished.
    bool Running() const { return running; }

    // The flush has written its last block, or stopped.
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

    // Returns once the points the flush holds, those `buffered` beside it
    // and those `adding` fit within `budget` together, or the flush has
    // ended. Points written go out of the count as their leaves are freed.
    void WaitForRoom(std::uint64_t budget, std::uint64_t buffered, std::uint64_t adding) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ended || held + buffered + adding <= budget; });
    }

    // Waits for the flush to end: true when every block was written (or
    // none was started); rethrows what the flush threw.
    bool Finish() {
        if (!running) return true;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return ended; });
        }
        running = false;
        // A flush cut short leaves points behind.
        cloud.Clear();
        small.Clear();
        std::exception_ptr thrown;
        std::swap(thrown, error);
        if (thrown) std::rethrow_exception(thrown);
        return written;
    }

    // Waits for the flush to end, whatever its outcome.
    void Abandon() noexcept {
        try {
            Finish();
        } catch (...) {
            // The owner has failed already, or gives the archive up.
        }
    }

private:
    // The flush thread: runs each flush as it is started, until the end.
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || job; });
            if (!job) return;
            std::function<void()> next = std::move(job);
            job = nullptr;
            lock.unlock();
            next();
            lock.lock();
        }
    }

    void Run(const std::vector<Points*>& blocks, bool flushSmall, bool seeded, const WriteBlock& writeBlock) {
        bool allWritten = false;
        std::exception_ptr thrown;
        try {
            auto release = [this](Points& leaf) {
                const std::uint64_t size = leaf.size();
                Points().swap(leaf);
                std::lock_guard<std::mutex> lock(mutex);
                held -= size;
                changed.notify_all();
            };
            allWritten = WriteLeaves(blocks, seeded, writeBlock, release);
            if (allWritten && flushSmall) allWritten = WriteLeaves(small.LeafPoints(), seeded, writeBlock, release);
        } catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        written = allWritten;
        error = thrown;
        changed.notify_all();
    }

    Tree cloud;
    Tree small;
    std::thread thread;
    bool running = false;  // a flush was started and not finished (the owner's)
    std::mutex mutex;
    std::function<void()> job;  // the flush started, until the thread takes it
    bool stopping = false;
    std::condition_variable changed;
    std::uint64_t held = 0;
    bool ended = false;
    bool written = false;
    std::exception_ptr error;
};

}  // namespace nebu
