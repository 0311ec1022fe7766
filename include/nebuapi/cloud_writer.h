// Writing an archive from points streamed in any order.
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

// Groups streamed points into spatially coherent blocks (leaves of at most
// 131072 points, split at the median of the longest axis) within a memory
// budget, shuffles each block and writes it. Calls from several threads are
// serialised.
//
// The archive is written under a temporary name beside the path (the path
// followed by ".writing"), which the writer holds from construction to Close,
// so a second writer of the path fails. Where the file system can take ranges
// out of a file (ext4 and XFS on Linux), levels go straight into the
// temporary file, those written beside the calls (the budget reached) as well
// as those written at Close: it is sparse, and reads huge, until Close takes
// the gaps between them out. Elsewhere the writer writes its levels to scratch
// files of their own (the temporary name followed by ".<n>.level", never the
// names of a hyper-level archive's level files), side by side, copied into the
// archive at Close. Only the complete archive, flushed to the disk, is moved
// onto the path, in one step: until then, and whatever fails or kills the
// process, the path keeps what it held, and readers of the old archive go on
// reading it. A write needs free space for the archive, and where level files
// are used for them too, up to twice the archive's size. The first write that
// fails (a full disk, say) fails the writer and nothing is published: that call
// and every later one return false, or, for writes made behind the calls (into
// the temporary file, and of the buffer while later calls go on), the first
// call after the failure is known, or Close, and every later one. When the
// archive replaces a hyper-level one, the old level files go once the new
// archive is in place; what a killed writer left is removed by the next writer
// of the path.
//
// A relative path is taken relative to the current folder when the writer is
// made: changing the folder later (as file dialogs do) moves nothing. On
// Windows, trailing dots and spaces of the name are dropped, as the system
// drops them, so the archive and its files share the name the system gives
// it. An archive marked read-only (the Windows attribute; on POSIX a file
// without write permission) is not replaced: the constructor throws
// OpenFileError with ReadOnly, and Close fails if the mark was set since. A
// host that means to replace one clears the mark first.
class NEBUAPI_EXPORT NEBUCloudWriter {
public:
    // `memoryFraction`: share of physical memory the buffered points may fill
    // (at most 8 GiB of points) before they are written out. `seededShuffle`:
    // shuffle each block reproducibly (seeded with its point count) instead
    // of from a random seed, and stamp the archive with the epoch
    // (1970-01-01) rather than the time it was written, so that the same
    // points give the same archive, byte for byte. Throws OpenFileError ("Cannot open file") when
    // the archive cannot be created or another writer holds the path, and
    // with NotAnArchive, before any work, when the path names anything but a
    // regular file (a folder, say), and with ReadOnly when it names one marked
    // read-only.
    NEBUCloudWriter(const std::wstring& path, double memoryFraction, bool seededShuffle);
    // The same with the path in UTF-8 (the bytes of a host's argv, say);
    // throws std::invalid_argument, before any work, when it is not valid
    // UTF-8.
    NEBUCloudWriter(const std::string& path, double memoryFraction, bool seededShuffle);
    NEBUCloudWriter(const NEBUCloudWriter&) = delete;
    NEBUCloudWriter& operator=(const NEBUCloudWriter&) = delete;
    // Closes the writer unless Close was called. Destroyed while an exception
    // is in flight (the host's stack unwinding past the writer), it discards
    // instead, as Discard does: a write cut short by an exception is never
    // published. A destructor cannot report, so hosts that need to know
    // call Close.
    ~NEBUCloudWriter();

    // Copies the points into the buffer. When the buffer has reached the
    // budget, its points are written out on a thread of the writer's while
    // later calls fill a fresh buffer; the points still being written count
    // against the budget, so a call may wait for room. Which points form
    // which block depends on the points alone. False when a write failed
    // (reported by the first call, or Close, after it is known) or memory
    // ran out (the writer has failed), or after Close.
    bool AddToPointCloud(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points) const;
    // The same for `count` points of a host's own buffer, which need not be
    // copied into a vector first; false, changing nothing, for a null buffer
    // of more than 0 points.
    bool AddToPointCloud(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count) const;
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
