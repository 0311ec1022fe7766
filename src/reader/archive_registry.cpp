#include "reader/archive_registry.h"

#include <vector>

namespace nebu {
namespace {

// Taken alone, or after RegistryMutex.
std::mutex& DeferredMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<RegistryKey>& DeferredLeaves() {
    static std::vector<RegistryKey> keys;
    return keys;
}

}  // namespace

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

void LeaveEntry(ArchiveRegistry::iterator entry) {
    if (--entry->second->engines > 0) return;
    entry->second->plainStream.Close();
    entry->second->overlappedStream.Close();
    Registry().erase(entry);
}

void DeferLeavingEntry(const RegistryKey& key) {
    std::lock_guard<std::mutex> lock(DeferredMutex());
    DeferredLeaves().push_back(key);
}

void ReleaseDeferredEntries() {
    std::vector<RegistryKey> keys;
    {
        std::lock_guard<std::mutex> lock(DeferredMutex());
        keys.swap(DeferredLeaves());
    }
    for (const RegistryKey& key : keys) {
        const auto entry = Registry().find(key);
        if (entry != Registry().end()) LeaveEntry(entry);
    }
}

}  // namespace nebu
