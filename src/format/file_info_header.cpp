/*
 * Stores a date text, a 64-bit time and a second text, in that order, as far as the version's
 * field count reaches. Reading works on copies and moves them into the members once every present
 * field has decoded, so a failed read changes nothing.
 */
#include "format/file_info_header.h"

#include "format/header_fields.h"

namespace nebu {

std::uint32_t FileInfoHeader::PayloadSize(std::uint32_t version) const {
    const std::uint32_t present = PresentFields<FileInfoHeader>(version);
    // Texts are measured in UTF-16 units, just as WriteText emits them: a date of 19 units and an
    // empty extra text give 42 + 8 + 4 = 54 bytes.
    return (present > 0 ? TextBytes(creationDate) : 0) + (present > 1 ? 8 : 0) + (present > 2 ? TextBytes(extraText) : 0);
}

bool FileInfoHeader::ReadPayload(ByteReader& payload, std::uint32_t version) {
    RequireReadableVersion(version, kLowestVersionRead);
    const std::uint32_t present = PresentFields<FileInfoHeader>(version);
    std::wstring date = creationDate;
    std::uint64_t time = creationTime;
    std::wstring extra = extraText;
    if (present > 0 && !ReadText(payload, date)) return false;
    if (present > 1 && !payload.U64(time)) return false;
    if (present > 2 && !ReadText(payload, extra)) return false;
    creationDate = std::move(date);
    creationTime = time;
    extraText = std::move(extra);
    return true;
}

void FileInfoHeader::WritePayload(ByteWriter& payload, std::uint32_t version) const {
    const std::uint32_t present = PresentFields<FileInfoHeader>(version);
    if (present > 0) WriteText(payload, creationDate);
    if (present > 1) payload.U64(creationTime);
    if (present > 2) WriteText(payload, extraText);
}

}  // namespace nebu
