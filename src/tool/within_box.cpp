/*
 * Parses a box of x and y, and wraps a point source so that only the points inside the box come
 * out. The wrapper keeps both routes of the inner source: Read filters points in the caller's
 * vector, while ReadRecords hands over raw records that Decode filters as it converts them. Both
 * routes add to the same count of points outside, which Report puts into the inner source's
 * report.
 */
#include "within_box.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "record_source.h"

namespace nebutool {
namespace {

// The text's numbers apart by commas, each read exactly as written.
std::vector<double> Numbers(const std::string& text) {
    std::vector<double> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        // One bad word empties the whole list, so "1,2,,4" and "1,2,3,4x" both fail the caller's
        // check for four numbers.
        if (word.empty() || end != word.c_str() + word.size()) return {};
        numbers.push_back(value);
        if (comma == std::string::npos) return numbers;
        start = comma + 1;
    }
}

class WithinSource : public PointSource, public RecordSource {
public:
    WithinSource(std::unique_ptr<PointSource> source, const WithinBox& box)
        : source_(std::move(source)), box_(box), info_(source_->Info()), records_(source_->Records()) {
        // How many of the points lie inside is known only once read.
        info_.pointCount.reset();
    }

    const SourceInfo& Info() const override { return info_; }

    // Since 0 means the end of the source, a batch that lies wholly outside the box must not
    // return it; the loop reads on until a point is kept. Points already in `out` before the call
    // stay untouched.
    std::size_t Read(std::vector<SourcePoint>& out, std::size_t max) override {
        const std::size_t start = out.size();
        for (;;) {
            const std::size_t added = source_->Read(out, max);
            if (added == 0) return 0;
            std::size_t kept = start;
            for (std::size_t i = start; i < out.size(); ++i) {
                // `kept` never passes `i`, so only points already examined are overwritten. With
                // start 2 and three points added, the middle one outside, `kept` ends at 4, one
                // point is counted as outside and 2 is returned.
                if (box_.Holds(out[i].x, out[i].y)) out[kept++] = out[i];
            }
            outside_.fetch_add(out.size() - kept, std::memory_order_relaxed);
            out.resize(kept);
            if (kept > start) return kept - start;
        }
    }

    // The records the source's own Decode would have left out (and
    // counted) are counted here, as that Decode is never called.
    SourceReport Report() const override {
        SourceReport report = source_->Report();
        report.notFinite += leftOut_.load(std::memory_order_relaxed);
        report.outside = outside_.load(std::memory_order_relaxed);
        return report;
    }

    std::string Where(const SourcePoint& point) const override { return source_->Where(point); }

    // Offers records only if the inner source has them, so the record methods below can rely on
    // `records_` not being null.
    RecordSource* Records() override { return records_ == nullptr ? nullptr : this; }

    // The batch is passed on unfiltered; the box is applied when its records are decoded.
    std::size_t ReadRecords(RecordBatch& batch, std::size_t max) override { return records_->ReadRecords(batch, max); }

    bool DecodeRecord(const RecordBatch& batch, std::size_t index, SourcePoint& point) const override {
        return records_->DecodeRecord(batch, index, point) && box_.Holds(point.x, point.y);
    }

    std::size_t Decode(const RecordBatch& batch, std::size_t first, std::size_t end, const Origin& origin,
                       ArchivePoint* out) const override {
        std::size_t written = 0;
        std::uint64_t outside = 0;
        for (std::size_t i = first; i < end; ++i) {
            SourcePoint point;
            if (!records_->DecodeRecord(batch, i, point)) continue;
            if (box_.Holds(point.x, point.y)) {
                out[written++] = ToArchivePoint(point, origin);
            } else {
                ++outside;
            }
        }
        // Records the inner source refused are found by subtraction: of 10 records, 7 written and
        // 2 outside leave 1.
        leftOut_.fetch_add(end - first - written - outside, std::memory_order_relaxed);
        outside_.fetch_add(outside, std::memory_order_relaxed);
        return written;
    }

private:
    // Declared before `info_` and `records_`, which are initialised from it once the constructor's
    // parameter has been moved away.
    std::unique_ptr<PointSource> source_;
    WithinBox box_;
    SourceInfo info_;
    RecordSource* records_;
    // Mutable and atomic so that the const Decode can add to the counts, even from several threads
    // at once.
    mutable std::atomic<std::uint64_t> leftOut_{0};
    mutable std::atomic<std::uint64_t> outside_{0};
};

}  // namespace

std::optional<WithinBox> ParseWithinBox(const std::string& text) {
    const std::vector<double> numbers = Numbers(text);
    if (numbers.size() != 4) return std::nullopt;
    // strtod also accepts "nan" and "inf". NaN is refused, while an infinite edge leaves its side
    // open: "-inf,0,100,50" sets no lower limit on x.
    for (const double number : numbers) {
        if (std::isnan(number)) return std::nullopt;
    }
    const WithinBox box{numbers[0], numbers[1], numbers[2], numbers[3]};
    if (!(box.minX < box.maxX && box.minY < box.maxY)) return std::nullopt;
    return box;
}

std::unique_ptr<PointSource> Within(std::unique_ptr<PointSource> source, const WithinBox& box) {
    return std::make_unique<WithinSource>(std::move(source), box);
}

}  // namespace nebutool
