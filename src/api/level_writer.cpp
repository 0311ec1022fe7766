#include <nebuapi/level_writer.h>

#include "api/nebu_hyperlevelwriter_impl.h"
#include "api/nebu_write_impl.h"

namespace nebuapi {

NEBULevelWriter::NEBULevelWriter(const std::wstring& path)
    : impl(std::make_unique<nebu_write_impl>(path, 0.5, false)) {}

NEBULevelWriter::~NEBULevelWriter() = default;

bool NEBULevelWriter::NewLevel(int level) const {
    try {
        return impl->NewLevel(level);
    } catch (...) {
        return false;
    }
}

bool NEBULevelWriter::EndLevel() const {
    try {
        return impl->EndLevel();
    } catch (...) {
        return false;
    }
}

bool NEBULevelWriter::AddBlobToCurrentLevel(int blockIndex, std::vector<Point>& points) const {
    try {
        return impl->AddBlobToCurrentLevel(blockIndex, points);
    } catch (...) {
        return false;
    }
}

bool NEBULevelWriter::WriteBlockBoundingBox(int blockIndex, const qkbase::tBoundingBox<double>& box) const {
    try {
        return impl->WriteBlockBoundingBox(blockIndex, box);
    } catch (...) {
        return false;
    }
}

bool NEBULevelWriter::Close() const {
    try {
        return impl->Close();
    } catch (...) {
        return false;
    }
}

std::wstring NEBULevelWriter::LastError() const {
    try {
        return impl->LastError();
    } catch (...) {
        return std::wstring();
    }
}

// The base part has created a classic writer for the path; it is given up
// without finishing anything, and a hyper-level one takes the path over.
NEBUHyperLevelWriter::NEBUHyperLevelWriter(const std::wstring& path) : NEBULevelWriter(path) {
    impl->Abandon();
    impl.reset();
    impl = std::make_unique<nebu_hyperlevelwriter_impl>(path);
}

NEBUHyperLevelWriter::~NEBUHyperLevelWriter() {
    if (impl) impl->Abandon();
    impl.reset();
}

}  // namespace nebuapi
