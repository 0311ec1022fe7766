// Little-endian encoding of the numbers in archive files, byte by byte, so the
// format does not depend on the machine's byte order or on struct layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nebu {

inline void StoreU16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void StoreU64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t LoadU16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

inline std::uint32_t LoadU32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

inline std::uint64_t LoadU64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

inline std::uint64_t DoubleBits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double DoubleFromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Appends encoded values to a buffer of fixed capacity. A value that does not
// fit is dropped and marks the writer as overflowed, so a miscounted size can
// never write past the buffer.
class ByteWriter {
public:
    ByteWriter(std::uint8_t* destination, std::size_t capacity)
        : destination(destination), capacity(capacity) {}

    void U16(std::uint16_t value) {
        if (Reserve(2)) StoreU16(destination + written - 2, value);
    }
    void U32(std::uint32_t value) {
        if (Reserve(4)) StoreU32(destination + written - 4, value);
    }
    void U64(std::uint64_t value) {
        if (Reserve(8)) StoreU64(destination + written - 8, value);
    }
    void F64(double value) { U64(DoubleBits(value)); }
    void Bytes(const void* data, std::size_t size) {
        if (size != 0 && Reserve(size)) std::memcpy(destination + written - size, data, size);
    }

    std::size_t Written() const { return written; }
    bool Overflowed() const { return overflowed; }

private:
    bool Reserve(std::size_t size) {
        if (overflowed || capacity - written < size) {
            overflowed = true;
            return false;
        }
        written += size;
        return true;
    }

    std::uint8_t* destination;
    std::size_t capacity;
    std::size_t written = 0;
    bool overflowed = false;
};

// Reads encoded values from a buffer of known size. Every read reports whether
// the bytes were there; a read that does not fit consumes nothing and leaves
// the target unchanged.
class ByteReader {
public:
    ByteReader(const std::uint8_t* source, std::size_t size) : source(source), size(size) {}

    bool U16(std::uint16_t& value) { return Take(2, [&](const std::uint8_t* p) { value = LoadU16(p); }); }
    bool U32(std::uint32_t& value) { return Take(4, [&](const std::uint8_t* p) { value = LoadU32(p); }); }
    bool U64(std::uint64_t& value) { return Take(8, [&](const std::uint8_t* p) { value = LoadU64(p); }); }
    bool F64(double& value) {
        return Take(8, [&](const std::uint8_t* p) { value = DoubleFromBits(LoadU64(p)); });
    }
    bool Bytes(void* data, std::size_t count) {
        return Take(count, [&](const std::uint8_t* p) {
            if (count != 0) std::memcpy(data, p, count);
        });
    }

    std::size_t Remaining() const { return size - consumed; }

private:
    template <class Decode>
    bool Take(std::size_t count, Decode decode) {
        if (Remaining() < count) return false;
        decode(source + consumed);
        consumed += count;
        return true;
    }

    const std::uint8_t* source;
    std::size_t size;
    std::size_t consumed = 0;
};

}  // namespace nebu
