// The LAZ samples beside the repository, their records decoded whole with
// the tool's decoder, and the places in a LAZ file that the damage tests
// change.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inputs/byte_order.h"
#include "inputs/laz/chunk_decoder.h"
#include "inputs/laz/chunk_table.h"
#include "inputs/laz/laz_layout.h"

namespace nebutool::test {

// NEBU_LAZ_SAMPLES overrides the folder the build was given.
inline std::filesystem::path LazSampleFolder() {
    const char* given = std::getenv("NEBU_LAZ_SAMPLES");
    return given != nullptr ? given : NEBU_TEST_LAZ_SAMPLES;
}

inline std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the header and the LAZ record of a file say, read as a test reads
// them: straight from the bytes, trusting them.
struct LazFacts {
    unsigned pointFormat = 0;
    std::uint16_t recordLength = 0;
    std::uint32_t pointOffset = 0;
    std::uint64_t pointCount = 0;
    std::size_t layoutOffset = 0;  // of the LAZ record's body
    std::size_t layoutSize = 0;
    laz::LazLayout layout;
    std::uint64_t tableStart = 0;
    std::vector<laz::Chunk> chunks;
};

inline LazFacts ReadLazFacts(const std::string& file) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    LazFacts facts;
    facts.pointFormat = bytes[104] & 0x3Fu;
    facts.recordLength = LoadLittle<std::uint16_t>(bytes + 105);
    facts.pointOffset = LoadLittle<std::uint32_t>(bytes + 96);
    facts.pointCount = LoadLittle<std::uint32_t>(bytes + 107);
    if (bytes[25] >= 4 && facts.pointCount == 0) facts.pointCount = LoadLittle<std::uint64_t>(bytes + 247);
    std::size_t at = LoadLittle<std::uint16_t>(bytes + 94);
    for (std::uint32_t i = 0, n = LoadLittle<std::uint32_t>(bytes + 100); i < n; ++i) {
        const std::size_t length = LoadLittle<std::uint16_t>(bytes + at + 20);
        if (LoadLittle<std::uint16_t>(bytes + at + 18) == laz::kLazRecordId) {
            facts.layoutOffset = at + 54;
            facts.layoutSize = length;
            facts.layout = laz::ParseLazLayout(bytes + at + 54, length, facts.pointFormat, facts.recordLength);
        }
        at += 54 + length;
    }
    facts.tableStart = LoadLittle<std::uint64_t>(bytes + facts.pointOffset);
    const laz::ChunkTableSource source{facts.pointOffset, facts.pointCount, file.size(), file.size()};
    facts.chunks = laz::ReadChunkTable(facts.layout, source, [&](std::uint64_t offset, std::size_t size,
                                                                 unsigned char* out) {
        if (offset > file.size() || file.size() - offset < size) return false;
        std::memcpy(out, bytes + offset, size);
        return true;
    });
    return facts;
}

// Every record of a chunked LAZ file, as the uncompressed file holds them.
inline std::string DecodeLazRecords(const std::string& file,
                                    laz::DecodedFields fields = laz::DecodedFields::kAll) {
    const LazFacts facts = ReadLazFacts(file);
    std::string records(static_cast<std::size_t>(facts.pointCount) * facts.recordLength, '\0');
    laz::ChunkDecoder decoder(facts.layout, fields);
    for (const laz::Chunk& chunk : facts.chunks) {
        decoder.Begin(reinterpret_cast<const unsigned char*>(file.data()) + chunk.offset,
                      static_cast<std::size_t>(chunk.bytes), chunk.points);
        decoder.Next(reinterpret_cast<unsigned char*>(&records[chunk.firstPoint * facts.recordLength]),
                     static_cast<std::size_t>(chunk.points));
        decoder.Finish();
    }
    return records;
}

}  // namespace nebutool::test
