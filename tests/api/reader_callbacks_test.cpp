// Callbacks that call back into the library while a request runs. Whatever a
// callback does, the running request delivers exactly the points asked for;
// requests and opens from inside a callback are refused at once, closes take
// effect when the request ends, queries answer, and nothing waits for itself.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/failures.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::Failures;
using nebu::test::WithinSeconds;
using nebu::test::MakePoints;
using nebu::test::RegisteredArchives;
using nebuapi::BlockRequest;
using nebuapi::FillBlockRequest;
using nebuapi::NEBUReader;

using Blocks = std::vector<std::vector<Point>>;

// More archives than the library has buffer pairs, so that requests on all
// of them would take the pair of a running request.
constexpr int kOtherArchives = 30;

// Each test hands an action to InsideEveryCallback, which runs it through RequestRunningInside
// once per callback kind. What goes wrong is collected in failures and checked after the last
// kind, so the tests share the fixture's readers, counters and failure list across all five
// requests.
class ReaderCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        // Blocks reaching levels 0 to 2, so that every callback runs several times.
        target = {MakePoints(1000), MakePoints(300, 5000.0f), MakePoints(2000, 9000.0f)};
        nebu::test::WriteArchive(dir.Path("target.nebu"), target);
        for (int i = 0; i < kOtherArchives; ++i) {
            // Sizes run from 300 to 590 points, so any of these archives can serve the 300 points
            // the tests ask for, and a refusal cannot come from a request that is too long.
            others.push_back({MakePoints(300 + 10 * i, 100000.0f * (i + 1))});
            nebu::test::WriteArchive(OtherPath(i), others.back());
            // Keys 100 and up stay clear of key 1, under which the running reader opens the
            // target, and of key 2, which the opening test tries.
            otherReaders.push_back(std::make_unique<NEBUReader>(OtherPath(i), 100 + i));
        }
    }

    std::wstring OtherPath(int i) const { return dir.Path("other" + std::to_string(i) + ".nebu"); }

    // Requests every point of the target and checks each delivered point;
    // `action` runs inside the callbacks of `kind` and reports what it saw.
    void RequestRunningInside(const std::string& kind, const std::function<void()>& action) {
        // The reader lives for one request only. Its address is left in outer so that an action
        // can reach the running reader, and outer is cleared again before the reader is destroyed.
        NEBUReader reader(dir.Path("target.nebu"), 1);
        ++requestIndex;
        outer = &reader;
        std::mutex mutex;
        // One counter per point. A point delivered twice or not at all leaves a value other than
        // 1, which comparing the bytes alone would not show.
        std::vector<std::vector<int>> served(target.size());
        for (std::size_t b = 0; b < target.size(); ++b) served[b].assign(target[b].size(), 0);
        auto check = [&](int block, std::int64_t first, std::int64_t count, const Point* points) {
            // The range is checked before target[block] is used as a base for memcmp, since a
            // wrong block number or start would otherwise read outside the vectors. The && order
            // matters too, as the size is looked up only for a valid block.
            const bool inside = block >= 0 && static_cast<std::size_t>(block) < target.size() && first >= 0 &&
                                first + count <= static_cast<std::int64_t>(target[block].size());
            if (!inside || std::memcmp(points, target[block].data() + first, count * sizeof(Point)) != 0) {
                failures.Add(kind + ": wrong points for block " + std::to_string(block) + " from " + std::to_string(first));
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (std::int64_t i = first; i < first + count; ++i) ++served[block][i];
        };
        auto when = [&](const std::string& callback) {
            if (callback == kind) action();
        };

        if (kind == "fill") {
            // Fill requests copy one level per call; go on until every point came.
            Blocks filled(target.size());
            // The first point still to be copied, per block. It moves only when a callback reports
            // a copied stretch, so a call that copies nothing is repeated with the same requests.
            std::vector<std::int64_t> next(target.size(), 0);
            for (std::size_t b = 0; b < target.size(); ++b) filled[b].resize(target[b].size());
            // The largest block has 2000 points. Levels 0 to 2 hold 256 + 512 + 1024 = 1792, so it
            // ends in level 3 and four calls are enough. The bound keeps a fill that makes no
            // progress from looping forever.
            for (int call = 0; call < 8; ++call) {
                std::vector<FillBlockRequest> requests;
                for (std::size_t b = 0; b < target.size(); ++b) {
                    const auto size = static_cast<std::int64_t>(target[b].size());
                    if (next[b] < size) requests.push_back({static_cast<int>(b), size - next[b], next[b], filled[b].data() + next[b]});
                }
                if (requests.empty()) break;
                const bool copied = reader.FillBuffer(requests, [&](int code, std::int64_t first, std::int64_t count) {
                    // The action comes before the code is looked at, so it also runs in calls that
                    // report no block. Codes from 1 up name block code - 1, hence the index below.
                    when("fill");
                    if (code < 1) return;
                    std::lock_guard<std::mutex> lock(mutex);
                    next[code - 1] = first + count;
                });
                if (!copied) failures.Add("fill: FillBuffer failed");
            }
            // Counts every point of the block once, so the count at the end holds for fills as
            // well. What is really tested here is the bytes: a stretch that was never copied is
            // compared like any other.
            for (std::size_t b = 0; b < target.size(); ++b) check(static_cast<int>(b), 0, static_cast<std::int64_t>(filled[b].size()), filled[b].data());
        } else {
            reader.SetMessageCallback([&](const std::wstring&) { when("message"); });
            std::vector<BlockRequest> requests;
            for (std::size_t b = 0; b < target.size(); ++b) requests.push_back({static_cast<int>(b), static_cast<std::int64_t>(target[b].size()), 0});
            // This flag hides the counters of the same name. The counting still reaches them,
            // because check captured them before this scope began.
            const bool served = reader.RequestPoints(
                requests,
                [&](int block, std::int64_t first, std::int64_t count, Point* points) {
                    // The action runs before the comparison, so if it disturbed the buffer that
                    // the request is delivering from, check sees the damage in this very call.
                    when("points");
                    check(block, first, count, points);
                },
                [&](unsigned) { when("level start"); }, [&](unsigned) { when("level end"); });
            if (!served) failures.Add(kind + ": RequestPoints failed");
        }
        for (std::size_t b = 0; b < target.size(); ++b) {
            for (std::size_t i = 0; i < target[b].size(); ++i) {
                if (served[b][i] != 1) {
                    failures.Add(kind + ": block " + std::to_string(b) + " point " + std::to_string(i) + " came " +
                                 std::to_string(served[b][i]) + " times");
                    break;
                }
            }
        }
        outer = nullptr;
    }

    // Runs `action` inside every kind of callback, each time within a deadline.
    void InsideEveryCallback(const std::string& name, const std::function<void()>& action) {
        // One request per kind, in this order, so requestIndex runs from 0 to 4 over a test. The
        // closing test relies on that to pick a fresh reader for each request.
        for (const std::string kind : {"points", "level start", "level end", "fill", "message"}) {
            WithinSeconds(30, name + " inside the " + kind + " callback", [&] { RequestRunningInside(kind, action); });
        }
        const std::string summary = failures.Summary();
        EXPECT_TRUE(summary.empty()) << name << ": " << summary;
    }

    // Records the failure and lets the callback go on, so one run shows everything that an action
    // found.
    void Expect(bool condition, const std::string& what) {
        if (!condition) failures.Add(what);
    }

    // Members are destroyed in reverse order, so the readers close before the directory object
    // goes. Keep dir ahead of them.
    nebu::test::TempDir dir;
    Blocks target;
    std::vector<Blocks> others;
    std::vector<std::unique_ptr<NEBUReader>> otherReaders;
    NEBUReader* outer = nullptr;
    // Raised at the start of each request, so the first one sees 0.
    int requestIndex = -1;  // of the requests RequestRunningInside made
    Failures failures;
};

auto Ignore = [](int, std::int64_t, std::int64_t, Point*) {};

TEST_F(ReaderCallbacks, RequestsOnOtherArchivesAreRefused) {
    InsideEveryCallback("requests on other archives", [&] {
        for (int i = 0; i < kOtherArchives; ++i) {
            NEBUReader& other = *otherReaders[i];
            std::vector<Point> copy(others[i][0].size());
            // All three calls would be valid outside a callback, as block 0 has at least 300
            // points. A result of false therefore stems from the running request alone.
            Expect(!other.RequestPoints({BlockRequest{0, 300, 0}}, Ignore), "a request on another archive ran");
            Expect(!other.FillBuffer({FillBlockRequest{0, 300, 0, copy.data()}}, {}), "a fill on another archive ran");
            Expect(!other.ReadFullBlock(0, copy.data(), 300, 0), "a block read on another archive ran");
        }
    });
    // Outside callbacks they are served as ever.
    std::vector<Point> copy(300);
    EXPECT_TRUE(otherReaders[0]->ReadFullBlock(0, copy.data(), 300, 0));
    EXPECT_TRUE(nebu::test::SameBytes(copy, std::vector<Point>(others[0][0].begin(), others[0][0].begin() + 300)));
}

TEST_F(ReaderCallbacks, RequestsOnTheRunningReaderAreRefused) {
    InsideEveryCallback("requests on the running reader", [&] {
        // Block 1 of the target has exactly 300 points, so these requests are well formed and only
        // the nesting can make them fail.
        std::vector<Point> copy(300);
        Expect(!outer->RequestPoints({BlockRequest{1, 300, 0}}, Ignore), "a nested request ran");
        Expect(!outer->FillBuffer({FillBlockRequest{1, 300, 0, copy.data()}}, {}), "a nested fill ran");
        Expect(!outer->ReadFullBlock(1, copy.data(), 300, 0), "a nested block read ran");
    });
}

TEST_F(ReaderCallbacks, OpeningAReaderIsRefused) {
    InsideEveryCallback("opening readers", [&] {
        // Under the running reader's key and path, and another archive's.
        for (int key : {1, 2}) {
            for (const std::wstring& path : {OtherPath(0), dir.Path("target.nebu")}) {
                try {
                    NEBUReader reader(path, key);
                    failures.Add("a reader opened inside a callback");
                } catch (const std::runtime_error& error) {
                    // The exception is caught within the callback and never travels through the
                    // library's own frames. On a mismatch the message actually received becomes
                    // the failure text.
                    Expect(std::string(error.what()) == "Cannot open file", error.what());
                }
            }
        }
    });
    // Only the fixture's 30 archives may remain: the target's readers are closed by now, and a
    // refused open must leave no entry behind.
    EXPECT_EQ(RegisteredArchives(), static_cast<std::size_t>(kOtherArchives));
    EXPECT_EQ(nebu::test::OpenError(OtherPath(0)), "opened");
}

TEST_F(ReaderCallbacks, ClosingReadersTakesEffectWhenTheRequestEnds) {
    // Per request, one reader of another archive and one sharing the running
    // reader's key, path and buffers are closed.
    std::vector<std::unique_ptr<NEBUReader>> siblings;
    for (int i = 0; i < 5; ++i) siblings.push_back(std::make_unique<NEBUReader>(dir.Path("target.nebu"), 1));
    std::mutex closing;
    InsideEveryCallback("closing readers", [&] {
        // Callbacks may arrive on several threads, and two of them resetting the same unique_ptr
        // would be a race. Later calls in the same request find it empty, where reset does
        // nothing.
        std::lock_guard<std::mutex> lock(closing);
        otherReaders[requestIndex].reset();
        siblings[requestIndex].reset();
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(siblings[i], nullptr);
    // Five of the 30 other archives are closed, and the target must be gone as well, since its
    // last sibling and the running reader have closed. Index 5 below is the first one still open.
    EXPECT_EQ(RegisteredArchives(), static_cast<std::size_t>(kOtherArchives - 5));
    std::vector<Point> copy(300);
    EXPECT_TRUE(otherReaders[5]->ReadFullBlock(0, copy.data(), 300, 0));
}

TEST_F(ReaderCallbacks, CleanupKeepsWhatTheRequestReads) {
    // Other archives hold pairs with their memory, which cleanup may free.
    for (auto& reader : otherReaders) ASSERT_TRUE(reader->RequestPoints({BlockRequest{0, 300, 0}}, Ignore));
    // The points that the request goes on to deliver are still compared byte for byte, so freeing
    // memory it reads from would show up as wrong points.
    InsideEveryCallback("cleanup", [] { NEBUReader::CleanupInternalBuffers(); });
    std::vector<Point> copy(300);
    EXPECT_TRUE(otherReaders[3]->ReadFullBlock(0, copy.data(), 300, 0));
    EXPECT_TRUE(nebu::test::SameBytes(copy, std::vector<Point>(others[3][0].begin(), others[3][0].begin() + 300)));
}

TEST_F(ReaderCallbacks, QueriesAnswer) {
    InsideEveryCallback("queries", [&] {
        for (NEBUReader* reader : {outer, otherReaders[7].get()}) {
            const bool own = reader == outer;
            Expect(reader->GetBlockCount() == (own ? 3u : 1u), "GetBlockCount");
            // The target holds 1000 + 300 + 2000 = 3300 points, and archive 7 holds 300 + 10 * 7 =
            // 370.
            Expect(reader->GetPointCount() == (own ? 3300u : others[7][0].size()), "GetPointCount");
            Expect(reader->GetBlockInfo().size() == (own ? 3u : 1u), "GetBlockInfo");
            Expect(reader->GetFileVersion() == 300, "GetFileVersion");
            // The expected values are the index of the deepest level, not a count: 2000 points end
            // in level 3, and 370 points, past the 256 of level 0, end in level 1.
            Expect(reader->GetFileNumberOfLevels() == (own ? 3u : 1u), "GetFileNumberOfLevels");
            // The box itself is not compared; the call only has to return while the request runs.
            reader->GetFileBoundingBox();
        }
    });
}

}  // namespace
