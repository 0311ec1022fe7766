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
    // A chunk uses few of the models of k and of the corrections: each is
    // made when first used and reset when first used after Reset, as small
    // chunks would spend their time on models they never use.
    struct LazyModel {
        std::unique_ptr<SymbolModel> model;
        std::uint32_t symbols = 0;
        std::uint32_t generation = 0;
    };
    SymbolModel& Fresh(LazyModel& lazy) {
        if (!lazy.model) {
            lazy.model = std::make_unique<SymbolModel>(lazy.symbols);
        } else if (lazy.generation != generation_) {
            lazy.model->Reset();
        }
        lazy.generation = generation_;
        return *lazy.model;
    }
    std::int32_t DecodeCorrection(ArithmeticDecoder& decoder, LazyModel& bitsModel);

    unsigned bits_;
    unsigned highBits_;
    std::uint32_t range_;  // 0: the whole 32 bits
    std::int32_t minimum_;
    std::vector<LazyModel> kModels_;           // one per context
    BitModel zeroModel_;                        // k = 0: the correction is 0 or 1
    std::vector<LazyModel> correctionModels_;  // k = 1 .. bits
    std::uint32_t generation_ = 0;              // models of another generation are stale
    unsigned k_ = 0;
};

}  // namespace nebutool::laz
