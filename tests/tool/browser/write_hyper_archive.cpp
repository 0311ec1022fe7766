// Writes a hyper-level archive (a header file and one file per level) for the
// browser tests: sixteen blocks of points in random order on a 4 x 4 grid,
// the first with no colour; level 4 holds more than a megabyte, so the page
// reads it through its fetch worker. Usage: write_hyper_archive PATH
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

// Points of a block below `level`: levels hold 256, 512, 1024, 2048, then 4096.
std::size_t PointsBelow(std::size_t level) {
    return level <= 4 ? (std::size_t{256} << level) - 256 : 3840 + std::size_t{4096} * (level - 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_hyper_archive PATH\n");
        return 2;
    }
    const std::string path = argv[1];
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    constexpr std::size_t kBlocks = 16;
    constexpr std::size_t kLargest = 9000;
    std::vector<std::vector<Point>> blocks;
    for (std::size_t block = 0; block < kBlocks; ++block) {
        std::vector<Point> points(block == 0 ? 300 : block == 1 ? 2000 : kLargest);
        for (Point& point : points) {
            point.x = static_cast<float>(block % 4) * 1.2f + unit(random);
            point.y = static_cast<float>(block / 4) * 1.2f + unit(random);
            point.z = unit(random) * 0.5f;
            point.attribute = block == 0 ? qkbase::HNormalRGB::FromColour(0, 0, 0)
                                         : qkbase::HNormalRGB::FromColour(220, static_cast<std::uint8_t>(block * 15), 40);
        }
        blocks.push_back(std::move(points));
    }
    try {
        nebuapi::NEBUHyperLevelWriter writer(std::wstring(path.begin(), path.end()));
        for (std::size_t level = 0; PointsBelow(level) < kLargest; ++level) {
            if (!writer.NewLevel(static_cast<int>(level))) return 1;
            for (std::size_t block = 0; block < blocks.size(); ++block) {
                const std::size_t from = PointsBelow(level);
                const std::size_t to = std::min(blocks[block].size(), PointsBelow(level + 1));
                if (from >= to) continue;
                std::vector<Point> run(blocks[block].begin() + static_cast<std::ptrdiff_t>(from),
                                             blocks[block].begin() + static_cast<std::ptrdiff_t>(to));
                if (!writer.AddBlobToCurrentLevel(static_cast<int>(block), run)) return 1;
            }
            if (!writer.EndLevel()) return 1;
        }
        return writer.Close() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "write_hyper_archive: %s\n", error.what());
        return 1;
    }
}
