// LAS points, read record by record; ReadRecords hands out raw records to
// decode on other threads, alike. Records longer than the format's (extra
// bytes) are stepped over. Compressed files (LAZ) go to the LAZ input.
#include <algorithm>
#include <string>
#include <vector>

#include "input_formats.h"
#include "inputs/ahead_work.h"
#include "inputs/input_file.h"
#include "inputs/las_header.h"
#include "inputs/las_records.h"
#include "inputs/las_vlrs.h"
#include "inputs/laz_source.h"
#include "record_source.h"

namespace nebutool {
namespace {

class LasSource : public PointSource, public RecordSource {
public:
    LasSource(InputFile file, const LasHeader& header)
        : file_(std::move(file)), header_(header), records_(header_) {
        info_.format = "las";
        info_.pointCount = header_.pointCount;
        info_.bounds = header_.bounds;
        ReadLasCrs(file_, header_, info_);
        file_.Seek(header_.pointOffset);
        const std::string_view chunk = file_.Peek(InputFile::kChunkBytes);
        records_.SampleColours(reinterpret_cast<const unsigned char*>(chunk.data()),
                               static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() / header_.recordLength,
                                                                                header_.pointCount)));
    }

    const SourceInfo& Info() const override { return info_; }
    SourceReport Report() const override { return records_.Report(); }
    std::string Where(const SourcePoint& point) const override { return AtByte(file_.Path(), point.place); }

    // Without colour, the pass over the intensities, on a thread of its own.
    void ReadAhead() override {
        if (passed_ || records_.HasColour()) return;
        passed_ = true;
        ahead_.Start([this] { FindIntensityRange(); });
    }

    std::size_t Read(std::vector<SourcePoint>& out, std::size_t max) override {
        Ready();
        std::size_t added = 0;
        while (added < max && read_ < header_.pointCount) {
            batch_.firstByte = file_.Offset();
            const unsigned char* record = file_.Take(header_.recordLength);
            if (record == nullptr) file_.Fail(file_.Size(), "the file ends inside point " + std::to_string(read_));
            ++read_;
            batch_.bytes.assign(record, record + header_.recordLength);
            batch_.count = 1;
            records_.MarkWideColour(batch_);
            out.push_back(records_.PointOf(batch_, 0));
            out.back().place = batch_.firstByte;
            ++added;
        }
        return added;
    }

    RecordSource* Records() override { return this; }

    std::size_t ReadRecords(RecordBatch& batch, std::size_t max) override {
        Ready();
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(max, header_.pointCount - read_));
        const std::size_t bytes = count * header_.recordLength;
        batch.bytes.resize(bytes);
        batch.firstByte = file_.Offset();
        const std::size_t got = file_.Read(batch.bytes.data(), bytes);
        if (got < bytes) {
            file_.Fail(file_.Size(), "the file ends inside point " + std::to_string(read_ + got / header_.recordLength));
        }
        read_ += count;
        batch.count = count;
        records_.MarkWideColour(batch);
        return count;
    }

    bool DecodeRecord(const RecordBatch& batch, std::size_t index, SourcePoint& point) const override {
        point = records_.PointOf(batch, index);
        point.place = batch.firstByte + std::uint64_t{index} * header_.recordLength;
        return true;
    }

    std::size_t Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                       ArchivePoint* out) const override {
        return records_.Decode(batch, first, end, origin, out);
    }

private:
    // Without colour, no point goes out before the intensities' range is
    // known. Not at open: a build opens every input before it reads the
    // first, and a survey reads none.
    void Ready() {
        ahead_.Finish();
        if (passed_) return;
        passed_ = true;
        if (!records_.HasColour()) FindIntensityRange();
    }

    // A pass over the records' intensities, a buffer at a time; a cut file
    // ends it, for the reading to tell. Leaves the file at the first record.
    void FindIntensityRange() {
        file_.Seek(header_.pointOffset);
        std::uint64_t left = header_.pointCount;
        while (left > 0) {
            const std::string_view chunk = file_.Peek(InputFile::kChunkBytes);
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() / header_.recordLength, left));
            if (count == 0) break;
            records_.AddIntensities(reinterpret_cast<const unsigned char*>(chunk.data()), count);
            file_.Consume(count * header_.recordLength);
            left -= count;
        }
        file_.Seek(header_.pointOffset);
    }

    InputFile file_;
    LasHeader header_;
    SourceInfo info_;
    LasRecords records_;
    RecordBatch batch_;  // Read's one record
    std::uint64_t read_ = 0;
    bool passed_ = false;  // or being passed, by ahead_
    AheadWork ahead_;      // last: waited for before the rest goes
};

}  // namespace

std::unique_ptr<PointSource> TryOpenLas(const std::string& path, std::string_view head) {
    if (head.substr(0, 4) != "LASF") return nullptr;
    InputFile file(path);
    const LasHeader header = ReadLasHeader(file);
    if (header.compressed) return OpenLaz(std::move(file), header);
    return std::make_unique<LasSource>(std::move(file), header);
}

}  // namespace nebutool
