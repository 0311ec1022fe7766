/*
 * Gathers the entries a browser needs to show one archive: the viewer's files and archive.json
 * held as bytes, then the archive's own files held as paths. LoadSite fills the list in that order
 * and looks up each archive file's base name among the entries already there before adding it.
 * ArchiveJson names level files through the same BaseName that LoadSite lists them under, and that
 * match is what leads from a level in the JSON to its file.
 */
#include "site.h"

#include <cstdio>
#include <set>

#include "reasons.h"
#include "platform/native_paths.h"
#include "text.h"
#include "viewer_assets.h"

namespace nebutool {
namespace {

// Goes through a native path so that filename() splits at the platform's own separators.
std::string BaseName(const std::wstring& file) { return Utf8Of(PathOf(Narrow(file)).filename()); }

nlohmann::json BoxJson(const qkbase::tBoundingBox<double>& box) {
    return {{"min", {box.minX, box.minY, box.minZ}}, {"max", {box.maxX, box.maxY, box.maxZ}}};
}

}  // namespace

// The result points into `files`, so adding an entry afterwards may leave it dangling.
const SiteFile* Site::Find(const std::string& name) const {
    for (const SiteFile& file : files) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

// Only the last extension counts, compared as written: "a.min.js" is JavaScript, while "a.JS"
// falls through to the general binary type.
std::string ContentTypeOf(const std::string& name) {
    const std::string extension = Utf8Of(PathOf(name).extension());
    if (extension == ".html") return "text/html";
    if (extension == ".js") return "text/javascript";
    if (extension == ".json") return "application/json";
    if (extension == ".css") return "text/css";
    return "application/octet-stream";
}

nlohmann::json ArchiveJson(nebuapi::NEBUReader& reader) {
    const nebuapi::ArchiveLayout layout = reader.GetArchiveLayout();
    const std::vector<nebuapi::BlockInfo> blockInfo = reader.GetBlockInfo();
    nlohmann::json levels = nlohmann::json::array();
    for (const nebuapi::LevelLayout& level : layout.levels) {
        levels.push_back({{"file", BaseName(level.file)},
                          {"offset", level.offset},
                          {"byteSize", level.byteSize},
                          {"capacity", level.capacity}});
    }
    // A block's run in level L starts at levels[L].offset + 20 * (the points
    // every earlier block holds in L), where a block holds capacity(L) points
    // in each level below its lastLevel, lastLevelCount in that one and none
    // beyond.
    nlohmann::json blocks = nlohmann::json::array();
    // The two lists are paired by index, and the loop ends with the shorter one.
    for (std::size_t i = 0; i < blockInfo.size() && i < layout.blocks.size(); ++i) {
        blocks.push_back({{"box", BoxJson(blockInfo[i].boundingBox)},
                          {"pointCount", blockInfo[i].pointCount},
                          {"lastLevel", layout.blocks[i].lastLevel},
                          {"lastLevelCount", layout.blocks[i].lastLevelCount}});
    }
    return {{"version", 1},
            {"pointBytes", 20},
            {"pointCount", reader.GetPointCount()},
            {"box", BoxJson(reader.GetFileBoundingBox())},
            {"description", Narrow(reader.GetDescription())},
            {"levels", levels},
            {"blocks", blocks}};
}

std::optional<Site> LoadSite(const char* command, const std::string& archive) {
    auto fail = [&](const std::string& reason) {
        std::fprintf(stderr, "nebu %s: %s: %s\n", command, archive.c_str(), reason.c_str());
        return std::nullopt;
    };
    Site site;
    try {
        nebuapi::NEBUReader reader(Widen(archive), 1);
        const nebuapi::ArchiveLayout layout = reader.GetArchiveLayout();
        for (const ViewerAsset& asset : ViewerAssets()) {
            site.files.push_back({asset.name, ContentTypeOf(asset.name), asset.bytes, {}});
        }
        const nlohmann::json description = ArchiveJson(reader);
        // A description that is not valid UTF-8 keeps its other characters.
        site.files.push_back({"archive.json", "application/json",
                              description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}});
        // The archive's own file first; a hyper-level archive's level files
        // are its name followed by the level number.
        std::wstring archiveFile;
        // With no levels there is no level file to take the name from, so the given path is
        // resolved instead; canonical throws when nothing is there, which the handlers below
        // report.
        if (layout.levels.empty()) {
            archiveFile = Widen(Utf8Of(std::filesystem::canonical(PathOf(archive))));
        } else {
            archiveFile = layout.levels[0].file;
            // Level 0's number is a single character, so dropping the last one turns "a.nebu0"
            // into "a.nebu".
            if (reader.IsHyperLevels()) archiveFile.pop_back();
        }
        std::vector<std::wstring> archiveFiles = {archiveFile};
        for (const nebuapi::LevelLayout& level : layout.levels) {
            // A level kept in the archive's own file is already listed; listing it twice would
            // fail the name check below.
            if (level.file != archiveFile) archiveFiles.push_back(level.file);
        }
        for (const std::wstring& file : archiveFiles) {
            const std::string name = BaseName(file);
            if (site.Find(name) != nullptr) return fail("its file " + name + " has the name of one of the site's own");
            // The bytes stay empty: a path that is not empty marks content to be taken from disk.
            site.files.push_back({name, "application/octet-stream", {}, PathOf(Narrow(file))});
        }
    } catch (const nebuapi::OpenFileError& error) {
        return fail(ReasonText(error.GetReason()));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return site;
}

}  // namespace nebutool
