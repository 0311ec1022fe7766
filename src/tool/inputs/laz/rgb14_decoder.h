// The colour of LAS point formats 7 and 8, layered (item version 3): red
// green blue in one layer, and for format 8 the near infrared in another;
// models kept per scanner channel.
#pragma once

#include <memory>

#include "inputs/laz/layered_item_decoder.h"
#include "inputs/laz/rgb_models.h"

namespace nebutool::laz {

class Rgb14Decoder : public LayeredItemDecoder {
public:
    explicit Rgb14Decoder(bool nearInfrared) : nearInfrared_(nearInfrared) {}
    std::vector<const char*> LayerNames() const override;
    void Start(const unsigned char* item, const Layer* layers, unsigned context) override;
    void Decode(unsigned char* item, unsigned& context) override;
    const char* DamagedLayer(bool ended) const override { return FirstDamaged(streams_, LayerNames(), ended); }

private:
    struct Models {
        RgbModels rgb;
        SymbolModel infraredChanged{4};
        SymbolModel infraredBytes[2] = {SymbolModel(256), SymbolModel(256)};
    };
    struct Channel {
        bool used = false;
        std::uint16_t last[4] = {};  // red, green, blue, near infrared
        std::unique_ptr<Models> models;
    };
    void StartChannel(unsigned channel, const std::uint16_t* from);

    bool nearInfrared_;
    LayerStream streams_[2];
    Channel channels_[4];
    unsigned current_ = 0;
};

}  // namespace nebutool::laz
