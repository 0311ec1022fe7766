#include <nebuapi/block_writer.h>

#include "api/nebu_write_impl.h"

namespace nebuapi {

NEBUBlockWriter::NEBUBlockWriter(const std::wstring& path)
    : impl(std::make_unique<nebu_write_impl>(path, 0.5, false)) {}

NEBUBlockWriter::~NEBUBlockWriter() = default;

bool NEBUBlockWriter::Close() const {
    try {
        return impl->Close();
    } catch (...) {
        return false;
    }
}

std::wstring NEBUBlockWriter::LastError() const {
    try {
        return impl->LastError();
    } catch (...) {
        return std::wstring();
    }
}

bool NEBUBlockWriter::AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const {
    try {
        std::vector<Point> copy = points;
        return impl->AddSpatialBlock(copy);
    } catch (...) {
        return false;
    }
}

bool NEBUBlockWriter::AddSpatialBlock(std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>&& points) const {
    try {
        return impl->AddSpatialBlock(points);
    } catch (...) {
        return false;
    }
}

}  // namespace nebuapi
