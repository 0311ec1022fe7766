// Decodes the points of one LAZ chunk into LAS records, exactly as the
// uncompressed file would hold them: the first record raw, the rest from
// the arithmetic streams of the record's items (one stream for point-wise
// chunks, one per layer for layered ones). Records are decoded in steps, so
// that a file of one long chunk needs no room for all of its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "inputs/laz/arithmetic_decoder.h"
#include "inputs/laz/item_decoder.h"
#include "inputs/laz/laz_layout.h"
#include "inputs/laz/layered_item_decoder.h"

namespace nebutool::laz {

// Which fields of layered records are decoded; the others keep the value
// of the chunk's first record. Point-wise records decode every field.
enum class DecodedFields {
    kAll,
    kPositionIntensityColour,  // what a point archive keeps
};

class ChunkDecoder {
public:
    ChunkDecoder(const LazLayout& layout, DecodedFields fields);
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;

    // Starts a chunk of `points` records held in `bytes` (which stay valid
    // until it is done); `exactEnd` where its coded bytes end where the
    // chunk does, as every chunk of a chunk table. Throws LazFault where its
    // sizes do not fit.
    void Begin(const unsigned char* bytes, std::size_t size, std::uint64_t points, bool exactEnd = true);
    // Decodes the next `count` records of the chunk into `out`.
    void Next(unsigned char* out, std::size_t count);
    // Throws LazFault where a stream has run past its bytes or was found
    // damaged so far: a long chunk's fault is met before all of it is
    // decoded.
    void Check() const;
    // After the last record: throws LazFault as Check, and where a stream
    // did not end at the end of its bytes.
    void Finish() const;

    std::size_t RecordLength() const { return recordLength_; }

private:
    void BeginPointwise(const unsigned char* bytes, std::size_t size);
    void BeginLayered(const unsigned char* bytes, std::size_t size);

    LazLayout layout_;
    DecodedFields fields_;
    std::size_t recordLength_ = 0;
    std::vector<std::size_t> offsets_;  // of each item in a record
    std::vector<std::unique_ptr<ItemDecoder>> pointwise_;
    std::vector<std::unique_ptr<LayeredItemDecoder>> layered_;
    ArithmeticDecoder decoder_;  // point-wise chunks' one stream
    std::size_t streamBytes_ = 0;
    std::vector<unsigned char> first_;  // the chunk's first record
    std::uint64_t left_ = 0;            // records not yet decoded
    bool started_ = false;              // past the first record
    bool streaming_ = false;            // a point-wise chunk's stream started
    bool exactEnd_ = true;
    unsigned context_ = 0;
};

}  // namespace nebutool::laz
