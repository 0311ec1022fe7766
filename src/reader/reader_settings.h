// Library-wide reader settings, shared by every reader of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace nebu {

// When set, requests read and deliver level 0 only.
std::atomic<bool>& FastLoadingMode();

// The most bytes one read task of a level reads (one run may be longer);
// levels are read in ranges of up to this many bytes in parallel.
std::atomic<std::uint64_t>& MaxReadRangeBytes();

// Kept for hosts that set it; nothing sends warnings through it.
std::function<void(const std::wstring&)>& WarningCallback();

}  // namespace nebu
