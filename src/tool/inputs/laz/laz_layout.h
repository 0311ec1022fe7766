// How a LAZ file codes its points, from the "laszip encoded" VLR: the
// compressor (one stream, point-wise chunks, or layered chunks of LAS 1.4),
// the points per chunk, and the items a record is made of, each with its
// coder version. Only what this reader decodes is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nebutool::laz {

// What is wrong with a LAZ file's coding: one line, for the input to name
// the file and where.
class LazFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Compressor { kPointwise = 1, kPointwiseChunked = 2, kLayeredChunked = 3 };

enum class ItemType : std::uint16_t {
    kByte = 0,
    kPoint10 = 6,
    kGpsTime11 = 7,
    kRgb12 = 8,
    kWavePacket13 = 9,
    kPoint14 = 10,
    kRgb14 = 11,
    kRgbNir14 = 12,
    kWavePacket14 = 13,
    kByte14 = 14,
};

struct LazItem {
    ItemType type;
    std::uint16_t size;
    std::uint16_t version;
};

struct LazLayout {
    Compressor compressor = Compressor::kPointwiseChunked;
    // Points per chunk; kVariableChunks where the chunk table gives each.
    std::uint32_t chunkPoints = 0;
    std::vector<LazItem> items;
};

inline constexpr std::uint32_t kVariableChunks = 0xFFFFFFFFu;
inline constexpr char kLazUserId[] = "laszip encoded";
inline constexpr std::uint16_t kLazRecordId = 22204;

// The layout the VLR body `bytes` gives, checked against the file's point
// format and record length. Throws LazFault.
LazLayout ParseLazLayout(const unsigned char* bytes, std::size_t size, unsigned pointFormat,
                         std::uint16_t recordLength);

}  // namespace nebutool::laz
