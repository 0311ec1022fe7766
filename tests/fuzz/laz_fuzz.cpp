// Feeds arbitrary bytes to the tool's LAZ input as a .laz file (seeded with
// real LAZ files, so that mutations reach the chunk table, the chunks and
// their layers), and makes archive chunks of its points as `nebu build`
// does; the first byte picks whether records are decoded apart. A damaged
// file must end in an InputError; anything else escaping, a crash, a
// sanitizer report or a point that is not finite is a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/chunks_of_points.h"
#include "point_source.h"
#include "support/temp_dir.h"

namespace {

nebu::test::TempDir& Folder() {
    static nebu::test::TempDir folder;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::filesystem::path file = Folder().Child("input.laz");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    try {
        const std::unique_ptr<nebutool::PointSource> source = nebutool::OpenPointSource(file.string());
        std::optional<nebutool::Origin> origin;
        nebu::fuzz::ChunkMakerFor(data[0] % 2 == 1).Make(*source, origin);
    } catch (const nebutool::InputError&) {
    }
    std::filesystem::remove(file);
    return 0;
}
