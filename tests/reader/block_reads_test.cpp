// ReadFullBlock with its level runs read side by side: stretches of large
// blocks, called from many host threads at once, each getting exactly the
// bytes written at that place; and the side-by-side reads themselves.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_ops.h"
#include "reader/parallel_reads.h"
#include "reader/worker_pool.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/failures.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::Failures;
using nebu::test::MakePoints;
using nebuapi::NEBUReader;

// Blocks up to the largest a writer makes, sizes off every level's edge.
const std::vector<std::size_t> kBlockSizes = {131072, 65536 + 13, 40000, 4097, 3841, 300, 1, 99999};

struct Stretch {
    std::size_t first;
    std::size_t count;  // 0: to the block's end
};

// Whole blocks, stretches across the edges of levels 0, 1 and 2 and of
// later levels, and ends of blocks.
const std::vector<Stretch> kStretches = {{0, 0}, {255, 2}, {200, 3000}, {3839, 4098}, {70000, 0}, {1000, 50000}};

class ReaderBlockReads : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t b = 0; b < kBlockSizes.size(); ++b) {
            blocks.push_back(MakePoints(kBlockSizes[b], 200000.0f * static_cast<float>(b)));
        }
        nebu::test::WriteArchive(path, blocks);
    }

    // Reads stretch `s` of block `b` and checks it byte for byte.
    void ReadAndCheck(NEBUReader& reader, std::size_t b, const Stretch& s, const std::string& where) {
        const std::vector<Point>& block = blocks[b];
        if (s.first >= block.size()) return;
        const std::size_t count = s.count == 0 ? block.size() - s.first : std::min(s.count, block.size() - s.first);
        // One point more than asked for, which must stay untouched.
        std::vector<Point> copy(count + 1);
        std::memset(static_cast<void*>(copy.data()), 0xA5, copy.size() * sizeof(Point));
        Point guard;
        std::memcpy(&guard, &copy.back(), sizeof guard);
        const bool read = reader.ReadFullBlock(static_cast<int>(b), copy.data(), static_cast<unsigned>(count),
                                               static_cast<unsigned>(s.first));
        if (!read || std::memcmp(copy.data(), block.data() + s.first, count * sizeof(Point)) != 0 ||
            std::memcmp(&copy.back(), &guard, sizeof guard) != 0) {
            failures.Add(where + ": block " + std::to_string(b) + " from " + std::to_string(s.first) + " count " +
                         std::to_string(count));
        }
    }

    nebu::test::TempDir dir;
    std::wstring path = dir.Path("blocks.nebu");
    std::vector<std::vector<Point>> blocks;
    Failures failures;
};

TEST_F(ReaderBlockReads, StretchesOfLargeBlocksComeAsWritten) {
    NEBUReader reader(path, 1);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (const Stretch& stretch : kStretches) ReadAndCheck(reader, b, stretch, "one thread");
    }
    // Past the block's end nothing is copied.
    std::vector<Point> copy(2);
    EXPECT_FALSE(reader.ReadFullBlock(5, copy.data(), 2, 299));
    const std::string summary = failures.Summary();
    EXPECT_TRUE(summary.empty()) << summary;
}

TEST_F(ReaderBlockReads, ManyHostThreadsOnDifferentBlocksEachGetTheirBytes) {
    constexpr int kRounds = 6;
    // One reader shared by every thread, and a reader of its own per thread.
    for (const bool shared : {true, false}) {
        NEBUReader sharedReader(path, 1);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < blocks.size(); ++t) {
            threads.emplace_back([&, t] {
                const std::string where = std::string(shared ? "shared" : "own") + " reader, thread " + std::to_string(t);
                try {
                    std::unique_ptr<NEBUReader> own = shared ? nullptr : std::make_unique<NEBUReader>(path, 1);
                    NEBUReader& reader = shared ? sharedReader : *own;
                    for (int round = 0; round < kRounds; ++round) {
                        // Each thread its own block in every round, a different one from round to round.
                        const std::size_t block = (t + static_cast<std::size_t>(round)) % blocks.size();
                        ReadAndCheck(reader, block, kStretches[static_cast<std::size_t>(round) % kStretches.size()], where);
                    }
                } catch (const std::exception& error) {
                    failures.Add(where + ": " + error.what());
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    const std::string summary = failures.Summary();
    EXPECT_TRUE(summary.empty()) << summary;
}

// An archive cut short after the reader opened it: a stretch whose runs
// reach past the cut fails and leaves what lies past the stretch untouched;
// stretches within what is left still come as written, read after read.
TEST_F(ReaderBlockReads, StretchesPastACutFailAndTheRestComeAsWritten) {
    if (NEBUAPI_TESTS_ON_WINDOWS) GTEST_SKIP() << "an archive open for reading cannot be cut short there";
    NEBUReader reader(path, 1);
    const auto file = std::filesystem::path(path);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) * 6 / 10);
    struct Case {
        std::size_t block;
        Stretch stretch;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {0, {0, 0}, false},     // the whole largest block, its last levels cut
        {0, {0, 256}, true},    // its first level alone
        {7, {0, 0}, false},
        {0, {1000, 0}, false},  // from within, to the block's end
        {6, {0, 1}, true},
        {0, {0, 256}, true},    // again, after failures
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            const std::string where = "round " + std::to_string(round) + ", block " + std::to_string(c.block);
            if (c.succeeds) {
                ReadAndCheck(reader, c.block, c.stretch, where);
                continue;
            }
            const std::vector<Point>& block = blocks[c.block];
            const std::size_t count = c.stretch.count == 0 ? block.size() - c.stretch.first : c.stretch.count;
            std::vector<Point> copy(count + 1);
            std::memset(static_cast<void*>(copy.data()), 0xA5, copy.size() * sizeof(Point));
            std::vector<unsigned char> guard(sizeof(Point), 0xA5);
            EXPECT_FALSE(reader.ReadFullBlock(static_cast<int>(c.block), copy.data(), static_cast<unsigned>(count),
                                              static_cast<unsigned>(c.stretch.first)))
                << where;
            EXPECT_EQ(std::memcmp(&copy.back(), guard.data(), guard.size()), 0) << where;
        }
    }
    const std::string summary = failures.Summary();
    EXPECT_TRUE(summary.empty()) << summary;
}

// The reads run after the locks are let go, while a move of the archive
// closes and reopens the streams they came from: each read still gets its
// block's bytes.
TEST_F(ReaderBlockReads, BlocksReadWhileTheArchiveMovesComeAsWritten) {
    constexpr int kMoves = 20;
    const std::wstring moved = dir.Path("moved.nebu");
    NEBUReader reader(path, 1);
    std::atomic<bool> moving{true};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; moving.load() || round < 2; ++round) {
                ReadAndCheck(reader, (t + round) % blocks.size(), Stretch{0, 0}, "while moving");
            }
        });
    }
    for (int m = 0; m < kMoves; ++m) {
        EXPECT_TRUE(nebuapi::MoveArchive(1, m % 2 == 0 ? path : moved, m % 2 == 0 ? moved : path)) << "move " << m;
    }
    moving = false;
    for (std::thread& thread : threads) thread.join();
    const std::string summary = failures.Summary();
    EXPECT_TRUE(summary.empty()) << summary;
}

// The side-by-side reads on their own: pieces split into parts of at most
// the largest read, whatever order they are read in, land where they
// belong and touch nothing around them; a piece the file cannot give fails.
TEST(ReadSideBySide, PiecesOfAnySizeLandInPlaceAndShortReadsFail) {
    nebu::test::TempDir dir;
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const std::wstring file = dir.WriteFile("bytes.bin", bytes);
    nebu::WorkerPool pool;
    pool.StartWorkers(4);
    nebu::FileHandle handle = nebu::OpenFileForRead(file, true);
    ASSERT_TRUE(handle.IsOpen());
    constexpr std::size_t kGuard = 64;

    struct Case {
        std::uint64_t largestRead;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // offset, bytes
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {4096, {{0, 300000}}, true},                               // one piece in 74 parts
        {1, {{17, 5}, {299990, 10}}, true},                        // byte by byte
        {65536, {{1000, 1}, {0, 0}, {5000, 70000}, {100, 900}}, true},  // out of order, one empty
        {1 << 20, {{250000, 50000}}, true},                        // one part, read by the caller alone
        // Pieces of many sizes, as a block's levels: read longest first.
        {256 << 10, {{0, 5120}, {5120, 10240}, {15360, 20480}, {35840, 81920}, {117760, 81920}, {199680, 81920}, {281600, 5120}},
         true},
        {4096, {{0, 1000}, {299000, 2000}}, false},                // runs past the end
        {65536, {{0, 81920}, {200000, 99999}, {290000, 20000}}, false},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::vector<nebu::ReadPiece> pieces;
        std::vector<std::string> targets;
        targets.reserve(cases[c].pieces.size());
        for (const auto& [offset, size] : cases[c].pieces) {
            targets.emplace_back(size + 2 * kGuard, '\x5A');
            pieces.push_back(nebu::ReadPiece{handle, offset, targets.back().data() + kGuard, size});
        }
        EXPECT_EQ(nebu::ReadSideBySide(pool, pieces, cases[c].largestRead), cases[c].succeeds) << "case " << c;
        for (std::size_t p = 0; p < targets.size(); ++p) {
            const auto [offset, size] = cases[c].pieces[p];
            const std::string guard(kGuard, '\x5A');
            EXPECT_EQ(targets[p].substr(0, kGuard), guard) << "case " << c << " piece " << p;
            EXPECT_EQ(targets[p].substr(kGuard + size), guard) << "case " << c << " piece " << p;
            if (cases[c].succeeds) {
                EXPECT_EQ(targets[p].substr(kGuard, size), bytes.substr(offset, size)) << "case " << c << " piece " << p;
            }
        }
    }
    nebu::CloseFile(handle);
}

}  // namespace
