// `nebu demo`: the tool's main job on a real point cloud shipped with it:
// build an archive, describe it, read it back level by level, and draw it.

#include <nebuapi/nebuapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "archive_points.h"
#include "commands.h"
#include "platform/native_paths.h"
#include "text.h"

namespace nebutool {

int RunDemo(const std::string& folder, const std::string& sample) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(PathOf(folder), error);
    if (error) {
        std::fprintf(stderr, "nebu demo: %s: cannot make the folder: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    const std::string archive = Utf8Of(PathOf(folder) / "demo.nebu");
    const std::string picture = Utf8Of(PathOf(folder) / "demo.png");
    std::printf("== build %s from %s\n", archive.c_str(), sample.c_str());
    BuildOptions build;
    build.inputs = {sample};
    build.output = archive;
    if (const int status = RunBuild(build); status != 0) return status;

    std::printf("\n== info\n");
    if (const int status = RunInfo(archive, false); status != 0) return status;

    std::printf("\n== read back, coarse to fine\n");
    nebuapi::NEBUReader reader(Widen(archive), 1);
    const auto start = std::chrono::steady_clock::now();
    std::optional<double> firstLevel;
    std::uint64_t points = 0;
    const bool read = VisitPoints(
        reader, 0, 0xFFFF, [&](int, std::int64_t, const ArchivePoint*, std::int64_t count) { points += count; },
        [&](unsigned level) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!firstLevel) firstLevel = seconds;
            std::printf("level %u read after %.1f ms: %llu points so far\n", level, seconds * 1000,
                        static_cast<unsigned long long>(points));
        });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!read) {
        std::fprintf(stderr, "nebu demo: %s: its points cannot be read\n", archive.c_str());
        return 1;
    }
    std::printf("first level after %.1f ms; all %llu points in %.1f ms (%.1f M points/s)\n", firstLevel.value_or(0) * 1000,
                static_cast<unsigned long long>(points), seconds * 1000, seconds > 0 ? points / seconds / 1e6 : 0.0);

    std::printf("\n== preview\n");
    PreviewOptions preview;
    preview.archive = archive;
    preview.output = picture;
    preview.levels = "0-" + std::to_string(std::min(reader.GetFileNumberOfLevels(), 3u));
    preview.size = 256;
    // The picture of an earlier demo in the same folder is this one's to replace.
    preview.force = true;
    if (const int status = RunPreview(preview); status != 0) return status;
    std::printf("\nThe archive is %s, the picture %s.\n", archive.c_str(), picture.c_str());
    return 0;
}

}  // namespace nebutool
