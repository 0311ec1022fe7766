// Numbers laid out as little-endian file bytes, whatever the machine's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nebutool {

// Writes the sizeof(T) bytes of `value` at `bytes`, least significant first.
// Floats go through the integer of their size, whose byte order they share
// on every machine the tool runs on.
template <class T>
void StoreLittle(unsigned char* bytes, T value) {
    static_assert(std::is_arithmetic<T>::value, "numbers only");
    static_assert(sizeof(T) <= sizeof(std::uint64_t), "at most 8 bytes");
    using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(bits) >> (8 * i));
}

}  // namespace nebutool
