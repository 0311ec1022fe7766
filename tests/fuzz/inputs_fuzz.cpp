// Feeds arbitrary bytes to the tool's input readers as a point file of the
// extension the first byte picks (input_kinds.h), and makes archive chunks
// of its points as `nebu build` does. A malformed file must end in an
// InputError; anything else escaping, a crash or a sanitizer report is a
// finding, and so is a delivered point that is not finite.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/chunks_of_points.h"
#include "fuzz/input_kinds.h"
#include "inputs/e57_pages.h"
#include "point_source.h"
#include "support/temp_dir.h"

namespace {

// Where a process keeps its input file, removed at exit.
nebu::test::TempDir& Folder() {
    static nebu::test::TempDir folder;
    return folder;
}

// An E57 input's 1024-byte pages given their right checksums, so that the
// mutations reach the XML and the packets behind them; a wrong checksum is
// still met where the length is no whole number of pages.
std::string WithChecksums(std::string file) {
    constexpr std::size_t kPage = 1024;
    for (std::size_t page = 0; page + kPage <= file.size(); page += kPage) {
        const std::uint32_t crc =
            nebutool::Crc32c(reinterpret_cast<const unsigned char*>(file.data() + page), kPage - 4);
        for (int i = 0; i < 4; ++i) file[page + kPage - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const nebu::fuzz::InputKind kind = nebu::fuzz::KindOf(data[0]);
    const std::filesystem::path file = Folder().Child(std::string("input") + kind.extension);
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (std::string(kind.extension) == ".e57" && bytes.size() % 1024 == 0) bytes = WithChecksums(std::move(bytes));
    std::ofstream(file, std::ios::binary) << bytes;
    try {
        const std::unique_ptr<nebutool::PointSource> source = nebutool::OpenPointSource(file.string());
        std::optional<nebutool::Origin> origin;
        nebu::fuzz::ChunkMakerFor(kind.threaded).Make(*source, origin);
    } catch (const nebutool::InputError&) {
    }
    std::filesystem::remove(file);
    return 0;
}
