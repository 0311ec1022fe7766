// Extra bytes after a record's fields (item version 2): each byte coded as
// its difference from the same byte of the record before.
#pragma once

#include <vector>

#include "inputs/laz/item_decoder.h"

namespace nebutool::laz {

class BytesDecoder : public ItemDecoder {
public:
    explicit BytesDecoder(std::size_t count);
    void Start(const unsigned char* item) override;
    void Decode(ArithmeticDecoder& decoder, unsigned char* item) override;

private:
    std::vector<SymbolModel> models_;
    std::vector<unsigned char> last_;
};

}  // namespace nebutool::laz
