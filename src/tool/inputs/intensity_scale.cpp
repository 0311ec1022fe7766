#include "inputs/intensity_scale.h"

#include <cmath>

namespace nebutool {

void IntensityScale::Sample(double value) {
    if (std::isnan(value)) return;
    if (!sampled_ || value < sampleMin_) sampleMin_ = value;
    if (!sampled_ || value > sampleMax_) sampleMax_ = value;
    sampled_ = true;
}

void IntensityScale::Choose() {
    low_ = 0;
    if (!sampled_) {
        high_ = 65535;
    } else if (sampleMin_ < 0) {
        low_ = -2048;
        high_ = 2047;
    } else if (sampleMax_ <= 1) {
        high_ = 1;
    } else if (sampleMax_ <= 255) {
        high_ = 255;
    } else {
        high_ = 65535;
    }
}

std::uint16_t IntensityScale::Map(double value) const {
    if (std::isnan(value) || value <= low_) return 0;
    if (value >= high_) return 65535;
    return static_cast<std::uint16_t>(std::lround((value - low_) / (high_ - low_) * 65535.0));
}

}  // namespace nebutool
