// The LZF decompressor binary_compressed PCD files need. Every length and
// back-reference of the stream is checked against the buffers, so a damaged
// stream is a fault, never a read or write outside them.
#pragma once

#include <cstddef>

namespace nebutool {

// LZF tokens: a control byte c below 32 is followed by c + 1 literal bytes;
// any other gives a copy of (c >> 5) + 2 bytes, its length extended by a
// second byte when c >> 5 is 7, from ((c & 31) << 8 | next byte) + 1 bytes
// back in the output.
class LzfDecoder {
public:
    // Writes into the `capacity` bytes at `output`.
    LzfDecoder(unsigned char* output, std::size_t capacity) : output_(output), capacity_(capacity) {}

    struct Result {
        std::size_t used;   // the bytes of the input decoded; with a fault, the offset of its token
        const char* fault;  // null, or what is wrong with the token at `used`
    };

    // Decodes the whole tokens at the start of `input`, continuing the output
    // of the calls before. A token cut by the end of `input` is left for the
    // next call, which starts with it.
    Result Decode(const unsigned char* input, std::size_t size);

    std::size_t Written() const { return written_; }

private:
    unsigned char* output_;
    std::size_t capacity_;
    std::size_t written_ = 0;
};

}  // namespace nebutool
