/*
 * Exercises the file layer against real files in a temporary folder that each test gets from the
 * fixture. The cases fix what a record reports after open, read, write, seek and close, and which
 * combinations of readers and writers may hold one file together. Where the system calls
 * themselves matter, a RecordingPlatform created just before the step under test lists them.
 * Events for positioned reads are taken from a pool and have to be given back.
 */
#include "foundation/file_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/read_event_pool.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::RecordingPlatform;
using nebu::test::TempDir;

constexpr std::uint64_t kMiB = 1u << 20;

// Byte i of the pattern files.
char PatternByte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 4099) & 0xFF); }

// The bytes repeat every 256 without the i / 4099 term. With it, data 16 MiB apart differs, so a
// chunk copied to the wrong place shows up in a comparison.
std::string Pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = PatternByte(i);
    return bytes;
}

class FileOps : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FileOps, ClosedRecordsFailWithoutCallingTheSystem) {
    const FileHandle records[] = {FileHandle{}, FileHandle::InvalidRecord()};
    RecordingPlatform recorder;
    for (FileHandle record : records) {
        char byte = 0;
        // Starts at a value no call here would produce, so the zero expected below must have been
        // stored by the failing read.
        std::uint64_t count = 99;
        EXPECT_FALSE(ReadFromFile(record, &byte, 1, &count, 0, kNoEvent));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(WriteToFile(record, &byte, 1, &count));
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(SeekFile(record, 0, SeekFrom::Start));
        EXPECT_EQ(TellFile(record), kUnknownPosition);
        EXPECT_FALSE(CloseFile(record));
    }
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(FileOps, ReadsReportTheBytesThatArrived) {
    FileHandle file = OpenFileForRead(dir.WriteFile("sixty", Pattern(60)), false);
    ASSERT_TRUE(file.IsOpen());
    std::vector<char> buffer(100);
    std::uint64_t count = 99;

    // Asking for nothing succeeds on a read, while a write of zero bytes is a failure.
    EXPECT_TRUE(ReadFromFile(file, buffer.data(), 0, &count, 0, kNoEvent));
    EXPECT_EQ(count, 0u);
    // A short read returns false but still delivers data: 100 bytes wanted, 60 in the file, count
    // 60. Callers must look at the count before they discard the buffer. The next read starts at
    // the end and gets 0.
    EXPECT_FALSE(ReadFromFile(file, buffer.data(), 100, &count, 0, kNoEvent));
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(std::string(buffer.data(), 60), Pattern(60));
    EXPECT_FALSE(ReadFromFile(file, buffer.data(), 1, &count, 0, kNoEvent));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseFile(file));
    // Closing also resets the caller's record, so a second close would meet a closed record.
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(FileOps, WritesNeedBytesAndAWritableRecord) {
    const std::wstring path = dir.Path("out");
    FileHandle writer = OpenFileForWrite(path);
    ASSERT_TRUE(writer.IsOpen());
    std::uint64_t count = 99;
    EXPECT_FALSE(WriteToFile(writer, "x", 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(WriteToFile(writer, "hello", 5, &count));
    EXPECT_EQ(count, 5u);
    CloseFile(writer);

    FileHandle reader = OpenFileForRead(path, false);
    // The role of the record decides: a reader refuses to write even though the file itself is
    // writable.
    EXPECT_FALSE(WriteToFile(reader, "x", 1, &count));
    CloseFile(reader);
    EXPECT_EQ(dir.ReadFile("out"), "hello");
}

TEST_F(FileOps, OpeningForWriteTruncates) {
    const std::wstring path = dir.WriteFile("old", "previous contents");
    FileHandle file = OpenFileForWrite(path);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.role, FileHandle::Write);
    // Measured while the file is still open, so the truncation belongs to the open and not to the
    // close.
    EXPECT_EQ(std::filesystem::file_size(dir.Child("old")), 0u);
    CloseFile(file);
}

TEST_F(FileOps, WritersExcludeEveryoneAndReadersExcludeWriters) {
    const std::wstring path = dir.WriteFile("shared", "kept");

    FileHandle writer = OpenFileForWrite(path);
    ASSERT_TRUE(writer.IsOpen());
    // The count is optional for writes; null is accepted.
    WriteToFile(writer, "mine", 4, nullptr);
    EXPECT_EQ(OpenFileForWrite(path).role, FileHandle::Invalid);
    EXPECT_EQ(OpenFileForRead(path, false).role, FileHandle::Invalid);
    CloseFile(writer);
    EXPECT_EQ(dir.ReadFile("shared"), "mine");  // the refused open truncated nothing

    FileHandle first = OpenFileForRead(path, false);
    FileHandle second = OpenFileForRead(path, true);
    EXPECT_TRUE(first.IsOpen());
    EXPECT_TRUE(second.IsOpen());
    EXPECT_TRUE(second.overlapped);
    // Two readers, one plain and one overlapped, coexist, and either is enough to keep a writer
    // out. Both must close before the open below succeeds.
    EXPECT_EQ(OpenFileForWrite(path).role, FileHandle::Invalid);
    CloseFile(first);
    CloseFile(second);

    FileHandle again = OpenFileForWrite(path);
    EXPECT_TRUE(again.IsOpen());
    CloseFile(again);
}

TEST_F(FileOps, SharedFilesAdmitSharedWritersOnly) {
    const std::wstring path = dir.WriteFile("level0", "stale");
    // Truncates like an exclusive open, but lets further shared writers in. Exclusion works both
    // ways: an exclusive open fails while shared records exist, and a shared create fails while an
    // exclusive writer does.
    FileHandle first = CreateSharedFile(path);
    ASSERT_TRUE(first.IsOpen());
    EXPECT_EQ(std::filesystem::file_size(dir.Child("level0")), 0u);
    FileHandle second = CreateSharedFile(path);
    EXPECT_TRUE(second.IsOpen());
    EXPECT_EQ(OpenFileForWrite(path).role, FileHandle::Invalid);
    CloseFile(first);
    CloseFile(second);

    FileHandle exclusive = OpenFileForWrite(path);
    ASSERT_TRUE(exclusive.IsOpen());
    EXPECT_EQ(CreateSharedFile(path).role, FileHandle::Invalid);
    CloseFile(exclusive);
}

TEST_F(FileOps, MissingFilesAndFoldersDoNotOpen) {
    EXPECT_EQ(OpenFileForRead(dir.Path("missing"), false).handle, kInvalidHandle);
    // Opening for write creates a missing file but not its missing parent folders. The line below
    // shows that a folder is not opened as a file.
    EXPECT_EQ(OpenFileForWrite(dir.Path("no/such/folder")).handle, kInvalidHandle);
    EXPECT_EQ(OpenFileForRead(dir.Root().wstring(), false).handle, kInvalidHandle);
}

TEST_F(FileOps, LongReadsGoOutIn16MiBChunks) {
    // An offset that is no multiple of the chunk size makes a read that starts at 0 by mistake
    // visible in the data.
    const std::uint64_t offset = 100;
    const std::uint64_t size = 40 * kMiB;
    const std::string pattern = Pattern(offset + size);
    const std::wstring path = dir.WriteFile("big", pattern);

    struct Case {
        bool overlapped;
        NativeEvent event;
        RecordingPlatform::Call::Kind kind;
    };
    // Both modes pass the same event, so it is the record's overlapped flag, not the presence of
    // an event, that selects the kind of call.
    const NativeEvent event = AcquireReadEvent();
    // A record opened for overlapped reads is only read positioned: Windows
    // refuses plain reads on such a handle.
    for (const Case& mode : {Case{false, event, RecordingPlatform::Call::Read},
                             Case{true, event, RecordingPlatform::Call::ReadAt}}) {
        FileHandle file = OpenFileForRead(path, mode.overlapped);
        ASSERT_TRUE(SeekFile(file, offset, SeekFrom::Start));
        std::vector<char> buffer(size);
        std::uint64_t count = 0;
        // Created after the open and the seek, so the list holds just the chunk reads.
        RecordingPlatform recorder;
        // Plain reads ignore the offset and start at the file position (also offset).
        ASSERT_TRUE(ReadFromFile(file, buffer.data(), size, &count, offset, mode.event));
        EXPECT_EQ(count, size);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), pattern.begin() + offset));

        const auto calls = recorder.Calls();
        ASSERT_EQ(calls.size(), 3u);
        // 40 MiB splits into two full chunks and a rest of 8 MiB.
        const std::uint32_t sizes[] = {16 * kMiB, 16 * kMiB, 8 * kMiB};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[i].kind, mode.kind);
            EXPECT_EQ(calls[i].size, sizes[i]);
            if (mode.kind == RecordingPlatform::Call::ReadAt) {
                // Each chunk must advance the offset itself: 100, 16777316, 33554532.
                EXPECT_EQ(calls[i].offset, offset + i * 16 * kMiB);
            }
        }
        // Positioned reads leave the file position where it was.
        EXPECT_EQ(TellFile(file), mode.kind == RecordingPlatform::Call::ReadAt ? offset : offset + size);
        CloseFile(file);
    }
    ReleaseReadEvent(event);
}

TEST_F(FileOps, PositionedReadsReachBeyond4GiB) {
    // Needs more than 32 bits. If the upper half were lost, the read would land at offset 5,
    // inside the gap of zeros, and not find the text.
    const std::uint64_t offset = (std::uint64_t{4} << 30) + 5;
    {
        std::fstream out(dir.Child("sparse"), std::ios::binary | std::ios::out);
        // Seeking past the end before writing leaves a gap that reads as zeros, so the test need
        // not write 4 GiB of data itself.
        out.seekp(static_cast<std::streamoff>(offset));
        out << "far away";
    }
    FileHandle file = OpenFileForRead(dir.Path("sparse"), true);
    char text[16] = {};
    std::uint64_t count = 0;
    const NativeEvent event = AcquireReadEvent();
    // False because 16 bytes are requested and 8 remain. The zeroed buffer keeps the text
    // terminated after those 8.
    EXPECT_FALSE(ReadFromFile(file, text, sizeof text, &count, offset, event));
    ReleaseReadEvent(event);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(std::string(text), "far away");
    CloseFile(file);
}

TEST_F(FileOps, SeeksMoveFromEachOrigin) {
    FileHandle file = OpenFileForRead(dir.WriteFile("forty", Pattern(40)), false);
    struct Step {
        std::int64_t distance;
        SeekFrom origin;
        bool succeeds;
        std::uint64_t position;
    };
    // Steps build on each other, so their order matters. Backward subtracts its distance and End
    // adds it: 40 - 2 = 38. Going back 39 from 38 would end at -1, so it fails and the position
    // stays. A negative Forward moves back to 34, and 100 shows that positions past the end are
    // allowed.
    const Step steps[] = {
        {10, SeekFrom::Start, true, 10}, {5, SeekFrom::Forward, true, 15}, {3, SeekFrom::Backward, true, 12},
        {-2, SeekFrom::End, true, 38},   {39, SeekFrom::Backward, false, 38}, {-4, SeekFrom::Forward, true, 34},
        {100, SeekFrom::Start, true, 100},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(SeekFile(file, step.distance, step.origin), step.succeeds) << step.distance;
        EXPECT_EQ(TellFile(file), step.position) << step.distance;
    }
    CloseFile(file);
}

}  // namespace
