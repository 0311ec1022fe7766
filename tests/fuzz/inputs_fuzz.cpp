// Feeds arbitrary bytes to the tool's input readers as a point file of the
// extension the first byte picks (input_kinds.h), and makes archive chunks
// of its points as `nebu build` does. A malformed file must end in an
// InputError; anything else escaping, a crash or a sanitizer report is a
// finding, and so is a delivered point that is not finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "chunk_maker.h"
#include "fuzz/input_kinds.h"
#include "point_source.h"
#include "support/temp_dir.h"

namespace {

// Where a process keeps its input file, removed at exit.
nebu::test::TempDir& Folder() {
    static nebu::test::TempDir folder;
    return folder;
}

bool Deliver(nebutool::ChunkMaker::Chunk&& chunk) {
    for (const nebutool::ArchivePoint& point : chunk) {
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) std::abort();
    }
    return true;
}

// Small chunks and slices, so that short inputs span several of each.
nebutool::ChunkMaker& Maker(bool threaded) {
    static const auto make = [](unsigned threads) {
        nebutool::ChunkSettings settings;
        settings.chunkPoints = 37;
        settings.decodeThreads = threads;
        settings.sliceRecords = 5;
        return std::make_unique<nebutool::ChunkMaker>(
            settings, [] { return nebutool::ChunkMaker::Chunk(); }, Deliver);
    };
    static const std::unique_ptr<nebutool::ChunkMaker> direct = make(0);
    static const std::unique_ptr<nebutool::ChunkMaker> apart = make(1);
    return threaded ? *apart : *direct;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const nebu::fuzz::InputKind kind = nebu::fuzz::KindOf(data[0]);
    const std::filesystem::path file = Folder().Child(std::string("input") + kind.extension);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    try {
        const std::unique_ptr<nebutool::PointSource> source = nebutool::OpenPointSource(file.string());
        std::optional<nebutool::Origin> origin;
        Maker(kind.threaded).Make(*source, origin);
    } catch (const nebutool::InputError&) {
    }
    std::filesystem::remove(file);
    return 0;
}
