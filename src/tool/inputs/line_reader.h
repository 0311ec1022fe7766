// The lines of a text input (or of a binary input's text header), one at a
// time through the file's buffer, with their numbers for error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "inputs/input_file.h"

namespace nebutool {

class LineReader {
public:
    explicit LineReader(InputFile& file) : file_(file) {}

    // The next line without its ending ("\n" or "\r\n"); false at the end of
    // the file. The view is valid until the next call that reads the file.
    // A line longer than the file's buffer is an error.
    bool Next(std::string_view& line);
    // The number of the line Next gave last, from 1.
    std::uint64_t LineNumber() const { return number_; }

    [[noreturn]] void Fail(const std::string& what) const { FailAtLine(file_.Path(), number_, what); }

private:
    InputFile& file_;
    std::uint64_t number_ = 0;
};

}  // namespace nebutool
