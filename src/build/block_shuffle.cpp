#include "build/block_shuffle.h"

#include <atomic>
#include <random>

namespace nebu {

// The system's source is asked once; each seed then mixes the next value of
// a counter started from it (a splitmix step), which is cheap on every call
// and never repeats within the process.
std::uint32_t RandomShuffleSeed() {
    static std::atomic<std::uint64_t> counter{[] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) | device();
    }()};
    std::uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15u) + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return static_cast<std::uint32_t>(z ^ (z >> 31));
}

void ComputeShuffleLUT(std::vector<unsigned int>& lut, unsigned int count) {
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t k = 0; k < count; ++k) order[k] = k;
    ShufflePoints(order.data(), count, true);
    lut.resize(count);
    for (std::uint32_t k = 0; k < count; ++k) lut[order[k]] = k;
}

}  // namespace nebu
