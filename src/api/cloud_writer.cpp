#include <nebuapi/cloud_writer.h>

#include "api/nebu_write_impl.h"

namespace nebuapi {

NEBUCloudWriter::NEBUCloudWriter(const std::wstring& path, double memoryFraction, bool seededShuffle)
    : impl(std::make_unique<nebu_write_impl>(path, memoryFraction, seededShuffle)) {}

NEBUCloudWriter::~NEBUCloudWriter() = default;

bool NEBUCloudWriter::Close() const {
    try {
        return impl->Close();
    } catch (...) {
        return false;
    }
}

std::wstring NEBUCloudWriter::LastError() const {
    try {
        return impl->LastError();
    } catch (...) {
        return std::wstring();
    }
}

bool NEBUCloudWriter::AddToPointCloud(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const {
    try {
        return impl->AddToPointCloud(points);
    } catch (...) {
        return false;
    }
}

}  // namespace nebuapi
