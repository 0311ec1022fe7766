// The shuffle that spreads a block's points over its levels of detail.
//
// A seeded shuffle must give the same order on every platform and compiler,
// so it draws from the Mersenne Twister, whose outputs the C++ standard fixes,
// through its own rejection rule rather than std::uniform_int_distribution or
// std::shuffle, whose outputs differ between standard libraries.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "build/mersenne_twister.h"

namespace nebu {

class ShuffleDraws {
public:
    explicit ShuffleDraws(std::uint32_t seed) : generator(seed) {}

    // A uniform integer in [0, i].
    // Blocks hold fewer than 2^32 points, so i + 1 fits in 32 bits.
    std::uint32_t Draw(std::uint32_t i) {
        const std::uint32_t range = i + 1;
        constexpr std::uint32_t kMax = 0xFFFFFFFF;
        // Outputs at or above `accepted` fall in the top partial bucket, which
        // would favour small values, and are drawn again, unless the buckets
        // tile the generator's range exactly.
        const std::uint32_t accepted = kMax / range * range;
        const bool tiled = kMax % range == range - 1;
        for (;;) {
            const std::uint32_t r = generator();
            if (r < accepted || tiled) return r % range;
        }
    }

private:
    MersenneTwister generator;
};

// One value from the system's source of randomness.
std::uint32_t RandomShuffleSeed();

// Fisher-Yates shuffle of whole points. A seeded shuffle takes `count` as its
// seed, so blocks of equal size are always shuffled alike.
template <class P>
void ShufflePointsWithSeed(P* points, std::uint32_t count, std::uint32_t seed);

template <class P>
void ShufflePoints(P* points, std::uint32_t count, bool seeded) {
    ShufflePointsWithSeed(points, count, seeded ? count : RandomShuffleSeed());
}

// The Fisher-Yates pass of ShufflePoints, drawing from the given seed.
template <class P>
void ShufflePointsWithSeed(P* points, std::uint32_t count, std::uint32_t seed) {
    static_assert(std::is_trivially_copyable<P>::value, "points are moved as raw values");
    ShuffleDraws draws(seed);
    if (count <= 1) return;
    // The draws do not depend on the points, so they are taken a few swaps
    // ahead, in the same order, and the points they name are fetched into the
    // cache while the earlier swaps run.
    constexpr std::uint32_t kAhead = 16;
    std::uint32_t ahead[kAhead];
    std::uint32_t drawn = 0;
    auto drawFor = [&](std::uint32_t i) {
        const std::uint32_t j = draws.Draw(i);
        __builtin_prefetch(points + j, 1);
        ahead[drawn++ % kAhead] = j;
    };
    for (std::uint32_t i = count - 1; i >= 1 && drawn < kAhead; --i) drawFor(i);
    for (std::uint32_t i = count - 1, used = 0; i >= 1; --i, ++used) {
        const std::uint32_t j = ahead[used % kAhead];
        if (i > kAhead) drawFor(i - kAhead);
        std::swap(points[i], points[j]);
    }
}

// Where a seeded ShufflePoints of `count` points moves each one: the point at
// position i ends up at position lut[i].
void ComputeShuffleLUT(std::vector<unsigned int>& lut, unsigned int count);

}  // namespace nebu
