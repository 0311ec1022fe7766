// Readers on several threads at once, on archives the threads share under one
// key or open under keys of their own: every point a request delivers must be
// the one written at that place, and every point asked for must come.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/failures.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::Failures;
using nebu::test::MakePoints;
using nebuapi::BlockRequest;
using nebuapi::FillBlockRequest;
using nebuapi::NEBUReader;

using Blocks = std::vector<std::vector<Point>>;

constexpr int kArchives = 4;
// Six threads give three pairs in both archive formulas below. With four archives the pairs of one
// round stay on different ones.
constexpr int kThreads = 6;
constexpr int kRounds = 20;

// The caller must make sure that first + count lies within the block. An empty stretch counts as
// equal before memcmp is reached, because an empty vector's data() may be null and memcmp must not
// get a null pointer even for zero bytes.
bool SamePoints(const Point* points, const std::vector<Point>& block, std::int64_t first, std::int64_t count) {
    return count == 0 ||
           std::memcmp(points, block.data() + first, static_cast<std::size_t>(count) * sizeof(Point)) == 0;
}

// One thread's round on one archive: a point request, fill requests until
// every point asked for is copied, and a whole stretch of one block.
void ReadAndCheck(NEBUReader& reader, const Blocks& blocks, int round, const std::string& where, Failures& failures) {
    // Stretches from somewhere inside each block, every other round to its end.
    std::vector<std::int64_t> firsts(blocks.size());
    std::vector<std::int64_t> counts(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto size = static_cast<std::int64_t>(blocks[b].size());
        // The start moves with round and block, and an empty block is kept away from the division
        // by zero. In round 3, block 1 with 300 points starts at (393 + 17) % 300 = 110, and its
        // count is min(300, 190) = 190.
        firsts[b] = size == 0 ? 0 : (round * 131 + static_cast<std::int64_t>(b) * 17) % size;
        counts[b] = round % 2 == 0 ? size - firsts[b] : std::min<std::int64_t>(300, size - firsts[b]);
    }

    // Guards served during the point request and next during the fills, as callbacks may come from
    // several threads. After a call has returned, both are read without it.
    std::mutex mutex;
    std::vector<std::vector<int>> served(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) served[b].assign(blocks[b].size(), 0);
    std::vector<BlockRequest> requests;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // The order is block, count, first. Empty blocks are requested too, with a count of 0, and
        // must neither fail the request nor deliver anything.
        requests.push_back({static_cast<std::int32_t>(b), counts[b], firsts[b]});
    }
    auto delivered = [&](int block, std::int64_t first, std::int64_t count, Point* points) {
        const bool inside = block >= 0 && static_cast<std::size_t>(block) < blocks.size() && first >= 0 &&
                            count >= 0 && first + count <= static_cast<std::int64_t>(blocks[block].size());
        if (!inside || !SamePoints(points, blocks[block], first, count)) {
            failures.Add(where + ": points " + std::to_string(block) + " " + std::to_string(first) + " " +
                         std::to_string(count));
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (std::int64_t i = first; i < first + count; ++i) ++served[block][i];
    };
    if (!reader.RequestPoints(requests, delivered)) failures.Add(where + ": RequestPoints failed");
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(blocks[b].size()); ++i) {
            // Points outside the stretch must stay at 0, so delivering more than was asked for
            // fails just as a missing or repeated point does.
            const int expected = i >= firsts[b] && i < firsts[b] + counts[b] ? 1 : 0;
            if (served[b][i] != expected) {
                failures.Add(where + ": block " + std::to_string(b) + " point " + std::to_string(i) + " delivered " +
                             std::to_string(served[b][i]) + " times");
                break;
            }
        }
    }

    // Each fill copies one level; the copied stretches its callback reports
    // tell where the next one starts.
    Blocks filled(blocks.size());
    // Positions in next count from the start of the block, while filled holds only the requested
    // stretch. The difference next - firsts converts between the two.
    std::vector<std::int64_t> next = firsts;
    for (std::size_t b = 0; b < blocks.size(); ++b) filled[b].resize(static_cast<std::size_t>(counts[b]));
    // The longest block has 2800 points and ends in level 3, so four calls are enough; the bound
    // ends the loop when a fill stops making progress.
    for (int call = 0; call < 16; ++call) {
        std::vector<FillBlockRequest> fills;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::int64_t done = next[b] - firsts[b];
            if (done < counts[b]) {
                // In round 2, block 0 of archive 0 starts at 262 and wants 1038 points. Once the
                // fill of level 1 has reached point 768, done is 506, so the next request asks for
                // 532 points from 768 and writes them 506 points into the buffer.
                fills.push_back({static_cast<std::int32_t>(b), counts[b] - done, next[b], filled[b].data() + done});
            }
        }
        if (fills.empty()) break;
        const bool copied = reader.FillBuffer(fills, [&](int code, std::int64_t first, std::int64_t count) {
            if (code < 1) return;
            std::lock_guard<std::mutex> lock(mutex);
            const auto block = static_cast<std::size_t>(code - 1);
            // Stretches of a block must follow each other without gap or overlap. A jump is
            // recorded and next stays put, so the following call asks again from the last good
            // position.
            if (block >= blocks.size() || first != next[block]) {
                failures.Add(where + ": fill " + std::to_string(code) + " " + std::to_string(first));
                return;
            }
            next[block] = first + count;
        });
        if (!copied) failures.Add(where + ": FillBuffer failed");
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // Both halves are needed: next shows that the reports reached the end of the stretch, the
        // comparison that the buffer really holds those points.
        if (next[b] != firsts[b] + counts[b] || !SamePoints(filled[b].data(), blocks[b], firsts[b], counts[b])) {
            failures.Add(where + ": fill of block " + std::to_string(b));
        }
    }

    // The rounds take the blocks in turn. When the empty block is due, this reads zero points into
    // an empty vector, and the call must still succeed.
    const std::size_t block = static_cast<std::size_t>(round) % blocks.size();
    const auto first = static_cast<unsigned>(firsts[block]);
    // Runs to the end of the block in every round, also in odd ones, where the requests above
    // stopped after at most 300 points.
    const auto count = static_cast<unsigned>(blocks[block].size()) - first;
    std::vector<Point> copy(count);
    if (!reader.ReadFullBlock(static_cast<int>(block), copy.data(), count, first) ||
        !SamePoints(copy.data(), blocks[block], first, count)) {
        failures.Add(where + ": ReadFullBlock of block " + std::to_string(block));
    }
}

class ReaderConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        for (int a = 0; a < kArchives; ++a) {
            const float shift = 100000.0f * static_cast<float>(a);
            // Blocks beyond 1000 points reach several levels; an empty one reaches none.
            archives.push_back({MakePoints(1300 + 500 * a, shift), MakePoints(300, shift + 10000), MakePoints(0),
                                MakePoints(2100, shift + 20000)});
            nebu::test::WriteArchive(Path(a), archives.back());
        }
    }

    std::wstring Path(int archive) const { return dir.Path("scan" + std::to_string(archive) + ".nebu"); }

    // Runs kThreads threads of kRounds rounds, each round on a reader of its
    // own opened on archiveOf(thread, round) under keyOf(thread).
    void RunThreads(const std::function<int(int, int)>& archiveOf, const std::function<int(int)>& keyOf) {
        Failures failures;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is copied because the loop goes on changing t. Everything else is
            // taken by reference, which holds because the threads are joined before this function
            // returns.
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const int archive = archiveOf(t, round);
                    const std::string where = "thread " + std::to_string(t) + " round " + std::to_string(round) +
                                              " archive " + std::to_string(archive);
                    try {
                        // Opened and closed anew each round, so under a shared key one thread may
                        // close its reader while another is still reading through the same key and
                        // path.
                        NEBUReader reader(Path(archive), keyOf(t));
                        ReadAndCheck(reader, archives[archive], round, where, failures);
                    } catch (const std::exception& error) {
                        // An exception that left the thread function would end the whole test
                        // program, so it becomes a failure entry instead.
                        failures.Add(where + ": " + error.what());
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        const std::string summary = failures.Summary();
        EXPECT_TRUE(summary.empty()) << summary;
    }

    nebu::test::TempDir dir;
    std::vector<Blocks> archives;
};

// Pairs 0-1, 2-3 and 4-5 start on archives 0, 1 and 2, so key 1 is in use for several paths at the
// same time as well as twice for one path.
TEST_F(ReaderConcurrency, ThreadsSharingAKeyAndPathEachGetTheirPoints) {
    // Threads 2k and 2k + 1 read the same archive in the same round.
    RunThreads([](int thread, int round) { return (thread / 2 + round) % kArchives; }, [](int) { return 1; });
}

// Keys 10 to 15 are all different, so two threads on one archive have only the file in common.
TEST_F(ReaderConcurrency, ThreadsUnderKeysOfTheirOwnEachGetTheirPoints) {
    // Threads t and t + 3 read the same archive in the same round.
    RunThreads([](int thread, int round) { return (thread % 3 + round) % kArchives; },
               [](int thread) { return 10 + thread; });
}

// Many archives, more than the library has buffer pairs, opened, read,
// cancelled and closed by several threads over shared and own keys while
// another thread keeps freeing the library's buffers.
class ReaderStress : public ::testing::Test {
protected:
    static constexpr int kStressArchives = 32;

    void SetUp() override {
        for (int a = 0; a < kStressArchives; ++a) {
            const float shift = 10000.0f * static_cast<float>(a);
            // First blocks grow from 200 to 3207 points while second blocks shrink from 2100 to
            // 1139. None is empty, so any block picked at random has points to read.
            archives.push_back({MakePoints(200 + 97 * a, shift), MakePoints(2100 - 31 * a, shift + 5000)});
            nebu::test::WriteArchive(dir.Path("scan" + std::to_string(a) + ".nebu"), archives.back());
        }
    }

    // A point request for every point, cancelled from its own level-end
    // callback after level 0 when `cancel`: then exactly the points of level
    // 0 come, else all of them, each once and as written.
    void RequestAll(NEBUReader& reader, const Blocks& blocks, bool cancel, const std::string& where) {
        std::mutex mutex;
        std::vector<std::vector<int>> served(blocks.size());
        std::vector<BlockRequest> requests;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            served[b].assign(blocks[b].size(), 0);
            requests.push_back({static_cast<std::int32_t>(b), static_cast<std::int64_t>(blocks[b].size()), 0});
        }
        const bool done = reader.RequestPoints(
            requests,
            [&](int block, std::int64_t first, std::int64_t count, Point* points) {
                if (block < 0 || static_cast<std::size_t>(block) >= blocks.size() || first < 0 ||
                    first + count > static_cast<std::int64_t>(blocks[block].size()) ||
                    !SamePoints(points, blocks[block], first, count)) {
                    failures.Add(where + ": wrong points");
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex);
                for (std::int64_t i = first; i < first + count; ++i) ++served[block][i];
            },
            {}, [&](unsigned) { if (cancel) reader.CancelRequests(); });
        // A cancelled request must also return true; the cut shows only in the counters.
        if (!done) failures.Add(where + ": RequestPoints failed");
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            // Level 0 holds up to 256 points of a block. After a cancel, the 200-point block of
            // archive 0 is therefore expected whole, and its 2100-point neighbour only up to point
            // 255.
            const std::size_t expected = cancel ? std::min<std::size_t>(blocks[b].size(), 256) : blocks[b].size();
            for (std::size_t i = 0; i < blocks[b].size(); ++i) {
                if (served[b][i] != (i < expected ? 1 : 0)) {
                    failures.Add(where + ": block " + std::to_string(b) + " point " + std::to_string(i) + " came " +
                                 std::to_string(served[b][i]) + " times");
                    break;
                }
            }
        }
    }

    nebu::test::TempDir dir;
    std::vector<Blocks> archives;
    Failures failures;
};

TEST_F(ReaderStress, OpeningReadingCancellingAndClosingWhileBuffersAreFreed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<bool> stop{false};
    std::thread cleaner([&] {
        while (!stop.load()) {
            NEBUReader::CleanupInternalBuffers();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> rounds{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread number gives each thread the same sequence of picks in every
            // run; only the timing between the threads differs.
            std::mt19937 random(static_cast<unsigned>(t));
            // Every thread makes at least three rounds, however slow the machine, and then goes on
            // until the two seconds are over.
            for (int round = 0; round < 3 || std::chrono::steady_clock::now() < until; ++round) {
                const int archive = static_cast<int>(random() % kStressArchives);
                // Odd threads share key 1 with each other; even ones keep their own.
                const int key = t % 2 == 1 ? 1 : 10 + t;
                const std::string where = "thread " + std::to_string(t) + " round " + std::to_string(round) +
                                          " archive " + std::to_string(archive);
                try {
                    NEBUReader reader(dir.Path("scan" + std::to_string(archive) + ".nebu"), key);
                    const Blocks& blocks = archives[archive];
                    RequestAll(reader, blocks, random() % 3 == 0, where);
                    const std::size_t block = random() % blocks.size();
                    std::vector<Point> copy(blocks[block].size());
                    // This follows a request that may have been cancelled on the same reader, so
                    // it also checks that a cancel does not carry over to later reads.
                    if (!reader.ReadFullBlock(static_cast<int>(block), copy.data(), static_cast<unsigned>(copy.size()), 0) ||
                        !SamePoints(copy.data(), blocks[block], 0, static_cast<std::int64_t>(copy.size()))) {
                        failures.Add(where + ": ReadFullBlock");
                    }
                } catch (const std::exception& error) {
                    failures.Add(where + ": " + error.what());
                }
                // Stands outside the try block, so a round that threw is counted too and the
                // minimum checked at the end depends only on the threads having run.
                ++rounds;
            }
        });
    }
    nebu::test::WithinSeconds(120, "the stress threads", [&] {
        for (std::thread& thread : threads) thread.join();
    });
    // Set only after the workers are joined, so buffers keep being freed for as long as anyone
    // reads. The cleaner must be joined before stop goes out of scope.
    stop = true;
    cleaner.join();
    const std::string summary = failures.Summary();
    EXPECT_TRUE(summary.empty()) << summary;
    EXPECT_GE(rounds.load(), 3 * kThreads);
    // Each round's reader closed at the end of its scope, so no archive may still be registered,
    // whatever mix of shared and own keys was used.
    EXPECT_EQ(nebu::test::RegisteredArchives(), 0u);
}

}  // namespace
