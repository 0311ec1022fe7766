// Writing an archive block by block exactly as the host passes them.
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

// Every call writes one archive block, whatever its size (an empty vector
// writes an empty block). The writer takes no lock: a host sharing one
// between threads serialises its calls. The archive is written, published
// and failed as NEBUCloudWriter's is (cloud_writer.h): nothing is at the path
// before Close succeeds, and a write needs free space for the archive, up
// to twice its size where level files are used.
class NEBUAPI_EXPORT NEBULegacyWriter {
public:
    // Throws OpenFileError ("Cannot open file") when the archive cannot be
    // created or another writer holds the path, and with NotAnArchive when
    // the path names anything but a regular file (a folder, say), and with ReadOnly when it names one marked
    // read-only.
    explicit NEBULegacyWriter(const std::wstring& path);
    // The same with the path in UTF-8 (the bytes of a host's argv, say);
    // throws std::invalid_argument, before any work, when it is not valid
    // UTF-8.
    explicit NEBULegacyWriter(const std::string& path);
    NEBULegacyWriter(const NEBULegacyWriter&) = delete;
    NEBULegacyWriter& operator=(const NEBULegacyWriter&) = delete;
    // Closes the writer unless Close was called. Destroyed while an exception
    // is in flight (the host's stack unwinding past the writer), it discards
    // instead, as Discard does: a write cut short by an exception is never
    // published.
    ~NEBULegacyWriter();

    // Writes the block in the given order, or shuffled reproducibly: the point
    // at position i is stored at position lut[i] of GetShuffleLUT(lut, size).
    // False when it could not be written (the writer has failed), or after
    // Close.
    bool AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                         bool shuffle) const;
    // Writes the block with points[order[i]] at position i. `order` must name
    // a point (an index below points.size()) for every position; otherwise the
    // call returns false and writes nothing. `order` is not changed.
    bool AddSpatialBlock(const std::vector<qkbase::tXYZPoint<float, qkbase::HNormalRGB>>& points,
                         std::vector<unsigned int>& order) const;
    // The two calls above for `count` points of a host's own buffer, which
    // need not be copied into a vector first and is not changed; false, changing nothing,
    // for a null buffer of more than 0 points.
    bool AddSpatialBlock(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count, bool shuffle) const;
    bool AddSpatialBlock(const qkbase::tXYZPoint<float, qkbase::HNormalRGB>* points, std::size_t count,
                         const std::vector<unsigned int>& order) const;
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

    // The reproducible shuffle of `count` points as a table: after it, the
    // point that stood at position i stands at position lut[i].
    static void GetShuffleLUT(std::vector<unsigned int>& lut, unsigned int count);

private:
    std::unique_ptr<nebu_write_impl> impl;
};

}  // namespace nebuapi
