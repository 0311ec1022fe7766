// The writer engine's finishing steps: the header area, the copy of the level
// data into a single-file archive, and the hyper-level commit.

#include <nebuapi/exceptions.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/file_ops.h"
#include "foundation/out_memory_stream.h"
#include "foundation/platform.h"
#include "format/archive_layout.h"
#include "writer/nebu_file_writer.h"

namespace nebu {
namespace {

// Reopening an archive that someone else holds is retried for about 10 s.
constexpr int kReopenRetries = 100;
constexpr auto kReopenPause = std::chrono::milliseconds(100);

// Level data move into the archive through a buffer of at most this size.
constexpr std::uint64_t kCopyBufferLimit = std::uint64_t{16} << 20;

const char kZeros[kLevelAlignment] = {};

std::uint64_t FileLength(FileHandle file) {
    if (!SeekFile(file, 0, SeekFrom::End)) return 0;
    const std::uint64_t length = TellFile(file);
    return length == kUnknownPosition ? 0 : length;
}

// Appends zeros up to the padded length and closes the file. On success the
// padded length is stored in `paddedLength`; a failed write leaves it alone.
bool PadAndClose(FileHandle& file, std::uint64_t& paddedLength) {
    const std::uint64_t length = FileLength(file);
    const std::uint64_t padded = PaddedLevelBytes(length);
    if (padded > length && !WriteToFile(file, kZeros, padded - length, nullptr)) return false;
    CloseFile(file);
    paddedLength = padded;
    return true;
}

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
    HeaderBundle& bundle = *headers;
    ArchiveTables& tables = bundle.tables;

    tables.maxCapacity = 0;
    bundle.levelsInfo.levels.clear();
    for (std::size_t i = 0; i < tables.levels.size(); ++i) {
        LevelRecord& record = tables.levels[i];
        const std::uint64_t padded = hyperLevel ? (i < committedLevelSizes.size() ? committedLevelSizes[i] : 0)
                                                : PaddedLevelBytes(FileLength(levelFiles[i]));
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

    const std::time_t now = std::time(nullptr);
    bundle.fileInfo.creationDate = LocalDateText(now);
    bundle.fileInfo.creationTime = static_cast<std::uint64_t>(now);

    out->Close();
    bool reopened = out->Open(path);
    for (int attempt = 0; attempt < kReopenRetries && !reopened; ++attempt) {
        std::this_thread::sleep_for(kReopenPause);
        out->Close();
        reopened = out->Open(path);
    }
    if (!reopened) return false;

    const std::uint32_t headerBytes = bundle.levelsInfo.HeaderSize() + bundle.blocksInfo.HeaderSize() +
                                      bundle.scanInfo.HeaderSize() + bundle.fileInfo.HeaderSize() +
                                      bundle.main.HeaderSize();
    const std::uint32_t areaSize = HeaderAreaSize(headerBytes);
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
        return false;
    }
    return true;
}

bool NEBUFileWriterV2::CopyLevels() {
    auto levelBytes = [](const LevelRecord& record) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(record.byteSize, 0));
    };
    std::uint64_t largestLevel = 0;
    for (const LevelRecord& record : headers->tables.levels) largestLevel = std::max(largestLevel, levelBytes(record));
    const auto bufferSize = static_cast<std::size_t>(PaddedLevelBytes(std::min(largestLevel, kCopyBufferLimit)));
    std::unique_ptr<PageBuffer> buffer;  // only where the system cannot copy by itself

    for (FileHandle& file : levelFiles) {
        std::uint64_t padded = 0;
        if (file.IsOpen() && !PadAndClose(file, padded)) return false;
    }

    for (std::size_t level = 0; level < levelFilePaths.size(); ++level) {
        const std::uint64_t byteSize = levelBytes(headers->tables.levels[level]);
        if (byteSize == 0) continue;
        FileHandle file = OpenFileForRead(levelFilePaths[level], false);
        if (!file.IsOpen()) return false;
        std::uint64_t done = ActivePlatform().CopyRange(file.handle, 0, out->File().handle, byteSize);
        bool copied = done == byteSize || SeekFile(file, static_cast<std::int64_t>(done), SeekFrom::Start);
        if (copied && done < byteSize && !buffer) {
            buffer = std::make_unique<PageBuffer>(bufferSize);
            copied = buffer->Data() != nullptr;
        }
        for (; copied && done < byteSize; done += bufferSize) {
            const std::uint64_t step = std::min<std::uint64_t>(bufferSize, byteSize - done);
            copied = ReadFromFile(file, buffer->Data(), step, nullptr, 0, kNoEvent);
            try {
                if (copied) out->Write(buffer->Data(), step);
            } catch (const qkbase::QKWritingException&) {
                copied = false;
            }
        }
        CloseFile(file);
        if (!copied) return false;
    }
    return true;
}

bool NEBUFileWriterV2::Close() {
    bool finished = true;
    if (isOpen) {
        UniteBlockBoxes();
        finished = WriteHeaders();
        finished = CopyLevels() && finished;
        isOpen = false;
        out->Close();
        for (std::size_t i = 0; i < levelFiles.size(); ++i) {
            CloseFile(levelFiles[i]);
            ActivePlatform().RemoveFile(levelFilePaths[i]);
        }
        levelFiles.clear();
        levelFilePaths.clear();
        nextCapacity = 0;
    }
    headers = std::make_unique<HeaderBundle>();
    return finished;
}

bool NEBUFileWriterV2::CommitHyperLevels() {
    if (!hyperLevel) return false;
    UniteBlockBoxes();
    committedLevelSizes.resize(levelFiles.size(), 0);
    for (std::size_t i = 0; i < levelFiles.size(); ++i) {
        if (levelFiles[i].IsOpen() && !PadAndClose(levelFiles[i], committedLevelSizes[i])) return false;
    }
    WriteHeaders();
    out->Close();
    return true;
}

}  // namespace nebu
