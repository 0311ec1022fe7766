// Writes a seeded cloud archive from a file of raw 20-byte point records, as
// a C++ host would, so that the Python tests can compare the Python writer's
// archive with this one byte for byte.
//
//   write_seeded_cloud POINTS.pts20 ARCHIVE.nebu [DESCRIPTION]
//
// The points go to NEBUCloudWriter(ARCHIVE, 0.25, seeded) in one
// AddToPointCloud call; DESCRIPTION (UTF-8), when given, is kept with
// SetDescription. Exit code 0 when Close succeeded, 1 otherwise.
#include <nebuapi/cloud_writer.h>
#include <nebuapi/point.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
constexpr std::size_t kRecordBytes = 20;

std::uint32_t ReadU32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

float ReadF32(const unsigned char* bytes) {
    const std::uint32_t bits = ReadU32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::int16_t ReadI16(const unsigned char* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
}

Point DecodeRecord(const unsigned char* record) {
    Point point{};
    point.x = ReadF32(record);
    point.y = ReadF32(record + 4);
    point.z = ReadF32(record + 8);
    point.attribute.red = record[12];
    point.attribute.green = record[13];
    point.attribute.blue = record[14];
    point.attribute.reserved = record[15];
    point.attribute.normalU = ReadI16(record + 16);
    point.attribute.normalV = ReadI16(record + 18);
    return point;
}

// UTF-8 to the wide form the library takes (one wchar_t per code point, as
// on Linux); malformed bytes are taken as they are.
std::wstring Widen(const std::string& text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 1;
        if (length == 1 || i + length > text.size()) {
            wide.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        std::uint32_t code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        wide.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return wide;
}

bool ReadPoints(const char* path, std::vector<Point>& points) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() % kRecordBytes != 0) return false;
    points.reserve(bytes.size() / kRecordBytes);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kRecordBytes) {
        points.push_back(DecodeRecord(bytes.data() + offset));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s POINTS.pts20 ARCHIVE.nebu [DESCRIPTION]\n", argv[0]);
        return 2;
    }
    std::vector<Point> points;
    if (!ReadPoints(argv[1], points)) {
        std::fprintf(stderr, "%s: not a file of whole 20-byte records\n", argv[1]);
        return 1;
    }
    try {
        nebuapi::NEBUCloudWriter writer(Widen(argv[2]), 0.25, true);
        const bool written = writer.AddToPointCloud(points) && (argc != 4 || writer.SetDescription(Widen(argv[3])));
        if (!written || !writer.Close()) {
            writer.Discard();
            std::fprintf(stderr, "%s: the archive could not be written\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.what());
        return 1;
    }
    return 0;
}
