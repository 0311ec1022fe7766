// The chunks `nebu build` hands its writer. LAS and .pts20 records are
// decoded in slices on several threads, yet the chunks are those of the
// inputs' Read, point for point: colours that turn 16-bit anywhere, extra
// bytes, points left out across slices and batches, files cut short, and
// several inputs in a row.
#include "chunk_maker.h"

#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "inputs/input_file.h"
#include "support/temp_dir.h"
#include "text.h"
#include "tool/input_checks.h"
#include "tool/las_files.h"

namespace {

using nebu::test::TempDir;
using nebutool::ArchivePoint;
using nebutool::ChunkMaker;
using nebutool::ChunkSettings;
using nebutool::Origin;
using nebutool::SourcePoint;
using nebutool::test::Append;
using nebutool::test::BuildLas;
using nebutool::test::ErrorOf;
using nebutool::test::kRecordBytes;
using nebutool::test::LasLayout;
using nebutool::test::LasPoint;

using Chunks = std::vector<std::vector<ArchivePoint>>;

// Small batches cut into slices that do not divide them.
ChunkSettings SmallBatches() {
    ChunkSettings settings;
    settings.chunkPoints = 1000;
    settings.decodeThreads = 3;
    settings.sliceRecords = 128;
    return settings;
}

// What the build made of an input before records were decoded apart: Read a
// chunk's points at a time, then ToArchivePoint each. `error` gets what
// stopped it.
Chunks ReadChunks(const std::string& path, std::size_t chunkPoints, std::optional<Origin>& origin,
                  std::string& error, const std::function<void()>& opened = {}) {
    Chunks chunks;
    error = ErrorOf([&] {
        auto source = nebutool::OpenPointSource(path);
        if (opened) opened();
        std::vector<SourcePoint> points;
        for (;;) {
            points.clear();
            if (source->Read(points, chunkPoints) == 0) break;
            if (!origin) origin = Origin{std::floor(points[0].x), std::floor(points[0].y), std::floor(points[0].z)};
            std::vector<ArchivePoint>& chunk = chunks.emplace_back();
            for (const SourcePoint& point : points) chunk.push_back(nebutool::ToArchivePoint(point, *origin));
        }
    });
    return chunks;
}

// Vectors to fill that are neither empty nor of a chunk's size, holding
// points of their own, as recycled ones do.
std::vector<ArchivePoint> UsedVector(std::size_t chunkPoints, std::size_t& handedOut) {
    ArchivePoint junk;
    std::memset(&junk, 0xEE, sizeof junk);
    return std::vector<ArchivePoint>(++handedOut % 2 == 0 ? chunkPoints + 17 : chunkPoints / 2, junk);
}

// The chunks of the inputs through one ChunkMaker; `error` gets what
// stopped it.
Chunks MadeChunks(const std::vector<std::string>& paths, const ChunkSettings& settings, std::optional<Origin>& origin,
                  std::string& error, const std::function<void()>& opened = {}) {
    Chunks chunks;
    std::size_t handedOut = 0;
    ChunkMaker maker(
        settings, [&] { return UsedVector(settings.chunkPoints, handedOut); },
        [&](std::vector<ArchivePoint>&& chunk) {
            chunks.push_back(std::move(chunk));
            return true;
        });
    error = ErrorOf([&] {
        for (const std::string& path : paths) {
            auto source = nebutool::OpenPointSource(path);
            if (opened) opened();
            EXPECT_TRUE(maker.Make(*source, origin));
        }
    });
    return chunks;
}

void ExpectSameChunks(const Chunks& made, const Chunks& read) {
    ASSERT_EQ(made.size(), read.size());
    for (std::size_t c = 0; c < made.size(); ++c) {
        ASSERT_EQ(made[c].size(), read[c].size()) << "chunk " << c;
        for (std::size_t i = 0; i < made[c].size(); ++i) {
            if (std::memcmp(&made[c][i], &read[c][i], sizeof(ArchivePoint)) != 0) {
                FAIL() << "chunk " << c << " point " << i << ": " << made[c][i].x << " " << made[c][i].y << " "
                       << int(made[c][i].attribute.red) << ", read " << read[c][i].x << " " << read[c][i].y << " "
                       << int(read[c][i].attribute.red);
            }
        }
    }
}

// Points of 8-bit colours, then 16-bit ones from `wideFrom` on (the first
// above 255, later ones above and below).
std::vector<LasPoint> LasPoints(std::size_t count, std::size_t wideFrom) {
    std::vector<LasPoint> points;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::int32_t>(i);
        LasPoint point{3 * n - 5000, n % 1000, -n, static_cast<std::uint16_t>(i * 7)};
        if (i < wideFrom) {
            point.red = static_cast<std::uint16_t>(i % 256);
            point.green = static_cast<std::uint16_t>(i * 3 % 256);
            point.blue = static_cast<std::uint16_t>(255 - i % 256);
        } else {
            point.red = i == wideFrom ? 0x1234 : static_cast<std::uint16_t>(i * 97);
            point.green = static_cast<std::uint16_t>(i % 300);
            point.blue = static_cast<std::uint16_t>(i * 31);
        }
        points.push_back(point);
    }
    return points;
}

// LAS takes 16-bit colours from the start when the first megabyte of its
// records shows one; the turns tested are past it.
TEST(ChunkMaker, LasColoursTurningSixteenBitAnywhereDecodeAsRead) {
    TempDir dir;
    const ChunkSettings settings = SmallBatches();
    const std::size_t none = static_cast<std::size_t>(-1);
    struct Case {
        std::string name;
        LasLayout layout;
        std::size_t pastSample;  // where colours turn 16-bit, from the first batch past the sample
        std::size_t turnAt = 0;  // or there, when the above is 0
    };
    const std::vector<Case> cases = {
        {"format 2, in the middle of a batch", {2, 2}, 437},
        {"format 2 with extra bytes, at a batch's first record", {2, 2, 4}, 1000},
        {"format 2 with extra bytes, at a batch's last record", {2, 2, 4}, 1999},
        {"format 2, in the last batch, which is short", {2, 2}, 6210},
        {"LAS 1.4 format 7 with extra bytes, in a slice's middle", {4, 7, 3}, 1300},
        {"16-bit in the sample", {2, 2}, 0, 10},
        {"8-bit throughout", {2, 2}, 0, none},
        {"no colours, extra bytes", {2, 0, 5}, 0, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t recordBytes = kRecordBytes[c.layout.format] + c.layout.extraBytes;
        const std::size_t sampled = nebutool::InputFile::kChunkBytes / recordBytes;
        const std::size_t firstBatchPastSample = (sampled / settings.chunkPoints + 1) * settings.chunkPoints;
        const std::size_t turn = c.pastSample != 0 ? firstBatchPastSample + c.pastSample : c.turnAt;
        const std::size_t count = firstBatchPastSample + 6500;
        dir.WriteFile("cloud.las", BuildLas(c.layout, LasPoints(count, turn)));
        const std::string path = dir.Child("cloud.las").string();

        std::optional<Origin> readOrigin;
        std::optional<Origin> madeOrigin;
        std::string readError;
        std::string madeError;
        const Chunks read = ReadChunks(path, settings.chunkPoints, readOrigin, readError);
        const Chunks made = MadeChunks({path}, settings, madeOrigin, madeError);
        EXPECT_EQ(readError, "no error");
        EXPECT_EQ(madeError, "no error");
        ASSERT_EQ(read.size(), (count + settings.chunkPoints - 1) / settings.chunkPoints);
        if (turn != none && turn > sampled) {
            // The colours read do turn where the file does.
            const ArchivePoint& before = read[(turn - 1) / 1000][(turn - 1) % 1000];
            const ArchivePoint& at = read[turn / 1000][turn % 1000];
            EXPECT_EQ(before.attribute.red, (turn - 1) % 256);
            EXPECT_EQ(at.attribute.red, 0x12);
        }
        ExpectSameChunks(made, read);
        ASSERT_TRUE(readOrigin && madeOrigin);
        EXPECT_EQ(std::make_tuple(madeOrigin->x, madeOrigin->y, madeOrigin->z),
                  std::make_tuple(readOrigin->x, readOrigin->y, readOrigin->z));
    }
}

// The length the file had when opened is what the records are checked
// against; a file cut after that ends inside a point.
TEST(ChunkMaker, LasCutAfterOpeningFailsAtTheSamePointAsRead) {
    TempDir dir;
    const ChunkSettings settings = SmallBatches();
    const LasLayout layout{2, 2, 4};
    const std::size_t recordBytes = kRecordBytes[2] + 4;
    const std::string las = BuildLas(layout, LasPoints(60000, 55000));
    const std::size_t pointsAt = las.size() - 60000 * recordBytes;
    struct Case {
        std::size_t keptPoints;
        std::size_t keptBytes;  // of the next point
    };
    for (const Case& c : {Case{50500, 7}, Case{50000, 0}, Case{58999, recordBytes - 1}}) {
        SCOPED_TRACE(std::to_string(c.keptPoints) + " points and " + std::to_string(c.keptBytes) + " bytes kept");
        dir.WriteFile("cut.las", las);
        const std::string path = dir.Child("cut.las").string();
        bool cut = true;
        const auto cutFile = [&] {
            std::error_code error;
            std::filesystem::resize_file(path, pointsAt + c.keptPoints * recordBytes + c.keptBytes, error);
            cut = !error;
        };
        std::optional<Origin> readOrigin;
        std::optional<Origin> madeOrigin;
        std::string readError;
        std::string madeError;
        const Chunks read = ReadChunks(path, settings.chunkPoints, readOrigin, readError, cutFile);
        if (!cut) GTEST_SKIP() << "this system does not cut a file that is open";
        dir.WriteFile("cut.las", las);
        const Chunks made = MadeChunks({path}, settings, madeOrigin, madeError, cutFile);
        EXPECT_EQ(readError, path + ": byte " + std::to_string(las.size()) + ": the file ends inside point " +
                                 std::to_string(c.keptPoints));
        EXPECT_EQ(madeError, readError);
        EXPECT_EQ(read.size(), c.keptPoints / settings.chunkPoints);
        ExpectSameChunks(made, read);
    }
}

std::string Pts20(std::size_t count, const std::function<bool(std::size_t)>& leftOut) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        float xyz[3] = {static_cast<float>(i) * 0.5f + 100.25f, static_cast<float>(i % 77), -static_cast<float>(i)};
        if (leftOut(i)) xyz[i % 3] = i % 2 == 0 ? std::nanf("") : -std::nanf("");
        for (const float value : xyz) Append(bytes, value);
        qkbase::HNormalRGB attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(i), 7, 9);
        attribute.normalU = static_cast<std::int16_t>(i * 13);
        attribute.normalV = static_cast<std::int16_t>(-static_cast<int>(i * 5));
        Append(bytes, attribute);
    }
    return bytes;
}

TEST(ChunkMaker, Pts20PointsLeftOutAcrossSlicesAndBatchesAsRead) {
    TempDir dir;
    const ChunkSettings settings = SmallBatches();
    struct Case {
        std::string name;
        std::size_t count;
        std::function<bool(std::size_t)> leftOut;
    };
    const std::vector<Case> cases = {
        {"none, whole chunks", 4000, [](std::size_t) { return false; }},
        {"the first few, then one in 97", 5321, [](std::size_t i) { return i < 3 || i % 97 == 5; }},
        {"runs over slices and a whole batch", 6100,
         [](std::size_t i) { return (i >= 1500 && i < 1800) || (i >= 3000 && i < 4000) || i % 128 == 127; }},
        {"all but the last", 2500, [](std::size_t i) { return i != 2499; }},
        {"all", 1500, [](std::size_t) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.WriteFile("cloud.pts20", Pts20(c.count, c.leftOut));
        const std::string path = dir.Child("cloud.pts20").string();
        std::optional<Origin> readOrigin;
        std::optional<Origin> madeOrigin;
        std::string readError;
        std::string madeError;
        const Chunks read = ReadChunks(path, settings.chunkPoints, readOrigin, readError);
        const Chunks made = MadeChunks({path}, settings, madeOrigin, madeError);
        EXPECT_EQ(madeError, readError);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < c.count; ++i) kept += c.leftOut(i) ? 0 : 1;
        ASSERT_EQ(read.size(), (kept + settings.chunkPoints - 1) / settings.chunkPoints);
        ExpectSameChunks(made, read);
        EXPECT_EQ(madeOrigin.has_value(), readOrigin.has_value());
        if (madeOrigin && readOrigin) {
            EXPECT_EQ(std::make_tuple(madeOrigin->x, madeOrigin->y, madeOrigin->z),
                      std::make_tuple(readOrigin->x, readOrigin->y, readOrigin->z));
        }
    }
}

// Chunks end with each input; the first point of all fixes the origin.
TEST(ChunkMaker, InputsInARowKeepTheirOwnChunks) {
    TempDir dir;
    const ChunkSettings settings = SmallBatches();
    dir.WriteFile("a.pts20", Pts20(2345, [](std::size_t i) { return i < 2 || i % 50 == 0; }));
    dir.WriteFile("b.las", BuildLas({2, 3, 2}, LasPoints(1700, 1000)));
    dir.WriteFile("c.pts20", Pts20(1200, [](std::size_t i) { return i % 3 == 0; }));
    const std::vector<std::string> paths = {dir.Child("a.pts20").string(), dir.Child("b.las").string(),
                                            dir.Child("c.pts20").string()};
    std::optional<Origin> readOrigin;
    Chunks read;
    for (const std::string& path : paths) {
        std::string error;
        for (auto& chunk : ReadChunks(path, settings.chunkPoints, readOrigin, error)) read.push_back(chunk);
        EXPECT_EQ(error, "no error");
    }
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ChunkSettings threaded = settings;
        threaded.decodeThreads = threads;
        std::optional<Origin> madeOrigin;
        std::string error;
        ExpectSameChunks(MadeChunks(paths, threaded, madeOrigin, error), read);
        EXPECT_EQ(error, "no error");
        ASSERT_TRUE(madeOrigin && readOrigin);
        EXPECT_EQ(std::make_tuple(madeOrigin->x, madeOrigin->y, madeOrigin->z),
                  std::make_tuple(readOrigin->x, readOrigin->y, readOrigin->z));
    }
}

TEST(ChunkMaker, StopsWhenTheWriterGivesUp) {
    TempDir dir;
    dir.WriteFile("cloud.pts20", Pts20(5000, [](std::size_t) { return false; }));
    const auto source = nebutool::OpenPointSource(dir.Child("cloud.pts20").string());
    std::size_t delivered = 0;
    ChunkMaker maker(
        SmallBatches(), [] { return std::vector<ArchivePoint>(); },
        [&](std::vector<ArchivePoint>&&) { return ++delivered < 2; });
    std::optional<Origin> origin;
    EXPECT_FALSE(maker.Make(*source, origin));
    EXPECT_EQ(delivered, 2u);
}

// The build end to end, in its own chunks, the writer handing them back:
// the archive holds the points the inputs' Read gives.
TEST(ChunkMaker, BuildArchivesThePointsTheInputsRead) {
    TempDir dir;
    const std::size_t chunkPoints = std::size_t{1} << 18;
    dir.WriteFile("a.las", BuildLas({2, 2, 4}, LasPoints(600000, 500000)));
    dir.WriteFile("b.pts20", Pts20(300000, [](std::size_t i) { return i % 1000 == 1; }));
    nebutool::BuildOptions build;
    build.inputs = {dir.Child("a.las").string(), dir.Child("b.pts20").string()};
    build.output = dir.Child("cloud.nebu").string();
    build.seeded = true;
    ASSERT_EQ(nebutool::RunBuild(build), 0);

    std::optional<Origin> origin;
    std::vector<ArchivePoint> expected;
    for (const std::string& path : build.inputs) {
        std::string error;
        for (const auto& chunk : ReadChunks(path, chunkPoints, origin, error)) {
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
        ASSERT_EQ(error, "no error");
    }
    std::vector<ArchivePoint> archived;
    nebuapi::NEBUReader reader(dir.Path("cloud.nebu"), 1);
    const Origin kept = nebutool::OriginOf(reader);
    EXPECT_EQ(std::make_tuple(kept.x, kept.y, kept.z), std::make_tuple(origin->x, origin->y, origin->z));
    ASSERT_TRUE(nebutool::VisitPoints(reader, 0, reader.GetFileNumberOfLevels(),
                                      [&](int, std::int64_t, const ArchivePoint* points, std::int64_t count) {
                                          archived.insert(archived.end(), points, points + count);
                                      }));
    const auto byBytes = [](const ArchivePoint& a, const ArchivePoint& b) {
        return std::memcmp(&a, &b, sizeof(ArchivePoint)) < 0;
    };
    std::sort(expected.begin(), expected.end(), byBytes);
    std::sort(archived.begin(), archived.end(), byBytes);
    ASSERT_EQ(archived.size(), expected.size());
    EXPECT_TRUE(std::equal(archived.begin(), archived.end(), expected.begin(),
                           [](const ArchivePoint& a, const ArchivePoint& b) {
                               return std::memcmp(&a, &b, sizeof(ArchivePoint)) == 0;
                           }));
}

}  // namespace
