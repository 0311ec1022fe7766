// Archives for reader tests, written with the library's own writers so that
// every point's place is known.
#pragma once

#include <nebuapi/legacy_writer.h>
#include <nebuapi/level_writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "foundation/point_types.h"

namespace nebu::test {

// One archive block per vector, stored exactly as given (no shuffle).
inline void WriteArchive(const std::wstring& path, const std::vector<std::vector<Point>>& blocks) {
    nebuapi::NEBULegacyWriter writer(path);
    for (const auto& block : blocks) ASSERT_TRUE(writer.AddSpatialBlock(block, false));
    ASSERT_TRUE(writer.Close());
}

// A hyper-level archive of one block, committed level by level.
inline void WriteHyperLevelArchive(const std::wstring& path, const std::vector<Point>& points, std::uint32_t levels) {
    nebuapi::NEBUHyperLevelWriter writer(path);
    std::uint64_t done = 0;
    for (std::uint32_t level = 0; level < levels; ++level) {
        ASSERT_TRUE(writer.NewLevel(static_cast<int>(level)));
        const std::uint64_t count = std::min<std::uint64_t>(LevelCapacity(level), points.size() - done);
        std::vector<Point> blob(points.begin() + static_cast<std::ptrdiff_t>(done),
                                points.begin() + static_cast<std::ptrdiff_t>(done + count));
        ASSERT_TRUE(writer.AddBlobToCurrentLevel(0, blob));
        done += count;
        ASSERT_TRUE(writer.EndLevel());
    }
    ASSERT_TRUE(writer.Close());
}

}  // namespace nebu::test
