// The writer engine: turns blocks of points into an archive.
//
// Each block is cut over the levels of detail and every level streams into a
// place of its own while the archive is being written. Where the file system
// can take ranges out of a file, the levels of a single-file archive (version
// 300) go straight into the temporary file, each into a slot of its own
// behind a reserve for the header area, all sparse; Close() writes the header
// area and takes the gaps out, so that every byte is written once. Elsewhere,
// and for levels beyond the last slot or larger than one, levels stream into
// level files with scratch names of their own ("<temporary name>.<n>.level"),
// which Close() copies into the archive and deletes, so that a hyper-level
// archive at the path keeps its level files until the new archive replaces
// it, and then they go. In hyper-level mode the level files are the format's
// ("<archive path><level>") and stay, and each CommitHyperLevels() rewrites a
// header-only archive (version 400) describing the levels so far.
//
// The archive is written under a temporary name beside it, which the engine
// holds exclusively from Open on, so that one writer at a time writes a path.
// Only a complete archive, flushed to the disk, is moved onto the path, in
// one step: the path holds the old archive or the new one, whatever fails.
// The first failed write fails the engine: it refuses every later write and
// publishes nothing. Runs into slots are written behind the caller by a
// thread of the engine's (a file takes one write at a time, so the caller's
// threads would only wait for each other), through a bounded pool of
// buffers: their failure is told by a later call, or by Close at the
// latest.
//
// Points go from the caller's memory to the level files, or through that
// pool (8 MiB; a quarter MiB per level where more than 31 levels are
// written at once) into the temporary file. The engine is not thread-safe; its owner serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file_handle.h"
#include "foundation/nebu_out_file.h"
#include "foundation/open_failure.h"
#include "writer/header_bundle.h"
#include "writer/scan_archive_writer.h"
#include "writer/write_behind.h"

namespace nebu {

class PointBoxFold;

// Threads that close a single-file archive's level files side by side.
constexpr std::size_t kLevelFileClosers = 4;

class NEBUFileWriterV2 : public ScanArchiveWriter {
public:
    NEBUFileWriterV2();
    NEBUFileWriterV2(const NEBUFileWriterV2&) = delete;
    NEBUFileWriterV2& operator=(const NEBUFileWriterV2&) = delete;
    ~NEBUFileWriterV2() override;

    // Creates the temporary file the archive is written into, holding it
    // exclusively; the path itself is not touched. The path is made absolute
    // first, so that a later change of the current folder moves nothing.
    // False when the temporary file cannot be had, when the path names
    // something other than a regular file, or a file marked read-only
    // (WhyNotOpened tells why). Called once, right after construction.
    bool Open(const std::wstring& path) override;
    // Single-file mode: writes the headers and the level data into the
    // temporary file, flushes it and moves it onto the path; deletes the level
    // files and resets the tables. False when anything of it failed or a write
    // had failed before: then the path keeps what it had and the temporary
    // and level files are removed. Hyper-level mode: commits.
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

    // Hyper-level mode only: pads, flushes and closes the open level files,
    // writes the version 400 header area into the temporary file and moves it
    // onto the path, so that everything written so far can be read; then
    // hands the new tables to the readers of this process that hold the
    // archive. False (and readers are not told) when any of it failed, and
    // inside a reader's callback.
    virtual bool CommitHyperLevels();
    // Puts an empty archive file at the path, as a hyper-level archive is
    // before its first commit.
    bool PublishEmptyArchive();
    // Opens level `level` for blobs; it must be the next level.
    virtual bool NewLevel(int level);
    // Appends the run of one block to the current level. A run longer than the
    // level's capacity could not be placed by readers and is refused.
    virtual bool AddBlobToCurrentLevel(std::uint32_t blockIndex, const Point* points, std::uint64_t count);
    virtual bool WriteBlockBoundingBox(std::uint32_t blockIndex, const qkbase::tBoundingBox<double>& box);
    virtual bool EndLevel();

    // Hyper-level mode is chosen right after Open, before any block.
    void SetHyperLevel(bool enabled) { hyperLevel = enabled; }
    // Stamps the archive with the epoch instead of the clock, so that a
    // seeded writer's archive depends on its points alone, byte for byte.
    void StampEpoch() { stampEpoch = true; }
    // A free text kept in the archive's headers (the file information's
    // extra text), written by the next Close or commit.
    void SetDescription(const std::wstring& text) { headers->fileInfo.extraText = text; }
    // Gives the archive up as it is on disk: a later Close writes nothing;
    // the level files stay, the temporary file goes.
    void Abandon();
    // Gives an unfinished single-file archive up: the temporary and level
    // files go and the path keeps what it had.
    void Discard();

    // Assembling: an archive whose level data the caller places itself, so
    // that bytes already laid out elsewhere are copied once. Takes the block
    // records whole and each level's data length (the runs of its blocks),
    // writes the header area and the levels' zero padding into the temporary
    // file, and stores where each level's data start in `levelOffsets`. The
    // caller then writes the data through AssemblyFile() at those offsets
    // (positioned, from any threads) and calls Close, which flushes and
    // publishes as for any single-file archive. Called once, right after Open.
    bool BeginAssembly(const std::vector<BlockRecord>& blocks, const std::vector<std::uint64_t>& levelDataBytes,
                       std::vector<std::uint64_t>& levelOffsets);
    // The temporary file being assembled.
    NativeHandle AssemblyFile() const { return out->File().handle; }
    // Records that placing level data into the temporary file failed with the
    // system's error `code`: Close then publishes nothing.
    void FailAssembly(std::int32_t code) { Fail(temporaryPath, code); }

    // Where levels lie in the temporary file when ranges can be taken out of
    // it: a sparse reserve for the header area, then `slots` slots of
    // `slotBytes` each, level i in slot i. The reserve is a multiple of the
    // header area's alignment, the slots of the level alignment.
    struct SlotLayout {
        std::uint64_t headerReserve;
        std::uint64_t slotBytes;
        std::size_t slots;
    };
    static SlotLayout DefaultSlotLayout();
    // Chosen right after Open, before any block (tests make slots small).
    void SetSlotLayout(const SlotLayout& layout) { slotLayout = layout; }
    // The levels of this single-file archive go into slots of the temporary
    // file: Open found that its file system can take ranges out of files.
    bool PlacesLevelsInSlots() const { return slotsUsable && !hyperLevel; }
    // The memory the writes into slots hold behind the caller once under
    // way (0 where levels go to level files, written from the caller's
    // memory): part of the budget of an owner that buffers points.
    std::uint64_t SlotWritePoolBytes() const {
        return PlacesLevelsInSlots() ? std::uint64_t{WriteBehind::kPoolBuffers} * WriteBehind::kBufferBytes : 0;
    }

    bool IsOpen() const { return isOpen; }
    // A write has failed; the engine refuses every later one.
    bool Failed() const { return failed; }
    // What failed last, naming the file and the system's error; empty when
    // nothing has.
    const std::wstring& LastError() const { return lastError; }
    // The system's error code of the last failure (0 for none).
    std::int32_t LastErrorCode() const { return lastErrorCode; }
    // Why Open failed, as a constructor reports it.
    OpenFailure WhyNotOpened() const;
    const HeaderBundle& Headers() const { return *headers; }

    // The temporary name an archive at `path` is written under.
    static std::wstring TemporaryPath(const std::wstring& path);
    // The name of scratch level file `level` of a single-file archive written
    // under `temporaryPath`: never a name any archive's level file has.
    // Scratch level files are numbered in the order they are made, from 0.
    static std::wstring ScratchLevelPath(const std::wstring& temporaryPath, std::size_t level);

private:
    bool CreateLevel();
    bool RegisterBlock(std::uint32_t blockIndex, std::uint32_t points, const qkbase::tBoundingBox<double>& box);
    void ExtendBlocks(std::uint32_t blockIndex);
    // The points of one block that go to one level.
    struct Run {
        std::uint32_t level;
        const Point* points;
        std::uint32_t count;
    };
    bool WriteRun(std::uint32_t level, const Point* points, std::uint64_t count);
    // Writes a run where its level lies, from any thread for distinct
    // levels; false, with the system's error in `error`, when it failed (a
    // run into a slot: when one before it failed).
    bool PutRun(std::uint32_t level, const Point* points, std::uint64_t count, std::int32_t& error);
    // Waits until the runs queued for slots are in the temporary file.
    bool FinishSlotWrites();
    // The file a failed write of level `level` is reported on.
    const std::wstring& LevelTarget(std::uint32_t level) const;
    // Asks, on the temporary file while it is empty, whether its file system
    // can take ranges out of it, and sets slotsUsable; false when the file
    // could not be emptied again.
    bool ProbeCollapsing();
    std::uint64_t SlotStart(std::size_t level) const;
    // Makes sure `bytes` more fit into level `level` where it lies: a level
    // outgrowing its slot moves every slotted level to level files.
    bool MakeRoom(std::uint32_t level, std::uint64_t bytes);
    // Copies the slotted levels into level files of their own and empties
    // the temporary file; every level lies in a level file afterwards.
    bool LeaveSlots();
    // Close's step for slotted levels: takes the gaps between the header
    // area and the levels out of the temporary file.
    bool CollapseSlots();
    // The bytes of level data written so far.
    std::uint64_t LevelDataBytes(std::size_t level);
    // Writes a large block's runs, each to its level file, on several
    // threads, and folds their points' box in run order.
    bool WriteRunsSideBySide(const std::vector<Run>& runs, PointBoxFold& box);
    void UniteBlockBoxes();
    bool WriteHeaders();
    bool CopyLevels();
    // Flushes the temporary file and moves it onto the path.
    bool Publish();
    // The same for a single-file archive, whose level files are copied into
    // it and go (with those a killed writer left) meanwhile.
    bool PublishRemovingLevelFiles();
    // Moves the flushed temporary file onto the path and flushes the folder.
    bool MoveIntoPlace();
    // Hyper-level mode: opens a new temporary file after a commit.
    bool TakeNewTemporaryFile();
    // Records the failure of a call on `file` with the system's error `code`
    // as the last error.
    void Record(const std::wstring& file, std::int32_t code);
    // Records it and fails the engine; returns false.
    bool Fail(const std::wstring& file, std::int32_t code);
    // Records that the archive at the path is marked read-only.
    void RecordReadOnly();
    // The next level file's name: the archive path followed by the level in
    // hyper-level mode (readers find the levels by those names), the next
    // scratch name otherwise.
    std::wstring NextLevelFilePath(std::size_t level) const;
    // Removes the scratch level files a killed holder of the temporary name
    // left.
    void SweepScratchLevels();
    // Closes and removes this engine's level files.
    void RemoveOwnLevelFiles();
    // Once a single-file archive has replaced a hyper-level one, removes the
    // old archive's level files.
    void RemoveReplacedLevelFiles();

    std::unique_ptr<HeaderBundle> headers;
    std::wstring path;
    std::wstring temporaryPath;
    std::unique_ptr<NEBUOutFile> out;  // on the temporary file
    bool isOpen = false;
    bool failed = false;
    bool movedIntoPlace = false;  // the temporary file has become the archive
    bool readOnlyArchive = false;  // the last failure: the path is marked read-only
    std::wstring lastError;
    std::int32_t lastErrorCode = 0;
    std::vector<FileHandle> levelFiles;
    std::vector<std::wstring> levelFilePaths;
    std::vector<std::uint64_t> committedLevelSizes;
    // Levels below `slottedLevels` lie in slots, filled to `slotFill` bytes
    // (queued for `slotWriter`, which writes them behind the caller); those
    // above lie in level files, made in turn (`scratchFiles` of them so far).
    SlotLayout slotLayout = DefaultSlotLayout();
    bool slotsUsable = false;
    std::size_t slottedLevels = 0;
    std::vector<std::uint64_t> slotFill;
    std::unique_ptr<WriteBehind> slotWriter;
    std::size_t scratchFiles = 0;
    std::uint32_t nextCapacity = 0;
    std::int32_t currentLevel = -1;
    bool hyperLevel = false;
    bool stampEpoch = false;
    // Assembly mode: the level data lengths the caller places.
    bool assembling = false;
    std::vector<std::uint64_t> assembledLevelBytes;
};

}  // namespace nebu
