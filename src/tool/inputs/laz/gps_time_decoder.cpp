/*
 * Decodes GPS times as 64-bit integers over four remembered sequences, of which last_ is the
 * current one. Decode reads a symbol that says how the next time follows: from a multiple of the
 * sequence's stored difference, from a fresh difference, as a new full time, or after a switch to
 * another sequence, where a further symbol is read. Start must set the first time beforehand.
 * GpsTime11Decoder loads and stores the item's eight bytes around this.
 */
#include "inputs/laz/gps_time_decoder.h"

#include "inputs/byte_order.h"
#include "outputs/little_endian.h"

namespace nebutool::laz {
namespace {

// A difference is coded as a multiple of the previous one from -10 to 500.
constexpr std::int32_t kMulti = 500;
constexpr std::int32_t kMultiMinus = -10;
constexpr std::uint32_t kUnchanged = kMulti - kMultiMinus + 1;
constexpr std::uint32_t kFull = kMulti - kMultiMinus + 2;
constexpr std::uint32_t kMultiSymbols = kMulti - kMultiMinus + 6;

// A valid stream switches sequence once before a time; more is damage.
constexpr int kMostSwitches = 4;

// Multiplied as unsigned, so that a large product wraps modulo 2^32 where a signed overflow would
// be undefined.
std::int32_t Times(std::int32_t factor, std::int32_t difference) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(factor) * static_cast<std::uint32_t>(difference));
}

}  // namespace

GpsTimeSequences::GpsTimeSequences(bool layered)
    : layered_(layered), multiple_(kMultiSymbols), afterZero_(layered ? 5 : 6) {}

void GpsTimeSequences::Start(std::uint64_t time) {
    multiple_.Reset();
    afterZero_.Reset();
    difference_.Reset();
    last_ = next_ = 0;
    for (int i = 0; i < 4; ++i) {
        differences_[i] = 0;
        extremes_[i] = 0;
        times_[i] = 0;
    }
    times_[0] = time;
}

std::uint64_t GpsTimeSequences::Decode(ArithmeticDecoder& decoder) {
    // Without "unchanged", the symbols after a zero difference start one lower.
    const std::uint32_t shift = layered_ ? 1 : 0;
    for (int switches = 0; switches <= kMostSwitches; ++switches) {
        const auto full = [&] {
            // Full times take the slots in turn, so the fourth one after Start overwrites slot 0.
            // The upper 32 bits are predicted from the current time, which is why last_ moves only
            // afterwards; the lower 32 follow raw.
            next_ = (next_ + 1) & 3;
            const auto high = static_cast<std::uint32_t>(
                difference_.Decode(decoder, static_cast<std::int32_t>(times_[last_] >> 32), 8));
            times_[next_] = (std::uint64_t{high} << 32) | decoder.ReadInt();
            last_ = next_;
            differences_[last_] = 0;
            extremes_[last_] = 0;
        };
        if (differences_[last_] == 0) {
            const std::uint32_t multi = decoder.DecodeSymbol(afterZero_) + shift;
            if (multi == 1) {
                differences_[last_] = difference_.Decode(decoder, 0, 0);
                times_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(differences_[last_]));
                extremes_[last_] = 0;
            } else if (multi == 2) {
                full();
            } else if (multi > 2) {
                // Symbols 3, 4 and 5 move 1, 2 and 3 slots on, so from slot 3 symbol 4 leads to
                // slot 1. No time has been produced yet, and the loop reads on in that slot.
                last_ = (last_ + multi - 2) & 3;
                continue;
            }
            return times_[last_];
        }
        const std::uint32_t multi = decoder.DecodeSymbol(multiple_);
        if (multi == 1) {
            times_[last_] += static_cast<std::uint64_t>(
                static_cast<std::int64_t>(difference_.Decode(decoder, differences_[last_], 1)));
            extremes_[last_] = 0;
        } else if (multi < (layered_ ? kFull : kUnchanged)) {
            std::int32_t difference;
            bool extreme = false;
            if (multi == 0) {
                difference = difference_.Decode(decoder, 0, 7);
                extreme = true;
            } else if (multi < static_cast<std::uint32_t>(kMulti)) {
                // With a stored difference of 200, symbol 3 predicts 600, and the correction is
                // added to that. Factors below 10 have a context of their own.
                const auto factor = static_cast<std::int32_t>(multi);
                difference = difference_.Decode(decoder, Times(factor, differences_[last_]), multi < 10 ? 2 : 3);
            } else if (multi == static_cast<std::uint32_t>(kMulti)) {
                difference = difference_.Decode(decoder, Times(kMulti, differences_[last_]), 4);
                extreme = true;
            } else {
                // Symbols above 500 stand for negative factors: 501 is -1 and 509 is -9, while 510
                // reaches the limit of -10 and counts as extreme.
                const std::int32_t factor = kMulti - static_cast<std::int32_t>(multi);
                if (factor > kMultiMinus) {
                    difference = difference_.Decode(decoder, Times(factor, differences_[last_]), 5);
                } else {
                    difference = difference_.Decode(decoder, Times(kMultiMinus, differences_[last_]), 6);
                    extreme = true;
                }
            }
            // A run of differences far from the one before becomes the new one.
            if (extreme && ++extremes_[last_] > 3) {
                // Happens at the fourth extreme difference. The four need not be consecutive:
                // symbol 1 clears the count, but the other multiples leave it.
                differences_[last_] = difference;
                extremes_[last_] = 0;
            }
            times_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(difference));
        } else if (multi == kFull) {
            full();
        } else if (multi > kFull) {
            last_ = (last_ + multi - kFull) & 3;
            continue;
        }
        return times_[last_];
    }
    // Reached after five switches in a row, with the time of the slot they ended in, so that a
    // damaged stream cannot hold the loop.
    return times_[last_];
}

void GpsTime11Decoder::Start(const unsigned char* item) { sequences_.Start(LoadLittle<std::uint64_t>(item)); }

void GpsTime11Decoder::Decode(ArithmeticDecoder& decoder, unsigned char* item) {
    StoreLittle(item, sequences_.Decode(decoder));
}

}  // namespace nebutool::laz
