// The tool speaks UTF-8; the library takes paths and texts as wide strings:
// UTF-16 where wchar_t has 2 bytes (Windows), code points where it has 4.
//
// A lone surrogate, which a Windows file name may hold, crosses both ways as
// its own three-byte sequence, so that every name the system gives comes
// back to it unchanged. Bytes that are not UTF-8 become U+FFFD, one for each.
#pragma once

#include <string>

namespace nebutool {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

}  // namespace nebutool
