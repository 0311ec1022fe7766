// An orthographic picture of an archive's points: one panel per level range
// 0..k side by side, so that it shows the archive filling in from coarse to
// fine.
#pragma once

#include <string>

#include "point_source.h"

namespace nebutool {

enum class View { Top, Front, Side };

class Preview {
public:
    // `panels` panels of `size` x `size` pixels, side by side, showing the
    // points within `bounds` seen from `view`.
    Preview(const Bounds& bounds, int panels, int size, View view);
    // Draws the point into the panel, coloured by its RGB, or by its height
    // when it has no colour (all zero).
    void Add(int panel, const SourcePoint& point);
    // Writes the picture as a PNG; false when it cannot be written.
    bool Save(const std::string& path) const;
    int Width() const;
    int Height() const;
};

}  // namespace nebutool
