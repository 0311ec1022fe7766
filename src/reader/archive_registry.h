// The process-wide registry of open archives: one parsed root per (key,
// archive), shared by every engine that opens the same file under the same
// key whatever its spelling, and found by a hyper-level writer's commit. An
// entry is filed under the spelling of its first opener.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "reader/file_parameters.h"

namespace nebu {

// Ordered by key, then by path code unit by code unit.
using RegistryKey = std::pair<int, std::wstring>;
using ArchiveRegistry = std::map<RegistryKey, std::shared_ptr<FileParameters>>;

// Held for every lookup in and change of the registry, and for the whole of a
// request. Recursive: a request runs inside Open for the level 0 pre-read.
std::recursive_mutex& RegistryMutex();
ArchiveRegistry& Registry();

// Gives up one engine's place on the entry; the last engine out closes the
// archive's streams and removes the entry. The caller holds RegistryMutex.
void LeaveEntry(ArchiveRegistry::iterator entry);

// An engine closed inside a callback of a request, which holds RegistryMutex
// on another thread or deeper in this one: its place on its entry (the one
// holding `root`, or without a root the one under `key`) is given up when the
// request ends, by ReleaseDeferredEntries.
void DeferLeavingEntry(const RegistryKey& key, std::shared_ptr<FileParameters> root);

// The entry of the file `path` names under `key`: the one filed under that
// spelling, else one filed under another spelling of the same file; end()
// when there is none. The caller holds RegistryMutex.
ArchiveRegistry::iterator FindEntryFor(int key, const std::wstring& path);

// Whether a reader of this process, under any key, holds the file `path`
// names. The caller holds RegistryMutex.
bool IsHeldByAReader(const std::wstring& path);

// The entry holding `root`, wherever it is filed; end() when there is none.
// The caller holds RegistryMutex.
ArchiveRegistry::iterator FindEntryOf(const FileParameters* root);

// Gives up the places put off by DeferLeavingEntry. The caller holds
// RegistryMutex.
void ReleaseDeferredEntries();

}  // namespace nebu
