/*
 * Rebuilds 20-byte points one after another from a single arithmetic-coded stream. Start takes a
 * chunk's first point as it stands and resets all models; each Decode then edits last_, the point
 * before, into the new point and copies it out. Since all fields share one stream, they must be
 * decoded in exactly this order, and one skipped or added symbol would garble everything after it.
 */
#include "inputs/laz/point10_decoder.h"

#include <cstring>

#include "inputs/byte_order.h"
#include "inputs/laz/return_contexts.h"
#include "outputs/little_endian.h"

namespace nebutool::laz {
namespace {

// Field offsets of the 20-byte core.
constexpr int kY = 4;
constexpr int kZ = 8;
constexpr int kIntensity = 12;
constexpr int kReturnBits = 14;  // return number (3 bits), number of returns (3), scan direction, edge
constexpr int kClassification = 15;
constexpr int kScanAngle = 16;
constexpr int kUserData = 17;
constexpr int kPointSource = 18;

void AddInt32At(unsigned char* bytes, std::int32_t diff) {
    // Added as unsigned numbers, so that a sum past the 32-bit range wraps instead of being signed
    // overflow, which is undefined.
    StoreLittle<std::uint32_t>(bytes, LoadLittle<std::uint32_t>(bytes) + static_cast<std::uint32_t>(diff));
}

}  // namespace

SymbolModel& Point10Decoder::ByteModel(std::array<std::unique_ptr<SymbolModel>, 256>& models, unsigned last) {
    if (!models[last]) models[last] = std::make_unique<SymbolModel>(256);
    return *models[last];
}

void Point10Decoder::Start(const unsigned char* item) {
    for (int i = 0; i < 16; ++i) {
        xDiffs_[i].Reset();
        yDiffs_[i].Reset();
        lastIntensity_[i] = 0;
    }
    for (std::int32_t& height : lastHeight_) height = 0;
    changed_.Reset();
    intensity_.Reset();
    for (SymbolModel& model : scanAngle_) model.Reset();
    pointSource_.Reset();
    for (auto* models : {&flagBits_, &classification_, &userData_}) {
        for (auto& model : *models) {
            // Models made in an earlier chunk are kept and reset, which spares allocating them
            // again; those not yet needed stay null.
            if (model) model->Reset();
        }
    }
    dx_.Reset();
    dy_.Reset();
    z_.Reset();
    std::memmove(last_, item, sizeof last_);
    // The intensity is predicted from points of the same return kind only.
    last_[kIntensity] = last_[kIntensity + 1] = 0;
}

void Point10Decoder::Decode(ArithmeticDecoder& decoder, unsigned char* item) {
    // One bit per field: 32 return and flag bits, 16 intensity, 8 classification, 4 scan angle, 2
    // user data, 1 point source. A value of 20 means intensity and scan angle.
    const std::uint32_t changed = decoder.DecodeSymbol(changed_);
    unsigned r;
    unsigned n;
    unsigned m;
    unsigned l;
    const auto returns = [&] {
        r = last_[kReturnBits] & 7u;
        n = (last_[kReturnBits] >> 3) & 7u;
        m = kReturnKind8[n][r];
        l = ReturnLevel(n, r, 7);
    };
    if (changed != 0) {
        if (changed & 32) last_[kReturnBits] = static_cast<unsigned char>(decoder.DecodeSymbol(ByteModel(flagBits_, last_[kReturnBits])));
        // Only after the flag byte is updated, as the contexts belong to the new point. A byte of
        // 17 gives r = 1, n = 2, so m = 1 and l = 1.
        returns();
        if (changed & 16) {
            const auto intensity = static_cast<std::uint16_t>(intensity_.Decode(decoder, lastIntensity_[m], m < 3 ? m : 3));
            StoreLittle(last_ + kIntensity, intensity);
            lastIntensity_[m] = intensity;
        } else {
            // Takes the last intensity of this return kind, which can differ from that of the
            // point before.
            StoreLittle(last_ + kIntensity, lastIntensity_[m]);
        }
        if (changed & 8) {
            last_[kClassification] = static_cast<unsigned char>(decoder.DecodeSymbol(ByteModel(classification_, last_[kClassification])));
        }
        if (changed & 4) {
            const unsigned direction = (last_[kReturnBits] >> 6) & 1u;
            const int value = static_cast<int>(decoder.DecodeSymbol(scanAngle_[direction]));
            last_[kScanAngle] = FoldByte(value + last_[kScanAngle]);
        }
        if (changed & 2) last_[kUserData] = static_cast<unsigned char>(decoder.DecodeSymbol(ByteModel(userData_, last_[kUserData])));
        if (changed & 1) {
            const auto source = static_cast<std::uint16_t>(
                pointSource_.Decode(decoder, LoadLittle<std::uint16_t>(last_ + kPointSource)));
            StoreLittle(last_ + kPointSource, source);
        }
    } else {
        returns();
    }

    std::int32_t diff = dx_.Decode(decoder, xDiffs_[m].Get(), n == 1 ? 1 : 0);
    AddInt32At(last_, diff);
    xDiffs_[m].Add(diff);

    unsigned k = dx_.K();
    // The low bit tells single returns apart, the even part comes from the size of the x
    // correction: k = 7 and n = 1 give 1 + 6 = 7. The largest context is 21, the last of the 22 in
    // dy_.
    diff = dy_.Decode(decoder, yDiffs_[m].Get(), (n == 1 ? 1 : 0) + EvenBelow(k, 20));
    AddInt32At(last_ + kY, diff);
    yDiffs_[m].Add(diff);

    k = (dx_.K() + dy_.K()) / 2;
    // Predicted from the last height at the same return level, not from the point before, and
    // stored whole rather than added.
    const std::int32_t z = z_.Decode(decoder, lastHeight_[l], (n == 1 ? 1 : 0) + EvenBelow(k, 18));
    StoreLittle(last_ + kZ, z);
    lastHeight_[l] = z;

    std::memcpy(item, last_, sizeof last_);
}

}  // namespace nebutool::laz
