// Merging archives: the parts' block tables one after another, and each
// part's level data copied once, straight to where the merged archive's
// level holds them, by the writer engine's assembly mode.
#include "archives/archive_merge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archives/merged_description.h"
#include "foundation/compute_pool.h"
#include "foundation/file_ops.h"
#include "foundation/path_names.h"
#include "foundation/platform.h"
#include "foundation/wide_text.h"
#include "format/archive_layout.h"
#include "reader/callback_scope.h"
#include "reader/nebu_file_reader.h"
#include "writer/nebu_file_writer.h"

namespace nebu {
namespace {

// The registry key the parts are opened under: a reader of the host that
// holds a part under it shares the parse, which the merge only reads.
constexpr int kMergeKey = 0x6D657267;

// Copies are cut into pieces of at most this size, so that one large part
// does not leave the other copiers idle, and run on at most this many
// threads: more only contend in the system's page cache.
constexpr std::uint64_t kCopyPiece = std::uint64_t{64} << 20;
constexpr std::size_t kCopiers = 8;

// One part, opened and checked.
struct OpenPart {
    std::wstring name;  // as the caller gave it
    NEBUFileReaderV2 engine;
    std::vector<FileHandle> levelSources;  // per level: where its data lie
    std::vector<std::uint64_t> levelStarts;      // per level: where in that file
    std::vector<std::uint64_t> levelBytes;       // per level: the runs of its blocks
    ~OpenPart() {
        for (FileHandle& file : levelSources) CloseFile(file);
        engine.Close();
    }
};

struct CopyPiece {
    NativeHandle source;
    std::uint64_t sourceOffset;
    std::uint64_t targetOffset;
    std::uint64_t bytes;
    std::size_t part;
};

bool Refuse(std::wstring* whyNot, const std::wstring& text) {
    if (whyNot != nullptr) *whyNot = text;
    return false;
}

std::wstring ReasonOf(const OpenFailure& failure) {
    std::wstring text = Utf8ToWide(nebuapi::ReasonText(failure.reason));
    if (failure.systemError != 0) {
        text += L" (" + ActivePlatform().DescribeError(failure.systemError) + L", system error " +
                std::to_wstring(failure.systemError) + L")";
    }
    return text;
}

// Opens `name` as a reader does and finds where each level's data lie.
// False, with the reason in `whyNot`, for a part that cannot be merged.
bool OpenAndCheck(OpenPart& part, std::wstring* whyNot) {
    Platform& platform = ActivePlatform();
    const std::wstring path = ShortPathName(part.name);
    if (!platform.FileExists(path)) return Refuse(whyNot, part.name + L": no such file");
    if (!part.engine.Open(path, kMergeKey) || !part.engine.Refresh() || !part.engine.params) {
        return Refuse(whyNot, part.name + L": " + ReasonOf(part.engine.openFailure));
    }
    const ArchiveTables& tables = part.engine.params->tables;
    if (tables.pointSize != kPointSize) {
        return Refuse(whyNot, part.name + L": its points are not of " + std::to_wstring(kPointSize) + L" bytes");
    }
    std::uint32_t levels = 0;
    for (const BlockRecord& block : tables.blocks) {
        levels = std::max(levels, block.lastLevel + 1);
    }
    // The merged archive's levels hold the writers' numbers of points per
    // block: runs cut otherwise would be misplaced there.
    for (std::uint32_t level = 0; level < levels; ++level) {
        if (level >= tables.levels.size() || tables.levels[level].capacity != LevelCapacity(level)) {
            return Refuse(whyNot, part.name + L": level " + std::to_wstring(level) +
                                      L" holds another number of points per block than the writers' levels");
        }
    }
    part.levelBytes.assign(levels, 0);
    for (const BlockRecord& block : tables.blocks) {
        for (std::uint32_t level = 0; level <= block.lastLevel && level < levels; ++level) {
            const std::uint64_t points = level < block.lastLevel ? LevelCapacity(level) : block.lastLevelCount;
            part.levelBytes[level] += points * kPointSize;
        }
    }
    const bool hyperLevel = part.engine.hyperLevels;
    const std::wstring levelBase = LongPathName(path);
    for (std::uint32_t level = 0; level < levels; ++level) {
        const std::wstring file = hyperLevel ? levelBase + std::to_wstring(level) : path;
        part.levelSources.push_back(OpenFileForRead(file, false));
        part.levelStarts.push_back(hyperLevel ? 0 : tables.levels[level].offset);
        const std::uint64_t length = LengthOfFile(part.levelSources.back());
        if (!part.levelSources.back().IsOpen() || length == kUnknownPosition ||
            length < part.levelStarts.back() + part.levelBytes[level]) {
            return Refuse(whyNot, file + L": " + (part.levelSources.back().IsOpen()
                                                      ? std::wstring(L"damaged or cut short")
                                                      : ReasonOf(FailureOfSystemError(platform.LastError()))));
        }
    }
    return true;
}

// Copies every piece, side by side; the index of a part whose copy fell
// short, or none. One copier also starts the disk's write-back of the
// pieces copied so far, in order, between its own copies: the disk takes
// them while the rest are copied, so the flush before publishing has little
// left to wait for, and only that copier ever waits on the disk's queue.
std::optional<std::size_t> CopySideBySide(const std::vector<CopyPiece>& pieces, NativeHandle target,
                                          std::int32_t& error) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> shortPart{pieces.size()};
    std::atomic<std::int32_t> shortError{0};
    std::unique_ptr<std::atomic<bool>[]> copied(new std::atomic<bool>[pieces.size()]);
    for (std::size_t k = 0; k < pieces.size(); ++k) copied[k] = false;
    std::size_t writtenBack = 0;  // the pieces whose write-back started, the first ones; the first copier's
    RunInParallel(std::min(pieces.size(), kCopiers), [&](std::size_t copier) {
        Platform& platform = ActivePlatform();
        for (std::size_t k = next++; k < pieces.size() && shortPart.load() == pieces.size(); k = next++) {
            const CopyPiece& piece = pieces[k];
            if (platform.CopyRangeAt(piece.source, piece.sourceOffset, target, piece.targetOffset, piece.bytes) !=
                piece.bytes) {
                shortError = platform.LastError();
                shortPart = piece.part;
                break;
            }
            copied[k] = true;
            if (copier != 0) continue;
            for (; writtenBack < pieces.size() && copied[writtenBack].load(); ++writtenBack) {
                platform.StartWriteBack(target, pieces[writtenBack].targetOffset, pieces[writtenBack].bytes);
            }
        }
    });
    if (shortPart.load() == pieces.size()) return std::nullopt;
    error = shortError.load();
    return shortPart.load();
}

}  // namespace

bool MergeArchiveParts(const std::vector<std::wstring>& names, const std::wstring& givenDestination, std::wstring* whyNot) {
    if (InsideCallback()) return Refuse(whyNot, L"cannot merge inside a callback of a request");
    if (names.empty()) return Refuse(whyNot, L"no part to merge");
    Platform& platform = ActivePlatform();
    const std::wstring destination = platform.AbsolutePath(givenDestination);

    std::vector<std::unique_ptr<OpenPart>> parts;
    for (const std::wstring& name : names) {
        if (IsSameFile(name, destination)) return Refuse(whyNot, name + L": the destination is this part");
        parts.push_back(std::make_unique<OpenPart>());
        parts.back()->name = name;
        if (!OpenAndCheck(*parts.back(), whyNot)) return false;
    }

    std::vector<BlockRecord> blocks;
    std::vector<std::wstring> descriptions;
    std::uint64_t pointCount = 0;
    std::size_t levels = 0;
    for (const auto& part : parts) {
        const std::vector<BlockRecord>& partBlocks = part->engine.params->tables.blocks;
        blocks.insert(blocks.end(), partBlocks.begin(), partBlocks.end());
        for (const BlockRecord& block : partBlocks) pointCount += block.pointCount;
        descriptions.push_back(part->engine.params->description);
        levels = std::max(levels, part->levelBytes.size());
    }
    if (blocks.size() > UINT32_MAX) return Refuse(whyNot, destination + L": more blocks than an archive holds");
    const MergedDescription description = MergeDescriptions(descriptions, pointCount);
    if (!description.combined) {
        return Refuse(whyNot, names[description.second] + L": its " + description.conflict + L" differs from that of " +
                                  names[description.first]);
    }

    // Level L of the merged archive: the parts' level L data one after another.
    std::vector<std::uint64_t> levelBytes(levels, 0);
    for (const auto& part : parts) {
        for (std::size_t level = 0; level < part->levelBytes.size(); ++level) levelBytes[level] += part->levelBytes[level];
    }

    NEBUFileWriterV2 writer;
    if (!writer.Open(destination)) return Refuse(whyNot, writer.LastError());
    writer.SetDescription(description.text);
    std::vector<std::uint64_t> levelOffsets;
    if (!writer.BeginAssembly(blocks, levelBytes, levelOffsets)) {
        const std::wstring error = writer.LastError();
        writer.Discard();
        return Refuse(whyNot, error.empty() ? destination + L": cannot be assembled" : error);
    }

    std::vector<CopyPiece> pieces;
    std::vector<std::uint64_t> filled(levels, 0);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const OpenPart& part = *parts[p];
        for (std::size_t level = 0; level < part.levelBytes.size(); ++level) {
            for (std::uint64_t done = 0; done < part.levelBytes[level]; done += kCopyPiece) {
                const std::uint64_t bytes = std::min(kCopyPiece, part.levelBytes[level] - done);
                pieces.push_back(CopyPiece{part.levelSources[level].handle, part.levelStarts[level] + done,
                                           levelOffsets[level] + filled[level] + done, bytes, p});
            }
            filled[level] += part.levelBytes[level];
        }
    }
    std::int32_t error = 0;
    if (const std::optional<std::size_t> failed = CopySideBySide(pieces, writer.AssemblyFile(), error)) {
        writer.Discard();
        return Refuse(whyNot, L"cannot copy " + names[*failed] + L" into " + destination + L": " +
                                  platform.DescribeError(error) + L" (system error " + std::to_wstring(error) + L")");
    }
    if (!writer.Close()) return Refuse(whyNot, writer.LastError());
    return true;
}

}  // namespace nebu
