// The top-level members of a description that is one JSON object, for code
// that combines descriptions without knowing every key.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nebuapi {

// Each member's key (escapes decoded) and its value's JSON text as written.
using DescriptionMemberList = std::vector<std::pair<std::wstring, std::wstring>>;

// True, with `members` in their order in the text, when `description` is
// one well-formed JSON object; false, leaving `members` alone, otherwise.
bool DescriptionMembers(const std::wstring& description, DescriptionMemberList& members);

}  // namespace nebuapi
