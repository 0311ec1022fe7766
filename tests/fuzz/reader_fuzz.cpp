// Feeds arbitrary bytes to the reader as an archive file, then opens and
// exercises it as exercise_reader.h describes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fuzz/exercise_reader.h"
#include "support/temp_dir.h"

namespace {

// Where a process keeps its input file, removed at exit.
nebu::test::TempDir& Folder() {
    static nebu::test::TempDir folder;
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nebu::fuzz::KeepWorkersRunning(Folder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = Folder().Child("input.nebu");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (std::unique_ptr<nebuapi::NEBUReader> reader = nebu::fuzz::Open(Folder().Path("input.nebu"))) {
        nebu::fuzz::Exercise(*reader);
    }
    std::filesystem::remove(file);
    return 0;
}
