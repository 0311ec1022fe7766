// The structures through which hosts ask a reader for blocks and points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nebuapi/bounding_box.h>
#include <nebuapi/point.h>

namespace nebuapi {

// What the reader reports about one block of an archive.
struct BlockInfo {
    std::int32_t blockIndex;                  // position in the archive's block table, from 0
    std::uint32_t pointCount;                 // points of the block, all levels together
    qkbase::tBoundingBox<double> boundingBox; // the block's box, minimum before maximum
};

// Where one level of detail lies on disk. The level's data are the runs of
// every block reaching it, in block order, then zero padding.
struct LevelLayout {
    std::wstring file;       // the archive itself, or for a hyper-level archive the level's own file
    std::uint64_t offset;    // where the level's data start in that file
    std::uint64_t byteSize;  // length of the level's data, padding included
    std::uint32_t capacity;  // points a block holds in the level when it reaches beyond it
};

// How far one block reaches into the levels: it holds `capacity` points in
// each level below `lastLevel`, `lastLevelCount` in that one, none beyond.
struct BlockLevels {
    std::uint32_t lastLevel;
    std::uint32_t lastLevelCount;
};

// An archive's layout: its levels in order, and its blocks in the order of
// the block table (the order of GetBlockInfo).
struct ArchiveLayout {
    std::vector<LevelLayout> levels;
    std::vector<BlockLevels> blocks;
};

// A block's points form one sequence: the points of level 0 first, then those
// of level 1, and so on. A request names a stretch of that sequence.
struct BlockRequest {
    std::int32_t blockIndex;  // index in the archive's block table
    std::int64_t pointCount;  // points wanted; below 1 asks for nothing
    std::int64_t firstPoint;  // index of the first point wanted
};

// A request whose points are copied into caller memory. `destination` must
// hold `pointCount` points; they are stored consecutively in sequence order.
struct FillBlockRequest {
    std::int32_t blockIndex;
    std::int64_t pointCount;
    std::int64_t firstPoint;
    qkbase::tXYZPoint<float, qkbase::HNormalRGB>* destination;
};

}  // namespace nebuapi
