// The writer engine: turns blocks of points into an archive.
//
// Each block is cut over the levels of detail and every level streams into a
// level file of its own ("<archive path><level>") while the archive is being
// written. Close() then writes the header area and copies the level files
// into the archive (a single-file archive, version 300) and deletes them. In
// hyper-level mode the level files stay, and each CommitHyperLevels() rewrites
// a header-only archive (version 400) describing the levels so far.
//
// Points are never buffered: they go from the caller's memory straight to the
// level files. The engine is not thread-safe; its owner serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file_handle.h"
#include "foundation/nebu_out_file.h"
#include "writer/header_bundle.h"
#include "writer/scan_archive_writer.h"

namespace nebu {

class NEBUFileWriterV2 : public ScanArchiveWriter {
public:
    NEBUFileWriterV2();
    NEBUFileWriterV2(const NEBUFileWriterV2&) = delete;
    NEBUFileWriterV2& operator=(const NEBUFileWriterV2&) = delete;
    ~NEBUFileWriterV2() override;

    // Creates (or truncates) the archive, which stays empty until headers are
    // written. Called once, right after construction.
    bool Open(const std::wstring& path) override;
    // Writes the headers and the level data if the archive is open, deletes
    // the level files and resets the tables. False when the headers or the
    // level data could not be written; the level files are deleted anyway.
    bool Close() override;
    // Registers (or replaces) a block of `count` points with an all-zero box,
    // creating the levels it reaches. A negative count is refused.
    bool DeclareBlock(std::uint32_t blockIndex, int count) override;
    // Writes a block at an index not below the number of blocks so far; skipped
    // indices get empty blocks. `flags` is ignored.
    bool WriteBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count,
                    std::uint32_t flags) override;
    bool AppendToLastBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count) override;
    // Blocks are written once: always false.
    bool RewriteBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count) override;

    // Hyper-level mode only: pads and closes the open level files, rewrites the
    // header area in version 400 and closes the archive, so that everything
    // written so far can be read.
    virtual bool CommitHyperLevels();
    // Opens level `level` for blobs; it must be the next level.
    virtual bool NewLevel(int level);
    // Appends the run of one block to the current level. A run longer than the
    // level's capacity could not be placed by readers and is refused.
    virtual bool AddBlobToCurrentLevel(std::uint32_t blockIndex, const Point* points, std::uint64_t count);
    virtual bool WriteBlockBoundingBox(std::uint32_t blockIndex, const qkbase::tBoundingBox<double>& box);
    virtual bool EndLevel();

    // Hyper-level mode is chosen right after Open, before any block.
    void SetHyperLevel(bool enabled) { hyperLevel = enabled; }
    // Gives the archive up as it is on disk: a later Close writes nothing and
    // leaves every file in place.
    void Abandon();

    bool IsOpen() const { return isOpen; }
    const HeaderBundle& Headers() const { return *headers; }

private:
    bool CreateLevel();
    bool RegisterBlock(std::uint32_t blockIndex, std::uint32_t points, const qkbase::tBoundingBox<double>& box);
    void ExtendBlocks(std::uint32_t blockIndex);
    bool WriteRun(std::uint32_t level, const Point* points, std::uint64_t count);
    void UniteBlockBoxes();
    bool WriteHeaders();
    bool CopyLevels();

    std::unique_ptr<HeaderBundle> headers;
    std::wstring path;
    std::unique_ptr<NEBUOutFile> out;
    bool isOpen = false;
    std::vector<FileHandle> levelFiles;
    std::vector<std::wstring> levelFilePaths;
    std::vector<std::uint64_t> committedLevelSizes;
    std::uint32_t nextCapacity = 0;
    std::int32_t currentLevel = -1;
    bool hyperLevel = false;
};

}  // namespace nebu
