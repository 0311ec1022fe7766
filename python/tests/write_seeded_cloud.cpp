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

#include "support/point_records.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s POINTS.pts20 ARCHIVE.nebu [DESCRIPTION]\n", argv[0]);
        return 2;
    }
    std::vector<Point> points;
    if (!nebu::test::ReadPointRecords(argv[1], points)) {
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
