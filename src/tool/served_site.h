// The site as `nebu serve` serves it: the viewer's files and archive.json
// as bytes, and the archive's files from handles opened once at the start,
// checked to be the very files archive.json describes. archive.json gives
// each level's file its ETag, so that a viewer can tell when it meets
// another archive's bytes (a server started anew on another archive).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "served_file.h"
#include "site.h"

namespace nebutool {

struct ServedSite {
    Site site;                                // the archive's entries name files on disk
    std::map<std::string, ServedFile> files;  // the archive's files, by name
};

// Nothing when the archive cannot be opened, one of its files is a link, is
// not a regular file or is shorter than its levels, or the archive keeps
// changing while it is opened; said on stderr as "nebu serve: ARCHIVE: reason".
std::optional<ServedSite> OpenServedSite(const std::string& archive);

}  // namespace nebutool
