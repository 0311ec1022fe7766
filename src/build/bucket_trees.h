// How the cloud and scan stream writers write out the two trees they buffer
// points in: the cloud tree, whose leaves become blocks, and the small-block
// tree, where leaves too small for a block of their own are regrouped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "build/block_shuffle.h"
#include "build/spatial_bucket_node.h"
#include "foundation/compute_pool.h"
#include "writer/nebu_file_writer.h"

namespace nebu {

// Sets smaller than this are regrouped before they become blocks.
constexpr std::size_t kSmallSetPoints = 512;

// Moves the leaves too small for a block of their own into `smallTree`, in
// order, and frees them; returns the others, in order.
template <class P>
std::vector<typename SpatialBucketNode<P>::Points*> RegroupSmallLeaves(SpatialBucketNode<P>& tree,
                                                                       SpatialBucketNode<P>& smallTree) {
    using Points = typename SpatialBucketNode<P>::Points;
    std::vector<Points*> blocks;
    for (Points* leaf : tree.LeafPoints()) {
        if (leaf->size() >= kSmallSetPoints) {
            blocks.push_back(leaf);
            continue;
        }
        smallTree.Insert(leaf->begin(), leaf->end());
        Points().swap(*leaf);
    }
    return blocks;
}

// Writes the leaves out as blocks through `writeBlock(points, count)`, one by
// one in order, each shuffled first (reproducibly when `seeded`) and then
// handed to `prepare(leaf)` on the thread that shuffled it, so the blocks and
// their numbers are those of shuffling and writing each in turn;
// `written(leaf)` follows each block written. Stops at the first block that
// could not be written.
//
// The compute threads shuffle leaves ahead while the calling thread writes
// them in order. Each leaf is shuffled by whoever claims it first; the writer
// claims the next leaf itself when no thread has, so it only ever waits for a
// shuffle that is running, and one thread alone does it all in turn.
template <class Points, class Prepare, class WriteBlock, class Written>
bool WriteLeaves(const std::vector<Points*>& leaves, bool seeded, Prepare prepare, WriteBlock writeBlock,
                 Written written) {
    std::unique_ptr<std::atomic<bool>[]> claimed(new std::atomic<bool>[leaves.size()]);
    std::unique_ptr<std::atomic<bool>[]> shuffled(new std::atomic<bool>[leaves.size()]);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        claimed[i].store(false, std::memory_order_relaxed);
        shuffled[i].store(false, std::memory_order_relaxed);
    }
    auto shuffle = [&](std::size_t i) {
        if (claimed[i].exchange(true, std::memory_order_acq_rel)) return false;
        Points& leaf = *leaves[i];
        ShufflePoints(leaf.data(), static_cast<std::uint32_t>(leaf.size()), seeded);
        prepare(leaf);
        shuffled[i].store(true, std::memory_order_release);
        return true;
    };
    bool allWritten = true;
    auto writeAll = [&] {
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (!shuffle(i)) {
                while (!shuffled[i].load(std::memory_order_acquire)) std::this_thread::yield();
            }
            Points& leaf = *leaves[i];
            if (!writeBlock(leaf.data(), static_cast<std::uint32_t>(leaf.size()))) {
                allWritten = false;
                return;
            }
            written(leaf);
        }
    };
    // The writes run on the calling thread (a scan stream host's block
    // callback runs there): in the first piece it takes, or after the job
    // when the pool's threads took every piece and shuffled every leaf.
    const std::thread::id caller = std::this_thread::get_id();
    bool writing = false;
    RunInParallel(leaves.size() + 1, [&](std::size_t piece) {
        if (std::this_thread::get_id() == caller && !writing) {
            writing = true;
            writeAll();
        }
        if (piece != 0) shuffle(piece - 1);
    });
    if (!writing) writeAll();
    return allWritten;
}

// The same with nothing done between a leaf's shuffle and its write.
template <class Points, class WriteBlock, class Written>
bool WriteLeaves(const std::vector<Points*>& leaves, bool seeded, WriteBlock writeBlock, Written written) {
    return WriteLeaves(leaves, seeded, [](Points&) {}, writeBlock, written);
}

// Writes the cloud tree's leaves out, and with `flushSmall` the small-block
// tree's too; `release` gives their memory back as well. `prepare` and
// `written` are WriteLeaves'. Stops at the first block that could not be
// written: the writer has failed and nothing more of it goes to the disk.
template <class P, class Prepare, class WriteBlock, class Written>
bool FlushBucketTrees(SpatialBucketNode<P>& cloudTree, SpatialBucketNode<P>& smallTree, bool flushSmall, bool release,
                      bool seeded, Prepare prepare, WriteBlock writeBlock, Written written) {
    const bool allWritten = WriteLeaves(RegroupSmallLeaves(cloudTree, smallTree), seeded, prepare, writeBlock, written);
    if (release) cloudTree.Clear();
    if (!allWritten || !flushSmall) return allWritten;
    const bool smallWritten = WriteLeaves(smallTree.LeafPoints(), seeded, prepare, writeBlock, written);
    if (release) smallTree.Clear();
    return smallWritten;
}

template <class P, class WriteBlock>
bool FlushBucketTrees(SpatialBucketNode<P>& cloudTree, SpatialBucketNode<P>& smallTree, bool flushSmall, bool release,
                      bool seeded, WriteBlock writeBlock) {
    auto nothing = [](typename SpatialBucketNode<P>::Points&) {};
    return FlushBucketTrees(cloudTree, smallTree, flushSmall, release, seeded, nothing, writeBlock, nothing);
}

// Closes the engine (Close's result). The trees' memory goes back to the
// system, which takes it one piece at a time, meanwhile, while the engine
// copies the levels and flushes the archive.
template <class P>
bool CloseReleasingTrees(NEBUFileWriterV2& engine, SpatialBucketNode<P>& cloudTree, SpatialBucketNode<P>& smallTree) {
    bool published = false;
    RunInParallel(2, [&](std::size_t piece) {
        if (piece == 0) {
            published = engine.Close();
            return;
        }
        cloudTree.Clear();
        smallTree.Clear();
    });
    return published;
}

}  // namespace nebu
