// Levels written into slots of the temporary file, with the gaps between
// them taken out at Close, make the archive that levels copied from level
// files make, byte for byte, whichever way a level leaves the slots; and
// where the file system cannot take ranges out of files, level files it is.
#include <gtest/gtest.h>

#if !NEBUAPI_TESTS_ON_WINDOWS
#include <sys/resource.h>
#endif

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/child_process.h"
#include "support/collapsing_folder.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"
#include "writer/nebu_file_writer.h"

namespace {

using namespace nebu;
using nebu::test::MakePoints;

// Blocks reaching from one level to some fifty, the last one appended to.
const std::vector<std::uint32_t> kBlockSizes = {300, 70000, 5000, 200000, 1};
constexpr std::uint32_t kAppended = 9000;

struct Written {
    std::string bytes;
    bool slotted = false;  // the engine chose slots at Open
    bool spilled = false;  // a level file held a level before Close
};

// Writes the blocks into an archive at `archive`, laying levels out as
// `layout` says (the default when none), with level files alone when
// `levelFiles`.
Written WriteArchive(const std::filesystem::path& archive, const std::optional<NEBUFileWriterV2::SlotLayout>& layout,
                     bool levelFiles) {
    std::optional<test::RecordingPlatform> noCollapse;
    if (levelFiles) noCollapse.emplace().SetCollapsesUnsupported();
    Written written;
    NEBUFileWriterV2 engine;
    EXPECT_TRUE(engine.Open(archive.wstring()));
    engine.StampEpoch();
    if (layout) engine.SetSlotLayout(*layout);
    written.slotted = engine.PlacesLevelsInSlots();
    for (std::uint32_t b = 0; b < kBlockSizes.size(); ++b) {
        const std::vector<Point> points = MakePoints(kBlockSizes[b], 1000.0f * static_cast<float>(b));
        EXPECT_TRUE(engine.WriteBlock(b, points.data(), kBlockSizes[b], 0));
    }
    const std::vector<Point> more = MakePoints(kAppended, 9000.0f);
    EXPECT_TRUE(engine.AppendToLastBlock(static_cast<std::uint32_t>(kBlockSizes.size() - 1), more.data(), kAppended));
    const std::wstring temporary = NEBUFileWriterV2::TemporaryPath(archive.wstring());
    written.spilled = std::filesystem::exists(NEBUFileWriterV2::ScratchLevelPath(temporary, 0));
    EXPECT_TRUE(engine.Close()) << std::string(engine.LastError().begin(), engine.LastError().end());
    written.bytes = test::FileBytes(archive);
    return written;
}

class LevelSlots : public ::testing::Test {
protected:
    std::filesystem::path Archive() const { return dir.Child("scan.nebu"); }
    bool OnlyTheArchiveLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
            if (entry.path().filename() != "scan.nebu") return false;
        }
        return true;
    }

    test::TempDir dir;
    const bool collapses = test::FolderCollapsesRanges(dir.Root());
};

TEST_F(LevelSlots, GiveTheBytesThatLevelFilesGive) {
    const Written reference = WriteArchive(Archive(), std::nullopt, true);
    EXPECT_FALSE(reference.slotted);
    EXPECT_TRUE(reference.spilled);
    // The reference is a whole archive of the blocks.
    const test::ArchiveImage image = test::ReadArchiveImage(Archive());
    ASSERT_TRUE(image.headersRead);
    ASSERT_EQ(image.blocksInfo.blocks.size(), kBlockSizes.size());
    EXPECT_TRUE(test::SameBytes(image.BlockPoints(3), MakePoints(kBlockSizes[3], 3000.0f)));

    struct Case {
        const char* name;
        NEBUFileWriterV2::SlotLayout layout;
        bool spills;  // a level goes to a level file while the blocks are written
    };
    const std::uint64_t large = std::uint64_t{1} << 30;
    const Case cases[] = {
        {"the default slots", NEBUFileWriterV2::DefaultSlotLayout(), false},
        // Level 0 takes 5120 bytes of each block.
        {"a level outgrowing its slot", {65536, 8192, 255}, true},
        {"more levels than slots", {65536, large, 3}, true},
        {"a header area beyond its reserve", {0, large, 255}, false},
        {"slots filled to the last byte", {65536, 4096 * 10, 255}, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(Archive());
        const Written written = WriteArchive(Archive(), c.layout, false);
        EXPECT_EQ(written.slotted, collapses) << c.name;
        EXPECT_EQ(written.spilled, !collapses || c.spills) << c.name;
        EXPECT_EQ(written.bytes.size(), reference.bytes.size()) << c.name;
        EXPECT_TRUE(written.bytes == reference.bytes) << c.name;
        EXPECT_TRUE(OnlyTheArchiveLeft()) << c.name;
    }
}

TEST_F(LevelSlots, AFolderOnTmpfsGetsLevelFiles) {
    const std::filesystem::path shm = "/dev/shm";
    if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no /dev/shm here";
    std::random_device entropy;
    const std::filesystem::path folder = shm / ("nebuapi-slots-" + std::to_string(entropy()));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    if (test::FolderCollapsesRanges(folder)) {
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "/dev/shm takes ranges out of files here";
    }
    const Written onTmpfs = WriteArchive(folder / "scan.nebu", std::nullopt, false);
    const bool onlyArchive = std::filesystem::directory_iterator(folder)->path().filename() == "scan.nebu" &&
                             std::distance(std::filesystem::directory_iterator(folder), {}) == 1;
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(onTmpfs.slotted);
    EXPECT_TRUE(onTmpfs.spilled);
    EXPECT_TRUE(onlyArchive);
    EXPECT_TRUE(onTmpfs.bytes == WriteArchive(Archive(), std::nullopt, false).bytes);
}

TEST_F(LevelSlots, NoRoomToTakeTheGapsOutFailsCloseAndPublishesNothing) {
    if (!collapses) GTEST_SKIP() << "this file system cannot take ranges out of files";
    NEBUFileWriterV2 engine;
    ASSERT_TRUE(engine.Open(Archive().wstring()));
    const std::vector<Point> points = MakePoints(70000);
    ASSERT_TRUE(engine.WriteBlock(0, points.data(), 70000, 0));
    {
        test::RecordingPlatform disk;
        disk.SetCollapsesFail(true);
        EXPECT_FALSE(engine.Close());
    }
    const std::int32_t noSpace = SystemPlatform().ErrorCodeOf(Platform::ErrorKind::NoSpace);
    const std::wstring expected = L"cannot write " + dir.Path("scan.nebu.writing") + L": " +
                                  SystemPlatform().DescribeError(noSpace) + L" (system error " +
                                  std::to_wstring(noSpace) + L")";
    EXPECT_EQ(engine.LastError(), expected);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Root()));
}

#if !NEBUAPI_TESTS_ON_WINDOWS
// Under a file size limit smaller than the slots' span the engine takes level
// files: growing a file past the limit would end the process (SIGXFSZ)
// rather than fail the call.
TEST_F(LevelSlots, UnderAFileSizeLimitLevelFilesAreTakenAndTheProcessLives) {
    const Written reference = WriteArchive(Archive(), std::nullopt, true);
    std::filesystem::remove(Archive());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        const rlim_t bytes = rlim_t{256} << 20;
        const struct rlimit limit = {bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const Written limited = WriteArchive(Archive(), std::nullopt, false);
        ::_exit(!limited.slotted && limited.bytes == reference.bytes ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(test::ReapWithin(pid, status, std::chrono::seconds(60)));
    EXPECT_TRUE(test::Succeeded(status)) << test::Describe(status);
}
#endif

}  // namespace
