#include "foundation/platform.h"

#include <atomic>
#include <cstring>

namespace nebu {
namespace {

std::atomic<Platform*> overridden{nullptr};

}  // namespace

void Platform::CopyPastCaches(void* to, const void* from, std::size_t bytes) {
    std::memcpy(to, from, bytes);
}

Platform& ActivePlatform() {
    Platform* platform = overridden.load(std::memory_order_acquire);
    return platform != nullptr ? *platform : SystemPlatform();
}

Platform* OverridePlatform(Platform* platform) { return overridden.exchange(platform); }

}  // namespace nebu
