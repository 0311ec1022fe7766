#include <nebuapi/block_writer.h>

#include "api/facade_calls.h"
#include "build/nebu_write_impl.h"
#include "api/utf8_path.h"

namespace nebuapi {

NEBUBlockWriter::NEBUBlockWriter(const std::wstring& path) : NEBUBlockWriter(path, false) {}

NEBUBlockWriter::NEBUBlockWriter(const std::wstring& path, bool seededShuffle)
    : impl(std::make_unique<nebu_write_impl>(path, 0.5, seededShuffle)) {}

NEBUBlockWriter::NEBUBlockWriter(const std::string& path) : NEBUBlockWriter(WidePathOfUtf8(path), false) {}

NEBUBlockWriter::NEBUBlockWriter(const std::string& path, bool seededShuffle)
    : NEBUBlockWriter(WidePathOfUtf8(path), seededShuffle) {}

NEBUBlockWriter::~NEBUBlockWriter() = default;

bool NEBUBlockWriter::Close() const {
    return OrNeutral(false, [&] { return impl->Close(); });
}

bool NEBUBlockWriter::SetDescription(const std::wstring& text) const {
    return OrNeutral(false, [&] { return impl->SetDescription(text); });
}

void NEBUBlockWriter::Discard() const {
    try {
        impl->Discard();
    } catch (...) {
        // Nothing was published; what is left is the writer's own files.
    }
}

std::wstring NEBUBlockWriter::LastError() const {
    return OrNeutral(std::wstring(), [&] { return impl->LastError(); });
}

bool NEBUBlockWriter::AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const {
    return OrNeutral(false, [&] { return impl->AddSpatialBlock(points.data(), points.size()); });
}

bool NEBUBlockWriter::AddSpatialBlock(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count) const {
    if (points == nullptr && count != 0) return false;
    return OrNeutral(false, [&] { return impl->AddSpatialBlock(points, count); });
}

bool NEBUBlockWriter::AddSpatialBlock(std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>&& points) const {
    return OrNeutral(false, [&] { return impl->AddSpatialBlock(points); });
}

}  // namespace nebuapi
