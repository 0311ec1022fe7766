// The parsed description of an archive. The registry keeps one per open
// archive (the root, which also holds the archive's two open streams); every
// reader engine works on its own copy.
#pragma once

#include <nebuapi/bounding_box.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/nebu_in_file.h"
#include "format/archive_tables.h"

namespace nebu {

struct LevelBuffer;

struct FileParameters {
    // The summary (the layout of the older format's 88-byte header).
    std::array<std::uint8_t, 4> signature{};
    std::uint32_t version = 0;
    std::uint64_t pointSize = 0;
    std::uint64_t pointCount = 0;
    qkbase::tBoundingBox<double> boundingBox;
    std::uint64_t levelCount = 0;
    std::uint64_t blockCount = 0;

    ArchiveTables tables;
    // The free text of the archive's file information (empty for the older
    // format).
    std::wstring description;
    NEBUInFile plainStream;       // root only
    NEBUInFile overlappedStream;  // root only
    std::wstring archivePath;
    // Set once a parse has filled the root; engines attach only to such roots.
    bool parsed = false;
    // Engines open on the root (under the registry mutex): the entry stays
    // registered until the last of them closes.
    int engines = 0;
    // Guards a root against commits of a writer and against refreshes.
    std::recursive_mutex mutex;
    // In a copy: the registry's root of the same archive, kept alive for as
    // long as the copy exists. Null in the root itself.
    std::shared_ptr<FileParameters> root;
    LevelBuffer* bufferA = nullptr;
    LevelBuffer* bufferB = nullptr;

    // Versions 400 to 499 of current archives; older archives, which carry a
    // signature, never are.
    bool IsHyperLevel() const { return signature == std::array<std::uint8_t, 4>{} && version / 100 == 4; }

    // A copy of `source`'s summary, tables and path, with closed streams, no
    // buffers, and `root` pointing to the root `source` belongs to.
    static std::shared_ptr<FileParameters> CopyOf(const std::shared_ptr<FileParameters>& source);

    // Takes `root`'s summary and tables, with an empty level cache.
    void RefreshFrom(const FileParameters& root);
};

}  // namespace nebu
