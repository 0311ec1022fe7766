// Positioned reads shared out between the calling thread and the worker
// pool: for a stretch of one block, whose runs lie in many levels, read side
// by side rather than one after another.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/file_handle.h"

namespace nebu {

class WorkerPool;

// `bytes` from `offset` in `file` to `memory`.
struct ReadPiece {
    FileHandle file;
    std::uint64_t offset = 0;
    char* memory = nullptr;
    std::uint64_t bytes = 0;
};

// Reads every piece, pieces longer than `largestRead` in parts, on the
// calling thread and on as many pool workers as there are parts to share
// (up to one per hardware thread besides the caller). Returns once every
// part is read or has failed; true when all were read in full. Workers that
// come late find nothing left and touch nothing of the caller's.
bool ReadSideBySide(WorkerPool& pool, const std::vector<ReadPiece>& pieces, std::uint64_t largestRead);

}  // namespace nebu
