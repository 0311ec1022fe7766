// LAS inputs: the point formats of LAS 1.0 to 1.4 read back exactly the
// points written, extra bytes skipped, with the header's count, bounds and
// coordinate system; headers that do not fit their file name the byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "inputs/input_file.h"
#include "point_source.h"
#include "support/temp_dir.h"
#include "tool/input_checks.h"
#include "tool/las_files.h"

namespace {

using nebutool::test::Fields;
using nebutool::test::Append;
using nebutool::test::Set;
using nebutool::test::WithColour;
using nebutool::test::ReadAll;
using nebutool::test::ExpectPoints;
using nebutool::test::ErrorOf;
using nebutool::test::BuildLas;
using nebutool::test::LasLayout;
using nebutool::test::LasPoint;
using nebutool::test::Vlr;
using nebutool::test::GeoKeys;
using nebutool::test::kColourAt;
using nebutool::test::kRecordBytes;
using nebu::test::TempDir;
using nebutool::InputError;
using nebutool::OpenPointSource;
using nebutool::SourcePoint;

// The point as a file without colour gives it, so the intensity passed here is the stretched one
// and not the raw one in the file.
SourcePoint Expected(double x, double y, double z, std::uint16_t intensity) {
    SourcePoint point;
    point.x = x;
    point.y = y;
    point.z = z;
    point.intensity = intensity;
    point.hasIntensity = true;
    return point;
}

// With scale 0.25 and offsets 1000, 2000, 0 the first point is 4 * 0.25 + 1000 = 1001, -8 * 0.25 +
// 2000 = 1998 and 3; the second is 999.5, 2000.25, 0. The colours stay at or below 255, so they
// read back unchanged.
const std::vector<LasPoint> kPoints = {{4, -8, 12, 300, 10, 20, 255}, {-2, 1, 0, 65535, 0, 128, 1}};

TEST(LasInput, EveryPointFormatReadsBackItsPoints) {
    TempDir dir;
    // Each entry is minor version, format and extra bytes. With 4 extra bytes a format 7 record is
    // 40 bytes long, and a reader stepping by the format's own 36 would misplace the second point.
    const std::vector<LasLayout> layouts = {{0, 1}, {2, 0}, {2, 1},    {2, 2},    {2, 3},
                                            {3, 5}, {4, 1}, {4, 6, 4}, {4, 7, 4}, {4, 10, 3}};
    for (const LasLayout& layout : layouts) {
        SCOPED_TRACE("LAS 1." + std::to_string(layout.minor) + " format " + std::to_string(layout.format));
        dir.WriteFile("cloud.las", BuildLas(layout, kPoints));
        const std::string path = dir.Child("cloud.las").string();
        // Without colour the intensities are stretched to their range, 300..65535;
        // beside a colour they are not given.
        std::vector<SourcePoint> expected = {Expected(1001, 1998, 3, 0), Expected(999.5, 2000.25, 0, 65535)};
        if (kColourAt[layout.format] != 0) {
            expected = {WithColour(nebutool::test::Point(1001, 1998, 3), 10, 20, 255),
                        WithColour(nebutool::test::Point(999.5, 2000.25, 0), 0, 128, 1)};
        }
        ExpectPoints(ReadAll(path), expected);
        // One point per read must give the same as the default step, so the grey range and the
        // colour width cannot depend on how much is asked for at once.
        ExpectPoints(ReadAll(path, 1), expected);
        const auto source = OpenPointSource(path);
        EXPECT_EQ(source->Info().format, "las");
        EXPECT_EQ(source->Info().pointCount, 2u);
        ASSERT_TRUE(source->Info().bounds.has_value());
        const nebutool::Bounds& bounds = *source->Info().bounds;
        // Low x comes from the second point and low y from the first, so bounds taken from a
        // single point would fail. Multiples of 0.25 are exact in binary, which allows the plain
        // equality.
        EXPECT_EQ(std::make_tuple(bounds.minX, bounds.minY, bounds.minZ, bounds.maxX, bounds.maxY, bounds.maxZ),
                  std::make_tuple(999.5, 1998.0, 0.0, 1001.0, 2000.25, 3.0));
    }
}

TEST(LasInput, SixteenBitColoursKeepTheirHighByte) {
    TempDir dir;
    // The second point's values above 255 make the colours of both points 16-bit. The first then
    // keeps just its high bytes, and 10, 20, 30 become 0, while 0x1234 becomes 0x12.
    const std::vector<LasPoint> points = {{0, 0, 0, 0, 10, 20, 30}, {0, 0, 0, 0, 0x1234, 0x5678, 0xFF00}};
    dir.WriteFile("wide.las", BuildLas({2, 2}, points));
    const std::vector<SourcePoint> read = ReadAll(dir.Child("wide.las").string());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(std::make_tuple(read[0].red, read[0].green, read[0].blue), std::make_tuple(0, 0, 0));
    EXPECT_EQ(std::make_tuple(read[1].red, read[1].green, read[1].blue), std::make_tuple(0x12, 0x56, 0xFF));
}

// A colour above 255 after the first chunk makes it and the rest 16-bit.
TEST(LasInput, LargerThanAChunkReadsTheSameInAnyStep) {
    TempDir dir;
    // A chunk's worth of 26-byte records and 100 more. The last 50 points, which carry the wide
    // colour, therefore lie wholly beyond the first chunk.
    const std::size_t count = nebutool::InputFile::kChunkBytes / kRecordBytes[2] + 100;
    std::vector<LasPoint> points;
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint16_t>(i < count - 50 ? i % 256 : 0xAB00);
        points.push_back({static_cast<std::int32_t>(i), 0, 0, 0, value, value, value});
    }
    dir.WriteFile("large.las", BuildLas({2, 2}, points));
    const std::string path = dir.Child("large.las").string();
    const std::vector<SourcePoint> whole = ReadAll(path, count);
    ASSERT_EQ(whole.size(), count);
    // The samples are 101 apart, which shares no factor with 256, so the reds checked keep
    // changing instead of falling into a short cycle.
    for (std::size_t i = 0; i < count - 50; i += 101) {
        EXPECT_EQ(whole[i].x, 1000 + 0.25 * i);
        EXPECT_EQ(whole[i].red, i % 256);
    }
    // The last narrow colour and the first wide one are neighbours. The change must come exactly
    // between them, not at the start of the buffer that holds both.
    EXPECT_EQ(whole[count - 51].red, (count - 51) % 256);
    EXPECT_EQ(whole[count - 50].red, 0xAB);
    ExpectPoints(ReadAll(path, 1), whole);
}

// Without colour, grey is stretched over the whole file's intensities, found
// in a pass of its own: over many buffers, and alike when the input is
// readied ahead of its reading on a thread of its own.
TEST(LasInput, GreyStretchesOverTheWholeFileReadiedAheadOrNot) {
    TempDir dir;
    // Three chunks of 28-byte records and a few more, so the highest and the lowest intensity are
    // far apart in the file and no single buffer shows the full range.
    const std::size_t count = 3 * nebutool::InputFile::kChunkBytes / kRecordBytes[1] + 7;
    std::vector<LasPoint> points;
    for (std::size_t i = 0; i < count; ++i) points.push_back({static_cast<std::int32_t>(i), 0, 0, 1000});
    points.front().intensity = 5000;  // the highest, in the first buffer
    points.back().intensity = 200;    // the lowest, in the last
    dir.WriteFile("grey.las", BuildLas({2, 1}, points));
    const std::string path = dir.Child("grey.las").string();
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "readied ahead" : "read in turn");
        const auto source = OpenPointSource(path);
        // Must come before the first Read. The results below are the same for both rounds, so
        // readying ahead may change the timing but not the values.
        if (ahead) source->ReadAhead();
        std::vector<SourcePoint> read;
        // Read adds to the vector and returns 0 at the end, so the loop needs no body and the
        // vector ends up with the whole file.
        while (source->Read(read, 100000) > 0) {
        }
        ASSERT_EQ(read.size(), count);
        EXPECT_EQ(read.front().intensity, 65535);
        EXPECT_EQ(read.back().intensity, 0);
        // Raw 1000 in the range 200 to 5000 is 65535 * 800 / 4800 = 10922.5, which lround takes up
        // to 10923. With the range of the first buffer alone, 1000 to 5000, it would be 0.
        EXPECT_EQ(read[count / 2].intensity, std::uint16_t(std::lround(65535.0 * 800 / 4800)));
    }
}

TEST(LasInput, TheCoordinateSystemComesFromTheProjectionRecords) {
    TempDir dir;
    struct Case {
        std::string name;
        LasLayout layout;
        std::string vlrs;
        std::uint32_t vlrCount;
        std::string evlrs;
        std::uint32_t evlrCount;
        std::string crs;
        std::string units;
    };
    const std::string wkt = "PROJCS[\"a grid\"]";
    // Key 3072 holds a projected code and wins over the geographic one in 2048. The code 32767
    // names no system, so crs stays empty while the unit is still read. In the geographic case a
    // record of another user comes first and must be stepped over by its length. The plain WKT
    // record ends in a zero byte that must not show up in crs.
    const std::vector<Case> cases = {
        {"projected",
         {2, 0},
         Vlr("LASF_Projection", 34735, GeoKeys({{1024, 1}, {3072, 32633}, {3076, 9001}})),
         1,
         "",
         0,
         "EPSG:32633",
         "metre"},
        {"geographic",
         {2, 0},
         Vlr("other", 1, "xx") + Vlr("LASF_Projection", 34735, GeoKeys({{2048, 4326}})),
         2,
         "",
         0,
         "EPSG:4326",
         ""},
        {"projected over geographic",
         {2, 0},
         Vlr("LASF_Projection", 34735, GeoKeys({{2048, 4326}, {3072, 2056}})),
         1,
         "",
         0,
         "EPSG:2056",
         ""},
        {"user-defined code",
         {2, 0},
         Vlr("LASF_Projection", 34735, GeoKeys({{3072, 32767}, {3076, 9002}})),
         1,
         "",
         0,
         "",
         "foot"},
        {"WKT record", {4, 6}, Vlr("LASF_Projection", 2112, wkt + '\0'), 1, "", 0, wkt, ""},
        {"WKT extended record", {4, 6}, "", 0, Vlr("LASF_Projection", 2112, wkt, true), 1, wkt, ""},
        {"none", {2, 0}, Vlr("LASF_Spec", 3, "abc"), 1, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.WriteFile("geo.las", BuildLas(c.layout, kPoints, c.vlrs, c.vlrCount, c.evlrs, c.evlrCount));
        const std::string path = dir.Child("geo.las").string();
        const auto source = OpenPointSource(path);
        EXPECT_EQ(source->Info().crs, c.crs);
        EXPECT_EQ(source->Info().units, c.units);
        // Records before the points, or extended ones after them, must neither shift the points
        // nor be read as points.
        EXPECT_EQ(ReadAll(path).size(), 2u);
    }
}

// What the header says decides: an uncompressed file named .laz reads as
// LAS, a compressed one without the record that says how is refused.
TEST(LasInput, CompressionIsWhatTheHeaderSays) {
    TempDir dir;
    const std::string las = BuildLas({2, 0}, kPoints);
    dir.WriteFile("points.laz", las);
    EXPECT_EQ(ReadAll(dir.Child("points.laz").string()).size(), kPoints.size());
    std::string flagged = las;
    // The top bit of the format byte marks compression; the low bits still say format 0. The file
    // has no variable-length records, so nothing describes the compression.
    flagged[104] = static_cast<char>(0x80);
    dir.WriteFile("flagged.las", flagged);
    const std::string path = dir.Child("flagged.las").string();
    const std::string error = ErrorOf([&] { OpenPointSource(path); });
    // rfind with position 0 tests whether the message starts with this text; a match further on
    // does not count.
    EXPECT_EQ(error.rfind(path + ": byte 104: ", 0), 0u) << error;
    EXPECT_NE(error.find("compressed, but no LAZ record"), std::string::npos) << error;
}

TEST(LasInput, HeadersThatDoNotFitTheFileNameTheByte) {
    TempDir dir;
    // This file is 227 + 2 * 28 = 283 bytes long and the 1.4 one 375 + 2 * 30 = 435, which is what
    // the counts and positions below are set to overrun.
    const std::string good = BuildLas({2, 1}, kPoints);
    const std::string good14 = BuildLas({4, 6}, kPoints);
    // The place has to follow the path directly in the message, while the text in what may stand
    // anywhere in it.
    struct Case {
        std::string name;
        std::string bytes;
        std::string place;
        std::string what;
    };
    // Takes its own copy, so the good files stay unchanged between cases. The type of value
    // decides how many bytes are overwritten, hence the sized integers in the table.
    const auto with = [](std::string bytes, std::size_t offset, auto value) {
        Set(bytes, offset, value);
        return bytes;
    };
    std::string version10 = with(good, 25, std::uint8_t{0});
    // Each case breaks one field and expects the byte of that field, or the byte where the data
    // runs out. Three points of 28 bytes from byte 227 would need 311 bytes of the 283. One
    // variable-length record has no room, as the points start right after the header. One extended
    // record would start at byte 435, the end of the file.
    const std::vector<Case> cases = {
        {"too short", good.substr(0, 200), "byte 200", "inside the LAS header"},
        {"version", with(good, 24, std::uint8_t{2}), "byte 24", "version 2.2, where LAS 1.0 to 1.4 are read"},
        {"header size", with(version10, 94, std::uint16_t{50}), "byte 94",
         "header size 50 is below the 227 bytes of LAS 1.0"},
        {"1.4 header size", with(good14, 94, std::uint16_t{227}), "byte 94",
         "header size 227 is below the 375 bytes of LAS 1.4"},
        {"point offset", with(good, 96, std::uint32_t{100000}), "byte 96", "point data offset 100000"},
        {"point format", with(good, 104, std::uint8_t{11}), "byte 104", "point format 11, where formats 0 to 10"},
        {"record length", with(good, 105, std::uint16_t{27}), "byte 105",
         "record length 27 is below the 28 bytes of point format 1"},
        {"point count", with(good, 107, std::uint32_t{3}), "byte 107",
         "3 points of 28 bytes from byte 227 run past the end"},
        {"1.4 point count", with(good14, 247, std::uint64_t{1} << 40), "byte 247", "1099511627776 points of 30 bytes"},
        {"scale", with(good, 139, 0.0), "byte 139", "Y scale 0 is not a usable scale"},
        {"VLR count", with(good, 100, std::uint32_t{1}), "byte 227",
         "VLR 0 of 1 runs past the start of the point data"},
        {"extended VLRs", with(with(good14, 243, std::uint32_t{1}), 235, std::uint64_t{1} << 33), "byte 235",
         "extended VLRs at byte 8589934592, past the end"},
        {"extended VLR", with(good14, 243, std::uint32_t{1}), "byte " + std::to_string(good14.size()),
         "extended VLR 0 of 1 runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.WriteFile("bad.las", c.bytes);
        const std::string path = dir.Child("bad.las").string();
        // Reads the file through instead of just opening it, so the test does not depend on which
        // of the two steps finds the fault.
        const std::string error = ErrorOf([&] { ReadAll(path); });
        EXPECT_EQ(error.rfind(path + ": " + c.place + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
    }
}

}  // namespace
