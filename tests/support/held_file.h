// A file held by another process (the file_holder program built beside the
// tests) for as long as the HeldFile lives: opened without sharing on
// Windows, under an exclusive lock elsewhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#if NEBUAPI_TESTS_ON_WINDOWS
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>

#include "support/child_process.h"
#endif

namespace nebu::test {

// Starts the helper program and talks to it through a flag file named after the held file with
// ".held" added. The helper creates the flag once it has the file, and the constructor waits for
// that. Removing the flag in the destructor tells the helper to let go. The constructor reports no
// failure, so a test asks Held() before relying on the lock.
class HeldFile {
public:
    explicit HeldFile(const std::filesystem::path& file) : flag(file.string() + ".held") {
        const std::string holder = HolderProgram();
#if NEBUAPI_TESTS_ON_WINDOWS
        std::string commandLine = "\"" + holder + "\" \"" + file.string() + "\" \"" + flag.string() + "\"";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        started = ::CreateProcessA(holder.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &process) != 0;
        if (started) ::CloseHandle(process.hThread);
#else
        child = ::fork();
        // The child becomes the helper; if that fails, _exit ends it without running the test
        // program's exit handlers.
        if (child == 0) {
            ::execl(holder.c_str(), holder.c_str(), file.c_str(), flag.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started = child > 0;
#endif
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // A helper that cannot hold the file exits without making the flag; the wait then lasts
        // the full 15 seconds and Held() is false.
        while (started && !std::filesystem::exists(flag) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() {
        std::error_code ignored;
        // Must come before the wait below, since the helper watches for the flag to vanish. The
        // error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove(flag, ignored);
        if (!started) return;
#if NEBUAPI_TESTS_ON_WINDOWS
        if (::WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
        ::CloseHandle(process.hProcess);
#else
        int status = 0;
        // Also collects the child's exit status, killing it first if ten seconds were not enough.
        ReapWithin(child, status, std::chrono::seconds(10));
#endif
    }

    // Whether the other process holds the file.
    bool Held() const { return started && std::filesystem::exists(flag); }

private:
    static std::string HolderProgram() {
#if NEBUAPI_TESTS_ON_WINDOWS
        // Beside the test program, wherever the build tree is mapped.
        char own[MAX_PATH];
        const DWORD length = ::GetModuleFileNameA(nullptr, own, MAX_PATH);
        return (std::filesystem::path(std::string(own, length)).parent_path() / "file_holder.exe").string();
#else
        return NEBUAPI_FILE_HOLDER;
#endif
    }

    std::filesystem::path flag;
    bool started = false;
#if NEBUAPI_TESTS_ON_WINDOWS
    PROCESS_INFORMATION process = {};
#else
    pid_t child = -1;
#endif
};

}  // namespace nebu::test
