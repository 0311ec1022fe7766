// The public header block of a LAS file (1.0 to 1.4), every field the
// points depend on checked against the file.
#pragma once

#include <cstdint>
#include <optional>

#include "inputs/input_file.h"
#include "point_source.h"

namespace nebutool {

struct LasHeader {
    unsigned versionMinor = 0;  // of version 1.x
    std::uint16_t headerSize = 0;
    std::uint32_t pointOffset = 0;
    std::uint32_t vlrCount = 0;
    unsigned pointFormat = 0;  // 0 to 10
    bool compressed = false;   // LAZ: the format's top bits set
    std::uint16_t recordLength = 0;
    std::uint64_t pointCount = 0;
    double scale[3] = {1, 1, 1};
    double offset[3] = {0, 0, 0};
    std::optional<Bounds> bounds;  // when the header's are finite and ordered
    std::uint64_t evlrStart = 0;   // LAS 1.4
    std::uint32_t evlrCount = 0;   // LAS 1.4
};

// The bytes of a record of each point format, at least; a file's records
// may be longer (extra bytes).
std::uint16_t MinimumRecordLength(unsigned pointFormat);
// Where red, green, blue (16 bits each) are in a record of the format; 0
// for the formats without colour.
std::uint16_t ColourOffset(unsigned pointFormat);

// Reads the header at the start of the file; throws InputError naming the
// byte of the first field it cannot use.
LasHeader ReadLasHeader(InputFile& file);

}  // namespace nebutool
