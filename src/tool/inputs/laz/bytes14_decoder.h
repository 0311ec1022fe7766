// Extra bytes of a LAS 1.4 record, layered (item version 3): each byte its
// own layer, coded as its difference from the byte before in its scanner
// channel.
#pragma once

#include <memory>
#include <string>

#include "inputs/laz/layered_item_decoder.h"

namespace nebutool::laz {

class Bytes14Decoder : public LayeredItemDecoder {
public:
    explicit Bytes14Decoder(std::size_t count);
    std::vector<const char*> LayerNames() const override { return names_; }
    void Start(const unsigned char* item, const Layer* layers, unsigned context) override;
    void Decode(unsigned char* item, unsigned& context) override;
    const char* DamagedLayer(bool ended) const override { return FirstDamaged(streams_.data(), names_, ended); }

private:
    struct Channel {
        bool used = false;
        std::vector<unsigned char> last;
        std::vector<SymbolModel> models;
    };
    void StartChannel(unsigned channel, const unsigned char* from);

    std::size_t count_;
    std::vector<std::string> nameTexts_;
    std::vector<const char*> names_;
    std::vector<LayerStream> streams_;
    Channel channels_[4];
    unsigned current_ = 0;
};

}  // namespace nebutool::laz
