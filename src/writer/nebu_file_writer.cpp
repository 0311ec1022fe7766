#include "writer/nebu_file_writer.h"

#include <algorithm>

#include "foundation/compute_pool.h"
#include "foundation/file_ops.h"
#include "foundation/platform.h"
#include "format/archive_layout.h"
#include "writer/point_box.h"

namespace nebu {
namespace {

using Box = qkbase::tBoundingBox<double>;

// Blocks of at least this many points have their runs written side by side,
// by at most this many threads: more contend in the system's page cache.
constexpr std::uint32_t kParallelRunPoints = 16384;
constexpr std::size_t kParallelRunWriters = 6;

// The box of the points, widened to double; the empty box for no points.
Box BoxOfPoints(const Point* points, std::uint64_t count) {
    if (count == 0) return EmptyBlockBox();
    PointBoxFold fold;
    fold.Add(points, count);
    return fold.BoxStartingWith(points[0]);
}

bool IsZeroBox(const Box& box) {
    return box.minX == 0 && box.minY == 0 && box.minZ == 0 && box.maxX == 0 && box.maxY == 0 && box.maxZ == 0;
}

}  // namespace

NEBUFileWriterV2::NEBUFileWriterV2()
    : headers(std::make_unique<HeaderBundle>()), out(std::make_unique<NEBUOutFile>()) {}

NEBUFileWriterV2::~NEBUFileWriterV2() { Close(); }

std::wstring NEBUFileWriterV2::TemporaryPath(const std::wstring& archivePath) { return archivePath + L".writing"; }

// Ending in no digit, the name is no archive's level file; beginning with
// the temporary name, it is the holder's of that name alone.
std::wstring NEBUFileWriterV2::ScratchLevelPath(const std::wstring& temporary, std::size_t level) {
    return temporary + L"." + std::to_wstring(level) + L".level";
}

std::wstring NEBUFileWriterV2::NextLevelFilePath(std::size_t level) const {
    return hyperLevel ? path + std::to_wstring(level) : ScratchLevelPath(temporaryPath, scratchFiles);
}

bool NEBUFileWriterV2::Open(const std::wstring& archivePath) {
    Platform& platform = ActivePlatform();
    // Resolved once: hosts change their current folder (file dialogs do),
    // and the level files, the temporary file and the final move must all
    // still meet at the path the host meant.
    path = platform.AbsolutePath(archivePath);
    temporaryPath = TemporaryPath(path);
    // A folder, FIFO or device at the path could never be replaced by the
    // archive: refused now rather than at Close, after all the work.
    if (platform.FileExists(path) && !platform.IsRegularFile(path)) {
        Record(path, platform.ErrorCodeOf(Platform::ErrorKind::NotRegularFile));
        return false;
    }
    // Someone marked the archive read-only: it is not for a writer to
    // replace. A host that means to clears the mark first.
    if (platform.IsReadOnlyFile(path)) {
        RecordReadOnly();
        return false;
    }
    // A file a killed writer left under this name is taken over (and
    // truncated) once its lock is had; one a live writer holds is not.
    if (!out->Open(temporaryPath)) {
        // Nothing was written: the engine is not open rather than failed.
        Record(temporaryPath, out->OpenError());
        return false;
    }
    if (!ProbeCollapsing()) {
        Record(temporaryPath, platform.LastError());
        out->Close();
        platform.RemoveFile(temporaryPath);
        return false;
    }
    SweepScratchLevels();
    isOpen = true;
    return true;
}

void NEBUFileWriterV2::SweepScratchLevels() {
    // Whoever holds the temporary name owns the scratch names derived from
    // it, so any found now are those of a writer that was killed. Writers
    // create and remove them in order, so they run on from 0.
    Platform& platform = ActivePlatform();
    std::size_t end = 0;
    while (platform.FileExists(ScratchLevelPath(temporaryPath, end))) ++end;
    // Highest first: a sweep cut short leaves the lowest numbers, which the
    // next one finds.
    for (std::size_t level = end; level-- > 0;) platform.RemoveFile(ScratchLevelPath(temporaryPath, level));
}

void NEBUFileWriterV2::Record(const std::wstring& file, std::int32_t code) {
    readOnlyArchive = false;
    lastErrorCode = code;
    lastError = L"cannot write " + file + L": " + ActivePlatform().DescribeError(code) + L" (system error " +
                std::to_wstring(code) + L")";
}

bool NEBUFileWriterV2::Fail(const std::wstring& file, std::int32_t code) {
    failed = true;
    Record(file, code);
    return false;
}

void NEBUFileWriterV2::RecordReadOnly() {
    readOnlyArchive = true;
    lastErrorCode = 0;
    lastError = L"cannot replace " + path + L": the archive is marked read-only";
}

OpenFailure NEBUFileWriterV2::WhyNotOpened() const {
    if (readOnlyArchive) return {OpenReason::ReadOnly, 0};
    return FailureOfSystemError(lastErrorCode);
}

void NEBUFileWriterV2::Abandon() {
    isOpen = false;
    slotWriter.reset();
    // Only a temporary file the engine holds is its own to remove.
    const bool holding = out->File().IsOpen() && !movedIntoPlace;
    out->Close();
    if (holding) ActivePlatform().RemoveFile(temporaryPath);
}

bool NEBUFileWriterV2::CreateLevel() {
    if (failed) return false;
    const std::size_t level = levelFiles.size();
    if (PlacesLevelsInSlots() && level < slotLayout.slots) {
        levelFiles.emplace_back();
        levelFilePaths.emplace_back();
        slotFill.push_back(0);
        ++slottedLevels;
        if (!slotWriter) slotWriter = std::make_unique<WriteBehind>(out->File(), slotLayout.slots);
    } else {
        const std::wstring name = NextLevelFilePath(level);
        const FileHandle file = CreateSharedFile(name);
        if (!file.IsOpen()) return Fail(name, ActivePlatform().LastError());
        if (!hyperLevel) ++scratchFiles;
        levelFiles.push_back(file);
        levelFilePaths.push_back(name);
    }
    headers->levelsInfo.levelCount = static_cast<std::uint32_t>(levelFiles.size());
    nextCapacity = nextCapacity == 0 ? kFirstLevelCapacity : std::min(2 * nextCapacity, kLargestLevelCapacity);

    std::vector<LevelRecord>& levels = headers->tables.levels;
    LevelRecord record;
    record.capacity = nextCapacity;
    record.byteSize = -1;
    record.offset = hyperLevel ? 0 : ~std::uint64_t{0};
    record.firstPoint = levels.empty() ? 0 : levels.back().firstPoint + levels.back().capacity;
    levels.push_back(std::move(record));
    return true;
}

void NEBUFileWriterV2::ExtendBlocks(std::uint32_t blockIndex) {
    std::vector<BlockRecord>& blocks = headers->tables.blocks;
    if (blockIndex < blocks.size()) return;
    BlockRecord gap;
    gap.box = EmptyBlockBox();
    blocks.resize(std::size_t{blockIndex} + 1, gap);
}

bool NEBUFileWriterV2::RegisterBlock(std::uint32_t blockIndex, std::uint32_t points, const Box& box) {
    const LevelSplit split = SplitBlock(points);
    ExtendBlocks(blockIndex);
    BlockRecord& record = headers->tables.blocks[blockIndex];
    record.pointCount = points;
    record.lastLevelCount = split.lastLevelCount;
    record.lastLevel = split.lastLevel;
    record.box = box;
    while (split.lastLevel >= levelFiles.size()) {
        if (!CreateLevel()) return false;
    }
    return true;
}

bool NEBUFileWriterV2::WriteRun(std::uint32_t level, const Point* points, std::uint64_t count) {
    if (failed || !MakeRoom(level, count * kPointSize)) return false;
    std::int32_t error = 0;
    if (PutRun(level, points, count, error)) return true;
    // Part of the run may be in the file: nothing may follow it there.
    return Fail(LevelTarget(level), error);
}

bool NEBUFileWriterV2::DeclareBlock(std::uint32_t blockIndex, int count) {
    if (count < 0) return false;
    if (!RegisterBlock(blockIndex, static_cast<std::uint32_t>(count), Box())) return false;
    headers->scanInfo.pointCount += static_cast<std::uint32_t>(count);
    return true;
}

bool NEBUFileWriterV2::WriteBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count,
                                  std::uint32_t /*flags*/) {
    if (failed || blockIndex < headers->tables.blocks.size()) return false;
    headers->scanInfo.pointCount += count;
    const bool sideBySide = count >= kParallelRunPoints;
    // Runs written side by side fold their boxes as they go.
    if (!RegisterBlock(blockIndex, count, sideBySide ? EmptyBlockBox() : BoxOfPoints(points, count))) return false;
    if (count == 0) return true;

    BlockRecord& record = headers->tables.blocks[blockIndex];
    const Point* const first = points;
    std::vector<Run> runs;
    for (std::uint32_t level = 0; level < record.lastLevel; ++level) {
        const std::uint32_t capacity = headers->tables.levels[level].capacity;
        runs.push_back(Run{level, points, capacity});
        points += capacity;
    }
    if (record.lastLevelCount != 0) runs.push_back(Run{record.lastLevel, points, record.lastLevelCount});
    if (!sideBySide) {
        for (const Run& run : runs) {
            if (!WriteRun(run.level, run.points, run.count)) return false;
        }
        return true;
    }
    PointBoxFold box;
    if (!WriteRunsSideBySide(runs, box)) return false;
    record.box = box.BoxStartingWith(*first);
    return true;
}

bool NEBUFileWriterV2::WriteRunsSideBySide(const std::vector<Run>& runs, PointBoxFold& box) {
    // Each level takes one run, so the runs go out side by side. A
    // failed one fails the engine as a sequential write would; the lowest
    // failed level is the one reported.
    struct Outcome {
        bool written = true;
        std::int32_t error = 0;  // the system's, read on the thread that wrote
        PointBoxFold box;
    };
    for (const Run& run : runs) {
        if (!MakeRoom(run.level, std::uint64_t{run.count} * kPointSize)) return false;
    }
    std::vector<Outcome> outcomes(runs.size());
    const std::size_t writers = std::min(runs.size(), kParallelRunWriters);
    RunInParallel(writers, [&](std::size_t writer) {
        for (std::size_t k = writer; k < runs.size(); k += writers) {
            const Run& run = runs[k];
            outcomes[k].box.Add(run.points, run.count);
            if (PutRun(run.level, run.points, run.count, outcomes[k].error)) continue;
            outcomes[k].written = false;
        }
    });
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (!outcomes[k].written) return Fail(LevelTarget(runs[k].level), outcomes[k].error);
        box.Join(outcomes[k].box);
    }
    return true;
}

bool NEBUFileWriterV2::AppendToLastBlock(std::uint32_t blockIndex, const Point* points, std::uint32_t count) {
    std::vector<BlockRecord>& blocks = headers->tables.blocks;
    if (failed || blocks.empty() || blockIndex != blocks.size() - 1) return false;
    if (count == 0) return true;

    const BlockRecord before = blocks[blockIndex];
    const std::uint32_t total = before.pointCount + count;
    const LevelSplit split = SplitBlock(total);
    while (split.lastLevel >= levelFiles.size()) {
        if (!CreateLevel()) return false;
    }

    const Point* next = points;
    if (split.lastLevel == before.lastLevel) {
        if (!WriteRun(before.lastLevel, next, count)) return false;
    } else {
        const std::uint32_t roomLeft = headers->tables.levels[before.lastLevel].capacity - before.lastLevelCount;
        if (roomLeft != 0 && !WriteRun(before.lastLevel, next, roomLeft)) return false;
        next += roomLeft;
        for (std::uint32_t level = before.lastLevel + 1; level < split.lastLevel; ++level) {
            const std::uint32_t capacity = headers->tables.levels[level].capacity;
            if (!WriteRun(level, next, capacity)) return false;
            next += capacity;
        }
        if (!WriteRun(split.lastLevel, next, split.lastLevelCount)) return false;
    }

    BlockRecord& record = blocks[blockIndex];
    const Box added = BoxOfPoints(points, count);
    record.box = IsZeroBox(record.box) ? added : UnionOf(record.box, added);
    record.pointCount = total;
    record.lastLevelCount = split.lastLevelCount;
    record.lastLevel = split.lastLevel;
    headers->scanInfo.pointCount += count;
    return true;
}

bool NEBUFileWriterV2::RewriteBlock(std::uint32_t, const Point*, std::uint32_t) { return false; }

bool NEBUFileWriterV2::NewLevel(int level) {
    if (level < 0 || static_cast<std::size_t>(level) != levelFiles.size()) return false;
    if (!CreateLevel()) return false;
    currentLevel = level;
    return true;
}

bool NEBUFileWriterV2::AddBlobToCurrentLevel(std::uint32_t blockIndex, const Point* points, std::uint64_t count) {
    if (failed || currentLevel < 0) return false;
    const auto level = static_cast<std::uint32_t>(currentLevel);
    if (count > headers->tables.levels[level].capacity) return false;
    // A level a commit has closed takes no more; the refused blob changes nothing.
    if (level >= slottedLevels && !levelFiles[level].IsOpen()) return false;
    // The counts follow the points written, so a commit never describes
    // points that are not in the level file.
    if (count != 0 && !WriteRun(level, points, count)) return false;

    headers->scanInfo.pointCount += count;
    ExtendBlocks(blockIndex);
    BlockRecord& record = headers->tables.blocks[blockIndex];
    record.pointCount += static_cast<std::uint32_t>(count);
    record.lastLevel = level;
    record.lastLevelCount = static_cast<std::uint32_t>(count);
    return true;
}

bool NEBUFileWriterV2::WriteBlockBoundingBox(std::uint32_t blockIndex, const Box& box) {
    std::vector<BlockRecord>& blocks = headers->tables.blocks;
    if (blockIndex >= blocks.size()) return false;
    blocks[blockIndex].box = box;
    return true;
}

bool NEBUFileWriterV2::EndLevel() { return true; }

}  // namespace nebu
