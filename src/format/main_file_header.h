// The first header of every archive: where the other four start.
#pragma once

#include <cstdint>

#include "foundation/io_header.h"

namespace nebu {

class MainFileHeader final : public qkbase::IOHeader_CRTP<MainFileHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0x27A7FB51F45A5752;
    static constexpr std::uint32_t kCurrentVersion = 300;
    static constexpr std::uint32_t kLowestVersionRead = 300;
    // Version 400 marks a hyper-level archive; it carries the same fields.
    static constexpr std::uint32_t kVersionTable[] = {300, 7, 400, 7};
    static constexpr std::uint32_t kFieldCount = 5;

    // File offsets, counted from the first byte of the archive file.
    std::uint64_t fileInfoOffset = 0;
    std::uint64_t scanInfoOffset = 0;
    std::uint64_t levelsInfoOffset = 0;
    std::uint64_t blocksInfoOffset = 0;
    std::uint64_t reserved = 0;

private:
    std::uint32_t PayloadSize(std::uint32_t version) const override;
    bool ReadPayload(ByteReader& payload, std::uint32_t version) override;
    void WritePayload(ByteWriter& payload, std::uint32_t version) const override;
};

}  // namespace nebu
