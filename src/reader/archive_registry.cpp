#include "reader/archive_registry.h"

namespace nebu {

std::recursive_mutex& RegistryMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

ArchiveRegistry& Registry() {
    static ArchiveRegistry registry;
    return registry;
}

std::shared_ptr<FileParameters> FindArchive(int key, const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    const auto entry = Registry().find(RegistryKey{key, path});
    return entry == Registry().end() ? nullptr : entry->second;
}

}  // namespace nebu
