// `nebu web`: the site of an archive as static files in a folder, for any
// web server that honours byte ranges.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "commands.h"
#include "outputs/staged_output.h"
#include "platform/native_paths.h"
#include "point_sink.h"
#include "site.h"

namespace nebutool {
namespace {

namespace fs = std::filesystem;

// Whether `file` lies in `folder` or below it.
bool Inside(const fs::path& file, const fs::path& folder) {
    std::error_code error;
    const fs::path outer = fs::weakly_canonical(folder, error);
    if (error) return false;
    const fs::path inner = fs::weakly_canonical(file, error);
    if (error) return false;
    auto part = inner.begin();
    for (const fs::path& element : outer) {
        if (element.empty()) continue;
        if (part == inner.end() || *part != element) return false;
        ++part;
    }
    return true;
}

// Writes every file of the site into `folder`, which exists and is empty.
bool WriteSite(const Site& site, const fs::path& folder, std::string& problem) {
    for (const SiteFile& file : site.files) {
        const fs::path target = folder / PathOf(file.name);
        std::error_code error;
        if (!file.path.empty()) {
            fs::copy_file(file.path, target, error);
            if (error) {
                problem = "cannot copy " + Utf8Of(file.path) + ": " + error.message();
                return false;
            }
            continue;
        }
        std::ofstream out(target, std::ios::binary);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        out.close();
        if (!out) {
            problem = "cannot write " + Utf8Of(target);
            return false;
        }
    }
    return true;
}

}  // namespace

int RunWeb(const WebOptions& options) {
    auto fail = [&](const std::string& reason) {
        std::fprintf(stderr, "nebu web: %s: %s\n", options.output.c_str(), reason.c_str());
        return 1;
    };
    std::error_code error;
    // Absolute and without "." or "..", so that "site/", "." and "sub/.."
    // name a folder with a parent to write beside.
    fs::path folder = fs::absolute(PathOf(options.output), error).lexically_normal();
    if (error) return fail(error.message());
    if (!folder.has_filename()) folder = folder.parent_path();
    if (!folder.has_filename()) return fail("is the root of its file system, which the site cannot replace");
    const bool exists = fs::exists(folder, error);
    if (error) return fail(error.message());
    if (exists) {
        if (!fs::is_directory(folder, error)) return fail("exists and is not a folder");
        if (!fs::is_empty(folder, error) && !options.force) return fail("is not empty (--force replaces it and all it holds)");
        if (error) return fail(error.message());
    }
    const std::optional<Site> site = LoadSite("web", options.archive);
    if (!site) return 1;
    for (const SiteFile& file : site->files) {
        if (!file.path.empty() && Inside(file.path, folder)) return fail("holds the archive's own files");
    }

    // The site is written beside the folder and put in its place whole, so
    // that a failure leaves the folder as it was.
    fs::create_directories(folder.parent_path(), error);
    if (error) return fail("cannot create " + Utf8Of(folder.parent_path()) + ": " + error.message());
    try {
        StagedOutput staged(folder, options.output, StagedOutput::Kind::Folder);
        std::string problem;
        if (!WriteSite(*site, staged.TemporaryPath(), problem)) return fail(problem);
        staged.Commit();
    } catch (const OutputError& failure) {
        std::fprintf(stderr, "nebu web: %s\n", failure.what());
        return 1;
    }
    std::printf("%s: %zu files for %s\n", options.output.c_str(), site->files.size(), options.archive.c_str());
    return 0;
}

}  // namespace nebutool
