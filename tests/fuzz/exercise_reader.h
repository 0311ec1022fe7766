// What the fuzz targets do with an archive once their input is on disk. A
// file the reader cannot read must be refused with the exceptions the
// constructor names; one it opens must answer every query and serve every
// request without touching memory it was not given, delivering only points
// that were asked for.
#pragma once

#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nebu::fuzz {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
using nebuapi::NEBUReader;

// Destinations are sized from the block table's claims, which a few bytes
// can push to billions of points; above this many points in all the copies
// are skipped rather than test the harness's own allocations.
constexpr std::uint64_t kLargestCopy = std::uint64_t{2} << 20;

// Ends the run with the input as a finding when the reader breaks a promise.
inline void Check(bool condition, const char* broken) {
    if (condition) return;
    std::fprintf(stderr, "reader broke a promise: %s\n", broken);
    std::abort();
}

inline std::unique_ptr<NEBUReader> Open(const std::wstring& path) {
    try {
        return std::make_unique<NEBUReader>(path, 1);
    } catch (const qkbase::QKHeaderReadingException&) {
    } catch (const std::runtime_error& error) {
        // Any other error (a std::system_error, say) escapes as a finding.
        if (std::strcmp(error.what(), "Cannot open file") != 0) throw;
    }
    return nullptr;
}

// A reader of an archive of its own, in `folder`, stays open for the whole
// run, so that the library's worker threads start once instead of for every
// input (which made each input ten times slower).
inline void KeepWorkersRunning(const nebu::test::TempDir& folder) {
    const std::wstring path = folder.Path("resident.nebu");
    {
        nebuapi::NEBULegacyWriter writer(path);
        Check(writer.AddSpatialBlock(std::vector<Point>(10), false), "cannot write the resident archive");
    }
    static NEBUReader resident(path, 2);
}

inline void Exercise(NEBUReader& reader) {
    reader.GetFileVersion();
    reader.IsHyperLevels();
    reader.GetSizeofPoint();
    reader.GetPointCount();
    reader.GetFileBoundingBox();
    reader.GetFileNumberOfLevels();
    const unsigned long long blockCount = reader.GetBlockCount();
    const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
    Check(blocks.size() == blockCount, "GetBlockInfo and GetBlockCount disagree");
    std::vector<int> indices;
    std::uint64_t claimed = 0;
    for (const nebuapi::BlockInfo& block : blocks) {
        indices.push_back(block.blockIndex);
        claimed += block.pointCount;
    }
    reader.GetListNumberOfLevels(indices);

    // A delivered stretch lies within its block's request (all of the block).
    auto checkStretch = [&](int block, std::int64_t first, std::int64_t count) {
        Check(block >= 0 && static_cast<std::size_t>(block) < blocks.size(), "points of a block not asked for");
        Check(first >= 0 && count >= 0 && first + count <= std::int64_t{blocks[block].pointCount},
              "points outside the request");
    };

    // Block 0 as RequestPoints delivers it, to compare with ReadFullBlock.
    const bool copyFirst = !blocks.empty() && blocks[0].pointCount <= kLargestCopy;
    std::vector<Point> firstBlock(copyFirst ? blocks[0].pointCount : 0);
    std::vector<char> firstBlockSeen(firstBlock.size(), 0);

    std::vector<nebuapi::BlockRequest> requests;
    for (const nebuapi::BlockInfo& block : blocks) requests.push_back({block.blockIndex, block.pointCount, 0});
    std::atomic<std::uint64_t> byteSum{0};
    auto delivered = [&](int block, std::int64_t first, std::int64_t count, Point* points) {
        checkStretch(block, first, count);
        // Every byte is read, so a stretch reaching past the reader's buffers shows.
        const auto* bytes = reinterpret_cast<const unsigned char*>(points);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(count) * sizeof(Point); ++i) sum += bytes[i];
        byteSum += sum;
        if (block == 0 && copyFirst && count > 0) {
            std::memcpy(&firstBlock[first], points, static_cast<std::size_t>(count) * sizeof(Point));
            std::memset(&firstBlockSeen[first], 1, static_cast<std::size_t>(count));
        }
    };
    const bool requested = reader.RequestPoints(requests, delivered);

    if (claimed <= kLargestCopy) {
        // One allocation per block, so a copy running past its own destination shows.
        std::vector<std::unique_ptr<Point[]>> destinations;
        std::vector<nebuapi::FillBlockRequest> fills;
        for (const nebuapi::BlockInfo& block : blocks) {
            destinations.emplace_back(new Point[block.pointCount]);
            fills.push_back({block.blockIndex, block.pointCount, 0, destinations.back().get()});
        }
        reader.FillBuffer(fills, [&](int code, std::int64_t first, std::int64_t count) {
            if (code >= 1) checkStretch(code - 1, first, count);
        });
    }

    if (copyFirst) {
        std::vector<Point> copy(firstBlock.size());
        const bool copied = reader.ReadFullBlock(0, copy.data(), blocks[0].pointCount, 0);
        if (copied && requested) {
            Check(std::find(firstBlockSeen.begin(), firstBlockSeen.end(), 0) == firstBlockSeen.end(),
                  "ReadFullBlock copied points that RequestPoints did not deliver");
            Check(copy.empty() || std::memcmp(copy.data(), firstBlock.data(), copy.size() * sizeof(Point)) == 0,
                  "ReadFullBlock and RequestPoints disagree on block 0");
        }
    }
}

}  // namespace nebu::fuzz
