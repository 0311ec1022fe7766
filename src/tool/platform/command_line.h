// The tool's command line. The system hands the arguments over in its own
// form; the entry point (one source file per platform) passes them on in
// UTF-8, the tool's form throughout.
#pragma once

#include <string>
#include <vector>

namespace nebutool {

// Runs nebu on `arguments` (the program's name first), each in UTF-8;
// returns the exit code.
int RunCommandLine(const std::vector<std::string>& arguments);

}  // namespace nebutool
