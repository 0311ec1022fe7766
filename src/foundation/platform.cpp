/*
 * Selects the platform backend through one atomic pointer, where null means the system's own, so
 * no setup is needed.
 */
#include "foundation/platform.h"

#include <atomic>

namespace nebu {
namespace {

std::atomic<Platform*> overridden{nullptr};

}  // namespace

Platform& ActivePlatform() {
    Platform* platform = overridden.load(std::memory_order_acquire);
    return platform != nullptr ? *platform : SystemPlatform();
}

Platform* OverridePlatform(Platform* platform) { return overridden.exchange(platform); }

}  // namespace nebu
