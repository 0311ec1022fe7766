// Axis-aligned boxes.
#pragma once

namespace qkbase {

// A box given by its minimum and maximum corner. Boxes are plain values and are
// never validated: a box whose minimum exceeds its maximum is kept as it is,
// except when it is built from two corners.
template <class T>
struct tBoundingBox {
    T minX, minY, minZ, maxX, maxY, maxZ;

    // The zero box.
    tBoundingBox() : minX(0), minY(0), minZ(0), maxX(0), maxY(0), maxZ(0) {}

    // The box spanned by two corners, in any order: on each axis the smaller
    // value becomes the minimum and the larger the maximum; where the two are
    // equal (or unordered) both take the first corner's value.
    tBoundingBox(T x1, T y1, T z1, T x2, T y2, T z2) {
        Span(x1, x2, minX, maxX);
        Span(y1, y2, minY, maxY);
        Span(z1, z2, minZ, maxZ);
    }

private:
    static void Span(T first, T second, T& low, T& high) {
        if (first < second) {
            low = first;
            high = second;
        } else if (second < first) {
            low = second;
            high = first;
        } else {
            low = first;
            high = first;
        }
    }
};

}  // namespace qkbase
