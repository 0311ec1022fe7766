#include "input_transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "archive_points.h"
#include "inputs/input_file.h"
#include "inputs/text_fields.h"
#include "record_source.h"

namespace nebutool {
namespace {

// A transform is a few lines; a larger file is not one.
constexpr std::size_t kMostTransformBytes = 64 * 1024;
// How far a quaternion's length may be from 1 and still be a rotation, for
// the digits registration files print.
constexpr double kQuaternionTolerance = 1e-4;

[[noreturn]] void Refuse(const std::string& path, const std::string& what) { throw InputError(path + ": " + what); }

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

InputTransform::InputTransform(const double (&rows)[12]) {
    std::copy(rows, rows + 12, rows_);
    const auto a = [&](int r, int c) { return rows_[r * 4 + c]; };
    // The cofactors over the determinant: the inverse transpose.
    const double cofactors[9] = {
        a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1), a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2), a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0),
        a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2), a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0), a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1),
        a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1), a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2), a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0),
    };
    const double determinant = a(0, 0) * cofactors[0] + a(0, 1) * cofactors[1] + a(0, 2) * cofactors[2];
    for (int i = 0; i < 9; ++i) normalRows_[i] = cofactors[i] / determinant;
}

void InputTransform::Apply(double& x, double& y, double& z) const {
    const double px = x, py = y, pz = z;
    x = rows_[0] * px + rows_[1] * py + rows_[2] * pz + rows_[3];
    y = rows_[4] * px + rows_[5] * py + rows_[6] * pz + rows_[7];
    z = rows_[8] * px + rows_[9] * py + rows_[10] * pz + rows_[11];
}

void InputTransform::ApplyToNormal(float& nx, float& ny, float& nz) const {
    const double m[3] = {nx, ny, nz};
    double turned[3];
    for (int r = 0; r < 3; ++r) turned[r] = normalRows_[r * 3] * m[0] + normalRows_[r * 3 + 1] * m[1] + normalRows_[r * 3 + 2] * m[2];
    const double length = std::sqrt(turned[0] * turned[0] + turned[1] * turned[1] + turned[2] * turned[2]);
    if (!(length > 0)) return;
    nx = static_cast<float>(turned[0] / length);
    ny = static_cast<float>(turned[1] / length);
    nz = static_cast<float>(turned[2] / length);
}

Bounds InputTransform::ApplyTo(const Bounds& bounds) const {
    Bounds box{HUGE_VAL, HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int corner = 0; corner < 8; ++corner) {
        double x = corner & 1 ? bounds.maxX : bounds.minX;
        double y = corner & 2 ? bounds.maxY : bounds.minY;
        double z = corner & 4 ? bounds.maxZ : bounds.minZ;
        Apply(x, y, z);
        box.minX = std::min(box.minX, x);
        box.minY = std::min(box.minY, y);
        box.minZ = std::min(box.minZ, z);
        box.maxX = std::max(box.maxX, x);
        box.maxY = std::max(box.maxY, y);
        box.maxZ = std::max(box.maxZ, z);
    }
    return box;
}

InputTransform ParseTransform(std::string_view text, const std::string& path) {
    std::vector<double> numbers;
    std::vector<std::string_view> fields;
    ForEachLine(text, true, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        SplitFields(line, " \t\r\f\v,", fields);
        for (const std::string_view field : fields) {
            double value = 0;
            if (!ParseNumber(field, value)) Refuse(path, "not a number: " + Quote(field));
            if (!std::isfinite(value)) Refuse(path, "number " + std::to_string(numbers.size() + 1) + " is not finite");
            numbers.push_back(value);
        }
        return true;
    });
    double rows[12];
    if (numbers.size() == 16) {
        if (numbers[12] != 0 || numbers[13] != 0 || numbers[14] != 0 || numbers[15] != 1) {
            Refuse(path, "the matrix's last row is not 0 0 0 1");
        }
        std::copy(numbers.begin(), numbers.begin() + 12, rows);
    } else if (numbers.size() == 7) {
        double w = numbers[3], x = numbers[4], y = numbers[5], z = numbers[6];
        const double length = std::sqrt(w * w + x * x + y * y + z * z);
        if (!(std::fabs(length - 1) <= kQuaternionTolerance)) {
            Refuse(path, "the quaternion qw qx qy qz has length " + Number(length) + ", not 1: it is not a rotation");
        }
        w /= length;
        x /= length;
        y /= length;
        z /= length;
        const double rotation[12] = {
            1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),     numbers[0],
            2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),     numbers[1],
            2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y), numbers[2],
        };
        std::copy(rotation, rotation + 12, rows);
    } else {
        Refuse(path, "holds " + std::to_string(numbers.size()) +
                         " numbers; a transform is 16 (a 4x4 matrix, row by row) or 7 (tx ty tz qw qx qy qz)");
    }
    const InputTransform transform(rows);
    // A matrix that flattens space has no inverse to turn normals by, and
    // no registration gives one.
    const double determinant = rows[0] * (rows[5] * rows[10] - rows[6] * rows[9]) -
                               rows[1] * (rows[4] * rows[10] - rows[6] * rows[8]) +
                               rows[2] * (rows[4] * rows[9] - rows[5] * rows[8]);
    if (!(std::fabs(determinant) > 1e-12)) Refuse(path, "the matrix is singular: it flattens the points");
    return transform;
}

InputTransform ReadTransformFile(const std::string& path) {
    InputFile file(path);
    if (file.Size() > kMostTransformBytes) {
        Refuse(path, "is " + std::to_string(file.Size()) + " bytes, too large for a transform");
    }
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    text.resize(file.Read(reinterpret_cast<unsigned char*>(text.data()), text.size()));
    return ParseTransform(text, path);
}

namespace {

// The source's points moved by the transform as they are read; a source of
// fixed-size records stays one, its records decoded through DecodeRecord.
class TransformedSource : public PointSource, public RecordSource {
public:
    TransformedSource(std::unique_ptr<PointSource> source, const InputTransform& transform)
        : source_(std::move(source)), transform_(transform), info_(source_->Info()), records_(source_->Records()) {
        if (info_.bounds) info_.bounds = transform_.ApplyTo(*info_.bounds);
    }

    const SourceInfo& Info() const override { return info_; }

    std::size_t Read(std::vector<SourcePoint>& out, std::size_t max) override {
        const std::size_t added = source_->Read(out, max);
        for (std::size_t i = out.size() - added; i < out.size(); ++i) Move(out[i]);
        return added;
    }

    // The records left out here are the ones the source's Decode would
    // have counted, which is never called.
    SourceReport Report() const override {
        SourceReport report = source_->Report();
        report.notFinite += leftOut_.load(std::memory_order_relaxed);
        return report;
    }

    std::string Where(const SourcePoint& point) const override { return source_->Where(point); }

    RecordSource* Records() override { return records_ == nullptr ? nullptr : this; }
    void ReadAhead() override { source_->ReadAhead(); }

    std::size_t ReadRecords(RecordBatch& batch, std::size_t max) override { return records_->ReadRecords(batch, max); }

    bool DecodeRecord(const RecordBatch& batch, std::size_t index, SourcePoint& point) const override {
        if (!records_->DecodeRecord(batch, index, point)) return false;
        Move(point);
        return true;
    }

    std::size_t Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                       ArchivePoint* out) const override {
        std::size_t written = 0;
        for (std::size_t i = first; i < end; ++i) {
            SourcePoint point;
            if (DecodeRecord(batch, i, point)) out[written++] = ToArchivePoint(point, origin);
        }
        leftOut_.fetch_add(end - first - written, std::memory_order_relaxed);
        return written;
    }

private:
    void Move(SourcePoint& point) const {
        transform_.Apply(point.x, point.y, point.z);
        if (point.hasNormal) transform_.ApplyToNormal(point.nx, point.ny, point.nz);
    }

    std::unique_ptr<PointSource> source_;
    InputTransform transform_;
    SourceInfo info_;
    RecordSource* records_;
    mutable std::atomic<std::uint64_t> leftOut_{0};
};

}  // namespace

std::unique_ptr<PointSource> Transformed(std::unique_ptr<PointSource> source, const InputTransform& transform) {
    return std::make_unique<TransformedSource>(std::move(source), transform);
}

}  // namespace nebutool
