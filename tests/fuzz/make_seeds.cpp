// Writes the seeds of the reader fuzz target into the given folder: small
// archives of several shapes written by the library, each also compacted
// (the level data moved up against the headers, so the fuzzer's inputs stay
// short and its mutations land on bytes that matter), copies cut short, and a
// file that is no archive at all. Given a second folder, writes the hyper
// fuzz target's seeds there: growing archives packed with their level files
// (level_container.h), as written and compacted (the archive cut after its
// headers, each level file cut to its points), and damaged copies.
#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/archive_layout.h"
#include "foundation/out_memory_stream.h"
#include "fuzz/exercise_reader.h"
#include "fuzz/level_container.h"
#include "support/archive_image.h"
#include "support/legacy_archive_builder.h"
#include "support/temp_dir.h"

namespace {

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The archive's headers as written, without the rest of its header area.
std::string Headers(const nebu::test::ArchiveImage& image) {
    const nebu::MainFileHeader& main = image.main;
    const std::uint64_t headersEnd = std::max({main.fileInfoOffset + image.fileInfo.HeaderSize(),
                                               main.scanInfoOffset + image.scanInfo.HeaderSize(),
                                               main.levelsInfoOffset + image.levelsInfo.HeaderSize(),
                                               main.blocksInfoOffset + image.blocksInfo.HeaderSize()});
    return image.bytes.substr(0, headersEnd);
}

// Puts `levels` in place of the level table. Only offsets and sizes may have
// changed, so the table keeps its size and place.
void ReplaceLevelTable(std::string& bytes, const nebu::MainFileHeader& main, const nebu::LevelsInfoHeader& levels) {
    qkbase::OutMemoryStream table;
    levels.Write(&table);
    bytes.replace(main.levelsInfoOffset, table.BufferSize(), table.GetBuffer(), table.BufferSize());
}

// The archive with its headers as written and its levels right after them.
std::string Compacted(const std::filesystem::path& path) {
    nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(path);
    if (!image.headersRead) return {};
    std::string bytes = Headers(image);
    nebu::LevelsInfoHeader levels = image.levelsInfo;
    for (std::uint32_t level = 0; level < levels.levels.size(); ++level) {
        levels.levels[level].offset = bytes.size();
        bytes += image.LevelData(level);
    }
    ReplaceLevelTable(bytes, image.main, levels);
    return bytes;
}

using nebu::fuzz::LevelContainer;

// The archive at `path` and the level files beside it, as they are on disk.
LevelContainer AsWritten(const std::filesystem::path& path) {
    LevelContainer container;
    container.archive = nebu::test::FileBytes(path);
    for (std::size_t k = 0; k < nebu::fuzz::kMostLevelFiles; ++k) {
        const std::filesystem::path file = LevelContainer::LevelFile(path, k);
        if (!std::filesystem::exists(file)) break;
        container.levels.push_back(nebu::test::FileBytes(file));
    }
    return container;
}

// A committed hyper-level archive with only its headers, and each level file
// holding its points without padding, as its level table then says; empty
// when the headers cannot be read.
LevelContainer CompactedHyper(const std::filesystem::path& path) {
    const nebu::test::ArchiveImage image = nebu::test::ReadArchiveImage(path);
    if (!image.headersRead) return {};
    LevelContainer container;
    container.archive = Headers(image);
    nebu::LevelsInfoHeader levels = image.levelsInfo;
    for (std::uint32_t level = 0; level < levels.levels.size(); ++level) {
        std::uint64_t points = 0;
        for (const nebu::BlocksInfoEntry& block : image.blocksInfo.blocks) {
            points += nebu::PointsInLevel(nebu::LevelSplit{block.lastLevel, block.lastLevelCount}, level);
        }
        levels.levels[level].byteSize = points * nebu::kPointSize;
        container.levels.push_back(image.LevelData(level).substr(0, points * nebu::kPointSize));
    }
    ReplaceLevelTable(container.archive, image.main, levels);
    return container;
}

// Whether the reader opens the container's archive, put on disk.
bool Opens(const LevelContainer& container) {
    const nebu::test::TempDir scratch;
    const std::filesystem::path archive = scratch.Child("seed.nebu");
    container.Write(archive);
    return nebu::fuzz::Open(archive.wstring()) != nullptr;
}

// Writes the hyper fuzz target's seeds; false when one cannot be made.
bool WriteHyperSeeds(const std::filesystem::path& folder) {
    const nebu::test::TempDir scratch;
    auto save = [&](const std::string& name, const LevelContainer& container) {
        WriteBytes(folder / (name + ".hyper"), container.Bytes());
    };

    // Point counts per block; each block is cut into levels by the layout.
    struct Seed {
        const char* name;
        std::vector<std::size_t> blocks;
        bool keepAsWritten;
    };
    const Seed seeds[] = {
        {"one-block-three-levels", {1000}, true},
        {"several-blocks-one-level", {100, 256, 30}, false},
        {"blocks-ending-apart", {10, 300, 1000}, false},
    };
    float shift = 0;
    for (const Seed& seed : seeds) {
        const std::filesystem::path path = scratch.Child(std::string(seed.name) + ".nebu");
        {
            nebuapi::NEBUHyperLevelWriter writer(path.wstring());
            std::uint32_t levelCount = 0;
            for (const std::size_t count : seed.blocks) {
                levelCount = std::max(levelCount, nebu::SplitBlock(count).lastLevel + 1);
            }
            std::vector<std::vector<nebu::Point>> blocks;
            for (const std::size_t count : seed.blocks) {
                blocks.push_back(nebu::test::MakePoints(count, shift));
                shift += 1000;
            }
            for (std::uint32_t level = 0; level < levelCount; ++level) {
                if (!writer.NewLevel(static_cast<int>(level))) return false;
                const std::uint64_t first = nebu::PointsBelowLevel(level);
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    const std::uint32_t count = nebu::PointsInLevel(nebu::SplitBlock(blocks[b].size()), level);
                    if (count == 0) continue;
                    std::vector<nebu::Point> blob(blocks[b].begin() + static_cast<std::ptrdiff_t>(first),
                                                  blocks[b].begin() + static_cast<std::ptrdiff_t>(first + count));
                    if (!writer.AddBlobToCurrentLevel(static_cast<int>(b), blob)) return false;
                }
                if (!writer.EndLevel()) return false;
            }
            if (!writer.Close()) return false;
        }
        const LevelContainer compact = CompactedHyper(path);
        if (compact.archive.empty() || !Opens(compact)) {
            std::fprintf(stderr, "cannot read back %s\n", seed.name);
            return false;
        }
        save(std::string(seed.name) + "-compact", compact);
        if (seed.keepAsWritten) save(seed.name, AsWritten(path));
    }

    // A growing archive before its first commit (an empty archive file),
    // and after it, with the next level begun but not committed.
    {
        const std::filesystem::path path = scratch.Child("growing.nebu");
        nebuapi::NEBUHyperLevelWriter writer(path.wstring());
        std::vector<nebu::Point> blob = nebu::test::MakePoints(256);
        if (!writer.NewLevel(0) || !writer.AddBlobToCurrentLevel(0, blob)) return false;
        save("before-first-commit", AsWritten(path));
        blob = nebu::test::MakePoints(100, 500);
        if (!writer.EndLevel() || !writer.NewLevel(1) || !writer.AddBlobToCurrentLevel(0, blob)) return false;
        save("next-level-begun", AsWritten(path));
    }

    // Damaged copies: a level file cut short, one missing, the last one
    // missing, the archive's headers cut, a level file that is a folder; and
    // after the open, a level file rewritten with another level's bytes (of
    // another length, and of the same length as written), removed, or made
    // a folder (the one beyond the level table).
    const LevelContainer apart = CompactedHyper(scratch.Child("blocks-ending-apart.nebu"));
    auto damage = [&](const std::string& name, LevelContainer container, auto change) {
        change(container);
        save(name, container);
    };
    auto replace = [](LevelContainer& container, unsigned target, unsigned source) {
        container.replace = true;
        container.replaceTarget = target;
        container.replaceSource = source;
    };
    damage("level-cut-short", apart, [](LevelContainer& c) { c.levels[1].resize(c.levels[1].size() - 100); });
    damage("level-missing", apart, [](LevelContainer& c) { c.absent = 1u << 1; });
    damage("last-level-missing", apart, [](LevelContainer& c) { c.levels.pop_back(); });
    damage("headers-cut", apart, [](LevelContainer& c) { c.archive.resize(200); });
    damage("level-is-folder", apart, [](LevelContainer& c) { c.folders = 1u << 0; });
    damage("level-replaced", apart, [&](LevelContainer& c) { replace(c, 0, 2); });
    // Levels 0 and 2 of this archive as written are both 8192 bytes.
    damage("level-replaced-same-length", AsWritten(scratch.Child("one-block-three-levels.nebu")),
           [&](LevelContainer& c) { replace(c, 2, 0); });
    damage("level-removed", apart, [&](LevelContainer& c) { replace(c, 1, 7); });
    damage("level-made-folder", apart, [&](LevelContainer& c) {
        c.levels.emplace_back();
        c.folders = static_cast<std::uint8_t>(1u << (c.levels.size() - 1));
        replace(c, 1, static_cast<unsigned>(c.levels.size() - 1));
    });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s SEED_FOLDER [HYPER_SEED_FOLDER]\n", argv[0]);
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

    if (argc == 3) {
        const std::filesystem::path hyperFolder = argv[2];
        std::filesystem::create_directories(hyperFolder);
        if (!WriteHyperSeeds(hyperFolder)) {
            std::fprintf(stderr, "cannot write the hyper seeds\n");
            return 1;
        }
    }
    return 0;
}
