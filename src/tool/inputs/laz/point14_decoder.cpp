/*
 * Rebuilds 30-byte points from nine layers, each with a stream of its own, keeping separate models
 * and a separate last point for each of the four scanner channels. Start opens the streams and
 * seeds the first point's channel. Each Decode reads the XY layer first, which settles the
 * channel, the change bits, the returns and the contexts; the other layers then update the
 * channel's last point in place, and Pack writes it out. The channel also goes back through
 * `context`, the parameter by which Rgb14Decoder picks its own channel.
 */
#include "inputs/laz/point14_decoder.h"

#include "inputs/byte_order.h"
#include "inputs/laz/return_contexts.h"
#include "outputs/little_endian.h"

namespace nebutool::laz {
namespace {

Point14Decoder::Fields Unpack(const unsigned char* item) {
    Point14Decoder::Fields f;
    f.x = LoadLittle<std::int32_t>(item);
    f.y = LoadLittle<std::int32_t>(item + 4);
    f.z = LoadLittle<std::int32_t>(item + 8);
    f.intensity = LoadLittle<std::uint16_t>(item + 12);
    // Byte 14 holds two 4-bit fields: 0x21 is return 1 of 2. Byte 15 holds the class flags in bits
    // 0 to 3, the channel in 4 and 5, the scan direction in 6 and the edge in 7.
    f.returnNumber = item[14] & 15u;
    f.returns = item[14] >> 4;
    f.classFlags = item[15] & 15u;
    f.channel = (item[15] >> 4) & 3u;
    f.scanDirection = (item[15] >> 6) & 1u;
    f.edge = item[15] >> 7;
    f.classification = item[16];
    f.userData = item[17];
    f.scanAngle = LoadLittle<std::int16_t>(item + 18);
    f.pointSource = LoadLittle<std::uint16_t>(item + 20);
    f.gpsTime = LoadLittle<std::uint64_t>(item + 22);
    return f;
}

void Pack(const Point14Decoder::Fields& f, unsigned char* item) {
    StoreLittle(item, f.x);
    StoreLittle(item + 4, f.y);
    StoreLittle(item + 8, f.z);
    StoreLittle(item + 12, f.intensity);
    // Nothing is masked here, so each field must already fit its bits; Decode ensures this for the
    // return number by reducing it modulo 16.
    item[14] = static_cast<unsigned char>(f.returnNumber | (f.returns << 4));
    item[15] = static_cast<unsigned char>(f.classFlags | (f.channel << 4) | (f.scanDirection << 6) | (f.edge << 7));
    item[16] = f.classification;
    item[17] = f.userData;
    StoreLittle(item + 18, f.scanAngle);
    StoreLittle(item + 20, f.pointSource);
    StoreLittle(item + 22, f.gpsTime);
}

// `symbols` counts only when the model is made, so each array must be used with one and the same
// number throughout.
SymbolModel& Made(std::unique_ptr<SymbolModel>& model, std::uint32_t symbols) {
    if (!model) {
        model = std::make_unique<SymbolModel>(symbols);
    }
    return *model;
}

}  // namespace

// Made when a channel is first used in a chunk of the file; reset at each
// chunk's first use.
struct Point14Decoder::Models {
    // Eight contexts from the return position and time change of the point before; the 128 symbols
    // are the combinations of seven change bits.
    SymbolModel changed[8] = {SymbolModel(128), SymbolModel(128), SymbolModel(128), SymbolModel(128),
                              SymbolModel(128), SymbolModel(128), SymbolModel(128), SymbolModel(128)};
    SymbolModel channel{3};
    std::array<std::unique_ptr<SymbolModel>, 16> returns;
    std::array<std::unique_ptr<SymbolModel>, 16> returnNumber;
    // Covers the steps 2 to 14 modulo 16; steps of 0, 1 and 15 have change codes of their own.
    SymbolModel returnNumberSameTime{13};
    IntegerDecoder dx{32, 2};
    IntegerDecoder dy{32, 22};
    IntegerDecoder z{32, 20};
    std::array<std::unique_ptr<SymbolModel>, 64> classification;
    std::array<std::unique_ptr<SymbolModel>, 64> flags;
    std::array<std::unique_ptr<SymbolModel>, 64> userData;
    IntegerDecoder intensity{16, 4};
    IntegerDecoder scanAngle{16, 2};
    IntegerDecoder pointSource{16};
    GpsTimeSequences gpsTime{true};

    void Reset(std::uint64_t time) {
        for (SymbolModel& model : changed) model.Reset();
        channel.Reset();
        for (auto* models : {&returns, &returnNumber}) {
            for (auto& model : *models) {
                if (model) model->Reset();
            }
        }
        returnNumberSameTime.Reset();
        dx.Reset();
        dy.Reset();
        z.Reset();
        for (auto* models : {&classification, &flags, &userData}) {
            for (auto& model : *models) {
                if (model) model->Reset();
            }
        }
        intensity.Reset();
        scanAngle.Reset();
        pointSource.Reset();
        gpsTime.Start(time);
    }
};

// Defined here, where Models is complete, since destroying the unique_ptr members of the channels
// needs the full type.
Point14Decoder::Point14Decoder() = default;
Point14Decoder::~Point14Decoder() = default;

std::vector<const char*> Point14Decoder::LayerNames() const {
    // Must stay in the order of LayerIndex, as the names are matched with streams_ by position.
    return {"returns and x y", "z", "classification", "flags", "intensity", "scan angle", "user data",
            "point source", "gps time"};
}

const char* Point14Decoder::DamagedLayer(bool ended) const { return FirstDamaged(streams_, LayerNames(), ended); }

// Readies a channel for its first point in a chunk. Every z and intensity context begins with the
// value in `from`, where Point10Decoder begins at zero. Models from an earlier chunk are reset and
// used again.
void Point14Decoder::StartChannel(unsigned channel, const Fields& from) {
    Channel& c = channels_[channel];
    if (!c.models) c.models = std::make_unique<Models>();
    c.models->Reset(from.gpsTime);
    for (int i = 0; i < 12; ++i) {
        c.xDiffs[i].Reset();
        c.yDiffs[i].Reset();
    }
    for (int i = 0; i < 8; ++i) {
        c.lastZ[i] = from.z;
        c.lastIntensity[i] = from.intensity;
    }
    c.last = from;
    c.last.gpsTimeChanged = false;
    c.used = true;
}

void Point14Decoder::Start(const unsigned char* item, const Layer* layers, unsigned) {
    // The XY layer is always decoded: every other layer takes its contexts
    // from it.
    for (int i = 0; i < kLayers; ++i) {
        // A copy, so that `wanted` can be forced without touching the caller's layers.
        Layer layer = layers[i];
        if (i == kXy) layer.wanted = true;
        streams_[i].Start(layer);
    }
    // Makes each channel start afresh when this chunk first reaches it, while its allocated models
    // remain.
    for (Channel& channel : channels_) channel.used = false;
    const Fields first = Unpack(item);
    current_ = first.channel;
    StartChannel(current_, first);
}

void Point14Decoder::Decode(unsigned char* item, unsigned& context) {
    ArithmeticDecoder& xy = streams_[kXy].decoder;
    Channel* c = &channels_[current_];
    Fields* last = &c->last;

    // Single (3), first (1), last (2) or intermediate (0) return of the
    // point before, and whether its time changed.
    unsigned before = last->returnNumber == 1 ? 1 : 0;
    // The last of two returns with a changed time gives 0 + 2 + 4 = 6.
    before += last->returnNumber >= last->returns ? 2 : 0;
    before += last->gpsTimeChanged ? 4 : 0;
    const std::uint32_t changed = xy.DecodeSymbol(c->models->changed[before]);

    if (changed & (1u << 6)) {
        const std::uint32_t step = xy.DecodeSymbol(c->models->channel);
        // The added 1 rules out the current channel: from channel 3, steps 0, 1 and 2 lead to 0, 1
        // and 2.
        const unsigned channel = (current_ + step + 1) % 4;
        // A channel new to the chunk continues from the last point of the channel being left, so
        // this must come before current_ and `last` move on.
        if (!channels_[channel].used) StartChannel(channel, *last);
        current_ = channel;
        c = &channels_[current_];
        last = &c->last;
        // StartChannel copied the fields of the other channel, its number among them.
        last->channel = channel;
    }
    context = current_;
    Models& models = *c->models;
    const bool pointSourceChanged = (changed & (1u << 5)) != 0;
    const bool gpsTimeChanged = (changed & (1u << 4)) != 0;
    const bool scanAngleChanged = (changed & (1u << 3)) != 0;

    // Read after any channel switch, so they are the returns of the new channel's last point, and
    // before the updates below overwrite them.
    const unsigned lastN = last->returns;
    const unsigned lastR = last->returnNumber;
    unsigned n = lastN;
    if (changed & (1u << 2)) {
        n = xy.DecodeSymbol(Made(models.returns[lastN], 16));
        last->returns = n;
    }
    unsigned r = lastR;
    switch (changed & 3u) {
    case 0:
        break;
    case 1:
        r = (lastR + 1) % 16;
        break;
    case 2:
        // Adding 15 is one step back modulo 16 without going below zero: 0 becomes 15.
        r = (lastR + 15) % 16;
        break;
    default:
        if (gpsTimeChanged) {
            r = xy.DecodeSymbol(Made(models.returnNumber[lastR], 16));
        } else {
            // Within one pulse time the number is coded as a step: from return 14, symbol 3 gives
            // (14 + 3 + 2) % 16 = 3.
            r = (lastR + xy.DecodeSymbol(models.returnNumberSameTime) + 2) % 16;
        }
        break;
    }
    last->returnNumber = r;

    const unsigned m = kReturnKind16[n][r];
    const unsigned l = ReturnLevel(n, r, 7);
    // First (2) and last (1) of the point itself.
    const unsigned kind = (r == 1 ? 2u : 0u) + (r >= n ? 1u : 0u);
    const unsigned single = n == 1 ? 1 : 0;
    // The kinds run from 0 to 5, so this reaches at most 5 * 2 + 1 = 11, the last of the 12
    // medians per axis.
    const unsigned median = (m << 1) | (gpsTimeChanged ? 1u : 0u);

    std::int32_t diff = models.dx.Decode(xy, c->xDiffs[median].Get(), single);
    // Unsigned, so that a sum beyond the 32-bit range wraps instead of being undefined.
    last->x = static_cast<std::int32_t>(static_cast<std::uint32_t>(last->x) + static_cast<std::uint32_t>(diff));
    c->xDiffs[median].Add(diff);
    unsigned k = models.dx.K();
    diff = models.dy.Decode(xy, c->yDiffs[median].Get(), single + EvenBelow(k, 20));
    last->y = static_cast<std::int32_t>(static_cast<std::uint32_t>(last->y) + static_cast<std::uint32_t>(diff));
    c->yDiffs[median].Add(diff);

    // Where a layer has no changes, no symbol is read from it and the field keeps the value of the
    // channel's last point. The same holds for the layers below.
    if (streams_[kZ].changes) {
        k = (models.dx.K() + models.dy.K()) / 2;
        last->z = models.z.Decode(streams_[kZ].decoder, c->lastZ[l], single + EvenBelow(k, 18));
        c->lastZ[l] = last->z;
    }
    if (streams_[kClassification].changes) {
        // The low five bits of the old class and a bit for single returns: class 2 on a single
        // return gives 2 * 2 + 1 = 5, and the highest context is 63.
        const unsigned context = ((last->classification & 0x1Fu) << 1) + (kind == 3 ? 1u : 0u);
        last->classification = static_cast<std::uint8_t>(
            streams_[kClassification].decoder.DecodeSymbol(Made(models.classification[context], 256)));
    }
    if (streams_[kFlags].changes) {
        // Context and symbol share one layout: edge in bit 5, scan direction in bit 4, class flags
        // below. Hence 64 models of 64 symbols.
        const unsigned before = (last->edge << 5) | (last->scanDirection << 4) | last->classFlags;
        const std::uint32_t flags = streams_[kFlags].decoder.DecodeSymbol(Made(models.flags[before], 64));
        last->edge = (flags >> 5) & 1u;
        last->scanDirection = (flags >> 4) & 1u;
        last->classFlags = flags & 15u;
    }
    if (streams_[kIntensity].changes) {
        // Intensity is predicted from the last point of the same kind and time change, so a single
        // return with a new time uses slot 3 * 2 + 1 = 7.
        const unsigned slot = (kind << 1) | (gpsTimeChanged ? 1u : 0u);
        last->intensity =
            static_cast<std::uint16_t>(models.intensity.Decode(streams_[kIntensity].decoder, c->lastIntensity[slot], kind));
        c->lastIntensity[slot] = last->intensity;
    }
    // Needs both the layer and the point's own change bit from the XY layer; point source and GPS
    // time work likewise.
    if (streams_[kScanAngle].changes && scanAngleChanged) {
        last->scanAngle = static_cast<std::int16_t>(
            models.scanAngle.Decode(streams_[kScanAngle].decoder, last->scanAngle, gpsTimeChanged ? 1 : 0));
    }
    if (streams_[kUserData].changes) {
        last->userData = static_cast<std::uint8_t>(
            streams_[kUserData].decoder.DecodeSymbol(Made(models.userData[last->userData / 4], 256)));
    }
    if (streams_[kPointSource].changes && pointSourceChanged) {
        last->pointSource =
            static_cast<std::uint16_t>(models.pointSource.Decode(streams_[kPointSource].decoder, last->pointSource));
    }
    if (streams_[kGpsTime].changes && gpsTimeChanged) {
        last->gpsTime = models.gpsTime.Decode(streams_[kGpsTime].decoder);
    }
    Pack(*last, item);
    // Kept for the channel's next point, whose `before` context reads it; it is no part of the
    // packed record.
    last->gpsTimeChanged = gpsTimeChanged;
}

}  // namespace nebutool::laz
