/*
 * Rebuilds extra bytes from coded differences, with a stream for each byte and separate models and
 * last values for each scanner channel. Start must come first with a complete item; Decode then
 * updates the last values in place and copies them out.
 */
#include "inputs/laz/bytes14_decoder.h"

#include <cstring>

#include "inputs/laz/item_decoder.h"

namespace nebutool::laz {

Bytes14Decoder::Bytes14Decoder(std::size_t count) : count_(count), streams_(count) {
    for (std::size_t i = 0; i < count; ++i) nameTexts_.push_back("extra byte " + std::to_string(i));
    // A loop of its own, since growing nameTexts_ could move the strings and leave these pointers
    // dangling.
    for (const std::string& name : nameTexts_) names_.push_back(name.c_str());
}

void Bytes14Decoder::StartChannel(unsigned channel, const unsigned char* from) {
    Channel& c = channels_[channel];
    if (c.models.empty()) {
        c.models.reserve(count_);
        for (std::size_t i = 0; i < count_; ++i) c.models.emplace_back(256);
        c.last.resize(count_);
    }
    for (SymbolModel& model : c.models) model.Reset();
    if (count_ != 0) std::memmove(c.last.data(), from, count_);
    c.used = true;
}

void Bytes14Decoder::Start(const unsigned char* item, const Layer* layers, unsigned context) {
    for (std::size_t i = 0; i < count_; ++i) streams_[i].Start(layers[i]);
    for (Channel& channel : channels_) channel.used = false;
    current_ = context;
    StartChannel(current_, item);
}

void Bytes14Decoder::Decode(unsigned char* item, unsigned& context) {
    if (context != current_) {
        // A channel's first use starts from the previous channel's values, so this must precede
        // the change of current_.
        if (!channels_[context].used) StartChannel(context, channels_[current_].last.data());
        current_ = context;
    }
    Channel& c = channels_[current_];
    for (std::size_t i = 0; i < count_; ++i) {
        // A layer without changes repeats the last byte and reads no symbol.
        if (streams_[i].changes) {
            c.last[i] = FoldByte(c.last[i] + static_cast<int>(streams_[i].decoder.DecodeSymbol(c.models[i])));
        }
        item[i] = c.last[i];
    }
}

}  // namespace nebutool::laz
