// PLY inputs: every data format, coordinate type and optional attribute
// reads back exactly the vertices written, around elements before and after
// them; damaged headers and data name the file and the line or byte.
#include <gtest/gtest.h>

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

namespace {

using nebutool::test::Fields;
using nebutool::test::ReadAll;
using nebutool::test::ExpectPoints;
using nebutool::test::ErrorOf;
using nebu::test::TempDir;
using nebutool::InputError;
using nebutool::OpenPointSource;
using nebutool::SourcePoint;

// Appends the value of type T in the given byte order.
template <class T>
void Put(std::string& out, T value, bool big) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(bytes[big ? sizeof(T) - 1 - i : i]));
}

struct Variant {
    std::string format;  // ascii, binary_little_endian, binary_big_endian
    bool doubles;
    bool colour;
    bool normal;
    bool list;  // a list among the vertex's properties, so its size varies
};

// Writes each value as the header declares it: a field of a text line, or
// its bytes.
class PlyData {
public:
    explicit PlyData(const std::string& format) : ascii_(format == "ascii"), big_(format == "binary_big_endian") {}
    template <class T>
    PlyData& Value(T value) {
        if (ascii_) {
            bytes_ += std::to_string(value) + " ";
        } else {
            Put(bytes_, value, big_);
        }
        return *this;
    }
    PlyData& EndLine() {
        if (ascii_) bytes_ += "\n";
        return *this;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    bool ascii_;
    bool big_;
    std::string bytes_;
};

std::vector<SourcePoint> VariantPoints(const Variant& variant) {
    // Coordinates a float holds exactly, or ones only a double holds.
    const double base = variant.doubles ? 123456789.125 : 1.5;
    std::vector<SourcePoint> points;
    for (int i = 0; i < 3; ++i) {
        SourcePoint point;
        point.x = base + i;
        point.y = -2.25 * (i + 1);
        point.z = 1000.5 - i;
        if (variant.colour) {
            point.red = static_cast<std::uint8_t>(10 + i);
            point.green = static_cast<std::uint8_t>(200 + i);
            point.blue = static_cast<std::uint8_t>(255 - i);
            point.hasColour = true;
        }
        if (variant.normal) {
            point.nx = 0.6f;
            point.ny = -0.8f * static_cast<float>(i);
            point.nz = 0.25f;
            point.hasNormal = true;
        }
        points.push_back(point);
    }
    return points;
}

// A material element with lists before the vertices, properties in an
// unusual order with others between them, and faces after.
std::string BuildPly(const Variant& variant, const std::vector<SourcePoint>& points) {
    const std::string type = variant.doubles ? "double" : "float";
    std::string ply = "ply\nformat " + variant.format + " 1.0\ncomment made by hand\nobj_info nothing\n";
    ply += "element material 2\nproperty list uchar float weights\nproperty uchar id\n";
    ply += "element vertex " + std::to_string(points.size()) + "\nproperty short quality\n";
    ply += "property " + type + " y\nproperty " + type + " x\nproperty " + type + " z\n";
    if (variant.colour) ply += "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n";
    if (variant.normal) ply += "property float nx\nproperty float ny\nproperty float nz\n";
    if (variant.list) ply += "property list uchar int neighbours\n";
    ply += "property double confidence\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    PlyData data(variant.format);
    data.Value<std::uint8_t>(2).Value(0.5f).Value(0.25f).Value<std::uint8_t>(7).EndLine();
    data.Value<std::uint8_t>(0).Value<std::uint8_t>(8).EndLine();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const SourcePoint& point = points[i];
        data.Value<std::int16_t>(-3);
        if (variant.doubles) {
            data.Value(point.y).Value(point.x).Value(point.z);
        } else {
            data.Value(static_cast<float>(point.y))
                .Value(static_cast<float>(point.x))
                .Value(static_cast<float>(point.z));
        }
        if (variant.colour) data.Value(point.red).Value(point.green).Value(point.blue).Value<std::uint8_t>(128);
        if (variant.normal) data.Value(point.nx).Value(point.ny).Value(point.nz);
        if (variant.list) {
            data.Value(static_cast<std::uint8_t>(i));
            for (std::size_t k = 0; k < i; ++k) data.Value(static_cast<std::int32_t>(k));
        }
        data.Value(0.75).EndLine();
    }
    data.Value<std::uint8_t>(3).Value(0).Value(1).Value(2).EndLine();
    return ply + data.Bytes();
}

TEST(PlyInput, EveryVariantReadsBackItsVertices) {
    TempDir dir;
    for (const std::string format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
        for (unsigned flags = 0; flags < 16; ++flags) {
            const Variant variant{format, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
            SCOPED_TRACE(format + (variant.doubles ? " double" : " float") + (variant.colour ? " colour" : "") +
                         (variant.normal ? " normal" : "") + (variant.list ? " list" : ""));
            const std::vector<SourcePoint> points = VariantPoints(variant);
            dir.WriteFile("cloud.ply", BuildPly(variant, points));
            const std::string path = dir.Child("cloud.ply").string();
            auto source = OpenPointSource(path);
            EXPECT_EQ(source->Info().format, "ply");
            EXPECT_EQ(source->Info().pointCount, 3u);
            ExpectPoints(ReadAll(path), points);
            ExpectPoints(ReadAll(path, 1), points);
        }
    }
}

TEST(PlyInput, UshortColoursKeepTheirHighByte) {
    TempDir dir;
    std::string ply =
        "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 1\r\n"
        "property float x\r\nproperty float y\r\nproperty float z\r\n"
        "property ushort red\r\nproperty ushort green\r\nproperty ushort blue\r\nend_header\r\n";
    for (const float coordinate : {1.0f, 2.0f, 3.0f}) Put(ply, coordinate, false);
    for (const std::uint16_t channel : {0xABCD, 0x00FF, 0xFF00}) Put(ply, channel, false);
    dir.WriteFile("wide.ply", ply);
    const std::vector<SourcePoint> points = ReadAll(dir.Child("wide.ply").string());
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(std::make_tuple(points[0].red, points[0].green, points[0].blue, points[0].hasColour),
              std::make_tuple(0xAB, 0x00, 0xFF, true));
}

TEST(PlyInput, NonFiniteVerticesAreSkipped) {
    TempDir dir;
    std::string ply =
        "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
        "property float x\nproperty float y\nproperty float z\nend_header\n";
    for (const float coordinate : {1.0f, 2.0f, 3.0f, std::nanf(""), 0.0f, 0.0f, 4.0f, 5.0f, 6.0f}) {
        Put(ply, coordinate, false);
    }
    dir.WriteFile("holes.ply", ply);
    const std::vector<SourcePoint> points = ReadAll(dir.Child("holes.ply").string(), 1);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].x, 4.0);
}

TEST(PlyInput, LargerThanAChunkReadsTheSameInAnyStep) {
    TempDir dir;
    const std::size_t count = nebutool::InputFile::kChunkBytes / 12 + 1000;
    std::string ply = "ply\nformat binary_big_endian 1.0\nelement vertex " + std::to_string(count) +
                      "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    for (std::size_t i = 0; i < count; ++i) {
        for (const float coordinate : {static_cast<float>(i), 0.5f, -static_cast<float>(i)}) Put(ply, coordinate, true);
    }
    dir.WriteFile("large.ply", ply);
    const std::string path = dir.Child("large.ply").string();
    const std::vector<SourcePoint> whole = ReadAll(path, count);
    ASSERT_EQ(whole.size(), count);
    for (std::size_t i = 0; i < count; i += 997) EXPECT_EQ(whole[i].z, -static_cast<double>(i)) << i;
    ExpectPoints(ReadAll(path, 1), whole);
}

const char* const kXyzHeader = "property float x\nproperty float y\nproperty float z\n";

TEST(PlyInput, DamagedFilesNameTheLineOrByte) {
    TempDir dir;
    std::string cut =
        std::string("ply\nformat binary_little_endian 1.0\nelement vertex 2\n") + kXyzHeader + "end_header\n";
    const std::size_t dataStart = cut.size();
    cut += std::string(12 + 5, '\0');
    // 12 bytes where 9 edges of 4 need 36; a list count of -1.
    const std::string shortEdges =
        std::string("ply\nformat binary_little_endian 1.0\nelement edge 9\nproperty int a\n") + "element vertex 1\n" +
        kXyzHeader + "end_header\n" + std::string(12, '\0');
    const std::string negativeList = std::string("ply\nformat binary_little_endian 1.0\nelement edge 1\n") +
                                     "property list char int a\nelement vertex 1\n" + kXyzHeader + "end_header\n\xFF";
    struct Case {
        std::string bytes;
        std::string place;
        std::string what;
    };
    const std::vector<Case> cases = {
        {cut, "byte " + std::to_string(dataStart + 17), "the file ends inside vertex 1"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 1\n") + kXyzHeader, "line 6", "before \"end_header\""},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty flaot x\nend_header\n", "line 4",
         "unknown property type 'flaot'"},
        {"ply\nformat ascii 1.0\nproperty float x\nend_header\n", "line 3", "a property before any element"},
        {"ply\nformat ascii 2.0 extra\nend_header\n", "line 2", "format line"},
        {"ply\nformat binary_middle_endian 1.0\nend_header\n", "line 2", "unknown format"},
        {"ply\nformat ascii 1.0\nelement vertex many\nend_header\n", "line 3", "element line"},
        {"ply\nformat ascii 1.0\nelement face 0\nend_header\n", "line 4", "no vertex element"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n", "line 6",
         "lacks x, y or z"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 1\n") + kXyzHeader + "property float red\nend_header\n",
         "line 7", "red is neither uchar nor ushort"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 1\n") + kXyzHeader + "property uchar red\nend_header\n",
         "line 8", "only some of red, green and blue"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 1\n") + kXyzHeader +
             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n1 2 3 0 300 0\n",
         "line 11", "green '300' is not a whole number in 0..255"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 2\n") + kXyzHeader + "end_header\n1 2 3\n1 abc 3\n",
         "line 9", "not a number: 'abc'"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 2\n") + kXyzHeader + "end_header\n1 2 3\n1 2\n", "line 9",
         "vertex 1 has fewer values"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 1\n") + kXyzHeader + "end_header\n1 2 3 4\n", "line 8",
         "vertex 0 has more values"},
        {std::string("ply\nformat ascii 1.0\nelement vertex 2\n") + kXyzHeader + "end_header\n1 2 3\n", "line 8",
         "the file ends before vertex 1 of 2"},
        {shortEdges, "byte " + std::to_string(shortEdges.size()), "the file ends inside edge 3"},
        {negativeList, "byte " + std::to_string(negativeList.size() - 1), "list a of edge 0 has a negative count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.WriteFile("bad.ply", c.bytes);
        const std::string path = dir.Child("bad.ply").string();
        const std::string error = ErrorOf([&] { ReadAll(path); });
        EXPECT_EQ(error.rfind(path + ": " + c.place + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
    }
}

}  // namespace
