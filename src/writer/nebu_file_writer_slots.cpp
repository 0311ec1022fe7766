// The writer engine's slots: levels of a single-file archive written straight
// into the temporary file, each at its own place behind a reserve for the
// header area, and the gaps between them taken out at Close, where the file
// system can take ranges out of a file (ext4, XFS). The file is sparse: the
// gaps take no space, and the levels' padding reads as zeros.
#include <algorithm>

#include "foundation/file_ops.h"
#include "foundation/platform.h"
#include "format/archive_layout.h"
#include "writer/level_padding.h"
#include "writer/nebu_file_writer.h"

namespace nebu {
namespace {

// The disk is asked to take each slot's data in stretches of this size while
// the levels grow, so that the flush at Close has little left to wait for.
constexpr std::uint64_t kWriteBackStretch = std::uint64_t{16} << 20;

}  // namespace

// The header area is computed in 32 bits, so 4 GiB hold any; 255 slots of
// 32 GiB keep the file under 8 TiB (ext4 takes 16 TiB files).
NEBUFileWriterV2::SlotLayout NEBUFileWriterV2::DefaultSlotLayout() {
    return SlotLayout{std::uint64_t{4} << 30, std::uint64_t{32} << 30, 255};
}

std::uint64_t NEBUFileWriterV2::SlotStart(std::size_t level) const {
    return slotLayout.headerReserve + slotLayout.slotBytes * level;
}

bool NEBUFileWriterV2::ProbeCollapsing() {
    Platform& platform = ActivePlatform();
    const NativeHandle file = out->File().handle;
    const std::uint64_t unit = platform.AllocationUnit(file);
    slotsUsable = false;
    // The gaps are multiples of the level alignment; a larger unit could
    // not be taken out of them.
    if (unit == 0 || kLevelAlignment % unit != 0) return true;
    std::uint64_t length = 0;
    const bool collapses = platform.SetLength(file, 2 * unit) && platform.CollapseRange(file, 0, unit) &&
                           platform.Seek(file, 0, SeekOrigin::End, &length) && length == unit &&
                           platform.SetLength(file, SlotStart(slotLayout.slots));
    if (!platform.SetLength(file, 0) || !platform.Seek(file, 0, SeekOrigin::Start, nullptr)) return false;
    slotsUsable = collapses;
    return true;
}

const std::wstring& NEBUFileWriterV2::LevelTarget(std::uint32_t level) const {
    return level < slottedLevels ? temporaryPath : levelFilePaths[level];
}

std::uint64_t NEBUFileWriterV2::LevelDataBytes(std::size_t level) {
    return level < slottedLevels ? slotFill[level] : OpenFileLength(levelFiles[level]);
}

bool NEBUFileWriterV2::PutRun(std::uint32_t level, const Point* points, std::uint64_t count) {
    const std::uint64_t bytes = count * kPointSize;
    std::uint64_t written = 0;
    if (level >= slottedLevels) return WriteToFile(levelFiles[level], points, bytes, &written) && written > 0;
    if (!WriteToFileAt(out->File(), points, bytes, SlotStart(level) + slotFill[level], &written)) return false;
    slotFill[level] += bytes;
    const std::uint64_t pending = slotFill[level] - slotWrittenBack[level];
    if (pending >= kWriteBackStretch) {
        ActivePlatform().StartWriteBack(out->File().handle, SlotStart(level) + slotWrittenBack[level], pending);
        slotWrittenBack[level] = slotFill[level];
    }
    return true;
}

bool NEBUFileWriterV2::MakeRoom(std::uint32_t level, std::uint64_t bytes) {
    if (level >= slottedLevels || slotFill[level] + bytes <= slotLayout.slotBytes) return true;
    return LeaveSlots();
}

bool NEBUFileWriterV2::LeaveSlots() {
    Platform& platform = ActivePlatform();
    const NativeHandle archive = out->File().handle;
    for (std::size_t level = 0; level < slottedLevels; ++level) {
        const std::wstring name = ScratchLevelPath(temporaryPath, scratchFiles);
        FileHandle file = CreateSharedFile(name);
        if (!file.IsOpen()) return Fail(name, platform.LastError());
        ++scratchFiles;
        levelFiles[level] = file;
        levelFilePaths[level] = name;
        const std::uint64_t fill = slotFill[level];
        if (fill == 0) continue;
        if (platform.CopyRangeAt(archive, SlotStart(level), file.handle, 0, fill) != fill ||
            !SeekFile(file, static_cast<std::int64_t>(fill), SeekFrom::Start)) {
            return Fail(name, platform.LastError());
        }
    }
    slottedLevels = 0;
    slotsUsable = false;
    slotFill.clear();
    slotWrittenBack.clear();
    if (!platform.SetLength(archive, 0)) return Fail(temporaryPath, platform.LastError());
    return true;
}

bool NEBUFileWriterV2::CollapseSlots() {
    Platform& platform = ActivePlatform();
    const NativeHandle file = out->File().handle;
    const std::vector<LevelsInfoEntry>& levels = headers->levelsInfo.levels;
    const std::size_t last = slottedLevels - 1;
    const std::uint64_t slotsEnd = SlotStart(last) + levels[last].byteSize;
    if (!platform.SetLength(file, slotsEnd)) return Fail(temporaryPath, platform.LastError());
    // Taking a range out writes back, and drops from the cache, all that
    // lies beyond it: asked for the whole file at once, the disk takes it
    // in one go and the gaps go out of clean pages.
    platform.StartWriteBack(file, 0, slotsEnd);
    // From the end down, so that each gap is still where its slot put it.
    for (std::size_t level = last; level > 0; --level) {
        const std::uint64_t below = SlotStart(level - 1) + levels[level - 1].byteSize;
        const std::uint64_t gap = SlotStart(level) - below;
        if (gap != 0 && !platform.CollapseRange(file, below, gap)) return Fail(temporaryPath, platform.LastError());
    }
    const std::uint64_t areaEnd = levels.front().offset;
    if (slotLayout.headerReserve > areaEnd &&
        !platform.CollapseRange(file, areaEnd, slotLayout.headerReserve - areaEnd)) {
        return Fail(temporaryPath, platform.LastError());
    }
    // Levels in level files follow.
    if (!out->SeekAbsolute(levels[last].offset + levels[last].byteSize)) {
        return Fail(temporaryPath, platform.LastError());
    }
    return true;
}

}  // namespace nebu
