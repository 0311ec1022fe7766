// How the cloud and scan stream writers write out the two trees they buffer
// points in: the cloud tree, whose leaves become blocks, and the small-block
// tree, where leaves too small for a block of their own are regrouped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "build/block_shuffle.h"
#include "build/spatial_bucket_node.h"
#include "foundation/compute_pool.h"
#include "writer/nebu_file_writer.h"

namespace nebu {

// Sets smaller than this are regrouped before they become blocks.
constexpr std::size_t kSmallSetPoints = 512;

// Writes the leaves out as blocks through `writeBlock(points, count)`, one by
// one in order after shuffling them side by side (reproducibly when
// `seeded`), so the blocks and their numbers are those of shuffling and
// writing each in turn. With `regroupSmall` a leaf too small for a block of
// its own goes into `smallTree` instead. With `release` each leaf's memory
// goes back as soon as the leaf is handled, so that what the writer takes
// for the blocks replaces it rather than adding to it. Stops at the first
// block that could not be written.
template <class P, class WriteBlock>
bool WriteLeaves(const std::vector<typename SpatialBucketNode<P>::Points*>& leaves, bool regroupSmall, bool seeded,
                 bool release, SpatialBucketNode<P>& smallTree, WriteBlock writeBlock) {
    using Points = typename SpatialBucketNode<P>::Points;
    auto written = [&](const Points& leaf) { return !regroupSmall || leaf.size() >= kSmallSetPoints; };
    RunInParallel(leaves.size(), [&](std::size_t i) {
        Points& leaf = *leaves[i];
        if (written(leaf)) ShufflePoints(leaf.data(), static_cast<std::uint32_t>(leaf.size()), seeded);
    });
    for (Points* leaf : leaves) {
        if (!written(*leaf)) {
            smallTree.Insert(leaf->begin(), leaf->end());
        } else if (!writeBlock(leaf->data(), static_cast<std::uint32_t>(leaf->size()))) {
            return false;
        }
        if (release) Points().swap(*leaf);
    }
    return true;
}

// Writes the cloud tree's leaves out, and with `flushSmall` the small-block
// tree's too; `release` gives their memory back as well. Stops at the first
// block that could not be written: the writer has failed and nothing more of
// it goes to the disk.
template <class P, class WriteBlock>
bool FlushBucketTrees(SpatialBucketNode<P>& cloudTree, SpatialBucketNode<P>& smallTree, bool flushSmall, bool release,
                      bool seeded, WriteBlock writeBlock) {
    const bool written = WriteLeaves(cloudTree.LeafPoints(), true, seeded, release, smallTree, writeBlock);
    if (release) cloudTree.Clear();
    if (!written || !flushSmall) return written;
    const bool smallWritten = WriteLeaves(smallTree.LeafPoints(), false, seeded, release, smallTree, writeBlock);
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
