// A leaf of the spatial bucket tree: its points in insertion order, the box
// of their coordinates, and the split of a full leaf into two halves.
//
// A split cuts at the median of the leaf's longest axis (ties: x before y
// before z). The low half takes the points strictly below the median and
// then points equal to it in insertion order until it holds half of them;
// the first equal point left over is the pivot, and later points go low when
// they lie strictly below the pivot's coordinate, high otherwise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "build/leaf_memory.h"
#include "foundation/compute_pool.h"

namespace nebu {

enum class BucketAxis : std::uint8_t { X, Y, Z };

// x, y and z lie one after another, so the axis picks one by offset without
// a branch.
template <class P>
float BucketCoordinate(const P& point, BucketAxis axis) {
    static_assert(offsetof(P, y) == offsetof(P, x) + sizeof(float) && offsetof(P, z) == offsetof(P, y) + sizeof(float),
                  "coordinates are consecutive floats");
    float value;
    std::memcpy(&value, reinterpret_cast<const char*>(&point) + offsetof(P, x) + sizeof(float) * static_cast<std::size_t>(axis),
                sizeof value);
    return value;
}

// Where a split cut: later points go low when their coordinate on `axis` is
// strictly below `coordinate`.
struct BucketPlane {
    BucketAxis axis = BucketAxis::X;
    float coordinate = 0;

    template <class P>
    bool GoesLow(const P& point) const {
        return BucketCoordinate(point, axis) < coordinate;
    }
};

// The box of a leaf's points. A NaN coordinate compares false both ways and
// leaves the box as it is.
struct BucketBox {
    float min[3] = {0, 0, 0};
    float max[3] = {0, 0, 0};

    template <class P>
    void Reset(const P& point) {
        min[0] = max[0] = point.x;
        min[1] = max[1] = point.y;
        min[2] = max[2] = point.z;
    }

    template <class P>
    void Widen(const P& point) {
        min[0] = point.x < min[0] ? point.x : min[0];
        min[1] = point.y < min[1] ? point.y : min[1];
        min[2] = point.z < min[2] ? point.z : min[2];
        max[0] = point.x > max[0] ? point.x : max[0];
        max[1] = point.y > max[1] ? point.y : max[1];
        max[2] = point.z > max[2] ? point.z : max[2];
    }
};

template <class P>
class BucketLeaf {
public:
    static constexpr std::size_t kCapacity = 131072;

    using Points = std::vector<P, LeafAllocator<P>>;

    // A leaf's memory is reserved for its full capacity at its first point
    // and paged in as it fills (build/leaf_memory.h).
    Points points;

    bool Full() const { return points.size() >= kCapacity; }
    // The box of points that all lie at `place`.
    void BoxAt(const P& place) { box.Reset(place); }

    // Appends source[order[0..count)], no more than fit.
    void AppendGathered(const P* source, const std::uint32_t* order, std::size_t count) {
        if (count == 0) return;
        if (count >= kSmallestParallelAppend) {
            // Copied in pieces side by side, which page the leaf's memory in
            // side by side too: a group this large is most often one that
            // others wait for (the first call into a tree).
            const std::size_t first = Extend(count);
            P* const into = points.data() + first;
            const std::size_t pieces = (count + kAppendPiece - 1) / kAppendPiece;
            RunInParallel(pieces, [&](std::size_t piece) {
                const std::size_t begin = piece * kAppendPiece;
                const std::size_t end = std::min(count, begin + kAppendPiece);
                Gather(source, order + begin, end - begin, into + begin);
            });
            TakeWritten(first);
            return;
        }
        if (points.capacity() == 0) points.reserve(kCapacity);
        BucketBox grown = box;
        if (points.empty()) grown.Reset(source[order[0]]);
        // The points lie apart in the source: each is fetched a few ahead.
        for (std::size_t k = 0; k < count; ++k) {
            if (k + kAhead < count) __builtin_prefetch(source + order[k + kAhead]);
            const P& point = source[order[k]];
            points.push_back(point);
            grown.Widen(point);
        }
        box = grown;
    }

    // Makes room for `count` more points (no more than fit), for the caller
    // to write in place from the returned index (the size before) on;
    // TakeWritten must follow once they are written.
    std::size_t Extend(std::size_t count) {
        if (points.capacity() == 0) points.reserve(kCapacity);
        const std::size_t at = points.size();
        points.resize(at + count);
        return at;
    }

    // Widens the box by the points from `first` on, written in place.
    void TakeWritten(std::size_t first) {
        if (first == points.size()) return;
        BucketBox grown = box;
        if (first == 0) grown.Reset(points[0]);
        for (std::size_t k = first; k < points.size(); ++k) grown.Widen(points[k]);
        box = grown;
    }

    // Where a full leaf splits. Keeps the points' keys on the split axis
    // (on this thread) for the Deal that must follow.
    BucketPlane ChooseSplit() {
        const float ex = std::fabs(box.max[0] - box.min[0]);
        const float ey = std::fabs(box.max[1] - box.min[1]);
        const float ez = std::fabs(box.max[2] - box.min[2]);
        const float longest = std::max(ex, std::max(ey, ez));
        BucketPlane plane;
        plane.axis = longest == ex ? BucketAxis::X : longest == ey ? BucketAxis::Y : BucketAxis::Z;

        const std::size_t size = points.size();
        const std::size_t half = size / 2;
        std::vector<std::uint32_t>& keys = Keys();
        keys.resize(size);
        // The keys' range is found as they are made: the median's selection
        // counts digits of the keys' offsets within it, which spread over
        // all the digits however close together the coordinates lie.
        std::uint32_t lowest = 0xFFFFFFFFu;
        std::uint32_t highest = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t key = SortKey(BucketCoordinate(points[i], plane.axis));
            keys[i] = key;
            lowest = std::min(lowest, key);
            highest = std::max(highest, key);
        }
        allEqual = lowest == highest;
        if (allEqual) {
            // Every point equals the median: the low half is the first half
            // as it lies, and the pivot the point after it.
            median = lowest;
            equalToLow = half;
            plane.coordinate = BucketCoordinate(points[half], plane.axis);
            return plane;
        }
        std::size_t below = 0;
        median = KeyOfRank(keys, half, lowest, highest, below);
        // Points equal to the median fill the low half up in insertion order;
        // the first one left over is the pivot.
        equalToLow = half - below;
        std::size_t equalSeen = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (keys[i] == median && equalSeen++ == equalToLow) {
                plane.coordinate = BucketCoordinate(points[i], plane.axis);
                break;
            }
        }
        return plane;
    }

    // Deals the points out as ChooseSplit chose, both halves in insertion
    // order: one stays in this leaf's memory, packed to the front (it is
    // never written ahead of the point read), and the other moves to `other`
    // (empty). The side that stays keeps the memory already paged in, so it
    // should be the side about to grow.
    void Deal(bool lowStays, BucketLeaf& other) {
        const std::size_t size = points.size();
        // The low half holds exactly this many, whichever way it is chosen.
        const std::size_t half = size / 2;
        if (other.points.capacity() == 0) other.points.reserve(kCapacity);
        if (allEqual) {
            // The first half goes low, the rest high, as they lie.
            if (lowStays) {
                other.points.assign(points.begin() + static_cast<std::ptrdiff_t>(half), points.end());
                points.resize(half);
            } else {
                other.points.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(half));
                points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(half));
            }
            box = BoxOf(points);
            other.box = BoxOf(other.points);
            return;
        }
        // Every point is written to both sides and counted on the one it
        // belongs to, so that the loop takes no branch on the split: the
        // points' sides are as good as random.
        const std::vector<std::uint32_t>& keys = Keys();
        other.points.resize(size);
        PageIn(other.points.data(), lowStays ? size - half : half);
        P* const kept = points.data();
        P* const moved = other.points.data();
        // The points before i that moved are i - keptCount.
        std::size_t keptCount = 0;
        std::size_t equalLeft = equalToLow;
        const std::uint32_t median = this->median;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t key = keys[i];
            const std::size_t equalGoesLow = static_cast<std::size_t>(key == median) & static_cast<std::size_t>(equalLeft != 0);
            equalLeft -= equalGoesLow;
            const std::size_t goesLow = static_cast<std::size_t>(key < median) | equalGoesLow;
            const std::size_t stays = goesLow ^ static_cast<std::size_t>(!lowStays);
            const P point = kept[i];
            kept[keptCount] = point;
            moved[i - keptCount] = point;
            keptCount += stays;
        }
        const std::size_t movedCount = size - keptCount;
        points.resize(keptCount);
        other.points.resize(movedCount);
        box = BoxOf(points);
        other.box = BoxOf(other.points);
    }

private:
    // Groups appended from this many points on are copied in pieces side by
    // side.
    static constexpr std::size_t kSmallestParallelAppend = 32768;
    static constexpr std::size_t kAppendPiece = 8192;
    // Points gathered from the source are fetched this many ahead.
    static constexpr std::size_t kAhead = 16;
    // A split's moving half is paged in side by side from this many bytes
    // on, a page being taken as 4 KiB (larger pages are then written more
    // than once, which is harmless).
    static constexpr std::size_t kSmallestPageIn = 256 * 1024;
    static constexpr std::size_t kPageInPiece = 128 * 1024;
    static constexpr std::size_t kPage = 4096;

    // into[0..count) = source[order[0..count)].
    static void Gather(const P* source, const std::uint32_t* order, std::size_t count, P* into) {
        for (std::size_t k = 0; k < count; ++k) {
            if (k + kAhead < count) __builtin_prefetch(source + order[k + kAhead]);
            into[k] = source[order[k]];
        }
    }

    // Touches memory[0..count) page by page, in pieces side by side, before
    // a pass that writes it all on one thread: the system's paging in of
    // fresh memory, the larger part of such a pass, is then shared by the
    // threads that are free. (The values written are overwritten.)
    static void PageIn(P* memory, std::size_t count) {
        const std::size_t bytes = count * sizeof(P);
        if (bytes < kSmallestPageIn) return;
        char* const base = reinterpret_cast<char*>(memory);
        const std::size_t pieces = (bytes + kPageInPiece - 1) / kPageInPiece;
        RunInParallel(pieces, [&](std::size_t piece) {
            const std::size_t end = std::min(bytes, (piece + 1) * kPageInPiece);
            for (std::size_t at = piece * kPageInPiece; at < end; at += kPage) base[at] = 0;
        });
    }

    // The first round of the median's selection counts this many digits.
    static constexpr std::size_t kDigits = 0x800;

    static BucketBox BoxOf(const Points& of) {
        BucketBox result;
        if (of.empty()) return result;
        result.Reset(of.front());
        for (const P& point : of) result.Widen(point);
        return result;
    }

    // Reused from split to split: a fresh buffer would be paged in anew.
    static std::vector<std::uint32_t>& Keys() {
        thread_local std::vector<std::uint32_t> keys;
        return keys;
    }

    // The coordinate as an unsigned key in the same order: negative values
    // reversed below positive ones, every NaN above all numbers.
    static std::uint32_t SortKey(float value) {
        if (std::isnan(value)) return 0xFFFFFFFF;
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }

    // The key of the given rank (0 = smallest) among `keys`, all within
    // [lowest, highest]; `below` gets the number of keys smaller than it.
    // The keys' offsets from `lowest` are counted by their top digit, and the
    // keys of the digit that holds the rank are selected among alone.
    static std::uint32_t KeyOfRank(const std::vector<std::uint32_t>& keys, std::size_t rank, std::uint32_t lowest,
                                   std::uint32_t highest, std::size_t& below) {
        int shift = 0;
        while (((highest - lowest) >> shift) >= kDigits) ++shift;
        // Two tallies, for even and odd keys, so that runs of one digit
        // (coordinates close together share it) do not wait on one counter.
        std::uint32_t evenCounts[kDigits] = {};
        std::uint32_t oddCounts[kDigits] = {};
        const std::size_t size = keys.size();
        std::size_t i = 0;
        for (; i + 1 < size; i += 2) {
            ++evenCounts[(keys[i] - lowest) >> shift];
            ++oddCounts[(keys[i + 1] - lowest) >> shift];
        }
        if (i < size) ++evenCounts[(keys[i] - lowest) >> shift];
        std::uint32_t digit = 0;
        below = 0;
        for (;; ++digit) {
            const std::size_t inDigit = std::size_t{evenCounts[digit]} + oddCounts[digit];
            if (rank < below + inDigit) break;
            below += inDigit;
        }
        thread_local std::vector<std::uint32_t> candidates;
        candidates.clear();
        for (const std::uint32_t key : keys) {
            if (((key - lowest) >> shift) == digit) candidates.push_back(key);
        }
        const auto wanted = candidates.begin() + static_cast<std::ptrdiff_t>(rank - below);
        std::nth_element(candidates.begin(), wanted, candidates.end());
        const std::uint32_t key = *wanted;
        below += static_cast<std::size_t>(std::count_if(candidates.begin(), wanted, [&](std::uint32_t k) { return k < key; }));
        return key;
    }

    BucketBox box;
    // The split chosen by ChooseSplit: points below the median key go low,
    // and the first equalToLow of those equal to it.
    std::uint32_t median = 0;
    std::size_t equalToLow = 0;
    bool allEqual = false;  // every key is the median
};

}  // namespace nebu
