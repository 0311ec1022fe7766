// An input file read front to back through one buffer of a fixed size, so
// that files of any length are read in bounded memory, and the errors that
// name the file and the place in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nebutool {

// "PATH: byte OFFSET" and "PATH: line LINE", as errors name places.
std::string AtByte(const std::string& path, std::uint64_t offset);
std::string AtLine(const std::string& path, std::uint64_t line);
// Throws InputError "PATH: byte OFFSET: WHAT".
[[noreturn]] void FailAtByte(const std::string& path, std::uint64_t offset, const std::string& what);
// Throws InputError "PATH: line LINE: WHAT".
[[noreturn]] void FailAtLine(const std::string& path, std::uint64_t line, const std::string& what);

// The extension of the path's file name in lower case, with its dot
// (".xyz"); empty when it has none.
std::string LowerExtension(const std::string& path);

class InputFile {
public:
    // The buffer's size: the most any reader holds of a file at once.
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

    // Throws InputError "PATH: cannot open: REASON".
    explicit InputFile(std::string path);

    const std::string& Path() const { return path_; }
    std::uint64_t Size() const { return size_; }
    // The offset of the next byte not consumed.
    std::uint64_t Offset() const { return bufferOffset_ + position_; }
    std::uint64_t Remaining() const { return Offset() < size_ ? size_ - Offset() : 0; }

    // The bytes from Offset() on that are in memory: at least `count` of
    // them (at most kChunkBytes) unless the file ends first. Valid until the
    // next call that reads or moves.
    std::string_view Peek(std::size_t count);
    // Moves past `count` bytes of what Peek gave.
    void Consume(std::size_t count);
    // The next `count` bytes (at most kChunkBytes), consumed; null, with
    // nothing consumed, when the file ends first.
    const unsigned char* Take(std::size_t count);
    // Copies the next `count` bytes (any number) to `out`, consumed, straight
    // from the file past what the buffer holds; fewer only where the file
    // ends. Returns how many.
    std::size_t Read(unsigned char* out, std::size_t count);
    // Moves to `offset`, which is at most Size().
    void Seek(std::uint64_t offset);

    [[noreturn]] void Fail(std::uint64_t offset, const std::string& what) const { FailAtByte(path_, offset, what); }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t size_ = 0;
    std::vector<unsigned char> buffer_;
    std::uint64_t bufferOffset_ = 0;  // the file offset of buffer_[0]
    std::size_t position_ = 0;        // of the next byte in buffer_
    std::size_t end_ = 0;             // of the bytes read into buffer_
};

}  // namespace nebutool
