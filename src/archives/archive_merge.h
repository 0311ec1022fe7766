// Merging archives into one, as MergeArchives promises
// (include/nebuapi/archive_operations.h): paths are the library's wide ones.
#pragma once

#include <string>
#include <vector>

namespace nebu {

// Writes the archive holding every part's blocks, in part order, at
// `destination`; false, with the reason in `whyNot` (when given) and the
// destination as it was, when a part cannot be merged or anything fails.
bool MergeArchiveParts(const std::vector<std::wstring>& parts, const std::wstring& destination, std::wstring* whyNot);

}  // namespace nebu
