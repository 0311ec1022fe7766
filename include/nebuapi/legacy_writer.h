// Writing an archive block by block exactly as the host passes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nebuapi/export.h>
#include <nebuapi/point.h>

namespace nebuapi {

struct nebu_write_impl;

// Every call writes one archive block, whatever its size (an empty vector
// writes an empty block). The writer takes no lock: a host sharing one
// between threads serialises its calls. The archive is finished when the
// writer is destroyed.
class NEBUAPI_EXPORT NEBULegacyWriter {
public:
    // Throws std::runtime_error "Cannot open file" when the archive cannot be
    // created.
    explicit NEBULegacyWriter(const std::wstring& path);
    NEBULegacyWriter(const NEBULegacyWriter&) = delete;
    NEBULegacyWriter& operator=(const NEBULegacyWriter&) = delete;
    ~NEBULegacyWriter();

    // Writes the block in the given order, or shuffled reproducibly: the point
    // at position i is stored at position lut[i] of GetShuffleLUT(lut, size).
    bool AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                         bool shuffle) const;
    // Writes the block with points[order[i]] at position i. `order` must name
    // a point (an index below points.size()) for every position; otherwise the
    // call returns false and writes nothing. `order` is not changed.
    bool AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                         std::vector<unsigned int>& order) const;

    // The reproducible shuffle of `count` points as a table: after it, the
    // point that stood at position i stands at position lut[i].
    static void GetShuffleLUT(std::vector<unsigned int>& lut, unsigned int count);

private:
    std::unique_ptr<nebu_write_impl> impl;
};

}  // namespace nebuapi
