/*
 * Turns raw LAS point records into points, either singly as SourcePoint or in runs as
 * ArchivePoint. The constructor copies what it needs from the header, and colourOffset_, zero for
 * formats without colour, decides whether a record yields a grey from its stretched intensity or
 * its own red green blue. State is gathered before decoding: AddIntensities feeds the range that
 * Stretch works from, while SampleColours and MarkWideColour settle highBytes_. Batches must pass
 * through MarkWideColour in file order, because highBytes_ carries over from one to the next;
 * decoding itself is const and looks only at the batch's wideColourFrom.
 */
#include "inputs/las_records.h"

#include <algorithm>

#include "inputs/byte_order.h"

namespace nebutool {

LasRecords::LasRecords(const LasHeader& header)
    : pointFormat_(header.pointFormat),
      recordLength_(header.recordLength),
      scale_{header.scale[0], header.scale[1], header.scale[2]},
      offset_{header.offset[0], header.offset[1], header.offset[2]},
      colourOffset_(ColourOffset(header.pointFormat)) {}

// What a record of the point format holds beyond its position and colour,
// which no archive keeps: the intensity only where colour is there too.
SourceReport LasRecords::Report() const {
    const unsigned format = pointFormat_;
    std::vector<std::string> names;
    if (HasColour()) names.push_back("intensity");
    for (const char* name : {"return number", "number of returns", "classification"}) names.push_back(name);
    if (format >= 6) {
        names.push_back("classification flags");
        names.push_back("scanner channel");
    }
    for (const char* name : {"scan direction", "edge of flight line", "scan angle", "user data", "point source id",
                             "gps time"}) {
        names.push_back(name);
    }
    // Removes "gps time", which works only while that is the last name pushed, so this has to stay
    // ahead of the lines below.
    if (format == 0 || format == 2) names.pop_back();  // the formats without gps time
    if (format == 8 || format == 10) names.push_back("near infrared");
    if (format == 4 || format == 5 || format == 9 || format == 10) names.push_back("wave packets");
    if (recordLength_ > MinimumRecordLength(format)) names.push_back("extra bytes");
    SourceReport report;
    report.unkept = std::move(names);
    return report;
}

void LasRecords::AddIntensities(const unsigned char* records, std::size_t count) {
    // Without this an empty block would add the starting values 0xFFFF and 0 as if they had been
    // seen.
    if (count == 0) return;
    std::uint16_t low = 0xFFFF;
    std::uint16_t high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The intensity follows the three 4-byte coordinates, hence byte 12.
        const auto intensity = LoadLittle<std::uint16_t>(records + i * recordLength_ + 12);
        low = std::min(low, intensity);
        high = std::max(high, intensity);
    }
    intensities_.Add(low);
    intensities_.Add(high);
}

// Needs a format with colour: with colourOffset_ at 0 it would read the coordinates instead. A
// component of exactly 255 still counts as 8-bit.
bool LasRecords::HasWideColour(const unsigned char* record) const {
    const unsigned char* colour = record + colourOffset_;
    return LoadLittle<std::uint16_t>(colour) > 255 || LoadLittle<std::uint16_t>(colour + 2) > 255 ||
           LoadLittle<std::uint16_t>(colour + 4) > 255;
}

void LasRecords::SampleColours(const unsigned char* records, std::size_t count) {
    if (!HasColour()) return;
    for (std::size_t i = 0; i < count && !highBytes_; ++i) highBytes_ = HasWideColour(records + i * recordLength_);
}

void LasRecords::MarkWideColour(RecordBatch& batch) {
    // Where Read would turn to 16-bit colours, found before the records are
    // decoded apart.
    batch.wideColourFrom = batch.count;
    // The value set above, one past the last index, marks no record as wide.
    if (!HasColour()) return;
    if (highBytes_) batch.wideColourFrom = 0;
    for (std::size_t i = 0; i < batch.count && !highBytes_; ++i) {
        if (HasWideColour(batch.bytes.data() + i * recordLength_)) {
            highBytes_ = true;
            // If record 5 is the first wide one, records 0 to 4 keep their values as they are and
            // 5 onwards lose their low byte; later batches start at 0.
            batch.wideColourFrom = i;
        }
    }
}

SourcePoint LasRecords::PointOf(const unsigned char* record, bool wide) const {
    SourcePoint point;
    point.x = LoadLittle<std::int32_t>(record) * scale_[0] + offset_[0];
    point.y = LoadLittle<std::int32_t>(record + 4) * scale_[1] + offset_[1];
    point.z = LoadLittle<std::int32_t>(record + 8) * scale_[2] + offset_[2];
    if (colourOffset_ == 0) {
        point.intensity = intensities_.Stretch(LoadLittle<std::uint16_t>(record + 12));
        point.hasIntensity = true;
    } else {
        // An intensity beside a colour is not kept, so not given.
        const unsigned char* colour = record + colourOffset_;
        // A wide 51400 becomes 200 by its high byte. Unshifted, the cast loses nothing as long as
        // the components are at most 255, which MarkWideColour establishes for records before
        // wideColourFrom.
        const unsigned shift = wide ? 8 : 0;
        point.red = static_cast<std::uint8_t>(LoadLittle<std::uint16_t>(colour) >> shift);
        point.green = static_cast<std::uint8_t>(LoadLittle<std::uint16_t>(colour + 2) >> shift);
        point.blue = static_cast<std::uint8_t>(LoadLittle<std::uint16_t>(colour + 4) >> shift);
        point.hasColour = true;
    }
    return point;
}

// ToArchivePoint(PointOf(...)) record by record, without the SourcePoint
// between them: the same arithmetic, so the same points.
std::size_t LasRecords::Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                               ArchivePoint* out) const {
    const unsigned char* record = batch.bytes.data() + first * recordLength_;
    // Here i counts within the batch, not from `first`, since it is compared with wideColourFrom
    // below. The caller provides room for end - first points at `out`.
    for (std::size_t i = first; i < end; ++i, record += recordLength_) {
        // Stays in double until the origin is taken off: near 4,500,000 a float moves in steps of
        // 0.5, which would swallow the decimals.
        const double x = LoadLittle<std::int32_t>(record) * scale_[0] + offset_[0];
        const double y = LoadLittle<std::int32_t>(record + 4) * scale_[1] + offset_[1];
        const double z = LoadLittle<std::int32_t>(record + 8) * scale_[2] + offset_[2];
        qkbase::HNormalRGB attribute{};
        if (colourOffset_ == 0) {
            // Only the high byte of the stretched value fits a colour component, so 0x8000 becomes
            // 128.
            const auto grey =
                static_cast<std::uint8_t>(intensities_.Stretch(LoadLittle<std::uint16_t>(record + 12)) >> 8);
            attribute = qkbase::HNormalRGB::FromColour(grey, grey, grey);
        } else {
            const unsigned char* colour = record + colourOffset_;
            const unsigned shift = i >= batch.wideColourFrom ? 8 : 0;
            attribute = qkbase::HNormalRGB::FromColour(static_cast<std::uint8_t>(LoadLittle<std::uint16_t>(colour) >> shift),
                                                       static_cast<std::uint8_t>(LoadLittle<std::uint16_t>(colour + 2) >> shift),
                                                       static_cast<std::uint8_t>(LoadLittle<std::uint16_t>(colour + 4) >> shift));
        }
        *out++ = ArchivePoint{static_cast<float>(x - origin.x), static_cast<float>(y - origin.y),
                              static_cast<float>(z - origin.z), attribute};
    }
    return end - first;
}

}  // namespace nebutool
