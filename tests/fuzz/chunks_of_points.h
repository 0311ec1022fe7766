// What the input fuzz targets do with a file's points: archive chunks made
// as `nebu build` makes them, small, so that short inputs span several
// chunks and slices, and each point checked to be finite.
#pragma once

#include <cmath>
#include <cstdlib>
#include <memory>

#include "chunk_maker.h"

namespace nebu::fuzz {

inline bool DeliverFinite(nebutool::ChunkMaker::Chunk&& chunk) {
    for (const nebutool::ArchivePoint& point : chunk) {
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) std::abort();
    }
    return true;
}

// Records decoded on the calling thread, or apart on a thread of their own.
inline nebutool::ChunkMaker& ChunkMakerFor(bool threaded) {
    static const auto make = [](unsigned threads) {
        nebutool::ChunkSettings settings;
        settings.chunkPoints = 37;
        settings.decodeThreads = threads;
        settings.sliceRecords = 5;
        return std::make_unique<nebutool::ChunkMaker>(
            settings, [] { return nebutool::ChunkMaker::Chunk(); }, DeliverFinite);
    };
    static const std::unique_ptr<nebutool::ChunkMaker> direct = make(0);
    static const std::unique_ptr<nebutool::ChunkMaker> apart = make(1);
    return threaded ? *apart : *direct;
}

}  // namespace nebu::fuzz
