// Reading descriptions written as one JSON object (include/nebuapi/
// description.h): their top-level members, for code that combines
// descriptions without knowing every key, and their origin.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nebu {

// Each member's key (escapes decoded) and its value's JSON text as written.
using DescriptionMemberList = std::vector<std::pair<std::wstring, std::wstring>>;

// True, with `members` in their order in the text, when `description` is
// one well-formed JSON object; false, leaving `members` alone, otherwise.
bool DescriptionMembers(const std::wstring& description, DescriptionMemberList& members);

// True, with `origin` set, when `description` is one well-formed JSON object
// with a valid top-level "origin" (the last one when several); false,
// leaving `origin` alone, otherwise.
bool OriginOfDescription(const std::wstring& description, double origin[3]);

}  // namespace nebu
