// When the archive's headers were last written, and a free text.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/io_header.h"

namespace nebu {

class FileInfoHeader final : public qkbase::IOHeader_CRTP<FileInfoHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0xBA73CABF8D0B7479;
    static constexpr std::uint32_t kCurrentVersion = 100;
    static constexpr std::uint32_t kLowestVersionRead = 100;
    static constexpr std::uint32_t kVersionTable[] = {100, 3};

    std::wstring creationDate;       // local time, "%Y-%m-%d.%X"
    std::uint64_t creationTime = 0;  // seconds since 1970-01-01 UTC
    std::wstring extraText;          // written empty

private:
    std::uint32_t PayloadSize(std::uint32_t version) const override;
    bool ReadPayload(ByteReader& payload, std::uint32_t version) override;
    void WritePayload(ByteWriter& payload, std::uint32_t version) const override;
};

}  // namespace nebu
