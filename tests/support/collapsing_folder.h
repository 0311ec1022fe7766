// Whether writers place levels straight into the temporary file in a folder:
// they do where its file system can take ranges out of files, as the writer
// engine asks it at Open.
#pragma once

#include <filesystem>

#include "foundation/platform.h"

namespace nebu::test {

inline bool FolderCollapsesRanges(const std::filesystem::path& folder) {
    Platform& system = SystemPlatform();
    const std::wstring probe = (folder / "collapse.probe").wstring();
    const NativeHandle file = system.OpenForWrite(probe, Platform::WriteSharing::Exclusive);
    if (file == kInvalidHandle) return false;
    const std::uint64_t unit = system.AllocationUnit(file);
    const bool collapses = unit != 0 && 4096 % unit == 0 && system.SetLength(file, 2 * unit) &&
                           system.CollapseRange(file, 0, unit);
    system.Close(file);
    system.RemoveFile(probe);
    return collapses;
}

}  // namespace nebu::test
