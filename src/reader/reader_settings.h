// Library-wide reader settings, shared by every reader of the process.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace nebu {

// When set, requests read and deliver level 0 only.
std::atomic<bool>& FastLoadingMode();

// Kept for hosts that set it; nothing sends warnings through it.
std::function<void(const std::wstring&)>& WarningCallback();

}  // namespace nebu
