#include <nebuapi/archive_operations.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/path_names.h"
#include "foundation/platform.h"
#include "reader/archive_registry.h"
#include "reader/buffer_pool.h"
#include "reader/callback_scope.h"
#include "reader/nebu_file_reader.h"

namespace nebuapi {
namespace {

using nebu::ActivePlatform;
using nebu::RegistryMutex;
using nebu::Registry;

using FileMoves = std::vector<std::pair<std::wstring, std::wstring>>;

struct ArchiveFiles {
    bool isArchive = false;
    // Level files beside the archive file: every level of a hyper-level
    // archive's table (version 400 to 499), none for the others.
    std::uint32_t levelFiles = 0;
};

// What the archive is, learnt through an engine under the caller's key: it
// shares an entry a reader holds, and removes one it made itself.
ArchiveFiles Inspect(int key, const std::wstring& shortSource) {
    nebu::NEBUFileReaderV2 engine;
    ArchiveFiles files;
    if (engine.Open(shortSource, key) && engine.Refresh() && engine.params) {
        files.isArchive = true;
        if (engine.hyperLevels) {
            std::uint32_t levels = static_cast<std::uint32_t>(engine.params->tables.levels.size());
            for (const nebu::BlockRecord& block : engine.params->tables.blocks) levels = std::max(levels, block.lastLevel + 1);
            files.levelFiles = levels;
        }
    }
    engine.Close();
    return files;
}

// The level files first, the archive file last, each to its destination.
FileMoves FilesOf(const ArchiveFiles& files, const std::wstring& source, const std::wstring& shortSource,
                  const std::wstring& destination) {
    FileMoves moves;
    const std::wstring longSource = nebu::LongPathName(source);
    for (std::uint32_t level = 0; level < files.levelFiles; ++level) {
        moves.emplace_back(longSource + std::to_wstring(level), destination + std::to_wstring(level));
    }
    moves.emplace_back(shortSource, destination);
    return moves;
}

bool OpenStreams(nebu::FileParameters& root, const std::wstring& path) {
    return root.overlappedStream.Open(path, true) && root.plainStream.Open(path, false);
}

// Level files numbered from `first` on at `destination` belong to no
// archive once another has taken the name: highest first, as writers do.
void RemoveLevelFilesFrom(const std::wstring& destination, std::uint32_t first) {
    nebu::Platform& platform = ActivePlatform();
    std::uint32_t end = first;
    while (platform.FileExists(destination + std::to_wstring(end))) ++end;
    for (std::uint32_t level = end; level-- > first;) platform.RemoveFile(destination + std::to_wstring(level));
}

}  // namespace

std::wstring GetFileExtension() { return L".nebu"; }

bool MoveArchive(int key, const std::wstring& source, const std::wstring& destination) {
    if (nebu::InsideCallback()) return false;
    nebu::Platform& platform = ActivePlatform();
    const std::wstring shortSource = nebu::ShortPathName(source);
    if (!platform.FileExists(shortSource)) return false;
    const FileMoves moves = FilesOf(Inspect(key, shortSource), source, shortSource, destination);
    // A taken name would split the archive's files between two archives.
    for (const auto& move : moves) {
        if (platform.FileExists(move.second)) return false;
    }

    // Held from here on, so that no reader reopens the streams meanwhile.
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    const auto entry = Registry().find(nebu::RegistryKey{key, shortSource});
    const std::shared_ptr<nebu::FileParameters> root = entry == Registry().end() ? nullptr : entry->second;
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
        if (held) OpenStreams(*root, shortSource);
        return false;
    }
    if (root) {
        const std::wstring shortDestination = nebu::ShortPathName(destination);
        Registry().erase(entry);
        root->archivePath = shortDestination;
        Registry()[nebu::RegistryKey{key, shortDestination}] = root;
        nebu::RefilePair(key, shortSource, shortDestination);
        // A growing archive's streams open on its level files at the next request.
        if (held && !root->IsHyperLevel()) OpenStreams(*root, shortDestination);
    }
    return true;
}

bool CopyArchive(int key, const std::wstring& source, const std::wstring& destination) {
    if (nebu::InsideCallback()) return false;
    nebu::Platform& platform = ActivePlatform();
    const std::wstring shortSource = nebu::ShortPathName(source);
    const ArchiveFiles files = Inspect(key, shortSource);
    if (!files.isArchive) return false;
    const FileMoves copies = FilesOf(files, source, shortSource, destination);

    // Copying onto the source, or under a reader of this process, would
    // destroy what is being read.
    for (const auto& copy : copies) {
        if (nebu::ShortPathName(copy.second) == nebu::ShortPathName(copy.first)) return false;
    }
    {
        const std::wstring shortDestination = nebu::ShortPathName(destination);
        std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
        for (const auto& registered : Registry()) {
            if (registered.first.second == shortDestination) return false;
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

}  // namespace nebuapi
