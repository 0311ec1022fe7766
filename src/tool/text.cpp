/*
 * Converts between UTF-8 and wide strings one code point at a time, with NextCodePoint decoding,
 * AppendUtf8 encoding, and Widen and Narrow handling surrogate pairs where wchar_t has two bytes.
 * Surrogate code points are not refused on either way, which is what carries a lone one across.
 * Malformed input is replaced, not reported.
 */
#include "text.h"

#include <cstdint>

namespace nebutool {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point of the UTF-8 sequence at `i`, moving past it; U+FFFD for a
// byte that starts no well-formed sequence, moving past that byte alone.
std::uint32_t NextCodePoint(const std::string& utf8, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // Moved on before any check, so that every failing return has used up one byte and the loop in
    // Widen always advances.
    ++i;
    if (lead < 0x80) return lead;
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, code = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, code = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, code = lead & 0x07u, least = 0x10000;
    } else {
        return kReplacement;
    }
    // Keeps the loop below from reading past the end when the text stops inside a sequence.
    if (utf8.size() - i < extra) return kReplacement;
    for (std::size_t k = 0; k < extra; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        if ((next & 0xC0) != 0x80) return kReplacement;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = code << 6 | (next & 0x3Fu);
    }
    // `least` refuses overlong forms: C0 80 decodes to 0, below the 0x80 where two-byte sequences
    // begin.
    if (code < least || code > 0x10FFFF) return kReplacement;
    i += extra;
    return code;
}

void AppendUtf8(std::string& utf8, std::uint32_t code) {
    if (code < 0x80) {
        utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
        utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
        utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::wstring Widen(const std::string& utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t code = NextCodePoint(utf8, i);
        if (kUtf16 && code >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving the
            // pair D83D DE00.
            code -= 0x10000;
            wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(code));
        }
    }
    return wide;
}

std::string Narrow(const std::wstring& wide) {
    std::string utf8;
    utf8.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t code = kUtf16 ? static_cast<std::uint16_t>(wide[i]) : static_cast<std::uint32_t>(wide[i]);
        if (kUtf16 && IsHighSurrogate(code) && i + 1 < wide.size() &&
            IsLowSurrogate(static_cast<std::uint16_t>(wide[i + 1]))) {
            // The increment takes the low half as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. A high surrogate with no low one after it skips this and is encoded as it
            // stands.
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[++i]) - 0xDC00u);
        }
        // Only a four-byte wchar_t can hold a value this large.
        AppendUtf8(utf8, code > 0x10FFFF ? kReplacement : code);
    }
    return utf8;
}

}  // namespace nebutool
