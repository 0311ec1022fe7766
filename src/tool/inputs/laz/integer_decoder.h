// Integers coded as a correction of a prediction: a symbol tells how many
// bits the correction takes (k), then the correction itself follows, its
// high bits modelled and the rest raw. Each context has its own model of k.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inputs/laz/arithmetic_decoder.h"

namespace nebutool::laz {

class IntegerDecoder {
public:
    // Values of `bits` bits (32: any 32-bit value); `highBits` of a
    // correction modelled, the rest raw.
    explicit IntegerDecoder(unsigned bits = 16, unsigned contexts = 1, unsigned highBits = 8);
    void Reset();

    // The value predicted by `prediction`, corrected, wrapped into the
    // value range.
    std::int32_t Decode(ArithmeticDecoder& decoder, std::int32_t prediction, unsigned context = 0);
    // The bit count of the last correction, which other fields take as a
    // context.
    unsigned K() const { return k_; }

private:
    std::int32_t DecodeCorrection(ArithmeticDecoder& decoder, SymbolModel& bitsModel);

    unsigned bits_;
    unsigned highBits_;
    std::uint32_t range_;  // 0: the whole 32 bits
    std::int32_t minimum_;
    std::vector<SymbolModel> kModels_;           // one per context
    BitModel zeroModel_;                          // k = 0: the correction is 0 or 1
    std::vector<SymbolModel> correctionModels_;  // k = 1 .. bits
    unsigned k_ = 0;
};

}  // namespace nebutool::laz
