// The adaptive arithmetic decoder LAZ streams are coded with: a 32-bit
// interval renormalised a byte at a time, with adaptive models for single
// bits and for symbols of small alphabets, and raw bits beside them.
//
// The decoder never reads outside its bytes: past their end it reads zeros
// and remembers it, and a stream that names a symbol no model holds is
// remembered too; whoever runs it asks Damaged() once its points are done,
// so the hot path has no exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nebutool::laz {

// Probability of a 0 bit, adapted from the bits seen at growing intervals.
class BitModel {
public:
    BitModel() { Reset(); }
    void Reset();

private:
    friend class ArithmeticDecoder;
    void Update();

    std::uint32_t zeroCount_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t zeroProbability_ = 0;
    std::uint32_t untilUpdate_ = 0;
    std::uint32_t updateCycle_ = 0;
};

// A distribution over `symbols` symbols (2 to 2048), adapted from the
// symbols seen; alphabets above 16 symbols keep a table that narrows the
// search for a symbol.
class SymbolModel {
public:
    explicit SymbolModel(std::uint32_t symbols);
    void Reset();

private:
    friend class ArithmeticDecoder;
    void Update();

    std::uint32_t symbols_;
    std::uint32_t lastSymbol_;
    std::uint32_t tableSize_ = 0;
    std::uint32_t tableShift_ = 0;
    std::vector<std::uint32_t> distribution_;
    std::vector<std::uint32_t> counts_;
    std::vector<std::uint32_t> table_;
    std::uint32_t totalCount_ = 0;
    std::uint32_t updateCycle_ = 0;
    std::uint32_t untilUpdate_ = 0;
};

class ArithmeticDecoder {
public:
    // Starts decoding bytes [begin, end): reads the first four.
    void Start(const unsigned char* begin, const unsigned char* end);

    std::uint32_t DecodeBit(BitModel& model);
    std::uint32_t DecodeSymbol(SymbolModel& model);
    // Raw values, coded without a model.
    std::uint32_t ReadBits(unsigned bits);  // 1 to 32
    std::uint32_t ReadInt() { return ReadBits(32); }
    std::uint64_t ReadInt64();

    // Whether the stream ran past its bytes or named what no model holds.
    bool Damaged() const { return overrun_ || invalid_; }
    bool RanPastEnd() const { return overrun_; }
    // The bytes read so far.
    std::size_t Consumed() const { return static_cast<std::size_t>(next_ - begin_) + overrunBytes_; }

private:
    std::uint32_t ReadShortBits(unsigned bits);  // up to 19 bits at once
    std::uint32_t NextByte() {
        if (next_ < end_) return *next_++;
        overrun_ = true;
        ++overrunBytes_;
        return 0;
    }
    void Renormalise() {
        do {
            value_ = (value_ << 8) | NextByte();
        } while ((length_ <<= 8) < kMinLength);
    }

    static constexpr std::uint32_t kMinLength = 0x01000000u;
    static constexpr std::uint32_t kMaxLength = 0xFFFFFFFFu;

    const unsigned char* begin_ = nullptr;
    const unsigned char* next_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::size_t overrunBytes_ = 0;
    std::uint32_t value_ = 0;
    std::uint32_t length_ = 0;
    bool overrun_ = false;
    bool invalid_ = false;
};

}  // namespace nebutool::laz
