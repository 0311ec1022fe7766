#include "chunk_maker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace nebutool {
namespace {

Origin Below(const SourcePoint& point) { return Origin{std::floor(point.x), std::floor(point.y), std::floor(point.z)}; }

}  // namespace

ChunkMaker::ChunkMaker(const ChunkSettings& settings, std::function<Chunk()> spare,
                       std::function<bool(Chunk&&)> deliver)
    : settings_(settings), spare_(std::move(spare)), deliver_(std::move(deliver)) {
    settings_.chunkPoints = std::max<std::size_t>(settings_.chunkPoints, 1);
    settings_.sliceRecords = std::max<std::size_t>(settings_.sliceRecords, 1);
}

bool ChunkMaker::Make(PointSource& source, std::optional<Origin>& origin) {
    RecordSource* records = source.Records();
    if (records == nullptr || settings_.decodeThreads == 0) return MakeOfPoints(source, origin);
    if (!workers_) workers_ = std::make_unique<SliceWorkers>(settings_.decodeThreads);
    return MakeOfRecords(*records, origin);
}

bool ChunkMaker::MakeOfPoints(PointSource& source, std::optional<Origin>& origin) {
    for (;;) {
        points_.clear();
        if (source.Read(points_, settings_.chunkPoints) == 0) return true;
        if (!origin) origin = Below(points_[0]);
        Chunk chunk = spare_();
        chunk.clear();
        chunk.reserve(points_.size());
        for (const SourcePoint& point : points_) chunk.push_back(ToArchivePoint(point, *origin));
        if (!deliver_(std::move(chunk))) return false;
    }
}

bool ChunkMaker::MakeOfRecords(RecordSource& records, std::optional<Origin>& origin) {
    pending_.clear();
    int current = 0;
    std::size_t count = records.ReadRecords(batches_[current], settings_.chunkPoints);
    while (count > 0) {
        const RecordBatch& batch = batches_[current];
        for (std::size_t i = 0; i < count && !origin; ++i) {
            SourcePoint point;
            if (records.DecodeRecord(batch, i, point)) origin = Below(point);
        }
        // Without an origin the batch has no point: any origin decodes it.
        Chunk decoded = spare_();
        std::exception_ptr readFailure;
        std::size_t next = 0;
        try {
            next = DecodeWhileReading(records, batch, batches_[1 - current], origin.value_or(Origin{}), decoded);
        } catch (const InputError&) {
            // The chunks before the one the error is in go out first, as
            // with Read.
            readFailure = std::current_exception();
        }
        if (!Emit(std::move(decoded))) return false;
        if (readFailure) std::rethrow_exception(readFailure);
        count = next;
        current = 1 - current;
    }
    if (pending_.empty()) return true;
    return deliver_(std::exchange(pending_, Chunk()));
}

std::size_t ChunkMaker::DecodeWhileReading(RecordSource& records, const RecordBatch& batch, RecordBatch& next,
                                           const Origin& origin, Chunk& decoded) {
    const std::size_t count = batch.count;
    const std::size_t slice = settings_.sliceRecords;
    const std::size_t slices = (count + slice - 1) / slice;
    std::vector<std::size_t> made(slices);
    decoded.resize(count);
    workers_->Start(slices, [&](std::size_t s) {
        const std::size_t first = s * slice;
        made[s] = records.Decode(batch, first, std::min(count, first + slice), origin, decoded.data() + first);
    });
    std::exception_ptr readFailure;
    std::size_t nextCount = 0;
    try {
        nextCount = records.ReadRecords(next, settings_.chunkPoints);
    } catch (...) {
        readFailure = std::current_exception();
    }
    workers_->Wait();
    // Records left out leave gaps at the ends of their slices.
    std::size_t packed = 0;
    for (std::size_t s = 0; s < slices; ++s) {
        if (packed != s * slice) {
            std::memmove(decoded.data() + packed, decoded.data() + s * slice, made[s] * sizeof(ArchivePoint));
        }
        packed += made[s];
    }
    decoded.resize(packed);
    if (readFailure) std::rethrow_exception(readFailure);
    return nextCount;
}

bool ChunkMaker::Emit(Chunk&& decoded) {
    const std::size_t size = settings_.chunkPoints;
    if (pending_.empty() && decoded.size() == size) return deliver_(std::move(decoded));
    if (pending_.empty()) {
        pending_ = std::move(decoded);
    } else {
        pending_.insert(pending_.end(), decoded.begin(), decoded.end());
    }
    while (pending_.size() >= size) {
        Chunk chunk = spare_();
        chunk.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
        if (!deliver_(std::move(chunk))) return false;
    }
    return true;
}

}  // namespace nebutool
