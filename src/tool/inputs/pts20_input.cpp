// Raw 20-byte points as the library stores them: x, y, z as little-endian
// 32-bit floats, then the HNormalRGB attribute (colour, reserved byte, the
// octahedral normal as two little-endian 16-bit integers).
#include <nebuapi/point.h>

#include <cmath>

#include "input_formats.h"
#include "inputs/byte_order.h"
#include "inputs/input_file.h"

namespace nebutool {
namespace {

constexpr std::size_t kRecordBytes = 20;

class Pts20Source : public PointSource {
public:
    explicit Pts20Source(const std::string& path) : file_(path) {
        info_.format = "pts20";
        const std::uint64_t whole = file_.Size() / kRecordBytes;
        const std::uint64_t rest = file_.Size() % kRecordBytes;
        if (rest != 0) {
            file_.Fail(whole * kRecordBytes, "the file ends inside point " + std::to_string(whole) + " (" +
                                                 std::to_string(rest) +
                                                 " of its 20 bytes); a .pts20 file holds whole points only");
        }
        info_.pointCount = whole;
    }

    const SourceInfo& Info() const override { return info_; }

    std::size_t Read(std::vector<SourcePoint>& out, std::size_t max) override {
        std::size_t added = 0;
        while (added < max) {
            const unsigned char* record = file_.Take(kRecordBytes);
            if (record == nullptr) break;
            SourcePoint point;
            point.x = LoadLittle<float>(record);
            point.y = LoadLittle<float>(record + 4);
            point.z = LoadLittle<float>(record + 8);
            if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) continue;
            qkbase::HNormalRGB attribute = qkbase::HNormalRGB::FromColour(record[12], record[13], record[14]);
            attribute.normalU = LoadLittle<std::int16_t>(record + 16);
            attribute.normalV = LoadLittle<std::int16_t>(record + 18);
            point.red = attribute.red;
            point.green = attribute.green;
            point.blue = attribute.blue;
            point.hasColour = true;
            attribute.GetNormal(point.nx, point.ny, point.nz);
            point.hasNormal = true;
            out.push_back(point);
            ++added;
        }
        return added;
    }

private:
    InputFile file_;
    SourceInfo info_;
};

}  // namespace

std::unique_ptr<PointSource> TryOpenPts20(const std::string& path, std::string_view) {
    if (LowerExtension(path) != ".pts20") return nullptr;
    return std::make_unique<Pts20Source>(path);
}

}  // namespace nebutool
