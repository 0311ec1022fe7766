/*
 * Decodes an integer as a prediction plus a correction. Decode picks the context's model for the
 * bit count k_, DecodeCorrection reads a correction of that size, and the sum is wrapped into the
 * value range. Contexts differ only in their model of k_; the correction models are shared between
 * them.
 */
#include "inputs/laz/integer_decoder.h"

namespace nebutool::laz {

IntegerDecoder::IntegerDecoder(unsigned bits, unsigned contexts, unsigned highBits)
    : bits_(bits), highBits_(highBits) {
    if (bits_ >= 1 && bits_ < 32) {
        range_ = 1u << bits_;
        minimum_ = -static_cast<std::int32_t>(range_ / 2);
    } else {
        bits_ = 32;
        range_ = 0;
        minimum_ = INT32_MIN;
    }
    kModels_.resize(contexts);
    for (LazyModel& lazy : kModels_) lazy.symbols = bits_ + 1;
    correctionModels_.resize(bits_);
    for (unsigned k = 1; k <= bits_; ++k) correctionModels_[k - 1].symbols = 1u << (k <= highBits_ ? k : highBits_);
}

void IntegerDecoder::Reset() {
    ++generation_;
    zeroModel_.Reset();
    k_ = 0;
}

std::int32_t IntegerDecoder::Decode(ArithmeticDecoder& decoder, std::int32_t prediction, unsigned context) {
    // Wrapping arithmetic: the sum of a prediction and a correction is
    // taken modulo the value range, as it was coded.
    std::uint32_t value = static_cast<std::uint32_t>(prediction) +
                          static_cast<std::uint32_t>(DecodeCorrection(decoder, kModels_[context]));
    if (range_ != 0) {
        // One step is enough while the prediction lies in the range: with 16 bits, 65530 corrected
        // by 10 gives 65540, which becomes 4.
        if (static_cast<std::int32_t>(value) < 0) {
            value += range_;
        } else if (value >= range_) {
            value -= range_;
        }
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t IntegerDecoder::DecodeCorrection(ArithmeticDecoder& decoder, LazyModel& bitsModel) {
    k_ = decoder.DecodeSymbol(Fresh(bitsModel));
    if (k_ == 0) return static_cast<std::int32_t>(decoder.DecodeBit(zeroModel_));
    // Has to come before the shifts below, which are undefined for a count of 32.
    if (k_ >= 32) return minimum_;
    std::uint32_t c;
    SymbolModel& model = Fresh(correctionModels_[k_ - 1]);
    if (k_ <= highBits_) {
        c = decoder.DecodeSymbol(model);
    } else {
        const unsigned low = k_ - highBits_;
        c = decoder.DecodeSymbol(model);
        // With 8 modelled bits, k_ = 12 leaves 4 raw ones: symbol 154 and raw bits 5 make 2469.
        c = (c << low) | decoder.ReadBits(low);
    }
    // The corrections of k bits are [-(2^k - 1), -2^(k-1)] and [2^(k-1), 2^k].
    if (c >= (1u << (k_ - 1))) return static_cast<std::int32_t>(c + 1);
    // For k_ = 3, c from 0 to 3 gives -7 to -4 here, while 4 to 7 gave 5 to 8 above. No correction
    // has two codes, as 0 and 1 belong to k_ = 0.
    return static_cast<std::int32_t>(c - ((1u << k_) - 1));
}

}  // namespace nebutool::laz
