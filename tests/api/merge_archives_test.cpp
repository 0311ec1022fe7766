// Merging archives: the result is the archive a writer makes of the parts'
// blocks in part order, byte for byte but for its date; refused merges
// change nothing at the destination.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/wide_text.h"
#include "support/archive_image.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::MakePoints;
using Blocks = std::vector<std::vector<Point>>;

// A part: its blocks, each as stored, and whether it is a growing archive
// (written level by level, its levels in files of their own).
struct PartSpec {
    // A block's position here becomes its index in the archive. Blocks may be empty, and an empty
    // one still takes an index.
    Blocks blocks;
    bool hyperLevel = false;
    // Handed to SetDescription even when empty, so a part without a description goes through the
    // same calls as one with it.
    std::wstring description;
};

// The box a writer gives a block of these points.
qkbase::tBoundingBox<double> BoxOf(const std::vector<Point>& points) {
    // Needs at least one point, since the first one seeds both corners. Starting from zeros
    // instead would stretch the box to the origin whenever all points lie to one side of it.
    qkbase::tBoundingBox<double> box{points[0].x, points[0].y, points[0].z, points[0].x, points[0].y, points[0].z};
    for (const Point& point : points) {
        // The explicit double gives std::min and std::max one argument type, whatever type the
        // point's coordinates have.
        box.minX = std::min<double>(box.minX, point.x), box.maxX = std::max<double>(box.maxX, point.x);
        box.minY = std::min<double>(box.minY, point.y), box.maxY = std::max<double>(box.maxY, point.y);
        box.minZ = std::min<double>(box.minZ, point.z), box.maxZ = std::max<double>(box.maxZ, point.z);
    }
    return box;
}

// A failed ASSERT returns from this function only, not from the test that called it, so a test
// that must stop there wraps the call in ASSERT_NO_FATAL_FAILURE.
void WritePart(const std::wstring& path, const PartSpec& part) {
    if (!part.hyperLevel) {
        nebuapi::NEBULegacyWriter writer(path);
        ASSERT_TRUE(writer.SetDescription(part.description));
        for (const auto& block : part.blocks) ASSERT_TRUE(writer.AddSpatialBlock(block, false));
        ASSERT_TRUE(writer.Close()) << writer.LastError();
        return;
    }
    nebuapi::NEBUHyperLevelWriter writer(path);
    ASSERT_TRUE(writer.SetDescription(part.description));
    // Each block cut over the levels as the layout cuts it.
    for (std::uint32_t level = 0, more = 1; more != 0; ++level) {
        // Set again below by any block with points beyond this level. A single block of 300 points
        // sets it at level 0, puts its rest in level 1 and leaves it at 0, which ends the loop. As
        // it starts at 1, a part without blocks still commits level 0.
        more = 0;
        ASSERT_TRUE(writer.NewLevel(static_cast<int>(level)));
        for (std::size_t b = 0; b < part.blocks.size(); ++b) {
            // The points held by all lower levels, which is also the index of the block's first
            // point in this one.
            const std::uint64_t first = nebu::PointsBelowLevel(level);
            const auto& block = part.blocks[b];
            // The block ended in a lower level, or is empty and gets neither blob nor box. This
            // check also keeps the unsigned subtraction below from wrapping around.
            if (first >= block.size()) continue;
            // A full level, or what is left of the block in its last level.
            const std::uint64_t count = std::min<std::uint64_t>(nebu::LevelCapacity(level), block.size() - first);
            std::vector<Point> blob(block.begin() + static_cast<std::ptrdiff_t>(first),
                                          block.begin() + static_cast<std::ptrdiff_t>(first + count));
            ASSERT_TRUE(writer.AddBlobToCurrentLevel(static_cast<unsigned>(b), blob));
            // Written once per block, from all its points and not just this level's blob. It
            // follows the blob because the writer refuses a box for an index beyond every blob it
            // has been given.
            if (level == 0) {
                ASSERT_TRUE(writer.WriteBlockBoundingBox(static_cast<int>(b), BoxOf(block)));
            }
            if (first + count < block.size()) more = 1;
        }
        // Commits the level, so the archive at the path grows by one level per round.
        ASSERT_TRUE(writer.EndLevel());
    }
    ASSERT_TRUE(writer.Close());
}

// The tables and level data of an archive, all but its date.
void ExpectSameArchive(const std::filesystem::path& merged, const std::filesystem::path& written) {
    const nebu::test::ArchiveImage a = nebu::test::ReadArchiveImage(merged);
    const nebu::test::ArchiveImage b = nebu::test::ReadArchiveImage(written);
    // The tables compared below mean something only if both headers could be read.
    ASSERT_TRUE(a.headersRead && b.headersRead);
    // The version of a single-file archive, expected even where parts were growing archives.
    EXPECT_EQ(a.main.GetReadVersion(), 300u);
    // Only the sizes of the whole files are compared, as their bytes differ in the date.
    EXPECT_EQ(a.bytes.size(), b.bytes.size());
    EXPECT_EQ(a.scanInfo.pointCount, b.scanInfo.pointCount);
    // Compares the bits of the coordinates, which is stricter than == on doubles: 0.0 and -0.0
    // would count as different.
    EXPECT_EQ(0, std::memcmp(&a.scanInfo.boundingBox, &b.scanInfo.boundingBox, sizeof a.scanInfo.boundingBox));
    EXPECT_EQ(a.fileInfo.extraText, b.fileInfo.extraText);
    // Must stop on a difference, because the comparison below reads as many entries from b as a
    // has.
    ASSERT_EQ(a.blocksInfo.blocks.size(), b.blocksInfo.blocks.size());
    EXPECT_EQ(0, std::memcmp(a.blocksInfo.blocks.data(), b.blocksInfo.blocks.data(),
                             a.blocksInfo.blocks.size() * sizeof(nebu::BlocksInfoEntry)));
    ASSERT_EQ(a.levelsInfo.levels.size(), b.levelsInfo.levels.size());
    for (std::uint32_t level = 0; level < a.levelsInfo.levels.size(); ++level) {
        EXPECT_EQ(a.levelsInfo.levels[level].offset, b.levelsInfo.levels[level].offset) << "level " << level;
        EXPECT_EQ(a.levelsInfo.levels[level].byteSize, b.levelsInfo.levels[level].byteSize) << "level " << level;
        EXPECT_EQ(a.LevelData(level), b.LevelData(level)) << "level " << level;
    }
}

// The name becomes the suffix of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores.
struct MergeCase {
    const char* name;
    std::vector<PartSpec> parts;
};

std::vector<Point> Points(std::size_t count, float shift) { return MakePoints(count, shift); }
PartSpec Single(Blocks blocks) { return PartSpec{std::move(blocks), false, L""}; }
PartSpec Growing(Blocks blocks) { return PartSpec{std::move(blocks), true, L""}; }

class MergedArchives : public ::testing::TestWithParam<MergeCase> {};

// Writes the parts, merges them, then has a single-file writer store the same blocks in one go and
// compares the two archives.
TEST_P(MergedArchives, AreTheArchiveAWriterMakesOfTheirBlocksInPartOrder) {
    nebu::test::TempDir dir;
    std::vector<std::wstring> parts;
    // Every part's blocks in part order, which fixes the block indices expected in the merged
    // archive.
    Blocks all;
    for (std::size_t p = 0; p < GetParam().parts.size(); ++p) {
        parts.push_back(dir.Path("part" + std::to_string(p) + ".nebu"));
        ASSERT_NO_FATAL_FAILURE(WritePart(parts.back(), GetParam().parts[p]));
        all.insert(all.end(), GetParam().parts[p].blocks.begin(), GetParam().parts[p].blocks.end());
    }
    std::wstring whyNot;
    ASSERT_TRUE(nebuapi::MergeArchives(parts, dir.Path("merged.nebu"), &whyNot)) << nebu::WideToUtf8(whyNot);
    // The parts here have empty descriptions, so the first one's text serves as the expected text
    // of the result.
    ASSERT_NO_FATAL_FAILURE(WritePart(dir.Path("written.nebu"), PartSpec{all, false, GetParam().parts[0].description}));
    ExpectSameArchive(dir.Child("merged.nebu"), dir.Child("written.nebu"));

    // And a reader reads every block back as stored.
    nebuapi::NEBUReader reader(dir.Path("merged.nebu"), 7);
    // Empty blocks count too: the parts of with_empty_parts hold 0, 1, 0 and 2 blocks, so three
    // are expected, one of them without points.
    ASSERT_EQ(reader.GetBlockInfo().size(), all.size());
    for (std::size_t b = 0; b < all.size(); ++b) {
        std::vector<Point> points(all[b].size());
        // A block without points has nothing to copy, so no read is asked for.
        if (!points.empty()) {
            ASSERT_TRUE(reader.ReadFullBlock(static_cast<unsigned>(b), points.data(), static_cast<unsigned>(points.size()), 0));
        }
        EXPECT_TRUE(nebu::test::SameBytes(points, all[b])) << "block " << b;
    }
}

// The hyper_level case mixes both kinds of part, and one_part shows that a merge of a single
// archive is accepted.
INSTANTIATE_TEST_SUITE_P(
    Parts, MergedArchives,
    ::testing::Values(
        MergeCase{"disjoint", {Single({Points(300, 0), Points(9000, 1e4f)}), Single({Points(40, 1e5f)}),
                               Single({Points(5000, 2e5f)})}},
        // The same points in two parts, and blocks of one part reaching deeper than the other's.
        MergeCase{"overlapping", {Single({Points(7937, 0)}), Single({Points(7937, 0), Points(256, 5)})}},
        MergeCase{"with_empty_parts",
                  {Single({}), Single({Points(700, 0)}), Single({}), Single({Points(0, 0), Points(257, 3)})}},
        MergeCase{"hyper_level", {Growing({Points(1000, 0), Points(100, 50)}), Single({Points(3000, 9)}),
                                  Growing({Points(20000, 7)})}},
        MergeCase{"one_part", {Single({Points(12345, 0), Points(1, 1)})}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

struct DescriptionCase {
    const char* name;
    // One part is written for each text, in this order.
    std::vector<std::wstring> descriptions;
    std::wstring merged;  // empty: refused
};

class MergedDescriptions : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(MergedDescriptions, AreCombinedWhereTheyAgreeAndRefusedWhereOriginOrCrsDiffer) {
    nebu::test::TempDir dir;
    std::vector<std::wstring> parts;
    for (std::size_t p = 0; p < GetParam().descriptions.size(); ++p) {
        parts.push_back(dir.Path("part" + std::to_string(p) + ".nebu"));
        // The parts get 10, 11 and so on points, in line with the "points" values in the joined
        // case's texts.
        ASSERT_NO_FATAL_FAILURE(WritePart(parts.back(), PartSpec{{Points(10 + p, 0)}, false, GetParam().descriptions[p]}));
    }
    const std::wstring destination = dir.Path("merged.nebu");
    std::wstring whyNot;
    const bool merged = nebuapi::MergeArchives(parts, destination, &whyNot);
    if (GetParam().merged.empty()) {
        EXPECT_FALSE(merged);
        // Each refused case has two parts, and the message must hold the path of the second, the
        // one that disagrees with what came before.
        EXPECT_NE(whyNot.find(parts.back()), std::wstring::npos) << nebu::WideToUtf8(whyNot);
        EXPECT_FALSE(std::filesystem::exists(dir.Child("merged.nebu")));
        return;
    }
    ASSERT_TRUE(merged) << nebu::WideToUtf8(whyNot);
    EXPECT_EQ(nebuapi::NEBUReader(destination, 3).GetDescription(), GetParam().merged);
}

// In the joined case the equal origin is kept, sources are strung together in part order and
// points add up, 10 + 11 = 21. The crs survives although only one part gives it, while the
// differing units are dropped. An origin is stricter: given by one part and absent from the other,
// it refuses the merge.
INSTANTIATE_TEST_SUITE_P(
    Texts, MergedDescriptions,
    ::testing::Values(
        DescriptionCase{"identical", {L"free text", L"free text"}, L"free text"},
        DescriptionCase{"joined",
                        {LR"({"origin":[1,2,3],"sources":["a.las"],"points":10,"crs":"EPSG:2056","units":"metre"})",
                         LR"({"origin":[1,2,3],"sources":["b.las","c.las"],"points":11,"units":"foot"})"},
                        LR"({"origin":[1,2,3],"sources":["a.las","b.las","c.las"],"points":21,"crs":"EPSG:2056"})"},
        DescriptionCase{"origins_differ", {LR"({"origin":[1,2,3]})", LR"({"origin":[1,2,4]})"}, L""},
        DescriptionCase{"origin_against_none", {LR"({"origin":[1,2,3]})", L""}, L""},
        DescriptionCase{"crs_differ", {LR"({"crs":"EPSG:2056"})", LR"({"crs":"EPSG:4326"})"}, L""}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

// The maker is a plain function pointer, so the lambdas below cannot capture anything and work
// only from the folder they are given.
struct RefusalCase {
    const char* name;
    // Makes the parts in `dir` (the destination is "merged.nebu" there)
    // and returns them; the last is the one the refusal names.
    std::vector<std::wstring> (*parts)(const nebu::test::TempDir& dir);
};

std::wstring GoodPart(const nebu::test::TempDir& dir, const std::string& name) {
    WritePart(dir.Path(name), PartSpec{{Points(600, 0)}, false, L""});
    return dir.Path(name);
}

class RefusedMerges : public ::testing::TestWithParam<RefusalCase> {};

// Takes a copy of every file in the folder before the merge and compares names, contents and
// number afterwards.
TEST_P(RefusedMerges, NameThePartAndLeaveTheDestinationAsItWas) {
    nebu::test::TempDir dir;
    // A growing archive, so the destination has level files beside it that a refused merge must
    // leave alone as well.
    WritePart(dir.Path("merged.nebu"), PartSpec{{Points(5000, 9)}, true, L"old"});
    // Runs after the destination is written, since one case uses it as a part, and before the
    // copies are taken, since cases create, cut and remove files.
    const std::vector<std::wstring> parts = GetParam().parts(dir);
    std::vector<std::pair<std::filesystem::path, std::string>> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
        before.emplace_back(entry.path(), nebu::test::FileBytes(entry.path()));
    }
    std::wstring whyNot;
    EXPECT_FALSE(nebuapi::MergeArchives(parts, dir.Path("merged.nebu"), &whyNot));
    EXPECT_NE(whyNot.find(parts.back()), std::wstring::npos) << nebu::WideToUtf8(whyNot);
    // The comparison of contents below would not notice an added file, such as a leftover
    // temporary one; the count does.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, before.size());
    for (const auto& [path, bytes] : before) EXPECT_EQ(nebu::test::FileBytes(path), bytes) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMerges,
    ::testing::Values(
        RefusalCase{"damaged_part",
                    [](const nebu::test::TempDir& dir) {
                        // Made first but listed last, because the test looks for the last path in
                        // the message.
                        const std::wstring part = GoodPart(dir, "cut.nebu");
                        std::filesystem::resize_file(dir.Child("cut.nebu"), 70000);
                        return std::vector<std::wstring>{GoodPart(dir, "a.nebu"), part};
                    }},
        RefusalCase{"missing_part",
                    [](const nebu::test::TempDir& dir) {
                        return std::vector<std::wstring>{GoodPart(dir, "a.nebu"), dir.Path("absent.nebu")};
                    }},
        RefusalCase{"missing_level_file",
                    [](const nebu::test::TempDir& dir) {
                        WritePart(dir.Path("grown.nebu"), PartSpec{{Points(800, 0)}, true, L""});
                        // The file of level 1, which an archive of 800 points has. The header file
                        // and level 0 stay, so the part is found but incomplete.
                        std::filesystem::remove(dir.Child("grown.nebu1"));
                        return std::vector<std::wstring>{GoodPart(dir, "a.nebu"), dir.Path("grown.nebu")};
                    }},
        RefusalCase{"destination_among_parts",
                    [](const nebu::test::TempDir& dir) {
                        // This path already holds a complete archive, so the part is refused for
                        // being the destination and not for being absent.
                        return std::vector<std::wstring>{GoodPart(dir, "a.nebu"), dir.Path("merged.nebu")};
                    }},
        RefusalCase{"origins_differ",
                    [](const nebu::test::TempDir& dir) {
                        // The other part has no description, so only the last one gives an origin,
                        // the reverse of the origin_against_none case.
                        WritePart(dir.Path("b.nebu"), PartSpec{{Points(10, 0)}, false, LR"({"origin":[5,0,0]})"});
                        return std::vector<std::wstring>{GoodPart(dir, "a.nebu"), dir.Path("b.nebu")};
                    }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
