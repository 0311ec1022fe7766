// Feeds the reader a hyper-level archive with its level files, packed into
// one input as level_container.h describes, with level files that may be
// missing, folders, or rewritten between the open and the requests; then
// opens and exercises it as exercise_reader.h describes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "fuzz/exercise_reader.h"
#include "fuzz/level_container.h"
#include "support/temp_dir.h"

namespace {

// Where a process keeps its input files, removed at exit.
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
    const nebu::fuzz::LevelContainer input = nebu::fuzz::LevelContainer::Parse(data, size);
    // A folder of each input's own, so no file of an earlier input remains.
    const std::filesystem::path folder = Folder().Child("input");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const std::filesystem::path archive = folder / "input.nebu";
    input.Write(archive);
    if (std::unique_ptr<nebuapi::NEBUReader> reader = nebu::fuzz::Open(archive.wstring())) {
        input.Replace(archive);
        nebu::fuzz::Exercise(*reader);
    }
    return 0;
}
