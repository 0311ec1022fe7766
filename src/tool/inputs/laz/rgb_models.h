// Red, green and blue (16 bits each) coded byte by byte: a symbol says
// which bytes changed (and whether the three channels differ at all), each
// changed byte is coded against a prediction from the channels before it.
#pragma once

#include <cstdint>

#include "inputs/laz/arithmetic_decoder.h"

namespace nebutool::laz {

struct RgbModels {
    SymbolModel changed{128};
    SymbolModel bytes[6] = {SymbolModel(256), SymbolModel(256), SymbolModel(256),
                            SymbolModel(256), SymbolModel(256), SymbolModel(256)};
    void Reset() {
        changed.Reset();
        for (SymbolModel& model : bytes) model.Reset();
    }
    // The colour after `last`.
    void Decode(ArithmeticDecoder& decoder, const std::uint16_t last[3], std::uint16_t out[3]);
};

}  // namespace nebutool::laz
