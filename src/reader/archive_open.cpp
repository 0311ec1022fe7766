#include "reader/archive_open.h"

#include <chrono>
#include <thread>

#include "foundation/path_names.h"
#include "format/main_file_header.h"
#include "reader/archive_parse.h"
#include "reader/legacy_parse.h"

namespace nebu {
namespace {

constexpr int kMissingRetries = 5;
constexpr int kDamagedRetries = 1;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

ArchiveParse ParseOnce(const std::wstring& path, FileParameters& root, bool& legacy, OpenFailure& failure) {
    NEBUInFile& file = root.overlappedStream;
    if (!file.Open(path, true)) {
        failure = FailureOfSystemError(file.OpenError());
        return ArchiveParse::Failed;
    }
    MainFileHeader main;
    if (main.Read(&file) != 0) {
        legacy = false;
        if (ParseCurrentArchive(main, file, LongPathName(path), root, failure)) return ArchiveParse::Parsed;
        if (main.GetReadVersion() / 100 > 4) failure = OpenFailure{OpenReason::UnsupportedVersion, 0};
        return ArchiveParse::Failed;
    }
    legacy = true;
    switch (ParseLegacyArchive(file, root)) {
        case LegacyParse::Parsed:
            return ArchiveParse::Parsed;
        case LegacyParse::NotLegacy:
            failure = OpenFailure{OpenReason::NotAnArchive, 0};
            return ArchiveParse::NotAnArchive;
        case LegacyParse::Failed:
            break;
    }
    failure = OpenFailure{OpenReason::Damaged, 0};
    return ArchiveParse::Failed;
}

}  // namespace

ArchiveParse ParseArchiveFile(const std::wstring& path, FileParameters& root, bool& legacy, OpenFailure& failure) {
    int missingLeft = kMissingRetries;
    int damagedLeft = kDamagedRetries;
    for (;;) {
        const ArchiveParse outcome = ParseOnce(path, root, legacy, failure);
        if (outcome == ArchiveParse::Parsed) {
            if (root.IsHyperLevel()) root.overlappedStream.Close();
            return outcome;
        }
        root.overlappedStream.Close();
        int* retriesLeft = nullptr;
        if (outcome == ArchiveParse::Failed && failure.reason == OpenReason::NotFound) retriesLeft = &missingLeft;
        if (outcome == ArchiveParse::Failed && failure.reason == OpenReason::Damaged) retriesLeft = &damagedLeft;
        if (retriesLeft == nullptr || *retriesLeft == 0) return outcome;
        --*retriesLeft;
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace nebu
