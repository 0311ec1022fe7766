// Opening inputs: the format the content shows wins over the extension, the
// extension decides where the content cannot; files that cannot be opened
// or are of no known format are refused with their name. And the library's
// own 20-byte records read back, in any step, or name the byte of a cut.
#include "point_source.h"

#include <nebuapi/point.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "inputs/input_file.h"
#include "support/temp_dir.h"
#include "tool/input_checks.h"

namespace {

using nebutool::test::Fields;
using nebutool::test::Append;
using nebutool::test::ReadAll;
using nebutool::test::ErrorOf;
using nebu::test::TempDir;
using nebutool::InputError;
using nebutool::OpenPointSource;
using nebutool::SourcePoint;

using Attribute = qkbase::HNormalRGB;

// Three 4-byte floats come first, so the attribute fills the last 8 of a record's 20 bytes.
// Nothing separates records, and the tests build a whole file by joining these strings.
std::string Pts20Record(float x, float y, float z, const Attribute& attribute) {
    std::string record;
    for (const float value : {x, y, z}) Append(record, value);
    Append(record, attribute);
    return record;
}

// A LAS 1.2 header of format 0 and no points.
std::string EmptyLas() {
    // A zeroed header already says no variable-length records, point format 0 and no points, so
    // just the fields that must not be zero are set below.
    std::string las(227, '\0');
    std::memcpy(&las[0], "LASF", 4);
    las[24] = 1;
    las[25] = 2;
    // The header size and, at byte 96, the start of the point data are little-endian; 227 fits in
    // the low byte, and the bytes above it stay 0.
    las[94] = static_cast<char>(227);
    las[96] = static_cast<char>(227);
    las[105] = 20;
    // The X, Y and Z scales are doubles at bytes 131, 139 and 147. Left at zero they would be
    // refused as unusable, and the file would not open as LAS.
    for (int axis = 0; axis < 3; ++axis) {
        const double scale = 0.01;
        std::memcpy(&las[131 + 8 * axis], &scale, 8);
    }
    return las;
}

const std::string kPly =
    "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
    "property float z\nend_header\n1 2 3\n";
const std::string kPcd =
    "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 1\nPOINTS 1\n"
    "DATA ascii\n1 2 3\n";

TEST(Inputs, TheContentDecidesWhereItCanAndTheExtensionWhereNot) {
    TempDir dir;
    const std::string pts20 = Pts20Record(1, 2, 3, Attribute::FromColour(1, 2, 3));
    struct Case {
        std::string name;
        std::string bytes;
        std::string format;  // or, with blanks, the error after the path
    };
    // The blanks in this text are what mark a case as refused, so a format name in the table must
    // not contain one.
    const std::string kUnknown =
        "not a point file of a known format (nebu build takes PLY, XYZ/PTS/CSV text, LAS, LAZ, PCD, E57 and .pts20)";
    // Names and contents disagree on purpose. The line in numbers.pts20 is exactly 20 bytes long,
    // so it is one whole record as well as readable text, and there the extension decides. In
    // points.pts20.bak the last extension is .bak, which settles nothing. The bytes of binary.dat
    // need an explicit length because one of them is zero.
    const std::vector<Case> cases = {
        {"scan.ply", kPly, "ply"},
        {"ply.xyz", kPly, "ply"},
        {"crlf.ply",
         "ply\r\nformat ascii 1.0\r\nelement vertex 0\r\nproperty float x\r\nproperty float y\r\n"
         "property float z\r\nend_header\r\n",
         "ply"},
        {"las.txt", EmptyLas(), "las"},
        {"points.LAS", EmptyLas(), "las"},
        {"pcd.ply", kPcd, "pcd"},
        {"commented.bin", "# made by hand\n" + kPcd.substr(kPcd.find("VERSION")), "pcd"},
        {"text.las", "1 2 3\n", "text"},
        {"counted.dat", "// a scan\n2\n1 2 3 4\n5 6 7 8\n", "text"},
        {"spaced.dat", "\n  1.5;2;3;0;0;0\n", "text"},
        {"named.CSV", "x,y,z\n1,2,3\n", "text"},
        {"empty.xyz", "", "text"},
        {"cloud.pts20", pts20, "pts20"},
        {"ply.pts20", kPly, "ply"},
        {"numbers.pts20", "100.5 200.5 300.25 \n", "pts20"},
        {"words.dat", "hello world\n", kUnknown},
        {"columns.dat", "1 2\n", kUnknown},
        {"plywood.dat", "plywood 1 2 3\n", kUnknown},
        {"binary.dat", std::string("\x01\x02\x00\xFF", 4), kUnknown},
        {"empty.dat", "", kUnknown},
        {"points.pts20.bak", pts20, kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.WriteFile(c.name, c.bytes);
        const std::string path = dir.Child(c.name).string();
        std::string format;
        const std::string error = ErrorOf([&] { format = OpenPointSource(path)->Info().format; });
        const bool refused = c.format.find(' ') != std::string::npos;
        // One comparison serves both outcomes. A file that should open but is refused puts its
        // error text on the left, so the failure shows the reason and not just an empty format.
        EXPECT_EQ(error == "no error" ? format : error, refused ? path + ": " + c.format : c.format);
    }
}

TEST(Inputs, FilesThatCannotBeOpenedAreNamed) {
    TempDir dir;
    const std::string missing = dir.Child("missing.xyz").string();
    // The reason is taken from strerror and not spelled out, since its wording belongs to the
    // platform.
    EXPECT_EQ(ErrorOf([&] { OpenPointSource(missing); }), missing + ": cannot open: " + std::strerror(ENOENT));
    // The folder carries a known extension, so its name alone would pass; it has to be refused for
    // not being a regular file.
    std::filesystem::create_directory(dir.Child("folder.xyz"));
    const std::string folder = dir.Child("folder.xyz").string();
    EXPECT_EQ(ErrorOf([&] { OpenPointSource(folder); }), folder + ": cannot open: not a regular file");
}

TEST(Inputs, Pts20RecordsReadBackTheirColourAndNormal) {
    TempDir dir;
    Attribute up = Attribute::FromColour(255, 128, 0);
    up.SetNormal(0, 0, 1);
    Attribute slanted = Attribute::FromColour(1, 2, 3);
    slanted.SetNormal(0.3f, -0.4f, -0.866f);
    // The middle record has a NaN for x. It still counts in Info().pointCount, which gives 3 for
    // the 60 bytes, but reading leaves it out, so two points come back. The other coordinates are
    // exact as floats and can be compared as doubles without a tolerance.
    dir.WriteFile("cloud.pts20", Pts20Record(1.5f, -2.0f, 1e5f, up) + Pts20Record(std::nanf(""), 0, 0, up) +
                                     Pts20Record(-7.25f, 0.125f, 3.0f, slanted));
    const std::string path = dir.Child("cloud.pts20").string();
    EXPECT_EQ(OpenPointSource(path)->Info().pointCount, 3u);
    const std::vector<SourcePoint> points = ReadAll(path);
    ASSERT_EQ(points.size(), 2u);
    const auto expect = [](const SourcePoint& point, double x, double y, double z, const Attribute& attribute) {
        SourcePoint expected;
        expected.x = x;
        expected.y = y;
        expected.z = z;
        expected.red = attribute.red;
        expected.green = attribute.green;
        expected.blue = attribute.blue;
        expected.hasColour = true;
        // The expected normal is what the attribute gives back, not the numbers passed to
        // SetNormal, so a loss in storing it does not fail the comparison.
        attribute.GetNormal(expected.nx, expected.ny, expected.nz);
        expected.hasNormal = true;
        EXPECT_EQ(Fields(point), Fields(expected));
    };
    expect(points[0], 1.5, -2.0, 1e5, up);
    expect(points[1], -7.25, 0.125, 3.0, slanted);
    // The comparison above takes both sides from the attribute, so it could agree on a wrong
    // normal. This bound ties the result to the -0.866 that was set.
    EXPECT_LT(points[1].nz, -0.8f);
}

TEST(Inputs, Pts20LargerThanAChunkReadsTheSameInAnyStep) {
    TempDir dir;
    // The extra 3000 records are 60000 bytes, which carries the file past one chunk whatever the
    // chunk size is.
    const std::size_t count = nebutool::InputFile::kChunkBytes / 20 + 3000;
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        // Red keeps the low 8 bits of the index, so point 256 has red 0 again; x tells apart the
        // points that share a red.
        bytes += Pts20Record(static_cast<float>(i), 1, 2, Attribute::FromColour(static_cast<std::uint8_t>(i), 0, 0));
    }
    dir.WriteFile("large.pts20", bytes);
    const std::string path = dir.Child("large.pts20").string();
    const std::vector<SourcePoint> whole = ReadAll(path, count);
    const std::vector<SourcePoint> single = ReadAll(path, 1);
    ASSERT_EQ(whole.size(), count);
    ASSERT_EQ(single.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        if (whole[i].x != static_cast<double>(i) || whole[i].red != (i & 0xFF) ||
            Fields(single[i]) != Fields(whole[i])) {
            // FAIL leaves the test at the first wrong point; one lost record would otherwise
            // report each point after it.
            FAIL() << "point " << i;
        }
    }
}

TEST(Inputs, Pts20CutInsideAPointNamesTheByte) {
    TempDir dir;
    // The file is 21 bytes: record 0 fills bytes 0 to 19, and the stray byte at 20 begins point 1,
    // counted from zero. Opening alone must find this, before a point is read.
    dir.WriteFile("cut.pts20", Pts20Record(1, 2, 3, Attribute::FromColour(0, 0, 0)) + "x");
    const std::string path = dir.Child("cut.pts20").string();
    EXPECT_EQ(
        ErrorOf([&] { OpenPointSource(path); }),
        path + ": byte 20: the file ends inside point 1 (1 of its 20 bytes); a .pts20 file holds whole points only");
}

// Bulk reads go on from where the buffer's reads left off, and the buffer's
// from where they end.
TEST(Inputs, BulkReadsFollowOnBufferedOnes) {
    TempDir dir;
    const std::size_t size = 3 * nebutool::InputFile::kChunkBytes + 123;
    std::string bytes(size, '\0');
    // The pattern repeats after 7 * 256 = 1792 bytes, so a read from the wrong place shows in the
    // final comparison unless it is off by a multiple of that.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 / 7);
    dir.WriteFile("bytes.bin", bytes);
    nebutool::InputFile file(dir.Child("bytes.bin").string());
    std::string got;
    const auto take = [&](std::size_t count) {
        const unsigned char* taken = file.Take(count);
        // ASSERT_NE returns from this lambda and not from the test; it keeps a null pointer from
        // reaching the append below.
        ASSERT_NE(taken, nullptr);
        got.append(reinterpret_cast<const char*>(taken), count);
    };
    const auto read = [&](std::size_t count, std::size_t expected) {
        std::string part(count, '\0');
        EXPECT_EQ(file.Read(reinterpret_cast<unsigned char*>(&part[0]), count), expected);
        got.append(part, 0, expected);
    };
    take(10);
    read(100, 100);
    // Longer than a chunk, and begun at byte 110, so this read has to cross a chunk boundary.
    read(nebutool::InputFile::kChunkBytes + 5000, nebutool::InputFile::kChunkBytes + 5000);
    take(3000);
    EXPECT_EQ(file.Offset(), got.size());
    // Asks for the whole size with kChunkBytes + 8110 bytes already taken, so the read must come
    // back short with just the rest.
    read(size, size - got.size());
    EXPECT_EQ(file.Offset(), size);
    EXPECT_EQ(file.Take(1), nullptr);
    EXPECT_EQ(got, bytes);
}

}  // namespace
