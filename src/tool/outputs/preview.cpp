#include "preview.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nebutool {
namespace {

// Each panel has a frame of one pixel, so that two panels meet at a line of
// two, and a pixel of space inside it, which a dot may reach but no point.
constexpr int kFrame = 1;
constexpr int kInset = kFrame + 1;
constexpr std::uint8_t kBackground[3] = {18, 18, 22};
constexpr std::uint8_t kFrameColour[3] = {64, 64, 74};

// A panel whose drawn pixels cover less than this share of it is sparse.
constexpr int kSparseShare = 64;

// The ramp of heights, bottom to top: blue, cyan, green, yellow, red; each
// bright enough to stand out from the background.
void HeightColour(double t, std::uint8_t* rgb) {
    static constexpr std::uint8_t kStops[5][3] = {
        {40, 90, 230}, {0, 200, 220}, {60, 210, 80}, {240, 220, 40}, {230, 60, 40}};
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    const double position = t * 4;
    const int stop = std::min(3, static_cast<int>(position));
    const double within = position - stop;
    for (int channel = 0; channel < 3; ++channel) {
        const double from = kStops[stop][channel];
        const double to = kStops[stop + 1][channel];
        rgb[channel] = static_cast<std::uint8_t>(std::lround(from + (to - from) * within));
    }
}

double Span(double min, double max) {
    const double span = max - min;
    return std::isfinite(span) && span > 0 ? span : 0;
}

}  // namespace

Preview::Preview(const Bounds& bounds, int panels, int size, View view)
    : panels_(panels), size_(size), plot_(size - 2 * kInset), view_(view) {
    if (panels < 1 || size < 8) throw std::invalid_argument("a preview needs a panel or more of 8 pixels or more");
    double maxAcross = 0;
    double maxUp = 0;
    switch (view) {
    case View::Top:
        minAcross_ = bounds.minX, maxAcross = bounds.maxX, minUp_ = bounds.minY, maxUp = bounds.maxY;
        break;
    case View::Front:
        minAcross_ = bounds.minX, maxAcross = bounds.maxX, minUp_ = bounds.minZ, maxUp = bounds.maxZ;
        break;
    case View::Side:
        minAcross_ = bounds.minY, maxAcross = bounds.maxY, minUp_ = bounds.minZ, maxUp = bounds.maxZ;
        break;
    }
    const double across = Span(minAcross_, maxAcross);
    const double up = Span(minUp_, maxUp);
    const double longer = std::max(across, up);
    pixelsPerUnit_ = longer > 0 ? (plot_ - 1) / longer : 0;
    marginAcross_ = (plot_ - 1 - across * pixelsPerUnit_) / 2;
    marginUp_ = (plot_ - 1 - up * pixelsPerUnit_) / 2;
    minZ_ = bounds.minZ;
    spanZ_ = Span(bounds.minZ, bounds.maxZ);

    const std::size_t pixels = static_cast<std::size_t>(Width()) * static_cast<std::size_t>(Height());
    image_.resize(pixels * 3);
    drawn_.assign(pixels, 0);
    drawnPixels_.assign(static_cast<std::size_t>(panels), 0);
    for (int y = 0; y < size_; ++y) {
        for (int x = 0; x < Width(); ++x) {
            const int inPanel = x % size_;
            const bool frame = inPanel < kFrame || inPanel >= size_ - kFrame || y < kFrame || y >= size_ - kFrame;
            std::copy_n(frame ? kFrameColour : kBackground, 3, &image_[(static_cast<std::size_t>(y) * Width() + x) * 3]);
        }
    }
}

void Preview::Add(int panel, const SourcePoint& point) {
    if (panel < 0 || panel >= panels_) return;
    const double across = view_ == View::Side ? point.y : point.x;
    const double up = view_ == View::Top ? point.y : point.z;
    const double column = marginAcross_ + (across - minAcross_) * pixelsPerUnit_;
    const double row = marginUp_ + (up - minUp_) * pixelsPerUnit_;
    // Within half a pixel of the drawing area, so the bounds' edges are in.
    const double last = plot_ - 0.5;
    if (!(column > -0.5 && column < last && row > -0.5 && row < last)) return;
    const int x = panel * size_ + kInset + static_cast<int>(std::floor(column + 0.5));
    const int y = kInset + (plot_ - 1 - static_cast<int>(std::floor(row + 0.5)));
    const std::size_t index = static_cast<std::size_t>(y) * Width() + x;
    std::uint8_t* rgb = &image_[index * 3];
    if ((point.red | point.green | point.blue) != 0) {
        rgb[0] = point.red;
        rgb[1] = point.green;
        rgb[2] = point.blue;
    } else {
        HeightColour(spanZ_ > 0 ? (point.z - minZ_) / spanZ_ : 0.5, rgb);
    }
    if (!drawn_[index]) {
        drawn_[index] = 1;
        ++drawnPixels_[static_cast<std::size_t>(panel)];
    }
}

bool Preview::Sparse(int panel) const {
    return drawnPixels_[static_cast<std::size_t>(panel)] * kSparseShare <
           static_cast<std::uint64_t>(plot_) * static_cast<std::uint64_t>(plot_);
}

std::vector<std::uint8_t> Preview::Pixels() const {
    std::vector<std::uint8_t> picture = image_;
    const int width = Width();
    const int top = kInset - 1;
    const int bottom = kInset + plot_;
    for (int panel = 0; panel < panels_; ++panel) {
        if (!Sparse(panel)) continue;
        const int left = panel * size_ + kInset - 1;
        const int right = panel * size_ + kInset + plot_;
        for (int y = kInset; y < kInset + plot_; ++y) {
            for (int x = left + 1; x < right; ++x) {
                const std::size_t from = static_cast<std::size_t>(y) * width + x;
                if (!drawn_[from]) continue;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx;
                        const int ny = y + dy;
                        if (nx < left || nx > right || ny < top || ny > bottom) continue;
                        const std::size_t to = static_cast<std::size_t>(ny) * width + nx;
                        if (!drawn_[to]) std::copy_n(&image_[from * 3], 3, &picture[to * 3]);
                    }
                }
            }
        }
    }
    return picture;
}

bool Preview::Save(const std::string& path) const {
    const std::vector<std::uint8_t> picture = Pixels();
    return stbi_write_png(path.c_str(), Width(), Height(), 3, picture.data(), Width() * 3) != 0;
}

int Preview::Width() const {
    return panels_ * size_;
}

int Preview::Height() const {
    return size_;
}

}  // namespace nebutool
