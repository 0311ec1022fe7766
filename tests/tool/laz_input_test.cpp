// LAZ input on the samples beside the repository: the compressed twins of
// LAS files decode to the very same records and points, the layered LAS 1.4
// (COPC) files to the points of their point-wise twins, a file coded as one
// stream as its chunks, and a build keeps every point and the file's
// coordinate system.
#include <gtest/gtest.h>

#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "commands.h"
#include "inputs/las_header.h"
#include "point_source.h"
#include "support/temp_dir.h"
#include "tool/input_checks.h"
#include "tool/laz_files.h"

namespace nebutool::test {
namespace {

class LazSamples : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(LazSampleFolder() / "simple.laz")) {
            GTEST_SKIP() << "no LAZ samples in " << LazSampleFolder();
        }
    }
    static std::string Sample(const std::string& name) { return (LazSampleFolder() / name).string(); }
    nebu::test::TempDir dir;
};

TEST_F(LazSamples, TwinsDecodeToTheRecordsOfTheirUncompressedFiles) {
    for (const std::string name : {"simple", "autzen_trim"}) {
        SCOPED_TRACE(name);
        const std::string las = FileBytes(Sample(name + ".las"));
        const std::string laz = FileBytes(Sample(name + ".laz"));
        const std::string records = DecodeLazRecords(laz);
        const std::uint32_t pointOffset = LoadLittle<std::uint32_t>(reinterpret_cast<const unsigned char*>(las.data()) + 96);
        ASSERT_EQ(records.size(), las.size() - pointOffset);
        EXPECT_TRUE(records == las.substr(pointOffset)) << "records differ";

        // And through the input, as a build reads them, with what the header says.
        auto lazSource = OpenPointSource(Sample(name + ".laz"));
        auto lasSource = OpenPointSource(Sample(name + ".las"));
        EXPECT_EQ(lazSource->Info().format, "laz");
        EXPECT_EQ(lazSource->Info().pointCount, lasSource->Info().pointCount);
        EXPECT_EQ(lazSource->Info().crs, lasSource->Info().crs);
        EXPECT_EQ(lazSource->Report().unkept, lasSource->Report().unkept);
        ExpectPoints(ReadAll(Sample(name + ".laz"), 777), ReadAll(Sample(name + ".las")));
    }
}

// A record's fields as a point of the cloud: its coordinates in the file's
// units, then everything else either format holds.
struct CloudPoint {
    double xyz[3];
    // intensity, return number, number of returns, scan direction and edge,
    // classification, point source, gps time bits, red, green, blue
    std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, std::uint64_t, unsigned, unsigned, unsigned>
        rest;
    bool operator<(const CloudPoint& other) const {
        return std::tie(xyz[0], xyz[1], xyz[2], rest) < std::tie(other.xyz[0], other.xyz[1], other.xyz[2], other.rest);
    }
};

std::vector<CloudPoint> CloudOf(const std::string& file) {
    const LazFacts facts = ReadLazFacts(file);
    const std::string records = DecodeLazRecords(file);
    const auto* header = reinterpret_cast<const unsigned char*>(file.data());
    const bool layered = facts.pointFormat >= 6;
    const std::uint16_t colour = ColourOffset(facts.pointFormat);
    std::vector<CloudPoint> cloud(static_cast<std::size_t>(facts.pointCount));
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const auto* r = reinterpret_cast<const unsigned char*>(records.data()) + i * facts.recordLength;
        CloudPoint& point = cloud[i];
        for (int axis = 0; axis < 3; ++axis) {
            point.xyz[axis] = LoadLittle<std::int32_t>(r + 4 * axis) * LoadLittle<double>(header + 131 + 8 * axis) +
                              LoadLittle<double>(header + 155 + 8 * axis);
        }
        const auto colourAt = [&](int channel) {
            return colour != 0 ? unsigned{LoadLittle<std::uint16_t>(r + colour + 2 * channel)} : 0u;
        };
        point.rest = {LoadLittle<std::uint16_t>(r + 12),
                      layered ? r[14] & 15u : r[14] & 7u,
                      layered ? r[14] >> 4 : (r[14] >> 3) & 7u,
                      layered ? r[15] >> 6 : r[14] >> 6,
                      layered ? r[16] : r[15],
                      LoadLittle<std::uint16_t>(r + (layered ? 20 : 18)),
                      LoadLittle<std::uint64_t>(r + (layered ? 22 : 20)),
                      colourAt(0),
                      colourAt(1),
                      colourAt(2)};
    }
    std::sort(cloud.begin(), cloud.end());
    return cloud;
}

// The COPC samples hold the points of two point-wise files, in another
// order and another scale: decoded, they are the same points with the same
// fields, returns, times and colours included.
TEST_F(LazSamples, LayeredFilesHoldThePointsOfTheirPointwiseTwins) {
    const std::vector<std::tuple<std::string, std::string, std::uint64_t>> twins = {
        {"1.2-with-color.copc.laz", "simple.laz", 1065},
        {"lone-star.copc.laz", "lone-star.laz", 518862},
    };
    for (const auto& [layered, pointwise, count] : twins) {
        SCOPED_TRACE(layered);
        const std::vector<CloudPoint> a = CloudOf(FileBytes(Sample(layered)));
        const std::vector<CloudPoint> b = CloudOf(FileBytes(Sample(pointwise)));
        ASSERT_EQ(a.size(), count);
        ASSERT_EQ(b.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            // Scales differ: coordinates agree to far below a millimetre.
            for (int axis = 0; axis < 3; ++axis) ASSERT_NEAR(a[i].xyz[axis], b[i].xyz[axis], 1e-6) << "point " << i;
            ASSERT_EQ(a[i].rest, b[i].rest) << "point " << i;
        }
        EXPECT_EQ(OpenPointSource(Sample(layered))->Info().pointCount, count);
        EXPECT_EQ(ReadAll(Sample(layered), 100000).size(), count);
    }
}

// A build decodes only the layers it keeps; those come out as when every
// layer is decoded.
TEST_F(LazSamples, OnlyTheLayersABuildKeepsAreDecodedTheSame) {
    for (const std::string name : {"1.2-with-color.copc.laz", "lone-star.copc.laz"}) {
        SCOPED_TRACE(name);
        const std::string file = FileBytes(Sample(name));
        const LazFacts facts = ReadLazFacts(file);
        const std::string all = DecodeLazRecords(file);
        const std::string kept = DecodeLazRecords(file, laz::DecodedFields::kPositionIntensityColour);
        ASSERT_EQ(all.size(), kept.size());
        std::size_t differing = 0;
        std::size_t varying = 0;  // records whose other fields differ from the first's
        for (std::size_t i = 0; i < facts.pointCount; ++i) {
            const std::size_t at = i * facts.recordLength;
            // X Y Z intensity, and the colour after the 30-byte core.
            ASSERT_EQ(all.compare(at, 14, kept, at, 14), 0) << "point " << i;
            ASSERT_EQ(all.compare(at + 30, facts.recordLength - 30, kept, at + 30, facts.recordLength - 30), 0);
            differing += all.compare(at + 14, 16, kept, at + 14, 16) != 0;
            varying += all.compare(at + 14, 16, all, 14, 16) != 0;
        }
        // What was not decoded kept the chunks' first values.
        if (varying != 0) EXPECT_GT(differing, 0u);
    }
}

// The older files code every point in one stream after a raw first point:
// no chunk table, no offset to it.
TEST_F(LazSamples, OneStreamDecodesAsItsChunk) {
    std::string file = FileBytes(Sample("simple.laz"));
    const LazFacts facts = ReadLazFacts(file);
    ASSERT_EQ(facts.chunks.size(), 1u);
    file.resize(static_cast<std::size_t>(facts.tableStart));
    file.erase(facts.pointOffset, 8);
    Set<std::uint16_t>(file, facts.layoutOffset, 1);  // the compressor
    WriteBytes(dir.Child("stream.laz"), file);
    ExpectPoints(ReadAll(dir.Child("stream.laz").string(), 100), ReadAll(Sample("simple.las")));
}

TEST_F(LazSamples, ABuildKeepsEveryPointAndTheCoordinateSystem) {
    BuildOptions build;
    build.inputs = {Sample("autzen_trim.laz")};
    build.output = dir.Child("autzen.nebu").string();
    ASSERT_EQ(RunBuild(build), 0);
    nebuapi::NEBUReader reader(dir.Path("autzen.nebu"), 1);
    EXPECT_EQ(reader.GetPointCount(), 110000u);
    EXPECT_NE(reader.GetDescription().find(L"NAD_1983_HARN_Lambert_Conformal_Conic"), std::wstring::npos);
}

// An input readied ahead of its turn (with colour: its points decoded and
// kept; without: its intensities' pass too) gives the points it gives
// otherwise.
TEST_F(LazSamples, ReadyingAheadGivesTheSamePoints) {
    for (const std::string name : {"autzen_trim.laz", "lone-star.laz", "lone-star.copc.laz"}) {
        SCOPED_TRACE(name);
        auto source = OpenPointSource(Sample(name));
        source->ReadAhead();
        std::vector<SourcePoint> ahead;
        while (source->Read(ahead, 7777) > 0) {
        }
        ExpectPoints(ahead, ReadAll(Sample(name), 7777));
    }
}

// Inputs are readied ahead of their turn on threads of their own: each
// still gives every point once, in its turn.
TEST_F(LazSamples, InputsReadiedAheadGiveEveryPointInTurn) {
    BuildOptions build;
    build.inputs = {Sample("lone-star.laz"), Sample("simple.laz"), Sample("lone-star.copc.laz"), Sample("lone-star.laz")};
    build.output = dir.Child("many.nebu").string();
    build.origin = "0,0,0";
    ASSERT_EQ(RunBuild(build), 0);
    EXPECT_EQ(nebuapi::NEBUReader(dir.Path("many.nebu"), 1).GetPointCount(), 3 * 518862u + 1065u);
}

}  // namespace
}  // namespace nebutool::test
