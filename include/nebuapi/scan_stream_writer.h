// Writing an archive from points streamed in any order, telling the host
// where each point was stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nebuapi/description.h>
#include <nebuapi/exceptions.h>
#include <nebuapi/export.h>
#include <nebuapi/point.h>

namespace nebuapi {

struct nebu_scanstream_impl;

// Groups streamed points into spatially coherent blocks as NEBUCloudWriter
// does (leaves of at most 131072 points, split at the median of the longest
// axis), shuffles each block and writes it. Its budget is all of physical
// memory, counted at 20 bytes a point (at most 8 GiB of points); a buffered
// point takes 28 bytes, so the buffer may hold more memory than that.
//
// Every point gets a rank: its position in the whole stream, 0 for the first
// point ever added, then 1, 2, ... across all calls. Before a block is
// written, the block callback gets its index and the ranks of its points in
// the order in which the block stores them (element k is the rank of the
// point stored at position k), so that a host can lay out data of its own in
// the archive's order. Blocks are numbered 0, 1, 2, ... in the order they are
// reported. The callback runs on the thread of the AddToPointCloud or Close
// that writes the block, under the writer's lock: it must not call the same
// writer. Calls from several threads are serialised, so every rank is given
// once.
//
// The archive is written, published and failed as NEBUCloudWriter's is
// (cloud_writer.h): nothing is at the path before Close succeeds, and a write
// needs free space for the archive, up to twice its size where level files
// are used. A writer that has no callback,
// or whose callback throws, has failed: the block it was about to write is
// not written, and nothing is published.
class NEBUAPI_EXPORT NEBUScanStreamWriter {
public:
    using BlockCallback = std::function<void(int, const std::vector<std::int64_t>&)>;

    // Starts the archive for `path`, keeping a copy of `callback`; throws
    // OpenFileError ("Cannot open file") when the archive cannot be created
    // or another writer holds the path, and with NotAnArchive when the path
    // names anything but a regular file (a folder, say), and with ReadOnly when it names one marked
    // read-only.
    NEBUScanStreamWriter(const std::wstring& path, BlockCallback callback);
    // The same; with `seededShuffle` every block is shuffled reproducibly
    // (seeded with its point count), so that the same stream gives the same
    // archive, byte for byte, whatever the number of the library's threads:
    // it is stamped with the epoch (1970-01-01) rather than the time it was
    // written.
    NEBUScanStreamWriter(const std::wstring& path, BlockCallback callback, bool seededShuffle);
    // The same with the path in UTF-8 (the bytes of a host's argv, say);
    // throws std::invalid_argument, before any work, when it is not valid
    // UTF-8.
    NEBUScanStreamWriter(const std::string& path, BlockCallback callback);
    NEBUScanStreamWriter(const std::string& path, BlockCallback callback, bool seededShuffle);
    NEBUScanStreamWriter(const NEBUScanStreamWriter&) = delete;
    NEBUScanStreamWriter& operator=(const NEBUScanStreamWriter&) = delete;
    // Unless Close was called, drops the buffered points unwritten and
    // unreported and gives the archive up: the path keeps what it held, and
    // the writer's files are removed, blocks reported so far included.
    ~NEBUScanStreamWriter();

    // Ranks the points and copies them into the buffer, writing the buffer
    // out first when it has reached the budget. False when that write failed,
    // the callback threw or is empty, or memory ran out (the writer has
    // failed), or after Close. An empty call with nothing buffered ranks
    // nothing and returns true.
    bool AddToPointCloud(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const;
    // The same for `count` points of a host's own buffer, which need not be
    // copied into a vector first; false, changing nothing,
    // for a null buffer of more than 0 points.
    bool AddToPointCloud(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count) const;
    // Writes and reports what is buffered, finishes the archive and moves it
    // onto the path. True only when every point handed over is in the
    // complete archive there. False when anything failed, now or in an
    // earlier call: then the path keeps what it held before and the writer's
    // files are removed. After Close every call returns false and writes
    // nothing.
    bool Close() const;
    // Why the last call returned false (the file and the system's error, or
    // what the callback threw), or empty.
    std::wstring LastError() const;
    // Keeps a free text in the archive (NEBUReader::GetDescription); the
    // last one set before Close is kept. False once closed or failed.
    // The keys the nebu tool keeps there, and DescribedOrigin, which reads
    // their origin: description.h.
    bool SetDescription(const std::wstring& text) const;
    // Gives the archive up: nothing is published at the path, and every
    // later call returns false.
    void Discard() const;

private:
    std::unique_ptr<nebu_scanstream_impl> impl;
};

}  // namespace nebuapi
