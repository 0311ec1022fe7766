#include "platform/file_moves.h"

#include <windows.h>

namespace nebutool {

bool MoveOnto(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return false;
}

Exchange ExchangeNames(const std::filesystem::path&, const std::filesystem::path&, std::error_code&) {
    // Windows has no call that swaps two names.
    return Exchange::Unsupported;
}

unsigned long ThisProcessId() {
    return ::GetCurrentProcessId();
}

bool ProcessRuns(unsigned long id) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // One this process may not look at is taken for running.
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace nebutool
