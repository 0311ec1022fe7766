/*
 * Decodes three 16-bit colour values from those of the point before: Start resets the models and
 * loads the first colour, and each Decode keeps its result for the next.
 */
#include "inputs/laz/rgb12_decoder.h"

#include "inputs/byte_order.h"
#include "outputs/little_endian.h"

namespace nebutool::laz {

void Rgb12Decoder::Start(const unsigned char* item) {
    models_.Reset();
    for (int i = 0; i < 3; ++i) last_[i] = LoadLittle<std::uint16_t>(item + 2 * i);
}

void Rgb12Decoder::Decode(ArithmeticDecoder& decoder, unsigned char* item) {
    std::uint16_t colour[3];
    models_.Decode(decoder, last_, colour);
    for (int i = 0; i < 3; ++i) {
        StoreLittle(item + 2 * i, colour[i]);
        last_[i] = colour[i];
    }
}

}  // namespace nebutool::laz
