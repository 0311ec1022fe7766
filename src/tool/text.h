// The tool speaks UTF-8; the library takes paths and texts as wide strings.
#pragma once

#include <string>

namespace nebutool {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

}  // namespace nebutool
