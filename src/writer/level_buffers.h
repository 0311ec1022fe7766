// The level data of an archive held in memory until Close writes them into
// the archive once, in place of level files that Close would copy.
//
// Each level is a chain of fixed-size pieces taken from the system's virtual
// memory, so a level grows without moving what it holds, and what the
// buffers give back goes to the system at once rather than to a heap that
// would keep it. Different levels may be appended to from different threads
// at the same time; one level from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace nebu {

class LevelBuffers {
public:
    LevelBuffers() = default;
    LevelBuffers(const LevelBuffers&) = delete;
    LevelBuffers& operator=(const LevelBuffers&) = delete;
    ~LevelBuffers() { Clear(); }

    // Adds an empty level after the last one.
    void AddLevel() { levels.emplace_back(); }
    std::size_t LevelCount() const { return levels.size(); }
    // Appends `size` bytes to `level`; false when memory could not be had
    // (nothing of the bytes is then kept).
    bool Append(std::size_t level, const void* data, std::uint64_t size);
    std::uint64_t LevelBytes(std::size_t level) const { return levels[level].bytes; }
    // Bytes held over all levels.
    std::uint64_t TotalBytes() const;
    // Calls `take(data, size)` on the level's bytes in order, a piece at a
    // time, until it returns false; true when every piece was taken.
    bool ForEachPiece(std::size_t level, const std::function<bool(const char*, std::uint64_t)>& take) const;
    // Gives one level's memory back; the level stays, empty.
    void ReleaseLevel(std::size_t level);
    // Gives every level back and forgets them.
    void Clear();

    // The size of one piece of memory.
    static constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

private:
    struct Level {
        std::vector<char*> pieces;
        std::uint64_t bytes = 0;
    };
    std::vector<Level> levels;
};

}  // namespace nebu
