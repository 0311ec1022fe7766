// Windows hands the arguments over in UTF-16 (the narrow argv holds them in
// the code page, which cannot spell most names): wmain, which the program is
// linked to start at, takes them so, split as the C runtime splits them.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "text.h"

namespace {

// The tool writes UTF-8; a console shows it so while this lives, then gets
// its own code page back. Output to a file or a pipe is UTF-8 anyway.
class Utf8Console {
public:
    Utf8Console() : previous_(::GetConsoleOutputCP()) {
        if (previous_ != 0) ::SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (previous_ == 0) return;
        // What is still buffered is shown before the code page changes back.
        std::fflush(stdout);
        std::fflush(stderr);
        ::SetConsoleOutputCP(previous_);
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    UINT previous_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const Utf8Console console;
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(nebutool::Narrow(argv[i]));
    return nebutool::RunCommandLine(arguments);
}
