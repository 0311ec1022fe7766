// The writer engine's finishing steps: the header area, the copy of the level
// data into a single-file archive, and the hyper-level commit.

#include <nebuapi/exceptions.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "foundation/compute_pool.h"
#include "foundation/file_ops.h"
#include "foundation/out_memory_stream.h"
#include "foundation/platform.h"
#include "format/archive_layout.h"
#include "writer/level_padding.h"
#include "writer/nebu_file_writer.h"

namespace nebu {
namespace {

// Level data move into the archive through a buffer of at most this size.
constexpr std::uint64_t kCopyBufferLimit = std::uint64_t{16} << 20;

// "%Y-%m-%d.%X" of the local time, each byte widened to one code unit.
std::wstring LocalDateText(std::time_t now) {
    static std::mutex localTimeMutex;  // std::localtime shares one result buffer
    char text[80] = {};
    {
        std::lock_guard<std::mutex> lock(localTimeMutex);
        if (const std::tm* local = std::localtime(&now)) std::strftime(text, sizeof text, "%Y-%m-%d.%X", local);
    }
    std::wstring wide;
    for (const char* c = text; *c != '\0'; ++c) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return wide;
}

// A page-aligned buffer from the virtual-memory layer, released on scope exit.
class PageBuffer {
public:
    explicit PageBuffer(std::size_t size) : size(size) {
        Platform& platform = ActivePlatform();
        memory = platform.ReserveMemory(size);
        if (memory != nullptr && !platform.CommitMemory(memory, size)) {
            platform.ReleaseMemory(memory, size);
            memory = nullptr;
        }
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() {
        if (memory != nullptr) ActivePlatform().ReleaseMemory(memory, size);
    }

    char* Data() const { return static_cast<char*>(memory); }

private:
    std::size_t size;
    void* memory = nullptr;
};

}  // namespace

void NEBUFileWriterV2::UniteBlockBoxes() {
    const std::vector<BlockRecord>& blocks = headers->tables.blocks;
    if (blocks.empty()) return;
    qkbase::tBoundingBox<double> box = blocks.front().box;
    for (const BlockRecord& record : blocks) box = UnionOf(box, record.box);
    headers->scanInfo.boundingBox = box;
    headers->tables.boundingBox = box;
}

bool NEBUFileWriterV2::WriteHeaders() {
    // A failed write into a slot is the failure to tell, not what follows it.
    if (!FinishSlotWrites()) return false;
    HeaderBundle& bundle = *headers;
    ArchiveTables& tables = bundle.tables;

    tables.maxCapacity = 0;
    bundle.levelsInfo.levels.clear();
    for (std::size_t i = 0; i < tables.levels.size(); ++i) {
        LevelRecord& record = tables.levels[i];
        const std::uint64_t padded = hyperLevel ? (i < committedLevelSizes.size() ? committedLevelSizes[i] : 0)
                                     : assembling ? PaddedLevelBytes(assembledLevelBytes[i])
                                                  : PaddedLevelBytes(LevelDataBytes(i));
        record.byteSize = static_cast<std::int64_t>(padded);
        bundle.levelsInfo.levels.push_back(LevelsInfoEntry{record.offset, padded, record.capacity, {}});
        tables.maxCapacity = std::max(tables.maxCapacity, record.capacity);
    }

    bundle.blocksInfo.blockCount = static_cast<std::uint32_t>(tables.blocks.size());
    bundle.blocksInfo.blocks.clear();
    for (const BlockRecord& record : tables.blocks) {
        bundle.blocksInfo.blocks.push_back(
            BlocksInfoEntry{record.pointCount, record.lastLevel, record.lastLevelCount, 0, record.box});
    }

    const std::time_t now = stampEpoch ? 0 : std::time(nullptr);
    bundle.fileInfo.creationDate = stampEpoch ? L"1970-01-01.00:00:00" : LocalDateText(now);
    bundle.fileInfo.creationTime = static_cast<std::uint64_t>(now);

    const std::uint32_t headerBytes = bundle.levelsInfo.HeaderSize() + bundle.blocksInfo.HeaderSize() +
                                      bundle.scanInfo.HeaderSize() + bundle.fileInfo.HeaderSize() +
                                      bundle.main.HeaderSize();
    const std::uint32_t areaSize = HeaderAreaSize(headerBytes);
    // A header area larger than its reserve: the levels go the way of level
    // files instead.
    if (slottedLevels > 0 && areaSize > slotLayout.headerReserve && !LeaveSlots()) return false;
    // The header area goes at the start of the temporary file, which holds
    // nothing else or the slots behind the reserve.
    if (!out->SeekAbsolute(0)) return Fail(temporaryPath, ActivePlatform().LastError());
    std::uint64_t levelOffset = areaSize;
    for (LevelsInfoEntry& entry : bundle.levelsInfo.levels) {
        entry.offset = levelOffset;
        levelOffset += entry.byteSize;
    }

    qkbase::OutMemoryStream area;
    const std::vector<char> zeros(areaSize, '\0');
    area.Write(zeros.data(), zeros.size());
    auto writeMain = [&] {
        area.SeekAbsolute(0);
        if (hyperLevel) {
            bundle.main.Write(&area, kHyperLevelVersion, true);
        } else {
            bundle.main.Write(&area);
        }
    };
    writeMain();
    bundle.main.fileInfoOffset = area.Tell();
    bundle.fileInfo.Write(&area);
    bundle.main.scanInfoOffset = area.Tell();
    bundle.scanInfo.Write(&area);
    bundle.main.levelsInfoOffset = area.Tell();
    bundle.levelsInfo.Write(&area);
    bundle.main.blocksInfoOffset = area.Tell();
    bundle.blocksInfo.Write(&area);
    writeMain();

    try {
        out->Write(area.GetBuffer(), area.BufferSize());
    } catch (const qkbase::QKWritingException&) {
        return Fail(temporaryPath, ActivePlatform().LastError());
    }
    return true;
}

bool NEBUFileWriterV2::CopyLevels() {
    auto levelBytes = [](const LevelRecord& record) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(record.byteSize, 0));
    };
    std::uint64_t largestLevel = 0;
    for (std::size_t level = slottedLevels; level < headers->tables.levels.size(); ++level) {
        largestLevel = std::max(largestLevel, levelBytes(headers->tables.levels[level]));
    }
    const auto bufferSize = static_cast<std::size_t>(PaddedLevelBytes(std::min(largestLevel, kCopyBufferLimit)));
    std::unique_ptr<PageBuffer> buffer;  // only where the system cannot copy by itself

    if (slottedLevels > 0 && !CollapseSlots()) return false;
    for (std::size_t level = slottedLevels; level < levelFiles.size(); ++level) {
        std::uint64_t padded = 0;
        if (levelFiles[level].IsOpen() && !PadAndClose(levelFiles[level], padded, false)) {
            return Fail(levelFilePaths[level], ActivePlatform().LastError());
        }
    }

    for (std::size_t level = slottedLevels; level < levelFilePaths.size(); ++level) {
        const std::uint64_t byteSize = levelBytes(headers->tables.levels[level]);
        if (byteSize == 0) continue;
        FileHandle file = OpenFileForRead(levelFilePaths[level], false);
        if (!file.IsOpen()) return Fail(levelFilePaths[level], ActivePlatform().LastError());
        std::uint64_t done = ActivePlatform().CopyRange(file.handle, 0, out->File().handle, byteSize);
        bool copied = done == byteSize || SeekFile(file, static_cast<std::int64_t>(done), SeekFrom::Start);
        if (copied && done < byteSize && !buffer) {
            buffer = std::make_unique<PageBuffer>(bufferSize);
            copied = buffer->Data() != nullptr;
        }
        std::wstring failedFile = levelFilePaths[level];
        for (; copied && done < byteSize; done += bufferSize) {
            const std::uint64_t step = std::min<std::uint64_t>(bufferSize, byteSize - done);
            copied = ReadFromFile(file, buffer->Data(), step, nullptr, 0, kNoEvent);
            try {
                if (copied) out->Write(buffer->Data(), step);
            } catch (const qkbase::QKWritingException&) {
                failedFile = temporaryPath;
                copied = false;
            }
        }
        const std::int32_t error = ActivePlatform().LastError();
        CloseFile(file);
        if (!copied) return Fail(failedFile, error);
        // The disk takes this level while the next one is copied, so the
        // flush before publishing has little left to wait for.
        if (level < headers->levelsInfo.levels.size()) {
            ActivePlatform().StartWriteBack(out->File().handle, headers->levelsInfo.levels[level].offset, byteSize);
        }
    }
    return true;
}

bool NEBUFileWriterV2::Publish() {
    if (!out->Flush()) return Fail(temporaryPath, ActivePlatform().LastError());
    return MoveIntoPlace();
}

bool NEBUFileWriterV2::PublishRemovingLevelFiles() {
    bool flushed = true;
    std::int32_t error = 0;
    // Freeing a level file's cached pages takes some 5 ms for 40 MB, which
    // one file after another takes about as long as the flush. The names go
    // first, one after another highest first (a kill leaves the lowest
    // numbers, as the sweep expects; removing a name is quick while the file
    // is open), and the pages go as each file's handle is closed, which the
    // closers do side by side, beside the flush. A system that removes no
    // open file leaves the names to RemoveOwnLevelFiles after.
    Platform& platform = ActivePlatform();
    for (std::size_t n = scratchFiles; n-- > 0;) platform.RemoveFile(ScratchLevelPath(temporaryPath, n));
    std::atomic<std::size_t> nextToClose{0};
    RunInParallel(1 + kLevelFileClosers, [&](std::size_t piece) {
        if (piece != 0) {
            for (std::size_t i; (i = nextToClose.fetch_add(1)) < levelFiles.size();) CloseFile(levelFiles[i]);
            return;
        }
        flushed = out->Flush();
        if (!flushed) error = ActivePlatform().LastError();
    });
    RemoveOwnLevelFiles();
    if (!flushed) return Fail(temporaryPath, error);
    return MoveIntoPlace();
}

bool NEBUFileWriterV2::MoveIntoPlace() {
    Platform& platform = ActivePlatform();
    // Marked read-only since Open: the mark stands, and so does the archive.
    if (platform.IsReadOnlyFile(path)) {
        failed = true;
        RecordReadOnly();
        return false;
    }
    if (!platform.RenameReplacing(temporaryPath, path)) return Fail(path, platform.LastError());
    movedIntoPlace = true;
    // The archive is in place; only its entry in the folder may not be on
    // the disk yet.
    if (!platform.FlushFolderOf(path)) return Fail(path, platform.LastError());
    return true;
}

void NEBUFileWriterV2::RemoveOwnLevelFiles() {
    Platform& platform = ActivePlatform();
    for (FileHandle& file : levelFiles) CloseFile(file);
    // Highest first, as SweepScratchLevels expects of one cut short.
    if (hyperLevel) {
        for (std::size_t level = levelFilePaths.size(); level-- > 0;) platform.RemoveFile(levelFilePaths[level]);
    } else {
        for (std::size_t n = scratchFiles; n-- > 0;) platform.RemoveFile(ScratchLevelPath(temporaryPath, n));
    }
    levelFiles.clear();
    levelFilePaths.clear();
    scratchFiles = 0;
    slottedLevels = 0;
    slotFill.clear();
    slotWriter.reset();
    nextCapacity = 0;
}

void NEBUFileWriterV2::RemoveReplacedLevelFiles() {
    // Level files at the path's own level names belonged to the hyper-level
    // archive just replaced (or to a killed writer of one): no archive reads
    // them now. They go only once the new archive is in place, and only
    // while this writer holds the path again, so that a hyper-level writer
    // that came after keeps its own.
    Platform& platform = ActivePlatform();
    auto levelName = [&](std::size_t level) { return path + std::to_wstring(level); };
    if (!platform.FileExists(levelName(0))) return;
    FileHandle held = OpenFileForWrite(temporaryPath);
    if (!held.IsOpen()) return;
    std::size_t end = 0;
    while (platform.FileExists(levelName(end))) ++end;
    for (std::size_t level = end; level-- > 0;) platform.RemoveFile(levelName(level));
    platform.RemoveFile(temporaryPath);
    CloseFile(held);
}

void NEBUFileWriterV2::Discard() {
    if (!isOpen) return;
    isOpen = false;
    // Removed while the temporary name is held, so that nothing of a writer
    // that comes after is touched.
    RemoveOwnLevelFiles();
    ActivePlatform().RemoveFile(temporaryPath);
    out->Close();
    headers = std::make_unique<HeaderBundle>();
}

bool NEBUFileWriterV2::Close() {
    if (!isOpen) {
        headers = std::make_unique<HeaderBundle>();
        return !failed;
    }
    if (hyperLevel) {
        const bool committed = CommitHyperLevels();
        Abandon();
        return committed;
    }
    bool finished = !failed;
    if (finished) {
        UniteBlockBoxes();
        finished = assembling ? Publish() : WriteHeaders() && CopyLevels() && PublishRemovingLevelFiles();
    }
    isOpen = false;
    // Level files left are those of a failed close; they and the temporary
    // file go while the name is still held. Once moved, the temporary name
    // may already be another writer's.
    RemoveOwnLevelFiles();
    if (!movedIntoPlace) ActivePlatform().RemoveFile(temporaryPath);
    out->Close();
    // Only once the replacement is on the disk too: until then a crash may
    // bring the old archive back.
    if (movedIntoPlace && finished) RemoveReplacedLevelFiles();
    headers = std::make_unique<HeaderBundle>();
    return finished;
}

}  // namespace nebu
