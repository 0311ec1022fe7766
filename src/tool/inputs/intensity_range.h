// The range of an input's intensities, found over all of its points before
// they are read, so that a point's grey (where it has no colour) is its
// intensity stretched to that range: the lowest black, the highest white.
#pragma once

#include <cstdint>

namespace nebutool {

class IntensityRange {
public:
    // Widens the range by one value; NaN and infinities are left out.
    void Add(double value);
    // Widens the range to hold `other`'s too.
    void Add(const IntensityRange& other);
    // `value` stretched onto 0..65535 (clamped to the range's ends); the
    // middle, 32768, when the range is empty or a single value, which holds
    // no contrast to stretch.
    std::uint16_t Stretch(double value) const;

private:
    double low_ = 0;
    double high_ = 0;
    bool seen_ = false;
};

}  // namespace nebutool
