#include "reader/nebu_file_reader.h"

#include <mutex>

#include "foundation/open_failure.h"
#include "foundation/path_names.h"
#include "format/archive_layout.h"
#include "reader/archive_open.h"
#include "reader/archive_registry.h"
#include "reader/block_runs.h"
#include "reader/buffer_pool.h"
#include "reader/callback_scope.h"
#include "reader/parallel_reads.h"
#include "reader/worker_pool.h"

namespace nebu {
namespace {

// A current archive of one block below this many points is not pre-read.
constexpr std::uint64_t kPreReadPoints = 9999;

// The longest single read of a block's stretch: a level's run of a block
// holds at most a few thousand points, so runs are rarely split.
constexpr std::uint64_t kLargestBlockRead = 256u << 10;

std::recursive_mutex& EngineCountMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

int& LiveEngines() {
    static int count = 0;
    return count;
}

std::wstring NormalisedPath(const std::wstring& path) {
    return HasLongPathPrefix(path) ? path : ShortPathName(path);
}

// Removes the entry, unless it has meanwhile been replaced by another root.
void RemoveEntry(int key, const std::wstring& path, const std::shared_ptr<FileParameters>& root) {
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    const auto entry = Registry().find(RegistryKey{key, path});
    if (entry != Registry().end() && entry->second == root) Registry().erase(entry);
}

// Opens the plain stream on the file the overlapped one has open, so both
// are one file whatever the path names meanwhile. Reads all go through the
// overlapped stream; the plain one shares its file and mode.
bool OpenSecondStream(FileParameters& root, OpenFailure& failure) {
    if (root.plainStream.OpenSameFile(root.overlappedStream)) return true;
    failure = FailureOfSystemError(root.plainStream.OpenError());
    return false;
}

// Opens both streams of an entry whose streams were closed: the path once,
// the second stream on the same file.
bool OpenStreams(FileParameters& root, const std::wstring& path, OpenFailure& failure) {
    if (!root.overlappedStream.Open(path, true)) {
        failure = FailureOfSystemError(root.overlappedStream.OpenError());
        return false;
    }
    return OpenSecondStream(root, failure);
}

// The root's lock, except inside a callback: the running request holds the
// registry, so no commit, move or parse can change a root meanwhile, and the
// root's lock may be held by the thread that waits for the callback.
std::unique_lock<std::recursive_mutex> LockRootUnlessInCallback(FileParameters& root) {
    if (InsideCallback()) return std::unique_lock<std::recursive_mutex>();
    return std::unique_lock<std::recursive_mutex>(root.mutex);
}

}  // namespace

NEBUFileReaderV2::NEBUFileReaderV2() : requestState(std::make_unique<RequestState>()) {
    {
        std::lock_guard<std::recursive_mutex> lock(EngineCountMutex());
        if (++LiveEngines() == 1) ProcessWorkerPool().StartWorkers(DefaultWorkerCount());
    }
    EnsureBufferPool();
}

NEBUFileReaderV2::~NEBUFileReaderV2() {
    Close();
    std::lock_guard<std::recursive_mutex> lock(EngineCountMutex());
    if (--LiveEngines() == 0) ProcessWorkerPool().StopWorkers();
}

void NEBUFileReaderV2::Log(const wchar_t* text, std::uint32_t level) const {
    MessageCallback callback;
    {
        std::lock_guard<std::mutex> lock(messageMutex);
        callback = messageCallback;
    }
    if (!callback) return;
    CallbackScope scope;
    callback(text + std::to_wstring(level) + L"\n");
}

void NEBUFileReaderV2::SetMessageCallback(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(messageMutex);
    messageCallback.swap(callback);
}

bool NEBUFileReaderV2::Open(const std::wstring& givenPath, int givenKey) {
    params.reset();
    openFailure = OpenFailure{OpenReason::InsideCallback, 0};
    if (InsideCallback()) return false;
    // The reason of every failure below unless it says otherwise.
    openFailure = OpenFailure{OpenReason::Damaged, 0};
    const std::wstring normalised = NormalisedPath(givenPath);
    std::unique_lock<std::recursive_mutex> registryLock(RegistryMutex());

    // Any spelling of an archive already open under the key shares its entry.
    const auto hit = FindEntryFor(givenKey, normalised);
    if (hit != Registry().end()) {
        const std::shared_ptr<FileParameters> root = hit->second;
        // Waits for a parse still running on the entry.
        std::lock_guard<std::recursive_mutex> rootLock(root->mutex);
        key = givenKey;
        path = hit->first.second;
        fillMode = false;
        if (!root->parsed) return Refuse(OpenReason::NotAnArchive);
        hyperLevels = root->IsHyperLevel();
        // A growing archive's streams are opened on its level files, one
        // level at a time; its header file is never held.
        if (!hyperLevels && !root->plainStream.File().IsOpen() && !OpenStreams(*root, path, openFailure)) return false;
        params = FileParameters::CopyOf(root);
        ++root->engines;
        countedOnEntry = true;
        return true;
    }

    auto root = std::make_shared<FileParameters>();
    root->engines = 1;
    countedOnEntry = true;
    Registry()[RegistryKey{givenKey, normalised}] = root;
    std::unique_lock<std::recursive_mutex> rootLock(root->mutex);
    registryLock.unlock();

    bool legacy = false;
    ArchiveParse outcome = ArchiveParse::Failed;
    try {
        outcome = ParseArchiveFile(normalised, *root, legacy, openFailure);
    } catch (...) {
        rootLock.unlock();
        RemoveEntry(givenKey, normalised, root);
        countedOnEntry = false;
        throw;
    }
    if (outcome == ArchiveParse::NotAnArchive) {
        // Neither kind: the entry stays, without data, until Close.
        key = givenKey;
        path = normalised;
        return false;
    }
    if (outcome != ArchiveParse::Parsed) {
        rootLock.unlock();
        RemoveEntry(givenKey, normalised, root);
        countedOnEntry = false;
        return false;
    }

    root->parsed = true;
    hyperLevels = root->IsHyperLevel();
    fillMode = false;
    key = givenKey;
    path = normalised;
    if (!hyperLevels && !OpenSecondStream(*root, openFailure)) {
        // A current archive leaves the entry for Close to remove; an older
        // one is removed at once.
        if (!legacy) return false;
        rootLock.unlock();
        RemoveEntry(givenKey, normalised, root);
        countedOnEntry = false;
        return false;
    }
    params = FileParameters::CopyOf(root);
    rootLock.unlock();
    openFailure = OpenFailure{};

    // Older archives are always pre-read.
    if (legacy || (!hyperLevels && (root->blockCount != 1 || root->pointCount >= kPreReadPoints))) PreReadLevelZero();
    return true;
}

bool NEBUFileReaderV2::Refuse(OpenReason reason) {
    openFailure = OpenFailure{reason, 0};
    return false;
}

// Reads level 0 of every block once through the request path, delivering to
// nothing, so that the coarsest level is warm when the host asks for it.
// Nothing of it stays cached, but the archive keeps its buffer pair, as after
// any request: the host's first request then reads into memory the system
// has already handed over rather than faulting it in page by page.
void NEBUFileReaderV2::PreReadLevelZero() {
    if (params->tables.levels.empty()) return;
    const std::uint32_t capacity = params->tables.levels[0].capacity;
    std::vector<InternalRequest> warmUp;
    for (unsigned index : GetBlockIndices()) {
        const BlockRecord& block = params->tables.blocks[index];
        const std::uint32_t count = block.lastLevel == 0 ? block.lastLevelCount : capacity;
        if (count == 0) continue;
        InternalRequest request;
        request.blockIndex = static_cast<std::int32_t>(index);
        request.remaining.Store(count);
        warmUp.push_back(request);
    }
    if (!warmUp.empty()) {
        RequestPoints(warmUp, [](int, std::int64_t, std::int64_t, Point*) {}, [](unsigned) {}, [](unsigned) {});
    }
    ForgetCachedLevels();
}

void NEBUFileReaderV2::ForgetCachedLevels() {
    for (LevelRecord& level : params->tables.levels) {
        level.ForgetCache();
    }
}

void NEBUFileReaderV2::ReleaseArchiveBuffers() {
    if (!params) return;
    ForgetCachedLevels();
    params->bufferA = nullptr;
    params->bufferB = nullptr;
    ReleaseBufferPair(*this);
}

ArchiveRegistry::iterator NEBUFileReaderV2::FindOwnEntry() {
    ArchiveRegistry& registry = Registry();
    const FileParameters* root = params ? params->root.get() : nullptr;
    const auto entry = registry.find(RegistryKey{key, path});
    if (entry != registry.end() && (root == nullptr || entry->second.get() == root)) return entry;
    if (root == nullptr) return registry.end();
    // A move files the entry under the destination: the engine follows it.
    const auto moved = FindEntryOf(root);
    if (moved != registry.end()) path = moved->first.second;
    return moved;
}

bool NEBUFileReaderV2::Close() {
    const bool counted = countedOnEntry;
    countedOnEntry = false;
    if (InsideCallback()) {
        if (counted) DeferLeavingEntry(RegistryKey{key, path}, params ? params->root : nullptr);
        // A pair that a running request of an engine sharing it reads from stays.
        ReleaseArchiveBuffers();
        params.reset();
        return counted;
    }
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    const auto entry = FindOwnEntry();
    const bool found = entry != Registry().end();
    ReleaseArchiveBuffers();
    params.reset();
    // The last engine counted on the entry removes it: readers sharing it go
    // on being served.
    if (found && counted) LeaveEntry(entry);
    return found;
}

bool NEBUFileReaderV2::ReadFullBlock(unsigned block, Point* destination, unsigned count, unsigned first) {
    if (InsideCallback()) return false;
    std::vector<ReadPiece> pieces;
    OpenFiles files;
    {
        // The block's reads are planned under the locks, against the tables
        // and streams as they stand, and run after them on files of their
        // own: ReadFullBlock calls of many threads read side by side.
        std::lock_guard<std::recursive_mutex> registryLock(RegistryMutex());
        if (!Refresh()) return false;
        if (block >= params->tables.blocks.size()) return false;
        if (std::uint64_t{first} + count > params->tables.blocks[block].pointCount) return false;
        if (count == 0) return true;
        const auto entry = FindOwnEntry();
        if (entry == Registry().end()) return false;
        FileParameters& root = *entry->second;
        std::lock_guard<std::recursive_mutex> rootLock(root.mutex);
        // An entry whose streams could not be opened again serves nothing.
        if (!hyperLevels && !root.overlappedStream.File().IsOpen()) return false;
        runStarts.Update(params->tables);
        loadFailure = OpenFailure{};
        const std::wstring levelFileBase = hyperLevels ? LongPathName(path) : std::wstring();
        if (!PlanBlockRuns(params->tables, runStarts, root, hyperLevels, levelFileBase, block, destination, count, first,
                           pieces, files, loadFailure)) {
            return false;
        }
    }
    return ReadSideBySide(ProcessWorkerPool(), pieces, kLargestBlockRead);
}

std::vector<unsigned> NEBUFileReaderV2::GetBlockIndices() {
    std::vector<unsigned> indices;
    if (!Refresh()) return indices;
    indices.resize(params->tables.blocks.size());
    for (unsigned i = 0; i < indices.size(); ++i) indices[i] = i;
    return indices;
}

void NEBUFileReaderV2::GetBlockInfo(std::vector<nebuapi::BlockInfo>& out) {
    out.clear();
    if (!params) return;
    const std::shared_ptr<FileParameters> root = params->root ? params->root : params;
    const auto lock = LockRootUnlessInCallback(*root);
    for (unsigned index : GetBlockIndices()) {
        nebuapi::BlockInfo info{static_cast<std::int32_t>(index), 0, {}};
        GetBlock(static_cast<int>(index), info);
        out.push_back(info);
    }
}

int NEBUFileReaderV2::GetFileVersion() {
    if (!Refresh()) return 0;
    return static_cast<int>(params->version);
}

unsigned NEBUFileReaderV2::GetSizeofPoint() {
    if (!Refresh()) return 0;
    return params->tables.pointSize;
}

bool NEBUFileReaderV2::GetFileInfo(FileInfo& out) {
    if (!params) return false;
    const std::shared_ptr<FileParameters> root = params->root ? params->root : params;
    const auto lock = LockRootUnlessInCallback(*root);
    if (root->version < 2) return false;
    out.version = static_cast<std::int32_t>(root->version);
    out.pointSize = static_cast<std::uint32_t>(root->pointSize);
    out.pointCount = root->tables.pointCount;
    out.boundingBox = root->tables.boundingBox;
    if (hyperLevels && !InsideCallback() && params->levelCount != root->levelCount) params->RefreshFrom(*root);
    return true;
}

bool NEBUFileReaderV2::GetBlock(int index, nebuapi::BlockInfo& out) {
    if (!Refresh()) return false;
    if (index < 0 || static_cast<std::size_t>(index) >= params->tables.blocks.size()) return false;
    const BlockRecord& block = params->tables.blocks[static_cast<std::size_t>(index)];
    out.pointCount = block.pointCount;
    out.boundingBox = block.box;
    return true;
}

bool NEBUFileReaderV2::RequestPoints(std::vector<InternalRequest>& requestList, PointsCallback points,
                                     LevelCallback levelStart, LevelCallback levelEnd) {
    // Refused before anything of a request that may be running is touched.
    if (InsideCallback()) return false;
    pointsCallback = MarkedCallback(std::move(points));
    levelStartCallback = MarkedCallback(std::move(levelStart));
    levelEndCallback = MarkedCallback(std::move(levelEnd));
    requestKind = kPointRequest;
    cancelRequested = false;
    return ExecuteRequests(requestList, true);
}

bool NEBUFileReaderV2::FillBuffer(std::vector<InternalRequest>& requestList, FillCallback fill) {
    if (InsideCallback()) return false;
    fillCallback = MarkedCallback(std::move(fill));
    requestKind = kFillRequest;
    cancelRequested = false;
    return ExecuteRequests(requestList, false);
}

bool NEBUFileReaderV2::Refresh() {
    if (!params) return false;
    // Inside a callback the copy stays as the running request uses it.
    if (!hyperLevels || InsideCallback()) return true;
    if (!params->root) return false;
    FileParameters& root = *params->root;
    std::lock_guard<std::recursive_mutex> lock(root.mutex);
    if (params->levelCount != root.levelCount) params->RefreshFrom(root);
    return true;
}

}  // namespace nebu
