/*
 * Puts an empty archive at the path first, then commits at each EndLevel, so closing abandons
 * whatever came after.
 */
#include "build/nebu_hyperlevelwriter_impl.h"

#include <nebuapi/exceptions.h>

#include "foundation/open_failure.h"

namespace nebuapi {

// A zero fraction makes the point budget zero, so AddToPointCloud flushes earlier points before
// taking new ones.
nebu_hyperlevelwriter_impl::nebu_hyperlevelwriter_impl(const std::wstring& path) : nebu_write_impl(path, 0.0, false) {
    engine.SetHyperLevel(true);
    if (!engine.PublishEmptyArchive()) {
        const nebu::OpenFailure failure = engine.WhyNotOpened();
        engine.Abandon();
        throw OpenFileError(path, failure.reason, failure.systemError);
    }
}

nebu_hyperlevelwriter_impl::~nebu_hyperlevelwriter_impl() { Abandon(); }

bool nebu_hyperlevelwriter_impl::EndLevel() {
    std::lock_guard<std::mutex> lock(mutex);
    lastEndLevelCommitted = Adding([&] {
        const bool ended = engine.EndLevel();
        // The commit stands first so that a failed EndLevel cannot short-circuit it.
        return engine.CommitHyperLevels() && ended;
    });
    return lastEndLevelCommitted;
}

bool nebu_hyperlevelwriter_impl::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            failure = L"the writer is closed";
            return false;
        }
    }
    // Abandon locks the same non-recursive mutex, so the scope above must end first.
    Abandon();
    return lastEndLevelCommitted;
}

}  // namespace nebuapi
