#include "inputs/las_header.h"

#include <cmath>
#include <sstream>
#include <string>

#include "inputs/byte_order.h"

namespace nebutool {
namespace {

// Field offsets of the public header block.
constexpr std::uint64_t kVersionMajor = 24;
constexpr std::uint64_t kHeaderSize = 94;
constexpr std::uint64_t kPointOffset = 96;
constexpr std::uint64_t kVlrCount = 100;
constexpr std::uint64_t kPointFormat = 104;
constexpr std::uint64_t kRecordLength = 105;
constexpr std::uint64_t kLegacyPointCount = 107;
constexpr std::uint64_t kScale = 131;
constexpr std::uint64_t kOffset = 155;
constexpr std::uint64_t kMaxX = 179;
constexpr std::uint64_t kEvlrStart = 235;
constexpr std::uint64_t kEvlrCount = 243;
constexpr std::uint64_t kPointCount = 247;

// The header's size in each minor version: 1.0 to 1.2, 1.3 (waveform
// start), 1.4 (extended VLRs and 64-bit counts).
std::uint16_t MinimumHeaderSize(unsigned minor) { return minor <= 2 ? 227 : minor == 3 ? 235 : 375; }

std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::uint16_t MinimumRecordLength(unsigned pointFormat) {
    static constexpr std::uint16_t kLengths[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return pointFormat <= 10 ? kLengths[pointFormat] : 0;
}

std::uint16_t ColourOffset(unsigned pointFormat) {
    static constexpr std::uint16_t kOffsets[] = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};
    return pointFormat <= 10 ? kOffsets[pointFormat] : 0;
}

LasHeader ReadLasHeader(InputFile& file) {
    // What is read of the file is checked against what was read, not only
    // against its size, so a file cut while it is read cannot be read past.
    constexpr std::uint16_t kSmallest = 227;
    file.Seek(0);
    const std::string_view view = file.Peek(MinimumHeaderSize(4));
    const auto* bytes = reinterpret_cast<const unsigned char*>(view.data());
    const std::uint64_t available = view.size();
    if (available < kSmallest) {
        file.Fail(available, "the file ends inside the LAS header of at least " + std::to_string(kSmallest) + " bytes");
    }
    LasHeader header;

    const unsigned major = bytes[kVersionMajor];
    header.versionMinor = bytes[kVersionMajor + 1];
    if (major != 1 || header.versionMinor > 4) {
        file.Fail(kVersionMajor, "version " + std::to_string(major) + "." + std::to_string(header.versionMinor) +
                                     ", where LAS 1.0 to 1.4 are read");
    }
    const std::string version = "LAS 1." + std::to_string(header.versionMinor);

    header.headerSize = LoadLittle<std::uint16_t>(bytes + kHeaderSize);
    const std::uint16_t minimumHeader = MinimumHeaderSize(header.versionMinor);
    if (header.headerSize < minimumHeader) {
        file.Fail(kHeaderSize, "header size " + std::to_string(header.headerSize) + " is below the " +
                                   std::to_string(minimumHeader) + " bytes of " + version);
    }
    if (header.headerSize > file.Size()) {
        file.Fail(kHeaderSize, "header size " + std::to_string(header.headerSize) +
                                   " runs past the end of the file at byte " + std::to_string(file.Size()));
    }
    if (available < minimumHeader) file.Fail(available, "the file ends inside the header");

    header.pointOffset = LoadLittle<std::uint32_t>(bytes + kPointOffset);
    if (header.pointOffset < header.headerSize || header.pointOffset > file.Size()) {
        file.Fail(kPointOffset, "point data offset " + std::to_string(header.pointOffset) +
                                    " is not between the header's end at byte " + std::to_string(header.headerSize) +
                                    " and the file's at byte " + std::to_string(file.Size()));
    }
    header.vlrCount = LoadLittle<std::uint32_t>(bytes + kVlrCount);

    const unsigned formatByte = bytes[kPointFormat];
    header.compressed = (formatByte & 0xC0) != 0;
    header.pointFormat = formatByte & 0x3Fu;
    if (header.pointFormat > 10) {
        file.Fail(kPointFormat,
                  "point format " + std::to_string(header.pointFormat) + ", where formats 0 to 10 are read");
    }
    header.recordLength = LoadLittle<std::uint16_t>(bytes + kRecordLength);
    const std::uint16_t minimumRecord = MinimumRecordLength(header.pointFormat);
    if (header.recordLength < minimumRecord) {
        file.Fail(kRecordLength, "point record length " + std::to_string(header.recordLength) + " is below the " +
                                     std::to_string(minimumRecord) + " bytes of point format " +
                                     std::to_string(header.pointFormat));
    }

    // LAS 1.4 counts in 64 bits, and leaves the legacy count 0 where it
    // cannot hold the count or the format.
    std::uint64_t countField = kLegacyPointCount;
    header.pointCount = LoadLittle<std::uint32_t>(bytes + kLegacyPointCount);
    if (header.versionMinor >= 4) {
        const std::uint64_t count = LoadLittle<std::uint64_t>(bytes + kPointCount);
        if (count != 0 || header.pointCount == 0) {
            header.pointCount = count;
            countField = kPointCount;
        }
        header.evlrStart = LoadLittle<std::uint64_t>(bytes + kEvlrStart);
        header.evlrCount = LoadLittle<std::uint32_t>(bytes + kEvlrCount);
    }
    // Compressed records take less room; the LAZ input checks its chunks.
    const std::uint64_t room = file.Size() - header.pointOffset;
    if (!header.compressed && header.pointCount > room / header.recordLength) {
        file.Fail(countField, std::to_string(header.pointCount) + " points of " + std::to_string(header.recordLength) +
                                  " bytes from byte " + std::to_string(header.pointOffset) +
                                  " run past the end of the file at byte " + std::to_string(file.Size()));
    }

    static constexpr const char* kAxes[] = {"X", "Y", "Z"};
    for (int axis = 0; axis < 3; ++axis) {
        header.scale[axis] = LoadLittle<double>(bytes + kScale + 8 * axis);
        header.offset[axis] = LoadLittle<double>(bytes + kOffset + 8 * axis);
        if (!std::isfinite(header.scale[axis]) || header.scale[axis] == 0) {
            file.Fail(kScale + 8 * axis,
                      std::string(kAxes[axis]) + " scale " + Number(header.scale[axis]) + " is not a usable scale");
        }
        if (!std::isfinite(header.offset[axis])) {
            file.Fail(kOffset + 8 * axis,
                      std::string(kAxes[axis]) + " offset " + Number(header.offset[axis]) + " is not finite");
        }
    }
    // Bounds as max X, min X, max Y, min Y, max Z, min Z.
    double limits[6];
    bool usable = true;
    for (int i = 0; i < 6; ++i) {
        limits[i] = LoadLittle<double>(bytes + kMaxX + 8 * i);
        usable = usable && std::isfinite(limits[i]);
    }
    if (usable && limits[1] <= limits[0] && limits[3] <= limits[2] && limits[5] <= limits[4]) {
        header.bounds = Bounds{limits[1], limits[3], limits[5], limits[0], limits[2], limits[4]};
    }
    return header;
}

}  // namespace nebutool
