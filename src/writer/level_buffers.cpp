/*
 * Keeps each level's bytes in a chain of 4 MiB pieces taken straight from the platform. A level's
 * byte count acts as its write cursor: Append derives the piece and the offset from it, and
 * ForEachPiece uses it to cut the last piece short. AddLevel must have made a level before its
 * index is used here. Pieces belong to their level until ReleaseLevel or Clear returns them.
 */
#include "writer/level_buffers.h"

#include <algorithm>
#include <cstring>

#include "foundation/platform.h"

namespace nebu {
namespace {

char* NewPiece() {
    Platform& platform = ActivePlatform();
    void* memory = platform.ReserveMemory(LevelBuffers::kPieceBytes);
    if (memory == nullptr) return nullptr;
    if (!platform.CommitMemory(memory, LevelBuffers::kPieceBytes)) {
        // The reservation goes back too, so a null result leaves nothing held.
        platform.ReleaseMemory(memory, LevelBuffers::kPieceBytes);
        return nullptr;
    }
    return static_cast<char*>(memory);
}

}  // namespace

bool LevelBuffers::Append(std::size_t level, const void* data, std::uint64_t size) {
    Level& target = levels[level];
    // Every piece the bytes need is had before any byte goes in, so that a
    // refusal keeps nothing of them.
    const std::uint64_t needed = (target.bytes + size + kPieceBytes - 1) / kPieceBytes;
    // With 5 MiB held in two pieces, 4 MiB more rounds up to three, so one is added.
    const std::size_t before = target.pieces.size();
    while (target.pieces.size() < needed) {
        char* piece = NewPiece();
        if (piece == nullptr) {
            // Pieces below `before` hold earlier bytes and must stay.
            for (std::size_t k = target.pieces.size(); k-- > before;) {
                ActivePlatform().ReleaseMemory(target.pieces[k], kPieceBytes);
            }
            target.pieces.resize(before);
            return false;
        }
        target.pieces.push_back(piece);
    }
    const char* source = static_cast<const char*>(data);
    while (size > 0) {
        // At 5 MiB held this is 1 MiB, so the first copy takes at most 3 MiB.
        const std::uint64_t within = target.bytes % kPieceBytes;
        const std::uint64_t step = std::min<std::uint64_t>(size, kPieceBytes - within);
        std::memcpy(target.pieces[static_cast<std::size_t>(target.bytes / kPieceBytes)] + within, source, step);
        target.bytes += step;
        source += step;
        size -= step;
    }
    return true;
}

std::uint64_t LevelBuffers::TotalBytes() const {
    std::uint64_t total = 0;
    for (const Level& level : levels) total += level.bytes;
    return total;
}

bool LevelBuffers::ForEachPiece(std::size_t level, const std::function<bool(const char*, std::uint64_t)>& take) const {
    const Level& source = levels[level];
    for (std::size_t k = 0; k < source.pieces.size(); ++k) {
        const std::uint64_t start = std::uint64_t{k} * kPieceBytes;
        if (start >= source.bytes) break;
        // A level of 9 MiB is handed over as 4, 4 and 1.
        if (!take(source.pieces[k], std::min<std::uint64_t>(kPieceBytes, source.bytes - start))) return false;
    }
    return true;
}

void LevelBuffers::ReleaseLevel(std::size_t level) {
    Level& released = levels[level];
    for (char* piece : released.pieces) ActivePlatform().ReleaseMemory(piece, kPieceBytes);
    released.pieces.clear();
    // Append places its next bytes by this count, so it must fall to zero with the pieces.
    released.bytes = 0;
}

void LevelBuffers::Clear() {
    for (std::size_t level = 0; level < levels.size(); ++level) ReleaseLevel(level);
    levels.clear();
}

}  // namespace nebu
