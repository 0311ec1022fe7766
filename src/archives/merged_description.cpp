/*
 * Combines the descriptions of several parts into one text, or reports which two parts disagree
 * and on what. Origins are compared first, and identical texts are then returned as they are.
 * Otherwise each text is split into its members, and the keys of all parts, in order of first
 * appearance, are settled one by one. Values stay raw JSON, so they are compared and copied as
 * written, while keys arrive decoded and are quoted again.
 */
#include "archives/merged_description.h"

#include <algorithm>
#include <array>
#include <optional>

#include "archives/description_members.h"

namespace nebu {
namespace {

using Origin = std::array<double, 3>;

// A failed read leaves the zeros in place, so an empty description, a free text and an object
// without a valid origin all count as 0, 0, 0.
Origin OriginOf(const std::wstring& description) {
    double origin[3] = {0, 0, 0};
    OriginOfDescription(description, origin);
    return {origin[0], origin[1], origin[2]};
}

// The pointer leads into members and holds only while that list is unchanged; it is null when the
// key is absent.
const std::wstring* ValueOf(const DescriptionMemberList& members, const std::wstring& key) {
    const std::wstring* found = nullptr;
    for (const auto& member : members) {
        if (member.first == key) found = &member.second;  // the last one counts, as for the origin
    }
    return found;
}

std::wstring QuotedKey(const std::wstring& key) {
    std::wstring quoted = L"\"";
    for (const wchar_t c : key) {
        if (c == L'"' || c == L'\\') {
            quoted += L'\\';
            quoted += c;
        } else if (static_cast<unsigned>(c) < 0x20) {
            static const wchar_t* const kHex = L"0123456789abcdef";
            quoted += L"\\u00";
            quoted += kHex[(c >> 4) & 0xF];
            quoted += kHex[c & 0xF];
        } else {
            quoted += c;
        }
    }
    return quoted + L"\"";
}

// The elements' text of a JSON array value, without its brackets; none for
// another value.
std::optional<std::wstring> ArrayInside(const std::wstring& value) {
    // The minimum of two characters keeps a lone bracket from counting as both ends.
    if (value.size() < 2 || value.front() != L'[' || value.back() != L']') return std::nullopt;
    std::wstring inside = value.substr(1, value.size() - 2);
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; };
    while (!inside.empty() && blank(inside.back())) inside.pop_back();
    std::size_t start = 0;
    while (start < inside.size() && blank(inside[start])) ++start;
    return inside.substr(start);
}

// The index is the place in descriptions, which differs from the place in the parts list once an
// empty or free text was passed over. Conflicts are reported by it.
struct Part {
    std::size_t index;
    DescriptionMemberList members;
};

}  // namespace

MergedDescription MergeDescriptions(const std::vector<std::wstring>& descriptions, std::uint64_t pointCount) {
    MergedDescription merged;
    if (descriptions.empty()) {
        merged.combined = true;
        return merged;
    }

    // Coordinates stored against different origins cannot share an archive.
    const Origin origin = OriginOf(descriptions.front());
    for (std::size_t i = 1; i < descriptions.size(); ++i) {
        if (OriginOf(descriptions[i]) != origin) {
            // Each text is compared with the first one, so merged.first keeps its default of 0.
            merged.second = i;
            merged.conflict = L"origin";
            return merged;
        }
    }
    if (std::all_of(descriptions.begin(), descriptions.end(), [&](const std::wstring& d) { return d == descriptions[0]; })) {
        merged.combined = true;
        merged.text = descriptions.front();
        return merged;
    }

    std::vector<Part> parts;
    std::vector<std::size_t> plainTexts;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        if (descriptions[i].empty()) continue;
        Part part{i, {}};
        if (DescriptionMembers(descriptions[i], part.members)) {
            parts.push_back(std::move(part));
        } else {
            // Free texts are looked at only when no description is a JSON object; beside one they
            // add nothing.
            plainTexts.push_back(i);
        }
    }
    merged.combined = true;
    if (parts.empty()) {
        // Free texts that differ cannot be told apart from each other's
        // meaning: the merged archive has none.
        const bool agree = std::all_of(plainTexts.begin(), plainTexts.end(),
                                       [&](std::size_t i) { return descriptions[i] == descriptions[plainTexts[0]]; });
        if (agree && !plainTexts.empty()) merged.text = descriptions[plainTexts[0]];
        return merged;
    }

    std::vector<std::wstring> keys;
    for (const Part& part : parts) {
        for (const auto& member : part.members) {
            if (std::find(keys.begin(), keys.end(), member.first) == keys.end()) keys.push_back(member.first);
        }
    }

    std::wstring text = L"{";
    for (const std::wstring& key : keys) {
        // Each key came from some part, so this list is not empty and front() below is valid. The
        // pointers lead into parts, which no longer changes.
        std::vector<std::pair<std::size_t, const std::wstring*>> values;
        for (const Part& part : parts) {
            if (const std::wstring* value = ValueOf(part.members, key)) values.emplace_back(part.index, value);
        }
        std::optional<std::wstring> value;
        const bool agree = std::all_of(values.begin(), values.end(),
                                       [&](const auto& v) { return *v.second == *values.front().second; });
        if (key == L"points") {
            // The counts written in the parts are ignored here, even when they agree.
            value = std::to_wstring(pointCount);
        } else if (key == L"sources" &&
                   std::all_of(values.begin(), values.end(), [](const auto& v) { return ArrayInside(*v.second).has_value(); })) {
            std::wstring joined;
            for (const auto& v : values) {
                const std::wstring inside = *ArrayInside(*v.second);
                // An empty list would leave a stray comma: ["a"], [] and [ "b" ] join to
                // ["a","b"].
                if (inside.empty()) continue;
                if (!joined.empty()) joined += L",";
                joined += inside;
            }
            value = L"[" + joined + L"]";
        } else if (agree) {
            // A sources member also lands here when some part's value for it is not an array.
            value = *values.front().second;
        } else if (key == L"crs") {
            // This branch is reached only when the values differ, so the search finds one.
            const auto differing = std::find_if(values.begin(), values.end(),
                                                [&](const auto& v) { return *v.second != *values.front().second; });
            merged.combined = false;
            merged.first = values.front().first;
            merged.second = differing->first;
            merged.conflict = L"crs";
            return merged;
        }
        // A member dropped for differing is passed over before the comma is written, so the
        // separators stay right.
        if (!value) continue;
        if (text.size() > 1) text += L",";
        text += QuotedKey(key) + L":" + *value;
    }
    merged.text = text + L"}";
    return merged;
}

}  // namespace nebu
