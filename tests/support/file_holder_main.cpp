// Holds a file open, shared with nobody, for a test in another process:
//   nebuapi_file_holder <file> <marker>
// Creates <marker> once the file is held and lets the file go when the test
// removes the marker (or after 30 seconds at the latest).
#include <windows.h>

#include <shellapi.h>

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3) return 2;
    const HANDLE held = ::CreateFileW(arguments[1], GENERIC_READ, /*dwShareMode=*/0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    const HANDLE marker =
        ::CreateFileW(arguments[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return 1;
    ::CloseHandle(marker);
    for (int waited = 0; waited < 3000 && ::GetFileAttributesW(arguments[2]) != INVALID_FILE_ATTRIBUTES; ++waited) {
        ::Sleep(10);
    }
    ::CloseHandle(held);
    return 0;
}
