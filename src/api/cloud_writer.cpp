#include <nebuapi/cloud_writer.h>

#include "api/facade_calls.h"
#include "build/nebu_write_impl.h"
#include "api/utf8_path.h"

namespace nebuapi {

NEBUCloudWriter::NEBUCloudWriter(const std::wstring& path, double memoryFraction, bool seededShuffle)
    : impl(std::make_unique<nebu_write_impl>(path, memoryFraction, seededShuffle)) {}

NEBUCloudWriter::NEBUCloudWriter(const std::string& path, double memoryFraction, bool seededShuffle)
    : NEBUCloudWriter(WidePathOfUtf8(path), memoryFraction, seededShuffle) {}

NEBUCloudWriter::~NEBUCloudWriter() = default;

bool NEBUCloudWriter::Close() const {
    return OrNeutral(false, [&] { return impl->Close(); });
}

bool NEBUCloudWriter::SetDescription(const std::wstring& text) const {
    return OrNeutral(false, [&] { return impl->SetDescription(text); });
}

void NEBUCloudWriter::Discard() const {
    try {
        impl->Discard();
    } catch (...) {
        // Nothing was published; what is left is the writer's own files.
    }
}

std::wstring NEBUCloudWriter::LastError() const {
    return OrNeutral(std::wstring(), [&] { return impl->LastError(); });
}

bool NEBUCloudWriter::AddToPointCloud(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const {
    return OrNeutral(false, [&] { return impl->AddToPointCloud(points); });
}

bool NEBUCloudWriter::AddToPointCloud(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count) const {
    if (points == nullptr && count != 0) return false;
    return OrNeutral(false, [&] { return impl->AddToPointCloud(points, count); });
}

}  // namespace nebuapi
