/*
 * Rebuilds a run of bytes from coded differences to the previous item, with one model for each
 * position and all of them drawing on a single shared decoder. Start must supply the first item
 * before Decode.
 */
#include "inputs/laz/bytes_decoder.h"

#include <cstring>

namespace nebutool::laz {

BytesDecoder::BytesDecoder(std::size_t count) : last_(count) {
    models_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) models_.emplace_back(256);
}

void BytesDecoder::Start(const unsigned char* item) {
    for (SymbolModel& model : models_) model.Reset();
    if (!last_.empty()) std::memcpy(last_.data(), item, last_.size());
}

void BytesDecoder::Decode(ArithmeticDecoder& decoder, unsigned char* item) {
    for (std::size_t i = 0; i < last_.size(); ++i) {
        last_[i] = FoldByte(last_[i] + static_cast<int>(decoder.DecodeSymbol(models_[i])));
        item[i] = last_[i];
    }
}

}  // namespace nebutool::laz
