// Writing an archive from points streamed in any order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nebuapi/export.h>
#include <nebuapi/point.h>

namespace nebuapi {

struct nebu_write_impl;

// Groups streamed points into spatially coherent blocks (leaves of at most
// 131072 points, split at the median of the longest axis) within a memory
// budget, shuffles each block and writes it. The archive is finished when the
// writer is destroyed. Calls from several threads are serialised.
class NEBUAPI_EXPORT NEBUCloudWriter {
public:
    // `memoryFraction`: share of physical memory the buffered points may fill
    // (at most 8 GiB of points) before they are written out. `seededShuffle`:
    // shuffle each block reproducibly (seeded with its point count) instead
    // of from a random seed. Throws std::runtime_error "Cannot open file" when
    // the archive cannot be created.
    NEBUCloudWriter(const std::wstring& path, double memoryFraction, bool seededShuffle);
    NEBUCloudWriter(const NEBUCloudWriter&) = delete;
    NEBUCloudWriter& operator=(const NEBUCloudWriter&) = delete;
    // Writes every buffered point and finishes the archive.
    ~NEBUCloudWriter();

    // Copies the points into the buffer, writing the buffer out first when it
    // has reached the budget. False only when something failed unexpectedly
    // (for example memory ran out).
    bool AddToPointCloud(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const;

private:
    std::unique_ptr<nebu_write_impl> impl;
};

}  // namespace nebuapi
