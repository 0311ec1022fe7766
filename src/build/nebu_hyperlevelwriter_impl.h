// The implementation behind the hyper-level writer: the level writer's, on an
// engine in hyper-level mode, committing at every EndLevel.
#pragma once

#include <string>

#include "build/nebu_write_impl.h"

namespace nebuapi {

struct nebu_hyperlevelwriter_impl : nebu_write_impl {
    // Opens the archive in hyper-level mode and puts an empty archive file at
    // the path; throws OpenFileError when it cannot.
    explicit nebu_hyperlevelwriter_impl(const std::wstring& path);
    // Leaves what the last commit wrote.
    ~nebu_hyperlevelwriter_impl() override;

    // The engine's EndLevel, then in every case a commit; true when both
    // succeeded.
    bool EndLevel() override;
    // Ends writing, leaving the last commit; whether the last EndLevel
    // committed.
    bool Close() override;
    // What was committed is the archive: giving up leaves it, as Abandon.
    void Discard() override { Abandon(); }

private:
    bool lastEndLevelCommitted = false;
};

}  // namespace nebuapi
