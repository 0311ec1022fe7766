/*
 * Turns the body of a LAZ VLR into a LazLayout, throwing LazFault at the first thing that does not
 * fit. ParseLazLayout checks the header fields first, then walks the items in record order,
 * holding each against the list FormatItems gives for the point format, the size from FixedSize
 * and the version from DecodedVersion. Only when the whole list has passed are the summed sizes
 * held against the record length, so a returned layout agrees with the point format's items and
 * with the header.
 */
#include "inputs/laz/laz_layout.h"

#include "inputs/byte_order.h"

namespace nebutool::laz {
namespace {

// The VLR body: compressor, coder, version (major, minor, revision),
// options, chunk size, two 64-bit fields of EVLRs, the item count, then
// type, size and version of each item.
constexpr std::size_t kCompressor = 0;
constexpr std::size_t kCoder = 2;
constexpr std::size_t kChunkSize = 12;
// The two 64-bit fields fill bytes 16 to 31, between the chunk size and this count; the parser
// reads neither them nor the version and options in bytes 4 to 11.
constexpr std::size_t kItemCount = 32;
constexpr std::size_t kItems = 34;
// Three 16-bit numbers, so item 2 starts at 34 + 2 * 6 = 46.
constexpr std::size_t kItemBytes = 6;

const char* TypeName(ItemType type) {
    switch (type) {
    case ItemType::kByte: return "extra bytes";
    case ItemType::kPoint10: return "point";
    case ItemType::kGpsTime11: return "gps time";
    case ItemType::kRgb12: return "colour";
    case ItemType::kWavePacket13: return "wave packet";
    case ItemType::kPoint14: return "LAS 1.4 point";
    case ItemType::kRgb14: return "LAS 1.4 colour";
    case ItemType::kRgbNir14: return "LAS 1.4 colour and near infrared";
    case ItemType::kWavePacket14: return "LAS 1.4 wave packet";
    case ItemType::kByte14: return "LAS 1.4 extra bytes";
    }
    return "unknown";
}

// The items of each point format, in record order, before extra bytes.
std::vector<ItemType> FormatItems(unsigned format) {
    using T = ItemType;
    switch (format) {
    case 0: return {T::kPoint10};
    case 1: return {T::kPoint10, T::kGpsTime11};
    case 2: return {T::kPoint10, T::kRgb12};
    case 3: return {T::kPoint10, T::kGpsTime11, T::kRgb12};
    case 4: return {T::kPoint10, T::kGpsTime11, T::kWavePacket13};
    case 5: return {T::kPoint10, T::kGpsTime11, T::kRgb12, T::kWavePacket13};
    case 6: return {T::kPoint14};
    case 7: return {T::kPoint14, T::kRgb14};
    case 8: return {T::kPoint14, T::kRgbNir14};
    case 9: return {T::kPoint14, T::kWavePacket14};
    case 10: return {T::kPoint14, T::kRgbNir14, T::kWavePacket14};
    default: return {};
    }
}

// A result of 0 means that no size is prescribed, and the parser then only refuses an empty item.
std::uint16_t FixedSize(ItemType type) {
    switch (type) {
    case ItemType::kPoint10: return 20;
    case ItemType::kGpsTime11: return 8;
    case ItemType::kRgb12: return 6;
    case ItemType::kWavePacket13: return 29;
    case ItemType::kPoint14: return 30;
    case ItemType::kRgb14: return 6;
    case ItemType::kRgbNir14: return 8;
    case ItemType::kWavePacket14: return 29;
    default: return 0;  // extra bytes: any size
    }
}

// The coder version this reader decodes for an item.
std::uint16_t DecodedVersion(ItemType type) {
    if (type == ItemType::kWavePacket13) return 1;
    // Rests on the numbering of ItemType: the layered items are those from kPoint14 (10) up.
    // kRgb12 (8) gives 2, kRgb14 (11) gives 3.
    return static_cast<std::uint16_t>(type) >= static_cast<std::uint16_t>(ItemType::kPoint14) ? 3 : 2;
}

}  // namespace

LazLayout ParseLazLayout(const unsigned char* bytes, std::size_t size, unsigned pointFormat,
                         std::uint16_t recordLength) {
    // Has to come before the loads below: the last of them, the item count, ends exactly at byte
    // 34.
    if (size < kItems) {
        throw LazFault("the LAZ record of " + std::to_string(size) + " bytes is shorter than its " +
                       std::to_string(kItems) + "-byte header");
    }
    LazLayout layout;
    const unsigned compressor = LoadLittle<std::uint16_t>(bytes + kCompressor);
    // Tested as a number before the cast, so that layout.compressor holds one of the named values.
    if (compressor < 1 || compressor > 3) {
        throw LazFault("LAZ compressor " + std::to_string(compressor) +
                       ", where point-wise (1, 2) and layered (3) are read");
    }
    layout.compressor = static_cast<Compressor>(compressor);
    const unsigned coder = LoadLittle<std::uint16_t>(bytes + kCoder);
    if (coder != 0) throw LazFault("LAZ coder " + std::to_string(coder) + ", where the arithmetic coder (0) is read");
    layout.chunkPoints = LoadLittle<std::uint32_t>(bytes + kChunkSize);
    // Only 0 is refused; 0xFFFFFFFF passes through as kVariableChunks.
    if (layout.chunkPoints == 0) throw LazFault("the LAZ record gives chunks of 0 points");

    const std::size_t count = LoadLittle<std::uint16_t>(bytes + kItemCount);
    // The count has 16 bits, so the product stays below 400,000 and cannot overflow. Three items
    // need 34 + 18 = 52 bytes; a longer record is accepted and its tail is not read.
    if (size < kItems + count * kItemBytes) {
        throw LazFault("the LAZ record of " + std::to_string(size) + " bytes is too short for its " +
                       std::to_string(count) + " items");
    }
    const bool layered = layout.compressor == Compressor::kLayeredChunked;
    // Compressor and point format must agree: 3 goes with formats from 6 up, 1 and 2 with those
    // below. After this, `layered` alone can choose the type of extra bytes.
    if (layered != (pointFormat >= 6)) {
        throw LazFault(std::string(layered ? "layered" : "point-wise") + " LAZ chunks for point format " +
                       std::to_string(pointFormat) + ", where formats " + (layered ? "6 to 10 are" : "0 to 5 are") +
                       " coded so");
    }
    const std::vector<ItemType> expected = FormatItems(pointFormat);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* field = bytes + kItems + i * kItemBytes;
        const auto type = static_cast<ItemType>(LoadLittle<std::uint16_t>(field));
        const std::uint16_t itemSize = LoadLittle<std::uint16_t>(field + 2);
        const std::uint16_t version = LoadLittle<std::uint16_t>(field + 4);
        const std::string which = "LAZ item " + std::to_string(i);
        const ItemType extra = layered ? ItemType::kByte14 : ItemType::kByte;
        // Within the expected list the type must match its position; just past it, one item of
        // extra bytes is allowed. For format 1, items 0 and 1 must be point and gps time, item 2
        // may be extra bytes, and an item 3 is refused.
        if (i < expected.size() ? type != expected[i] : (type != extra || i != expected.size())) {
            throw LazFault(which + " is of type " + std::to_string(static_cast<unsigned>(type)) + " (" +
                           TypeName(type) + "), not what point format " + std::to_string(pointFormat) + " holds there");
        }
        const std::uint16_t fixed = FixedSize(type);
        if ((fixed != 0 && itemSize != fixed) || itemSize == 0) {
            throw LazFault(which + " (" + TypeName(type) + ") of " + std::to_string(itemSize) + " bytes");
        }
        if (version != DecodedVersion(type)) {
            throw LazFault(which + " (" + TypeName(type) + ") is coded in version " + std::to_string(version) +
                           ", where version " + std::to_string(DecodedVersion(type)) + " is read");
        }
        layout.items.push_back(LazItem{type, itemSize, version});
        total += itemSize;
    }
    // The loop checks only the items that are listed, so a list that stops early gets through it:
    // format 3 with just a point and a gps time is caught here.
    if (count < expected.size()) {
        throw LazFault("the LAZ record lists " + std::to_string(count) + " items, fewer than point format " +
                       std::to_string(pointFormat) + " holds");
    }
    // Format 3 with 4 extra bytes adds up to 20 + 8 + 6 + 4 = 38, which must be the header's
    // record length.
    if (total != recordLength) {
        throw LazFault("the LAZ items make records of " + std::to_string(total) + " bytes, where the header says " +
                       std::to_string(recordLength));
    }
    return layout;
}

}  // namespace nebutool::laz
