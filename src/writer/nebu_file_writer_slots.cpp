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

bool NEBUFileWriterV2::PutRun(std::uint32_t level, const Point* points, std::uint64_t count, std::int32_t& error) {
    const std::uint64_t bytes = count * kPointSize;
    if (level >= slottedLevels) {
        std::uint64_t written = 0;
        if (WriteToFile(levelFiles[level], points, bytes, &written) && written > 0) return true;
        error = ActivePlatform().LastError();
        return false;
    }
    if (!slotWriter->Write(level, points, static_cast<std::size_t>(bytes), SlotStart(level) + slotFill[level])) {
        error = slotWriter->Error();
        return false;
    }
    slotFill[level] += bytes;
    return true;
}

bool NEBUFileWriterV2::FinishSlotWrites() {
    if (!slotWriter || slotWriter->Finish()) return true;
    return Fail(temporaryPath, slotWriter->Error());
}

bool NEBUFileWriterV2::MakeRoom(std::uint32_t level, std::uint64_t bytes) {
    if (level >= slottedLevels || slotFill[level] + bytes <= slotLayout.slotBytes) return true;
    return LeaveSlots();
}

bool NEBUFileWriterV2::LeaveSlots() {
    if (!FinishSlotWrites()) return false;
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
    slotWriter.reset();
    if (!platform.SetLength(archive, 0)) return Fail(temporaryPath, platform.LastError());
    return true;
}

bool NEBUFileWriterV2::CollapseSlots() {
    if (!FinishSlotWrites()) return false;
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
    // From the start up: the first gap taken out writes back and drops all
    // that follows at once, and the later ones find nothing left to drop.
    // Each gap lies lower by what was taken out before it.
    const std::uint64_t areaEnd = levels.front().offset;
    std::uint64_t removed = 0;
    for (std::size_t level = 0; level <= last; ++level) {
        const std::uint64_t below = level == 0 ? areaEnd : SlotStart(level - 1) + levels[level - 1].byteSize;
        const std::uint64_t gap = SlotStart(level) - below;
        if (gap != 0 && !platform.CollapseRange(file, below - removed, gap)) {
            return Fail(temporaryPath, platform.LastError());
        }
        removed += gap;
    }
    // Levels in level files follow.
    if (!out->SeekAbsolute(levels[last].offset + levels[last].byteSize)) {
        return Fail(temporaryPath, platform.LastError());
    }
    return true;
}

}  // namespace nebu
