// The core of LAS point formats 0 to 5 (20 bytes: X Y Z, intensity, return
// and flag bits, classification, scan angle rank, user data, point source),
// item version 2: coordinates predicted from the median of the last five
// differences of points of the same return kind, the other fields coded
// only where they changed.
#pragma once

#include <array>
#include <memory>

#include "inputs/laz/integer_decoder.h"
#include "inputs/laz/item_decoder.h"
#include "inputs/laz/streaming_median.h"

namespace nebutool::laz {

class Point10Decoder : public ItemDecoder {
public:
    void Start(const unsigned char* item) override;
    void Decode(ArithmeticDecoder& decoder, unsigned char* item) override;

private:
    // A model of a byte given the byte before, made when first needed.
    static SymbolModel& ByteModel(std::array<std::unique_ptr<SymbolModel>, 256>& models, unsigned last);

    unsigned char last_[20] = {};
    std::uint16_t lastIntensity_[16] = {};
    StreamingMedian xDiffs_[16];
    StreamingMedian yDiffs_[16];
    std::int32_t lastHeight_[8] = {};

    SymbolModel changed_{64};
    IntegerDecoder intensity_{16, 4};
    SymbolModel scanAngle_[2] = {SymbolModel(256), SymbolModel(256)};
    IntegerDecoder pointSource_{16};
    std::array<std::unique_ptr<SymbolModel>, 256> flagBits_;
    std::array<std::unique_ptr<SymbolModel>, 256> classification_;
    std::array<std::unique_ptr<SymbolModel>, 256> userData_;
    IntegerDecoder dx_{32, 2};
    IntegerDecoder dy_{32, 22};
    IntegerDecoder z_{32, 20};
};

}  // namespace nebutool::laz
