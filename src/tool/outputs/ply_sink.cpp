// PLY, binary little-endian: x y z as double, red green blue as uchar, nx ny
// nz as float, 39 bytes a vertex. The vertex count is known only at the end,
// so the header holds a field of fixed width for it, overwritten at Finish;
// that keeps the file a stream of records behind a header of known size.

#include <cstdint>
#include <string>

#include "outputs/format_sinks.h"
#include "outputs/little_endian.h"
#include "outputs/output_file.h"

namespace nebutool {
namespace {

constexpr std::size_t kVertexBytes = 3 * 8 + 3 + 3 * 4;
// Wide enough for any 64-bit count; the digits come first, then spaces,
// which PLY readers skip as they split the line into words.
constexpr std::size_t kCountWidth = 20;

std::string CountField(std::uint64_t count) {
    std::string field = std::to_string(count);
    field.resize(kCountWidth, ' ');
    return field;
}

class PlySink final : public PointSink {
public:
    PlySink(const std::string& path, const std::string& writeTo) : file_(path, writeTo) {
        std::string header = "ply\nformat binary_little_endian 1.0\ncomment written by nebu export\nelement vertex ";
        countOffset_ = header.size();
        header += CountField(0);
        header +=
            "\nproperty double x\nproperty double y\nproperty double z\n"
            "property uchar red\nproperty uchar green\nproperty uchar blue\n"
            "property float nx\nproperty float ny\nproperty float nz\nend_header\n";
        file_.Append(header.data(), header.size());
    }

    void Write(const std::vector<SourcePoint>& points) override {
        unsigned char vertex[kVertexBytes];
        for (const SourcePoint& point : points) {
            StoreLittle(vertex, point.x);
            StoreLittle(vertex + 8, point.y);
            StoreLittle(vertex + 16, point.z);
            vertex[24] = point.hasColour ? point.red : 0;
            vertex[25] = point.hasColour ? point.green : 0;
            vertex[26] = point.hasColour ? point.blue : 0;
            StoreLittle(vertex + 27, point.hasNormal ? point.nx : 0.0f);
            StoreLittle(vertex + 31, point.hasNormal ? point.ny : 0.0f);
            StoreLittle(vertex + 35, point.hasNormal ? point.nz : 0.0f);
            file_.Append(vertex, sizeof vertex);
        }
        count_ += points.size();
    }

    void Finish() override {
        const std::string field = CountField(count_);
        file_.Overwrite(countOffset_, field.data(), field.size());
        file_.Close();
    }

private:
    OutputFile file_;
    std::size_t countOffset_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace

std::unique_ptr<PointSink> CreatePlySink(const std::string& path, const std::string& writeTo) {
    return std::make_unique<PlySink>(path, writeTo);
}

}  // namespace nebutool
