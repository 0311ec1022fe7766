// Holds a file the way another program that locks it does: opened without
// sharing on Windows, under an exclusive lock elsewhere, until told to let go.
//
//   file_holder FILE FLAG
//
// Creates FLAG once FILE is held and lets go once FLAG is gone (or after
// 25 s, so that a test that dies leaves no holder behind). Exits 1 when FILE
// cannot be held.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE FLAG\n", argv[0]);
        return 2;
    }
#ifdef _WIN32
    const HANDLE held = ::CreateFileA(argv[1], GENERIC_READ, /*dwShareMode=*/0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
#else
    const int held = ::open(argv[1], O_RDONLY);
    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) return 1;
#endif
    std::ofstream(argv[2]) << "held";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::filesystem::exists(argv[2]) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#ifdef _WIN32
    ::CloseHandle(held);
#else
    ::close(held);
#endif
    return 0;
}
