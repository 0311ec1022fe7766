#include <nebuapi/scan_stream_writer.h>

#include <utility>

#include "api/facade_calls.h"
#include "build/nebu_scanstream_impl.h"
#include "api/utf8_path.h"

namespace nebuapi {
namespace {

// The trees may fill all of physical memory (counted at 20 bytes a point).
constexpr double kMemoryFraction = 1.0;

}  // namespace

NEBUScanStreamWriter::NEBUScanStreamWriter(const std::wstring& path, BlockCallback callback)
    : NEBUScanStreamWriter(path, std::move(callback), false) {}

NEBUScanStreamWriter::NEBUScanStreamWriter(const std::wstring& path, BlockCallback callback, bool seededShuffle)
    : impl(std::make_unique<nebu_scanstream_impl>(path, std::move(callback), kMemoryFraction, seededShuffle)) {}

NEBUScanStreamWriter::NEBUScanStreamWriter(const std::string& path, BlockCallback callback)
    : NEBUScanStreamWriter(WidePathOfUtf8(path), std::move(callback), false) {}

NEBUScanStreamWriter::NEBUScanStreamWriter(const std::string& path, BlockCallback callback, bool seededShuffle)
    : NEBUScanStreamWriter(WidePathOfUtf8(path), std::move(callback), seededShuffle) {}

NEBUScanStreamWriter::~NEBUScanStreamWriter() = default;

bool NEBUScanStreamWriter::AddToPointCloud(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const {
    return OrNeutral(false, [&] { return impl->AddToPointCloud(points.data(), points.size()); });
}

bool NEBUScanStreamWriter::AddToPointCloud(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count) const {
    if (points == nullptr && count != 0) return false;
    return OrNeutral(false, [&] { return impl->AddToPointCloud(points, count); });
}

bool NEBUScanStreamWriter::Close() const {
    return OrNeutral(false, [&] { return impl->Close(); });
}

std::wstring NEBUScanStreamWriter::LastError() const {
    return OrNeutral(std::wstring(), [&] { return impl->LastError(); });
}

bool NEBUScanStreamWriter::SetDescription(const std::wstring& text) const {
    return OrNeutral(false, [&] { return impl->SetDescription(text); });
}

void NEBUScanStreamWriter::Discard() const {
    try {
        impl->Discard();
    } catch (...) {
        // Nothing was published; what is left is the writer's own files.
    }
}

}  // namespace nebuapi
