#include "reader/reader_settings.h"

namespace nebu {

std::atomic<bool>& FastLoadingMode() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

std::atomic<std::uint64_t>& MaxReadRangeBytes() {
    static std::atomic<std::uint64_t> bytes{512u << 10};
    return bytes;
}

std::function<void(const std::wstring&)>& WarningCallback() {
    static std::function<void(const std::wstring&)> callback;
    return callback;
}

}  // namespace nebu
