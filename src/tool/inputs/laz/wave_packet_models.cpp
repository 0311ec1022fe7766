/*
 * Decodes a wave packet field by field, predicting from the packet kept in last, which Start seeds
 * with a whole item while resetting the models. The fields share one arithmetic stream, so they
 * must be decoded in the order written.
 */
#include "inputs/laz/wave_packet_models.h"

#include <cstring>

#include "inputs/byte_order.h"
#include "outputs/little_endian.h"

namespace nebutool::laz {
namespace {

// Field offsets in the item.
constexpr int kOffset = 1;       // 64-bit byte offset of the samples
constexpr int kSize = 9;         // 32-bit size of the samples
constexpr int kReturnPoint = 13; // float, coded as its bits
constexpr int kXyz = 17;         // three floats, coded as their bits

std::int32_t BitsAt(const unsigned char* bytes) { return LoadLittle<std::int32_t>(bytes); }

}  // namespace

void WavePacketModels::Start(const unsigned char* item) {
    index.Reset();
    for (SymbolModel& model : offsetKind) model.Reset();
    offsetDiff.Reset();
    packetSize.Reset();
    returnPoint.Reset();
    xyz.Reset();
    lastOffsetDiff = 0;
    lastOffsetKind = 0;
    std::memcpy(last, item, kBytes);
}

void WavePacketModels::Decode(ArithmeticDecoder& decoder, unsigned char* item) {
    // Built apart from last, since the offset and size predictions still need the old packet's
    // fields.
    unsigned char next[kBytes];
    next[0] = static_cast<unsigned char>(decoder.DecodeSymbol(index));
    // The previous kind picks the model, so what tends to follow each kind is learnt apart.
    lastOffsetKind = decoder.DecodeSymbol(offsetKind[lastOffsetKind]);
    const std::uint64_t lastOffset = LoadLittle<std::uint64_t>(last + kOffset);
    std::uint64_t offset;
    if (lastOffsetKind == 0) {
        offset = lastOffset;
    } else if (lastOffsetKind == 1) {
        // Samples stored back to back: a last offset of 1000 and size of 256 give 1256.
        offset = lastOffset + LoadLittle<std::uint32_t>(last + kSize);
    } else if (lastOffsetKind == 2) {
        lastOffsetDiff = offsetDiff.Decode(decoder, lastOffsetDiff);
        // Widened with its sign first, so a difference of -8 steps back through unsigned
        // wraparound.
        offset = lastOffset + static_cast<std::uint64_t>(static_cast<std::int64_t>(lastOffsetDiff));
    } else {
        offset = decoder.ReadInt64();
    }
    StoreLittle(next + kOffset, offset);
    StoreLittle(next + kSize, packetSize.Decode(decoder, BitsAt(last + kSize)));
    StoreLittle(next + kReturnPoint, returnPoint.Decode(decoder, BitsAt(last + kReturnPoint)));
    for (unsigned axis = 0; axis < 3; ++axis) {
        StoreLittle(next + kXyz + 4 * axis, xyz.Decode(decoder, BitsAt(last + kXyz + 4 * axis), axis));
    }
    std::memcpy(last, next, kBytes);
    std::memcpy(item, next, kBytes);
}

}  // namespace nebutool::laz
