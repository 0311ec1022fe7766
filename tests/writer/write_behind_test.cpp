// Writes behind the caller: every stream's bytes land where they were meant,
// gathered into few large writes, and the disk is asked to take only ranges
// that were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/file_ops.h"
#include "support/eventually.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"
#include "writer/write_behind.h"

namespace {

using nebu::WriteBehind;

constexpr std::uint64_t kHighStream = std::uint64_t{512} << 20;

std::string Bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST(WriteBehind, StreamsComeOutWholeInFewLargeWrites) {
    struct Case {
        const char* name;
        std::size_t streams;
        std::size_t largestWrite;
        int rounds;
        bool withGap;  // one stream's bytes skip ahead once
    };
    // More streams than pool buffers: every buffer gathers at once.
    const Case cases[] = {
        {"one stream of small writes", 1, 3000, 200, false},
        {"streams beyond the pool", WriteBehind::kPoolBuffers + 8, 5000, 60, false},
        {"writes larger than a buffer", 3, 3 * WriteBehind::kBufferBytes, 8, false},
        {"a stream that skips ahead", 2, 4000, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nebu::test::TempDir dir;
        const std::wstring path = dir.Path("streams.bin");
        nebu::FileHandle file = nebu::OpenFileForWrite(path);
        ASSERT_TRUE(file.IsOpen());
        // Streams apart, each starting off the buffers' multiples.
        const std::uint64_t spacing = (c.rounds * c.largestWrite + 20000) / 4096 * 4096 + 4096;
        std::string expected(c.streams * spacing, '\0');
        std::vector<std::uint64_t> ends(c.streams);
        for (std::size_t s = 0; s < c.streams; ++s) ends[s] = s * spacing + 100 * s;
        std::uint64_t total = 0;
        {
            nebu::test::RecordingPlatform disk;
            {
                // Callers that never pause long enough for gathered bytes to
                // go out early, however busy the machine.
                WriteBehind writer(file, c.streams, std::chrono::hours(1));
                std::mt19937 random(7);
                for (int round = 0; round < c.rounds; ++round) {
                    for (std::size_t s = 0; s < c.streams; ++s) {
                        const std::size_t size = 1 + random() % c.largestWrite;
                        if (c.withGap && s == 1 && round == c.rounds / 2) ends[s] += 12345;
                        const std::string bytes = Bytes(size, static_cast<std::uint32_t>(round * 1000 + s));
                        ASSERT_TRUE(writer.Write(s, bytes.data(), size, ends[s]));
                        expected.replace(ends[s], size, bytes);
                        ends[s] += size;
                        total += size;
                    }
                }
                EXPECT_TRUE(writer.Finish());
                EXPECT_EQ(writer.Error(), 0);
                // Beyond the pool only as many buffers as streams gather at once.
                EXPECT_LE(writer.BuffersMade(), std::max(WriteBehind::kPoolBuffers, c.streams + 1));
            }
            std::uint64_t writes = 0;
            for (const auto& call : disk.Calls()) {
                if (call.kind != nebu::test::RecordingPlatform::Call::WriteAt) continue;
                ++writes;
                EXPECT_LE(call.size, WriteBehind::kBufferBytes);
            }
            // Each stream cuts its bytes at the buffers' multiples (and the
            // skip ahead once more); callers' writes are many times more.
            EXPECT_LE(writes, total / WriteBehind::kBufferBytes + 2 * c.streams + 2);
        }
        nebu::CloseFile(file);
        std::string onDisk = dir.ReadFile("streams.bin");
        onDisk.resize(expected.size(), '\0');
        EXPECT_TRUE(onDisk == expected);
    }
}

TEST(WriteBehind, TheDiskIsAskedOnlyForRangesWritten) {
    nebu::test::TempDir dir;
    nebu::FileHandle file = nebu::OpenFileForWrite(dir.Path("streams.bin"));
    ASSERT_TRUE(file.IsOpen());
    const std::string piece = Bytes(64 << 10, 1);
    const std::uint64_t highStart = kHighStream;
    constexpr std::uint64_t kPieces = 160;  // 10 MiB into the low stream
    nebu::test::RecordingPlatform disk;
    {
        WriteBehind writer(file, 2);
        // The high stream is written first.
        ASSERT_TRUE(writer.Write(1, piece.data(), piece.size(), highStart));
        ASSERT_TRUE(writer.Finish());
        for (std::uint64_t k = 0; k < kPieces; ++k) {
            ASSERT_TRUE(writer.Write(0, piece.data(), piece.size(), k * piece.size()));
        }
        ASSERT_TRUE(writer.Finish());
        // The disk is asked from a thread of its own; what it has not asked
        // for by the end goes with the flush, so the end waits for a request.
        EXPECT_TRUE(nebu::test::Eventually([&] { return !disk.WriteBacks().empty(); }, std::chrono::seconds(20)));
    }
    nebu::CloseFile(file);
    const std::uint64_t lowEnd = kPieces * piece.size();
    const auto asked = disk.WriteBacks();
    for (const auto& [offset, size] : asked) {
        EXPECT_TRUE(offset + size <= lowEnd || (offset >= highStart && offset + size <= highStart + piece.size()))
            << offset << " + " << size;
    }
}

// Bytes a caller leaves gathered reach the file once it pauses, before any
// Finish.
TEST(WriteBehind, GatheredBytesGoOutWhenTheCallersPause) {
    nebu::test::TempDir dir;
    nebu::FileHandle file = nebu::OpenFileForWrite(dir.Path("streams.bin"));
    ASSERT_TRUE(file.IsOpen());
    const std::string bytes = Bytes(3000, 2);
    {
        nebu::test::RecordingPlatform disk;
        WriteBehind writer(file, 2, std::chrono::milliseconds(1));
        ASSERT_TRUE(writer.Write(1, bytes.data(), bytes.size(), 5000));
        EXPECT_TRUE(nebu::test::Eventually([&] {
            for (const auto& call : disk.Calls()) {
                if (call.kind == nebu::test::RecordingPlatform::Call::WriteAt) return true;
            }
            return false;
        }, std::chrono::seconds(20)));
        EXPECT_TRUE(writer.Finish());
    }
    nebu::CloseFile(file);
    EXPECT_EQ(dir.ReadFile("streams.bin").substr(5000), bytes);
}

}  // namespace
