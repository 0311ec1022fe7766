// The nebu subcommands end to end: point files in, an archive out, and the
// archive described, checked, exported and drawn.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "point_source.h"
#include "text.h"
#include "support/temp_dir.h"

namespace {

using nebutool::SourcePoint;

// Georeferenced coordinates, far from zero, with colours.
std::vector<SourcePoint> Cloud(std::size_t count) {
    std::vector<SourcePoint> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        SourcePoint& p = points[i];
        p.x = 500000.25 + static_cast<double>(i % 97) * 0.5;
        p.y = 4100000.5 + static_cast<double>(i / 97) * 0.25;
        p.z = 12.0 + std::sin(static_cast<double>(i)) * 3;
        p.red = static_cast<std::uint8_t>(i);
        p.green = static_cast<std::uint8_t>(i * 7);
        p.blue = static_cast<std::uint8_t>(i * 13);
        p.hasColour = true;
    }
    return points;
}

std::string WriteXyz(const nebu::test::TempDir& dir, const std::string& name, const std::vector<SourcePoint>& points) {
    std::ostringstream text;
    text.precision(17);
    for (const SourcePoint& p : points) {
        text << p.x << ' ' << p.y << ' ' << p.z << ' ' << int(p.red) << ' ' << int(p.green) << ' ' << int(p.blue) << '\n';
    }
    const std::string path = dir.Child(name).string();
    std::ofstream(path) << text.str();
    return path;
}

std::vector<SourcePoint> ReadAll(const std::string& path) {
    auto source = nebutool::OpenPointSource(path);
    std::vector<SourcePoint> points;
    while (source->Read(points, 1 << 16) != 0) {
    }
    return points;
}

// Points in an order of their own, so that clouds compare as sets.
void Sort(std::vector<SourcePoint>& points) {
    std::sort(points.begin(), points.end(), [](const SourcePoint& a, const SourcePoint& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    });
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T>
void Store(std::string& bytes, std::size_t at, T value) {
    std::memcpy(&bytes[at], &value, sizeof value);
}

template <class T>
std::string Little(T value) {
    std::string bytes(sizeof value, '\0');
    Store(bytes, 0, value);
    return bytes;
}

// A binary PLY of x y z floats whose header promises more vertices than it holds.
std::string CutBinaryPly(std::uint32_t promised, std::uint32_t held) {
    std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(promised) +
                      "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    for (std::uint32_t i = 0; i < held; ++i) {
        for (const float value : {static_cast<float>(i % 1000), static_cast<float>(i / 1000), 1.0f}) {
            ply += Little(value);
        }
    }
    return ply;
}

// The LAS sample's 1.2 header fields that the cases below spoil.
constexpr std::size_t kLasHeaderSize = 94;
constexpr std::size_t kLasPointOffset = 96;
constexpr std::size_t kLasRecordLength = 105;

std::string SampleWithHeaderSize(std::uint16_t size) {
    std::string las = ReadBytes(NEBU_TEST_SAMPLE);
    Store(las, kLasHeaderSize, size);
    return las;
}

// The sample cut after its first hundred points: the header's count runs past the end.
std::string CutSample() {
    std::string las = ReadBytes(NEBU_TEST_SAMPLE);
    std::uint32_t pointOffset = 0;
    std::uint16_t recordLength = 0;
    std::memcpy(&pointOffset, &las[kLasPointOffset], sizeof pointOffset);
    std::memcpy(&recordLength, &las[kLasRecordLength], sizeof recordLength);
    return las.substr(0, pointOffset + std::size_t{100} * recordLength);
}

// Two points whose LZF data starts with a back-reference, before anything it could refer to.
std::string PcdWithBadLzf() {
    return std::string("# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\n"
                       "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA binary_compressed\n") +
           Little(std::uint32_t{2}) + Little(std::uint32_t{24}) + std::string("\x20\x00", 2);
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class Commands : public ::testing::Test {
protected:
    nebu::test::TempDir dir;
};

TEST_F(Commands, BuildInfoVerifyAndExportRoundTripAGeoreferencedCloud) {
    const std::vector<SourcePoint> cloud = Cloud(5000);
    nebutool::BuildOptions build;
    build.inputs = {WriteXyz(dir, "cloud.xyz", cloud)};
    build.output = dir.Child("cloud.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    EXPECT_EQ(nebutool::RunVerify(build.output), 0);

    // The origin is kept, and points come back within a float step of it.
    nebuapi::NEBUReader reader(dir.Path("cloud.nebu"), 1);
    EXPECT_EQ(reader.GetPointCount(), cloud.size());
    for (const std::string extension : {".xyz", ".ply", ".las", ".pts20"}) {
        nebutool::ExportOptions exported;
        exported.archive = build.output;
        exported.output = dir.Child("back" + extension).string();
        ASSERT_EQ(nebutool::RunExport(exported), 0) << extension;
        std::vector<SourcePoint> back = ReadAll(exported.output);
        ASSERT_EQ(back.size(), cloud.size()) << extension;
        std::vector<SourcePoint> expected = cloud;
        Sort(back);
        Sort(expected);
        // pts20 keeps the archive's own coordinates: without the origin.
        const bool relative = extension == ".pts20";
        for (std::size_t i = 0; i < back.size(); ++i) {
            if (!relative) {
                ASSERT_NEAR(back[i].x, expected[i].x, 1e-3) << extension << " " << i;
                ASSERT_NEAR(back[i].y, expected[i].y, 1e-3) << extension << " " << i;
                ASSERT_NEAR(back[i].z, expected[i].z, 1e-3) << extension << " " << i;
            }
            ASSERT_EQ(back[i].red, expected[i].red) << extension << " " << i;
        }
        // Each exported file is an input too: built again, it holds the same
        // points (the .pts20 ones shifted by the first archive's origin).
        nebutool::BuildOptions again;
        again.inputs = {exported.output};
        again.output = dir.Child("again" + extension + ".nebu").string();
        ASSERT_EQ(nebutool::RunBuild(again), 0) << extension;
        nebutool::ExportOptions twice;
        twice.archive = again.output;
        twice.output = dir.Child("twice" + extension + ".xyz").string();
        ASSERT_EQ(nebutool::RunExport(twice), 0) << extension;
        std::vector<SourcePoint> second = ReadAll(twice.output);
        Sort(second);
        ASSERT_EQ(second.size(), back.size()) << extension;
        for (std::size_t i = 0; i < second.size(); ++i) {
            ASSERT_NEAR(second[i].x, back[i].x, 1e-3) << extension << " " << i;
            ASSERT_NEAR(second[i].z, back[i].z, 1e-3) << extension << " " << i;
            ASSERT_EQ(second[i].blue, back[i].blue) << extension << " " << i;
        }
    }
}

TEST_F(Commands, ABadInputLeavesNoArchive) {
    const std::string bad = (dir.Child("bad.xyz")).string();
    std::ofstream(bad) << "1 2 3\n4 five 6\n";
    nebutool::BuildOptions build;
    build.inputs = {bad};
    build.output = dir.Child("bad.nebu").string();
    EXPECT_EQ(nebutool::RunBuild(build), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.Child("bad.nebu")));
    EXPECT_FALSE(std::filesystem::exists(dir.Child("bad.nebu.writing")));
}

TEST_F(Commands, MalformedInputsFailNamingTheFileAndLeaveNothing) {
    struct Case {
        const char* file;
        std::string bytes;
        const char* writer;
        std::string where;  // the place in the file the message gives
    };
    const std::string lzf = PcdWithBadLzf();
    const std::string cutLas = CutSample();
    // The cut PLY holds more points than the build reads at a time, and the
    // block writer writes level files as blocks come: they must go too.
    const std::vector<Case> cases = {
        {"cut.ply", CutBinaryPly(400000, 300000), "block", "vertex 300000"},
        {"header.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty floot x\nend_header\n", "cloud",
         "line 4"},
        {"field.xyz", "1 2 3\n4 five 6\n", "cloud", "line 2"},
        {"header.las", SampleWithHeaderSize(100), "cloud", "byte " + std::to_string(kLasHeaderSize)},
        {"cut.las", cutLas, "cloud", "byte " + std::to_string(cutLas.size())},
        // The LZF data starts after the two 32-bit sizes.
        {"lzf.pcd", lzf, "cloud", "byte " + std::to_string(lzf.size() - 2)},
        {"odd.pts20", std::string(21, '\0'), "cloud", "point 1"},
    };
    for (const Case& c : cases) {
        const nebu::test::TempDir caseDir;
        const std::string input = caseDir.Child(c.file).string();
        caseDir.WriteFile(c.file, c.bytes);
        nebutool::BuildOptions build;
        build.inputs = {input};
        build.output = caseDir.Child("out.nebu").string();
        build.writer = c.writer;
        testing::internal::CaptureStderr();
        const int status = nebutool::RunBuild(build);
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1) << c.file;
        EXPECT_NE(error.find(input), std::string::npos) << c.file << ": " << error;
        EXPECT_NE(error.find(c.where), std::string::npos) << c.file << ": " << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << c.file << ": " << error;
        EXPECT_TRUE(!error.empty() && error.back() == '\n') << c.file << ": " << error;
        // No archive, no "out.nebu.writing", no level files: only the input.
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(caseDir.Root())) {
            left.insert(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::set<std::string>{c.file}) << c.file;
    }
}

TEST_F(Commands, InfoAsJsonHoldsTheOriginAndABoxJustAboveIt) {
    nebutool::BuildOptions build;
    build.inputs = {NEBU_TEST_SAMPLE};
    build.output = dir.Child("sample.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    const std::optional<nebutool::Bounds> header = nebutool::OpenPointSource(NEBU_TEST_SAMPLE)->Info().bounds;
    ASSERT_TRUE(header.has_value());
    testing::internal::CaptureStdout();
    const int status = nebutool::RunInfo(build.output, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    const nlohmann::json info = nlohmann::json::parse(printed, nullptr, false);
    ASSERT_FALSE(info.is_discarded()) << printed;
    EXPECT_EQ(info["points"], 21932);
    const nlohmann::json& origin = info["description"]["origin"];
    ASSERT_TRUE(origin.is_array()) << printed;
    ASSERT_EQ(origin.size(), 3u);
    const double minimum[3] = {header->minX, header->minY, header->minZ};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double o = origin[axis].get<double>();
        const double boxMin = info["box"]["min"][axis].get<double>();
        EXPECT_EQ(o, std::floor(minimum[axis])) << "axis " << axis;
        EXPECT_GE(boxMin, o) << "axis " << axis;
        EXPECT_LE(boxMin, o + 1) << "axis " << axis;
    }
}

TEST_F(Commands, PreviewDrawsPanelsOfTheRequestedSize) {
    nebutool::BuildOptions build;
    build.inputs = {NEBU_TEST_SAMPLE};
    build.output = dir.Child("sample.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    struct Case {
        const char* levels;
        int panels;
        int size;
        const char* view;
    };
    // The sample's one block has levels 0 to 8: every range asked for is there.
    for (const Case& c : {Case{"0-2", 3, 64, "top"}, Case{"0-0", 1, 100, "front"}, Case{"0-3", 4, 48, "side"}}) {
        nebutool::PreviewOptions preview;
        preview.archive = build.output;
        preview.output = dir.Child(std::string(c.view) + ".png").string();
        preview.levels = c.levels;
        preview.size = c.size;
        preview.view = c.view;
        ASSERT_EQ(nebutool::RunPreview(preview), 0) << c.view;
        const std::string png = ReadBytes(preview.output);
        ASSERT_GE(png.size(), 24u) << c.view;
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.view;
        EXPECT_EQ(png.substr(12, 4), "IHDR") << c.view;
        EXPECT_EQ(BigEndian32(png, 16), static_cast<std::uint32_t>(c.panels * c.size)) << c.view;
        EXPECT_EQ(BigEndian32(png, 20), static_cast<std::uint32_t>(c.size)) << c.view;

        int width = 0, height = 0, channels = 0;
        const std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
            stbi_load(preview.output.c_str(), &width, &height, &channels, 3), stbi_image_free);
        ASSERT_NE(decoded, nullptr) << c.view;
        const stbi_uc* pixels = decoded.get();
        ASSERT_EQ(width, c.panels * c.size);
        ASSERT_EQ(height, c.size);
        // A panel's corner is its frame: its background is the corner just
        // inside the frame, and some pixel within it differs.
        for (int panel = 0; panel < c.panels; ++panel) {
            const auto at = [&](int x, int y) {
                return pixels + (static_cast<std::size_t>(y) * width + panel * c.size + x) * 3;
            };
            const stbi_uc* background = at(1, 1);
            int drawn = 0;
            for (int y = 1; y < c.size - 1; ++y) {
                for (int x = 1; x < c.size - 1; ++x) drawn += std::memcmp(at(x, y), background, 3) != 0;
            }
            EXPECT_GT(drawn, 0) << c.view << " panel " << panel;
        }
    }
}

TEST_F(Commands, TheSampleBuildsAndVerifies) {
    nebutool::BuildOptions build;
    build.inputs = {NEBU_TEST_SAMPLE};
    build.output = dir.Child("sample.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    EXPECT_EQ(nebutool::RunVerify(build.output), 0);
    nebuapi::NEBUReader reader(dir.Path("sample.nebu"), 1);
    EXPECT_EQ(reader.GetPointCount(), 21932u);
    const nlohmann::json description = nlohmann::json::parse(nebutool::Narrow(reader.GetDescription()));
    // Whole units below the header's minimum, and the projection the file names.
    EXPECT_EQ(description["origin"], (nlohmann::json{2230738.0, 252070.0, -2.0}));
    EXPECT_EQ(description["crs"], "EPSG:3645");
    nebutool::PreviewOptions preview;
    preview.archive = build.output;
    preview.output = dir.Child("sample.png").string();
    preview.levels = "0-2";
    preview.size = 64;
    ASSERT_EQ(nebutool::RunPreview(preview), 0);
    EXPECT_GT(std::filesystem::file_size(dir.Child("sample.png")), 100u);
}

TEST_F(Commands, VerifyFindsACorruptedLevel) {
    const std::vector<SourcePoint> cloud = Cloud(3000);
    nebutool::BuildOptions build;
    build.inputs = {WriteXyz(dir, "cloud.xyz", cloud)};
    build.output = dir.Child("cloud.nebu").string();
    ASSERT_EQ(nebutool::RunBuild(build), 0);
    // Points of level 0 moved far outside every box.
    std::fstream archive(dir.Child("cloud.nebu"), std::ios::in | std::ios::out | std::ios::binary);
    archive.seekp(65536 + 20 * 10);
    const float far = 1e9f;
    archive.write(reinterpret_cast<const char*>(&far), sizeof far);
    archive.close();
    EXPECT_EQ(nebutool::RunVerify(build.output), 1);
}

TEST_F(Commands, MergeWritesOneArchiveOfThePartsThatVerifiesAndRefusesDifferingOrigins) {
    std::vector<std::string> parts;
    for (const std::string name : {"east", "west"}) {
        nebutool::BuildOptions build;
        build.inputs = {WriteXyz(dir, name + ".xyz", Cloud(name == "east" ? 3000 : 7000))};
        build.output = dir.Child(name + ".nebu").string();
        build.origin = "100,200,0";
        ASSERT_EQ(nebutool::RunBuild(build), 0);
        parts.push_back(build.output);
    }
    nebutool::MergeOptions merge{parts, dir.Child("all.nebu").string()};
    ASSERT_EQ(nebutool::RunMerge(merge), 0);
    EXPECT_EQ(nebutool::RunVerify(merge.output), 0);
    nebuapi::NEBUReader reader(dir.Path("all.nebu"), 1);
    EXPECT_EQ(reader.GetPointCount(), 10000u);
    const nlohmann::json description = nlohmann::json::parse(nebutool::Narrow(reader.GetDescription()));
    EXPECT_EQ(description["points"], 10000);
    EXPECT_EQ(description["sources"].size(), 2u);

    nebutool::BuildOptions other;
    other.inputs = {WriteXyz(dir, "far.xyz", Cloud(100))};
    other.output = dir.Child("far.nebu").string();
    other.origin = "0,0,0";
    ASSERT_EQ(nebutool::RunBuild(other), 0);
    nebutool::MergeOptions refused{{parts[0], other.output}, dir.Child("refused.nebu").string()};
    EXPECT_EQ(nebutool::RunMerge(refused), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.Child("refused.nebu")));
}

}  // namespace
