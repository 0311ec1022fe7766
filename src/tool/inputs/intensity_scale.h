// Intensities as files give them, in ranges that differ from file to file,
// brought to the full 16 bits of SourcePoint::intensity.
#pragma once

#include <cstdint>

namespace nebutool {

// The range of a file's intensities is chosen once, from the values of its
// first chunk, so that every point of the file is scaled alike:
//   - any value below 0: PTS scanners' signed 12 bits, -2048..2047;
//   - else all values at most 1: a fraction, 0..1;
//   - else all values at most 255: 8 bits, 0..255;
//   - else 16 bits, 0..65535.
// The chosen range maps linearly onto 0..65535; later values outside it are
// clamped to its ends.
class IntensityScale {
public:
    // Widens the sample by one value; NaN is left out.
    void Sample(double value);
    // Fixes the range from the values sampled so far (16 bits when none).
    void Choose();
    std::uint16_t Map(double value) const;

private:
    double sampleMin_ = 0;
    double sampleMax_ = 0;
    bool sampled_ = false;
    double low_ = 0;
    double high_ = 65535;
};

}  // namespace nebutool
