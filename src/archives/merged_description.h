// The description of an archive merged from parts, combined from theirs
// following the tool's convention (include/nebuapi/description.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nebu {

struct MergedDescription {
    bool combined = false;  // false: two parts disagree where they must not
    std::wstring text;      // the merged archive's description, when combined
    // When not combined: the two parts (indices) that disagree, and on what.
    std::size_t first = 0;
    std::size_t second = 0;
    std::wstring conflict;
};

// Identical descriptions are kept as they are. Otherwise the parts' JSON
// objects are combined member by member: every part must have the same
// "origin" (none counts as 0, 0, 0) and those that name a "crs" the same
// one; "sources" lists are joined in part order, "points" becomes
// `pointCount`, and any other member is kept where every part that has it
// agrees and dropped where they differ. Texts that are no JSON object are
// kept only when all of them agree.
MergedDescription MergeDescriptions(const std::vector<std::wstring>& descriptions, std::uint64_t pointCount);

}  // namespace nebu
