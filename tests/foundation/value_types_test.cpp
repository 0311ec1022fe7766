#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/point_types.h"

namespace {

using qkbase::HNormalRGB;
using Box = qkbase::tBoundingBox<double>;

TEST(BoundingBox, DefaultIsTheZeroBox) {
    const Box box;
    for (double value : {box.minX, box.minY, box.minZ, box.maxX, box.maxY, box.maxZ}) EXPECT_EQ(value, 0.0);
}

TEST(BoundingBox, TwoCornersAreOrderedPerAxis) {
    const Box box(1, 5, 3, 4, 2, 3);
    EXPECT_EQ(box.minX, 1);
    EXPECT_EQ(box.minY, 2);
    EXPECT_EQ(box.minZ, 3);
    EXPECT_EQ(box.maxX, 4);
    EXPECT_EQ(box.maxY, 5);
    EXPECT_EQ(box.maxZ, 3);
}

TEST(BoundingBox, EqualOrUnorderedValuesTakeTheFirstCorner) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Box box(-0.0, nan, 7, 0.0, 2, 7);
    EXPECT_TRUE(std::signbit(box.minX));
    EXPECT_TRUE(std::signbit(box.maxX));
    EXPECT_TRUE(std::isnan(box.minY));
    EXPECT_TRUE(std::isnan(box.maxY));
}

TEST(HNormalRGB, BytesFollowTheDocumentedLayout) {
    HNormalRGB attribute = HNormalRGB::FromColour(10, 20, 30);
    attribute.normalU = 0x1234;
    attribute.normalV = -2;
    unsigned char bytes[8];
    std::memcpy(bytes, &attribute, sizeof bytes);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[1], 20);
    EXPECT_EQ(bytes[2], 30);
    EXPECT_EQ(bytes[3], 0);
    std::int16_t u;
    std::int16_t v;
    std::memcpy(&u, bytes + 4, 2);
    std::memcpy(&v, bytes + 6, 2);
    EXPECT_EQ(u, 0x1234);
    EXPECT_EQ(v, -2);
}

TEST(HNormalRGB, NormalsSurviveTheOctahedralEncoding) {
    const float normals[][3] = {
        {0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}, {1, 1, 1}, {-1, 2, -3}, {0.3f, -0.2f, -0.9f}, {5, 0, -5},
    };
    for (const auto& n : normals) {
        HNormalRGB attribute{};
        attribute.SetNormal(n[0], n[1], n[2]);
        float x, y, z;
        attribute.GetNormal(x, y, z);
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        EXPECT_NEAR(x, n[0] / length, 1e-3f) << n[0] << "," << n[1] << "," << n[2];
        EXPECT_NEAR(y, n[1] / length, 1e-3f) << n[0] << "," << n[1] << "," << n[2];
        EXPECT_NEAR(z, n[2] / length, 1e-3f) << n[0] << "," << n[1] << "," << n[2];
    }
}

TEST(HNormalRGB, ZeroVectorStoresUp) {
    HNormalRGB attribute{};
    attribute.SetNormal(0, 0, 0);
    float x, y, z;
    attribute.GetNormal(x, y, z);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_EQ(z, 1.0f);
}

TEST(Exceptions, CarryTheirMessageAndShareOneBase) {
    try {
        throw qkbase::QKWritingException("IMPOSSIBLE TO WRITE INTO FILE a.nebu error 28");
    } catch (const qkbase::QKException& caught) {
        const qkbase::QKException copy = caught;
        EXPECT_STREQ(copy.what(), "IMPOSSIBLE TO WRITE INTO FILE a.nebu error 28");
    }
    try {
        throw qkbase::QKHeaderReadingException("Unsupported Header version");
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Unsupported Header version");
        EXPECT_NE(dynamic_cast<const qkbase::QKHeaderReadingException*>(&caught), nullptr);
        EXPECT_EQ(dynamic_cast<const qkbase::QKWritingException*>(&caught), nullptr);
    }
}

// A ranked point keeps its rank in two halves: every rank comes back whole,
// the high half included, however the point is copied.
TEST(RankedPoint, KeepsEveryRankWhole) {
    const std::int64_t ranks[] = {0, 1, 0xFFFFFFFFll, std::int64_t{1} << 32, (std::int64_t{1} << 40) + 7,
                                  std::numeric_limits<std::int64_t>::max(), -1, std::numeric_limits<std::int64_t>::min()};
    for (const std::int64_t rank : ranks) {
        const nebu::RankedPoint point{1.0f, 2.0f, 3.0f, nebu::HNormalRGBRank{HNormalRGB::FromColour(4, 5, 6), rank}};
        nebu::RankedPoint copied;
        std::memcpy(&copied, &point, sizeof copied);
        EXPECT_EQ(static_cast<std::int64_t>(copied.attribute.rank), rank);
        nebu::RankedPoint assigned = copied;
        assigned.attribute.rank = rank ^ 0x0000000100000001ll;
        EXPECT_EQ(static_cast<std::int64_t>(assigned.attribute.rank), rank ^ 0x0000000100000001ll);
        EXPECT_EQ(assigned.attribute.attribute.green, 5);
    }
}

}  // namespace
