// A tree that sorts streamed points into spatially coherent buckets.
//
// Points go into leaves of at most 131072 points (build/bucket_leaf.h tells
// how a full leaf splits). Each leaf keeps its points in insertion order;
// which leaf a point ends in, and where in it, is what inserting the points
// one at a time gives, however many threads take part.
//
// An inner node holds a run of splits on one axis: split i sends a point to
// lows[i] when its coordinate is strictly below pivots[i], else on to split
// i + 1, and past the last to `high`. A leaf that is the high end of such a
// run and splits on the same axis at a pivot no lower than the last one
// extends the run rather than hanging a new node below it, so points that
// keep going high (equal points, ascending input) cost a binary search
// instead of a walk down a chain of nodes. Pivots of a run longer than one
// are never NaN and never decrease, which makes "strictly below pivots[i]"
// false up to some i and true from there on.
//
// Inserting many points at once: splits only refine leaves, so every point
// first finds its leaf in the tree as it stands (read-only, in parallel),
// the points are grouped by leaf in their order, and each group settles into
// its leaf in order, leaves in parallel; a group that fits in its leaf is
// written straight into the leaf's memory as the points are grouped. A
// group that splits its leaf deals the rest of its points to the two new
// leaves the same way; a group of copies of the one point its leaf holds
// makes all its splits at once, as their outcome is known (SettleCopies).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "build/bucket_leaf.h"
#include "build/bucket_routes.h"
#include "foundation/compute_pool.h"

namespace nebu {

template <class P>
class SpatialBucketNode {
public:
    static constexpr std::size_t kLeafCapacity = BucketLeaf<P>::kCapacity;
    using Axis = BucketAxis;
    using Points = typename BucketLeaf<P>::Points;

    void Insert(const P& point) { Insert(&point, 1); }

    template <class Iterator>
    void Insert(Iterator first, Iterator last) {
        static_assert(std::is_same<typename std::iterator_traits<Iterator>::iterator_category,
                                   std::random_access_iterator_tag>::value,
                      "points are read from contiguous storage");
        if (first != last) Insert(&*first, static_cast<std::size_t>(last - first));
    }

    void Insert(const P* points, std::size_t count) {
        total += count;
        while (count > 0) {
            const std::size_t slice = std::min<std::size_t>(count, kLargestSlice);
            InsertSlice(points, static_cast<std::uint32_t>(slice));
            points += slice;
            count -= slice;
        }
    }

    // Calls `callback` with the points of every non-empty leaf, low side
    // before high side at every split. The callback may reorder the points.
    void Visit(const std::function<void(Points&)>& callback) {
        for (Points* leaf : LeafPoints()) callback(*leaf);
    }

    // The points of every non-empty leaf in Visit order, valid until the
    // next insertion or Clear.
    std::vector<Points*> LeafPoints() {
        std::vector<LeafRef> leaves;
        CollectLeaves(root.get(), nullptr, leaves);
        std::vector<Points*> points;
        for (const LeafRef& leaf : leaves) {
            if (!leaf.node->leaf.points.empty()) points.push_back(&leaf.node->leaf.points);
        }
        return points;
    }

    // Exchanges the points and splits of the two trees; each keeps the
    // buffers it inserts with, which stay paged in for its next call.
    void SwapPoints(SpatialBucketNode& other) noexcept {
        std::swap(root, other.root);
        std::swap(total, other.total);
    }

    // Drops every point and split.
    void Clear() {
        root = std::make_unique<Node>();
        total = 0;
    }

    // Points inserted since the tree was last cleared.
    std::uint64_t Count() const { return total; }
    bool IsLeaf() const { return root->IsLeaf(); }
    Axis SplitAxis() const { return root->axis; }

private:
    // Points grouped at a time. A group splits its leaf about once per half
    // a leaf's points, and each split deals the points left in the group to
    // its sides (in pieces side by side when many), so slices of a few
    // leaves' points keep that short for a call whose points all reach one
    // leaf; each slice costs a few waits for every thread, so they are not
    // smaller. The grouping's two positions per point take 8 MiB beside
    // the tree.
    static constexpr std::size_t kLargestSlice = 8 * kLeafCapacity;
    // Calls smaller than this route point by point.
    static constexpr std::uint32_t kSmallestGroupedCall = 2048;
    // Points routed by one parallel piece.
    static constexpr std::uint32_t kRouteChunk = 16384;
    // Both sides of a split settle in parallel from this many points on.
    static constexpr std::uint32_t kSmallestParallelSettle = 8192;
    // The points left in a group after a split are dealt to its sides in
    // pieces side by side from this many on.
    static constexpr std::uint32_t kSmallestParallelPartition = 131072;
    static constexpr std::uint32_t kPartitionPiece = 32768;
    static constexpr int kSideBit = 31;
    static_assert(kLargestSlice < (std::size_t{1} << kSideBit), "a slice's positions leave the side bit free");
    // Points gathered from the source are fetched this many ahead.
    static constexpr std::uint32_t kAhead = 16;

    struct Node {
        BucketLeaf<P> leaf;  // empty once split
        Axis axis = Axis::X;
        std::vector<float> pivots;  // empty: a leaf
        std::vector<std::unique_ptr<Node>> lows;
        std::unique_ptr<Node> high;
        std::uint32_t leafIndex = 0;  // position among the leaves, while routing

        bool IsLeaf() const { return pivots.empty(); }
    };

    // A leaf and the run it is the high end of (null when it is a low side
    // or the root).
    struct LeafRef {
        Node* node;
        Node* run;
    };

    static LeafRef Descend(Node* node, const P& point) {
        Node* run = nullptr;
        while (!node->IsLeaf()) {
            const float coordinate = BucketCoordinate(point, node->axis);
            const std::vector<float>& pivots = node->pivots;
            // The first split whose pivot lies strictly above the coordinate:
            // none for a NaN, which goes high at every split.
            const auto i = static_cast<std::size_t>(std::upper_bound(pivots.begin(), pivots.end(), coordinate) - pivots.begin());
            if (i < pivots.size()) {
                node = node->lows[i].get();
                run = nullptr;
            } else {
                run = node;
                node = node->high.get();
            }
        }
        return {node, run};
    }

    // Lays out the splits below `node` in `routes` (leaves numbered by
    // CollectLeaves); returns the reference to start from.
    std::uint32_t Flatten(const Node* node) {
        if (node->IsLeaf()) return BucketRoutes::Leaf(node->leafIndex);
        return FlattenRun(node, 0, node->pivots.size());
    }

    // The search for the first of the run's splits [first, last) whose pivot
    // lies above a point's coordinate, ending at split `last` (or the run's
    // high side) when there is none: the split in the middle sends a point
    // below its pivot to [first, middle], any other to (middle, last], as
    // the pivots never decrease.
    std::uint32_t FlattenRun(const Node* run, std::size_t first, std::size_t last) {
        if (first == last) return Flatten(first < run->pivots.size() ? run->lows[first].get() : run->high.get());
        const std::size_t middle = first + (last - first) / 2;
        const std::uint32_t step = routes.AddStep(BucketPlane{run->axis, run->pivots[middle]});
        const std::uint32_t low = FlattenRun(run, first, middle);
        const std::uint32_t high = FlattenRun(run, middle + 1, last);
        routes.SetSides(step, low, high);
        return step;
    }

    static void CollectLeaves(Node* node, Node* run, std::vector<LeafRef>& leaves) {
        if (node->IsLeaf()) {
            node->leafIndex = static_cast<std::uint32_t>(leaves.size());
            leaves.push_back({node, run});
            return;
        }
        for (const auto& low : node->lows) CollectLeaves(low.get(), nullptr, leaves);
        CollectLeaves(node->high.get(), node, leaves);
    }

    static bool ExtendsRun(float last, float next) { return !std::isnan(last) && !std::isnan(next) && !(next < last); }

    // Splits the full leaf `at` as its ChooseSplit chose; `at` becomes a run
    // of one split or, when it is the high end of `run` and the split
    // continues it, is replaced by the run's new last split. `low` and `high`
    // get the new leaves, `run` the run whose high end `high` is.
    static void SplitLeaf(Node* at, const BucketPlane& plane, bool lowStays, Node*& run, Node*& low, Node*& high) {
        auto lowNode = std::make_unique<Node>();
        auto highNode = std::make_unique<Node>();
        low = lowNode.get();
        high = highNode.get();
        at->leaf.Deal(lowStays, (lowStays ? high : low)->leaf);
        (lowStays ? low : high)->leaf = std::move(at->leaf);
        if (run && run->axis == plane.axis && ExtendsRun(run->pivots.back(), plane.coordinate)) {
            run->pivots.push_back(plane.coordinate);
            run->lows.push_back(std::move(lowNode));
            run->high = std::move(highNode);  // frees `at`
            return;
        }
        at->axis = plane.axis;
        at->pivots.assign(1, plane.coordinate);
        at->lows.push_back(std::move(lowNode));
        at->high = std::move(highNode);
        run = at;
    }

    // Whether the points lie at one place, bit for bit, and a finite one.
    static bool AllAt(const P& place, const P* points, const std::uint32_t* order, std::size_t count) {
        if (!std::isfinite(place.x) || !std::isfinite(place.y) || !std::isfinite(place.z)) return false;
        float at[3] = {place.x, place.y, place.z};
        for (std::size_t k = 0; k < count; ++k) {
            const P& point = points[order == nullptr ? k : order[k]];
            const float coordinates[3] = {point.x, point.y, point.z};
            if (std::memcmp(coordinates, at, sizeof at) != 0) return false;
        }
        return true;
    }

    // A full leaf of copies of one point, given more copies of it, splits
    // again and again into the first half and the rest (every key equal,
    // on the x axis, as all extents are 0), and the rest always goes high:
    // the low leaves are the copies in runs of half a leaf, in order, the
    // high leaf what is left. Those splits are made here at once, the low
    // leaves filled side by side, with the tree and leaves that one split
    // after another gives. False (nothing done) for any other case.
    static bool SettleCopies(Node*& at, Node*& run, const P* points, const std::uint32_t* order, std::uint32_t count) {
        BucketLeaf<P>& leaf = at->leaf;
        const std::size_t held = leaf.points.size();
        const std::size_t all = held + count;
        if (held == 0 || all <= kLeafCapacity) return false;
        const P place = leaf.points[0];
        if (!AllAt(place, points, order, count) || !AllAt(place, leaf.points.data(), nullptr, held)) return false;

        constexpr std::size_t kHalf = kLeafCapacity / 2;
        const std::size_t splits = (all - kLeafCapacity + kHalf - 1) / kHalf;
        // The copies in order: the leaf's, then the group's.
        auto copyInto = [&](typename BucketLeaf<P>::Points& into, std::size_t first, std::size_t end) {
            const std::size_t fromLeaf = first < held ? std::min(end, held) - first : 0;
            if (fromLeaf != 0) into.insert(into.end(), leaf.points.begin() + first, leaf.points.begin() + first + fromLeaf);
            const std::size_t groupFirst = std::max(first, held) - held;
            const std::size_t groupEnd = std::max(end, held) - held;
            for (std::size_t k = groupFirst; k < groupEnd; ++k) into.push_back(points[order[k]]);
        };
        std::vector<std::unique_ptr<Node>> lows(splits);
        RunInParallel(splits, [&](std::size_t j) {
            lows[j] = std::make_unique<Node>();
            BucketLeaf<P>& low = lows[j]->leaf;
            low.points.reserve(kLeafCapacity);
            copyInto(low.points, j * kHalf, (j + 1) * kHalf);
            low.BoxAt(place);
        });
        // What stays high: the copies from the last split on, in the leaf's
        // own memory.
        const std::size_t tail = splits * kHalf;
        if (tail < held) {
            leaf.points.erase(leaf.points.begin(), leaf.points.begin() + static_cast<std::ptrdiff_t>(tail));
            copyInto(leaf.points, held, all);
        } else {
            leaf.points.clear();
            copyInto(leaf.points, tail, all);
        }
        leaf.BoxAt(place);

        auto high = std::make_unique<Node>();
        high->leaf = std::move(leaf);
        Node* const highLeaf = high.get();
        if (!(run && run->axis == Axis::X && ExtendsRun(run->pivots.back(), place.x))) {
            // The first split makes the leaf's node a run of its own.
            at->axis = Axis::X;
            at->pivots.clear();
            at->lows.clear();
            run = at;
        }
        for (std::unique_ptr<Node>& low : lows) {
            run->pivots.push_back(place.x);
            run->lows.push_back(std::move(low));
        }
        run->high = std::move(high);  // frees `at` when it was the old high end
        at = highLeaf;
        return true;
    }

    // Orders order[0..count) stably by side of `plane`, the low side first;
    // returns how many go low. `scratch` is as long and free to overwrite.
    static std::uint32_t Partition(const BucketPlane& plane, const P* points, std::uint32_t* order,
                                   std::uint32_t* scratch, std::uint32_t count) {
        if (count >= kSmallestParallelPartition) return PartitionInParallel(plane, points, order, scratch, count);
        // Those before the first low one stay where they are. The points lie
        // apart in the source: each is fetched a few ahead.
        std::uint32_t firstLow = 0;
        while (firstLow < count && !plane.GoesLow(points[order[firstLow]])) {
            if (firstLow + kAhead < count) __builtin_prefetch(points + order[firstLow + kAhead]);
            ++firstLow;
        }
        if (firstLow == count) return 0;
        // Each position goes to both sides and counts on its own, with no
        // branch on the side: k - lowCount high ones so far.
        std::copy(order, order + firstLow, scratch);
        std::uint32_t lowCount = 0;
        for (std::uint32_t k = firstLow; k < count; ++k) {
            if (k + kAhead < count) __builtin_prefetch(points + order[k + kAhead]);
            const std::uint32_t i = order[k];
            const std::uint32_t goesLow = plane.GoesLow(points[i]) ? 1 : 0;
            order[lowCount] = i;
            scratch[k - lowCount] = i;
            lowCount += goesLow;
        }
        std::copy(scratch, scratch + (count - lowCount), order + lowCount);
        return lowCount;
    }

    // The same in pieces side by side: each counts its low points, marking
    // each position's side in its top bit (positions within a slice never
    // reach it), then deals its positions into `scratch` at the places those
    // counts give, and the result is copied back.
    static std::uint32_t PartitionInParallel(const BucketPlane& plane, const P* points, std::uint32_t* order,
                                             std::uint32_t* scratch, std::uint32_t count) {
        const std::size_t pieces = (count + kPartitionPiece - 1) / kPartitionPiece;
        auto pieceBegin = [&](std::size_t piece) {
            return static_cast<std::uint32_t>(std::min<std::size_t>(count, piece * kPartitionPiece));
        };
        std::vector<std::uint32_t> lows(pieces + 1, 0);
        RunInParallel(pieces, [&](std::size_t piece) {
            std::uint32_t inPiece = 0;
            const std::uint32_t end = pieceBegin(piece + 1);
            for (std::uint32_t k = pieceBegin(piece); k < end; ++k) {
                if (k + kAhead < end) __builtin_prefetch(points + order[k + kAhead]);
                const std::uint32_t goesLow = plane.GoesLow(points[order[k]]) ? 1 : 0;
                order[k] |= goesLow << kSideBit;
                inPiece += goesLow;
            }
            lows[piece + 1] = inPiece;
        });
        for (std::size_t piece = 0; piece < pieces; ++piece) lows[piece + 1] += lows[piece];
        const std::uint32_t lowCount = lows[pieces];
        RunInParallel(pieces, [&](std::size_t piece) {
            const std::uint32_t begin = pieceBegin(piece);
            std::uint32_t low = lows[piece];
            // High positions before this piece: those before it that are not low.
            std::uint32_t high = lowCount + (begin - lows[piece]);
            const std::uint32_t end = pieceBegin(piece + 1);
            for (std::uint32_t k = begin; k < end; ++k) {
                const std::uint32_t goesLow = order[k] >> kSideBit;
                const std::uint32_t i = order[k] & ~(1u << kSideBit);
                // One store to a chosen place: a store to the other side's
                // next place could land in the next piece's range.
                scratch[goesLow != 0 ? low : high] = i;
                low += goesLow;
                high += 1 - goesLow;
            }
        });
        RunInParallel(pieces, [&](std::size_t piece) {
            std::copy(scratch + pieceBegin(piece), scratch + pieceBegin(piece + 1), order + pieceBegin(piece));
        });
        return lowCount;
    }

    // Appends points[order[0..count)] to the leaf `at` in order, splitting
    // it when full. `scratch` is as long as `order` and free to overwrite;
    // the spans of different calls running at once are disjoint.
    static void Settle(Node* at, Node* run, const P* points, std::uint32_t* order, std::uint32_t* scratch,
                       std::uint32_t count) {
        for (;;) {
            // Tried again after every split: a group that first fills an
            // empty leaf, or whose other points went to the side left
            // behind, may be copies of the one point its leaf holds from
            // there on.
            if (SettleCopies(at, run, points, order, count)) return;
            BucketLeaf<P>& leaf = at->leaf;
            const auto settled = static_cast<std::uint32_t>(std::min<std::size_t>(count, kLeafCapacity - leaf.points.size()));
            leaf.AppendGathered(points, order, settled);
            if (settled == count) return;
            order += settled;
            scratch += settled;
            count -= settled;

            const BucketPlane plane = leaf.ChooseSplit();
            // Stable: the low side's points keep their order at the front,
            // the high side's follow in theirs.
            const std::uint32_t lowCount = Partition(plane, points, order, scratch, count);
            const std::uint32_t highCount = count - lowCount;
            // The side that takes more of the points left keeps the leaf's
            // memory.
            Node* low = nullptr;
            Node* high = nullptr;
            SplitLeaf(at, plane, lowCount >= highCount, run, low, high);

            if (highCount == 0) {
                at = low;
                run = nullptr;
                continue;
            }
            if (lowCount == 0) {
                at = high;
                continue;
            }
            auto side = [&](std::size_t k) {
                if (k == 0) {
                    Settle(low, nullptr, points, order, scratch, lowCount);
                } else {
                    Settle(high, run, points, order + lowCount, scratch + lowCount, highCount);
                }
            };
            if (count >= kSmallestParallelSettle) {
                RunInParallel(2, side);
            } else {
                side(0);
                side(1);
            }
            return;
        }
    }

    void InsertSlice(const P* points, std::uint32_t count) {
        if (count < kSmallestGroupedCall) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const LeafRef leaf = Descend(root.get(), points[i]);
                std::uint32_t position = i;
                std::uint32_t spare = 0;
                Settle(leaf.node, leaf.run, points, &position, &spare, 1);
            }
            return;
        }
        std::vector<LeafRef> leaves;
        CollectLeaves(root.get(), nullptr, leaves);
        // Kept from call to call: fresh buffers would be paged in anew.
        order.resize(std::max<std::size_t>(order.size(), count));
        scratch.resize(order.size());
        if (leaves.size() == 1) {
            for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
            Settle(leaves[0].node, leaves[0].run, points, order.data(), scratch.data(), count);
            return;
        }

        // Each chunk routes its points (their leaves go into `scratch`) and
        // counts them per leaf; the groups then lie leaf after leaf, and
        // within a leaf chunk after chunk, each chunk's points in order.
        routes.Clear();
        const std::size_t leafCount = leaves.size();
        const std::uint32_t start = routes.Seal(Flatten(root.get()), static_cast<std::uint32_t>(leafCount));
        const std::size_t chunks = (count + kRouteChunk - 1) / kRouteChunk;
        std::vector<std::uint32_t> positions(chunks * leafCount, 0);
        std::uint32_t* const leafOf = scratch.data();
        RunInParallel(chunks, [&](std::size_t c) {
            std::uint32_t* const counts = positions.data() + c * leafCount;
            const std::uint32_t end = std::min<std::uint32_t>(count, static_cast<std::uint32_t>((c + 1) * kRouteChunk));
            const std::uint32_t begin = static_cast<std::uint32_t>(c * kRouteChunk);
            routes.RouteAll(start, points + begin, end - begin, leafOf + begin);
            for (std::uint32_t i = begin; i < end; ++i) ++counts[leafOf[i]];
        });
        std::vector<std::uint32_t> groupStart(leafCount + 1);
        std::uint32_t position = 0;
        for (std::size_t leaf = 0; leaf < leafCount; ++leaf) {
            groupStart[leaf] = position;
            for (std::size_t c = 0; c < chunks; ++c) position += positions[c * leafCount + leaf];
        }
        groupStart[leafCount] = position;

        // A group that fits in its leaf is written straight into the leaf's
        // memory at the places its order gives; the others go through
        // `order` and settle in order, splitting as they go.
        std::vector<P*> direct(leafCount, nullptr);
        std::vector<std::uint32_t> reached;
        std::vector<std::uint32_t> written;
        for (std::uint32_t leaf = 0; leaf < leafCount; ++leaf) {
            const std::uint32_t group = groupStart[leaf + 1] - groupStart[leaf];
            if (group == 0) continue;
            BucketLeaf<P>& at = leaves[leaf].node->leaf;
            std::uint32_t next = groupStart[leaf];
            if (at.points.size() + group <= kLeafCapacity) {
                next = static_cast<std::uint32_t>(at.Extend(group));
                direct[leaf] = at.points.data();
                written.push_back(leaf);
            } else {
                reached.push_back(leaf);
            }
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::uint32_t inChunk = positions[c * leafCount + leaf];
                positions[c * leafCount + leaf] = next;
                next += inChunk;
            }
        }
        RunInParallel(chunks, [&](std::size_t c) {
            std::uint32_t* const next = positions.data() + c * leafCount;
            const std::uint32_t end = std::min<std::uint32_t>(count, static_cast<std::uint32_t>((c + 1) * kRouteChunk));
            for (std::uint32_t i = static_cast<std::uint32_t>(c * kRouteChunk); i < end; ++i) {
                const std::uint32_t leaf = leafOf[i];
                const std::uint32_t at = next[leaf]++;
                if (P* const into = direct[leaf]) {
                    into[at] = points[i];
                } else {
                    order[at] = i;
                }
            }
        });

        // The longest work first, so that no long piece starts last: a group
        // that fills its leaf costs a split, a pass or two over a full leaf,
        // besides its own points; those written in place only widen their
        // leaves' boxes.
        std::vector<std::uint64_t> work(leafCount, 0);
        for (const std::uint32_t leaf : reached) work[leaf] = groupStart[leaf + 1] - groupStart[leaf] + 2 * kLeafCapacity;
        std::stable_sort(reached.begin(), reached.end(), [&](std::uint32_t a, std::uint32_t b) { return work[a] > work[b]; });
        const std::size_t settling = reached.size();
        RunInParallel(settling + written.size(), [&](std::size_t k) {
            if (k >= settling) {
                const std::uint32_t leaf = written[k - settling];
                BucketLeaf<P>& at = leaves[leaf].node->leaf;
                at.TakeWritten(at.points.size() - (groupStart[leaf + 1] - groupStart[leaf]));
                return;
            }
            const std::uint32_t leaf = reached[k];
            const std::uint32_t first = groupStart[leaf];
            Settle(leaves[leaf].node, leaves[leaf].run, points, order.data() + first, scratch.data() + first,
                   groupStart[leaf + 1] - first);
        });
    }

    std::unique_ptr<Node> root = std::make_unique<Node>();
    std::uint64_t total = 0;
    BucketRoutes routes;
    // The grouping's positions of the points of a slice.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> scratch;
};

}  // namespace nebu
