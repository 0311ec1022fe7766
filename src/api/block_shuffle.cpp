#include "api/block_shuffle.h"

#include <random>

namespace nebu {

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
