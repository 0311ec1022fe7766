// The hyper-level commit: the levels ended so far become readable from the
// archive on disk, and readers of this process that hold the archive are
// handed the new tables.

#include <algorithm>
#include <mutex>
#include <optional>

#include "foundation/path_names.h"
#include "foundation/platform.h"
#include "reader/archive_registry.h"
#include "reader/callback_scope.h"
#include "writer/level_padding.h"
#include "writer/nebu_file_writer.h"

namespace nebu {
namespace {

// Whether a reader's entry is the archive the writer has just committed:
// the same file now, whichever way each was spelled. Where either file
// cannot be asked (gone, or the system will not tell), their long names
// with '\' separators are compared instead.
bool IsCommittedArchive(const std::wstring& entryPath, const std::wstring& archivePath,
                        const std::optional<FileIdentity>& archive) {
    const std::optional<FileIdentity> entry = IdentityOfFile(entryPath);
    if (archive && entry) return archive == entry;
    auto comparable = [](const std::wstring& path) {
        std::wstring spelled = HasLongPathPrefix(path) ? path : LongPathName(path);
        std::replace(spelled.begin(), spelled.end(), L'/', L'\\');
        return spelled;
    };
    return comparable(entryPath) == comparable(archivePath);
}

void TakeCommit(FileParameters& root, const HeaderBundle& headers) {
    root.pointCount = headers.scanInfo.pointCount;
    root.tables.pointCount = headers.scanInfo.pointCount;
    root.boundingBox = headers.scanInfo.boundingBox;
    root.tables.boundingBox = headers.scanInfo.boundingBox;
    root.levelCount = headers.levelsInfo.levelCount;
    root.description = headers.fileInfo.extraText;
    root.blockCount = headers.tables.blocks.size();
    root.tables.levels = headers.tables.levels;
    root.tables.blocks = headers.tables.blocks;
    for (LevelRecord& level : root.tables.levels) {
        level.blockIndices.clear();
        level.ForgetCache();
    }
    for (std::uint32_t block = 0; block < root.tables.blocks.size(); ++block) {
        const std::uint32_t last = root.tables.blocks[block].lastLevel;
        for (std::uint32_t level = 0; level <= last && level < root.tables.levels.size(); ++level) {
            root.tables.levels[level].blockIndices.push_back(block);
        }
    }
    root.tables.maxCapacity = 0;
    for (const LevelRecord& level : root.tables.levels) {
        root.tables.maxCapacity = std::max(root.tables.maxCapacity, level.capacity);
        root.tables.maxLevelBytes =
            std::max(root.tables.maxLevelBytes, static_cast<std::uint64_t>(std::max<std::int64_t>(level.byteSize, 0)));
    }
}

// Every registry root of the archive, whatever key or spelling its readers
// used, takes the commit. The registry is walked again from the next key
// after each update, since it may change while an entry is updated.
void TellReaders(const std::wstring& path, const HeaderBundle& headers) {
    const std::optional<FileIdentity> archive = IdentityOfFile(path);
    std::unique_lock<std::recursive_mutex> registryLock(RegistryMutex());
    auto entry = Registry().begin();
    while (entry != Registry().end()) {
        if (!IsCommittedArchive(entry->first.second, path, archive)) {
            ++entry;
            continue;
        }
        const RegistryKey key = entry->first;
        const std::shared_ptr<FileParameters> root = entry->second;
        {
            std::lock_guard<std::recursive_mutex> rootLock(root->mutex);
            registryLock.unlock();
            // An entry whose parse failed holds no archive to update.
            if (root->parsed) TakeCommit(*root, headers);
        }
        registryLock.lock();
        entry = Registry().upper_bound(key);
    }
}

}  // namespace

bool NEBUFileWriterV2::CommitHyperLevels() {
    if (!hyperLevel || !isOpen || failed) return false;
    // The readers to tell may be the ones whose request runs this callback:
    // telling them would wait for the request, which waits for the callback.
    if (InsideCallback()) return false;
    UniteBlockBoxes();
    committedLevelSizes.resize(levelFiles.size(), 0);
    for (std::size_t i = 0; i < levelFiles.size(); ++i) {
        if (levelFiles[i].IsOpen() && !PadAndClose(levelFiles[i], committedLevelSizes[i], true)) {
            return Fail(levelFilePaths[i], ActivePlatform().LastError());
        }
    }
    const bool published = WriteHeaders() && Publish();
    // Until its header file is in place the previous commit stands.
    if (!movedIntoPlace) return false;
    // From here on the new commit is what the path holds, whatever fails:
    // it is let go of for readers to open, and readers are told.
    const bool next = TakeNewTemporaryFile();
    if (!next) out->Close();
    TellReaders(path, *headers);
    return published && next;
}

bool NEBUFileWriterV2::PublishEmptyArchive() {
    if (!isOpen || failed) return false;
    return Publish() && TakeNewTemporaryFile();
}

// The next commit goes into a new temporary file, held before the published
// one is let go, so that the path never has a second writer; letting the
// published file go lets readers open it.
bool NEBUFileWriterV2::TakeNewTemporaryFile() {
    auto next = std::make_unique<NEBUOutFile>();
    if (!next->Open(temporaryPath)) return Fail(temporaryPath, next->OpenError());
    out = std::move(next);
    movedIntoPlace = false;
    return true;
}

}  // namespace nebu
