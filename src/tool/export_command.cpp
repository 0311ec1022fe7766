// `nebu export` and `nebu preview`: an archive's points streamed level by
// level into a point file, or drawn into a picture that fills in from coarse
// to fine.

#include <nebuapi/nebuapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive_points.h"
#include "commands.h"
#include "outputs/same_file.h"
#include "outputs/staged_output.h"
#include "platform/native_paths.h"
#include "point_sink.h"
#include "preview.h"
#include "progress.h"
#include "reasons.h"
#include "text.h"

namespace nebutool {
namespace {

struct LevelRange {
    unsigned first;
    unsigned last;
};

// "FIRST-LAST" or "N"; every level when empty.
std::optional<LevelRange> ParseLevels(const std::string& text, unsigned deepest) {
    if (text.empty()) return LevelRange{0, deepest};
    std::istringstream in(text);
    unsigned first = 0;
    if (!(in >> first)) return std::nullopt;
    unsigned last = first;
    char dash = 0;
    if (in >> dash && (dash != '-' || !(in >> last))) return std::nullopt;
    if (!in.eof() && in.peek() != EOF) return std::nullopt;
    if (last < first) return std::nullopt;
    return LevelRange{first, std::min(last, deepest)};
}

std::optional<nebuapi::NEBUReader> OpenArchive(const char* command, const std::string& archive) {
    try {
        return std::optional<nebuapi::NEBUReader>(std::in_place, Widen(archive), 1);
    } catch (const nebuapi::OpenFileError& error) {
        std::fprintf(stderr, "nebu %s: %s: %s\n", command, archive.c_str(), ReasonText(error.GetReason()));
    }
    return std::nullopt;
}

// The files an archive is read from: the archive, and a hyper-level
// archive's level files (its path followed by the level number).
std::vector<std::string> ArchiveFiles(nebuapi::NEBUReader& reader, const std::string& archive) {
    std::vector<std::string> files = {archive};
    for (const nebuapi::LevelLayout& level : reader.GetArchiveLayout().levels) {
        files.push_back(Narrow(level.file));
    }
    return files;
}

// Whether `output` may be written: never one of the archive's files, and an
// existing file only when forced. Says why not on stderr.
bool MayWrite(const char* command, const std::string& output, const std::vector<std::string>& archiveFiles, bool force) {
    if (const std::optional<std::string> input = SameFileAsOneOf(output, archiveFiles)) {
        std::fprintf(stderr, "nebu %s: %s: is the archive's own file %s\n", command, output.c_str(), input->c_str());
        return false;
    }
    if (const std::optional<std::string> why = NotAFileToReplace(output)) {
        std::fprintf(stderr, "nebu %s: %s: %s\n", command, output.c_str(), why->c_str());
        return false;
    }
    std::error_code error;
    if (!force && std::filesystem::exists(std::filesystem::symlink_status(PathOf(output), error))) {
        std::fprintf(stderr, "nebu %s: %s: exists (--force replaces it)\n", command, output.c_str());
        return false;
    }
    return true;
}

Bounds ArchiveBounds(nebuapi::NEBUReader& reader, const Origin& origin) {
    const qkbase::tBoundingBox<double> box = reader.GetFileBoundingBox();
    return Bounds{origin.x + box.minX, origin.y + box.minY, origin.z + box.minZ,
                  origin.x + box.maxX, origin.y + box.maxY, origin.z + box.maxZ};
}

}  // namespace

int RunExport(const ExportOptions& options) {
    try {
        CheckPointFileName(options.output);
    } catch (const OutputError& error) {
        std::fprintf(stderr, "nebu export: %s\n", error.what());
        return 1;
    }
    std::optional<nebuapi::NEBUReader> reader = OpenArchive("export", options.archive);
    if (!reader) return 1;
    const std::optional<LevelRange> levels = ParseLevels(options.levels, reader->GetFileNumberOfLevels());
    if (!levels) {
        std::fprintf(stderr, "nebu export: --levels: expected FIRST-LAST, got '%s'\n", options.levels.c_str());
        return 2;
    }
    if (!MayWrite("export", options.output, ArchiveFiles(*reader, options.archive), options.force)) return 1;
    const Origin origin = OriginOf(*reader);
    try {
        // The sink, made after the staged output, closes its file before
        // the temporary is removed or put in place.
        StagedOutput staged(options.output, StagedOutput::Kind::File);
        std::unique_ptr<PointSink> sink = CreatePointSink(options.output, ArchiveBounds(*reader, origin), staged.Temporary());
        Progress progress("export", reader->GetPointCount());
        std::uint64_t written = 0;
        std::vector<SourcePoint> chunk;
        const bool read = VisitPoints(*reader, levels->first, levels->last,
                                      [&](int, std::int64_t, const ArchivePoint* points, std::int64_t count) {
                                          chunk.clear();
                                          for (std::int64_t i = 0; i < count; ++i) chunk.push_back(ToSourcePoint(points[i], origin));
                                          sink->Write(chunk);
                                          written += static_cast<std::uint64_t>(count);
                                          progress.Add(static_cast<std::uint64_t>(count));
                                      });
        if (!read) throw OutputError(options.archive + ": its points cannot be read");
        sink->Finish();
        sink.reset();
        staged.Commit();
        progress.Done(written, options.output);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nebu export: %s\n", error.what());
        return 1;
    }
    return 0;
}

int RunPreview(const PreviewOptions& options) {
    std::optional<nebuapi::NEBUReader> reader = OpenArchive("preview", options.archive);
    if (!reader) return 1;
    const std::optional<LevelRange> levels = ParseLevels(options.levels, reader->GetFileNumberOfLevels());
    if (!levels || levels->first != 0) {
        std::fprintf(stderr, "nebu preview: --levels: expected 0-N, got '%s'\n", options.levels.c_str());
        return 2;
    }
    // A picture of at most 128 M pixels (half a gigabyte of them).
    if (static_cast<std::uint64_t>(options.size) * options.size * (levels->last + 1) > (std::uint64_t{1} << 27)) {
        std::fprintf(stderr, "nebu preview: %u panels of %d pixels make too large a picture; ask for fewer levels or a smaller --size\n",
                     levels->last + 1, options.size);
        return 2;
    }
    if (!MayWrite("preview", options.output, ArchiveFiles(*reader, options.archive), options.force)) return 1;
    const View view = options.view == "front" ? View::Front : options.view == "side" ? View::Side : View::Top;
    const Origin origin{};
    Preview picture(ArchiveBounds(*reader, origin), static_cast<int>(levels->last) + 1, options.size, view);
    const int panels = static_cast<int>(levels->last) + 1;
    const LevelStarts starts(*reader);
    const bool read = VisitPoints(*reader, 0, levels->last, [&](int, std::int64_t first, const ArchivePoint* points,
                                                                std::int64_t count) {
        // Panel k shows levels 0 to k: a stretch of level l goes into panels l and on.
        const int level = static_cast<int>(starts.LevelOf(static_cast<std::uint64_t>(first)));
        for (std::int64_t i = 0; i < count; ++i) {
            const SourcePoint point = ToSourcePoint(points[i], origin);
            for (int panel = level; panel < panels; ++panel) picture.Add(panel, point);
        }
    });
    if (!read) {
        std::fprintf(stderr, "nebu preview: %s: its points cannot be read\n", options.archive.c_str());
        return 1;
    }
    try {
        StagedOutput staged(options.output, StagedOutput::Kind::File);
        if (!picture.Save(staged.Temporary())) throw OutputError(options.output + ": cannot write the picture");
        staged.Commit();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nebu preview: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "preview: %d panels of %d pixels to %s\n", panels, options.size, options.output.c_str());
    return 0;
}

}  // namespace nebutool
