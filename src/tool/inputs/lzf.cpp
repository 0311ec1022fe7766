/*
 * Expands LZF tokens into a fixed output buffer, over as many calls as the input comes in.
 * written_ carries the output position between calls, so a back-reference can reach bytes from an
 * earlier one, while used tells the caller where the next input must start.
 */
#include "inputs/lzf.h"

#include <cstring>

namespace nebutool {

LzfDecoder::Result LzfDecoder::Decode(const unsigned char* input, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const unsigned control = input[at];
        if (control < 32) {
            const std::size_t length = control + 1;
            if (size - at < 1 + length) break;
            if (capacity_ - written_ < length) return {at, "a literal run goes past the uncompressed size"};
            std::memcpy(output_ + written_, input + at + 1, length);
            written_ += length;
            at += 1 + length;
            continue;
        }
        std::size_t length = control >> 5;
        const std::size_t tokenSize = length == 7 ? 3 : 2;
        if (size - at < tokenSize) break;
        if (length == 7) length += input[at + 1];
        length += 2;
        // With control 0x21 and next byte 4, the length is 1 + 2 = 3 and the distance (1 << 8 | 4)
        // + 1 = 261.
        const std::size_t distance = ((control & 31u) << 8 | input[at + tokenSize - 1]) + 1;
        if (distance > written_) return {at, "a back-reference points before the start of the data"};
        if (capacity_ - written_ < length) return {at, "a back-reference goes past the uncompressed size"};
        // The copy may overlap what it writes (a run), so byte by byte.
        const unsigned char* from = output_ + written_ - distance;
        for (std::size_t i = 0; i < length; ++i) output_[written_ + i] = from[i];
        written_ += length;
        at += tokenSize;
    }
    return {at, nullptr};
}

}  // namespace nebutool
