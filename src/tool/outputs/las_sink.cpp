// LAS 1.4, point data record format 7 (coordinates, intensity, returns, GPS
// time and RGB; 36 bytes a record), behind the 375-byte header and no
// variable-length records. Coordinates are stored as 32-bit integers times a
// scale plus an offset, chosen per axis from the bounds the sink is given:
// the offset is the minimum rounded down to a whole unit, and the scale the
// finest power of ten from 1e-7 up at which the span above the offset takes
// at most 2^30 steps. That leaves room inside the 32-bit range for points a
// little outside the bounds (rounding when the origin was added back), and
// keeps to 1e-4 or finer any cloud up to 100 km across.
//
// The 64-bit point counts and the bounds of the points written go into the
// header at Finish. The legacy 32-bit counts stay zero, as the format asks
// of the point formats from 6 on, which older readers cannot read anyway.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "outputs/format_sinks.h"
#include "outputs/little_endian.h"
#include "outputs/output_file.h"

namespace nebutool {
namespace {

constexpr std::uint16_t kHeaderBytes = 375;
constexpr std::uint16_t kRecordBytes = 36;
constexpr std::uint8_t kPointFormat = 7;
// The coordinate reference system, if any, would be WKT: required of the
// point formats from 6 on.
constexpr std::uint16_t kGlobalEncodingWkt = 1u << 4;
constexpr int kFinestExponent = -7;
constexpr double kMostSteps = 1073741824.0;  // 2^30

double PowerOfTen(int exponent) {
    double power = 1;
    for (int i = 0; i < exponent; ++i) power *= 10;
    return power;
}

// How one axis is stored: value = integer * scale + offset.
class Axis {
public:
    Axis(double min, double max) {
        if (!std::isfinite(min) || !std::isfinite(max) || max < min) min = max = 0;
        offset_ = std::floor(min);
        const double span = max - offset_;
        int exponent = kFinestExponent;
        while (exponent < 300 && Steps(span, exponent) > kMostSteps) ++exponent;
        fine_ = exponent < 0;
        // Powers of ten up to 1e22 are exact doubles: quantising multiplies
        // or divides by one of them, and the scale is the double nearest
        // 10^exponent.
        ten_ = PowerOfTen(fine_ ? -exponent : exponent);
        scale_ = fine_ ? 1 / ten_ : ten_;
    }

    double Scale() const { return scale_; }
    double Offset() const { return offset_; }
    double Value(std::int32_t stored) const { return stored * scale_ + offset_; }

    // False when `value` does not fit the 32-bit integers.
    bool Quantise(double value, std::int32_t& stored) const {
        const double steps = std::round(fine_ ? (value - offset_) * ten_ : (value - offset_) / ten_);
        if (!(steps >= std::numeric_limits<std::int32_t>::min() && steps <= std::numeric_limits<std::int32_t>::max())) {
            return false;
        }
        stored = static_cast<std::int32_t>(steps);
        return true;
    }

private:
    static double Steps(double span, int exponent) {
        return exponent < 0 ? span * PowerOfTen(-exponent) : span / PowerOfTen(exponent);
    }

    double offset_ = 0;
    double scale_ = 1;
    double ten_ = 1;
    bool fine_ = false;
};

void StoreText(unsigned char* field, std::size_t size, const char* text) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

class LasSink final : public PointSink {
public:
    LasSink(const std::string& path, const Bounds& bounds, const std::string& writeTo)
        : file_(path, writeTo), axes_{{bounds.minX, bounds.maxX}, {bounds.minY, bounds.maxY}, {bounds.minZ, bounds.maxZ}} {
        const std::time_t now = std::time(nullptr);
        if (const std::tm* date = std::gmtime(&now)) {
            dayOfYear_ = static_cast<std::uint16_t>(date->tm_yday + 1);
            year_ = static_cast<std::uint16_t>(date->tm_year + 1900);
        }
        const auto header = Header();
        file_.Append(header.bytes, sizeof header.bytes);
    }

    void Write(const std::vector<SourcePoint>& points) override {
        unsigned char record[kRecordBytes] = {};
        for (const SourcePoint& point : points) {
            const double coordinates[3] = {point.x, point.y, point.z};
            std::int32_t stored[3];
            for (int axis = 0; axis < 3; ++axis) {
                if (!axes_[axis].Quantise(coordinates[axis], stored[axis])) OutsideBounds(point);
                StoreLittle(record + 4 * axis, stored[axis]);
                if (count_ == 0 || stored[axis] < min_[axis]) min_[axis] = stored[axis];
                if (count_ == 0 || stored[axis] > max_[axis]) max_[axis] = stored[axis];
            }
            StoreLittle<std::uint16_t>(record + 12, point.hasIntensity ? point.intensity : 0);
            record[14] = 0x11;  // return 1 of 1
            // 8-bit colours spread over the 16 bits: 255 becomes 65535.
            StoreLittle<std::uint16_t>(record + 30, point.hasColour ? point.red * 257 : 0);
            StoreLittle<std::uint16_t>(record + 32, point.hasColour ? point.green * 257 : 0);
            StoreLittle<std::uint16_t>(record + 34, point.hasColour ? point.blue * 257 : 0);
            file_.Append(record, sizeof record);
            ++count_;
        }
    }

    void Finish() override {
        const auto header = Header();
        file_.Overwrite(0, header.bytes, sizeof header.bytes);
        file_.Close();
    }

private:
    struct HeaderBytes {
        unsigned char bytes[kHeaderBytes];
    };

    // The header for the points written so far.
    HeaderBytes Header() const {
        HeaderBytes header{};
        unsigned char* h = header.bytes;
        std::memcpy(h, "LASF", 4);
        StoreLittle(h + 6, kGlobalEncodingWkt);
        h[24] = 1;  // version 1.4
        h[25] = 4;
        StoreText(h + 26, 32, "nebu");
        StoreText(h + 58, 32, "nebu export");
        StoreLittle(h + 90, dayOfYear_);
        StoreLittle(h + 92, year_);
        StoreLittle(h + 94, kHeaderBytes);
        StoreLittle<std::uint32_t>(h + 96, kHeaderBytes);  // the points follow the header
        h[104] = kPointFormat;
        StoreLittle(h + 105, kRecordBytes);
        for (int axis = 0; axis < 3; ++axis) {
            StoreLittle(h + 131 + 8 * axis, axes_[axis].Scale());
            StoreLittle(h + 155 + 8 * axis, axes_[axis].Offset());
            const double max = count_ > 0 ? axes_[axis].Value(max_[axis]) : 0.0;
            const double min = count_ > 0 ? axes_[axis].Value(min_[axis]) : 0.0;
            StoreLittle(h + 179 + 16 * axis, max);
            StoreLittle(h + 187 + 16 * axis, min);
        }
        StoreLittle(h + 247, count_);
        StoreLittle(h + 255, count_);  // all of them first returns
        return header;
    }

    [[noreturn]] void OutsideBounds(const SourcePoint& point) const {
        throw OutputError(file_.Path() + ": cannot write the point (" + std::to_string(point.x) + ", " +
                          std::to_string(point.y) + ", " + std::to_string(point.z) +
                          "): it lies too far outside the bounds its scale was chosen for");
    }

    OutputFile file_;
    Axis axes_[3];
    std::uint16_t dayOfYear_ = 0;
    std::uint16_t year_ = 0;
    std::uint64_t count_ = 0;
    std::int32_t min_[3] = {};
    std::int32_t max_[3] = {};
};

}  // namespace

std::unique_ptr<PointSink> CreateLasSink(const std::string& path, const Bounds& bounds, const std::string& writeTo) {
    return std::make_unique<LasSink>(path, bounds, writeTo);
}

}  // namespace nebutool
