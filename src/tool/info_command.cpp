// `nebu info` and `nebu verify`: what an archive holds, and whether every
// point of it reads back where its tables say.

#include <nebuapi/nebuapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_points.h"
#include "commands.h"
#include "platform/native_paths.h"
#include "reasons.h"
#include "text.h"

namespace nebutool {
namespace {

std::optional<nebuapi::NEBUReader> OpenArchive(const char* command, const std::string& archive) {
    try {
        return std::optional<nebuapi::NEBUReader>(std::in_place, Widen(archive), 1);
    } catch (const nebuapi::OpenFileError& error) {
        std::fprintf(stderr, "nebu %s: %s: %s\n", command, archive.c_str(), ReasonText(error.GetReason()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nebu %s: %s: %s\n", command, archive.c_str(), error.what());
    }
    return std::nullopt;
}

// A coordinate as info prints it: millimetres for the magnitudes of real
// clouds, seven significant digits beyond them, and non-finite values by
// name, so that no line grows long.
std::string CoordinateText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[40];
    std::snprintf(text, sizeof text, std::fabs(value) < 1e12 ? "%.3f" : "%.7g", value);
    return text;
}

std::string CornersText(const nlohmann::json& min, const nlohmann::json& max) {
    std::string text;
    for (const nlohmann::json* corner : {&min, &max}) {
        if (corner == &max) text += " to";
        for (std::size_t axis = 0; axis < 3; ++axis) text += " " + CoordinateText((*corner)[axis].get<double>());
    }
    return text;
}

bool IsFinite(const qkbase::tBoundingBox<double>& box) {
    return std::isfinite(box.minX) && std::isfinite(box.minY) && std::isfinite(box.minZ) && std::isfinite(box.maxX) &&
           std::isfinite(box.maxY) && std::isfinite(box.maxZ);
}

std::string BoxText(const qkbase::tBoundingBox<double>& box) {
    return CoordinateText(box.minX) + " " + CoordinateText(box.minY) + " " + CoordinateText(box.minZ) + " to " +
           CoordinateText(box.maxX) + " " + CoordinateText(box.maxY) + " " + CoordinateText(box.maxZ);
}

std::uint64_t FileSize(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

nlohmann::json Describe(nebuapi::NEBUReader& reader, const std::string& archive) {
    const Origin origin = OriginOf(reader);
    const qkbase::tBoundingBox<double> box = reader.GetFileBoundingBox();
    const std::vector<nebuapi::BlockInfo> blocks = reader.GetBlockInfo();
    const unsigned deepest = blocks.empty() ? 0 : reader.GetFileNumberOfLevels();
    nlohmann::json levels = nlohmann::json::array();
    std::uint64_t levelFileBytes = 0;
    const LevelStarts starts(reader);
    for (unsigned level = 0; level <= deepest && !blocks.empty(); ++level) {
        std::uint64_t points = 0;
        for (const nebuapi::BlockInfo& block : blocks) points += starts.InLevel(block.pointCount, level);
        nlohmann::json entry = {{"level", level}, {"capacity", starts.Capacity(level)}, {"points", points},
                                {"bytes", points * sizeof(ArchivePoint)}};
        if (reader.IsHyperLevels()) {
            const std::uint64_t size = FileSize(PathOf(archive + std::to_string(level)));
            entry["file bytes"] = size;
            levelFileBytes += size;
        }
        levels.push_back(entry);
    }
    nlohmann::json description = nlohmann::json::parse(Narrow(reader.GetDescription()), nullptr, false);
    if (description.is_discarded()) description = Narrow(reader.GetDescription());
    return {
        {"archive", archive},
        {"version", reader.GetFileVersion()},
        {"kind", reader.IsHyperLevels() ? "hyper-level (a header file and one file per level)" : "single file"},
        {"points", reader.GetPointCount()},
        {"box", {{"min", {origin.x + box.minX, origin.y + box.minY, origin.z + box.minZ}},
                 {"max", {origin.x + box.maxX, origin.y + box.maxY, origin.z + box.maxZ}}}},
        {"blocks", blocks.size()},
        {"levels", levels},
        {"file bytes", FileSize(PathOf(archive)) + levelFileBytes},
        {"description", description},
    };
}

}  // namespace

int RunInfo(const std::string& archive, bool json) {
    std::optional<nebuapi::NEBUReader> reader = OpenArchive("info", archive);
    if (!reader) return 1;
    const nlohmann::json info = Describe(*reader, archive);
    if (json) {
        std::printf("%s\n", info.dump(2).c_str());
        return 0;
    }
    std::printf("%s: version %d, %s\n", archive.c_str(), info["version"].get<int>(), info["kind"].get<std::string>().c_str());
    std::printf("points     %llu in %zu blocks\n", info["points"].get<unsigned long long>(), info["blocks"].get<std::size_t>());
    const auto& min = info["box"]["min"];
    const auto& max = info["box"]["max"];
    std::printf("box       %s\n", CornersText(min, max).c_str());
    for (const auto& level : info["levels"]) {
        std::printf("level %-4u capacity %-5llu %12llu points %14llu bytes\n", level["level"].get<unsigned>(),
                    level["capacity"].get<unsigned long long>(), level["points"].get<unsigned long long>(),
                    level["bytes"].get<unsigned long long>());
    }
    std::printf("on disk    %llu bytes\n", info["file bytes"].get<unsigned long long>());
    if (!info["description"].is_null() && info["description"] != "") {
        std::printf("description %s\n", info["description"].dump().c_str());
    }
    return 0;
}

int RunVerify(const std::string& archive) {
    std::optional<nebuapi::NEBUReader> reader = OpenArchive("verify", archive);
    if (!reader) return 1;
    const std::vector<nebuapi::BlockInfo> blocks = reader->GetBlockInfo();
    const qkbase::tBoundingBox<double> box = reader->GetFileBoundingBox();
    std::vector<std::uint64_t> seen(blocks.size(), 0);
    std::string problem;
    // Boxes and points a 32-bit float cannot place are damage, whatever the
    // comparisons below would make of them.
    if (!IsFinite(box)) problem = "the archive's box " + BoxText(box) + " is not finite";
    for (std::size_t b = 0; b < blocks.size() && problem.empty(); ++b) {
        if (!IsFinite(blocks[b].boundingBox)) {
            problem = "block " + std::to_string(b) + "'s box " + BoxText(blocks[b].boundingBox) + " is not finite";
        }
    }
    auto inside = [](const ArchivePoint& point, const qkbase::tBoundingBox<double>& bounds) {
        return point.x >= bounds.minX && point.x <= bounds.maxX && point.y >= bounds.minY && point.y <= bounds.maxY &&
               point.z >= bounds.minZ && point.z <= bounds.maxZ;
    };
    const auto check = [&](int block, std::int64_t first, const ArchivePoint* points, std::int64_t count) {
        if (!problem.empty()) return;
        if (block < 0 || static_cast<std::size_t>(block) >= blocks.size()) {
            problem = "points of block " + std::to_string(block) + ", which the archive does not list";
            return;
        }
        seen[static_cast<std::size_t>(block)] += static_cast<std::uint64_t>(count);
        for (std::int64_t i = 0; i < count && problem.empty(); ++i) {
            const ArchivePoint& point = points[i];
            if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) {
                problem = "block " + std::to_string(block) + " point " + std::to_string(first + i) + " at " +
                          CoordinateText(point.x) + " " + CoordinateText(point.y) + " " + CoordinateText(point.z) +
                          " is not finite";
            } else if (!inside(point, blocks[static_cast<std::size_t>(block)].boundingBox)) {
                problem = "block " + std::to_string(block) + " point " + std::to_string(first + i) + " lies outside the block's box";
            } else if (!inside(point, box)) {
                problem = "block " + std::to_string(block) + " point " + std::to_string(first + i) + " lies outside the archive's box";
            }
        }
    };
    const bool read = !problem.empty() || VisitPoints(*reader, 0, kEveryLevel, check);
    if (!read && problem.empty()) problem = "its points cannot be read (a level file missing or damaged?)";
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < blocks.size() && problem.empty(); ++b) {
        total += seen[b];
        if (seen[b] != blocks[b].pointCount) {
            problem = "block " + std::to_string(b) + " lists " + std::to_string(blocks[b].pointCount) + " points, " +
                      std::to_string(seen[b]) + " were read";
        }
    }
    if (problem.empty() && total != reader->GetPointCount()) {
        problem = "the archive lists " + std::to_string(reader->GetPointCount()) + " points, its blocks hold " +
                  std::to_string(total);
    }
    if (!problem.empty()) {
        std::printf("%s: %s\n", archive.c_str(), problem.c_str());
        return 1;
    }
    std::printf("%s: OK, %llu points in %zu blocks\n", archive.c_str(), static_cast<unsigned long long>(total), blocks.size());
    return 0;
}

}  // namespace nebutool
