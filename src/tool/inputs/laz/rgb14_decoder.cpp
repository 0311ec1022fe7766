/*
 * Decodes layered colour, and near infrared where asked for, with models and last values kept per
 * scanner channel. Start opens the streams and seeds the first point's channel; each Decode
 * follows the channel given in `context`, updates its last values from the layers that have
 * changes and writes them out.
 */
#include "inputs/laz/rgb14_decoder.h"

#include <cstring>

#include "inputs/byte_order.h"
#include "inputs/laz/item_decoder.h"
#include "outputs/little_endian.h"

namespace nebutool::laz {

std::vector<const char*> Rgb14Decoder::LayerNames() const {
    if (nearInfrared_) return {"colour", "near infrared"};
    return {"colour"};
}

void Rgb14Decoder::StartChannel(unsigned channel, const std::uint16_t* from) {
    Channel& c = channels_[channel];
    if (!c.models) c.models = std::make_unique<Models>();
    c.models->rgb.Reset();
    c.models->infraredChanged.Reset();
    for (SymbolModel& model : c.models->infraredBytes) model.Reset();
    std::memmove(c.last, from, sizeof c.last);
    c.used = true;
}

void Rgb14Decoder::Start(const unsigned char* item, const Layer* layers, unsigned context) {
    const int count = nearInfrared_ ? 2 : 1;
    for (int i = 0; i < count; ++i) streams_[i].Start(layers[i]);
    for (Channel& channel : channels_) channel.used = false;
    std::uint16_t first[4] = {};
    // One layer means three values and two layers mean four; without near infrared, first[3] stays
    // 0.
    for (int i = 0; i < count + 2; ++i) first[i] = LoadLittle<std::uint16_t>(item + 2 * i);
    current_ = context;
    StartChannel(current_, first);
}

void Rgb14Decoder::Decode(unsigned char* item, unsigned& context) {
    if (context != current_) {
        // A channel new to the chunk starts from the colour of the channel being left, so current_
        // may only move afterwards.
        if (!channels_[context].used) StartChannel(context, channels_[current_].last);
        current_ = context;
    }
    Channel& c = channels_[current_];
    if (streams_[0].changes) {
        std::uint16_t colour[3];
        c.models->rgb.Decode(streams_[0].decoder, c.last, colour);
        std::memcpy(c.last, colour, sizeof colour);
    }
    if (nearInfrared_ && streams_[1].changes) {
        ArithmeticDecoder& decoder = streams_[1].decoder;
        const std::uint32_t sym = decoder.DecodeSymbol(c.models->infraredChanged);
        int low = c.last[3] & 0xFF;
        int high = c.last[3] >> 8;
        // Bit 0 of the symbol marks a change in the low byte, bit 1 in the high byte; each decoded
        // value is added to the old byte.
        if (sym & 1) low = FoldByte(static_cast<int>(decoder.DecodeSymbol(c.models->infraredBytes[0])) + low);
        if (sym & 2) high = FoldByte(static_cast<int>(decoder.DecodeSymbol(c.models->infraredBytes[1])) + high);
        c.last[3] = static_cast<std::uint16_t>(low | (high << 8));
    }
    // Written for every point, so a layer without changes repeats the channel's last values.
    for (int i = 0; i < (nearInfrared_ ? 4 : 3); ++i) StoreLittle(item + 2 * i, c.last[i]);
}

}  // namespace nebutool::laz
