// Archives for reader tests, written with the library's own writers so that
// every point's place is known.
#pragma once

#include <nebuapi/legacy_writer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/point_types.h"

namespace nebu::test {

// One archive block per vector, stored exactly as given (no shuffle).
inline void WriteArchive(const std::wstring& path, const std::vector<std::vector<Point>>& blocks) {
    nebuapi::NEBULegacyWriter writer(path);
    for (const auto& block : blocks) ASSERT_TRUE(writer.AddSpatialBlock(block, false));
}

}  // namespace nebu::test
