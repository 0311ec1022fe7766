// The decoder of one item of a LAZ point record (the core point, its GPS
// time, its colour, extra bytes, ...). A chunk's first record is stored
// raw and starts every item's state; each later record is decoded from the
// state the records before it left.
#pragma once

#include <cstdint>

#include "inputs/laz/arithmetic_decoder.h"

namespace nebutool::laz {

class ItemDecoder {
public:
    virtual ~ItemDecoder() = default;
    // Starts a chunk whose first record holds `item` (the item's bytes).
    virtual void Start(const unsigned char* item) = 0;
    // Decodes the next record's item into `item`.
    virtual void Decode(ArithmeticDecoder& decoder, unsigned char* item) = 0;
};

// Folds a byte sum into 0..255, as the coders add bytes modulo 256.
inline std::uint8_t FoldByte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }
inline int ClampByte(int value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

}  // namespace nebutool::laz
