// What LAS and LAZ inputs make of LAS point records once their bytes are at
// hand: coordinates as scaled 32-bit integers (x = X * scale + offset), the
// intensity, and red green blue where the point format has them. Without
// colour, the intensity becomes grey, stretched to the range of the file's
// intensities, which the input finds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inputs/intensity_range.h"
#include "inputs/las_header.h"
#include "point_source.h"
#include "record_source.h"

namespace nebutool {

class LasRecords {
public:
    explicit LasRecords(const LasHeader& header);

    bool HasColour() const { return colourOffset_ != 0; }
    // What a record holds that no archive keeps, for the build's report.
    SourceReport Report() const;

    // The range the intensities are stretched over, for inputs without
    // colour: found before the first point is decoded.
    void AddIntensities(const unsigned char* records, std::size_t count);
    void AddIntensities(const IntensityRange& range) { intensities_.Add(range); }

    // Colours are 16 bits in LAS, but many files hold 8-bit values in them.
    // Colours above 255 among the first records make the file's colours
    // 16-bit, of which the high byte is kept; else they are taken as they
    // are, until a record's colour above 255 shows the rest to be 16-bit
    // after all. Sample is given the file's first records.
    void SampleColours(const unsigned char* records, std::size_t count);
    // Sets the batch's wideColourFrom, the records in file order.
    void MarkWideColour(RecordBatch& batch);

    // The point of a record whose colour is 16-bit when `wide`, else 8-bit.
    SourcePoint PointOf(const unsigned char* record, bool wide) const;
    SourcePoint PointOf(const RecordBatch& batch, std::size_t index) const {
        return PointOf(batch.bytes.data() + index * recordLength_, index >= batch.wideColourFrom);
    }
    std::size_t Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                       ArchivePoint* out) const;

private:
    bool HasWideColour(const unsigned char* record) const;

    unsigned pointFormat_;
    std::uint16_t recordLength_;
    double scale_[3];
    double offset_[3];
    std::uint16_t colourOffset_;
    IntensityRange intensities_;
    bool highBytes_ = false;
};

}  // namespace nebutool
