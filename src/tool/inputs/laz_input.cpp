// LAZ points: each chunk of the chunk table decoded into the LAS records
// the uncompressed file would hold, several chunks side by side, then made
// points as LAS records are. A chunk too long to hold decoded at once (and
// a file coded as one stream, without chunks) is decoded on the calling
// thread, a batch at a time. Without colour, a first pass over the records,
// before the first is handed out, finds the intensities' range; what fits
// of its records is kept for the points. An input read ahead of its turn
// decodes (and keeps) what fits before it is read.
#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inputs/ahead_work.h"
#include "inputs/las_records.h"
#include "inputs/las_vlrs.h"
#include "inputs/laz/chunk_decoder.h"
#include "inputs/laz/chunk_table.h"
#include "inputs/laz_source.h"
#include "record_source.h"
#include "slice_workers.h"

namespace nebutool {
namespace {

using laz::Chunk;
using laz::ChunkDecoder;
using laz::DecodedFields;
using laz::LazFault;
using laz::LazLayout;

constexpr std::uint64_t kPointFormatField = 104;
// A batch holds up to a chunk per thread, and stops growing at this many
// points; a chunk of more is decoded this many at a time.
constexpr std::uint64_t kBatchPoints = std::uint64_t{1} << 20;
// The records the intensities' pass decodes are kept for the points' pass
// up to this many bytes, so that the points of a file that fits are decoded
// once.
constexpr std::size_t kKeptRecordBytes = std::size_t{512} << 20;
// A chunk decoded a batch at a time is read whole first; beyond this, it
// is refused rather than held.
constexpr std::uint64_t kMostSerialBytes = std::uint64_t{1} << 31;

class LazSource : public PointSource, public RecordSource {
public:
    LazSource(InputFile file, const LasHeader& header)
        : file_(std::move(file)),
          header_(header),
          records_(header_) {
        info_.format = "laz";
        info_.pointCount = header_.pointCount;
        info_.bounds = header_.bounds;
        ReadLasCrs(file_, header_, info_);
        ReadLayout();
        if (header_.pointCount != 0) FindChunks();
    }

    const SourceInfo& Info() const override { return info_; }
    SourceReport Report() const override { return records_.Report(); }
    std::string Where(const SourcePoint& point) const override {
        return file_.Path() + ": point " + std::to_string(point.place);
    }

    std::size_t Read(std::vector<SourcePoint>& out, std::size_t max) override {
        std::size_t added = 0;
        while (added < max) {
            if (readIndex_ == readBatch_.count) {
                readIndex_ = 0;
                if (ReadRecords(readBatch_, max) == 0) break;
            }
            SourcePoint point;
            DecodeRecord(readBatch_, readIndex_++, point);
            out.push_back(point);
            ++added;
        }
        return added;
    }

    RecordSource* Records() override { return this; }

    void ReadAhead() override {
        if (readied_) return;
        readied_ = true;
        ahead_.Start([this] { Ready(); });
    }

    // Whole chunks, so a batch may hold more than `max` records.
    std::size_t ReadRecords(RecordBatch& batch, std::size_t max) override {
        // Not at open: a build opens every input before it reads the first,
        // and only the ones being read (and read next) are to hold records.
        ahead_.Finish();
        // Without colour, no point goes out before the intensities' range is
        // known.
        if (!readied_) {
            readied_ = true;
            if (!records_.HasColour()) Ready();
        }
        if (kept_.empty()) return DecodeBatch(batch, max);
        std::swap(batch, kept_.front());
        kept_.pop_front();
        return batch.count;
    }

    bool DecodeRecord(const RecordBatch& batch, std::size_t index, SourcePoint& point) const override {
        point = records_.PointOf(batch, index);
        point.place = batch.firstByte + index;
        return true;
    }

    std::size_t Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                       ArchivePoint* out) const override {
        return records_.Decode(batch, first, end, origin, out);
    }

private:
    // Decodes the next chunks (or the next part of a long chunk) into the
    // batch.
    std::size_t DecodeBatch(RecordBatch& batch, std::size_t max) {
        batch.count = 0;
        batch.firstByte = decoded_;
        if (decoded_ == header_.pointCount) {
            // A build opens every input first: only those being read hold
            // threads and decoders.
            workers_.reset();
            decoders_.clear();
            return 0;
        }
        if (!workers_) {
            // The calling thread decodes beside the workers while it waits;
            // a file of few chunks has few.
            const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
            workers_ = std::make_unique<SliceWorkers>(
                static_cast<unsigned>(std::clamp<std::size_t>(chunks_.size(), 2, cores) - 1));
        }
        if (serial_ || chunks_[nextChunk_].points > kBatchPoints) {
            ReadFromLongChunk(batch, max);
        } else {
            const std::size_t first = nextChunk_;
            std::uint64_t points = 0;
            while (nextChunk_ < chunks_.size() && nextChunk_ - first < workers_->Threads() + 1 &&
                   points + chunks_[nextChunk_].points <= kBatchPoints) {
                points += chunks_[nextChunk_++].points;
            }
            batch.count = static_cast<std::size_t>(points);
            batch.bytes.resize(batch.count * header_.recordLength);
            DecodeChunks(first, nextChunk_, batch.bytes.data());
        }
        if (decoded_ == 0) {
            const std::size_t sample = InputFile::kChunkBytes / header_.recordLength;
            records_.SampleColours(batch.bytes.data(), std::min(sample, batch.count));
        }
        decoded_ += batch.count;
        records_.MarkWideColour(batch);
        return batch.count;
    }

    void ReadLayout() {
        const std::optional<VlrBody> body = FindLasVlr(file_, header_, laz::kLazUserId, laz::kLazRecordId);
        if (!body) {
            file_.Fail(kPointFormatField, "the point format says the points are compressed, but no LAZ record (\"" +
                                              std::string(laz::kLazUserId) + "\") says how");
        }
        std::vector<unsigned char> bytes(static_cast<std::size_t>(body->length));
        file_.Seek(body->offset);
        if (file_.Read(bytes.data(), bytes.size()) < bytes.size()) file_.Fail(file_.Size(), "the file ends inside the LAZ record");
        try {
            layout_ = laz::ParseLazLayout(bytes.data(), bytes.size(), header_.pointFormat, header_.recordLength);
        } catch (const LazFault& fault) {
            file_.Fail(body->offset, fault.what());
        }
    }

    // The point data ends where the extended VLRs start, if they follow it.
    std::uint64_t DataEnd() const {
        if (header_.versionMinor >= 4 && header_.evlrCount != 0 && header_.evlrStart >= header_.pointOffset &&
            header_.evlrStart <= file_.Size()) {
            return header_.evlrStart;
        }
        return file_.Size();
    }

    void FindChunks() {
        if (layout_.compressor == laz::Compressor::kPointwise) {
            chunks_.push_back(Chunk{header_.pointOffset, DataEnd() - header_.pointOffset, header_.pointCount, 0});
            return;
        }
        laz::ChunkTableSource source{header_.pointOffset, header_.pointCount, file_.Size(), DataEnd()};
        try {
            chunks_ = laz::ReadChunkTable(layout_, source, [&](std::uint64_t offset, std::size_t size, unsigned char* out) {
                if (offset > file_.Size() || file_.Size() - offset < size) return false;
                file_.Seek(offset);
                return file_.Read(out, size) == size;
            });
        } catch (const LazFault& fault) {
            file_.Fail(header_.pointOffset, fault.what());
        }
    }

    // Decodes ahead of the reader. Without colour, every record, for the
    // intensities' range, keeping those that fit, then back to the first not
    // kept; with colour, the records that fit, kept.
    void Ready() {
        const bool range = !records_.HasColour();
        std::size_t keptBytes = 0;
        std::size_t resumeChunk = 0;
        std::uint64_t resumeRecord = 0;
        bool keeping = true;
        for (;;) {
            RecordBatch batch;
            if (DecodeBatch(batch, kBatchPoints) == 0) break;
            if (!range) {
                // Every batch is kept: decoding goes on after the last one.
                keptBytes += batch.bytes.size();
                kept_.push_back(std::move(batch));
                if (serial_ || keptBytes >= kKeptRecordBytes) break;
                continue;
            }
            records_.AddIntensities(batch.bytes.data(), batch.count);
            // Only whole chunks are kept, so the points' pass starts at one.
            keeping = keeping && !serial_ && keptBytes + batch.bytes.size() <= kKeptRecordBytes;
            if (!keeping) continue;
            keptBytes += batch.bytes.size();
            resumeChunk = nextChunk_;
            resumeRecord = decoded_;
            kept_.push_back(std::move(batch));
        }
        if (!range) return;
        serial_.reset();
        nextChunk_ = resumeChunk;
        decoded_ = resumeRecord;
    }

    // Decodes chunks [first, end) side by side into `out`, their records
    // one after another; the first chunk that fails, in file order, is the
    // one named.
    void DecodeChunks(std::size_t first, std::size_t end, unsigned char* out) {
        const std::size_t count = end - first;
        coded_.resize(std::max(coded_.size(), count));
        while (decoders_.size() < count) decoders_.push_back(std::make_unique<ChunkDecoder>(layout_, DecodedFields::kPositionIntensityColour));
        std::vector<std::uint64_t> starts(count);
        std::uint64_t start = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const Chunk& chunk = chunks_[first + k];
            coded_[k].resize(static_cast<std::size_t>(chunk.bytes));
            file_.Seek(chunk.offset);
            if (file_.Read(coded_[k].data(), coded_[k].size()) < coded_[k].size()) {
                ChunkFail(first + k, "the file ends inside the chunk");
            }
            starts[k] = start;
            start += chunk.points;
        }
        std::vector<std::string> faults(count);
        workers_->Start(count, [&](std::size_t k) {
            const Chunk& chunk = chunks_[first + k];
            try {
                ChunkDecoder& decoder = *decoders_[k];
                decoder.Begin(coded_[k].data(), coded_[k].size(), chunk.points);
                decoder.Next(out + starts[k] * header_.recordLength, static_cast<std::size_t>(chunk.points));
                decoder.Finish();
            } catch (const LazFault& fault) {
                faults[k] = fault.what();
            }
        });
        workers_->Wait();
        for (std::size_t k = 0; k < count; ++k) {
            if (!faults[k].empty()) ChunkFail(first + k, faults[k]);
        }
    }

    // The next up to `max` records of a chunk decoded a batch at a time.
    void ReadFromLongChunk(RecordBatch& batch, std::size_t max) {
        const std::size_t index = nextChunk_;
        const Chunk& chunk = chunks_[index];
        // A file without chunks ends where its coder's stream does, not where
        // the point data does.
        const bool exactEnd = layout_.compressor != laz::Compressor::kPointwise;
        if (!serial_) {
            if (chunk.bytes > kMostSerialBytes) {
                ChunkFail(index, std::to_string(chunk.bytes) + " bytes, beyond the " +
                                     std::to_string(kMostSerialBytes) + " read at once");
            }
            coded_.resize(std::max<std::size_t>(coded_.size(), 1));
            coded_[0].resize(static_cast<std::size_t>(chunk.bytes));
            file_.Seek(chunk.offset);
            if (file_.Read(coded_[0].data(), coded_[0].size()) < coded_[0].size()) {
                ChunkFail(index, "the file ends inside the chunk");
            }
            serial_ = std::make_unique<ChunkDecoder>(layout_, DecodedFields::kPositionIntensityColour);
            serialDecoded_ = 0;
            try {
                serial_->Begin(coded_[0].data(), coded_[0].size(), chunk.points, exactEnd);
            } catch (const LazFault& fault) {
                ChunkFail(index, fault.what());
            }
        }
        const std::uint64_t most = std::clamp<std::uint64_t>(max, 1, kBatchPoints);
        const auto count = static_cast<std::size_t>(std::min(most, chunk.points - serialDecoded_));
        batch.bytes.resize(count * header_.recordLength);
        batch.count = count;
        serial_->Next(batch.bytes.data(), count);
        serialDecoded_ += count;
        try {
            if (serialDecoded_ == chunk.points) {
                serial_->Finish();
            } else {
                serial_->Check();
            }
        } catch (const LazFault& fault) {
            serial_.reset();
            ChunkFail(index, fault.what());
        }
        if (serialDecoded_ == chunk.points) {
            serial_.reset();
            ++nextChunk_;
        }
    }

    [[noreturn]] void ChunkFail(std::size_t index, const std::string& what) const {
        const Chunk& chunk = chunks_[index];
        file_.Fail(chunk.offset, "chunk " + std::to_string(index) + " of " + std::to_string(chunks_.size()) +
                                     " (points " + std::to_string(chunk.firstPoint) + " to " +
                                     std::to_string(chunk.firstPoint + chunk.points - 1) + "): " + what);
    }

    InputFile file_;
    LasHeader header_;
    SourceInfo info_;
    LasRecords records_;
    LazLayout layout_;
    std::vector<Chunk> chunks_;
    std::unique_ptr<SliceWorkers> workers_;
    std::vector<std::unique_ptr<ChunkDecoder>> decoders_;  // one per chunk of a batch
    std::vector<std::vector<unsigned char>> coded_;        // the chunks' bytes
    std::size_t nextChunk_ = 0;
    std::uint64_t decoded_ = 0;     // records decoded, up to nextChunk_
    std::deque<RecordBatch> kept_;  // decoded by Ready, to hand out first
    bool readied_ = false;  // or being readied, by ahead_
    std::unique_ptr<ChunkDecoder> serial_;  // a long chunk's, while it is decoded
    std::uint64_t serialDecoded_ = 0;
    RecordBatch readBatch_;  // Read's
    std::size_t readIndex_ = 0;
    AheadWork ahead_;  // last: waited for before the rest goes
};

}  // namespace

std::unique_ptr<PointSource> OpenLaz(InputFile file, const LasHeader& header) {
    return std::make_unique<LazSource>(std::move(file), header);
}

}  // namespace nebutool
