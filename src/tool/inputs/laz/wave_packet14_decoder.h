// The wave packet of LAS point formats 9 and 10, layered (item version 3):
// one layer, models kept per scanner channel.
#pragma once

#include <memory>

#include "inputs/laz/layered_item_decoder.h"
#include "inputs/laz/wave_packet_models.h"

namespace nebutool::laz {

class WavePacket14Decoder : public LayeredItemDecoder {
public:
    std::vector<const char*> LayerNames() const override { return {"wave packet"}; }
    void Start(const unsigned char* item, const Layer* layers, unsigned context) override;
    void Decode(unsigned char* item, unsigned& context) override;
    const char* DamagedLayer(bool ended) const override { return FirstDamaged(&stream_, LayerNames(), ended); }

private:
    void StartChannel(unsigned channel, const unsigned char* from);

    LayerStream stream_;
    std::unique_ptr<WavePacketModels> channels_[4];
    bool used_[4] = {};
    unsigned current_ = 0;
};

}  // namespace nebutool::laz
