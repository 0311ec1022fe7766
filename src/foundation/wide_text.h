// Conversions between the library's wide strings and the encodings it meets:
// UTF-16 code units in archives, UTF-8 in POSIX paths and in messages.
//
// A wide string holds UTF-16 where wchar_t has 2 bytes and code points where
// it has 4. Unpaired surrogates survive every conversion unchanged (they are
// encoded in UTF-8 as their own three-byte sequence), so any path a host can
// spell comes back as it was given. Malformed UTF-8 decodes to U+FFFD.
#pragma once

#include <string>

namespace nebu {

std::u16string WideToUtf16(const std::wstring& text);
std::wstring Utf16ToWide(const std::u16string& text);

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

}  // namespace nebu
