// GPS times (64-bit doubles, coded as the integers of their bits): the
// difference from the time before, as a multiple of the difference before
// it where it is one, over up to four interleaved sequences of times, so
// that times of interleaved scanners stay cheap.
//
// Point formats 1, 3, 4, 5 code it as an item of its own (version 2); the
// 1.4 formats inside their core, in a stream of its own per scanner.
#pragma once

#include <cstdint>

#include "inputs/laz/integer_decoder.h"
#include "inputs/laz/item_decoder.h"

namespace nebutool::laz {

class GpsTimeSequences {
public:
    // `layered`: the coding of the 1.4 formats, where a record whose time
    // did not change codes nothing, so the symbol for "unchanged" is gone.
    explicit GpsTimeSequences(bool layered);
    void Start(std::uint64_t time);
    // The next time (a change where layered), as the bits of the double.
    std::uint64_t Decode(ArithmeticDecoder& decoder);

private:
    bool layered_;
    SymbolModel multiple_;
    SymbolModel afterZero_;
    IntegerDecoder difference_{32, 9};
    unsigned last_ = 0;
    unsigned next_ = 0;
    std::uint64_t times_[4] = {};
    std::int32_t differences_[4] = {};
    std::int32_t extremes_[4] = {};
};

class GpsTime11Decoder : public ItemDecoder {
public:
    GpsTime11Decoder() : sequences_(false) {}
    void Start(const unsigned char* item) override;
    void Decode(ArithmeticDecoder& decoder, unsigned char* item) override;

private:
    GpsTimeSequences sequences_;
};

}  // namespace nebutool::laz
