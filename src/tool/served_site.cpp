#include "served_site.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace nebutool {
namespace {

constexpr int kAttempts = 3;

bool SameArchiveFiles(const Site& one, const Site& other) {
    auto fileList = [](const Site& site) {
        std::map<std::string, std::filesystem::path> files;
        for (const SiteFile& file : site.files) {
            if (!file.path.empty()) files.emplace(file.name, file.path);
        }
        return files;
    };
    return fileList(one) == fileList(other);
}

// archive.json with each level's ETag, once every level lies within its
// file; empty otherwise, with `problem` saying which does not.
std::string TaggedDescription(const std::string& description, const std::map<std::string, ServedFile>& files,
                              std::string& problem) {
    nlohmann::json json = nlohmann::json::parse(description, nullptr, false);
    if (!json.is_object() || !json["levels"].is_array()) {
        problem = "archive.json cannot be read back";
        return {};
    }
    std::size_t index = 0;
    for (nlohmann::json& level : json["levels"]) {
        const auto file = files.find(level.value("file", std::string()));
        const std::uint64_t offset = level.value("offset", std::uint64_t{0});
        const std::uint64_t bytes = level.value("byteSize", std::uint64_t{0});
        if (file == files.end() || offset > file->second.Size() || bytes > file->second.Size() - offset) {
            problem = "level " + std::to_string(index) + " lies beyond the end of its file";
            return {};
        }
        level["etag"] = file->second.ETag();
        ++index;
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<ServedSite> OpenServedSite(const std::string& archive) {
    auto fail = [&](const std::string& reason) {
        std::fprintf(stderr, "nebu serve: %s: %s\n", archive.c_str(), reason.c_str());
        return std::nullopt;
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::optional<Site> first = LoadSite("serve", archive);
        if (!first) return std::nullopt;
        ServedSite served;
        for (const SiteFile& file : first->files) {
            if (file.path.empty()) continue;
            std::string problem;
            std::optional<ServedFile> opened = ServedFile::Open(file.path, problem);
            if (!opened) return fail("its file " + file.path.u8string() + " " + problem);
            served.files.emplace(file.name, std::move(*opened));
        }
        // Described again now that the files are held: when their paths
        // still name the files held, this description is theirs.
        std::optional<Site> again = LoadSite("serve", archive);
        if (!again) return std::nullopt;
        bool held = SameArchiveFiles(*first, *again);
        for (const SiteFile& file : again->files) {
            if (held && !file.path.empty()) held = served.files.at(file.name).IsAt(file.path);
        }
        if (!held) continue;
        for (SiteFile& file : again->files) {
            if (file.name != "archive.json") continue;
            std::string problem;
            file.bytes = TaggedDescription(file.bytes, served.files, problem);
            if (file.bytes.empty()) return fail(problem);
        }
        served.site = std::move(*again);
        return served;
    }
    return fail("it changed while being opened, " + std::to_string(kAttempts) + " times");
}

}  // namespace nebutool
