// Writing an archive from spatial blocks the host has already formed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nebuapi/description.h>
#include <nebuapi/exceptions.h>
#include <nebuapi/export.h>
#include <nebuapi/point.h>

namespace nebuapi {

struct nebu_write_impl;

// Writes one archive. Every block is shuffled before it is stored, so each
// level of detail is a random sample of the block. Calls from several threads
// are serialised. The archive is written, published and failed as
// NEBUCloudWriter's is (cloud_writer.h): nothing is at the path before Close
// succeeds, and a write needs free space for the archive, up to twice its
// size where level files are used.
class NEBUAPI_EXPORT NEBUBlockWriter {
public:
    // Starts the archive for `path`; throws OpenFileError ("Cannot open
    // file") when it cannot be created or another writer holds the path, and
    // with NotAnArchive, before any work, when the path names anything but a
    // regular file (a folder, say), and with ReadOnly when it names one marked
    // read-only.
    explicit NEBUBlockWriter(const std::wstring& path);
    // The same with the path in UTF-8 (the bytes of a host's argv, say);
    // throws std::invalid_argument, before any work, when it is not valid
    // UTF-8.
    explicit NEBUBlockWriter(const std::string& path);
    // The same; with `seededShuffle` every block is shuffled reproducibly
    // (seeded with its point count) instead of from a random seed, so that
    // the same blocks give the same archive, byte for byte, whatever the
    // number of the library's threads: it is stamped with the epoch
    // (1970-01-01) rather than the time it was written.
    NEBUBlockWriter(const std::wstring& path, bool seededShuffle);
    NEBUBlockWriter(const std::string& path, bool seededShuffle);
    NEBUBlockWriter(const NEBUBlockWriter&) = delete;
    NEBUBlockWriter& operator=(const NEBUBlockWriter&) = delete;
    // Closes the writer unless Close was called. Destroyed while an exception
    // is in flight (the host's stack unwinding past the writer), it discards
    // instead, as Discard does: a write cut short by an exception is never
    // published.
    ~NEBUBlockWriter();

    // Adds one block. Blocks of 512 points or more are written at once (sets
    // above 262144 points as blocks of 65536, the last up to 131071); smaller
    // ones are kept and regrouped with other small blocks at Close. False
    // when the block could not be written (the writer has failed), or after
    // Close.
    bool AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const;
    // The same without a copy: a block written at once is left in `points` in
    // the shuffled order in which it was stored.
    bool AddSpatialBlock(std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>&& points) const;
    // The same for `count` points of a host's own buffer, which is not
    // changed (a block written at once is shuffled in a copy); false, changing nothing,
    // for a null buffer of more than 0 points.
    bool AddSpatialBlock(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count) const;
    // Writes what is buffered, finishes the archive and moves it onto the
    // path. True only when every point handed over is in the complete archive
    // there. False when anything failed, now or in an earlier call: then the
    // path keeps what it held before and the writer's files are removed.
    // After Close every call returns false and writes nothing.
    bool Close() const;
    // Gives the archive up: nothing is published at the path, which keeps
    // what it held, the writer's files are removed, and every later call
    // returns false.
    void Discard() const;
    // Keeps a free text in the archive (a host's own metadata, JSON say),
    // which NEBUReader::GetDescription returns; the last one set before
    // Close is kept. False once closed or failed.
    // The keys the nebu tool keeps there, and DescribedOrigin, which reads
    // their origin: description.h.
    bool SetDescription(const std::wstring& text) const;
    // Why the last call returned false (the file and the system's error), or
    // empty.
    std::wstring LastError() const;

private:
    std::unique_ptr<nebu_write_impl> impl;
};

}  // namespace nebuapi
