// Writing an archive from spatial blocks the host has already formed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nebuapi/export.h>
#include <nebuapi/point.h>

namespace nebuapi {

struct nebu_write_impl;

// Writes one archive; the archive is finished when the writer is destroyed.
// Every block is shuffled before it is stored, so each level of detail is a
// random sample of the block. Calls from several threads are serialised.
class NEBUAPI_EXPORT NEBUBlockWriter {
public:
    // Creates (or truncates) the archive at `path`; throws std::runtime_error
    // "Cannot open file" when it cannot be created.
    explicit NEBUBlockWriter(const std::wstring& path);
    NEBUBlockWriter(const NEBUBlockWriter&) = delete;
    NEBUBlockWriter& operator=(const NEBUBlockWriter&) = delete;
    // Writes the buffered small blocks and finishes the archive.
    ~NEBUBlockWriter();

    // Adds one block. Blocks of 512 points or more are written at once (sets
    // above 262144 points as blocks of 65536, the last up to 131071); smaller
    // ones are kept and regrouped with other small blocks at the end. False
    // when the block could not be written.
    bool AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const;
    // The same without a copy: a block written at once is left in `points` in
    // the shuffled order in which it was stored.
    bool AddSpatialBlock(std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>&& points) const;

private:
    std::unique_ptr<nebu_write_impl> impl;
};

}  // namespace nebuapi
