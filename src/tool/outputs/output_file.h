// An output file written front to back through one buffer of a fixed size,
// so that files of any length are written in bounded memory, with header
// fields that become known only at the end overwritten in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace nebutool {

class OutputFile {
public:
    // The buffer's size: the most any sink holds of its output at once.
    static constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

    // Creates or truncates `writeTo` (`path` when empty): the file that
    // becomes `path` once complete, which every message names. Throws
    // OutputError "PATH: cannot create: REASON".
    explicit OutputFile(std::string path, const std::string& writeTo = {});

    const std::string& Path() const { return path_; }
    // The bytes appended so far.
    std::uint64_t Size() const { return flushed_ + used_; }

    // Throws OutputError "PATH: cannot write: REASON".
    void Append(const void* bytes, std::size_t count);
    // Replaces `count` bytes appended earlier, from `offset` on.
    void Overwrite(std::uint64_t offset, const void* bytes, std::size_t count);
    // Writes out what is buffered and closes the file, reporting any error
    // the system kept for the end. Nothing may be written after it.
    void Close();

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    void Flush();
    [[noreturn]] void Fail(int error) const;

    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::vector<unsigned char> buffer_;
    std::size_t used_ = 0;       // bytes in buffer_, not yet in the file
    std::uint64_t flushed_ = 0;  // bytes in the file before buffer_[0]
};

}  // namespace nebutool
