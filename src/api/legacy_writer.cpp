#include <nebuapi/legacy_writer.h>

#include "build/block_shuffle.h"
#include "api/facade_calls.h"
#include "build/nebu_write_impl.h"
#include "api/utf8_path.h"

namespace nebuapi {

NEBULegacyWriter::NEBULegacyWriter(const std::wstring& path)
    : impl(std::make_unique<nebu_write_impl>(path, 0.5, false)) {}

NEBULegacyWriter::NEBULegacyWriter(const std::string& path) : NEBULegacyWriter(WidePathOfUtf8(path)) {}

NEBULegacyWriter::~NEBULegacyWriter() = default;

bool NEBULegacyWriter::Close() const {
    return OrNeutral(false, [&] { return impl->Close(); });
}

bool NEBULegacyWriter::SetDescription(const std::wstring& text) const {
    return OrNeutral(false, [&] { return impl->SetDescription(text); });
}

void NEBULegacyWriter::Discard() const {
    try {
        impl->Discard();
    } catch (...) {
        // Nothing was published; what is left is the writer's own files.
    }
}

std::wstring NEBULegacyWriter::LastError() const {
    return OrNeutral(std::wstring(), [&] { return impl->LastError(); });
}

bool NEBULegacyWriter::AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                                       bool shuffle) const {
    return OrNeutral(false, [&] { return impl->AddLegacyBlock(points.data(), points.size(), shuffle); });
}

bool NEBULegacyWriter::AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                                       std::vector<unsigned int>& order) const {
    return OrNeutral(false, [&] { return impl->AddLegacyBlock(points.data(), points.size(), order); });
}

bool NEBULegacyWriter::AddSpatialBlock(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count, bool shuffle) const {
    if (points == nullptr && count != 0) return false;
    return OrNeutral(false, [&] { return impl->AddLegacyBlock(points, count, shuffle); });
}

bool NEBULegacyWriter::AddSpatialBlock(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count,
                                       const std::vector<unsigned int>& order) const {
    if (points == nullptr && count != 0) return false;
    return OrNeutral(false, [&] { return impl->AddLegacyBlock(points, count, order); });
}

void NEBULegacyWriter::GetShuffleLUT(std::vector<unsigned int>& lut, unsigned int count) {
    nebu::ComputeShuffleLUT(lut, count);
}

}  // namespace nebuapi
