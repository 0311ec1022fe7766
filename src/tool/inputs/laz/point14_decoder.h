// The core of LAS point formats 6 to 10 (30 bytes), layered (item version
// 3): the scanner channel, the returns and X Y share one layer, which gives
// every other layer its contexts; Z, classification, flags, intensity,
// scan angle, user data, point source and GPS time have a layer each.
#pragma once

#include <array>
#include <memory>

#include "inputs/laz/gps_time_decoder.h"
#include "inputs/laz/integer_decoder.h"
#include "inputs/laz/layered_item_decoder.h"
#include "inputs/laz/streaming_median.h"

namespace nebutool::laz {

class Point14Decoder : public LayeredItemDecoder {
public:
    enum LayerIndex { kXy, kZ, kClassification, kFlags, kIntensity, kScanAngle, kUserData, kPointSource, kGpsTime,
                      kLayers };

    Point14Decoder();
    ~Point14Decoder() override;
    std::vector<const char*> LayerNames() const override;
    void Start(const unsigned char* item, const Layer* layers, unsigned context) override;
    void Decode(unsigned char* item, unsigned& context) override;
    const char* DamagedLayer(bool ended) const override;

    // The fields of the core, unpacked.
    struct Fields {
        std::int32_t x = 0, y = 0, z = 0;
        std::uint16_t intensity = 0;
        unsigned returnNumber = 0, returns = 0;  // 4 bits each
        unsigned classFlags = 0, channel = 0;    // 4 and 2 bits
        unsigned scanDirection = 0, edge = 0;    // a bit each
        std::uint8_t classification = 0, userData = 0;
        std::int16_t scanAngle = 0;
        std::uint16_t pointSource = 0;
        std::uint64_t gpsTime = 0;  // the bits of the double
        bool gpsTimeChanged = false;
    };

private:
    struct Models;
    struct Channel {
        bool used = false;
        Fields last;
        std::uint16_t lastIntensity[8] = {};
        StreamingMedian xDiffs[12];
        StreamingMedian yDiffs[12];
        std::int32_t lastZ[8] = {};
        std::unique_ptr<Models> models;
    };

    void StartChannel(unsigned channel, const Fields& from);

    LayerStream streams_[kLayers];
    Channel channels_[4];
    unsigned current_ = 0;
};

}  // namespace nebutool::laz
