/*
 * Turns one LAZ chunk back into plain LAS records, a step at a time. The constructor picks a
 * decoder for each item of the record; Begin keeps the raw first record and hands the coded bytes
 * either to the one shared stream or to the layers. Next copies out that first record once and
 * decodes the others in item order, from the state the records before them left. Begin must come
 * before Next, Check may be called in between, and Finish belongs after the last record.
 */
#include "inputs/laz/chunk_decoder.h"

#include <cstring>
#include <string>

#include "inputs/byte_order.h"
#include "inputs/laz/bytes14_decoder.h"
#include "inputs/laz/bytes_decoder.h"
#include "inputs/laz/gps_time_decoder.h"
#include "inputs/laz/point10_decoder.h"
#include "inputs/laz/point14_decoder.h"
#include "inputs/laz/rgb12_decoder.h"
#include "inputs/laz/rgb14_decoder.h"
#include "inputs/laz/wave_packet14_decoder.h"
#include "inputs/laz/wave_packet_models.h"

namespace nebutool::laz {
namespace {

class WavePacket13Decoder : public ItemDecoder {
public:
    void Start(const unsigned char* item) override { models_.Start(item); }
    void Decode(ArithmeticDecoder& decoder, unsigned char* item) override { models_.Decode(decoder, item); }

private:
    WavePacketModels models_;
};

// A type without a case here is read as plain bytes of the item's size, so a new item type that
// lacks its case would be decoded bytewise without an error.
std::unique_ptr<ItemDecoder> PointwiseDecoder(const LazItem& item) {
    switch (item.type) {
    case ItemType::kPoint10: return std::make_unique<Point10Decoder>();
    case ItemType::kGpsTime11: return std::make_unique<GpsTime11Decoder>();
    case ItemType::kRgb12: return std::make_unique<Rgb12Decoder>();
    case ItemType::kWavePacket13: return std::make_unique<WavePacket13Decoder>();
    default: return std::make_unique<BytesDecoder>(item.size);
    }
}

std::unique_ptr<LayeredItemDecoder> LayeredDecoder(const LazItem& item) {
    switch (item.type) {
    case ItemType::kPoint14: return std::make_unique<Point14Decoder>();
    case ItemType::kRgb14: return std::make_unique<Rgb14Decoder>(false);
    case ItemType::kRgbNir14: return std::make_unique<Rgb14Decoder>(true);
    case ItemType::kWavePacket14: return std::make_unique<WavePacket14Decoder>();
    default: return std::make_unique<Bytes14Decoder>(item.size);
    }
}

// Whether a layer of an item is decoded for `fields`.
bool Wanted(DecodedFields fields, ItemType type, std::size_t layer) {
    if (fields == DecodedFields::kAll) return true;
    // Reached only for kPositionIntensityColour: the core keeps its position and intensity layers,
    // the colour items their layer 0, and the other items are skipped whole.
    switch (type) {
    case ItemType::kPoint14:
        return layer == Point14Decoder::kXy || layer == Point14Decoder::kZ || layer == Point14Decoder::kIntensity;
    case ItemType::kRgb14:
    case ItemType::kRgbNir14: return layer == 0;
    default: return false;
    }
}

}  // namespace

ChunkDecoder::ChunkDecoder(const LazLayout& layout, DecodedFields fields) : layout_(layout), fields_(fields) {
    for (const LazItem& item : layout_.items) {
        // The offset is noted before the length grows: items of 20, 8 and 6 bytes get offsets 0,
        // 20 and 28 in a record of 34 bytes.
        offsets_.push_back(recordLength_);
        recordLength_ += item.size;
        if (layout_.compressor == Compressor::kLayeredChunked) {
            layered_.push_back(LayeredDecoder(item));
        } else {
            pointwise_.push_back(PointwiseDecoder(item));
        }
    }
    first_.resize(recordLength_);
}

ChunkDecoder::~ChunkDecoder() = default;

void ChunkDecoder::Begin(const unsigned char* bytes, std::size_t size, std::uint64_t points, bool exactEnd) {
    left_ = points;
    exactEnd_ = exactEnd;
    started_ = false;
    // Cleared for each chunk, since an empty or one-point chunk starts no stream and Check must
    // not judge it by what decoder_ holds from an earlier one.
    streaming_ = false;
    streamBytes_ = 0;
    if (points == 0) return;
    if (size < recordLength_) {
        throw LazFault("the chunk of " + std::to_string(size) + " bytes ends inside its first point");
    }
    std::memcpy(first_.data(), bytes, recordLength_);
    if (layout_.compressor == Compressor::kLayeredChunked) {
        BeginLayered(bytes + recordLength_, size - recordLength_);
    } else {
        BeginPointwise(bytes + recordLength_, size - recordLength_);
    }
}

void ChunkDecoder::BeginPointwise(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < pointwise_.size(); ++i) pointwise_[i]->Start(first_.data() + offsets_[i]);
    streamBytes_ = size;
    // A chunk of one point has no stream to start.
    streaming_ = left_ > 1;
    if (streaming_) decoder_.Start(bytes, bytes + size);
}

void ChunkDecoder::BeginLayered(const unsigned char* bytes, std::size_t size) {
    const unsigned char* end = bytes + size;
    if (size < 4) throw LazFault("the chunk ends before its point count");
    const std::uint32_t count = LoadLittle<std::uint32_t>(bytes);
    if (count != left_) {
        throw LazFault("the chunk says it holds " + std::to_string(count) + " points, where the chunk table says " +
                       std::to_string(left_));
    }
    // After the count come the 4-byte sizes of all layers of all items, and only then the layers'
    // bytes in the same order, hence one loop over the sizes and another over the bytes.
    bytes += 4;
    std::vector<std::vector<Layer>> layers(layered_.size());
    for (std::size_t i = 0; i < layered_.size(); ++i) {
        const std::size_t names = layered_[i]->LayerNames().size();
        for (std::size_t l = 0; l < names; ++l) {
            if (end - bytes < 4) throw LazFault("the chunk ends inside the sizes of its layers");
            Layer layer;
            layer.size = LoadLittle<std::uint32_t>(bytes);
            layer.wanted = Wanted(fields_, layout_.items[i].type, l);
            layers[i].push_back(layer);
            bytes += 4;
        }
    }
    for (std::size_t i = 0; i < layered_.size(); ++i) {
        const std::vector<const char*> names = layered_[i]->LayerNames();
        for (std::size_t l = 0; l < layers[i].size(); ++l) {
            Layer& layer = layers[i][l];
            if (static_cast<std::size_t>(end - bytes) < layer.size) {
                throw LazFault("the " + std::string(names[l]) + " layer of " + std::to_string(layer.size) +
                               " bytes runs past the end of the chunk");
            }
            layer.bytes = bytes;
            // Unwanted layers are stepped over as well, or the next one would start at the wrong
            // byte: with sizes 100, 0 and 40 the third layer begins 100 bytes after the first.
            bytes += layer.size;
        }
    }
    context_ = 0;
    for (std::size_t i = 0; i < layered_.size(); ++i) {
        // Item 0 is given channel 0, the later ones the channel in bits 4 and 5 of the record's
        // byte 15: 0x20 there gives 2.
        layered_[i]->Start(first_.data() + offsets_[i], layers[i].data(), context_);
        // The core's first record sets the scanner channel the others follow.
        if (i == 0) context_ = (first_[15] >> 4) & 3u;
    }
}

void ChunkDecoder::Next(unsigned char* out, std::size_t count) {
    // A request beyond the chunk's end is cut without telling the caller: with 5 records left and
    // 8 asked for, 5 are written and the rest of `out` stays as it was.
    if (count > left_) count = static_cast<std::size_t>(left_);
    left_ -= count;
    if (count != 0 && !started_) {
        std::memcpy(out, first_.data(), recordLength_);
        out += recordLength_;
        --count;
        started_ = true;
    }
    if (!pointwise_.empty()) {
        for (; count != 0; --count, out += recordLength_) {
            // All items draw from the same stream, so they must decode in the order of the
            // record's items.
            for (std::size_t i = 0; i < pointwise_.size(); ++i) pointwise_[i]->Decode(decoder_, out + offsets_[i]);
        }
        return;
    }
    for (; count != 0; --count, out += recordLength_) {
        // Item 0 may change context_ here, and the items after it decode with the new channel.
        for (std::size_t i = 0; i < layered_.size(); ++i) layered_[i]->Decode(out + offsets_[i], context_);
    }
}

void ChunkDecoder::Check() const {
    if (!pointwise_.empty()) {
        if (!streaming_) return;
        if (decoder_.RanPastEnd()) {
            throw LazFault("the points decode past the chunk's " + std::to_string(streamBytes_) + " bytes");
        }
        if (decoder_.Damaged()) throw LazFault("the points' stream is damaged");
        return;
    }
    for (const auto& item : layered_) {
        if (const char* layer = item->DamagedLayer(false)) {
            throw LazFault("the " + std::string(layer) + " layer decodes past its bytes or is damaged");
        }
    }
}

void ChunkDecoder::Finish() const {
    Check();
    if (!pointwise_.empty()) {
        // Compared only where the caller said the coded bytes fill the chunk; otherwise `size` may
        // reach beyond them, and leftover bytes are no fault.
        if (streaming_ && exactEnd_ && decoder_.Consumed() != streamBytes_) {
            throw LazFault("the points end after " + std::to_string(decoder_.Consumed()) + " of the chunk's " +
                           std::to_string(streamBytes_) + " bytes");
        }
        return;
    }
    for (const auto& item : layered_) {
        // exactEnd_ plays no part here, as the chunk itself gives the size of each layer.
        if (const char* layer = item->DamagedLayer(true)) {
            throw LazFault("the " + std::string(layer) + " layer does not decode to its own bytes");
        }
    }
}

}  // namespace nebutool::laz
