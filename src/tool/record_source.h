// Inputs of fixed-size point records (LAS, .pts20), which `nebu build`
// copies out of the file in bulk on one thread and decodes in slices on
// several: everything a record's point depends on beyond its own bytes is
// settled when the batch is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive_points.h"
#include "point_source.h"

namespace nebutool {

// Raw records, one after another, as the input holds them.
struct RecordBatch {
    std::vector<unsigned char> bytes;
    std::size_t count = 0;
    std::uint64_t firstByte = 0;  // the file offset of the first record
    // LAS: the first record whose colour is 16-bit (count when none); the
    // ones before it are 8-bit.
    std::size_t wideColourFrom = 0;
};

class RecordSource {
public:
    virtual ~RecordSource() = default;
    // Replaces the batch's records with the next up to `max` of the input
    // and returns how many; 0 at the end. Throws InputError where Read would.
    virtual std::size_t ReadRecords(RecordBatch& batch, std::size_t max) = 0;
    // The point of record `index` of the batch, as Read gives it (its place
    // too); false for a record that Read leaves out.
    virtual bool DecodeRecord(const RecordBatch& batch, std::size_t index, SourcePoint& point) const = 0;
    // ToArchivePoint of the points of records [first, end) of the batch,
    // written from `out` on; returns how many. Runs on several threads at
    // once, for slices of the batch that do not overlap.
    virtual std::size_t Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                               ArchivePoint* out) const = 0;
};

}  // namespace nebutool
