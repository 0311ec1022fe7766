#include <nebuapi/level_writer.h>

#include "build/nebu_hyperlevelwriter_impl.h"
#include "api/facade_calls.h"
#include "build/nebu_write_impl.h"
#include "api/utf8_path.h"

namespace nebuapi {

NEBULevelWriter::NEBULevelWriter(const std::wstring& path)
    : impl(std::make_unique<nebu_write_impl>(path, 0.5, false)) {}

NEBULevelWriter::NEBULevelWriter(const std::string& path) : NEBULevelWriter(WidePathOfUtf8(path)) {}

NEBULevelWriter::~NEBULevelWriter() = default;

bool NEBULevelWriter::NewLevel(int level) const {
    return OrNeutral(false, [&] { return impl->NewLevel(level); });
}

bool NEBULevelWriter::EndLevel() const {
    return OrNeutral(false, [&] { return impl->EndLevel(); });
}

bool NEBULevelWriter::AddBlobToCurrentLevel(int blockIndex, std::vector<Point>& points) const {
    return OrNeutral(false, [&] { return impl->AddBlobToCurrentLevel(blockIndex, points.data(), points.size()); });
}

bool NEBULevelWriter::AddBlobToCurrentLevel(int blockIndex, const Point* points, std::size_t count) const {
    if (points == nullptr && count != 0) return false;
    return OrNeutral(false, [&] { return impl->AddBlobToCurrentLevel(blockIndex, points, count); });
}

bool NEBULevelWriter::WriteBlockBoundingBox(int blockIndex, const qkbase::tBoundingBox<double>& box) const {
    return OrNeutral(false, [&] { return impl->WriteBlockBoundingBox(blockIndex, box); });
}

bool NEBULevelWriter::Close() const {
    return OrNeutral(false, [&] { return impl->Close(); });
}

bool NEBULevelWriter::SetDescription(const std::wstring& text) const {
    return OrNeutral(false, [&] { return impl->SetDescription(text); });
}

void NEBULevelWriter::Discard() const {
    try {
        impl->Discard();
    } catch (...) {
        // Nothing was published; what is left is the writer's own files.
    }
}

std::wstring NEBULevelWriter::LastError() const {
    return OrNeutral(std::wstring(), [&] { return impl->LastError(); });
}

// The base part has created a classic writer for the path; it is given up
// without finishing anything, and a hyper-level one takes the path over.
NEBUHyperLevelWriter::NEBUHyperLevelWriter(const std::wstring& path) : NEBULevelWriter(path) {
    impl->Abandon();
    impl.reset();
    impl = std::make_unique<nebu_hyperlevelwriter_impl>(path);
}

NEBUHyperLevelWriter::NEBUHyperLevelWriter(const std::string& path) : NEBUHyperLevelWriter(WidePathOfUtf8(path)) {}

NEBUHyperLevelWriter::~NEBUHyperLevelWriter() {
    if (impl) impl->Abandon();
    impl.reset();
}

}  // namespace nebuapi
