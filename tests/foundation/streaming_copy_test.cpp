#include "foundation/streaming_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// The copy past the caches, at every size around the edges of its
// streamed path, at every alignment of the target within 16 bytes that
// matters and at unaligned sources: the copy is exact, and not a byte on
// either side of the target changes.
TEST(StreamingCopy, CopiesPastCachesExactlyWhateverTheSizeAndAlignment) {
    const std::vector<std::size_t> sizes = {0, 1, 63, 4095, 4096, 4097, 4096 + 63, 65536 + 37, (1u << 20) + 5};
    const std::vector<std::size_t> targetOffsets = {0, 1, 7, 15, 16};
    const std::vector<std::size_t> sourceOffsets = {0, 3};
    constexpr std::size_t kGuard = 64;
    for (const std::size_t size : sizes) {
        std::string source(size + 16, '\0');
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 31 + i / 257);
        for (const std::size_t targetOffset : targetOffsets) {
            for (const std::size_t sourceOffset : sourceOffsets) {
                std::string target(size + 2 * kGuard + 16, '\x5A');
                nebu::CopyPastCaches(&target[kGuard + targetOffset], source.data() + sourceOffset, size);
                const std::string where = "size " + std::to_string(size) + ", target +" + std::to_string(targetOffset) +
                                          ", source +" + std::to_string(sourceOffset);
                EXPECT_EQ(target.substr(kGuard + targetOffset, size), source.substr(sourceOffset, size)) << where;
                EXPECT_EQ(target.substr(0, kGuard + targetOffset), std::string(kGuard + targetOffset, '\x5A')) << where;
                const std::size_t after = kGuard + targetOffset + size;
                EXPECT_EQ(target.substr(after), std::string(target.size() - after, '\x5A')) << where;
            }
        }
    }
}

}  // namespace
