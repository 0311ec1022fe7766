// Values read from file bytes of a given byte order, whatever the machine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nebutool {

enum class ByteOrder { Little, Big };

namespace byte_order_detail {

template <std::size_t Size>
struct UnsignedOfSize;
template <>
struct UnsignedOfSize<1> {
    using Type = std::uint8_t;
};
template <>
struct UnsignedOfSize<2> {
    using Type = std::uint16_t;
};
template <>
struct UnsignedOfSize<4> {
    using Type = std::uint32_t;
};
template <>
struct UnsignedOfSize<8> {
    using Type = std::uint64_t;
};

}  // namespace byte_order_detail

// The integer or floating-point value of type T held in the sizeof(T) bytes
// at `bytes`. Floats share the byte order of integers on every machine the
// tool runs on, so their bits go through the integer of their size.
template <class T>
T Load(const unsigned char* bytes, ByteOrder order) {
    static_assert(std::is_arithmetic<T>::value, "numbers only");
    using Bits = typename byte_order_detail::UnsignedOfSize<sizeof(T)>::Type;
    Bits bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t index = order == ByteOrder::Little ? sizeof(T) - 1 - i : i;
        bits = static_cast<Bits>(static_cast<std::uint64_t>(bits) << 8 | bytes[index]);
    }
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

template <class T>
T LoadLittle(const unsigned char* bytes) {
    return Load<T>(bytes, ByteOrder::Little);
}

}  // namespace nebutool
