/*
 * Decodes one colour as changes from the colour before it. A symbol of flags is read first, then
 * each flagged byte, while an unflagged one is copied from the last colour. The coded bytes share
 * one arithmetic stream, so their order is fixed: both red bytes, green and blue low, green and
 * blue high.
 */
#include "inputs/laz/rgb_models.h"

#include "inputs/laz/item_decoder.h"

namespace nebutool::laz {
namespace {

int Low(std::uint16_t value) { return value & 0xFF; }
int High(std::uint16_t value) { return value >> 8; }

}  // namespace

void RgbModels::Decode(ArithmeticDecoder& decoder, const std::uint16_t last[3], std::uint16_t out[3]) {
    const std::uint32_t sym = decoder.DecodeSymbol(changed);
    const auto byteAt = [&](int model, int predicted) {
        return FoldByte(static_cast<int>(decoder.DecodeSymbol(bytes[model])) + predicted);
    };
    int red = (sym & 1) ? byteAt(0, Low(last[0])) : Low(last[0]);
    red |= ((sym & 2) ? byteAt(1, High(last[0])) : High(last[0])) << 8;
    out[0] = static_cast<std::uint16_t>(red);
    if ((sym & 64) == 0) {
        // Grey: green and blue are red.
        out[1] = out[2] = out[0];
        return;
    }
    int diff = Low(out[0]) - Low(last[0]);
    int green = (sym & 4) ? byteAt(2, ClampByte(diff + Low(last[1]))) : Low(last[1]);
    int blue;
    if (sym & 16) {
        // Blue is predicted from the mean of red's and green's changes: 10 and 4 give 7, so a last
        // low byte of 100 predicts 107.
        diff = (diff + (green - Low(last[1]))) / 2;
        blue = byteAt(4, ClampByte(diff + Low(last[2])));
    } else {
        blue = Low(last[2]);
    }
    diff = High(out[0]) - High(last[0]);
    int greenHigh = (sym & 8) ? byteAt(3, ClampByte(diff + High(last[1]))) : High(last[1]);
    green |= greenHigh << 8;
    if (sym & 32) {
        diff = (diff + (greenHigh - High(last[1]))) / 2;
        blue |= byteAt(5, ClampByte(diff + High(last[2]))) << 8;
    } else {
        blue |= High(last[2]) << 8;
    }
    out[1] = static_cast<std::uint16_t>(green);
    out[2] = static_cast<std::uint16_t>(blue);
}

}  // namespace nebutool::laz
