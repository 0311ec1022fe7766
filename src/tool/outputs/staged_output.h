// An output written under a temporary name beside it and moved onto its own
// name only once complete, so that a run that fails or is killed leaves
// what the name held. Temporaries are named ".NAME.nebu-tmp-PID-N", so that
// the next run of the same output sweeps those that runs no longer alive
// left behind.
#pragma once

#include <filesystem>
#include <string>

namespace nebutool {

class StagedOutput {
public:
    enum class Kind { File, Folder };

    // Sweeps the leftovers beside `target` and picks the temporary name; a
    // folder is created there at once, a file is left for its writer to
    // create. Throws OutputError "TARGET: REASON".
    StagedOutput(const std::string& target, Kind kind);
    // The same, with the name messages give the target.
    StagedOutput(const std::filesystem::path& target, std::string shown, Kind kind);
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    // Removes the temporary unless it was committed.
    ~StagedOutput();

    // Where to write, in UTF-8 as the tool names files.
    std::string Temporary() const;
    const std::filesystem::path& TemporaryPath() const { return temporary_; }
    // Puts the temporary in place of the target, in one step where the
    // platform can (a file always; a folder by exchanging the two names,
    // then removing the old one). Throws OutputError "TARGET: REASON".
    void Commit();

private:
    void CommitFolder();
    [[noreturn]] void Fail(const std::string& reason) const;

    std::string shown_;  // the target as the user named it
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    Kind kind_;
    bool committed_ = false;
};

}  // namespace nebutool
