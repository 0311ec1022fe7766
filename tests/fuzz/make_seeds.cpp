// Writes the seeds of the reader fuzz target into the given folder: small
// archives of several shapes written by the library, each also compacted
// (the level data moved up against the headers, so the fuzzer's inputs stay
// short and its mutations land on bytes that matter), copies cut short, and a
// file that is no archive at all.
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/out_memory_stream.h"
#include "support/archive_image.h"
#include "support/legacy_archive_builder.h"

namespace {

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The archive with its headers as written and its levels right after them.
std::string Compacted(const std::filesystem::path& path) {
    nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(path);
    if (!image.headersRead) return {};
    const nebu::MainFileHeader& main = image.main;
    const std::uint64_t headersEnd = std::max({main.fileInfoOffset + image.fileInfo.HeaderSize(),
                                               main.scanInfoOffset + image.scanInfo.HeaderSize(),
                                               main.levelsInfoOffset + image.levelsInfo.HeaderSize(),
                                               main.blocksInfoOffset + image.blocksInfo.HeaderSize()});
    std::string bytes = image.bytes.substr(0, headersEnd);
    nebu::LevelsInfoHeader levels = image.levelsInfo;
    for (std::uint32_t level = 0; level < levels.levels.size(); ++level) {
        levels.levels[level].offset = bytes.size();
        bytes += image.LevelData(level);
    }
    // Only offsets changed, so the level table keeps its size and place.
    qkbase::OutMemoryStream table;
    levels.Write(&table);
    bytes.replace(main.levelsInfoOffset, table.BufferSize(), table.GetBuffer(), table.BufferSize());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    // Point counts per block, around the level capacities (256, 512, 1024, ...).
    // Archives as written are at least 64 KiB of header area plus their
    // levels; only the small ones are kept in that form.
    struct Seed {
        const char* name;
        std::vector<std::size_t> blocks;
        bool keepAsWritten;
    };
    const Seed seeds[] = {
        {"one-block", {300}, true},
        {"two-blocks", {100, 1000}, true},
        {"empty-block", {0}, true},
        {"several-blocks", {10, 0, 257, 800}, true},
        {"four-levels", {1800, 20}, false},
    };
    float shift = 0;
    for (const Seed& seed : seeds) {
        const std::filesystem::path written = folder / (std::string(seed.name) + ".nebu");
        {
            // Unshuffled, so the points stand in their written order.
            nebuapi::NEBULegacyWriter writer(written.wstring());
            for (const std::size_t count : seed.blocks) {
                if (!writer.AddSpatialBlock(nebu::test::MakePoints(count, shift), false)) {
                    std::fprintf(stderr, "cannot write %s\n", seed.name);
                    return 1;
                }
                shift += 1000;
            }
        }
        const std::string compact = Compacted(written);
        if (compact.empty()) {
            std::fprintf(stderr, "cannot read back %s\n", seed.name);
            return 1;
        }
        WriteBytes(folder / (std::string(seed.name) + "-compact.nebu"), compact);
        if (!seed.keepAsWritten) std::filesystem::remove(written);
    }

    // Cut short within the last level's data and within the headers.
    const std::string bytes = nebu::test::FileBytes(folder / "two-blocks-compact.nebu");
    WriteBytes(folder / "two-blocks-cut-in-levels.nebu", bytes.substr(0, bytes.size() - 4096));
    WriteBytes(folder / "two-blocks-cut-in-headers.nebu", bytes.substr(0, 200));
    WriteBytes(folder / "text.txt", "not an archive, just a line of text\n");

    // Archives of the older "DPQ" format, with and without a trailer.
    nebu::test::LegacyArchive legacy = nebu::test::LegacyArchiveOf(
        {nebu::test::MakePoints(300), nebu::test::MakePoints(20, 500), nebu::test::MakePoints(1100, 900)});
    WriteBytes(folder / "legacy-three-blocks.dpq", legacy.Bytes());
    legacy = nebu::test::LegacyArchiveOf({nebu::test::MakePoints(40)});
    legacy.trailerMarker = true;
    legacy.trailer[3] = 0x42;
    WriteBytes(folder / "legacy-trailer.dpq", legacy.Bytes());
    return 0;
}
