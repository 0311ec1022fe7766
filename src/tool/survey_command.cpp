// `nebu survey`: what a build of the inputs would take, for planning one
// split over many machines: each input's format, point count and box, and
// optionally a histogram of where the points lie in x and y.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "point_source.h"
#include "within_box.h"

namespace nebutool {
namespace {

// The most points asked of a source in one read, 65,536; ReadAll reuses one buffer for all its
// reads.
constexpr std::size_t kReadPoints = 1 << 16;

// What the report says of one input. `box` stays unset for an input without points and becomes
// null in the JSON.
struct Surveyed {
    std::string format;
    std::uint64_t points = 0;
    std::optional<Bounds> box;
    bool fromHeader = false;
};

// An unset box counts as empty: the first box is copied, and later ones can only widen it.
void Extend(std::optional<Bounds>& box, const Bounds& more) {
    if (!box) {
        box = more;
        return;
    }
    box->minX = std::min(box->minX, more.minX);
    box->minY = std::min(box->minY, more.minY);
    box->minZ = std::min(box->minZ, more.minZ);
    box->maxX = std::max(box->maxX, more.maxX);
    box->maxY = std::max(box->maxY, more.maxY);
    box->maxZ = std::max(box->maxZ, more.maxZ);
}

// The cells of a histogram over x and y; a point beyond the box counts in
// the nearest cell.
class Histogram {
public:
    Histogram(int size, const WithinBox& box) : size_(size), box_(box), counts_(std::size_t(size) * size) {}

    // Counts lie row by row, with y choosing the row: in a grid of size 4, x cell 1 and y cell 2
    // meet at index 2 * 4 + 1 = 9.
    void Add(double x, double y) { ++counts_[std::size_t(Cell(y, box_.minY, box_.maxY)) * size_ + Cell(x, box_.minX, box_.maxX)]; }
    const std::vector<std::uint64_t>& Counts() const { return counts_; }

private:
    int Cell(double v, double min, double max) const {
        // With size 4 over 0 to 10, v = 5 gives 2, and v = 10 gives 4, which is brought back to 3
        // below. A box without width puts everything in cell 0 instead of dividing by zero.
        const double at = max > min ? (v - min) / (max - min) * size_ : 0.0;
        // Negated so that NaN, which fails every comparison, also lands in cell 0 and never
        // reaches the cast to int.
        if (!(at >= 0)) return 0;
        return at >= size_ ? size_ - 1 : static_cast<int>(at);
    }

    int size_;
    WithinBox box_;
    std::vector<std::uint64_t> counts_;
};

// Reads every point of `source`, counting them (and into `histogram`);
// an infinite coordinate fails as it would fail the build.
Surveyed ReadAll(PointSource& source, Histogram* histogram) {
    Surveyed surveyed;
    surveyed.format = source.Info().format;
    std::vector<SourcePoint> points;
    for (;;) {
        points.clear();
        // Read appends to the vector, hence the clear before each call, and 0 marks the end of the
        // source.
        if (source.Read(points, kReadPoints) == 0) return surveyed;
        for (const SourcePoint& point : points) {
            if (std::isinf(point.x) || std::isinf(point.y) || std::isinf(point.z)) {
                source.FailAtPoint(point, "a coordinate is infinite");
            }
            // A single point is a box whose minimum and maximum coincide.
            Extend(surveyed.box, Bounds{point.x, point.y, point.z, point.x, point.y, point.z});
            if (histogram != nullptr) histogram->Add(point.x, point.y);
        }
        surveyed.points += points.size();
    }
}

Surveyed FromHeaderOrPoints(PointSource& source) {
    const SourceInfo& info = source.Info();
    // Both values must be there: a header with a count but no bounds still means reading every
    // point.
    if (info.pointCount && info.bounds) {
        Surveyed surveyed;
        surveyed.format = info.format;
        surveyed.points = *info.pointCount;
        // Bounds given for zero points are dropped, since they would widen the total box where
        // nothing lies.
        if (surveyed.points > 0) surveyed.box = info.bounds;
        surveyed.fromHeader = true;
        return surveyed;
    }
    return ReadAll(source, nullptr);
}

// Six numbers in one flat array, the minimums first.
nlohmann::json BoxJson(const std::optional<Bounds>& box) {
    if (!box) return nullptr;
    return {box->minX, box->minY, box->minZ, box->maxX, box->maxY, box->maxZ};
}

}  // namespace

// Returns 2 for a malformed --over, 1 when an input fails and 0 on success. The JSON is printed
// only after all inputs are done, so a failing input leaves no partial result on stdout.
int RunSurvey(const SurveyOptions& options) {
    std::optional<WithinBox> over;
    if (!options.over.empty()) {
        over = ParseWithinBox(options.over);
        if (!over) {
            std::fprintf(stderr, "nebu survey: --over: expected MINX,MINY,MAXX,MAXY with min < max, got '%s'\n",
                         options.over.c_str());
            return 2;
        }
    }
    std::vector<Surveyed> surveyed;
    std::optional<Bounds> all;
    std::unique_ptr<Histogram> histogram;
    try {
        // The histogram needs its box before the first point is counted. Without --over, a first
        // pass finds the box of all inputs, and the loop below opens them again to count; an input
        // whose header does not suffice is then read in full twice.
        if (options.grid > 0 && !over) {
            for (const std::string& input : options.inputs) {
                const Surveyed one = FromHeaderOrPoints(*OpenPointSource(input));
                if (one.box) Extend(all, *one.box);
            }
            // When no input has a point, a unit square gives the empty grid an extent to report.
            over = all ? WithinBox{all->minX, all->minY, all->maxX, all->maxY} : WithinBox{0, 0, 1, 1};
            // Cleared because the second pass builds the total anew, from the points themselves.
            all.reset();
        }
        if (options.grid > 0) histogram = std::make_unique<Histogram>(options.grid, *over);
        for (const std::string& input : options.inputs) {
            const std::unique_ptr<PointSource> source = OpenPointSource(input);
            surveyed.push_back(histogram ? ReadAll(*source, histogram.get()) : FromHeaderOrPoints(*source));
            if (surveyed.back().box) Extend(all, *surveyed.back().box);
        }
    } catch (const InputError& error) {
        std::fprintf(stderr, "nebu survey: %s\n", error.what());
        return 1;
    }

    nlohmann::json inputs = nlohmann::json::array();
    std::uint64_t points = 0;
    for (std::size_t i = 0; i < surveyed.size(); ++i) {
        inputs.push_back({{"file", options.inputs[i]},
                          {"format", surveyed[i].format},
                          {"points", surveyed[i].points},
                          {"box", BoxJson(surveyed[i].box)},
                          {"from", surveyed[i].fromHeader ? "header" : "points"}});
        points += surveyed[i].points;
    }
    nlohmann::json result = {{"inputs", inputs}, {"points", points}, {"box", BoxJson(all)}};
    if (histogram) {
        result["grid"] = {{"size", options.grid},
                          {"over", {over->minX, over->minY, over->maxX, over->maxY}},
                          {"counts", histogram->Counts()}};
    }
    // File names and formats may hold bytes that are not UTF-8; with the default handler dump
    // would throw on them.
    std::puts(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

}  // namespace nebutool
