// The median of the last five values seen, kept sorted with a bias that
// alternates, as the coordinate models of LAZ predict a difference from the
// differences before it.
#pragma once

#include <cstdint>

namespace nebutool::laz {

// Keeps five sorted values, the middle one being the estimate. Each Add inserts one value and
// drops an extreme, not the oldest: the largest while high_ is set, the smallest otherwise. From
// zeros, adding 5, 3 and 4 leaves 0 0 3 4 5, so Get returns 3.
class StreamingMedian {
public:
    void Reset() {
        for (std::int32_t& value : values_) value = 0;
        high_ = true;
    }
    std::int32_t Get() const { return values_[2]; }
    void Add(std::int32_t v) {
        std::int32_t* s = values_;
        if (high_) {
            if (v < s[2]) {
                // The upper values move up over the largest, making room below; high_ stays set,
                // so the next call drops the largest again.
                s[4] = s[3];
                s[3] = s[2];
                if (v < s[0]) {
                    s[2] = s[1];
                    s[1] = s[0];
                    s[0] = v;
                } else if (v < s[1]) {
                    s[2] = s[1];
                    s[1] = v;
                } else {
                    s[2] = v;
                }
            } else {
                if (v < s[3]) {
                    s[4] = s[3];
                    s[3] = v;
                } else {
                    s[4] = v;
                }
                // A value at or above the median turns the dropping to the low end.
                high_ = false;
            }
        } else {
            if (s[2] < v) {
                s[0] = s[1];
                s[1] = s[2];
                if (s[4] < v) {
                    s[2] = s[3];
                    s[3] = s[4];
                    s[4] = v;
                } else if (s[3] < v) {
                    s[2] = s[3];
                    s[3] = v;
                } else {
                    s[2] = v;
                }
            } else {
                if (s[1] < v) {
                    s[0] = s[1];
                    s[1] = v;
                } else {
                    s[0] = v;
                }
                // Only a value not above the median turns it back.
                high_ = true;
            }
        }
    }

private:
    std::int32_t values_[5] = {0, 0, 0, 0, 0};
    bool high_ = true;
};

}  // namespace nebutool::laz
