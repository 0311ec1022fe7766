// The reader engine: one object per open archive. It parses the archive (or
// shares the parse of another engine through the registry), answers queries
// about it, and runs point requests level by level.
#pragma once

#include <nebuapi/reader_types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/open_failure.h"
#include "reader/archive_registry.h"
#include "reader/block_runs.h"
#include "reader/file_parameters.h"
#include "reader/internal_request.h"

namespace nebu {

struct LevelBuffer;

struct FileInfo {
    std::int32_t version = 0;
    std::uint32_t pointSize = 0;
    std::uint64_t pointCount = 0;
    qkbase::tBoundingBox<double> boundingBox;
};

class ScanArchiveReader {
public:
    virtual ~ScanArchiveReader() = default;
    virtual bool Open(const std::wstring& path, int key) = 0;
    virtual bool Close() = 0;
    virtual bool ReadFullBlock(unsigned block, Point* destination, unsigned count, unsigned first) = 0;
    virtual std::vector<unsigned> GetBlockIndices() = 0;
    virtual void GetBlockInfo(std::vector<nebuapi::BlockInfo>& out) = 0;
    virtual int GetFileVersion() = 0;
    virtual unsigned GetSizeofPoint() = 0;
    virtual bool GetFileInfo(FileInfo& out) = 0;
    virtual bool GetBlock(int index, nebuapi::BlockInfo& out) = 0;
};

class NEBUFileReaderV2 : public ScanArchiveReader {
public:
    NEBUFileReaderV2();
    NEBUFileReaderV2(const NEBUFileReaderV2&) = delete;
    NEBUFileReaderV2& operator=(const NEBUFileReaderV2&) = delete;
    ~NEBUFileReaderV2() override;

    // Opens the archive under the caller's key. False when it is not an
    // archive that can be read safely; openFailure says why.
    bool Open(const std::wstring& path, int key) override;
    // True when the registry entry of the engine's key and path was removed.
    bool Close() override;
    // Copies `count` points of the block from its point `first` on; true only
    // when all of them were copied.
    bool ReadFullBlock(unsigned block, Point* destination, unsigned count, unsigned first) override;
    std::vector<unsigned> GetBlockIndices() override;
    void GetBlockInfo(std::vector<nebuapi::BlockInfo>& out) override;
    int GetFileVersion() override;
    unsigned GetSizeofPoint() override;
    bool GetFileInfo(FileInfo& out) override;
    bool GetBlock(int index, nebuapi::BlockInfo& out) override;

    // Reads the levels the requests need and delivers them (points true for a
    // point request, false for a fill request).
    virtual bool ExecuteRequests(std::vector<InternalRequest>& requests, bool points);
    virtual bool RequestPoints(std::vector<InternalRequest>& requests, PointsCallback points,
                               LevelCallback levelStart, LevelCallback levelEnd);
    virtual bool FillBuffer(std::vector<InternalRequest>& requests, FillCallback fill);
    // Brings a hyper-level archive's copy up to date with its root.
    virtual bool Refresh();

    // Sends a log line ("<text><level>\n") to the message callback, if set.
    void Log(const wchar_t* text, std::uint32_t level) const;
    // Replaces the message callback; safe while a request logs.
    void SetMessageCallback(MessageCallback callback);

    // State shared with the level loop, the buffer pool and the facade.
    bool nextLevelStarted = false;
    // The level that the last fill read ahead partly into the host's memory,
    // or 0xFFFFFFFF: its cache serves the next call only.
    std::uint32_t levelWithHostRuns = 0xFFFFFFFF;
    int key = 0;
    std::wstring path;
    std::shared_ptr<FileParameters> params;
    std::unique_ptr<RequestState> requestState;
    std::vector<InternalRequest>* requests = nullptr;
    FillCallback fillCallback;
    PointsCallback pointsCallback;
    LevelCallback levelStartCallback;
    LevelCallback levelEndCallback;
    MessageCallback messageCallback;  // under messageMutex
    mutable std::mutex messageMutex;
    std::uint32_t requestKind = kNoRequest;
    LevelBuffer* currentBuffer = nullptr;
    std::vector<std::uint32_t> blockToRequest;
    bool fillMode = false;
    std::atomic<bool> cancelRequested{false};
    bool hyperLevels = false;
    // This engine counts among the engines open on its registry entry.
    bool countedOnEntry = false;
    // Why the last Open failed.
    OpenFailure openFailure;
    // Why the last request or block read could not use a level file (reason
    // Other, no system error, when nothing went wrong with one).
    OpenFailure loadFailure;
    // Where blocks' runs start, for ReadFullBlock.
    RunStarts runStarts;

    // The registry entry this engine reads (under its key and path, or,
    // once a move has filed it elsewhere, the one holding its root, whose
    // path the engine then takes); end() when there is none. The caller
    // holds RegistryMutex.
    ArchiveRegistry::iterator FindOwnEntry();

private:
    bool Refuse(OpenReason reason);
    void PreReadLevelZero();
    // Clears the level cache and gives the buffer pair back.
    void ReleaseArchiveBuffers();
    // Empties the level cache of the engine's tables.
    void ForgetCachedLevels();
};

}  // namespace nebu
