// Builds a few points the way a host hands them to the library and shows the
// box the library would report for them.
#include <nebuapi/nebuapi.h>

#include <cstdio>
#include <vector>

int main() {
    using Point = qkbase::tXYZPoint<float, qkbase::HNormalRGB>;

    std::vector<Point> points;
    for (int i = 0; i < 4; ++i) {
        qkbase::HNormalRGB attribute = qkbase::HNormalRGB::FromColour(255, static_cast<std::uint8_t>(60 * i), 0);
        attribute.SetNormal(0.0f, 0.0f, 1.0f);
        points.push_back(Point{1.5f * i, 2.0f - i, 0.25f, attribute});
    }

    const Point& first = points.front();
    const Point& last = points.back();
    const qkbase::tBoundingBox<double> box(first.x, first.y, first.z, last.x, last.y, last.z);
    std::printf("%zu points of %zu bytes\n", points.size(), sizeof(Point));
    std::printf("box (%g, %g, %g) - (%g, %g, %g)\n", box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ);

    try {
        throw qkbase::QKWritingException("example error");
    } catch (const qkbase::QKException& error) {
        std::printf("library exceptions reach the host: %s\n", error.what());
    }
    return 0;
}
