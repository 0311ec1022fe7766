/*
 * Takes lines out of the file's buffer by peeking at ever more bytes until a line ending or the
 * end of the file shows. The line handed out is a view of the peeked bytes, not a copy.
 */
#include "inputs/line_reader.h"

namespace nebutool {

bool LineReader::Next(std::string_view& line) {
    std::size_t want = 1;
    std::size_t searched = 0;
    for (;;) {
        const std::string_view bytes = file_.Peek(want);
        if (bytes.empty()) return false;
        const std::size_t end = bytes.find('\n', searched);
        if (end != std::string_view::npos) {
            line = bytes.substr(0, end);
            file_.Consume(end + 1);
            break;
        }
        if (bytes.size() < want) {  // the last line, without an ending
            line = bytes;
            file_.Consume(bytes.size());
            break;
        }
        if (bytes.size() >= InputFile::kChunkBytes) {
            ++number_;
            Fail("longer than " + std::to_string(InputFile::kChunkBytes) + " bytes");
        }
        searched = bytes.size();
        // Asking for one byte more makes Peek look further; an answer shorter than that means the
        // file has ended.
        want = bytes.size() + 1;
    }
    ++number_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

}  // namespace nebutool
