// Looking at the reader from tests: what the registry holds, and what
// opening a file leads to.
#pragma once

#include <nebuapi/reader.h>

#include <cstddef>
#include <exception>
#include <mutex>
#include <string>

#include "reader/archive_registry.h"

namespace nebu::test {

inline std::size_t RegisteredArchives() {
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    return Registry().size();
}

// The message a reader's constructor threw for `path`, or "opened".
inline std::string OpenError(const std::wstring& path) {
    try {
        nebuapi::NEBUReader reader(path, 1);
        return "opened";
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace nebu::test
