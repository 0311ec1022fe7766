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

// Writes the leaves out as blocks through `writeBlock(points, count)`, one by
// one in order, each shuffled first (reproducibly when `seeded`), so the
// blocks and their numbers are those of shuffling and writing each in turn.
// With `regroupSmall` a leaf too small for a block of its own goes into
// `smallTree` instead. Stops at the first block that could not be written.
//
// The compute threads shuffle leaves ahead while one piece writes them in
// order. Each leaf is shuffled by whoever claims it first; the writer claims
// the next leaf itself when no thread has, so it only ever waits for a
// shuffle that is running, and one thread alone does it all in turn.
template <class P, class WriteBlock>
bool WriteLeaves(const std::vector<typename SpatialBucketNode<P>::Points*>& leaves, bool regroupSmall, bool seeded,
                 SpatialBucketNode<P>& smallTree, WriteBlock writeBlock) {
    using Points = typename SpatialBucketNode<P>::Points;
    auto written = [&](const Points& leaf) { return !regroupSmall || leaf.size() >= kSmallSetPoints; };
    std::unique_ptr<std::atomic<bool>[]> claimed(new std::atomic<bool>[leaves.size()]);
    std::unique_ptr<std::atomic<bool>[]> shuffled(new std::atomic<bool>[leaves.size()]);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        claimed[i].store(false, std::memory_order_relaxed);
        shuffled[i].store(false, std::memory_order_relaxed);
    }
    auto shuffle = [&](std::size_t i) {
        if (claimed[i].exchange(true, std::memory_order_acq_rel)) return false;
        Points& leaf = *leaves[i];
        if (written(leaf)) ShufflePoints(leaf.data(), static_cast<std::uint32_t>(leaf.size()), seeded);
        shuffled[i].store(true, std::memory_order_release);
        return true;
    };
    bool allWritten = true;
    RunInParallel(leaves.size() + 1, [&](std::size_t piece) {
        if (piece != 0) {
            shuffle(piece - 1);
            return;
        }
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (!shuffle(i)) {
                while (!shuffled[i].load(std::memory_order_acquire)) std::this_thread::yield();
            }
            Points& leaf = *leaves[i];
            if (!written(leaf)) {
                smallTree.Insert(leaf.begin(), leaf.end());
            } else if (!writeBlock(leaf.data(), static_cast<std::uint32_t>(leaf.size()))) {
                allWritten = false;
                return;
            }
        }
    });
    return allWritten;
}

// Writes the cloud tree's leaves out, and with `flushSmall` the small-block
// tree's too; `release` gives their memory back as well. Stops at the first
// block that could not be written: the writer has failed and nothing more of
// it goes to the disk.
template <class P, class WriteBlock>
bool FlushBucketTrees(SpatialBucketNode<P>& cloudTree, SpatialBucketNode<P>& smallTree, bool flushSmall, bool release,
                      bool seeded, WriteBlock writeBlock) {
    const bool written = WriteLeaves(cloudTree.LeafPoints(), true, seeded, smallTree, writeBlock);
    if (release) cloudTree.Clear();
    if (!written || !flushSmall) return written;
    const bool smallWritten = WriteLeaves(smallTree.LeafPoints(), false, seeded, smallTree, writeBlock);
    if (release) smallTree.Clear();
    return smallWritten;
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
