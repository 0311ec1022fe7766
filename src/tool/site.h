// The site that shows an archive in a browser: the viewer's files, the
// archive's description (archive.json) and the archive's own files, each
// under the one name it is served or written as.
#pragma once

#include <nebuapi/reader.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nebutool {

struct SiteFile {
    std::string name;         // base name, the URL path without its leading '/'
    std::string contentType;
    std::string bytes;        // the content, unless it is a file on disk
    std::filesystem::path path;  // an archive file on disk; empty otherwise
};

struct Site {
    std::vector<SiteFile> files;
    // The file served under `name`; null when there is none.
    const SiteFile* Find(const std::string& name) const;
};

// archive.json: the archive's summary, each level's file (by base name),
// offset, byte size and capacity, and each block's box, points and reach.
nlohmann::json ArchiveJson(nebuapi::NEBUReader& reader);

// The site of `archive`; nothing when it cannot be opened or its files'
// names collide with the site's own, which it has said on stderr as
// "nebu COMMAND: ARCHIVE: reason".
std::optional<Site> LoadSite(const char* command, const std::string& archive);

// The type a file is served as, from its name.
std::string ContentTypeOf(const std::string& name);

}  // namespace nebutool
