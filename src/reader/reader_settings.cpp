#include "reader/reader_settings.h"

namespace nebu {

std::atomic<bool>& FastLoadingMode() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

std::function<void(const std::wstring&)>& WarningCallback() {
    static std::function<void(const std::wstring&)> callback;
    return callback;
}

}  // namespace nebu
