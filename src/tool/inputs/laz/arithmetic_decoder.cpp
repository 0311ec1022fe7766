/*
 * Decodes bits, symbols and raw values by narrowing a 32-bit interval. Start loads four bytes into
 * value_; each decode then splits length_ into parts, finds the part that holds value_, subtracts
 * where it begins and shifts in more bytes once length_ is short. Modelled decodes also count what
 * they saw, and the model recomputes its probabilities when untilUpdate_ runs out. These updates
 * must match the encoder's step for step, rounding included, or all later values go wrong.
 */
#include "inputs/laz/arithmetic_decoder.h"

namespace nebutool::laz {
namespace {

// Bit models keep their probability in 13 bits, symbol models their
// distribution in 15; counts halve when they pass these.
constexpr unsigned kBitShift = 13;
constexpr std::uint32_t kBitMaxCount = 1u << kBitShift;
constexpr unsigned kSymbolShift = 15;
constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolShift;

}  // namespace

void BitModel::Reset() {
    zeroCount_ = 1;
    count_ = 2;
    zeroProbability_ = 1u << (kBitShift - 1);
    updateCycle_ = untilUpdate_ = 4;
}

void BitModel::Update() {
    // Adds the bits seen since the last update; DecodeBit has already counted the zeros among
    // them.
    if ((count_ += updateCycle_) > kBitMaxCount) {
        count_ = (count_ + 1) >> 1;
        zeroCount_ = (zeroCount_ + 1) >> 1;
        // Leaves some probability for a 1 bit even after nothing but zeros.
        if (zeroCount_ == count_) ++count_;
    }
    // After three zeros and a one, 4 of 6 counts are zeros, which gives 5461 of 8192, about two
    // thirds.
    const std::uint32_t scale = 0x80000000u / count_;
    zeroProbability_ = (zeroCount_ * scale) >> (31 - kBitShift);
    // Updates grow rarer as the model settles: after 4 bits, then 5, 6, 7, 8, 10, and so on up to
    // 64.
    updateCycle_ = (5 * updateCycle_) >> 2;
    if (updateCycle_ > 64) updateCycle_ = 64;
    untilUpdate_ = updateCycle_;
}

SymbolModel::SymbolModel(std::uint32_t symbols)
    : symbols_(symbols), lastSymbol_(symbols - 1), distribution_(symbols), counts_(symbols) {
    if (symbols > 16) {
        // For 256 symbols this ends at 6 bits: 64 slots, a shift of 9 and 66 entries. The two
        // extra entries serve a lookup at slot 64, which also reads the one after it.
        unsigned tableBits = 3;
        while (symbols > (1u << (tableBits + 2))) ++tableBits;
        tableSize_ = 1u << tableBits;
        tableShift_ = kSymbolShift - tableBits;
        table_.resize(tableSize_ + 2);
    }
    Reset();
}

void SymbolModel::Reset() {
    totalCount_ = 0;
    // Makes the total in Update come to symbols_, the sum of the counts of 1. The real first cycle
    // is set afterwards, 131 for 256 symbols.
    updateCycle_ = symbols_;
    for (std::uint32_t& count : counts_) count = 1;
    Update();
    untilUpdate_ = updateCycle_ = (symbols_ + 6) >> 1;
}

void SymbolModel::Update() {
    if ((totalCount_ += updateCycle_) > kSymbolMaxCount) {
        totalCount_ = 0;
        for (std::uint32_t& count : counts_) {
            // Rounding up keeps every count at 1 or more, so no symbol loses its share of the
            // interval. The total is summed afresh because of that rounding.
            count = (count + 1) >> 1;
            totalCount_ += count;
        }
    }
    std::uint32_t sum = 0;
    const std::uint32_t scale = 0x80000000u / totalCount_;
    if (tableSize_ == 0) {
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolShift);
            sum += counts_[k];
        }
    } else {
        std::uint32_t s = 0;
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolShift);
            sum += counts_[k];
            // Each slot gets the last symbol whose range starts in an earlier slot, so a search
            // need only run from table_[t] to table_[t + 1].
            const std::uint32_t w = distribution_[k] >> tableShift_;
            while (s < w) table_[++s] = k - 1;
        }
        table_[0] = 0;
        while (s <= tableSize_) table_[++s] = symbols_ - 1;
    }
    updateCycle_ = (5 * updateCycle_) >> 2;
    const std::uint32_t maxCycle = (symbols_ + 6) << 3;
    if (updateCycle_ > maxCycle) updateCycle_ = maxCycle;
    untilUpdate_ = updateCycle_;
}

void ArithmeticDecoder::Start(const unsigned char* begin, const unsigned char* end) {
    begin_ = next_ = begin;
    end_ = end;
    overrunBytes_ = 0;
    overrun_ = false;
    invalid_ = false;
    length_ = kMaxLength;
    value_ = 0;
    for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | NextByte();
    // A coder's value always lies inside its interval.
    if (value_ >= length_) invalid_ = true;
}

std::uint32_t ArithmeticDecoder::DecodeBit(BitModel& model) {
    // Shifting before multiplying keeps the product within 32 bits. The part below x stands for 0.
    const std::uint32_t x = model.zeroProbability_ * (length_ >> kBitShift);
    const std::uint32_t bit = value_ >= x ? 1 : 0;
    if (bit == 0) {
        length_ = x;
        ++model.zeroCount_;
    } else {
        value_ -= x;
        length_ -= x;
    }
    if (length_ < kMinLength) Renormalise();
    if (--model.untilUpdate_ == 0) model.Update();
    return bit;
}

std::uint32_t ArithmeticDecoder::DecodeSymbol(SymbolModel& model) {
    std::uint32_t symbol;
    std::uint32_t x;
    std::uint32_t y = length_;
    if (model.tableSize_ != 0) {
        length_ >>= kSymbolShift;
        // length_ is at least kMinLength on entry, so the divisor is at least 512.
        const std::uint32_t scaled = value_ / length_;
        // The interval's rounding lets a valid value reach the table's
        // last entry, never beyond.
        std::uint32_t t = scaled >> model.tableShift_;
        if (t > model.tableSize_) {
            invalid_ = true;
            t = model.tableSize_;
        }
        symbol = model.table_[t];
        std::uint32_t n = model.table_[t + 1] + 1;
        while (n > symbol + 1) {
            // Halves the range while the answer stays at or above `symbol` and below n.
            const std::uint32_t k = (symbol + n) >> 1;
            if (model.distribution_[k] > scaled) {
                n = k;
            } else {
                symbol = k;
            }
        }
        x = model.distribution_[symbol] * length_;
        // The last symbol has no following entry and takes the rest of the interval, including
        // what the shift rounded away.
        if (symbol != model.lastSymbol_) y = model.distribution_[symbol + 1] * length_;
    } else {
        x = symbol = 0;
        length_ >>= kSymbolShift;
        std::uint32_t n = model.symbols_;
        std::uint32_t k = n >> 1;
        // Compares products instead of dividing, keeping x and y as the bounds of the symbols
        // still possible.
        do {
            const std::uint32_t z = length_ * model.distribution_[k];
            if (z > value_) {
                n = k;
                y = z;
            } else {
                symbol = k;
                x = z;
            }
        } while ((k = (symbol + n) >> 1) != symbol);
    }
    value_ -= x;
    length_ = y - x;
    if (length_ < kMinLength) Renormalise();
    // Counted before the update below, which must include this symbol.
    ++model.counts_[symbol];
    if (--model.untilUpdate_ == 0) model.Update();
    return symbol;
}

std::uint32_t ArithmeticDecoder::ReadShortBits(unsigned bits) {
    length_ >>= bits;
    // The interval is cut into 2^bits equal parts, and the quotient is the part's number.
    const std::uint32_t value = value_ / length_;
    value_ -= length_ * value;
    if (length_ < kMinLength) Renormalise();
    return value;
}

std::uint32_t ArithmeticDecoder::ReadBits(unsigned bits) {
    // The low 16 bits come first in the stream: a 32-bit value is read as 16 and 16.
    if (bits > 19) {
        const std::uint32_t lower = ReadShortBits(16);
        const std::uint32_t upper = ReadBits(bits - 16);
        return (upper << 16) | lower;
    }
    // Rounding in length_ can let the quotient reach 2^bits, hence the mask.
    return ReadShortBits(bits) & ((1u << bits) - 1);
}

std::uint64_t ArithmeticDecoder::ReadInt64() {
    const std::uint64_t lower = ReadInt();
    const std::uint64_t upper = ReadInt();
    return (upper << 32) | lower;
}

}  // namespace nebutool::laz
