// LAZ files that are cut, lie or are damaged: each is one InputError naming
// the file, where it goes wrong and what is wrong (the chunk, where it is
// one), never a crash; and single bytes changed all over a file decode or
// fail, never reading or writing out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "point_source.h"
#include "support/temp_dir.h"
#include "tool/input_checks.h"
#include "tool/laz_files.h"

namespace nebutool::test {
namespace {

struct Damage {
    const char* name;
    std::function<void(std::string&, const LazFacts&)> change;
    std::string what;  // a part of the message
};

class LazDamage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(LazSampleFolder() / "simple.laz")) {
            GTEST_SKIP() << "no LAZ samples in " << LazSampleFolder();
        }
    }
    // Reads the sample changed by `change` whole; the error, or "no error".
    std::string ErrorReading(const std::string& sample, const std::function<void(std::string&, const LazFacts&)>& change,
                             std::string& path) {
        std::string file = FileBytes(LazSampleFolder() / sample);
        const LazFacts facts = ReadLazFacts(file);
        change(file, facts);
        path = dir.Child("damaged.laz").string();
        WriteBytes(path, file);
        return ErrorOf([&] { ReadAll(path, 100000); });
    }
    nebu::test::TempDir dir;
};

// The byte `at` bits flipped.
void Flip(std::string& file, std::uint64_t at) { file[static_cast<std::size_t>(at)] ^= 0x5A; }

TEST_F(LazDamage, EachFaultIsOneLineNamingTheFileAndWhat) {
    const std::vector<Damage> pointwise = {
        {"cut inside a chunk",
         [](std::string& f, const LazFacts& l) { f.resize(l.chunks[1].offset + l.chunks[1].bytes / 2); },
         "the chunk table's offset"},
        {"the table's offset moved",
         [](std::string& f, const LazFacts& l) { Set<std::uint64_t>(f, l.pointOffset, l.tableStart + 3); },
         "chunk table"},
        {"the table's offset before the points",
         [](std::string& f, const LazFacts& l) { Set<std::uint64_t>(f, l.pointOffset, 12); },
         "is not between the point data's start"},
        {"the table lists more chunks",
         [](std::string& f, const LazFacts& l) { Set<std::uint32_t>(f, l.tableStart + 4, 4); }, "chunk"},
        {"the table's sizes lie",
         [](std::string& f, const LazFacts& l) { Flip(f, l.tableStart + 9); }, "chunk"},
        {"a byte flipped inside a chunk",
         [](std::string& f, const LazFacts& l) { Flip(f, l.chunks[1].offset + l.chunks[1].bytes / 2); },
         "chunk 1 of 3 (points 50000 to 99999): the points"},
        {"an unknown compressor", [](std::string& f, const LazFacts& l) { Set<std::uint16_t>(f, l.layoutOffset, 9); },
         "LAZ compressor 9"},
        {"an unknown coder", [](std::string& f, const LazFacts& l) { Set<std::uint16_t>(f, l.layoutOffset + 2, 1); },
         "LAZ coder 1"},
        {"an older item version",
         [](std::string& f, const LazFacts& l) { Set<std::uint16_t>(f, l.layoutOffset + 34 + 4, 1); },
         "coded in version 1, where version 2 is read"},
        {"items that are not the format's",
         [](std::string& f, const LazFacts& l) { Set<std::uint16_t>(f, l.layoutOffset + 34 + 6, 8); },
         "LAZ item 1 is of type 8 (colour)"},
        {"chunks of no points", [](std::string& f, const LazFacts& l) { Set<std::uint32_t>(f, l.layoutOffset + 12, 0); },
         "chunks of 0 points"},
        {"more points than the chunks hold",
         [](std::string& f, const LazFacts&) { Set<std::uint32_t>(f, 107, 110001); },
         "chunk 2 of 3 (points 100000 to 110000): the points decode past the chunk's 55225 bytes"},
    };
    const std::vector<Damage> layered = {
        {"a byte flipped in the x y layer",
         [](std::string& f, const LazFacts& l) { Flip(f, l.chunks[2].offset + 30 + 4 + 4 * 9 + 200); },
         "chunk 2 of 15 (points "},
        {"a chunk's point count lies",
         [](std::string& f, const LazFacts& l) {
             Set<std::uint32_t>(f, l.chunks[2].offset + 30, static_cast<std::uint32_t>(l.chunks[2].points + 1));
         },
         "where the chunk table says"},
        {"a layer's size runs past its chunk",
         [](std::string& f, const LazFacts& l) { Set<std::uint32_t>(f, l.chunks[2].offset + 30 + 4, 1u << 30); },
         "layer of 1073741824 bytes runs past the end of the chunk"},
        {"a layer's size is one short",
         [](std::string& f, const LazFacts& l) {
             const std::uint64_t field = l.chunks[2].offset + 30 + 4;
             const auto* bytes = reinterpret_cast<const unsigned char*>(f.data());
             Set<std::uint32_t>(f, field, LoadLittle<std::uint32_t>(bytes + field) - 1);
         },
         "chunk 2 of 15 (points 43074 to 73091): the returns and x y layer"},
        {"layered chunks for a point-wise format",
         [](std::string& f, const LazFacts&) { f[104] = static_cast<char>(0x80 | 1); }, "point"},
    };
    for (const auto& [sample, cases] : {std::make_pair("autzen_trim.laz", pointwise),
                                        std::make_pair("lone-star.copc.laz", layered)}) {
        for (const Damage& damage : cases) {
            SCOPED_TRACE(std::string(sample) + ": " + damage.name);
            std::string path;
            const std::string error = ErrorReading(sample, damage.change, path);
            EXPECT_EQ(error.rfind(path + ": byte ", 0), 0u) << error;
            EXPECT_NE(error.find(damage.what), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

// Bytes changed one at a time all over small files: each read ends in
// points or in an error naming the file, within the file's bytes (the
// sanitizer builds check that). LAZ holds no checksum: a change is caught
// where its stream then ends before or after its bytes, which in a chunk
// of a thousand points it always does; in chunks of a few points it may
// not.
// The bytes of the coded points a build decodes: a point-wise chunk's
// after its first point, a layered chunk's layers of positions, intensity
// and colour; each but its last four, which a coder writes to end its
// stream and whose values no point depends on.
std::vector<std::pair<std::uint64_t, std::uint64_t>> DecodedRanges(const std::string& file, const LazFacts& facts) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const laz::Chunk& chunk : facts.chunks) {
        const std::uint64_t start = chunk.offset + facts.recordLength;
        if (facts.pointFormat < 6) {
            if (chunk.points > 1) ranges.emplace_back(start, chunk.offset + chunk.bytes - 4);
            continue;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
        std::vector<std::uint32_t> sizes;
        const std::size_t layers = facts.layout.items.size() == 2 ? 10 : 9;  // the core's nine, then the colour's
        for (std::size_t l = 0; l < layers; ++l) sizes.push_back(LoadLittle<std::uint32_t>(bytes + start + 4 + 4 * l));
        std::uint64_t at = start + 4 + 4 * layers;
        for (std::size_t l = 0; l < layers; ++l) {
            if ((l == 0 || l == 1 || l == 4 || l == 9) && sizes[l] > 4) ranges.emplace_back(at, at + sizes[l] - 4);
            at += sizes[l];
        }
    }
    return ranges;
}

TEST_F(LazDamage, ChangedBytesNeverReadOutOfBounds) {
    for (const auto& [sample, everyChangeCaught] : {std::make_pair("simple.laz", true),
                                                    std::make_pair("1.2-with-color.copc.laz", false)}) {
        SCOPED_TRACE(sample);
        const std::string original = FileBytes(LazSampleFolder() / sample);
        const LazFacts facts = ReadLazFacts(original);
        const auto ranges = DecodedRanges(original, facts);
        const std::string path = dir.Child("changed.laz").string();
        std::size_t decoded = 0;  // changes to bytes a build decodes
        std::size_t caught = 0;
        for (std::size_t at = 96; at < original.size(); at += 97) {
            std::string file = original;
            file[at] = static_cast<char>(file[at] ^ (1 + at % 255));
            WriteBytes(path, file);
            const std::string error = ErrorOf([&] { ReadAll(path, 100000); });
            const bool inDecoded = std::any_of(ranges.begin(), ranges.end(), [&](const auto& range) {
                return at >= range.first && at < range.second;
            });
            decoded += inDecoded;
            caught += inDecoded && error != "no error";
            if (inDecoded && everyChangeCaught) EXPECT_NE(error, "no error") << "byte " << at;
            if (error != "no error") ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << "byte " << at << ": " << error;
        }
        EXPECT_GT(decoded, 50u);
        EXPECT_GE(caught * 4, decoded * 3) << caught << " of " << decoded << " changes to decoded bytes caught";
    }
}

}  // namespace
}  // namespace nebutool::test
