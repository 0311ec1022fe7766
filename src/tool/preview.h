// An orthographic picture of an archive's points: one panel per level range
// 0..k side by side, so that it shows the archive filling in from coarse to
// fine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "point_source.h"

namespace nebutool {

enum class View { Top, Front, Side };

class Preview {
public:
    // `panels` panels of `size` x `size` pixels, side by side, showing the
    // points within `bounds` seen from `view`: from above (x right, y up),
    // the front (x right, z up) or the side (y right, z up), the bounds kept
    // in proportion and centred. Throws std::invalid_argument for fewer than
    // one panel or panels under 8 pixels.
    Preview(const Bounds& bounds, int panels, int size, View view);
    // Draws the point into the panel, coloured by its RGB, or by its height
    // (z, on a ramp from the bounds' bottom to their top) when it has no
    // colour (all zero). Points outside the bounds or the panels are left out.
    void Add(int panel, const SourcePoint& point);
    // Writes the picture as a PNG; false when it cannot be written.
    bool Save(const std::string& path) const;
    int Width() const;
    int Height() const;
    // The picture as Save writes it: Height() rows of Width() pixels, top row
    // first, three bytes (red, green, blue) a pixel. Points of panels with
    // few of them are drawn as dots of 3 x 3 pixels, so that they show.
    std::vector<std::uint8_t> Pixels() const;

private:
    bool Sparse(int panel) const;

    int panels_;
    int size_;
    int plot_;  // the side of a panel's drawing area, inside its frame
    View view_;
    double minAcross_, minUp_;  // the bounds' corner in the view's axes
    double pixelsPerUnit_;
    double marginAcross_, marginUp_;  // centring the bounds' shorter side
    double minZ_, spanZ_;
    std::vector<std::uint8_t> image_;                // background, frames and points drawn
    std::vector<std::uint8_t> drawn_;                // 1 where a point was drawn
    std::vector<std::uint64_t> drawnPixels_;         // per panel
};

}  // namespace nebutool
