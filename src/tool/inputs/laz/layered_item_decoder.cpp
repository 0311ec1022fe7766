#include "inputs/laz/layered_item_decoder.h"

namespace nebutool::laz {

const char* FirstDamaged(const LayerStream* streams, const std::vector<const char*>& names, bool ended) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A coder reads exactly the bytes its coder wrote: fewer or more
        // are damage, or sizes that lie.
        const LayerStream& stream = streams[i];
        if (!stream.changes) continue;
        if (stream.decoder.Damaged() || (ended && stream.decoder.Consumed() != stream.size)) return names[i];
    }
    return nullptr;
}

}  // namespace nebutool::laz
