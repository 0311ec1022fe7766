// The library's own 20-byte records, with no header: x, y, z as 32-bit
// floats, then the colour and normal packed as HNormalRGB, in the machine's
// byte order as the library keeps them in memory and in archives.

#include <nebuapi/point.h>

#include "outputs/format_sinks.h"
#include "outputs/output_file.h"

namespace nebutool {
namespace {

using Record = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

class Pts20Sink final : public PointSink {
public:
    Pts20Sink(const std::string& path, const std::string& writeTo) : file_(path, writeTo) {}

    void Write(const std::vector<SourcePoint>& points) override {
        for (const SourcePoint& point : points) {
            Record record{static_cast<float>(point.x), static_cast<float>(point.y), static_cast<float>(point.z),
                          point.hasColour ? qkbase::HNormalRGB::FromColour(point.red, point.green, point.blue)
                                          : qkbase::HNormalRGB::FromColour(0, 0, 0)};
            if (point.hasNormal) record.attribute.SetNormal(point.nx, point.ny, point.nz);
            file_.Append(&record, sizeof record);
        }
    }

    void Finish() override { file_.Close(); }

private:
    OutputFile file_;
};

}  // namespace

std::unique_ptr<PointSink> CreatePts20Sink(const std::string& path, const std::string& writeTo) {
    return std::make_unique<Pts20Sink>(path, writeTo);
}

}  // namespace nebutool
