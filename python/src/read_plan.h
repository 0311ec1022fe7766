// What a read asks the library for and where each block's points go in the
// caller's buffer, worked out from the archive's layout.
#pragma once

#include "points.h"

#include <nebuapi/reader.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace nebupy {

// Points a block holds in each level, from the reader's layout.
class LevelCounts {
public:
    explicit LevelCounts(const nebuapi::ArchiveLayout& layout);

    std::size_t BlockCount() const { return blocks.size(); }
    // Points of the block in level `level`.
    std::uint64_t InLevel(std::size_t block, std::size_t level) const;
    // Points of the block in the levels first..last (inclusive), and how many
    // lie in the levels before `first`: the stretch of its sequence.
    std::uint64_t InLevels(std::size_t block, std::size_t first, std::size_t last) const;
    std::uint64_t Before(std::size_t block, std::size_t level) const;
    std::size_t LevelCount() const { return capacities.size(); }

private:
    std::vector<std::uint32_t> capacities;
    std::vector<nebuapi::BlockLevels> blocks;
};

// The requests of one read and the buffer position of each requested block:
// the blocks' stretches lie one after another in the order they were added.
class ReadPlan {
public:
    explicit ReadPlan(std::size_t blockCount);

    // Asks for `count` points of the block from sequence index `first`.
    void Add(std::size_t block, std::uint64_t first, std::uint64_t count);
    const std::vector<nebuapi::BlockRequest>& Requests() const { return requests; }
    std::uint64_t Total() const { return total; }

    // A points callback that copies each delivered run into `destination`
    // (of Total() points) and counts the points it copied into `copied`.
    // Runs that fall outside the plan are dropped, not copied.
    nebuapi::NEBUReader::PointsCallback CopyInto(Point* destination, std::atomic<std::uint64_t>& copied) const;

private:
    struct Slot {
        std::int64_t first = -1;
        std::uint64_t count = 0;
        std::uint64_t position = 0;
    };
    std::vector<Slot> slots;  // by block index
    std::vector<nebuapi::BlockRequest> requests;
    std::uint64_t total = 0;
};

// Runs `request` (a request on `reader`) on a thread of its own while the
// calling thread, which must hold the GIL, waits without it, looking for
// signals every 50 ms. On a signal whose handler raised (Ctrl-C), the
// reader's requests are cancelled and, once `request` has returned, the
// Python error is raised. Exceptions of `request` are rethrown here.
bool RunInterruptible(nebuapi::NEBUReader& reader, std::function<bool()> request);

}  // namespace nebupy
