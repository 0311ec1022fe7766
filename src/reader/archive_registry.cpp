#include "reader/archive_registry.h"

#include <vector>

namespace nebu {
namespace {

// Taken alone, or after RegistryMutex.
std::mutex& DeferredMutex() {
    static std::mutex mutex;
    return mutex;
}

struct DeferredLeave {
    RegistryKey key;
    std::shared_ptr<FileParameters> root;
};

std::vector<DeferredLeave>& DeferredLeaves() {
    static std::vector<DeferredLeave> leaves;
    return leaves;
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

void LeaveEntry(ArchiveRegistry::iterator entry) {
    if (--entry->second->engines > 0) return;
    entry->second->plainStream.Close();
    entry->second->overlappedStream.Close();
    Registry().erase(entry);
}

ArchiveRegistry::iterator FindEntryOf(const FileParameters* root) {
    ArchiveRegistry& registry = Registry();
    for (auto entry = registry.begin(); entry != registry.end(); ++entry) {
        if (entry->second.get() == root) return entry;
    }
    return registry.end();
}

void DeferLeavingEntry(const RegistryKey& key, std::shared_ptr<FileParameters> root) {
    std::lock_guard<std::mutex> lock(DeferredMutex());
    DeferredLeaves().push_back(DeferredLeave{key, std::move(root)});
}

void ReleaseDeferredEntries() {
    std::vector<DeferredLeave> leaves;
    {
        std::lock_guard<std::mutex> lock(DeferredMutex());
        leaves.swap(DeferredLeaves());
    }
    for (const DeferredLeave& leave : leaves) {
        const auto entry = leave.root ? FindEntryOf(leave.root.get()) : Registry().find(leave.key);
        if (entry != Registry().end()) LeaveEntry(entry);
    }
}

}  // namespace nebu
