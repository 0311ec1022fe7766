#include "outputs/staged_output.h"

#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_moves.h"
#include "platform/native_paths.h"
#include "point_sink.h"

namespace nebutool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMark = ".nebu-tmp-";

fs::path FolderOf(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

std::string PrefixOf(const fs::path& target) {
    return "." + Utf8Of(target.filename()) + kMark;
}

// The process that made a temporary of this name, from its "PID-N" part;
// 0 when the name is not one of ours.
unsigned long MakerOf(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 || rest.find_first_not_of("0123456789") != dash) return 0;
    const unsigned long long maker = std::stoull(rest.substr(0, dash));
    return maker <= std::numeric_limits<unsigned long>::max() ? static_cast<unsigned long>(maker) : 0;
}

// Removes what runs of the same output left beside it when killed; those of
// runs still going (this one among them) are theirs.
void SweepLeftovers(const fs::path& target) {
    const std::string prefix = PrefixOf(target);
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (fs::directory_iterator entry(FolderOf(target), error), end; !error && entry != end; entry.increment(error)) {
        const unsigned long maker = MakerOf(Utf8Of(entry->path().filename()), prefix);
        if (maker != 0 && maker != ThisProcessId() && !ProcessRuns(maker)) leftovers.push_back(entry->path());
    }
    for (const fs::path& leftover : leftovers) fs::remove_all(leftover, error);
}

// A temporary name beside `target` that nothing holds yet.
fs::path FreeTemporary(const fs::path& target) {
    static std::random_device entropy;
    const std::string prefix = PrefixOf(target) + std::to_string(ThisProcessId()) + "-";
    for (;;) {
        const fs::path candidate = FolderOf(target) / PathOf(prefix + std::to_string(entropy()));
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
    }
}

}  // namespace

StagedOutput::StagedOutput(const std::string& target, Kind kind) : StagedOutput(PathOf(target), target, kind) {}

StagedOutput::StagedOutput(const fs::path& target, std::string shown, Kind kind)
    : shown_(std::move(shown)), target_(target), kind_(kind) {
    if (!target_.has_filename()) Fail("names no file");
    SweepLeftovers(target_);
    temporary_ = FreeTemporary(target_);
    if (kind_ == Kind::Folder) {
        std::error_code error;
        if (!fs::create_directory(temporary_, error)) Fail("cannot create " + Utf8Of(temporary_) + ": " + error.message());
    }
}

std::string StagedOutput::Temporary() const { return Utf8Of(temporary_); }

StagedOutput::~StagedOutput() {
    if (committed_) return;
    std::error_code ignored;
    fs::remove_all(temporary_, ignored);
}

void StagedOutput::Commit() {
    if (kind_ == Kind::Folder) {
        CommitFolder();
    } else {
        std::error_code error;
        if (!MoveOnto(temporary_, target_, error)) Fail("cannot put the file in place: " + error.message());
    }
    committed_ = true;
}

void StagedOutput::CommitFolder() {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(target_, error))) {
        fs::rename(temporary_, target_, error);
        if (error) Fail("cannot put the folder in place: " + error.message());
        return;
    }
    switch (ExchangeNames(temporary_, target_, error)) {
    case Exchange::Done:
        // The temporary name holds the old folder now.
        fs::remove_all(temporary_, error);
        return;
    case Exchange::Failed:
        Fail("cannot replace it: " + error.message());
    case Exchange::Unsupported:
        break;
    }
    // Two renames: the old folder aside, the new one in its place.
    const fs::path aside = FreeTemporary(target_);
    fs::rename(target_, aside, error);
    if (error) Fail("cannot replace it: " + error.message());
    fs::rename(temporary_, target_, error);
    if (error) {
        const std::string reason = error.message();
        fs::rename(aside, target_, error);
        if (error) Fail("cannot put the folder in place: " + reason + "; the old one is at " + Utf8Of(aside));
        Fail("cannot put the folder in place: " + reason);
    }
    fs::remove_all(aside, error);
}

void StagedOutput::Fail(const std::string& reason) const {
    throw OutputError(shown_ + ": " + reason);
}

}  // namespace nebutool
