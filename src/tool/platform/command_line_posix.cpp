// POSIX hands the arguments over as bytes, which are UTF-8 for the tool as
// they are for the file names it passes them on to.
#include <string>
#include <vector>

#include "platform/command_line.h"

int main(int argc, char** argv) {
    return nebutool::RunCommandLine(std::vector<std::string>(argv, argv + argc));
}
