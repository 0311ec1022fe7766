#include "format/scan_info_header.h"

#include "format/header_fields.h"

namespace nebu {

std::uint32_t ScanInfoHeader::PayloadSize(std::uint32_t version) const {
    const std::uint32_t present = PresentFields<ScanInfoHeader>(version);
    return (present > 0 ? 8 : 0) + (present > 1 ? kBoxBytes : 0);
}

bool ScanInfoHeader::ReadPayload(ByteReader& payload, std::uint32_t version) {
    RequireReadableVersion(version, kLowestVersionRead);
    const std::uint32_t present = PresentFields<ScanInfoHeader>(version);
    std::uint64_t count = pointCount;
    Box box = boundingBox;
    if (present > 0 && !payload.U64(count)) return false;
    if (present > 1 && !ReadBox(payload, box)) return false;
    pointCount = count;
    boundingBox = box;
    return true;
}

void ScanInfoHeader::WritePayload(ByteWriter& payload, std::uint32_t version) const {
    const std::uint32_t present = PresentFields<ScanInfoHeader>(version);
    if (present > 0) payload.U64(pointCount);
    if (present > 1) WriteBox(payload, boundingBox);
}

}  // namespace nebu
