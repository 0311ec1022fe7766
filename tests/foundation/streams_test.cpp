#include "foundation/nebu_in_file.h"
#include "foundation/nebu_out_file.h"

#include <nebuapi/exceptions.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_ops.h"
#include "foundation/read_event_pool.h"
#include "support/special_files.h"
#include "foundation/wide_text.h"
#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::TempDir;
using Clock = std::chrono::steady_clock;

class Streams : public ::testing::Test {
protected:
    TempDir dir;
};

std::string WriteFailureMessage(NEBUOutFile& stream, std::uint64_t size) {
    try {
        stream.Write("x", size);
    } catch (const qkbase::QKWritingException& error) {
        return error.what();
    }
    return "no exception";
}

TEST_F(Streams, OutFileWritesSeeksAndOverwrites) {
    NEBUOutFile out;
    ASSERT_TRUE(out.Open(dir.Path("a.nebu")));
    out.Write("abcdef", 6);
    EXPECT_EQ(out.Tell(), 6u);
    EXPECT_TRUE(out.SeekBackward(4));
    out.Write("XY", 2);
    EXPECT_TRUE(out.SeekForward(3));
    out.Write("!", 1);
    EXPECT_TRUE(out.SeekAbsolute(0));
    out.Write("_", 1);
    out.Close();
    EXPECT_EQ(dir.ReadFile("a.nebu"), std::string("_bXYef\0!", 8));
    EXPECT_EQ(out.Tell(), kUnknownPosition);
    EXPECT_FALSE(out.SeekAbsolute(0));
}

TEST_F(Streams, OutFileWriteFailuresThrowWithPathAndErrorCode) {
    NEBUOutFile out;
    const std::wstring path = dir.Path("plain-name.nebu");
    ASSERT_TRUE(out.Open(path));
    const std::string message = WriteFailureMessage(out, 0);
    const std::string prefix = "IMPOSSIBLE TO WRITE INTO FILE " + WideToUtf8(path) + " error ";
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    const std::string code = message.substr(prefix.size());
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("-0123456789"), std::string::npos) << message;

    out.Close();
    EXPECT_EQ(WriteFailureMessage(out, 1).compare(0, prefix.size(), prefix), 0);
}

TEST_F(Streams, OutFileMessageSpellsOtherScriptsInUtf8) {
    NEBUOutFile out;
    const std::wstring path = dir.Path("") + Utf8ToWide("\xc3\xa9t\xc3\xa9.nebu");
    ASSERT_TRUE(out.Open(path));
    EXPECT_NE(WriteFailureMessage(out, 0).find("\xc3\xa9t\xc3\xa9.nebu"), std::string::npos);
}

TEST_F(Streams, OutFileFailedOpenKeepsThePreviousPath) {
    NEBUOutFile out;
    const std::wstring first = dir.Path("first.nebu");
    ASSERT_TRUE(out.Open(first));
    EXPECT_FALSE(out.Open(dir.Path("missing/second.nebu")));
    EXPECT_EQ(out.Path(), first);
    EXPECT_FALSE(out.File().IsOpen());
    ASSERT_TRUE(out.Open(first));  // a closed stream opens again
    out.Write("z", 1);
}

TEST_F(Streams, InFileReadsAndReportsShortReads) {
    NEBUInFile in;
    EXPECT_EQ(in.Tell(), kUnknownPosition);
    ASSERT_TRUE(in.Open(dir.WriteFile("data", "0123456789"), false));
    char buffer[8] = {};
    EXPECT_TRUE(in.Read(buffer, 4));
    EXPECT_EQ(in.LastReadCount(), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_TRUE(in.SeekForward(2));
    EXPECT_FALSE(in.Read(buffer, 8));
    EXPECT_EQ(in.LastReadCount(), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_TRUE(in.SeekBackward(3));
    EXPECT_EQ(in.Tell(), 7u);
    in.Close();
    EXPECT_EQ(in.Tell(), kUnknownPosition);
}

// The shared duplicate reads the file the stream had open when it was made,
// for as long as someone holds it; a stream opened again (or closed) gives
// a duplicate of its new file (or none), never the old one.
TEST_F(Streams, InFileSharedDuplicateFollowsWhatTheStreamHasOpen) {
    auto bytesAt = [](const NEBUInFile& file) {
        std::string bytes(5, '\0');
        const NativeEvent event = AcquireReadEvent();
        std::uint64_t count = 0;
        const bool read = ReadFromFile(file.File(), bytes.data(), bytes.size(), &count, 2, event);
        ReleaseReadEvent(event);
        return read ? bytes : "failed after " + std::to_string(count);
    };
    NEBUInFile in;
    EXPECT_EQ(in.SharedDuplicate(), nullptr);
    ASSERT_TRUE(in.Open(dir.WriteFile("first", "0123456789"), true));
    const std::shared_ptr<const NEBUInFile> first = in.SharedDuplicate();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bytesAt(*first), "23456");
    EXPECT_EQ(in.SharedDuplicate(), first);

    ASSERT_TRUE(in.Open(dir.WriteFile("second", "abcdefghij"), true));
    const std::shared_ptr<const NEBUInFile> second = in.SharedDuplicate();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(bytesAt(*second), "cdefg");
    EXPECT_EQ(bytesAt(*first), "23456");  // still open for its holder

    NEBUInFile other;
    ASSERT_TRUE(other.Open(dir.Path("first"), true));
    ASSERT_TRUE(in.OpenSameFile(other));
    ASSERT_NE(in.SharedDuplicate(), nullptr);
    EXPECT_EQ(bytesAt(*in.SharedDuplicate()), "23456");
    in.Close();
    EXPECT_EQ(in.SharedDuplicate(), nullptr);
    EXPECT_EQ(bytesAt(*second), "cdefg");
}

TEST_F(Streams, InFileFailsAtOnceForAMissingFile) {
    NEBUInFile in;
    const auto start = Clock::now();
    EXPECT_FALSE(in.Open(dir.Path("missing"), false));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(Streams, InFileWaitsForAFileHeldByAWriter) {
    const std::wstring path = dir.Path("held");
    NEBUOutFile writer;
    ASSERT_TRUE(writer.Open(path));
    writer.Write("done", 4);

    const auto start = Clock::now();
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        writer.Close();
    });
    NEBUInFile in;
    EXPECT_TRUE(in.Open(path, false));
    const auto waited = Clock::now() - start;
    release.get();
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::seconds(5));
    char buffer[4];
    EXPECT_TRUE(in.Read(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "done");
}

// Only a regular file is worth the retries; nothing else can become free.
TEST_F(Streams, InFileOpensRegularFilesAndRefusesAnythingElseAtOnce) {
    dir.WriteFile("a.nebu", "archive");
    std::filesystem::create_directory(dir.Child("folder"));
    struct Case {
        std::string name;
        std::wstring path;
        bool opens;
    };
    std::vector<Case> cases = {
        {"regular file", dir.Path("a.nebu"), true},
        {"directory", dir.Path("folder"), false},
        {"character device", nebu::test::CharacterDevice(), false},
    };
    std::vector<std::filesystem::path> fifos;
    if (nebu::test::kSystemHasFifos) {
        fifos.push_back(dir.Child("fifo"));
        ASSERT_TRUE(nebu::test::MakeFifo(fifos.back()));
        std::filesystem::create_symlink(dir.Child("a.nebu"), dir.Child("link.nebu"));
        std::filesystem::create_symlink(dir.Child("fifo"), dir.Child("fifo-link"));
        cases.push_back({"FIFO", dir.Path("fifo"), false});
        cases.push_back({"link to a regular file", dir.Path("link.nebu"), true});
        cases.push_back({"link to a FIFO", dir.Path("fifo-link"), false});
    }

    for (const Case& c : cases) {
        for (const bool overlapped : {false, true}) {
            NEBUInFile in;
            bool opened = false;
            EXPECT_TRUE(nebu::test::ReturnsWithin(nebu::test::kAtOnce, fifos,
                                                  [&] { opened = in.Open(c.path, overlapped); }))
                << c.name << " overlapped " << overlapped;
            EXPECT_EQ(opened, c.opens) << c.name << " overlapped " << overlapped;
            if (!opened || overlapped) continue;
            char buffer[7];
            EXPECT_TRUE(in.Read(buffer, 7)) << c.name;
            EXPECT_EQ(std::string(buffer, 7), "archive") << c.name;
        }
    }
}

}  // namespace
