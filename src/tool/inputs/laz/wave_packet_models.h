// A wave packet descriptor (29 bytes: the descriptor index, the offset of
// its samples, their size, the return point and the x y z of the pulse),
// each field predicted from the packet before.
#pragma once

#include "inputs/laz/integer_decoder.h"

namespace nebutool::laz {

struct WavePacketModels {
    static constexpr int kBytes = 29;

    SymbolModel index{256};
    SymbolModel offsetKind[4] = {SymbolModel(4), SymbolModel(4), SymbolModel(4), SymbolModel(4)};
    IntegerDecoder offsetDiff{32};
    IntegerDecoder packetSize{32};
    IntegerDecoder returnPoint{32};
    IntegerDecoder xyz{32, 3};
    std::int32_t lastOffsetDiff = 0;
    std::uint32_t lastOffsetKind = 0;
    unsigned char last[kBytes] = {};

    void Start(const unsigned char* item);
    void Decode(ArithmeticDecoder& decoder, unsigned char* item);
};

}  // namespace nebutool::laz
