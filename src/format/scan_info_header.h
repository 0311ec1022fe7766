// How many points the archive holds and the box around them.
#pragma once

#include <nebuapi/bounding_box.h>

#include <cstdint>

#include "foundation/io_header.h"

namespace nebu {

class ScanInfoHeader final : public qkbase::IOHeader_CRTP<ScanInfoHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0x9DD7E316629EBEBD;
    static constexpr std::uint32_t kCurrentVersion = 100;
    static constexpr std::uint32_t kLowestVersionRead = 100;
    static constexpr std::uint32_t kVersionTable[] = {100, 2};

    std::uint64_t pointCount = 0;
    qkbase::tBoundingBox<double> boundingBox;  // encloses every block's box

private:
    std::uint32_t PayloadSize(std::uint32_t version) const override;
    bool ReadPayload(ByteReader& payload, std::uint32_t version) override;
    void WritePayload(ByteWriter& payload, std::uint32_t version) const override;
};

}  // namespace nebu
