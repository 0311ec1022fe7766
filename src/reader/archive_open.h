// Opening an archive's file for a parse: the file is opened once and every
// check (header, tables, length, kind) is made on that one open file, so a
// writer that puts a new archive in its place meanwhile is never seen half.
#pragma once

#include <string>

#include "foundation/open_failure.h"
#include "reader/file_parameters.h"

namespace nebu {

enum class ArchiveParse {
    Parsed,        // `root` describes the archive
    Failed,        // `failure` says why
    NotAnArchive,  // neither a current nor an older archive
};

// Opens the file at `path` as `root`'s overlapped stream and parses it into
// `root` through that stream. On success the stream stays open on the file
// parsed, except for a hyper-level archive, whose header file is not held;
// on failure it is closed. `legacy` tells which kind the file is.
//
// A writer replacing the archive may leave the path missing for a moment
// (where the system cannot rename over an open file) or replace level files
// while the parse checks them: a missing path is looked at again a few times
// over about 100 ms, and a parse that finds the archive damaged is made once
// more from a fresh open.
ArchiveParse ParseArchiveFile(const std::wstring& path, FileParameters& root, bool& legacy, OpenFailure& failure);

}  // namespace nebu
