// The reader engine's request records and the state shared with the tasks
// that read and deliver its levels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/point_types.h"
#include "reader/level_slot.h"

namespace nebu {

// A 64-bit counter read and written whole: the level loop reads it while the
// previous level's delivery may still update it.
class RelaxedInt64 {
public:
    RelaxedInt64(std::int64_t value = 0) : value(value) {}
    RelaxedInt64(const RelaxedInt64& other) : value(other.Load()) {}
    RelaxedInt64& operator=(const RelaxedInt64& other) {
        Store(other.Load());
        return *this;
    }

    std::int64_t Load() const { return value.load(std::memory_order_relaxed); }
    void Store(std::int64_t newValue) { value.store(newValue, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value;
};

// One stretch of one block's points. The engine moves `firstPoint` and
// `destination` on and counts `remaining` down as it delivers, so afterwards
// the record tells how much was served.
struct InternalRequest {
    std::int32_t blockIndex = 0;
    RelaxedInt64 remaining;   // below 1: finished
    RelaxedInt64 firstPoint;  // within the block's stored order
    std::uint32_t minLevel = 0;
    std::uint32_t maxLevel = 0;
    Point* destination = nullptr;  // fill requests only
};

// blockToRequest's entry for a block no request names.
constexpr std::uint32_t kNoRequestIndex = 0xFFFFFFFF;

using PointsCallback = std::function<void(int, std::int64_t, std::int64_t, Point*)>;
using FillCallback = std::function<void(int, std::int64_t, std::int64_t)>;
using LevelCallback = std::function<void(unsigned)>;
using MessageCallback = std::function<void(const std::wstring&)>;

enum RequestKind : std::uint32_t { kNoRequest = 0, kFillRequest = 1, kPointRequest = 2 };

// What the level loop shares with the tasks that read and deliver its levels:
// the two levels in flight, and the request's kind and callbacks.
struct RequestState {
    LevelSlot slots[2];
    std::uint32_t kind = kNoRequest;
    FillCallback fillCallback;
    PointsCallback pointsCallback;
};

}  // namespace nebu
