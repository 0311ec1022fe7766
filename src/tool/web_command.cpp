// `nebu web`: the site of an archive as static files in a folder, for any
// web server that honours byte ranges.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "commands.h"
#include "site.h"
#include "text.h"

namespace nebutool {
namespace {

namespace fs = std::filesystem;

// A name beside `folder` that nothing holds yet.
fs::path FreeSibling(const fs::path& folder, const std::string& tag) {
    std::random_device entropy;
    for (;;) {
        fs::path candidate = folder;
        candidate += "." + tag + "-" + std::to_string(entropy());
        std::error_code error;
        if (!fs::exists(candidate, error) && !error) return candidate;
    }
}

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
        const fs::path target = folder / fs::u8path(file.name);
        std::error_code error;
        if (!file.path.empty()) {
            fs::copy_file(file.path, target, error);
            if (error) {
                problem = "cannot copy " + file.path.u8string() + ": " + error.message();
                return false;
            }
            continue;
        }
        std::ofstream out(target, std::ios::binary);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        out.close();
        if (!out) {
            problem = "cannot write " + target.u8string();
            return false;
        }
    }
    return true;
}

}  // namespace

int RunWeb(const WebOptions& options) {
    fs::path folder = fs::path(Widen(options.output));
    // "site/" names the folder "site", whose siblings the staging goes beside.
    if (!folder.has_filename()) folder = folder.parent_path();
    auto fail = [&](const std::string& reason) {
        std::fprintf(stderr, "nebu web: %s: %s\n", options.output.c_str(), reason.c_str());
        return 1;
    };
    std::error_code error;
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
    const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    fs::create_directories(parent, error);
    const fs::path staging = FreeSibling(folder, "writing");
    std::string problem;
    if (!fs::create_directory(staging, error)) return fail("cannot create " + staging.u8string() + ": " + error.message());
    if (!WriteSite(*site, staging, problem)) {
        fs::remove_all(staging, error);
        return fail(problem);
    }
    fs::path replaced;
    if (exists) {
        replaced = FreeSibling(folder, "replaced");
        fs::rename(folder, replaced, error);
        if (error) {
            fs::remove_all(staging, error);
            return fail("cannot replace it: " + error.message());
        }
    }
    fs::rename(staging, folder, error);
    if (error) {
        const std::string reason = error.message();
        if (!replaced.empty()) fs::rename(replaced, folder, error);
        fs::remove_all(staging, error);
        return fail("cannot put the site in place: " + reason);
    }
    if (!replaced.empty()) fs::remove_all(replaced, error);
    std::printf("%s: %zu files for %s\n", options.output.c_str(), site->files.size(), options.archive.c_str());
    return 0;
}

}  // namespace nebutool
