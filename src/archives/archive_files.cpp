// Moving and copying whole archives: the archive file and, for a hyper-level
// archive, its level files, kept consistent with the readers of this process.
#include "archives/archive_files.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/nebu_in_file.h"
#include "foundation/path_names.h"
#include "foundation/platform.h"
#include "format/main_file_header.h"
#include "reader/archive_registry.h"
#include "reader/buffer_pool.h"
#include "reader/callback_scope.h"
#include "reader/nebu_file_reader.h"

namespace nebu {
namespace {

using FileMoves = std::vector<std::pair<std::wstring, std::wstring>>;

struct ArchiveFiles {
    enum class Kind {
        Plain,     // no archive: one file
        Archive,   // an archive whose files are known
        Unusable,  // an archive, or what may be one, whose files cannot be told or had
    };
    Kind kind = Kind::Plain;
    // Level files beside the archive file: every level of a hyper-level
    // archive's table (version 400 to 499), none for the others.
    std::uint32_t levelFiles = 0;
};

// Whether the file starts as a hyper-level archive, parsed or not.
bool StartsAsHyperLevel(const std::wstring& path) {
    NEBUInFile file;
    MainFileHeader main;
    return file.Open(path, false) && main.Read(&file) != 0 && main.GetReadVersion() / 100 == 4;
}

// What the archive is, learnt through an engine under the caller's key: it
// shares an entry a reader holds, and removes one it made itself. A file
// that cannot be read, or a hyper-level archive missing a level file or
// holding one that cannot be opened, is unusable: its files are not all known.
ArchiveFiles Inspect(int key, const std::wstring& shortSource) {
    NEBUFileReaderV2 engine;
    ArchiveFiles files;
    if (engine.Open(shortSource, key) && engine.Refresh() && engine.params) {
        files.kind = ArchiveFiles::Kind::Archive;
        if (engine.hyperLevels) {
            std::uint32_t levels = static_cast<std::uint32_t>(engine.params->tables.levels.size());
            for (const BlockRecord& block : engine.params->tables.blocks) levels = std::max(levels, block.lastLevel + 1);
            files.levelFiles = levels;
        }
    } else {
        const OpenReason reason = engine.openFailure.reason;
        const bool plain = reason == OpenReason::NotAnArchive ||
                           (reason == OpenReason::Damaged && !StartsAsHyperLevel(shortSource));
        if (!plain) files.kind = ArchiveFiles::Kind::Unusable;
    }
    engine.Close();
    return files;
}

// The level files first, the archive file last, each to its destination.
FileMoves FilesOf(const ArchiveFiles& files, const std::wstring& source, const std::wstring& shortSource,
                  const std::wstring& destination) {
    FileMoves moves;
    const std::wstring longSource = LongPathName(source);
    for (std::uint32_t level = 0; level < files.levelFiles; ++level) {
        moves.emplace_back(longSource + std::to_wstring(level), destination + std::to_wstring(level));
    }
    moves.emplace_back(shortSource, destination);
    return moves;
}

bool OpenStreams(FileParameters& root, const std::wstring& path) {
    return root.overlappedStream.Open(path, true) && root.plainStream.Open(path, false);
}

// Level files numbered from `first` on at `destination` belong to no
// archive once another has taken the name: highest first, as writers do.
void RemoveLevelFilesFrom(const std::wstring& destination, std::uint32_t first) {
    Platform& platform = ActivePlatform();
    std::uint32_t end = first;
    while (platform.FileExists(destination + std::to_wstring(end))) ++end;
    for (std::uint32_t level = end; level-- > first;) platform.RemoveFile(destination + std::to_wstring(level));
}

}  // namespace

bool MoveArchiveFiles(int key, const std::wstring& source, const std::wstring& givenDestination) {
    // Spelled as the system will name it, so that the level files, named
    // after it, are the archive's (a trailing dot or space is dropped on
    // Windows from the archive's own name only).
    const std::wstring destination = ActivePlatform().AbsolutePath(givenDestination);
    if (InsideCallback()) return false;
    Platform& platform = ActivePlatform();
    const std::wstring shortSource = ShortPathName(source);
    if (!platform.FileExists(shortSource)) return false;
    const ArchiveFiles files = Inspect(key, shortSource);
    if (files.kind == ArchiveFiles::Kind::Unusable) return false;
    const FileMoves moves = FilesOf(files, source, shortSource, destination);
    // A taken name would split the archive's files between two archives,
    // and a file that is missing, locked or unreadable would stay behind.
    for (const auto& move : moves) {
        if (platform.FileExists(move.second) || MoveBlocker(move.first) != 0) return false;
    }

    // Held from here on, so that no reader reopens the streams meanwhile.
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    const auto entry = FindEntryFor(key, shortSource);
    const std::shared_ptr<FileParameters> root = entry == Registry().end() ? nullptr : entry->second;
    // Readers of the archive under any spelling share the entry, filed under the first one's.
    const std::wstring filedPath = root ? entry->first.second : shortSource;
    const bool held = root && root->plainStream.File().IsOpen();
    if (root) {
        root->plainStream.Close();
        root->overlappedStream.Close();
    }
    std::size_t moved = 0;
    while (moved < moves.size() && platform.RenameFile(moves[moved].first, moves[moved].second)) ++moved;
    if (moved < moves.size()) {
        // Everything goes back where it was, and readers read on.
        while (moved-- > 0) platform.RenameFile(moves[moved].second, moves[moved].first);
        if (held) OpenStreams(*root, filedPath);
        return false;
    }
    if (root) {
        const std::wstring shortDestination = ShortPathName(destination);
        Registry().erase(entry);
        root->archivePath = shortDestination;
        Registry()[RegistryKey{key, shortDestination}] = root;
        RefilePair(key, filedPath, shortDestination);
        // A growing archive's streams open on its level files at the next request.
        if (held && !root->IsHyperLevel()) OpenStreams(*root, shortDestination);
    }
    return true;
}

bool CopyArchiveFiles(int key, const std::wstring& source, const std::wstring& givenDestination) {
    // Spelled as the system will name it, so that the level files, named
    // after it, are the archive's (a trailing dot or space is dropped on
    // Windows from the archive's own name only).
    const std::wstring destination = ActivePlatform().AbsolutePath(givenDestination);
    if (InsideCallback()) return false;
    Platform& platform = ActivePlatform();
    const std::wstring shortSource = ShortPathName(source);
    const ArchiveFiles files = Inspect(key, shortSource);
    if (files.kind != ArchiveFiles::Kind::Archive) return false;
    const FileMoves copies = FilesOf(files, source, shortSource, destination);

    // Copying onto the source, whatever the spelling, or under a reader of
    // this process, would destroy what is being read; a read-only file is
    // not to be replaced, nor is a deeper level file that would go.
    for (const auto& copy : copies) {
        if (IsSameFile(copy.first, copy.second) || platform.IsReadOnlyFile(copy.second)) return false;
    }
    for (std::uint32_t level = files.levelFiles; platform.FileExists(destination + std::to_wstring(level)); ++level) {
        if (platform.IsReadOnlyFile(destination + std::to_wstring(level))) return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
        for (const auto& copy : copies) {
            if (IsHeldByAReader(ShortPathName(copy.second))) return false;
        }
    }

    std::vector<std::wstring> temporaries;
    auto removeTemporaries = [&] {
        for (const std::wstring& temporary : temporaries) platform.RemoveFile(temporary);
    };
    for (const auto& copy : copies) {
        temporaries.push_back(copy.second + L".copying");
        if (!platform.CopyFileReplacing(copy.first, temporaries.back())) {
            removeTemporaries();
            return false;
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (!platform.RenameReplacing(temporaries[i], copies[i].second)) {
            temporaries.erase(temporaries.begin(), temporaries.begin() + static_cast<std::ptrdiff_t>(i));
            removeTemporaries();
            return false;
        }
    }
    RemoveLevelFilesFrom(destination, files.levelFiles);
    return true;
}

}  // namespace nebu
