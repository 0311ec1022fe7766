// The decoder of one item of a LAS 1.4 record in a layered chunk: each of
// its fields (or groups of fields) has a stream of its own, a layer, so a
// reader decodes only the layers it needs and every other field keeps the
// chunk's first value. Models are kept per scanner channel: the core sets
// the channel (the context) that the items after it follow.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "inputs/laz/arithmetic_decoder.h"

namespace nebutool::laz {

// The bytes of one layer in a chunk, and whether it is to be decoded.
struct Layer {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    bool wanted = true;
};

// A layer's stream: empty where the layer is not decoded or holds nothing
// (its field does not change in the chunk).
struct LayerStream {
    ArithmeticDecoder decoder;
    bool changes = false;
    std::size_t size = 0;

    void Start(const Layer& layer) {
        changes = layer.wanted && layer.size != 0;
        size = layer.size;
        if (changes) decoder.Start(layer.bytes, layer.bytes + layer.size);
    }
};

class LayeredItemDecoder {
public:
    virtual ~LayeredItemDecoder() = default;
    // How many layers the item has (how many sizes a chunk gives for it),
    // and what each is called in a message.
    virtual std::vector<const char*> LayerNames() const = 0;
    // Starts a chunk whose first record holds `item`, in scanner channel
    // `context`; `layers` has one entry per layer.
    virtual void Start(const unsigned char* item, const Layer* layers, unsigned context) = 0;
    // Decodes the next record's item; the core sets `context`, the others
    // follow it.
    virtual void Decode(unsigned char* item, unsigned& context) = 0;
    // The name of a decoded layer whose stream ran past its bytes or was
    // damaged, and when `ended` (after the chunk) one that did not end
    // exactly at the end of its bytes; else null.
    virtual const char* DamagedLayer(bool ended) const = 0;
};

// The first damaged stream among `streams`, named by `names`.
const char* FirstDamaged(const LayerStream* streams, const std::vector<const char*>& names, bool ended);

}  // namespace nebutool::laz
