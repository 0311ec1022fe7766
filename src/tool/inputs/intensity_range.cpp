#include "inputs/intensity_range.h"

#include <cmath>

namespace nebutool {

void IntensityRange::Add(double value) {
    if (!std::isfinite(value)) return;
    if (!seen_ || value < low_) low_ = value;
    if (!seen_ || value > high_) high_ = value;
    seen_ = true;
}

void IntensityRange::Add(const IntensityRange& other) {
    if (!other.seen_) return;
    Add(other.low_);
    Add(other.high_);
}

std::uint16_t IntensityRange::Stretch(double value) const {
    if (!seen_ || !(high_ > low_) || std::isnan(value)) return 32768;
    if (value <= low_) return 0;
    if (value >= high_) return 65535;
    return static_cast<std::uint16_t>(std::lround((value - low_) / (high_ - low_) * 65535.0));
}

}  // namespace nebutool
