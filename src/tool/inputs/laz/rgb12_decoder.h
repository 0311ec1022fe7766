// The colour of LAS point formats 2, 3, 5 (item version 2).
#pragma once

#include "inputs/laz/item_decoder.h"
#include "inputs/laz/rgb_models.h"

namespace nebutool::laz {

class Rgb12Decoder : public ItemDecoder {
public:
    void Start(const unsigned char* item) override;
    void Decode(ArithmeticDecoder& decoder, unsigned char* item) override;

private:
    RgbModels models_;
    std::uint16_t last_[3] = {};
};

}  // namespace nebutool::laz
