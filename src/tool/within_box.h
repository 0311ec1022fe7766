// `nebu build --within`: an input's points inside a box of x and y,
// half-open (min <= v < max), so that boxes sharing edges split a cloud
// with every point in exactly one of them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "point_source.h"

namespace nebutool {

struct WithinBox {
    double minX, minY, maxX, maxY;

    bool Holds(double x, double y) const { return minX <= x && x < maxX && minY <= y && y < maxY; }
};

// "MINX,MINY,MAXX,MAXY" with min < max on both axes; none when the text is
// not that.
std::optional<WithinBox> ParseWithinBox(const std::string& text);

// `source` keeping only the points inside `box`; its report counts the
// points left outside. A source of fixed-size records stays one.
std::unique_ptr<PointSource> Within(std::unique_ptr<PointSource> source, const WithinBox& box);

}  // namespace nebutool
