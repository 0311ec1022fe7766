// The 32-bit Mersenne Twister (MT19937), giving exactly the outputs the C++
// standard fixes for std::mt19937. It keeps its state in 32-bit words, which
// std::mt19937 on 64-bit Linux does not (its word type is 64 bits wide), and
// refills the state in straight loops the compiler vectorises: a seeded
// shuffle spends most of its time drawing.
#pragma once

#include <cstdint>

namespace nebu {

class MersenneTwister {
public:
    explicit MersenneTwister(std::uint32_t seed) {
        state[0] = seed;
        for (std::uint32_t i = 1; i < kWords; ++i) state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
    }

    std::uint32_t operator()() {
        if (next == kWords) Refill();
        std::uint32_t y = state[next++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        return y ^ (y >> 18);
    }

private:
    static constexpr std::uint32_t kWords = 624;
    static constexpr std::uint32_t kShift = 397;

    static std::uint32_t Twist(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
        const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
        return far ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908B0DFu : 0u);
    }

    // Word i becomes word i + 624 of the sequence; the last one reads the
    // first word already renewed, as the recurrence asks.
    void Refill() {
        std::uint32_t i = 0;
        for (; i < kWords - kShift; ++i) state[i] = Twist(state[i], state[i + 1], state[i + kShift]);
        for (; i < kWords - 1; ++i) state[i] = Twist(state[i], state[i + 1], state[i + kShift - kWords]);
        state[kWords - 1] = Twist(state[kWords - 1], state[0], state[kShift - 1]);
        next = 0;
    }

    std::uint32_t state[kWords];
    std::uint32_t next = kWords;
};

}  // namespace nebu
