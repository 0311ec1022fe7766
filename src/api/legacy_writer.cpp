#include <nebuapi/legacy_writer.h>

#include "api/block_shuffle.h"
#include "api/nebu_write_impl.h"

namespace nebuapi {

NEBULegacyWriter::NEBULegacyWriter(const std::wstring& path)
    : impl(std::make_unique<nebu_write_impl>(path, 0.5, false)) {}

NEBULegacyWriter::~NEBULegacyWriter() = default;

bool NEBULegacyWriter::Close() const {
    try {
        return impl->Close();
    } catch (...) {
        return false;
    }
}

std::wstring NEBULegacyWriter::LastError() const {
    try {
        return impl->LastError();
    } catch (...) {
        return std::wstring();
    }
}

bool NEBULegacyWriter::AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                                       bool shuffle) const {
    try {
        return impl->AddLegacyBlock(points, shuffle);
    } catch (...) {
        return false;
    }
}

bool NEBULegacyWriter::AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                                       std::vector<unsigned int>& order) const {
    try {
        return impl->AddLegacyBlock(points, order);
    } catch (...) {
        return false;
    }
}

void NEBULegacyWriter::GetShuffleLUT(std::vector<unsigned int>& lut, unsigned int count) {
    nebu::ComputeShuffleLUT(lut, count);
}

}  // namespace nebuapi
