#include <gtest/gtest.h>

#include <string>

#include "foundation/nebu_in_file.h"
#include "foundation/out_memory_stream.h"
#include "format/blocks_info_header.h"
#include "format/file_info_header.h"
#include "format/header_fields.h"
#include "format/levels_info_header.h"
#include "format/main_file_header.h"
#include "format/scan_info_header.h"
#include "foundation/wide_text.h"
#include "support/memory_in_stream.h"
#include "support/temp_dir.h"

namespace {

using namespace nebu;
using nebu::test::MemoryInStream;

constexpr unsigned kFrame = qkbase::IOHeader::kFrameSize;

std::string Encode(qkbase::IOHeader& header, unsigned version) {
    qkbase::OutMemoryStream out;
    header.Write(&out, version, false);
    return std::string(out.GetBuffer(), out.BufferSize());
}

template <class Header>
Header Decode(const std::string& bytes, unsigned expectedSize) {
    MemoryInStream in(bytes);
    Header header;
    EXPECT_EQ(header.Read(&in), expectedSize);
    return header;
}

BlocksInfoEntry Entry(std::uint32_t points, std::uint32_t level, std::uint32_t count) {
    return BlocksInfoEntry{points, level, count, 0, qkbase::tBoundingBox<double>(-1, -2, -3, 4, 5, 6)};
}

TEST(VersionTable, OnlyMatchesAtVersionPositionsCount) {
    const std::uint32_t table[] = {100, 300, 300, 5, 400, 7};
    EXPECT_EQ(FieldCount(table, 100), 300u);
    EXPECT_EQ(FieldCount(table, 300), std::nullopt);  // first seen as the count of 100
    EXPECT_EQ(FieldCount(table, 400), 7u);
    EXPECT_EQ(FieldCount(table, 5), std::nullopt);
    EXPECT_EQ(FieldCount(table, 350), std::nullopt);
}

TEST(ArchiveHeaders, PayloadSizesFollowVersionsAndContents) {
    MainFileHeader main;
    EXPECT_EQ(Encode(main, 300).size(), kFrame + 40);
    EXPECT_EQ(Encode(main, 400).size(), kFrame + 40);
    EXPECT_EQ(Encode(main, 350).size(), kFrame + 0);
    EXPECT_EQ(main.HeaderSize(), kFrame + 40);

    FileInfoHeader fileInfo;
    fileInfo.creationDate = L"2026-12-22.15:19:11";
    EXPECT_EQ(fileInfo.HeaderSize(), kFrame + 54);
    fileInfo.extraText = L"\U0001F600";  // two UTF-16 code units
    EXPECT_EQ(fileInfo.HeaderSize(), kFrame + 58);

    EXPECT_EQ(ScanInfoHeader().HeaderSize(), kFrame + 56);

    BlocksInfoHeader blocks;
    blocks.blocks = {Entry(1, 0, 1), Entry(2, 0, 2), Entry(3, 0, 3)};
    EXPECT_EQ(blocks.HeaderSize(), kFrame + 208);

    LevelsInfoHeader levels;
    levels.levels = {LevelsInfoEntry{65536, 8192, 256, {}}, LevelsInfoEntry{73728, 4096, 512, {}}};
    EXPECT_EQ(levels.HeaderSize(), kFrame + 64);
    levels.levels[0].blockIndices = {7};
    levels.levels[1].blockIndices = {7, 8};
    EXPECT_EQ(levels.HeaderSize(), kFrame + 76);
}

TEST(ArchiveHeaders, Version400CarriesTheFieldsOf300) {
    MainFileHeader main;
    main.fileInfoOffset = 56;
    main.scanInfoOffset = 110;
    main.levelsInfoOffset = 182;
    main.blocksInfoOffset = 262;
    const std::string v300 = Encode(main, 300);
    const std::string v400 = Encode(main, 400);
    EXPECT_EQ(v300.substr(kFrame), v400.substr(kFrame));
    EXPECT_EQ(v400.substr(8, 4), std::string("\x90\x01\0\0", 4));

    const MainFileHeader read = Decode<MainFileHeader>(v400, kFrame + 40);
    EXPECT_EQ(read.GetReadVersion(), 400u);
    EXPECT_EQ(read.blocksInfoOffset, 262u);
}

TEST(ArchiveHeaders, EveryHeaderRoundTrips) {
    FileInfoHeader fileInfo;
    fileInfo.creationDate = L"2026-12-22.15:19:11";
    fileInfo.creationTime = 1797951551;
    fileInfo.extraText = Utf8ToWide("caf\xc3\xa9 \xf0\x9f\x98\x80");
    const auto readInfo = Decode<FileInfoHeader>(Encode(fileInfo, 100), fileInfo.HeaderSize());
    EXPECT_EQ(readInfo.creationDate, fileInfo.creationDate);
    EXPECT_EQ(readInfo.creationTime, fileInfo.creationTime);
    EXPECT_EQ(readInfo.extraText, fileInfo.extraText);

    ScanInfoHeader scan;
    scan.pointCount = 0x123456789ull;
    scan.boundingBox = qkbase::tBoundingBox<double>(-1.5, 2, 3, 4, 5.25, 6);
    const auto readScan = Decode<ScanInfoHeader>(Encode(scan, 100), scan.HeaderSize());
    EXPECT_EQ(readScan.pointCount, scan.pointCount);
    EXPECT_EQ(readScan.boundingBox.minX, -1.5);
    EXPECT_EQ(readScan.boundingBox.maxY, 5.25);

    BlocksInfoHeader blocks;
    blocks.blockCount = 2;
    blocks.blocks = {Entry(300, 1, 44), Entry(7937, 5, 1)};
    const auto readBlocks = Decode<BlocksInfoHeader>(Encode(blocks, 100), blocks.HeaderSize());
    ASSERT_EQ(readBlocks.blocks.size(), 2u);
    EXPECT_EQ(readBlocks.blockCount, 2u);
    EXPECT_EQ(readBlocks.blocks[1].pointCount, 7937u);
    EXPECT_EQ(readBlocks.blocks[1].lastLevel, 5u);
    EXPECT_EQ(readBlocks.blocks[1].lastLevelCount, 1u);
    EXPECT_EQ(readBlocks.blocks[0].box.maxZ, 6.0);

    LevelsInfoHeader levels;
    levels.levelCount = 2;
    levels.levels = {LevelsInfoEntry{65536, 8192, 256, {1, 2}}, LevelsInfoEntry{73728, 4096, 512, {}}};
    const auto readLevels = Decode<LevelsInfoHeader>(Encode(levels, 100), levels.HeaderSize());
    ASSERT_EQ(readLevels.levels.size(), 2u);
    EXPECT_EQ(readLevels.levels[0].blockIndices, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(readLevels.levels[1].offset, 73728u);
    EXPECT_EQ(readLevels.levels[1].byteSize, 4096u);
    EXPECT_EQ(readLevels.levels[1].capacity, 512u);
}

TEST(ArchiveHeaders, BlockEntriesAreLaidOutInTheirFixedOrder) {
    BlocksInfoHeader blocks;
    blocks.blockCount = 1;
    blocks.blocks = {Entry(0x01020304, 0x0A, 0x0B)};
    const std::string bytes = Encode(blocks, 100);
    const std::string entry = bytes.substr(kFrame + 8, 16);
    EXPECT_EQ(entry, std::string("\x04\x03\x02\x01\x0A\0\0\0\x0B\0\0\0\0\0\0\0", 16));
}

TEST(ArchiveHeaders, VersionsBelowTheFirstReadableThrow) {
    MainFileHeader main;
    FileInfoHeader fileInfo;
    for (auto [header, version] : {std::pair<qkbase::IOHeader*, unsigned>{&main, 299}, {&fileInfo, 99}}) {
        MemoryInStream in(Encode(*header, version));
        try {
            header->Read(&in);
            ADD_FAILURE() << "version " << version << " was read";
        } catch (const qkbase::QKHeaderReadingException& error) {
            EXPECT_STREQ(error.what(), "Unsupported Header version");
        }
    }
}

TEST(ArchiveHeaders, UnknownVersionsKeepTheDefaults) {
    MainFileHeader written;
    written.fileInfoOffset = 99;
    qkbase::OutMemoryStream out;
    written.Write(&out, 350, false);
    MemoryInStream in(std::string(out.GetBuffer(), out.BufferSize()));
    MainFileHeader read;
    EXPECT_NE(read.Read(&in), 0u);
    EXPECT_EQ(read.GetReadVersion(), 350u);
    EXPECT_EQ(read.fileInfoOffset, 0u);
}

TEST(ArchiveHeaders, AnEmptyTableReplacesWhatWasHeld) {
    BlocksInfoHeader empty;
    MemoryInStream in(Encode(empty, 100));
    BlocksInfoHeader read;
    read.blocks = {Entry(1, 0, 1), Entry(2, 0, 2)};
    EXPECT_NE(read.Read(&in), 0u);
    EXPECT_TRUE(read.blocks.empty());
}

// Counts inside a payload are outside input: one that runs past the payload
// fails the read before anything is allocated for it, and the header keeps
// what it held.
TEST(ArchiveHeaders, CountsRunningPastThePayloadAreRefused) {
    FileInfoHeader fileInfo;
    fileInfo.creationDate = L"date";
    std::string text = Encode(fileInfo, 100);
    text.replace(kFrame, 4, "\xFF\xFF\xFF\x7F", 4);

    BlocksInfoHeader blocks;
    blocks.blocks = {Entry(1, 0, 1)};
    std::string table = Encode(blocks, 100);
    table.replace(kFrame + 4, 4, "\x02\0\0\0", 4);

    LevelsInfoHeader levels;
    levels.levels = {LevelsInfoEntry{1, 2, 3, {4}}};
    std::string indices = Encode(levels, 100);
    indices.replace(kFrame + 8 + 20, 4, "\xFF\xFF\xFF\xFF", 4);

    FileInfoHeader readInfo;
    readInfo.creationDate = L"kept";
    MemoryInStream textIn(text);
    EXPECT_EQ(readInfo.Read(&textIn), 0u);
    EXPECT_FALSE(readInfo.IsValid());
    EXPECT_EQ(readInfo.creationDate, L"kept");

    BlocksInfoHeader readBlocks;
    MemoryInStream tableIn(table);
    EXPECT_EQ(readBlocks.Read(&tableIn), 0u);
    EXPECT_TRUE(readBlocks.blocks.empty());

    LevelsInfoHeader readLevels;
    MemoryInStream indicesIn(indices);
    EXPECT_EQ(readLevels.Read(&indicesIn), 0u);
    EXPECT_TRUE(readLevels.levels.empty());
}

TEST(ArchiveHeaders, AFrameRunningPastTheFileIsRefused) {
    nebu::test::TempDir dir;
    BlocksInfoHeader blocks;
    blocks.blocks = {Entry(1, 0, 1), Entry(2, 0, 2)};
    const std::string whole = Encode(blocks, 100);
    NEBUInFile in;
    ASSERT_TRUE(in.Open(dir.WriteFile("cut.nebu", whole.substr(0, whole.size() - 1)), false));
    BlocksInfoHeader read;
    EXPECT_EQ(read.Read(&in), 0u);
    EXPECT_FALSE(read.IsValid());
    EXPECT_EQ(in.Tell(), 0u);
}

}  // namespace
