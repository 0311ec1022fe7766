// A file held open by another process that shares it with nobody, as a
// second program on Windows would hold it. Windows only: POSIX has no such
// locks.
#pragma once

#if NEBUAPI_TESTS_ON_WINDOWS
#include <windows.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nebu::test {

class FileHolder {
public:
    explicit FileHolder(const std::wstring& path) : marker(markerDir.Path("held")) {
        std::wstring command = L"\"" + HelperPath() + L"\" \"" + path + L"\" \"" + marker + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process)) {
            return;
        }
        ::CloseHandle(process.hThread);
        // Held once the marker is there; a helper that ends has failed.
        for (int waited = 0; waited < 2000; ++waited) {
            if (::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) {
                holding = true;
                return;
            }
            if (::WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) return;
        }
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    ~FileHolder() { Release(); }

    bool Holds() const { return holding; }

    // Lets the file go and waits for the helper to end.
    void Release() {
        if (process.hProcess == nullptr) return;
        ::DeleteFileW(marker.c_str());
        if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
        ::CloseHandle(process.hProcess);
        process.hProcess = nullptr;
        holding = false;
    }

private:
    // Built beside the test program.
    static std::wstring HelperPath() {
        std::vector<wchar_t> own(32768);
        const DWORD length = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
        std::wstring path(own.data(), length);
        return path.substr(0, path.find_last_of(L"\\/") + 1) + L"nebuapi_file_holder.exe";
    }

    TempDir markerDir;
    std::wstring marker;
    PROCESS_INFORMATION process = {};
    bool holding = false;
};

}  // namespace nebu::test
#endif
