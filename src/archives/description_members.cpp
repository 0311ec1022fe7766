// A small JSON reader, enough to find the "origin" of a description and its
// top-level members: it checks the whole text is one well-formed JSON object
// and keeps the last top-level "origin" it finds. Descriptions come from archives, so nesting is
// bounded and nothing is trusted.
#include "archives/description_members.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

namespace nebu {
namespace {

// The top object is at depth 0 and each value sits one deeper than its container, so a value at
// depth 64 is read and one at depth 65 fails the whole text. Value, Object and Array call one
// another, and this limit bounds how much stack they use.
constexpr int kDeepestNesting = 64;

// Reads by recursive descent with one cursor, at: each reading method starts there, moves it past
// what it accepts and returns false when the text does not fit. After a false the cursor may stand
// in the middle of an item, so the caller must give up or, as Object does for an origin, put it
// back. A parser serves one Parse, since nothing rewinds it to the start.
class DescriptionParser {
public:
    explicit DescriptionParser(const std::wstring& text, DescriptionMemberList* members = nullptr)
        : text(text), members(members) {}

    // True when the text is one JSON object; `found` tells whether it had a
    // valid origin, stored in `origin`.
    bool Parse(double origin[3], bool& found) {
        found = false;
        Space();
        if (!Peek(L'{')) return false;
        if (!Object(0, origin, &found)) return false;
        Space();
        // Only blanks may follow the closing brace, so {} x is refused.
        return at == text.size();
    }

private:
    bool Peek(wchar_t c) const { return at < text.size() && text[at] == c; }
    bool Take(wchar_t c) {
        if (!Peek(c)) return false;
        ++at;
        return true;
    }
    void Space() {
        while (at < text.size() && (text[at] == L' ' || text[at] == L'\t' || text[at] == L'\n' || text[at] == L'\r')) ++at;
    }

    // An object; at the top level (`found` given) a valid "origin" is kept.
    bool Object(int depth, double origin[3], bool* found) {
        Take(L'{');
        Space();
        // The empty object ends here because the loop below demands a key each time round, which
        // also refuses a comma right before the closing brace.
        if (Take(L'}')) return true;
        while (true) {
            Space();
            std::wstring key;
            if (!String(&key)) return false;
            Space();
            if (!Take(L':')) return false;
            Space();
            const std::size_t valueStart = at;
            if (found != nullptr && key == L"origin") {
                const std::size_t start = at;
                double values[3];
                if (Origin(values)) {
                    for (int i = 0; i < 3; ++i) origin[i] = values[i];
                    *found = true;
                } else {
                    // Origin may have stopped midway, as on [1, 2], where it wants a comma after
                    // the 2. Reading again from the start as an ordinary value lets the text stay
                    // well formed, while this invalid origin cancels a valid one before it.
                    at = start;
                    *found = false;
                    if (!Value(depth + 1)) return false;
                }
            } else if (!Value(depth + 1)) {
                return false;
            }
            if (found != nullptr && members != nullptr) {
                // Blanks were skipped before valueStart and the value's reader stops right behind
                // it, so the copy has no blanks around it. A repeated key adds another entry.
                members->emplace_back(key, text.substr(valueStart, at - valueStart));
            }
            Space();
            if (Take(L'}')) return true;
            if (!Take(L',')) return false;
        }
    }

    // [x, y, z] of finite numbers.
    bool Origin(double values[3]) {
        if (!Take(L'[')) return false;
        for (int i = 0; i < 3; ++i) {
            Space();
            // 1e999 is a well-formed number but reads as infinity, so it cannot be a coordinate.
            if (!Number(&values[i]) || !std::isfinite(values[i])) return false;
            Space();
            if (!Take(i < 2 ? L',' : L']')) return false;
        }
        return true;
    }

    bool Value(int depth) {
        if (depth > kDeepestNesting || at >= text.size()) return false;
        switch (text[at]) {
            case L'{': return Object(depth, nullptr, nullptr);
            case L'[': return Array(depth);
            case L'"': return String(nullptr);
            case L't': return Word(L"true");
            case L'f': return Word(L"false");
            case L'n': return Word(L"null");
            default: return Number(nullptr);
        }
    }

    bool Array(int depth) {
        Take(L'[');
        Space();
        if (Take(L']')) return true;
        while (true) {
            Space();
            if (!Value(depth + 1)) return false;
            Space();
            if (Take(L']')) return true;
            if (!Take(L',')) return false;
        }
    }

    bool Word(const wchar_t* word) {
        const std::wstring expected(word);
        // Near the end of the text, compare sees fewer characters than expected and reports a
        // difference, so no length check is needed. A longer word such as trueish passes here, and
        // the caller then fails on the i.
        if (text.compare(at, expected.size(), expected) != 0) return false;
        at += expected.size();
        return true;
    }

    bool Hex4(unsigned& value) {
        value = 0;
        for (int i = 0; i < 4; ++i, ++at) {
            if (at >= text.size()) return false;
            const wchar_t c = text[at];
            // Each digit moves the earlier ones up by four bits: 00e9 gives 0, 0, 14 and then 14 *
            // 16 + 9 = 233.
            value <<= 4;
            if (c >= L'0' && c <= L'9') value |= static_cast<unsigned>(c - L'0');
            else if (c >= L'a' && c <= L'f') value |= static_cast<unsigned>(c - L'a' + 10);
            else if (c >= L'A' && c <= L'F') value |= static_cast<unsigned>(c - L'A' + 10);
            else return false;
        }
        return true;
    }

    // A string; its characters go to `out` when given (escapes decoded, a
    // \u escape kept as its code unit, enough to compare keys).
    bool String(std::wstring* out) {
        if (!Take(L'"')) return false;
        while (at < text.size()) {
            const wchar_t c = text[at++];
            if (c == L'"') return true;
            // Where wchar_t is signed, the cast turns a negative character into a large number, so
            // it does not pass for a control character.
            if (static_cast<unsigned>(c) < 0x20) return false;
            if (c != L'\\') {
                if (out) out->push_back(c);
                continue;
            }
            if (at >= text.size()) return false;
            const wchar_t escaped = text[at++];
            wchar_t decoded = 0;
            switch (escaped) {
                case L'"': case L'\\': case L'/': decoded = escaped; break;
                case L'b': decoded = L'\b'; break;
                case L'f': decoded = L'\f'; break;
                case L'n': decoded = L'\n'; break;
                case L'r': decoded = L'\r'; break;
                case L't': decoded = L'\t'; break;
                case L'u': {
                    unsigned unit = 0;
                    if (!Hex4(unit)) return false;
                    decoded = static_cast<wchar_t>(unit);
                    break;
                }
                default: return false;
            }
            if (out) out->push_back(decoded);
        }
        return false;
    }

    // A JSON number; its value goes to `out` when given (an overflow gives
    // infinity).
    bool Number(double* out) {
        const std::size_t start = at;
        auto digits = [&] {
            const std::size_t first = at;
            while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') ++at;
            return at > first;
        };
        Take(L'-');
        // A leading zero stands alone: in 012 the number ends after the 0, and the caller fails on
        // the 1.
        if (Take(L'0')) {
        } else if (!digits()) {
            return false;
        }
        if (Take(L'.') && !digits()) return false;
        if (Take(L'e') || Take(L'E')) {
            if (!Take(L'+')) Take(L'-');
            if (!digits()) return false;
        }
        if (out == nullptr) return true;
        // The characters are ASCII here; read them whatever the host's locale.
        std::string ascii;
        for (std::size_t i = start; i < at; ++i) ascii.push_back(static_cast<char>(text[i]));
        std::istringstream stream(ascii);
        stream.imbue(std::locale::classic());
        double value = 0;
        stream >> value;
        *out = stream.fail() ? HUGE_VAL : value;
        return true;
    }

    // Held by reference, so the caller's string must outlive the parser.
    const std::wstring& text;
    DescriptionMemberList* members;
    std::size_t at = 0;
};

}  // namespace

bool DescriptionMembers(const std::wstring& description, DescriptionMemberList& members) {
    try {
        double values[3] = {0, 0, 0};
        bool found = false;
        // Entries are added while the text is read, so a text that fails late has already filled
        // some. The caller's list is replaced only once the whole text has passed.
        DescriptionMemberList parsed;
        if (!DescriptionParser(description, &parsed).Parse(values, found)) return false;
        members = std::move(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

bool OriginOfDescription(const std::wstring& description, double origin[3]) {
    try {
        double values[3] = {0, 0, 0};
        bool found = false;
        // A well-formed object without a valid origin also gives false, so the result does not
        // tell it from malformed text.
        if (!DescriptionParser(description).Parse(values, found) || !found) return false;
        for (int i = 0; i < 3; ++i) origin[i] = values[i];
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace nebu
