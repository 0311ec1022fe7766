// Things that are not regular files where the reader expects an archive or a
// level file: it refuses them at once, and meanwhile a reader of another
// archive on another thread goes about its business.
#include <nebuapi/nebuapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/special_files.h"
#include "support/archive_image.h"
#include "support/archive_writing.h"
#include "support/reader_probes.h"
#include "support/temp_dir.h"

namespace {

using nebu::Point;
using nebu::test::kAtOnce;
using nebu::test::kSystemHasFifos;
using nebu::test::MakePoints;
using nebu::test::OpenError;
using nebu::test::RegisteredArchives;
using nebu::test::WriteHyperLevelArchive;
using nebuapi::BlockRequest;
using nebuapi::NEBUReader;
namespace fs = std::filesystem;

// One block that fills level 0 and spills into level 1.
constexpr std::uint32_t kLevels = 2;
const std::size_t kPoints = nebu::LevelCapacity(0) + 44;


// Something put where a file is expected.
struct StandIn {
    std::string name;
    std::function<void(const fs::path&)> make;
};

class ReaderSpecialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        nebu::test::WriteArchive(dir.Path("other.nebu"), {MakePoints(kPoints)});
        fifo = dir.Child("fifo");
        if (kSystemHasFifos) {
            ASSERT_TRUE(nebu::test::MakeFifo(fifo));
        }
    }

    // A directory everywhere; a FIFO and a link to one where the system has them.
    std::vector<StandIn> StandIns() const {
        std::vector<StandIn> standIns = {{"directory", [](const fs::path& path) { fs::create_directory(path); }}};
        if (kSystemHasFifos) {
            standIns.push_back({"FIFO", [](const fs::path& path) { ASSERT_TRUE(nebu::test::MakeFifo(path)); }});
            standIns.push_back({"link to a FIFO", [this](const fs::path& path) { fs::create_symlink(fifo, path); }});
        }
        return standIns;
    }

    // Runs `hostile` on one thread and, once it signals that it is under way
    // (or has returned), opens the other archive under another key on a second
    // thread and reads it whole. True when both were done within kAtOnce;
    // `otherOutcome` is "read" when the other reader got every point.
    bool OtherReaderCarriesOn(const fs::path& watched, const std::function<void(std::atomic<bool>&)>& hostile,
                              std::string& otherOutcome) const {
        std::atomic<bool> underWay{false};
        return nebu::test::ReturnsWithin(kAtOnce, {watched, fifo}, [&] {
            std::thread other([&] {
                while (!underWay) std::this_thread::yield();
                try {
                    NEBUReader reader(dir.Path("other.nebu"), 2);
                    std::vector<Point> points(kPoints);
                    const bool read = reader.ReadFullBlock(0, points.data(), static_cast<unsigned>(kPoints), 0);
                    otherOutcome = read && nebu::test::SameBytes(points, MakePoints(kPoints)) ? "read" : "not read";
                } catch (const std::exception& error) {
                    otherOutcome = error.what();
                }
            });
            hostile(underWay);
            underWay = true;
            other.join();
        });
    }

    nebu::test::TempDir dir;
    fs::path fifo;
};

TEST_F(ReaderSpecialFiles, AnArchiveThatIsNoRegularFileIsRefusedAtOnce) {
    struct Case {
        std::string name;
        std::wstring path;
    };
    std::vector<Case> cases = {{"character device", nebu::test::CharacterDevice()}};
    for (const StandIn& standIn : StandIns()) {
        const fs::path path = dir.Child(std::to_string(cases.size()) + ".nebu");
        standIn.make(path);
        cases.push_back({standIn.name, path.wstring()});
    }

    for (const Case& c : cases) {
        std::string outcome;
        std::string otherOutcome;
        EXPECT_TRUE(OtherReaderCarriesOn(c.path, [&](std::atomic<bool>& underWay) {
            underWay = true;
            outcome = OpenError(c.path);
        }, otherOutcome)) << c.name;
        EXPECT_EQ(outcome, "Cannot open file") << c.name;
        EXPECT_EQ(otherOutcome, "read") << c.name;
        EXPECT_EQ(RegisteredArchives(), 0u) << c.name;
    }
}

TEST_F(ReaderSpecialFiles, ALevelFileThatIsNoRegularFileIsRefusedAtOnce) {
    int archives = 0;
    for (const StandIn& standIn : StandIns()) {
        for (const bool beforeOpening : {true, false}) {
            const std::string where = standIn.name + (beforeOpening ? " before opening" : " after opening");
            const std::wstring archive = dir.Path("scan" + std::to_string(archives++) + ".nebu");
            WriteHyperLevelArchive(archive, MakePoints(kPoints), kLevels);
            const fs::path levelFile = archive + L"1";
            auto replaceLevelFile = [&] {
                ASSERT_TRUE(fs::remove(levelFile)) << where;
                standIn.make(levelFile);
            };

            std::string outcome;
            std::string otherOutcome;
            if (beforeOpening) {
                replaceLevelFile();
                EXPECT_TRUE(OtherReaderCarriesOn(levelFile, [&](std::atomic<bool>& underWay) {
                    underWay = true;
                    outcome = OpenError(archive);
                }, otherOutcome)) << where;
                EXPECT_EQ(outcome, "Cannot open file") << where;
            } else {
                NEBUReader reader(archive, 1);
                replaceLevelFile();
                // Level 0 arriving means the request holds the reader's locks
                // and comes to level 1 next.
                EXPECT_TRUE(OtherReaderCarriesOn(levelFile, [&](std::atomic<bool>& underWay) {
                    const bool read = reader.RequestPoints({BlockRequest{0, static_cast<std::int64_t>(kPoints), 0}},
                                                           [&](int, std::int64_t, std::int64_t, Point*) { underWay = true; });
                    outcome = read ? "read" : "refused";
                }, otherOutcome)) << where;
                EXPECT_EQ(outcome, "refused") << where;
            }
            EXPECT_EQ(otherOutcome, "read") << where;
            EXPECT_EQ(RegisteredArchives(), 0u) << where;
        }
    }
}

}  // namespace
