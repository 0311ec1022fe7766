/*
 * Keeps one set of wave packet models per scanner channel over a single layer, and switches
 * between them as the context changes. Start must run before Decode, as it makes the first
 * channel's models and seeds them.
 */
#include "inputs/laz/wave_packet14_decoder.h"

#include <cstring>

namespace nebutool::laz {

void WavePacket14Decoder::StartChannel(unsigned channel, const unsigned char* from) {
    if (!channels_[channel]) channels_[channel] = std::make_unique<WavePacketModels>();
    unsigned char first[WavePacketModels::kBytes];
    std::memcpy(first, from, sizeof first);
    channels_[channel]->Start(first);
    used_[channel] = true;
}

void WavePacket14Decoder::Start(const unsigned char* item, const Layer* layers, unsigned context) {
    stream_.Start(layers[0]);
    for (bool& used : used_) used = false;
    current_ = context;
    StartChannel(current_, item);
}

void WavePacket14Decoder::Decode(unsigned char* item, unsigned& context) {
    if (context != current_) {
        // A channel first met here starts from the last packet of the channel just left.
        if (!used_[context]) StartChannel(context, channels_[current_]->last);
        current_ = context;
    }
    WavePacketModels& models = *channels_[current_];
    if (stream_.changes) {
        models.Decode(stream_.decoder, item);
    } else {
        std::memcpy(item, models.last, WavePacketModels::kBytes);
    }
}

}  // namespace nebutool::laz
