// The shuffle that spreads a block's points over its levels of detail.
//
// A seeded shuffle must give the same order on every platform and compiler,
// so it draws from std::mt19937, whose outputs the standard fixes, through its
// own rejection rule rather than std::uniform_int_distribution or
// std::shuffle, whose outputs differ between standard libraries.
#pragma once

#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace nebu {

class ShuffleDraws {
public:
    explicit ShuffleDraws(std::uint32_t seed);

    // A uniform integer in [0, i].
    std::uint32_t Draw(std::uint32_t i);

private:
    std::mt19937 generator;
};

// One value from the system's source of randomness.
std::uint32_t RandomShuffleSeed();

// Fisher-Yates shuffle of whole points. A seeded shuffle takes `count` as its
// seed, so blocks of equal size are always shuffled alike.
template <class P>
void ShufflePoints(P* points, std::uint32_t count, bool seeded) {
    static_assert(std::is_trivially_copyable<P>::value, "points are moved as raw values");
    ShuffleDraws draws(seeded ? count : RandomShuffleSeed());
    if (count <= 1) return;
    for (std::uint32_t i = count - 1; i >= 1; --i) {
        const std::uint32_t j = draws.Draw(i);
        std::swap(points[i], points[j]);
    }
}

// Where a seeded ShufflePoints of `count` points moves each one: the point at
// position i ends up at position lut[i].
void ComputeShuffleLUT(std::vector<unsigned int>& lut, unsigned int count);

}  // namespace nebu
