// Reading an archive: its description, and its points level by level.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nebuapi/bounding_box.h>
#include <nebuapi/description.h>
#include <nebuapi/exceptions.h>
#include <nebuapi/export.h>
#include <nebuapi/point.h>
#include <nebuapi/reader_types.h>

namespace nebu {
class NEBUFileReaderV2;
}

namespace nebuapi {

// Opens one archive. The key is the host's own number for an archive:
// readers that open the same path under the same key share one parsed
// description of it (and its buffers) within the process, so a host that
// shows one archive in several views passes one key; under different keys
// each parses its own. Any number will do; MoveArchive and CopyArchive take
// the same key to find the archive's readers.
//
// Points: coordinates are 32-bit floats, as stored, so a host with
// georeferenced data subtracts an origin before writing (a float keeps about
// 7 significant digits). Each block's points are spread over levels of
// detail: level 0 holds a block's first 256 points, level 1 the next 512,
// then 1024, 2048, and 4096 per level beyond; the first levels are a coarse,
// evenly spread sample of the block.
//
// Threads: the library keeps a process-wide pool of min(2 x hardware
// threads, 32) threads, started with the first reader and stopped with the
// last, which read each level in parallel ranges and deliver each range's
// points as soon as it is in; a level's start and end are announced on the
// calling thread, before the first and after the last of its points.
//
// Requests run one at a time per reader and block until every level asked
// for has been delivered; requests of all readers in the process take turns.
// ReadFullBlock is the exception: it reads its block's runs in parallel on
// the pool, outside those turns, so calls from several threads (on one
// reader or on several) read side by side.
// Callbacks run on the library's threads (several at once for one level) and
// on the calling thread, so they must be thread-safe.
//
// Inside a callback of a request (points, level, fill and message callbacks,
// whichever thread runs it), the library is used like this:
// - requests on any reader (RequestPoints, FillBuffer, ReadFullBlock) are
//   refused: they return false at once and deliver nothing;
// - constructing a reader is refused: it throws "Cannot open file";
// - destroying a reader works; its archive is let go when the running
//   request ends;
// - queries answer, from what each reader knew when the request started;
// - CancelRequests, CleanupInternalBuffers and the static settings work as
//   anywhere else.
// A callback must not wait for another thread that calls into the library
// meanwhile: that thread waits for the running request to end.
class NEBUAPI_EXPORT NEBUReader {
public:
    using PointsCallback = std::function<void(int, std::int64_t, std::int64_t, qkbase::tXYZPoint<float, qkbase::HNormalRGB>*)>;
    using LevelCallback = std::function<void(unsigned)>;
    using FillCallback = std::function<void(int, std::int64_t, std::int64_t)>;
    using MessageCallback = std::function<void(const std::wstring&)>;

    // Throws OpenFileError ("Cannot open file", a std::runtime_error, with
    // the reason and the system's error) when `path` is not an archive that
    // can be read; a header version error passes through.
    NEBUReader(const std::wstring& path, int key);
    // The same with the path in UTF-8 (the bytes of a host's argv, say);
    // throws std::invalid_argument, before any work, when it is not valid
    // UTF-8.
    NEBUReader(const std::string& path, int key);
    NEBUReader(const NEBUReader&) = delete;
    NEBUReader& operator=(const NEBUReader&) = delete;
    ~NEBUReader();

    int GetFileVersion() const;
    // Versions 400 to 499: the levels live in files beside the archive.
    bool IsHyperLevels() const;
    unsigned GetSizeofPoint() const;
    unsigned long long GetPointCount() const;
    // Minimum before maximum on every axis. Lets exceptions through.
    qkbase::tBoundingBox<double> GetFileBoundingBox();
    // The index of the deepest level any block reaches, not a count: 0 when
    // every block ends in level 0 (and for no blocks), 1 for a block of 300
    // points; 0xFFFFFFFF without an open archive.
    unsigned GetFileNumberOfLevels() const;
    unsigned long long GetBlockCount() const;
    // The deepest level the given blocks reach; indices outside the archive
    // are ignored. Lets exceptions through.
    unsigned GetListNumberOfLevels(const std::vector<int>& blocks) const;
    std::vector<BlockInfo> GetBlockInfo() const;
    // The free text a writer kept in the archive (SetDescription); empty
    // when there is none. description.h tells what the nebu tool keeps
    // there and reads its origin.
    std::wstring GetDescription() const;
    // Where every level lies and how far each block reaches, as the reader
    // checked them when it opened the archive (or at a growing archive's last
    // commit), so that a host can read a block's run in a level straight from
    // the file: it starts at the level's offset plus 20 bytes for every point
    // the blocks before it hold in that level. Files are named by their full
    // path, following a move of the archive. Empty without an open archive.
    ArchiveLayout GetArchiveLayout() const;

    // Delivers the requested stretches of points level by level, coarse to
    // fine: `pointsCallback(block, firstPoint, count, points)` with points that
    // are valid during the call only, framed per level by the optional start
    // and end callbacks. False when something could not be read.
    bool RequestPoints(const std::vector<BlockRequest>& requests, PointsCallback pointsCallback);
    bool RequestPoints(const std::vector<BlockRequest>& requests, PointsCallback pointsCallback,
                       LevelCallback levelStartCallback, LevelCallback levelEndCallback);
    // Copies the requested points into the requests' destinations, one level
    // per call (the next level is read ahead and kept, so the next call for
    // it reads nothing). `fillCallback(code, a, b)` reports progress:
    // - code = block index + 1 (positive): points a to a + b - 1 of that block
    //   have been copied to the request's destination (from its start, in
    //   stored order);
    // - code 0: level a is being read: b = 0 before the read, then the
    //   level's capacity times the blocks read, once it is in memory;
    // - code ~level (negative): a = 1 when the level's copies start, a = 0
    //   when they are over; b is the level's capacity.
    // A host wanting every point calls again with each request moved on by
    // what the positive calls reported: firstPoint and destination advanced
    // by the points copied, pointCount reduced by them, until none is left.
    // The level read ahead may be stored straight into the destinations, at
    // the places of its points; the very next call of the reader reports
    // them as copied without copying them again when a request moved on to
    // them as above, so a host leaves a destination's memory beyond what was
    // reported as it is until that call (any other request, or requests not
    // moved on, have those points copied afresh).
    bool FillBuffer(const std::vector<FillBlockRequest>& requests, FillCallback fillCallback) const;
    // Copies `count` points of the block from its point `first` on; true only
    // when all of them were copied.
    bool ReadFullBlock(int blockIndex, qkbase::tXYZPoint<float, qkbase::HNormalRGB>* destination, unsigned count,
                       unsigned first);
    // Asks a running request to stop after the level being read: it returns
    // early, and true. A host tells a cancelled request from a complete one
    // by what it received (the last level end reported, or the points
    // counted), not by the result.
    void CancelRequests();
    // Receives one line per level read ("[LOG] ..."); empty to silence.
    void SetMessageCallback(MessageCallback callback);

    // Kept for hosts; the library sends no warnings.
    static void SetWarningMessageCallback(MessageCallback callback);
    // Frees every level buffer and cache of the library that no running
    // request reads from. Safe at any moment, on any thread.
    static void CleanupInternalBuffers();
    // When set, requests of every reader in the process read and deliver
    // level 0 only.
    static void SetNEBUFastLoadingMode(bool enable);
    static bool GetNEBUFastLoadingMode();

private:
    std::unique_ptr<nebu::NEBUFileReaderV2> engine;
};

}  // namespace nebuapi
