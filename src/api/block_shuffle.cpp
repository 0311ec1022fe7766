#include "api/block_shuffle.h"

namespace nebu {

ShuffleDraws::ShuffleDraws(std::uint32_t seed) : generator(seed) {}

std::uint32_t ShuffleDraws::Draw(std::uint32_t i) {
    // In 64 bits so that i = 2^32 - 2 still gives a range that fits.
    const std::uint64_t range = std::uint64_t{i} + 1;
    constexpr std::uint64_t kMax = 0xFFFFFFFF;
    for (;;) {
        const std::uint64_t r = generator();
        // Rejects the top partial bucket, which would favour small values,
        // unless the buckets tile the generator's range exactly.
        if (r / range < kMax / range || kMax % range == range - 1) {
            return static_cast<std::uint32_t>(r % range);
        }
    }
}

std::uint32_t RandomShuffleSeed() {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

void ComputeShuffleLUT(std::vector<unsigned int>& lut, unsigned int count) {
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t k = 0; k < count; ++k) order[k] = k;
    ShufflePoints(order.data(), count, true);
    lut.resize(count);
    for (std::uint32_t k = 0; k < count; ++k) lut[order[k]] = k;
}

}  // namespace nebu
