/*
 * Keeps the map of open archives and, beside it, a list of departures put off while a request
 * runs. A lookup by path tries the exact spelling first and compares files with IsSameFile only on
 * a miss. Deferred departures have their own mutex, so they can be queued without RegistryMutex
 * and are carried out later through LeaveEntry.
 */
#include "reader/archive_registry.h"

#include <vector>

#include "foundation/path_names.h"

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
    // Closed here rather than left to the destructor, because engine copies may still keep the
    // root alive after the entry is erased. `entry` is invalid afterwards.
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

ArchiveRegistry::iterator FindEntryFor(int key, const std::wstring& path) {
    ArchiveRegistry& registry = Registry();
    const auto filed = registry.find(RegistryKey{key, path});
    if (filed != registry.end()) return filed;
    // An empty path sorts before every other, so this is the first entry under `key`, and the scan
    // ends where the key changes.
    const auto first = registry.lower_bound(RegistryKey{key, std::wstring()});
    for (auto entry = first; entry != registry.end() && entry->first.first == key; ++entry) {
        if (IsSameFile(entry->first.second, path)) return entry;
    }
    return registry.end();
}

bool IsHeldByAReader(const std::wstring& path) {
    for (const auto& entry : Registry()) {
        if (entry.first.second == path || IsSameFile(entry.first.second, path)) return true;
    }
    return false;
}

void DeferLeavingEntry(const RegistryKey& key, std::shared_ptr<FileParameters> root) {
    std::lock_guard<std::mutex> lock(DeferredMutex());
    DeferredLeaves().push_back(DeferredLeave{key, std::move(root)});
}

void ReleaseDeferredEntries() {
    std::vector<DeferredLeave> leaves;
    {
        std::lock_guard<std::mutex> lock(DeferredMutex());
        // Swapped out so that DeferredMutex is free while entries are given up; a leave queued
        // meanwhile waits for the next call.
        leaves.swap(DeferredLeaves());
    }
    for (const DeferredLeave& leave : leaves) {
        // Looked up only now, since the entry may have been removed since it was queued; one that
        // is gone is skipped.
        const auto entry = leave.root ? FindEntryOf(leave.root.get()) : Registry().find(leave.key);
        if (entry != Registry().end()) LeaveEntry(entry);
    }
}

}  // namespace nebu
