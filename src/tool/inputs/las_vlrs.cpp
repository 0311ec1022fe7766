/*
 * Walks the variable-length records of a LAS file to find its coordinate reference system or the
 * place of one particular record. WalkVlrs does the stepping and bounds checks for both: it copies
 * each record header, leaves the file at the body and calls back, ending early when the callback
 * returns true. ReadLasCrs goes through all records, gathering values in a Found and choosing
 * among them at the end, whereas FindLasVlr stops at its first match without reading the body. The
 * checks rely on Fail throwing, since the reads they guard follow directly.
 */
#include "inputs/las_vlrs.h"

#include <cstring>
#include <string>

#include "inputs/byte_order.h"
#include "las_geokeys.h"

namespace nebutool {
namespace {

// Both kinds of header have the user id at byte 2, the record id at 18 and the body length at 20.
// The extended one is 6 bytes longer because its length takes 8 bytes instead of 2.
constexpr std::uint64_t kVlrHeader = 54;
constexpr std::uint64_t kEvlrHeader = 60;
constexpr std::uint64_t kEvlrStartField = 235;  // of the header
using namespace geokeys;

// Zero, or an empty wkt, means that no record gave the value; ReadGeoKeys skips zero values, so
// the two cannot be confused.
struct Found {
    std::uint16_t projected = 0;
    std::uint16_t geographic = 0;
    std::uint16_t linearUnits = 0;
    std::string wkt;
};

void ReadGeoKeys(const unsigned char* bytes, std::uint64_t length, InputFile& file, std::uint64_t at, Found& found) {
    if (length < 8) {
        file.Fail(at, "GeoKeyDirectory of " + std::to_string(length) + " bytes, shorter than its 8-byte header");
    }
    const std::uint64_t keys = LoadLittle<std::uint16_t>(bytes + 6);
    // Each key takes 8 bytes after the 8-byte header, so 3 keys need 32 bytes. With this checked,
    // the loop stays inside the body.
    if (8 + 8 * keys > length) {
        file.Fail(at,
                  "GeoKeyDirectory of " + std::to_string(length) + " bytes lists " + std::to_string(keys) + " keys");
    }
    for (std::uint64_t k = 0; k < keys; ++k) {
        const unsigned char* key = bytes + 8 + 8 * k;
        const std::uint16_t id = LoadLittle<std::uint16_t>(key);
        const std::uint16_t location = LoadLittle<std::uint16_t>(key + 2);
        const std::uint16_t value = LoadLittle<std::uint16_t>(key + 6);
        // A location other than 0 means the last field points into another record instead of
        // holding the value itself. Where a key is repeated, the later usable value wins.
        if (location != 0 || value == 0 || value == kUserDefined) continue;
        if (id == kProjectedType) found.projected = value;
        if (id == kGeographicType) found.geographic = value;
        if (id == kProjectedLinearUnits) found.linearUnits = value;
    }
}

// The text up to its first NUL, without trailing blanks.
std::string ReadWkt(const unsigned char* bytes, std::uint64_t length) {
    std::string wkt(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    // The string's own terminator stops strlen even if the body holds no NUL.
    wkt.resize(std::strlen(wkt.c_str()));
    while (!wkt.empty() && (wkt.back() == ' ' || wkt.back() == '\n' || wkt.back() == '\r')) wkt.pop_back();
    return wkt;
}

// Reads what the record of the given header says, when it is one of the
// projection records; its body of `length` bytes is at the file's offset.
void Visit(InputFile& file, const unsigned char* recordHeader, std::uint64_t length, Found& found) {
    // Compares the whole array by sizeof, so kUserId has to be an array and not a pointer.
    if (std::memcmp(recordHeader + 2, kUserId, sizeof kUserId) != 0) return;
    const std::uint16_t id = LoadLittle<std::uint16_t>(recordHeader + 18);
    if (id != kDirectoryRecord && id != kWktRecord) return;
    // Noted before Take moves the file on, so that errors name the start of the body.
    const std::uint64_t at = file.Offset();
    // An extended record's length is a 64-bit number from the file, so it is bounded before it is
    // narrowed and taken.
    if (length > InputFile::kChunkBytes) {
        file.Fail(at, "projection record of " + std::to_string(length) + " bytes, beyond the " +
                          std::to_string(InputFile::kChunkBytes) + " read");
    }
    const unsigned char* bytes = file.Take(static_cast<std::size_t>(length));
    if (bytes == nullptr) {
        file.Fail(file.Size(), "the file ends inside the projection record at byte " + std::to_string(at));
    }
    if (id == kDirectoryRecord) ReadGeoKeys(bytes, length, file, at, found);
    if (id == kWktRecord) found.wkt = ReadWkt(bytes, length);
}

// The fixed header of the record at `at`, which the caller has checked to
// be in the file.
const unsigned char* RecordHeader(InputFile& file, std::uint64_t at, std::size_t size) {
    file.Seek(at);
    const unsigned char* bytes = file.Take(size);
    if (bytes == nullptr) file.Fail(file.Size(), "the file ends inside the record at byte " + std::to_string(at));
    return bytes;
}

// Calls visit(recordHeader, length) for each VLR, then each extended VLR
// when `extended`, the file positioned at the record's body.
template <class Visit>
void WalkVlrs(InputFile& file, const LasHeader& header, bool extended, Visit&& visit) {
    std::uint64_t at = header.headerSize;
    for (std::uint32_t i = 0; i < header.vlrCount; ++i) {
        const std::string fits = "VLR " + std::to_string(i) + " of " + std::to_string(header.vlrCount) +
                                 " runs past the start of the point data at byte " + std::to_string(header.pointOffset);
        if (header.pointOffset - at < kVlrHeader) file.Fail(at, fits);
        unsigned char recordHeader[kVlrHeader];
        // Copied out so that the header stays usable whatever the callback reads from the file.
        std::memcpy(recordHeader, RecordHeader(file, at, kVlrHeader), kVlrHeader);
        const std::uint64_t length = LoadLittle<std::uint16_t>(recordHeader + 20);
        // Keeps `at` from passing the point data, so the subtraction for the next record cannot
        // wrap. With `at` 227 and points at 400, 119 bytes remain after the header: a length of
        // 119 fits, 120 fails.
        if (header.pointOffset - at - kVlrHeader < length) file.Fail(at, fits);
        if (visit(recordHeader, length)) return;
        at += kVlrHeader + length;
    }
    if (extended && header.versionMinor >= 4 && header.evlrCount > 0) {
        // Checked first because the loop subtracts `at` from the file size, which would wrap for a
        // start past the end.
        if (header.evlrStart > file.Size()) {
            file.Fail(kEvlrStartField, "extended VLRs at byte " + std::to_string(header.evlrStart) +
                                           ", past the end of the file at byte " + std::to_string(file.Size()));
        }
        at = header.evlrStart;
        for (std::uint32_t i = 0; i < header.evlrCount; ++i) {
            const std::string fits = "extended VLR " + std::to_string(i) + " of " + std::to_string(header.evlrCount) +
                                     " runs past the end of the file at byte " + std::to_string(file.Size());
            if (file.Size() - at < kEvlrHeader) file.Fail(at, fits);
            unsigned char recordHeader[kEvlrHeader];
            std::memcpy(recordHeader, RecordHeader(file, at, kEvlrHeader), kEvlrHeader);
            const std::uint64_t length = LoadLittle<std::uint64_t>(recordHeader + 20);
            // Subtracts instead of adding up the end, as a 64-bit length close to the maximum
            // would overflow the sum.
            if (file.Size() - at - kEvlrHeader < length) file.Fail(at, fits);
            if (visit(recordHeader, length)) return;
            at += kEvlrHeader + length;
        }
    }
}

}  // namespace

std::optional<VlrBody> FindLasVlr(InputFile& file, const LasHeader& header, const char* userId,
                                  std::uint16_t recordId) {
    std::optional<VlrBody> body;
    // The 16-byte user id field holds the id, then NULs where it is shorter.
    const std::size_t idLength = std::strlen(userId);
    WalkVlrs(file, header, false, [&](const unsigned char* recordHeader, std::uint64_t length) {
        const unsigned char* id = recordHeader + 2;
        // The byte after the id must be NUL, or "LASF" would also match a field holding
        // "LASF_Spec". An id of 16 bytes fills the field and has no NUL; a longer one must not be
        // passed, as the comparison would run into the record id.
        if (std::memcmp(id, userId, idLength) != 0 || (idLength < 16 && id[idLength] != 0)) return false;
        if (LoadLittle<std::uint16_t>(recordHeader + 18) != recordId) return false;
        body = VlrBody{file.Offset(), length};
        return true;
    });
    return body;
}

void ReadLasCrs(InputFile& file, const LasHeader& header, SourceInfo& info) {
    Found found;
    WalkVlrs(file, header, true, [&](const unsigned char* recordHeader, std::uint64_t length) {
        Visit(file, recordHeader, length, found);
        return false;
    });
    // The projected code wins, since a projected system also names the geographic one beneath it:
    // 32633 with 4326 gives "EPSG:32633". The WKT serves only when neither code is there.
    const std::uint16_t epsg = found.projected != 0 ? found.projected : found.geographic;
    info.crs = epsg != 0 ? "EPSG:" + std::to_string(epsg) : found.wkt;
    // Any other unit code, or none, leaves info.units as it was.
    if (found.linearUnits == 9001) info.units = "metre";
    if (found.linearUnits == 9002) info.units = "foot";
    if (found.linearUnits == 9003) info.units = "US survey foot";
}

}  // namespace nebutool
