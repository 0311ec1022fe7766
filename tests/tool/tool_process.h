// The built `nebu` run in a child process, as a user runs it from a shell:
// its exit status and what it printed. POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nebutool::test {

struct ToolRun {
    int status = -1;     // the exit code; -1 when it did not exit by itself within the limit
    std::string errors;  // stderr
    std::string output;  // stdout
};

// Runs `nebu ARGUMENTS...` in `folder` (this process's when empty), its
// stdout and stderr kept in files in `scratch`; killed after 30 s.
inline ToolRun RunTool(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
                       const std::filesystem::path& folder = {}) {
    const std::string errorsFile = (scratch / "nebu-stderr.txt").string();
    const std::string outputFile = (scratch / "nebu-stdout.txt").string();
    std::vector<std::string> words = {NEBU_TOOL_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string where = folder.string();

    ToolRun run;
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int errors = ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errors < 0 || output < 0 || ::dup2(errors, 2) < 0 || ::dup2(output, 1) < 0) ::_exit(126);
        if (!where.empty() && ::chdir(where.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (nebu::test::ReapWithin(pid, status, std::chrono::seconds(30)) && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    const auto read = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    run.errors = read(errorsFile);
    run.output = read(outputFile);
    std::filesystem::remove(errorsFile);
    std::filesystem::remove(outputFile);
    return run;
}

}  // namespace nebutool::test
