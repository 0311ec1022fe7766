// The few file-system calls the tool's outputs need that the standard
// library does not make in one step, one source file per platform.
#pragma once

#include <filesystem>
#include <system_error>

namespace nebutool {

// Moves the file `from` onto `to`, replacing what `to` names in one step:
// there is never a moment when `to` names nothing or half a file.
bool MoveOnto(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

enum class Exchange { Done, Unsupported, Failed };
// Swaps the names of two existing entries (folders, say) in one step.
// Unsupported where the platform or the file system cannot, which leaves
// both as they were; Failed with `error` set otherwise.
Exchange ExchangeNames(const std::filesystem::path& first, const std::filesystem::path& second, std::error_code& error);

unsigned long ThisProcessId();
// Whether a process with this id runs (one this process may not signal
// counts as running).
bool ProcessRuns(unsigned long id);

}  // namespace nebutool
